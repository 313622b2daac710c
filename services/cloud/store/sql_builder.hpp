#pragma once
// Condition trees to SQL text with bound parameters, for any SQL adapter. Column names come
// from the collection's declared fields (never from outside input); every value is a
// parameter.
#include <string>
#include <vector>

#include "services/cloud/store/storage.hpp"

namespace quorel::cloud {

struct SqlDialect {
  // "?" for SQLite, "$n" for PostgreSQL (n counts from 1).
  bool numberedPlaceholders = false;
  // Case-insensitive pattern match: "LIKE" on SQLite (ASCII folding), "ILIKE" on PostgreSQL.
  std::string likeOperator = "LIKE";
  // Booleans bound as 0/1 (SQLite) or as booleans.
  bool booleansAsIntegers = true;
};

struct SqlFragment {
  std::string text;
  std::vector<Scalar> params;
};

std::string quoteIdentifier(const std::string& name);
// Throws std::invalid_argument for a field the collection does not declare.
void appendCondition(const SqlDialect& d, const CollectionSchema& c, const Condition& cond, SqlFragment& out);
std::string placeholder(const SqlDialect& d, const SqlFragment& f);
// ORDER BY text (id is always the final key).
std::string orderBy(const CollectionSchema& c, const std::vector<SortKey>& sort);
// Escapes %, _ and the escape character for a LIKE pattern with ESCAPE '\'.
std::string likeContains(const std::string& text);

}  // namespace quorel::cloud
