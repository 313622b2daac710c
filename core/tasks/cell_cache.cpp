#include "core/tasks/cell_cache.hpp"

#include <algorithm>
#include <thread>

#include "core/store/local_store.hpp"
#include "core/store/object_write_notes.hpp"
#include "core/store/schema.hpp"
#include "core/store/sqlite.hpp"
#include "core/tasks/record_text.hpp"

namespace quorel::tasks {

namespace {

// Objects kept at most: a call that would go past it starts from an empty cache.
constexpr size_t kMaxKept = 100000;
// Schemas (and their formulas) kept at most.
constexpr size_t kMaxSchemas = 512;
// Ids are read in windows of a fixed size (the last one filled up with its first id
// again), so that the statement is prepared once per connection: preparing 500
// parameters cost more than running the query.
constexpr size_t kWindow = 500;

// The formula context's value of a row read as columns (value_text, value_num,
// value_date, value_bool from `col`): the first present of number, text, boolean, date.
formula::Value contextValue(store::Stmt& st, int col) {
  if (!st.isNull(col + 1)) return st.real(col + 1);
  if (!st.isNull(col)) return st.text(col);
  if (!st.isNull(col + 3)) return st.int64(col + 3) != 0;
  if (!st.isNull(col + 2)) return st.text(col + 2);
  return std::monostate{};
}

}  // namespace

CellCache::CellCache()
    // Any row may be named by a formula or a rollup.
    : notes_(std::make_unique<store::ObjectWriteNotes>([](const std::string&) { return true; })) {}
CellCache::~CellCache() = default;

void CellCache::forgetAll() {
  objects_.clear();
  groups_.clear();
}

size_t CellCache::keptForTests() {
  std::lock_guard lock(mu_);
  return objects_.size();
}

const CellGroup* CellCache::groupOf(std::string_view ws, std::string_view type) {
  std::string key;
  key.reserve(ws.size() + 1 + type.size());
  key.append(ws).push_back('\n');
  key.append(type);
  auto& g = groups_[key];
  if (!g) g = std::make_unique<CellGroup>(CellGroup{std::string(ws), std::string(type)});
  return g.get();
}

void CellCache::read(store::LocalStore& store, const std::vector<std::string>& ids,
                     const std::function<void(const std::vector<const CellObject*>&)>& use) {
  std::lock_guard lock(mu_);
  // Rules are held by reference while `use` runs: they are let go only between calls.
  if (rowRules_.size() + typeRules_.size() > kMaxSchemas) {
    rowRules_.clear();
    typeRules_.clear();
    formulas_.clear();
  }
  std::vector<const CellObject*> found(ids.size(), nullptr);
  store.withDb([&](store::Db& db) {
    // With the connection held no writer is between its first write and its commit: what
    // was noted up to here is all that differs from what is kept.
    auto written = notes_->take(store);
    if (written.everything) {
      forgetAll();
    } else {
      for (const auto& id : written.objects) objects_.erase(id);
    }
    std::vector<const std::string*> missing;
    for (const auto& id : ids)
      if (!objects_.count(id)) missing.push_back(&id);
    if (!missing.empty()) {
      if (objects_.size() + missing.size() > kMaxKept) {
        forgetAll();
        missing.clear();
        for (const auto& id : ids) missing.push_back(&id);
      }
      try {
        load(db, missing);
      } catch (...) {
        // Half read: start again from the store next time.
        forgetAll();
        notes_->owe();
        throw;
      }
    }
  });
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = objects_.find(ids[i]);
    if (it != objects_.end() && it->second.exists) found[i] = &it->second.object;
  }
  use(found);
}

