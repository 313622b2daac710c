#pragma once
// The records API's filter language, parsed into a tree:
//   expr := and ("||" and)* ; and := term ("&&" term)* ; term := "(" expr ")" | cmp
//   cmp  := field op literal | literal op field ; op := = != > >= < <= ~ !~
//   literal := "text" | 'text' (escapes \" \' \\) | number | true | false | null
// Field names are only names here; the records layer checks them against a collection.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/cloud/store/storage.hpp"

namespace quorel::cloud {

struct FilterNode {
  enum class Kind { Compare, And, Or } kind = Kind::Compare;
  std::string field;
  Condition::Op op = Condition::Op::Eq;
  Scalar value;
  std::vector<FilterNode> children;
};

class FilterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FilterError with a readable message. An empty or blank text gives nullptr-like
// "match everything" (returns false through `empty`).
FilterNode parseFilter(const std::string& text, bool& empty);

// Limits that keep a filter's work bounded.
inline constexpr std::size_t kMaxFilterLength = 16 * 1024;
inline constexpr int kMaxFilterDepth = 32;
inline constexpr int kMaxFilterTerms = 1000;

}  // namespace quorel::cloud
