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

void CellCache::load(store::Db& db, const std::vector<const std::string*>& rawIds) {
  // Sorted and without repeats, so each window covers a narrow part of the indexes.
  std::vector<const std::string*> ids = rawIds;
  std::sort(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  ids.erase(std::unique(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a == *b; }), ids.end());
  // Each object with its rows (from the values index) in one statement, so the window's
  // ids are bound and sorted once.
  static const std::string cellsSql =
      "SELECT o.id, o.workspace_id, o.type, o.title, CASE WHEN o.title = '' THEN o.data END, p.object_id, p.key, "
      "p.value_type, p.value_text, p.value_num, p.value_date, p.value_bool, p.value_ref, p.encrypted_value_text IS NOT NULL "
      "FROM objects o LEFT JOIN properties p INDEXED BY \"properties._values\" ON p.object_id = o.id WHERE o.id IN (" +
      store::placeholders(kWindow) + ")";
  // A good part of the objects touches most pages of the table and of the values index:
  // they are requested all at once, where the seeks below would wait for each in turn in
  // a process that has not read them yet.
  std::jthread objectsAhead, keysAhead, valuesAhead;
  if (ids.size() >= 1000) {
    auto& c = db.prepared("SELECT MAX(rowid) FROM objects");
    const std::int64_t rows = c.step() ? c.int64(0) : 0;
    c.reset();
    if (static_cast<std::int64_t>(ids.size()) * 4 > rows) {
      objectsAhead = store::readTreeAhead(db, "objects");
      keysAhead = store::readTreeAhead(db, "sqlite_autoindex_objects_1");
      valuesAhead = store::readTreeAhead(db, "properties._values");
    }
  }
  for (const std::string* id : ids) objects_[*id];  // none, until read
  for (size_t start = 0; start < ids.size(); start += kWindow) {
    const size_t n = std::min(kWindow, ids.size() - start);
    auto& st = db.prepared(cellsSql);
    for (size_t i = 0; i < kWindow; ++i) st.bind(static_cast<int>(i + 1), *ids[start + (i < n ? i : 0)]);
    CellObject* o = nullptr;
    std::string_view current;
    while (st.step()) {
      // An object's rows come together, right after it.
      if (!o || st.textView(0) != current) {
        auto it = objects_.find(std::string(st.textView(0)));
        if (it == objects_.end()) {  // cannot happen: only asked ids come back
          o = nullptr;
          continue;
        }
        Kept& k = it->second;
        current = it->first;
        k = Kept{};
        k.exists = true;
        o = &k.object;
        o->group = groupOf(st.isNull(1) ? std::string_view() : st.textView(1), st.isNull(2) ? std::string_view() : st.textView(2));
        // The title column holds the record's title when it is a text that is not empty;
        // the record tells an empty one from none.
        if (!st.isNull(3) && !st.textView(3).empty()) {
          o->title = st.text(3);
        } else {
          const nlohmann::ordered_json t = st.isNull(4) ? nlohmann::ordered_json() : recordField(st.textView(4), "title");
          if (t.is_string()) o->title = t.get<std::string>();
        }
      }
      if (st.isNull(5)) continue;  // an object without rows
      CellRow r;
      r.key = st.text(6);
      if (st.int64(13) == 0) {  // else only the encrypted form is here: null, no text
        const std::string_view kind = st.textView(7);
        r.value = contextValue(st, 8);
        const bool relation = kind == "relation" || kind == "person";
        if (relation && !st.isNull(12)) r.ref = st.text(12);
        else if (!st.isNull(8)) {
          if (r.value.index() == 2 && std::get<std::string>(r.value) == st.textView(8)) r.refIsValue = true;
          else r.ref = st.text(8);
        }
        if (r.key == "__schema" && !st.isNull(8)) o->schemaRow = static_cast<int>(o->rows.size());
      }
      o->rows.push_back(std::move(r));
    }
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