namespace {

// Columns of an object as taken by takeObject, from `col`: workspace_id, type, title, and
// the record where the title column is empty.
void takeObject(store::Stmt& st, int col, CellObject& o, const CellGroup* group) {
  o.group = group;
  // The title column holds the record's title when it is a text that is not empty; the
  // record tells an empty one from none.
  if (!st.isNull(col + 2) && !st.textView(col + 2).empty()) {
    o.title = st.text(col + 2);
  } else {
    const nlohmann::ordered_json t = st.isNull(col + 3) ? nlohmann::ordered_json() : recordField(st.textView(col + 3), "title");
    if (t.is_string()) o.title = t.get<std::string>();
  }
}

// A row read as p.key, p.value_type, p.value_text, p.value_num, p.value_date,
// p.value_bool, p.value_ref, p.encrypted_value_text IS NOT NULL from `col`.
void takeRow(store::Stmt& st, int col, CellObject& o) {
  CellRow r;
  r.key = st.text(col);
  if (st.int64(col + 7) == 0) {  // else only the encrypted form is here: null, no text
    const std::string_view kind = st.textView(col + 1);
    r.value = contextValue(st, col + 2);
    const bool relation = kind == "relation" || kind == "person";
    if (relation && !st.isNull(col + 6)) r.ref = st.text(col + 6);
    else if (!st.isNull(col + 2)) {
      if (r.value.index() == 2 && std::get<std::string>(r.value) == st.textView(col + 2)) r.refIsValue = true;
      else r.ref = st.text(col + 2);
    }
    if (r.key == "__schema" && !st.isNull(col + 2)) o.schemaRow = static_cast<int>(o.rows.size());
  }
  o.rows.push_back(std::move(r));
}

std::string_view textOrEmpty(store::Stmt& st, int col) { return st.isNull(col) ? std::string_view() : st.textView(col); }

constexpr const char* kRowColumns =
    "p.key, p.value_type, p.value_text, p.value_num, p.value_date, p.value_bool, p.value_ref, "
    "p.encrypted_value_text IS NOT NULL";

}  // namespace

void CellCache::load(store::Db& db, const std::vector<const std::string*>& rawIds) {
  // Sorted and without repeats, so each window covers a narrow part of the indexes.
  std::vector<const std::string*> ids = rawIds;
  std::sort(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  ids.erase(std::unique(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a == *b; }), ids.end());
  auto bindWindow = [&](store::Stmt& st, size_t start) {
    const size_t n = std::min(kWindow, ids.size() - start);
    for (size_t i = 0; i < kWindow; ++i) st.bind(static_cast<int>(i + 1), *ids[start + (i < n ? i : 0)]);
  };
  // The objects being read, by the views of their ids: none, until read.
  std::unordered_map<std::string_view, Kept*> loading;
  loading.reserve(ids.size());
  for (const std::string* id : ids) loading.emplace(*id, &(objects_[*id] = Kept{}));
  // Rows come together per object, in object order.
  Kept* o = nullptr;
  std::string_view current;
  auto objectOf = [&](std::string_view id) -> Kept* {
    if (o && id == current) return o;
    auto it = loading.find(id);
    if (it == loading.end()) return o = nullptr;  // not asked
    current = it->first;
    return o = it->second;
  };

  bool wide = false;
  if (ids.size() >= 1000) {
    auto& c = db.prepared("SELECT MAX(rowid) FROM objects");
    const std::int64_t rows = c.step() ? c.int64(0) : 0;
    c.reset();
    wide = static_cast<std::int64_t>(ids.size()) * 4 > rows;
  }
  if (!wide) {
    // Each object with its rows (from the values index) in one statement, so the window's
    // ids are bound and sorted once.
    static const std::string sql = std::string("SELECT o.id, o.workspace_id, o.type, o.title, CASE WHEN o.title = '' THEN o.data END, "
                                               "p.object_id, ") +
                                   kRowColumns +
                                   " FROM objects o LEFT JOIN properties p INDEXED BY \"properties._values\" ON p.object_id = o.id "
                                   "WHERE o.id IN (" +
                                   store::placeholders(kWindow) + ")";
    for (size_t start = 0; start < ids.size(); start += kWindow) {
      auto& st = db.prepared(sql);
      bindWindow(st, start);
      o = nullptr;
      while (st.step()) {
        if (!o || st.textView(0) != current) {
          if (!objectOf(st.textView(0))) continue;
          o->exists = true;
          takeObject(st, 1, o->object, groupOf(textOrEmpty(st, 1), textOrEmpty(st, 2)));
        }
        if (!st.isNull(5)) takeRow(st, 6, o->object);  // else an object without rows
      }
      st.reset();
    }
    return;
  }

  // A good part of the objects: the index of objects by type and title holds all that is
  // read of them in a fraction of the table's pages, so it is read through (a seek per
  // object visits most of the table's pages, each a wait of its own in a process that has
  // not read them yet); the values index's pages are requested all at once.
  std::jthread objectsAhead = store::readTreeAhead(db, "objects._index_ws_type_title");
  std::jthread valuesAhead = store::readTreeAhead(db, "properties._values");
  std::vector<std::string> untitled;
  {
    auto& st = db.prepared("SELECT id, workspace_id, type, title, NULL FROM objects INDEXED BY \"objects._index_ws_type_title\"");
    const CellGroup* group = nullptr;
    while (st.step()) {
      auto it = loading.find(st.textView(0));
      if (it == loading.end()) continue;
      Kept* k = it->second;
      // The index runs by workspace and type: one group after another.
      if (!group || group->workspaceId != textOrEmpty(st, 1) || group->type != textOrEmpty(st, 2))
        group = groupOf(textOrEmpty(st, 1), textOrEmpty(st, 2));
      k->exists = true;
      takeObject(st, 1, k->object, group);
      if (k->object.title.index() == 0) untitled.push_back(st.text(0));
    }
    st.reset();
  }
  for (const auto& id : untitled) {
    auto& st = db.prepared("SELECT data FROM objects WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) {
      const nlohmann::ordered_json t = recordField(st.textView(0), "title");
      if (t.is_string()) loading.at(id)->object.title = t.get<std::string>();
    }
    st.reset();
  }
  static const std::string rowsSql = std::string("SELECT p.object_id, ") + kRowColumns +
                                     " FROM properties p INDEXED BY \"properties._values\" WHERE p.object_id IN (" +
                                     store::placeholders(kWindow) + ")";
  for (size_t start = 0; start < ids.size(); start += kWindow) {
    auto& st = db.prepared(rowsSql);
    bindWindow(st, start);
    o = nullptr;
    while (st.step())
      if (Kept* at = objectOf(st.textView(0)); at && at->exists) takeRow(st, 1, at->object);
    st.reset();
  }
}

