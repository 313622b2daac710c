/*
 * Pins down the cell texts and values that formulas, property rows and rollups give, using data
 * built in memory. Formula cases go from text to a parsed Formula, then to display or evaluate
 * with a Context that supplies properties and the clock. Parse errors are fixed at construction,
 * so they are checked without a Context. Row and rollup cases pass small JSON objects directly to
 * the functions, with a lambda in place of the object store. The tests share no state and can run
 * in any order.
 */
#include "core/formula/formula.hpp"

#include "core/base/json.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quorel::formula {
namespace {

// The absent keys matter as much as the present ones: cases below read "missing" and expect null
// behaviour, so adding that key here would change their results.
Context sampleContext() {
  Context ctx;
  ctx.props["price"] = 3.5;
  ctx.props["done"] = true;
  // A bare literal is a pointer, which can also convert to bool; the explicit std::string settles
  // which alternative of Value is stored.
  ctx.props["name"] = std::string("Ada");
  // The surrounding spaces are deliberate: `prop("qty") * 1` must give 12, so numeric conversion
  // has to ignore them.
  ctx.props["qty"] = std::string(" 12 ");
  ctx.props["__title"] = std::string("Invoice");
  ctx.nowMs = 1700000000000;
  return ctx;
}

// Each row is one formula and its exact cell text. The rounding ties use 0.03125 because it is
// exactly 1/32 in binary: scaled by 10000 it is 312.5, a true tie, which goes to 313 and shows
// "0.0313". Comparison depends on both operand types: "10" < "9" holds as text because '1' sorts
// before '9', while 10 < "9" compares 10 with 9 and fails.
TEST(Formula, EvaluatesAndFormatsAsTheInterfaceDoes) {
  struct Case {
    const char* formula;
    const char* shown;
  } cases[] = {
      {"prop(\"price\") * 2", "7"},
      {"prop(\"missing\") * 2", "0"},
      {"\"a\" + 1", "a1"},
      {"1 + true", "2"},
      {"\"2\" == 2", "Yes"},
      {"\"2\" === 2", "No"},
      {"10 / 3", "3.3333"},
      {"1 / 0", ""},
      {"0 / 0", ""},
      {"-1 / 0", ""},
      {"if(prop(\"done\"), \"\u2713\", \"\")", "\u2713"},
      {"if(prop(\"missing\"), 1, 2)", "2"},
      {"", ""},
      {"   ", ""},
      // Formatting: four decimals, no trailing zeros, no negative zero, ties away from zero.
      {"0.1 + 0.2", "0.3"},
      {"-0.00001", "0"},
      {"-0", "0"},
      {"1.23456", "1.2346"},
      {"0.03125", "0.0313"},
      {"-0.03125", "-0.0313"},
      {"2.5e-5", "0"},
      {"1e21", "1e+21"},
      {"123456789.123456", "123456789.1235"},
      {"9.99999", "10"},
      // Texts and nulls in arithmetic.
      {"prop(\"name\") + null", "Adanull"},
      {"null + 1", "1"},
      {"prop(\"qty\") * 1", "12"},
      {"\"0x10\" * 1", "16"},
      {"\"1e3\" - 0", "1000"},
      {"\"abc\" * 1", ""},
      {"\"\" * 1", "0"},
      {"\" \\t\" - 1", "-1"},
      {"\"Infinity\" - 0", ""},
      {"7 % 3", "1"},
      {"-7 % 3", "-1"},
      {"2 + 3 * 4 - 1", "13"},
      {"(2 + 3) * 4", "20"},
      {"-prop(\"price\")", "-3.5"},
      {"!prop(\"done\")", "No"},
      {"!!\"x\"", "Yes"},
      // Logical operators give operand values, not booleans, and short-circuit.
      {"0 || \"fallback\"", "fallback"},
      {"\"a\" && \"b\"", "b"},
      {"\"\" && foo", "#ERR"},  // parse error wins: the whole formula must parse
      {"0 && prop(\"x\")", "0"},
      {"null || null", ""},
      // Comparisons: texts by code units, otherwise numeric views.
      {"\"b\" > \"a\"", "Yes"},
      {"\"10\" < \"9\"", "Yes"},
      {"10 < \"9\"", "No"},
      {"\"\U0001F600\" > \"\uFFFF\"", "No"},  // a surrogate pair sorts below U+FFFF
      {"\"abc\" < 1", "No"},
      {"\"abc\" >= 1", "No"},
      {"null >= 0", "Yes"},
      // Equality rules.
      {"null == 0", "No"},
      {"null == null", "Yes"},
      {"null == \"\"", "No"},
      {"true == 1", "Yes"},
      {"true == \"1\"", "Yes"},
      {"false == \"\"", "Yes"},
      {"\"1.0\" == 1", "Yes"},
      {"\"a\" != \"a\"", "No"},
      {"0 === -0", "Yes"},
      {"(0/0) == (0/0)", "No"},
      {"true !== 1", "Yes"},
      // Literals and escapes.
      {"'it\\'s'", "it's"},
      {"\"a\\nb\"", "a\nb"},
      {"\"a\\qb\"", "aqb"},
      {".5 + 1", "1.5"},
      {"1.5e+2", "150"},
      {"prop(\"__title\") + \"!\"", "Invoice!"},
      {"now() > 0", "Yes"},
      // Errors.
      {"foo(1)", "#ERR"},
      {"\"unclosed", "#ERR"},
      {"\"a\\", "#ERR"},
      {"1e", "#ERR"},
      {"1 2", "#ERR"},
      {"1 +", "#ERR"},
      {"()", "#ERR"},
      {"now(1)", "#ERR"},
      {"if(1, 2)", "#ERR"},
      {"prop(\"a\" + \"b\")", "#ERR"},
      {"prop(price)", "#ERR"},
      {"1 # 2", "#ERR"},
      {"1 \u00e6 2", "#ERR"},
  };
  const Context ctx = sampleContext();
  for (const auto& c : cases) {
    // The formula is streamed into the failure message, since all rows share this one assertion;
    // EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(Formula(c.formula).display(ctx), c.shown) << c.formula;
  }
}

TEST(Formula, ErrorsSayWhatIsWrong) {
  struct Case {
    const char* formula;
    const char* error;
  } cases[] = {
      {"1 $ 2", "Unsupported token \"$\""},
      {"\"abc", "Unterminated string literal"},
      {"'abc\\", "Unterminated escape sequence"},
      {"1e+", "Invalid number literal"},
      {"bar", "Unknown identifier \"bar\""},
      {"now(1)", "now() does not accept arguments"},
      {"if(1)", "if() requires exactly three arguments"},
      {"prop(1)", "prop() requires a single string literal argument"},
      {"1 2", "Expected eof but found number"},
      {"1 + )", "Expected expression"},
      {"prop(\"a\")", ""},
  };
  // The last row expects an empty error, the sign of a formula that parsed, even though its
  // property exists in no context here.
  for (const auto& c : cases) EXPECT_EQ(Formula(c.formula).error(), c.error) << c.formula;
  // evaluate reports a failed parse by throwing, where display turns the same failure into "#ERR".
  EXPECT_THROW(Formula("bar").evaluate({}), FormulaError);
}

TEST(Formula, OnlyTheChosenBranchIsEvaluated) {
  // The branch not taken would divide texts; it must not matter, and prop lookups
  // of the other branch never happen.
  Context ctx;
  ctx.props["n"] = 2.0;
  EXPECT_EQ(Formula("if(prop(\"n\") > 1, \"big\", prop(\"n\") / 0)").display(ctx), "big");
  // The clock comes from the context, so now() gives exactly 42. std::get also checks the type: it
  // throws if the result is not a number.
  EXPECT_EQ(std::get<double>(Formula("now()").evaluate(Context{{}, 42})), 42);
}

TEST(Formula, HostileTextIsBoundedNotFatal) {
  // Synced schemas can carry anything: deep nesting and huge texts end as "#ERR",
  // never as a stack overflow.
  std::string deep(100000, '(');
  deep += "1";
  deep += std::string(100000, ')');
  // At 200001 characters this exceeds kMaxFormulaLength, so the length bound alone is enough to
  // reject it.
  EXPECT_EQ(Formula(deep).display({}), "#ERR");
  std::string bangs(5000, '!');
  // Only 5001 characters, within the length bound: the nesting limit has to count prefix operators
  // as well as parentheses.
  EXPECT_EQ(Formula(bangs + "1").display({}), "#ERR");
  std::string nested;
  for (int i = 0; i < 200; ++i) nested += "if(1,";
  nested += "1";
  for (int i = 0; i < 200; ++i) nested += ",0)";
  // About 1600 characters but 200 calls deep, against a limit of 64, so nested arguments must
  // count as depth too.
  EXPECT_EQ(Formula(nested).display({}), "#ERR");
  // Within the bounds, long flat sums and moderate nesting work.
  std::string sum = "1";
  for (int i = 0; i < 2000; ++i) sum += "+1";
  // 2000 additions to 1 give 2001. A chain of operators on one level must not use up nesting
  // depth.
  EXPECT_EQ(Formula(sum).display({}), "2001");
  EXPECT_EQ(Formula(std::string(30, '(') + "7" + std::string(30, ')')).display({}), "7");
}

TEST(Formula, RowValuesTakeTheFirstPresentField) {
  // The number wins although the text is listed first: priority follows the field names, not their
  // order in the row.
  EXPECT_EQ(valueOfRow(Json{{"value_text", "x"}, {"value_num", 3}}), Value(3.0));
  // A JSON null counts as absent, so the search moves on to the text.
  EXPECT_EQ(valueOfRow(Json{{"value_text", "x"}, {"value_num", nullptr}}), Value(std::string("x")));
  EXPECT_EQ(valueOfRow(Json{{"value_bool", true}}), Value(true));
  EXPECT_EQ(valueOfRow(Json{{"value_date", "2026-01-02"}}), Value(std::string("2026-01-02")));
  EXPECT_EQ(valueOfRow(Json::object()), Value());
}

TEST(Rollup, CountsAndListsRelatedObjects) {
  // Covers the three answers a lookup can give: a title, an existing object with an empty title
  // ("e"), and no such object.
  auto titles = [](const std::string& id) -> std::optional<std::string> {
    if (id == "a") return std::string("Alpha");
    if (id == "e") return std::string();
    return std::nullopt;
  };
  const Json count = {{"relationKey", "rel"}, {"prop", "__title"}, {"fn", "count"}};
  const Json list = {{"relationKey", "rel"}, {"prop", "__title"}, {"fn", "list"}};
  EXPECT_EQ(rollupDisplay(count, true, "a,b,c", titles), "3");
  // The count above includes all three ids without asking whether they exist; the list drops "b"
  // and "c", which have no object.
  EXPECT_EQ(rollupDisplay(list, true, "a,b,c", titles), "Alpha");
  // Spaces are trimmed and the empty item is dropped; "e" exists without a title and shows as
  // "Untitled", while "x" does not exist and is left out.
  EXPECT_EQ(rollupDisplay(list, true, " a , e ,, x", titles), "Alpha, Untitled");
  // With ids given but none existing, the list shows a dash rather than an empty cell.
  EXPECT_EQ(rollupDisplay(list, true, "x,y", titles), "\u2014");
  EXPECT_EQ(rollupDisplay(count, true, "", titles), "0");
  EXPECT_EQ(rollupDisplay(Json{{"relationKey", "rel"}, {"fn", "sum"}}, true, "a", titles), "\u2014");
  EXPECT_EQ(rollupDisplay(Json(), true, "a", titles), "No configuration");
  // The definition is complete here, so the text comes from the schema flag alone.
  EXPECT_EQ(rollupDisplay(count, false, "a", titles), "Relation missing");
}

}  // namespace
}  // namespace quorel::formula
