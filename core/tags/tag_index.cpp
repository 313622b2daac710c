#include "core/tags/tag_index.hpp"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/store/local_store.hpp"
#include "core/store/object_write_notes.hpp"
#include "core/store/sqlite.hpp"

namespace quorel::tags {

namespace {

// The white space a text field's trim removes (as the interface's String.trim does),
// given as UTF-8 sequences.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\xA0",      "\xE1\x9A\x80",  "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85",  "\xE2\x80\x86",  "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9",  "\xE2\x80\xAF",  "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"};

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view s) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    if (asciiSpace(s.front())) {
      s.remove_prefix(1);
      again = true;
    } else if (asciiSpace(s.back())) {
      s.remove_suffix(1);
      again = true;
    } else {
      for (auto w : kWideSpaces) {
        if (s.size() >= w.size() && s.substr(0, w.size()) == w) {
          s.remove_prefix(w.size());
          again = true;
        } else if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) {
          s.remove_suffix(w.size());
          again = true;
        }
      }
    }
  }
  return s;
}

void addTags(std::vector<std::string>& into, std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t at = text.find(',', start);
    if (at == std::string_view::npos) at = text.size();
    const std::string_view part = trimmed(text.substr(start, at - start));
    if (!part.empty() && std::find(into.begin(), into.end(), part) == into.end()) into.emplace_back(part);
    start = at + 1;
  }
}

}  // namespace

std::vector<std::string> splitTags(std::string_view text) {
  std::vector<std::string> out;
  addTags(out, text);
  return out;
}

namespace {

// More objects written since the last answer than this: read everything again.
constexpr size_t kReloadAtChanges = 2000;

// Each read names an index that holds every column it asks for, so the records stay
// unread: the workspace's objects with their types, its trashed objects, and every tag row
// of the file (in object order). Which rows belong to the workspace is judged here: an
// SQL "IN (subquery)" per row cost several times the reads themselves.
constexpr const char* kObjectsSql =
    "SELECT id, type FROM objects INDEXED BY \"objects._index_ws_type\" WHERE workspace_id = ?1";
constexpr const char* kTrashedSql =
    "SELECT id FROM objects INDEXED BY \"objects._trashed\" WHERE workspace_id = ?1 AND COALESCE(is_deleted, 0) != 0";
constexpr const char* kTagRowsSql =
    "SELECT object_id, key, value_text FROM properties INDEXED BY \"properties._tags\" "
    "WHERE key IN ('tags', 'labels') AND value_text IS NOT NULL AND encrypted_value_text IS NULL";

constexpr const char* kObjectRowsSql =
    "SELECT p.value_text FROM objects o JOIN properties p ON p.object_id = o.id "
    "WHERE o.id = ?1 AND o.workspace_id = ?2 AND COALESCE(o.is_deleted, 0) = 0 "
    "AND p.key IN ('tags', 'labels') AND (p.key = 'tags' OR o.type = 'task') "
    "AND p.value_text IS NOT NULL AND (p.encrypted_value_text IS NOT NULL) = 0";

}  // namespace

struct TagIndex::Kept {
  std::string workspaceId;
  std::unordered_map<std::string, std::vector<std::string>> tagsOf;  // only objects with a tag
  std::unordered_map<std::string, long> counts;

  void clear() {
    workspaceId.clear();
    tagsOf.clear();
    counts.clear();
  }

  void set(const std::string& id, std::vector<std::string> tags) {
    auto it = tagsOf.find(id);
    if (it != tagsOf.end()) {
      for (const auto& t : it->second)
        if (auto c = counts.find(t); c != counts.end() && --c->second <= 0) counts.erase(c);
      if (tags.empty()) tagsOf.erase(it);
    }
    if (tags.empty()) return;
    for (const auto& t : tags) ++counts[t];
    if (it != tagsOf.end()) it->second = std::move(tags);
    else tagsOf.emplace(id, std::move(tags));
  }

