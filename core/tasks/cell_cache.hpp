#pragma once
// What computed cells read of an object (its workspace, type, title and property rows),
// kept in memory between calls, with the schemas' compiled formulas. Reading ten thousand
// objects and their rows again for every window costs far more than evaluating them: a
// store write observer notes the objects written, and those are read again from the
// store before the next call, so a write that rolled back leaves nothing behind.
// Computed values themselves are never kept here nor stored.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/formula/formula.hpp"

namespace quorel::store {
class LocalStore;
class ObjectWriteNotes;
class Db;
}  // namespace quorel::store

namespace quorel::tasks {

// One property row as the cells read it.
struct CellRow {
  std::string key;
  formula::Value value;  // the formula context's view
  std::string ref;       // the reader's text, when it is not the value's own text
  bool refIsValue = false;
  const std::string& text() const { return refIsValue ? std::get<std::string>(value) : ref; }
};

// The workspace and type an object belongs to, shared by all objects of that type.
struct CellGroup {
  std::string workspaceId, type;
};

struct CellObject {
  const CellGroup* group = nullptr;
  formula::Value title;
  std::vector<CellRow> rows;  // few per object: looked through in order
  int schemaRow = -1;         // its "__schema" row with a text
  const CellRow* row(std::string_view key) const {
    for (const auto& r : rows)
      if (r.key == key) return &r;
    return nullptr;
  }
  // A relation's ids: value_ref, else value_text; any other row's value_text.
  std::string_view refText(std::string_view key) const {
    const CellRow* r = row(key);
    return r ? std::string_view(r->text()) : std::string_view();
  }
};

// A computed entry of a schema.
struct CellRule {
  std::string key;
  bool isFormula = true;
  const formula::Formula* compiled = nullptr;  // formulas
  nlohmann::ordered_json rollup;               // rollups: the definition (null when missing)
  bool hasRelation = false;
};

class CellCache {
 public:
  CellCache();
  ~CellCache();

  // Calls `use` under the cache's lock with each id's object as the store has it now (null
  // when there is none), in the order of `ids`. The store's connection is held only while
  // objects are read, not while `use` runs.
  void read(store::LocalStore& store, const std::vector<std::string>& ids,
            const std::function<void(const std::vector<const CellObject*>&)>& use);

  // Inside `use`: the computed entries of a schema, compiled once per text. `text` is an
  // object's "__schema" row (`ofRow`) or a type's schema as JSON text; `schemaOf` parses
  // it, and runs only for a text not seen before.
  const std::vector<CellRule>& rulesOf(bool ofRow, const std::string& text, const std::function<nlohmann::ordered_json()>& schemaOf);

  // Objects kept, for tests.
  size_t keptForTests();

 private:
  struct Kept {
    bool exists = false;
    CellObject object;
  };
  void forgetAll();
  void load(store::Db& db, const std::vector<const std::string*>& ids);
  const CellGroup* groupOf(std::string_view workspaceId, std::string_view type);

  std::mutex mu_;
  std::unique_ptr<store::ObjectWriteNotes> notes_;
  std::unordered_map<std::string, Kept> objects_;
  std::unordered_map<std::string, std::unique_ptr<CellGroup>> groups_;  // workspace + '\n' + type
  std::unordered_map<std::string, std::unique_ptr<formula::Formula>> formulas_;
  std::unordered_map<std::string, std::vector<CellRule>> rowRules_, typeRules_;
};

}  // namespace quorel::tasks
