#include <gtest/gtest.h>

#include "quorel/crdt.hpp"

using namespace quorel::crdt;

namespace {
std::u16string applyEdits(std::u16string s, const std::vector<TextEdit>& edits) {
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) s.replace(it->position, it->deleteCount, it->insert);
  return s;
}
}  // namespace

TEST(CrdtTextDiff, SmallestRunsAndNoSplitSurrogates) {
  struct Case {
    std::u16string from, to;
    size_t runs;
    uint64_t deleted;
  } cases[] = {
      {u"", u"", 0, 0},
      {u"abc", u"abc", 0, 0},
      {u"", u"hello", 1, 0},
      {u"hello", u"", 1, 5},
      {u"the quick brown fox", u"the slow brown dog", 3, 7},  // f-o-x keeps its o
      {u"a😀b", u"a😁b", 1, 2},  // the pair goes as a whole
      {u"abcdef", u"azcdeyf", 2, 1},
  };
  for (const auto& c : cases) {
    auto edits = diffText(c.from, c.to);
    EXPECT_EQ(applyEdits(c.from, edits), c.to) << utf16ToUtf8(c.from) << " -> " << utf16ToUtf8(c.to);
    EXPECT_EQ(edits.size(), c.runs) << utf16ToUtf8(c.from) << " -> " << utf16ToUtf8(c.to);
    uint64_t deleted = 0;
    for (auto& e : edits) deleted += e.deleteCount;
    EXPECT_EQ(deleted, c.deleted) << utf16ToUtf8(c.from) << " -> " << utf16ToUtf8(c.to);
  }
}

TEST(CrdtText, ReplaceMergesTwoSidesOfOneBase) {
  Doc base(1);
  base.getText("content").insertUtf8(0, "The quick brown fox jumps.");
  Bytes b = base.encodeStateAsUpdate();
  Doc left(2), right(3);
  left.applyUpdate(b);
  right.applyUpdate(b);
  left.getText("content").replaceUtf8("The slow brown fox jumps.");
  right.getText("content").replaceUtf8("The quick brown dog jumps!");
  Bytes l = left.encodeStateAsUpdate(base.encodeStateVector());
  Bytes r = right.encodeStateAsUpdate(base.encodeStateVector());
  left.applyUpdate(r);
  right.applyUpdate(l);
  EXPECT_EQ(left.getText("content").toString(), "The slow brown dog jumps!");
  EXPECT_EQ(right.getText("content").toString(), "The slow brown dog jumps!");
  EXPECT_EQ(left.encodeStateAsUpdate(), right.encodeStateAsUpdate());
}

// Text typed in the window reaches the engine through TextDecoder; malformed bytes must
// become the same U+FFFD runs (expected values from node's TextDecoder).
TEST(CrdtText, MalformedUtf8DecodesAsABrowserDoes) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\xC0\x80", u"\ufffd\ufffd"},                  // overlong
      {"\xED\xA0\x80", u"\ufffd\ufffd\ufffd"},        // encoded surrogate
      {"\xE0\x9F\x80", u"\ufffd\ufffd\ufffd"},        // overlong three-byte form
      {"\xE2\x82", u"\ufffd"},                         // cut short at the end
      {"\xF0\x9F\x98" "a", u"\ufffd" "a"},             // cut short before more text
      {"\xF4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // beyond U+10FFFF
      {"\xFF", u"\ufffd"},
      {"a\xE2\x82\xAC" "b", u"a\u20ac" "b"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.in;
    Doc d(5);
    Text t = d.getText("content");
    t.insertUtf8(0, c.in);
    EXPECT_EQ(t.length(), c.out.size()) << c.in;
  }
}

