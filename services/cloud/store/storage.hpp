#pragma once
// The one storage interface of the service. Everything above it speaks in collections,
// records and condition trees; only an adapter writes SQL, from those trees, with bound
// parameters. SQLite is the embedded adapter; a PostgreSQL adapter implements the same
// three classes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"

namespace quorel::cloud {

enum class FieldType { Text, Number, Bool, Json, File };

struct FieldDef {
  std::string name;
  FieldType type = FieldType::Text;
};

// What the adapter needs to know of a collection: its table, typed columns, indexes.
struct CollectionSchema {
  std::string name;                                // also the table's name, [a-z_]+
  std::vector<FieldDef> fields;                    // columns besides id, created, updated
  std::vector<std::vector<std::string>> indexes;   // column lists
  std::vector<std::vector<std::string>> unique;    // unique column lists
  const FieldDef* field(const std::string& name) const;
};

// A scalar in a condition: null, text, number or boolean.
using Scalar = std::variant<std::monostate, std::string, double, bool>;

struct Condition {
  enum class Kind { Compare, And, Or, In, Always, Never };
  enum class Op { Eq, Ne, Gt, Ge, Lt, Le, Like, NotLike };
  Kind kind = Kind::Always;
  Op op = Op::Eq;
  std::string field;  // a declared field, or id / created / updated
  Scalar value;
  std::vector<std::string> values;  // In
  std::vector<Condition> children;

  static Condition always() { return {}; }
  static Condition compare(std::string field, Op op, Scalar value);
  static Condition in(std::string field, std::vector<std::string> values);
  static Condition both(Condition a, Condition b);
};

struct SortKey {
  std::string field;
  bool descending = false;
};

struct Query {
  const CollectionSchema* collection = nullptr;
  Condition where;
  std::vector<SortKey> sort;  // id is always the last key
  std::int64_t limit = -1;
  std::int64_t offset = 0;
  bool count = false;
};

// A stored record: its id, service times and the full JSON text as answered.
struct StoredRecord {
  std::string id;
  std::string created;
  std::string updated;
  std::string json;  // the whole record, id/created/updated included
};

struct RecordPage {
  std::vector<StoredRecord> items;
  std::int64_t total = 0;
};

class DuplicateRecord : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual std::optional<StoredRecord> get(const CollectionSchema& c, const std::string& id) = 0;
  virtual RecordPage list(const Query& q) = 0;
  // Column values are taken from the record's JSON; throws DuplicateRecord on a taken id or key.
  virtual void insert(const CollectionSchema& c, const StoredRecord& r, const Json& data) = 0;
  virtual void update(const CollectionSchema& c, const StoredRecord& r, const Json& data) = 0;
  virtual bool remove(const CollectionSchema& c, const std::string& id) = 0;
  virtual std::int64_t removeWhere(const CollectionSchema& c, const Condition& where) = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // A consistent read view.
  virtual void read(const std::function<void(Transaction&)>& body) = 0;
  // One write transaction at a time; rolled back when body throws.
  virtual void write(const std::function<void(Transaction&)>& body) = 0;
};

// Creates missing tables, columns and indexes for the given collections.
std::unique_ptr<Storage> openSqliteStorage(const std::string& path, const std::vector<const CollectionSchema*>& collections);

}  // namespace quorel::cloud