const std::vector<CellRule>& CellCache::rulesOf(bool ofRow, const std::string& text,
                                                const std::function<nlohmann::ordered_json()>& schemaOf) {
  auto& memo = ofRow ? rowRules_ : typeRules_;
  auto it = memo.find(text);
  if (it != memo.end()) return it->second;
  std::vector<CellRule> rules;
  const nlohmann::ordered_json schema = schemaOf();
  if (schema.is_array()) {
    for (const auto& e : schema) {
      if (!e.is_object() || !e.value("key", nlohmann::ordered_json()).is_string()) continue;
      const auto vt = e.value("value_type", nlohmann::ordered_json());
      const std::string kind = vt.is_string() ? vt.get<std::string>() : "";
      if (kind != "formula" && kind != "rollup") continue;
      CellRule c;
      c.key = e["key"];
      if (kind == "formula") {
        const auto ft = e.value("formula", nlohmann::ordered_json());
        const std::string text = ft.is_string() ? ft.get<std::string>() : "";
        auto& f = formulas_[text];
        if (!f) f = std::make_unique<formula::Formula>(text);
        c.compiled = f.get();
      } else {
        c.isFormula = false;
        c.rollup = e.value("rollup", nlohmann::ordered_json());
        if (c.rollup.is_object() && c.rollup.value("relationKey", nlohmann::ordered_json()).is_string()) {
          const std::string rel = c.rollup["relationKey"];
          for (const auto& other : schema)
            if (other.is_object() && other.value("key", nlohmann::ordered_json()) == rel) c.hasRelation = true;
        } else {
          c.rollup = nullptr;
        }
      }
      rules.push_back(std::move(c));
    }
  }
  return memo.emplace(text, std::move(rules)).first->second;
}

}  // namespace quorel::tasks
