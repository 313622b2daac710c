#include <gtest/gtest.h>

#include <set>

#include "core/base/json.hpp"
#include "core/document/vocabulary.hpp"

using namespace quorel;
using namespace quorel::document;

namespace {

Json doc(const std::string& blocksJson) { return parseJson(R"({"type":"doc","content":)" + blocksJson + "}"); }

int repairs(const std::vector<Finding>& f) {
  int n = 0;
  for (const auto& x : f) n += x.repaired;
  return n;
}

}  // namespace

TEST(DocumentVocabulary, NamesEveryNodeAndMarkOnce) {
  std::set<std::string> nodes, marks;
  for (const auto& n : vocabulary()["nodes"]) EXPECT_TRUE(nodes.insert(n["name"]).second) << n["name"];
  for (const auto& m : vocabulary()["marks"]) EXPECT_TRUE(marks.insert(m["name"]).second) << m["name"];
  for (const char* n : {"doc", "paragraph", "heading", "taskItem", "tableHeader", "columns", "callout", "toggle",
                        "mindMap", "embeddedQuery", "routeBlock", "inlineTaskBlock", "webEmbed", "blockRef"})
    EXPECT_TRUE(nodes.count(n)) << n;
  EXPECT_EQ(marks, (std::set<std::string>{"bold", "italic", "strike", "underline", "code", "link", "inlineMath", "hashtag"}));
  for (const auto& b : vocabulary()["blockIdNodes"]) EXPECT_TRUE(nodeSpec(b.get<std::string>())->at("attrs").contains("blockId"));
}

// A document holding what this version does not know passes through untouched, key order
// included: a newer version's nodes, marks and attributes are never lost.
TEST(DocumentVocabulary, KeepsUnknownNodesMarksAndAttributesInOrder) {
  const std::string text =
      R"({"type":"doc","content":[{"type":"paragraph","attrs":{"zeta":1,"blockId":"b1","alpha":{"x":[1,2]}},)"
      R"("content":[{"type":"text","marks":[{"type":"sparkle","attrs":{"hue":3}},{"type":"link","attrs":{"href":"/object/a","future":true}}],"text":"hi"}]},)"
      R"({"type":"holoBlock","attrs":{"depth":7},"content":[{"type":"paragraph"}]},)"
      R"({"type":"heading","attrs":{"level":2,"blockId":null,"anchor":"x"},"content":[{"type":"text","text":"H"}]}],"meta":{"v":2}})";
  Json d = parseJson(text);
  const auto findings = normalizeDocument(d);
  EXPECT_EQ(repairs(findings), 0);
  EXPECT_EQ(d.dump(), parseJson(text).dump());
}

TEST(DocumentVocabulary, RepairsWhatAReaderMust) {
  struct Case {
    const char* name;
    std::string in, out;
  };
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
    EXPECT_GT(repairs(findings), 0) << c.name;
    // A repaired document is a fixed point.
    EXPECT_EQ(repairs(normalizeDocument(d)), 0) << c.name;
  }
}

TEST(DocumentVocabulary, ReportsContentOutsideTheRulesWithoutChangingIt) {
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
  EXPECT_EQ(what, (std::vector<std::string>{"content/0/content/0: paragraph is not allowed in bulletList",
                                            "content/1/content/0: mark bold where no marks are allowed"}));
}
