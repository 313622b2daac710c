/*
 * Checks how values are written to and read from the fields, how keys come from labels, and what
 * the built-in registry holds. Writing cases compare whole ValueFields, so a value that also lands
 * in a wrong field fails. The registry test fixes counts, positions and entries, so editing the
 * built-in types JSON can require changes here.
 */
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/model/registry.hpp"
#include "core/model/values.hpp"

using namespace quorel;
using namespace quorel::model;
using json = nlohmann::ordered_json;

TEST(ValueKinds, WritingSpreadsValuesOverTheFields) {
  struct Case {
    std::string kind;
    json in;
    ValueFields out;
  };
  const json n;  // null
  // Expected fields follow the declaration order of ValueFields: text, number, date, boolean,
  // reference. A date fills two of them.
  const std::vector<Case> cases = {
      {"text", "hello", {"hello", n, n, n, n}},
      {"select", "Done", {"Done", n, n, n, n}},
      {"priority", "High", {"High", n, n, n, n}},  // plug-in kinds are text
      {"multi_select", json::array({"a", "b"}), {"a,b", n, n, n, n}},
      {"multi_select", "a, ,b", {"a,b", n, n, n, n}},
      {"number", 3.5, {n, 3.5, n, n, n}},
      {"number", "42", {n, 42.0, n, n, n}},
      {"number", "", {n, n, n, n, n}},
      {"number", n, {n, n, n, n, n}},
      {"number", "abc", {n, n, n, n, n}},
      {"progress", "150", {n, 150.0, n, n, n}},
      {"boolean", true, {n, n, n, true, n}},
      {"boolean", "false", {n, n, n, false, n}},
      {"boolean", "yes", {n, n, n, n, n}},
      {"date", "2026-03-15", {"2026-03-15", n, "2026-03-15", n, n}},
      {"relation", "abc,member:u1,object:def", {n, n, n, n, "abc,member:u1,def"}},
      {"person", "abc,object:def", {n, n, n, n, "member:abc,object:def"}},
      {"location", "59.9, 10.7", {R"({"lat":59.9,"lng":10.7})", n, n, n, n}},
      {"location", json{{"lat", 1}, {"lng", 2}, {"label", "Home"}}, {R"({"lat":1,"lng":2,"label":"Home"})", n, n, n, n}},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeValue(c.kind, c.in), c.out) << c.kind << " " << c.in.dump();
  // Both input forms reach the same range check: text with a latitude of 91, and an object with a
  // longitude of 181.
  EXPECT_THROW(encodeValue("location", "91, 10"), EngineError);
  EXPECT_THROW(encodeValue("location", json{{"lat", 10}, {"lng", 181}}), EngineError);
}

TEST(ValueKinds, ReadingTakesTheRightField) {
  EXPECT_EQ(readValue({{"value_type", "date"}, {"value_text", "2026-03-15"}, {"value_date", "2026-03-15"}}), "2026-03-15");
  // A null value_ref must give way to the text; the next case shows that a set one wins.
  EXPECT_EQ(readValue({{"value_type", "relation"}, {"value_ref", nullptr}, {"value_text", "x"}}), "x");
  EXPECT_EQ(readValue({{"value_type", "person"}, {"value_ref", "member:u"}, {"value_text", "x"}}), "member:u");
  EXPECT_EQ(readValue({{"value_type", "number"}, {"value_text", nullptr}, {"value_num", 4}}), 4);
  // Guards against treating false as an absent value.
  EXPECT_EQ(readValue({{"value_type", "boolean"}, {"value_bool", false}}), false);
  EXPECT_TRUE(readValue({{"value_type", "text"}}).is_null());
  EXPECT_EQ(splitMultiSelect("a,,b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(normalizeTags("a, b, a"), "a,b");
  // A bare reference is a member in a person value and an object in a relation.
  EXPECT_EQ(parseReferences("person", "abc"), (std::vector<Reference>{{Reference::Member, "abc"}}));
  EXPECT_EQ(parseReferences("relation", "abc"), (std::vector<Reference>{{Reference::Object, "abc"}}));
  EXPECT_FALSE(parseLocation("91, 10").has_value());
  // A third part makes the text ambiguous, so it is refused rather than cut short.
  EXPECT_FALSE(parseLocation("1, 2, 3").has_value());
  EXPECT_DOUBLE_EQ(parseLocation("-33.5,151").value().lat, -33.5);
}

TEST(Registry, OrderSchemasAndTemplates) {
  const auto& types = builtinRegistry()["types"];
  // Asserted rather than expected, because the lines below index up to 25 and must not run past
  // the end.
  ASSERT_EQ(types.size(), 26u);
  EXPECT_EQ(types[0]["type"], "page");
  EXPECT_EQ(types[9]["type"], "file");
  EXPECT_EQ(types[25]["type"], "site");
  auto meetings = defaultSchema("meetings");
  ASSERT_EQ(meetings.size(), 9u);
  // Equality of ordered_json also depends on key order, so this fixes the order of the fields as
  // well as their values.
  EXPECT_EQ(meetings[0], (json{{"key", "date"}, {"label", "Date"}, {"value_type", "date"}, {"required", false}, {"inHeader", true}}));
  EXPECT_EQ(meetings[1]["options"], (json{"Scheduled", "Completed", "Cancelled"}));
  EXPECT_EQ(meetings[5]["targetType"], "projects");
  EXPECT_EQ(creationFields("transaction"), (std::vector<std::string>{"title", "date", "kind", "amount", "category"}));
  EXPECT_TRUE(defaultSchema("page").empty());
  EXPECT_EQ(starterTemplates({}).size(), 12u);
  auto visible = starterTemplates({"people", "habit"});
  // Both hidden types have a template, so 12 becomes 10. The size is asserted before the first
  // entry is read.
  ASSERT_EQ(visible.size(), 10u);
  EXPECT_EQ(visible[0]["id"], "builtin-meeting-note");
  EXPECT_FALSE(typeHasBody("canvas"));
  EXPECT_TRUE(typeHasBody("note"));
}

TEST(ValueKinds, PropertyKeysFromLabels) {
  // Outer spaces vanish and the inner run of three becomes one "_". The 5 is not used, as
  // characters remain.
  EXPECT_EQ(propertyKeyFromLabel("  Due   Date ", 5), "due_date");
  EXPECT_EQ(propertyKeyFromLabel("Prisklasse (NOK)", 5), "prisklasse_nok");
  // Both UTF-8 bytes of the first letter fall outside a-z and are dropped, not replaced by "ae".
  EXPECT_EQ(propertyKeyFromLabel("Ærlig talt", 5), "rlig_talt");
  // No character is kept, so the time passed in forms the key.
  EXPECT_EQ(propertyKeyFromLabel("???", 1767225600000), "prop_1767225600000");
}
