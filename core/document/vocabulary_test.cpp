/*
 * Tests the vocabulary, the repairs made on a document tree, and the text scan that recognises
 * bodies needing no repair. The tree tests normalize small hand-written documents and compare the
 * result and its findings with what is expected. The stored-form tests use throughTheTree, that is
 * parse, normalize and stringify, as the reference for the scan, first on chosen texts and then on
 * generated documents. The generated ones check both directions: accepted text must survive the
 * tree, and text the tree wrote must be accepted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>

#include "core/base/js_json.hpp"
#include "core/base/json.hpp"
#include "core/document/vocabulary.hpp"

using namespace quorel;
using namespace quorel::document;

namespace {

// blocksJson is a whole JSON list with its brackets, so a case can also hold entries that are not
// blocks.
Json doc(const std::string& blocksJson) { return parseJson(R"({"type":"doc","content":)" + blocksJson + "}"); }

// Adds the flag as 0 or 1, so findings that only report are not counted.
int repairs(const std::vector<Finding>& f) {
  int n = 0;
  for (const auto& x : f) n += x.repaired;
  return n;
}

}  // namespace

// insert(...).second is false for a repeated name. The nodes need only include the names listed,
// so a new node passes, while the marks must match the set exactly, so a new mark has to be added
// here as well.
TEST(DocumentVocabulary, NamesEveryNodeAndMarkOnce) {
  std::set<std::string> nodes, marks;
  for (const auto& n : vocabulary()["nodes"]) EXPECT_TRUE(nodes.insert(n["name"]).second) << n["name"];
  for (const auto& m : vocabulary()["marks"]) EXPECT_TRUE(marks.insert(m["name"]).second) << m["name"];
  for (const char* n : {"doc", "paragraph", "heading", "taskItem", "tableHeader", "columns", "callout", "toggle",
                        "mindMap", "embeddedQuery", "routeBlock", "inlineTaskBlock", "webEmbed", "blockRef"})
    EXPECT_TRUE(nodes.count(n)) << n;
  EXPECT_EQ(marks, (std::set<std::string>{"bold", "italic", "strike", "underline", "code", "link", "inlineMath", "hashtag"}));
  // A listed name needs a node entry, since the pointer is used without a null check, and that
  // entry needs attrs, since at() throws without them.
  for (const auto& b : vocabulary()["blockIdNodes"]) EXPECT_TRUE(nodeSpec(b.get<std::string>())->at("attrs").contains("blockId"));
}

// A document holding what this version does not know passes through untouched, key order
// included: a newer version's nodes, marks and attributes are never lost.
TEST(DocumentVocabulary, KeepsUnknownNodesMarksAndAttributesInOrder) {
  // Unknown names sit beside known ones: zeta before blockId, the sparkle mark before link,
  // holoBlock around a paragraph, anchor on a heading and meta on the root. The heading's level 2
  // is within bounds, so no repair is due.
  const std::string text =
      R"({"type":"doc","content":[{"type":"paragraph","attrs":{"zeta":1,"blockId":"b1","alpha":{"x":[1,2]}},)"
      R"("content":[{"type":"text","marks":[{"type":"sparkle","attrs":{"hue":3}},{"type":"link","attrs":{"href":"/object/a","future":true}}],"text":"hi"}]},)"
      R"({"type":"holoBlock","attrs":{"depth":7},"content":[{"type":"paragraph"}]},)"
      R"({"type":"heading","attrs":{"level":2,"blockId":null,"anchor":"x"},"content":[{"type":"text","text":"H"}]}],"meta":{"v":2}})";
  Json d = parseJson(text);
  const auto findings = normalizeDocument(d);
  // Only repairs are ruled out; a finding that merely reports would not fail the test.
  EXPECT_EQ(repairs(findings), 0);
  // Compared as text, so that key order counts.
  EXPECT_EQ(d.dump(), parseJson(text).dump());
}

TEST(DocumentVocabulary, RepairsWhatAReaderMust) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // in and out are content lists that doc() wraps. Neighbours of a broken value, such as "extra"
  // or "titleSearch", show that a repair leaves them alone. In the route case the first stop has
  // its status and its repeated task id repaired and the other two stops are dropped, which makes
  // four repairs.
  const Case cases[] = {
      {"query limit 0 reads as 1", R"([{"type":"embeddedQuery","attrs":{"limit":0,"viewMode":"table"}}])",
       R"([{"type":"embeddedQuery","attrs":{"limit":1,"viewMode":"table"}}])"},
      {"query limit 500 reads as 200", R"([{"type":"embeddedQuery","attrs":{"limit":500}}])",
       R"([{"type":"embeddedQuery","attrs":{"limit":200}}])"},
      {"query limit that is not a number", R"([{"type":"embeddedQuery","attrs":{"limit":"lots"}}])",
       R"([{"type":"embeddedQuery","attrs":{"limit":25}}])"},
      {"unknown view mode reads as list", R"([{"type":"embeddedQuery","attrs":{"viewMode":"kanban","extra":1}}])",
       R"([{"type":"embeddedQuery","attrs":{"viewMode":"list","extra":1}}])"},
      {"query filters distinct and non-empty",
       R"([{"type":"embeddedQuery","attrs":{"query":{"typeFilters":["page","","page","note"],"tagFilters":["a","a"],"titleSearch":""}}}])",
       R"([{"type":"embeddedQuery","attrs":{"query":{"typeFilters":["page","note"],"tagFilters":["a"],"titleSearch":""}}}])"},
      {"route stops without a site are dropped",
       R"([{"type":"routeBlock","attrs":{"route":{"blockId":"r","stops":[{"siteId":"s1","note":"","status":"gone","taskIds":["t","t"]},{"note":"x"},{"siteId":""}]}}}])",
       R"([{"type":"routeBlock","attrs":{"route":{"blockId":"r","stops":[{"siteId":"s1","note":"","status":"planned","taskIds":["t"]}]}}}])"},
      {"heading level clamped", R"([{"type":"heading","attrs":{"level":9,"blockId":"h"}}])",
       R"([{"type":"heading","attrs":{"level":6,"blockId":"h"}}])"},
      {"hashtag tag lower case without #",
       R"([{"type":"paragraph","content":[{"type":"text","marks":[{"type":"hashtag","attrs":{"tag":"#Idea-2"}}],"text":"#Idea-2"}]}])",
       R"([{"type":"paragraph","content":[{"type":"text","marks":[{"type":"hashtag","attrs":{"tag":"idea-2"}}],"text":"#Idea-2"}]}])"},
      {"empty and textless text nodes dropped",
       R"([{"type":"paragraph","content":[{"type":"text","text":""},{"type":"text"},{"type":"text","text":"ok"}]}])",
       R"([{"type":"paragraph","content":[{"type":"text","text":"ok"}]}])"},
      {"entries that are not nodes dropped", R"([3,{"attrs":{}},{"type":"horizontalRule"},null])",
       R"([{"type":"horizontalRule"}])"},
      {"malformed attrs, marks and content removed",
       R"([{"type":"paragraph","attrs":"x","content":[{"type":"text","text":"a","marks":{"type":"bold"}}]},{"type":"blockquote","content":"x"}])",
       R"([{"type":"paragraph","content":[{"type":"text","text":"a"}]},{"type":"blockquote"}])"},
  };
  for (const auto& c : cases) {
    Json d = doc(c.in);
    const auto findings = normalizeDocument(d);
    EXPECT_EQ(d, doc(c.out)) << c.name;
    // A change to the tree must also be recorded, because the scan's attribute check goes by the
    // findings.
    EXPECT_GT(repairs(findings), 0) << c.name;
    // A repaired document is a fixed point.
    EXPECT_EQ(repairs(normalizeDocument(d)), 0) << c.name;
  }
}

TEST(DocumentVocabulary, ReportsContentOutsideTheRulesWithoutChangingIt) {
  // The paragraph directly in the list and the bold mark in the code block break the rules.
  // "future" is an unknown type, so it gives no finding although it stands beside a column.
  Json d = doc(R"([{"type":"bulletList","content":[{"type":"paragraph"}]},)"
               R"({"type":"codeBlock","content":[{"type":"text","marks":[{"type":"bold"}],"text":"x"}]},)"
               R"({"type":"columns","content":[{"type":"column","content":[{"type":"paragraph"}]},{"type":"future","content":[]}]}])");
  const Json before = d;
  const auto findings = normalizeDocument(d);
  EXPECT_EQ(d, before);
  std::vector<std::string> what;
  for (const auto& f : findings) {
    EXPECT_FALSE(f.repaired);
    what.push_back(f.path + ": " + f.what);
  }
  // The list must match in full and in the order of the walk. A mark is reported under the path of
  // the text node that carries it.
  EXPECT_EQ(what, (std::vector<std::string>{"content/0/content/0: paragraph is not allowed in bulletList",
                                            "content/1/content/0: mark bold where no marks are allowed"}));
}

namespace {

// What a save of this text stores when it goes through the tree.
std::string throughTheTree(const std::string& text) {
  // The reference the scan is measured against. The findings are ignored, since only the resulting
  // text matters.
  Json d = parseJson(text);
  normalizeDocument(d);
  return jsStringify(d);
}

}  // namespace

// The stored form is what lets a save keep the text it was handed and a load serve the
// stored text without a tree: it must hold only for text the tree would give back byte for
// byte.
TEST(DocumentStoredForm, HoldsOnlyForTextTheTreeGivesBackUnchanged) {
  const std::string p = R"({"type":"paragraph","attrs":{"blockId":"b"},"content":[{"type":"text","text":"x"}]})";
  // Takes a run of blocks without brackets, unlike doc() above, and returns text rather than a
  // tree, so that the exact bytes reach the scanner.
  auto d = [](const std::string& blocks) { return R"({"type":"doc","content":[)" + blocks + "]}"; };
  // In the numbers, e and f lie on either side of the point where JavaScript changes form:
  // 0.000001 is printed in decimals and 1e-7 with an exponent. g is 2^53, the largest integer the
  // scan takes.
  const std::string stored[] = {
      d(""),
      d(p + "," + p),
      d(R"({"type":"heading","attrs":{"level":6,"blockId":null},"content":[{"type":"text","marks":[{"type":"bold"},{"type":"hashtag","attrs":{"tag":"idea-2"}}],"text":"#Idea-2"}]})"),
      // JSON.stringify's escapes, UTF-8 up to four bytes, DEL and "/" as they are.
      d(R"({"type":"paragraph","content":[{"type":"text","text":"q\"b\\n\n\t\b\f\r\u0001\u001f/ é 😀 )" "\x7f" R"("}]})"),
      // Numbers as JavaScript prints them.
      d(R"({"type":"x","attrs":{"a":0,"b":-1,"c":1.5,"d":1e+21,"e":1e-7,"f":0.000001,"g":9007199254740992,"h":-12.25}})"),
      // Unknown nodes, marks and attributes, in any key order, at any depth.
      d(R"({"content":[{"type":"paragraph"}],"attrs":{"z":{"y":[[],{},null,true,false]}},"type":"holo"})"),
      R"({"content":[],"type":"doc","meta":{"v":2}})",
  };
  for (const auto& t : stored) {
    EXPECT_TRUE(isStoredForm(t)) << t;
    EXPECT_EQ(throughTheTree(t), t);
  }
  const std::string other[] = {
      // Not JSON.stringify's text: spaces, other escapes, other number forms, a key twice.
      R"({"type": "doc","content":[]})", R"( {"type":"doc","content":[]})", R"({"type":"doc","content":[]} )",
      d(R"({"type":"x","attrs":{"s":"\/"}})"), d(R"({"type":"x","attrs":{"s":"\u00e9"}})"),
      d(R"({"type":"x","attrs":{"s":"\u001F"}})"), d(R"({"type":"x","attrs":{"s":"\u0008"}})"), d(R"({"type":"x","attrs":{"s":"\u007f"}})"),
      d(R"({"type":"x","attrs":{"s":"\ud83d\ude00"}})"), d(R"({"type":"x","attrs":{"s":"a\ud800b"}})"),
      d(R"({"type":"x","attrs":{"n":1.0}})"), d(R"({"type":"x","attrs":{"n":1e2}})"), d(R"({"type":"x","attrs":{"n":1E+21}})"),
      d(R"({"type":"x","attrs":{"n":-0}})"), d(R"({"type":"x","attrs":{"n":9007199254740993}})"),
      d(R"({"type":"x","attrs":{"n":12345678901234567890}})"), d(R"({"type":"x","attrs":{"n":0.1000}})"),
      d(R"({"type":"x","attrs":{"a":1,"a":2}})"), R"({"type":"doc","content":[],"type":"doc"})",
      // What the check repairs.
      d(R"({"type":"heading","attrs":{"level":9}})"), d(R"({"type":"embeddedQuery","attrs":{"limit":0}})"),
      d(R"({"type":"paragraph","content":[{"type":"text","marks":[{"type":"hashtag","attrs":{"tag":"#A"}}],"text":"#A"}]})"),
      d(R"({"type":"paragraph","content":[{"type":"text","text":""}]})"), d(R"({"type":"paragraph","content":[{"type":"text"}]})"),
      d("3"), d(R"({"attrs":{}})"), d(R"({"type":7})"), d(R"({"type":"paragraph","attrs":"x"})"),
      d(R"({"type":"paragraph","marks":{"type":"bold"}})"), d(R"({"type":"paragraph","marks":[{"attrs":{}}]})"),
      d(R"({"type":"paragraph","marks":[{"type":"link","attrs":[]}]})"), d(R"({"type":"blockquote","content":"x"})"),
      // Not a document, or not JSON at all.
      R"({"type":"page","content":[]})", R"({"type":"doc"})", R"({"type":"doc","content":{}})", "[]", "",
      R"({"type":"doc","content":[]}x)", R"({"type":"doc","content":[)", "{\"type\":\"doc\",\"content\":[],\"s\":\"\xC3\"}",
      "{\"type\":\"doc\",\"content\":[],\"s\":\"\xED\xA0\x80\"}", "{\"type\":\"doc\",\"content\":[],\"s\":\"a\nb\"}",
      R"({"type":"doc","content":[],"n":01})", R"({"type":"doc","content":[],"n":1.})", R"({"type":"doc","content":[],"n":tru})",
      // Nesting deeper than any parse accepts.
      R"({"type":"doc","content":[],"deep":)" + std::string(1000, '[') + std::string(1000, ']') + "}",
      // Legal, but read by the tree: a text node whose children hold text.
      d(R"({"type":"paragraph","content":[{"type":"text","content":[{"type":"text","text":"in"}],"text":"out"}]})"),
  };
  // Only the refusal is checked. Some of these texts do not parse, so they have no result from the
  // tree to compare with.
  for (const auto& t : other) EXPECT_FALSE(isStoredForm(t)) << t;
}

namespace {

// Whether a text node with text holds text nodes with text: the one form left to the tree
// on purpose.
bool textInText(const Json& node, bool inText) {
  // inText stays true at any distance below a text node with text; a paragraph in between does not
  // reset it. This matches the scanner, which compares its count of text nodes before and after
  // the whole subtree.
  if (!node.is_object()) return false;
  const bool isText = node.value("type", Json()) == "text" && node.contains("text") && node["text"].is_string();
  if (isText && inText) return true;
  if (node.contains("content") && node["content"].is_array())
    for (const auto& c : node["content"])
      if (textInText(c, inText || isText)) return true;
  return false;
}

}  // namespace

// Random documents as JSON.stringify writes them (repairs, odd numbers and strings
// included): whatever the scan accepts, the tree gives back unchanged, and whatever the
// tree writes, the scan accepts.
TEST(DocumentStoredForm, AgreesWithTheTreeOnRandomDocuments) {
  // The fixed seed makes every run use the same documents. The xorshift steps never turn a
  // non-zero state into zero, and next(n) gives 0 to n - 1.
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&](std::uint64_t n) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed % n;
  };
  const char* types[] = {"paragraph", "heading", "text", "embeddedQuery", "routeBlock", "bulletList", "future", "doc"};
  const char* keys[] = {"attrs", "marks", "content", "text", "level", "limit", "tag", "extra"};
  const std::string strings[] = {"", "a", "#Tag", "tag", "\"q\"", "line\nbreak", "\x01", "\xC3\xA9", "\xF0\x9F\x98\x80", "list", "kanban"};
  std::function<Json(int)> value = [&](int depth) -> Json {
    // Beyond depth 3 only the five scalar cases can be drawn, which ends the recursion. Before
    // that, 5 gives a list, and 6 and 7 give an object.
    switch (next(depth > 3 ? 5 : 8)) {
      case 0: return nullptr;
      case 1: return next(2) == 0;
      // Gives -100 to 299, so a level or limit can fall inside its bounds or outside them.
      case 2: return static_cast<std::int64_t>(next(400)) - 100;
      // Eighths are exact in binary: 999 / 8 is 124.875 without rounding. 8 / 8 is a double with a
      // whole value, which JavaScript prints as 1.
      case 3: return static_cast<double>(next(1000)) / 8;
      case 4: return strings[next(std::size(strings))];
      case 5: {
        Json a = Json::array();
        for (std::uint64_t i = next(3); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // Drawing the same key again overwrites its value, so the object may end up with fewer
        // entries than i counted.
        for (std::uint64_t i = next(4); i > 0; --i) o[keys[next(std::size(keys))]] = value(depth + 1);
        return o;
      }
    }
  };
  std::function<Json(int)> node = [&](int depth) -> Json {
    Json n = Json::object();
    // About one node in 20 gets no type, which the walk drops.
    if (next(20)) n["type"] = types[next(std::size(types))];
    // value may itself give a scalar or a list, so attrs that are not an object come up more often
    // than the "x" alone would make them.
    if (next(3) == 0) n["attrs"] = next(10) ? value(depth + 1) : Json("x");
    // Draws the tag from the first four strings: "", "a", "#Tag" and "tag". Of these only "#Tag"
    // needs the hashtag repair.
    if (next(4) == 0) n["marks"] = Json::array({{{"type", next(2) ? "hashtag" : "bold"}, {"attrs", {{"tag", strings[next(4)]}}}}});
    // A text node always gets a text, which may be empty and so lead to its removal. About one in
    // five of the other nodes gets one too, which the scan must accept and not treat as document
    // text.
    if (n.value("type", "") == "text" || next(5) == 0) n["text"] = strings[next(std::size(strings))];
    // Nodes at depth 4 get no content, which bounds the tree. About one entry in 15 is an
    // arbitrary value, and since keys holds no "type", such a value is never a node.
    if (depth < 4 && next(2)) {
      Json c = Json::array();
      for (std::uint64_t i = next(4); i > 0; --i) c.push_back(next(15) ? node(depth + 1) : value(depth + 1));
      n["content"] = c;
    }
    return n;
  };
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    Json d = {{"type", "doc"}, {"content", Json::array()}};
    for (std::uint64_t i = next(6); i > 0; --i) d["content"].push_back(node(1));
    const std::string text = jsStringify(d);
    // First direction: what the scan accepts must come back byte for byte. A refusal proves
    // nothing here, as the document may need a repair.
    if (isStoredForm(text)) {
      ++accepted;
      ASSERT_EQ(throughTheTree(text), text);
    }
    // Second direction, on a copy: once repaired, the document needs no further change, so its
    // text must be accepted. Only the nesting that textInText finds is exempt.
    Json repaired = d;
    normalizeDocument(repaired);
    const std::string written = jsStringify(repaired);
    if (!textInText(repaired, false)) {
      ASSERT_TRUE(isStoredForm(written)) << written;
    }
  }
  // Keeps the first direction from passing just because the scan refused nearly everything: more
  // than 300 of the 3000 rounds must reach the comparison.
  EXPECT_GT(accepted, 300);
}

TEST(DocumentStoredForm, ListsTheTextsInDocumentOrder) {
  // The views point into the string literal below, not into a temporary, so they are still valid
  // after the call.
  std::vector<std::string_view> texts;
  ASSERT_TRUE(isStoredForm(
      R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","marks":[{"type":"bold"}],"text":"a\"b"},{"type":"hardBreak"},{"type":"text","text":"c"}]},)"
      R"({"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"d\n\u0001é"}]}]}]},{"type":"codeBlock","attrs":{"text":"not a node's text"}}]})",
      &texts));
  // The views hold the text as written: the first is four characters with its backslash and
  // decodes to three. hardBreak adds no entry, and neither does the codeBlock, whose "text" is an
  // attribute.
  std::vector<std::string> decoded;
  for (auto t : texts) decoded.push_back(unescapeStored(t));
  EXPECT_EQ(decoded, (std::vector<std::string>{"a\"b", "c", "d\n\x01\xC3\xA9"}));
}
