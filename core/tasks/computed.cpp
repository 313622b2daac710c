// Computed cells: formula and rollup values of a window of objects, evaluated when a list
// or an object page asks and never stored.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/base/base.hpp"
#include "core/formula/formula.hpp"
#include "core/model/object_model.hpp"
#include "core/store/local_store.hpp"
#include "core/store/schema.hpp"
#include "core/store/sqlite.hpp"
#include "core/tasks/record_text.hpp"
#include "core/tasks/tasks.hpp"

namespace quorel::tasks {

namespace {

struct Computed {
  std::string key;
  bool isFormula = true;
  const formula::Formula* compiled = nullptr;  // formulas
  Json rollup;                                 // rollups: the definition (null when missing)
  bool hasRelation = false;
};

// One property row as the cells read it.
struct Row {
  std::string key;
  formula::Value value;  // the formula context's view
  std::string ref;       // the reader's text, when it is not the value's own text
  bool refIsValue = false;
  const std::string& text() const {
    return refIsValue ? std::get<std::string>(value) : ref;
  }
};

struct Obj {
  std::string id, workspaceId, type;
  formula::Value title;
  std::vector<Row> rows;  // few per object: looked through in order
  int schemaRow = -1;     // its "__schema" row with a text
  const std::vector<Computed>* computed = nullptr;
  const Row* row(const std::string& key) const {
    for (const auto& r : rows)
      if (r.key == key) return &r;
    return nullptr;
  }
  // A relation's ids: value_ref, else value_text; any other row's value_text.
  std::string_view refText(const std::string& key) const {
    const Row* r = row(key);
    return r ? std::string_view(r->text()) : std::string_view();
  }
};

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

std::string Tasks::computeCellsJson(const std::vector<std::string>& rawIds, const std::optional<std::vector<std::string>>& keys) {
  std::vector<std::string> ids;
  {
    std::unordered_set<std::string> seen;
    seen.reserve(rawIds.size());
    ids.reserve(rawIds.size());
    for (const auto& id : rawIds)
      if (seen.insert(id).second) ids.push_back(id);
  }
  std::vector<Obj> objects;
  objects.reserve(ids.size());
  std::unordered_map<std::string_view, size_t> index;  // views of the ids in `objects`
  index.reserve(ids.size());
  // Windows of a fixed size (the last one filled up with its first id again), so that
  // each statement is prepared once per connection: preparing 500 parameters cost more
  // than running the query.
  constexpr size_t kWindow = 500;
  // Each object with its rows (from the values index) in one statement, so the window's
  // ids are bound and sorted once.
  const std::string cellsSql =
      "SELECT o.id, o.workspace_id, o.type, o.title, CASE WHEN o.title = '' THEN o.data END, p.object_id, p.key, "
      "p.value_type, p.value_text, p.value_num, p.value_date, p.value_bool, p.value_ref, p.encrypted_value_text IS NOT NULL "
      "FROM objects o LEFT JOIN properties p INDEXED BY \"properties._values\" ON p.object_id = o.id WHERE o.id IN (" +
      store::placeholders(kWindow) + ")";
  store().withDb([&](store::Db& db) {
    // A window that is a good part of the objects touches most pages of the table and of
    // the values index: they are requested all at once, where the seeks below would wait
    // for each in turn in a process that has not read them yet.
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
    for (size_t start = 0; start < ids.size(); start += kWindow) {
      const size_t n = std::min(kWindow, ids.size() - start);
      auto bindWindow = [&](store::Stmt& st) {
        for (size_t i = 0; i < kWindow; ++i) st.bind(static_cast<int>(i + 1), ids[start + (i < n ? i : 0)]);
      };
      auto& st = db.prepared(cellsSql);
      bindWindow(st);
      Obj* o = nullptr;
      while (st.step()) {
        // An object's rows come together, right after it.
        if (!o || st.textView(0) != o->id) {
          Obj fresh;
          fresh.id = st.text(0);
          fresh.workspaceId = st.isNull(1) ? std::string() : st.text(1);
          fresh.type = st.isNull(2) ? std::string() : st.text(2);
          // The title column holds the record's title when it is a text that is not
          // empty; the record tells an empty one from none.
          if (!st.isNull(3) && !st.textView(3).empty()) {
            fresh.title = st.text(3);
          } else {
            const Json t = st.isNull(4) ? Json() : recordField(st.textView(4), "title");
            if (t.is_string()) fresh.title = t.get<std::string>();
          }
          objects.push_back(std::move(fresh));
          o = &objects.back();  // reserved: never moves
          index.emplace(o->id, objects.size() - 1);
        }
        if (st.isNull(5)) continue;  // an object without rows
        Row r;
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
  });

  // Schemas and compiled formulas are shared by every object that has the same text.
  std::unordered_map<std::string, std::unique_ptr<formula::Formula>> formulas;
  std::unordered_map<std::string, std::vector<Computed>> bySchemaText;
  // `schemaOf` runs only for a text not seen before: every row of a type carries the same one.
  auto computedOf = [&](const std::string& schemaText, const std::function<Json()>& schemaOf) -> const std::vector<Computed>* {
    auto [it, fresh] = bySchemaText.try_emplace(schemaText);
    if (!fresh) return &it->second;
    const Json schema = schemaOf();
    if (!schema.is_array()) return &it->second;
    for (const auto& e : schema) {
      if (!e.is_object() || !e.value("key", Json()).is_string()) continue;
      const std::string kind = e.value("value_type", Json()).is_string() ? e["value_type"].get<std::string>() : "";
      if (kind != "formula" && kind != "rollup") continue;
      Computed c;
      c.key = e["key"];
      if (keys && std::find(keys->begin(), keys->end(), c.key) == keys->end()) continue;
      if (kind == "formula") {
        const std::string text = e.value("formula", Json()).is_string() ? e["formula"].get<std::string>() : "";
        auto& f = formulas[text];
        if (!f) f = std::make_unique<formula::Formula>(text);
        c.compiled = f.get();
      } else {
        c.isFormula = false;
        c.rollup = e.value("rollup", Json());
        if (c.rollup.is_object() && c.rollup.value("relationKey", Json()).is_string()) {
          const std::string rel = c.rollup["relationKey"];
          for (const auto& other : schema)
            if (other.is_object() && other.value("key", Json()) == rel) c.hasRelation = true;
        } else {
          c.rollup = nullptr;
        }
      }
      it->second.push_back(std::move(c));
    }
    return &it->second;
  };
  std::unordered_map<std::string, const std::vector<Computed>*> byType;  // workspace + type
  for (auto& o : objects) {
    if (o.schemaRow >= 0) {
      const std::string& text = o.rows[static_cast<size_t>(o.schemaRow)].text();
      o.computed = computedOf(text, [&] { return model::parseSchemaText(Json(text)); });
      continue;
    }
    const std::string typeKey = o.workspaceId + '\n' + o.type;
    auto [it, fresh] = byType.try_emplace(typeKey, nullptr);
    if (fresh) {
      Json schema;
      if (o.type.rfind("database-row:", 0) == 0) {
        // A database's rows take their columns from the database object.
        for (const auto& row : store().getAllByIndex("properties", "_index_obj", o.type.substr(13)))
          if (row.value("key", Json()) == "__schema") schema = model::parseSchemaText(row.value("value_text", Json()));
      } else {
        schema = model().schemaOf(o.workspaceId, o.type);
      }
      it->second = computedOf(typeKey, [&] { return schema; });
    }
    o.computed = it->second;
  }

  // Titles of the objects rollups name, read once for the window.
  std::unordered_map<std::string, std::optional<std::string>> titles;
  {
    std::vector<std::string> wanted;
    for (const auto& o : objects)
      for (const auto& c : *o.computed)
        if (!c.isFormula && c.rollup.is_object() && c.hasRelation && c.rollup.value("fn", Json()) == "list")
          for (auto& id : formula::relationIds(o.refText(c.rollup["relationKey"].get<std::string>())))
            if (titles.try_emplace(id, std::nullopt).second) wanted.push_back(id);
    store().withDb([&](store::Db& db) {
      for (size_t start = 0; start < wanted.size(); start += 500) {
        const size_t n = std::min<size_t>(500, wanted.size() - start);
        store::Stmt st(db, "SELECT id, data FROM objects WHERE COALESCE(is_deleted, 0) = 0 AND id IN (" + store::placeholders(n) + ")");
        for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), wanted[start + i]);
        while (st.step()) {
          const Json t = recordField(st.textView(1), "title");
          titles[st.text(0)] = t.is_string() ? t.get<std::string>() : std::string();
        }
      }
    });
  }
  auto titleOf = [&](const std::string& id) -> std::optional<std::string> {
    auto it = titles.find(id);
    return it == titles.end() ? std::nullopt : it->second;
  };

  const double now = static_cast<double>(ctx_.clock->nowMs());
  std::string out = "{";
  bool firstObject = true;
  formula::Context context;
  context.nowMs = now;
  const Obj* current = nullptr;
  context.lookup = [&current](const std::string& key) -> const formula::Value* {
    if (key == "__title") return &current->title;
    const Row* r = current->row(key);
    return r ? &r->value : nullptr;
  };
  for (const auto& id : ids) {
    auto it = index.find(id);
    if (it == index.end()) continue;
    const Obj& o = objects[it->second];
    current = &o;
    if (!firstObject) out.push_back(',');
    firstObject = false;
    appendJsQuoted(out, o.id);
    out += ":{";
    bool firstCell = true;
    for (const auto& c : *o.computed) {
      std::string cell;
      if (c.isFormula) {
        cell = c.compiled->display(context);
      } else {
        std::string_view relation;
        if (c.rollup.is_object()) relation = o.refText(c.rollup["relationKey"].get<std::string>());
        cell = formula::rollupDisplay(c.rollup, c.hasRelation, relation, titleOf);
      }
      if (!firstCell) out.push_back(',');
      firstCell = false;
      appendJsQuoted(out, c.key);
      out.push_back(':');
      appendJsQuoted(out, cell);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace quorel::tasks
