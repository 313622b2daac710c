// Computed cells: formula and rollup values of a window of objects, evaluated when a list
// or an object page asks and never stored.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/base/base.hpp"
#include "core/formula/formula.hpp"
#include "core/model/object_model.hpp"
#include "core/store/local_store.hpp"
#include "core/store/sqlite.hpp"
#include "core/tasks/cell_cache.hpp"
#include "core/tasks/record_text.hpp"
#include "core/tasks/tasks.hpp"

namespace quorel::tasks {

// Returns a JSON object text that maps each id to an object of cell key and display text. Without
// keys all computed cells are given. With an empty list none are, though each object found still
// gets an empty "{}". Rules are settled first, then the titles rollups need are read in bulk, and
// only then is the text written, so that the writing loop runs no query for titles.
std::string Tasks::computeCellsJson(const std::vector<std::string>& rawIds, const std::optional<std::vector<std::string>>& keys) {
  // Each id once, in the order first asked.
  std::vector<std::string> ids;
  {
    // The set holds views into rawIds, which stays unchanged throughout the block, so testing for
    // repeats copies no text.
    std::unordered_set<std::string_view> seen;
    seen.reserve(rawIds.size());
    ids.reserve(rawIds.size());
    for (const auto& id : rawIds)
      if (seen.insert(id).second) ids.push_back(id);
  }
  std::string out;
  // objects is matched to ids by position: objects[i] belongs to ids[i]. A null entry leaves its
  // id out of the result, so the loops below test for it before use.
  cells_->read(store(), ids, [&](const std::vector<const CellObject*>& objects) {
    // Each object's computed entries: its own "__schema" row's, else its type's (a
    // database row's from the database's "__schema"). A type's schema is read once a call.
    std::vector<const std::vector<CellRule>*> rulesOf(objects.size(), nullptr);
    std::unordered_map<const CellGroup*, const std::vector<CellRule>*> byGroup;
    const std::string* lastText = nullptr;
    const std::vector<CellRule>* lastRules = nullptr;
    for (size_t i = 0; i < objects.size(); ++i) {
      const CellObject* o = objects[i];
      if (!o) continue;
      if (o->schemaRow >= 0) {
        // Objects of one type carry the same text, mostly one after another.
        const std::string& text = o->rows[static_cast<size_t>(o->schemaRow)].text();
        // Compared by content, since equal schema texts may sit in different rows. Only the
        // previous text is remembered: for texts A, A, B, A the rules are asked for three times.
        if (!lastText || *lastText != text) {
          lastRules = &cells_->rulesOf(true, text, [&] { return model::parseSchemaText(Json(text)); });
          lastText = &text;
        }
        rulesOf[i] = lastRules;
        continue;
      }
      // The null put in here is a placeholder, filled before the entry is used. Later objects with
      // the same group pointer find the finished rules and read no schema.
      auto [it, fresh] = byGroup.try_emplace(o->group, nullptr);
      if (fresh) {
        const CellGroup& g = *o->group;
        Json schema;
        // The prefix is 13 characters long, so "database-row:abc" leads to the properties of
        // "abc". Without a "__schema" row there, schema stays null.
        if (g.type.rfind("database-row:", 0) == 0) {
          for (const auto& row : store().getAllByIndex("properties", "_index_obj", g.type.substr(13)))
            if (row.value("key", Json()) == "__schema") schema = model::parseSchemaText(row.value("value_text", Json()));
        } else {
          schema = model().schemaOf(g.workspaceId, g.type);
        }
        it->second = &cells_->rulesOf(false, schema.dump(), [&] { return schema; });
      }
      rulesOf[i] = it->second;
    }
    auto wanted = [&](const CellRule& c) { return !keys || std::find(keys->begin(), keys->end(), c.key) != keys->end(); };

    // Titles of the objects rollups name, read once for the window.
    std::unordered_map<std::string, std::optional<std::string>> titles;
    {
      // A title starts as nullopt, which both stops an id from being queued twice and remains as
      // the answer for an object the query doesn't return. Only wanted "list" rollups add ids
      // here.
      std::vector<std::string> named;
      for (size_t i = 0; i < objects.size(); ++i)
        if (objects[i])
          for (const auto& c : *rulesOf[i])
            if (!c.isFormula && c.rollup.is_object() && c.hasRelation && wanted(c) && c.rollup.value("fn", Json()) == "list")
              for (auto& id : formula::relationIds(objects[i]->refText(c.rollup["relationKey"].get<std::string>())))
                if (titles.try_emplace(id, std::nullopt).second) named.push_back(id);
      if (!named.empty())
        store().withDb([&](store::Db& db) {
          // SQLite limits the parameters of one statement, so the ids go in groups of at most 500:
          // 1200 ids take three queries of 500, 500 and 200.
          for (size_t start = 0; start < named.size(); start += 500) {
            const size_t n = std::min<size_t>(500, named.size() - start);
            store::Stmt st(db, "SELECT id, data FROM objects WHERE COALESCE(is_deleted, 0) = 0 AND id IN (" + store::placeholders(n) + ")");
            // SQLite numbers its parameters from 1, hence k + 1.
            for (size_t k = 0; k < n; ++k) st.bind(static_cast<int>(k + 1), named[start + k]);
            while (st.step()) {
              const Json t = recordField(st.textView(1), "title");
              // An object that exists without a text title gets an empty title, which stays
              // distinct from the nullopt of one that is deleted or not found.
              titles[st.text(0)] = t.is_string() ? t.get<std::string>() : std::string();
            }
          }
        });
    }
    auto titleOf = [&](const std::string& id) -> std::optional<std::string> {
      auto it = titles.find(id);
      return it == titles.end() ? std::nullopt : it->second;
    };

    formula::Context context;
    // The clock is read once, so all formulas of the call see the same instant.
    context.nowMs = static_cast<double>(ctx_.clock->nowMs());
    // The lookup captures this pointer by reference, so one context serves all objects. It must
    // point to the object being written before a formula is displayed.
    const CellObject* current = nullptr;
    context.lookup = [&current](const std::string& key) -> const formula::Value* {
      if (key == "__title") return &current->title;
      const CellRow* r = current->row(key);
      return r ? &r->value : nullptr;
    };
    out.reserve(objects.size() * 48);
    out.push_back('{');
    bool firstObject = true;
    std::string cell;
    for (size_t i = 0; i < objects.size(); ++i) {
      const CellObject* o = objects[i];
      if (!o) continue;
      current = o;
      // The index can't decide about the comma, because null objects may have been passed over
      // before the first one written.
      if (!firstObject) out.push_back(',');
      firstObject = false;
      appendJsQuoted(out, ids[i]);
      out += ":{";
      bool firstCell = true;
      for (const auto& c : *rulesOf[i]) {
        if (!wanted(c)) continue;
        if (c.isFormula) {
          c.compiled->display(context, cell);
        } else {
          // Stays empty when the rollup is not an object; rollupDisplay is called all the same, so
          // the cell still appears in the result.
          std::string_view relation;
          if (c.rollup.is_object()) relation = o->refText(c.rollup["relationKey"].get<std::string>());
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
  });
  return out;
}

}  // namespace quorel::tasks