  // One pass over the tag rows' index, keeping the `tags` rows of the workspace's live
  // objects and the `labels` rows of its live tasks. The index is in object order, so an
  // object's rows arrive together. An encrypted-only value has no readable text.
  void loadAll(store::Db& db, const std::string& ws) {
    clear();
    workspaceId = ws;
    // In a fresh process these pages come from disk: asked for together, they arrive in a
    // fraction of the time the reads one after another take.
    std::vector<std::jthread> ahead;
    for (const char* index : {"properties._tags", "objects._index_ws_type"}) ahead.push_back(store::readTreeAhead(db, index));
    std::unordered_map<std::string, bool> live;  // id -> is a task
    {
      store::Stmt st(db, kObjectsSql);
      st.bind(1, ws);
      while (st.step()) live.emplace(st.text(0), !st.isNull(1) && st.textView(1) == "task");
      store::Stmt gone(db, kTrashedSql);
      gone.bind(1, ws);
      while (gone.step()) live.erase(gone.text(0));
    }
    store::Stmt rows(db, kTagRowsSql);
    std::string current;
    bool wanted = false, task = false;
    std::vector<std::string> tags;
    auto flush = [&] {
      if (!tags.empty()) set(current, std::move(tags));
      tags.clear();
    };
    while (rows.step()) {
      const std::string_view id = rows.textView(0);
      if (id != current) {
        flush();
        current.assign(id);
        auto it = live.find(current);
        wanted = it != live.end();
        task = wanted && it->second;
      }
      if (wanted && (task || rows.textView(1) == "tags")) addTags(tags, rows.textView(2));
    }
    flush();
  }

  // The object as the store has it now.
  void reload(store::Db& db, const std::string& id) {
    auto& rows = db.prepared(kObjectRowsSql);
    rows.bind(1, id).bind(2, workspaceId);
    std::vector<std::string> tags;
    while (rows.step()) addTags(tags, rows.textView(0));
    rows.reset();
    set(id, std::move(tags));
  }
};

TagIndex::TagIndex(std::function<store::LocalStore&()> store)
    : store_(std::move(store)),
      notes_(std::make_unique<store::ObjectWriteNotes>(
          [](const std::string& key) { return key == "tags" || key == "labels"; })),
      kept_(std::make_unique<Kept>()) {}
TagIndex::~TagIndex() = default;

void TagIndex::withKept(const std::string& ws, const std::function<void(const Kept&)>& read) {
  std::lock_guard lock(mu_);
  store::LocalStore& store = store_();
  store.withDb([&](store::Db& db) {
    auto written = notes_->take(store);
    try {
      if (written.everything || kept_->workspaceId != ws || written.objects.size() > kReloadAtChanges) {
        kept_->loadAll(db, ws);
      } else {
        for (const auto& id : written.objects) kept_->reload(db, id);
      }
    } catch (...) {
      // Half read: start again from the store next time.
      kept_->clear();
      notes_->owe();
      throw;
    }
  });
  read(*kept_);
}

std::vector<TagCount> TagIndex::tagCounts(const std::string& ws) {
  std::vector<TagCount> out;
  withKept(ws, [&](const Kept& kept) {
    out.reserve(kept.counts.size());
    for (const auto& [tag, n] : kept.counts) out.push_back({tag, n});
  });
  std::sort(out.begin(), out.end(), [](const TagCount& a, const TagCount& b) {
    return a.count != b.count ? a.count > b.count : a.tag < b.tag;
  });
  return out;
}

Json TagIndex::taggedObjects(const std::string& ws, const std::string& tag) {
  std::vector<std::string> ids;
  withKept(ws, [&](const Kept& kept) {
    if (!kept.counts.count(tag)) return;
    for (const auto& [id, tags] : kept.tagsOf)
      if (std::find(tags.begin(), tags.end(), tag) != tags.end()) ids.push_back(id);
  });
  Json out = Json::array();
  auto textOrNull = [](store::Stmt& st, int col) { return st.isNull(col) ? Json() : Json(st.text(col)); };
  store_().withDb([&](store::Db& db) {
    for (size_t start = 0; start < ids.size(); start += 200) {
      const size_t n = std::min<size_t>(200, ids.size() - start);
      store::Stmt st(db,
                     "SELECT id, CASE json_type(data, '$.title') WHEN 'text' THEN json_extract(data, '$.title') END, "
                     "CASE json_type(data, '$.icon') WHEN 'text' THEN json_extract(data, '$.icon') END, "
                     "type, created_at, updated_at FROM objects WHERE id IN (" +
                         store::placeholders(n) + ")");
      for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), ids[start + i]);
      while (st.step()) {
        const std::string created = st.isNull(4) ? std::string() : st.text(4);
        out.push_back(Json{{"id", st.text(0)},
                           {"title", textOrNull(st, 1)},
                           {"icon", textOrNull(st, 2)},
                           {"type", st.isNull(3) ? std::string() : st.text(3)},
                           {"created_at", created},
                           {"updated_at", st.isNull(5) ? created : st.text(5)}});
      }
    }
  });
  std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    const auto& ca = a["created_at"].get_ref<const std::string&>();
    const auto& cb = b["created_at"].get_ref<const std::string&>();
    return ca != cb ? ca < cb : a["id"].get_ref<const std::string&>() < b["id"].get_ref<const std::string&>();
  });
  return out;
}

}  // namespace quorel::tags
