#pragma once
// Computed properties: the small expression language of formula properties and the two
// rollup functions. Nothing here is stored; values are computed when a screen asks.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quorel::formula {

// A value as the evaluator sees it: null, number, text or boolean (JavaScript's four).
using Value = std::variant<std::monostate, double, std::string, bool>;

struct Context {
  // Property key -> value; "__title" holds the object's title.
  std::unordered_map<std::string, Value> props;
  double nowMs = 0;
  // When set, asked instead of `props` (null: no such property): a caller evaluating
  // many objects looks in each one's rows without building a map for it.
  std::function<const Value*(const std::string& key)> lookup;
};

// Formula text comes from synced schemas, so it is bounded before it reaches the
// recursive parser: longer texts and deeper nesting are errors ("#ERR").
inline constexpr std::size_t kMaxFormulaLength = 10000;
inline constexpr int kMaxNestingDepth = 64;

struct Node;

// A parsed formula, reusable over many objects.
class Formula {
 public:
  // Never throws: a formula that does not parse keeps its error and evaluates to "#ERR".
  explicit Formula(std::string_view text);
  ~Formula();
  Formula(Formula&&) noexcept;
  Formula& operator=(Formula&&) noexcept;

  bool empty() const { return empty_; }
  // The tokenising or parsing error text, empty when the formula parsed.
  const std::string& error() const { return error_; }
  // Throws FormulaError when the formula did not parse.
  Value evaluate(const Context& context) const;
  // The cell text: "" for an empty formula, "#ERR" for any error, else the formatted value.
  std::string display(const Context& context) const;
  // The same into a buffer the caller keeps, for many cells in a row.
  void display(const Context& context, std::string& into) const;

 private:
  std::unique_ptr<Node> root_;
  std::string error_;
  bool empty_ = false;
};

struct FormulaError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The cell text of a value: null "", booleans "Yes"/"No", numbers rounded to 4 decimals
// without trailing zeros (non-finite ""), texts as they are.
std::string formatValue(const Value& value);
void formatValue(const Value& value, std::string& into);

// The context value of one property row: the first present of value_num, value_text,
// value_bool and value_date, else null.
Value valueOfRow(const nlohmann::ordered_json& row);

// Rollup cell text. `definition` is the schema entry's `rollup` object (null when
// missing); `schemaHasRelation` whether the schema has a property with its relationKey;
// `relationValue` the relation property's text (comma-separated ids); `titleOf` answers
// the title of an existing object, nullopt when it does not exist.
std::string rollupDisplay(const nlohmann::ordered_json& definition, bool schemaHasRelation,
                          std::string_view relationValue,
                          const std::function<std::optional<std::string>(const std::string&)>& titleOf);

// The ids named by a relation value, in order, trimmed, empty items dropped.
std::vector<std::string> relationIds(std::string_view relationValue);

}  // namespace quorel::formula