TEST(CrdtText, Utf16OffsetsAndRangeErrors) {
  Doc d(5);
  Text t = d.getText("content");
  t.insertUtf8(0, "a😀b");
  EXPECT_EQ(t.length(), 4u);
  t.insertUtf8(3, "x");  // after the pair
  EXPECT_EQ(t.toString(), "a😀xb");
  t.remove(0, 1);
  EXPECT_EQ(t.toString(), "😀xb");
  EXPECT_THROW(t.insertUtf8(9, "z"), std::out_of_range);
  EXPECT_THROW(t.remove(2, 5), std::out_of_range);
  // deleting half a pair leaves U+FFFD for the other half, as peers see it
  t.remove(0, 1);
  EXPECT_EQ(t.toString16(), u"\ufffdxb");
}

TEST(CrdtDoc, OutOfOrderUpdatesWaitForTheirParts) {
  Doc a(10);
  Text t = a.getText("content");
  t.insertUtf8(0, "one ");
  Bytes first = a.encodeStateAsUpdate();
  Bytes sv = a.encodeStateVector();
  t.insertUtf8(4, "two");
  Bytes second = a.encodeStateAsUpdate(sv);

  Doc b(11);
  b.applyUpdate(second);
  EXPECT_EQ(b.getText("content").toString(), "");
  // the pending part is still carried in the encoded state
  EXPECT_EQ(b.encodeStateAsUpdate(), mergeUpdates({Bytes{0, 0}, second}));
  b.applyUpdate(first);
  EXPECT_EQ(b.getText("content").toString(), "one two");
  EXPECT_EQ(b.encodeStateAsUpdate(), a.encodeStateAsUpdate());
}

TEST(CrdtDoc, MalformedUpdateIsRefusedAndChangesNothing) {
  Doc a(20);
  a.getText("content").insertUtf8(0, "hello world");
  Bytes u = a.encodeStateAsUpdate();
  Doc b(21);
  b.getText("content").insertUtf8(0, "mine");
  Bytes before = b.encodeStateAsUpdate();
  for (size_t n = 1; n < u.size(); ++n) {
    Bytes t(u.begin(), u.begin() + n);
    EXPECT_THROW(b.applyUpdate(t), DecodeError) << n;
  }
  Bytes bad = u;
  bad[4] = 0x1f;  // unknown content kind
  EXPECT_THROW(b.applyUpdate(bad), DecodeError);
  EXPECT_THROW(validateUpdate(Bytes{1, 1, 0x80}), DecodeError);
  EXPECT_EQ(b.encodeStateAsUpdate(), before);
  // An empty document reads as it integrates: a malformed update found halfway
  // (some structs already in) must leave it empty, ready for a good one.
  Doc multi(23);
  Text mt = multi.getText("content");
  mt.insertUtf8(0, "world");
  mt.insertUtf8(0, "hello ");
  mt.insertUtf8(5, ",");
  mt.remove(0, 2);
  Bytes mu = multi.encodeStateAsUpdate();
  const Bytes empty = Doc(22).encodeStateAsUpdate();
  for (size_t n = 1; n < mu.size(); ++n) {
    Doc fresh(22);
    EXPECT_THROW(fresh.applyUpdate(Bytes(mu.begin(), mu.begin() + long(n))), DecodeError) << n;
    EXPECT_EQ(fresh.encodeStateAsUpdate(), empty) << n;
    fresh.applyUpdate(mu);
    EXPECT_EQ(fresh.getText("content").toString(), "llo, world") << n;
  }
  // integers past 2^53 are refused like the reference does
  EXPECT_THROW(encodeStateVectorFromUpdate(Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), DecodeError);
}

TEST(CrdtDoc, ForeignStructsUnderOurIdChangeTheId) {
  Doc a(7);
  a.getText("content").insertUtf8(0, "from a");
  Doc b(7);  // same id by accident
  b.applyUpdate(a.encodeStateAsUpdate());
  EXPECT_NE(b.clientId(), 7u);
  b.getText("content").insertUtf8(0, "b: ");
  a.applyUpdate(b.encodeStateAsUpdate(a.encodeStateVector()));
  EXPECT_EQ(a.getText("content").toString(), "b: from a");
  // reloading one's own state is not a conflict
  Doc c(9);
  c.getText("content").insertUtf8(0, "x");
  c.applyUpdate(c.encodeStateAsUpdate());
  EXPECT_EQ(c.clientId(), 9u);
}
