#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "core/base/base.hpp"
#include "core/base/json_members.hpp"
#include "core/store/object_write_notes.hpp"
#include "core/store/record_text.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"

using namespace quorel;
using namespace quorel::store;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

std::string libraryText(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Texts that need care, placed at every offset around the 16- and 32-byte blocks the
// escaping works in, and at the very end.
const std::vector<std::pair<const char*, std::string>> kPieces = {
    {"quote", "\""},
    {"backslash", "\\"},
    {"short escapes", "\b\f\n\r\t"},
    {"other controls", std::string("\x01\x1f\x00", 3)},
    {"delete is not escaped", "\x7f"},
    {"two bytes", "\xC3\xA9"},
    {"three bytes", "\xE2\x80\x94"},
    {"four bytes", "\xF0\x9F\x93\x8C"},
    {"edges of the ranges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"a quoted JSON text", "{\"type\":\"text\",\"text\":\"say \\\"hi\\\"\"}"},
    {"lone continuation byte", "\x80"},
    {"overlong", "\xC0\x80"},
    {"surrogate", "\xED\xA0\x80"},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
    {"cut short", "\xE2\x80"},
    {"never a lead byte", "\xF5\x80\x80\x80"},
};

TEST(RecordText, WritesWhatTheLibraryWritesForEveryKindOfCharacterAtEveryOffset) {
  for (const auto& [what, piece] : kPieces)
    for (size_t before = 0; before <= 40; ++before)
      for (size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{40}}) {
        const std::string s = std::string(before, 'a') + piece + std::string(after, 'b') + piece;
        const json record = {{"content", s}, {s, 1}};
        ASSERT_EQ(recordText(record), libraryText(record)) << what << " after " << before << " bytes";
      }
}

TEST(RecordText, WritesEveryValueKindAsTheLibraryDoes) {
  const json record = {{"id", "a"},
                       {"n", -5},
                       {"big", std::numeric_limits<std::int64_t>::min()},
                       {"u", std::numeric_limits<std::uint64_t>::max()},
                       {"f", 1.5},
                       {"tiny", 1e-300},
                       {"whole", 3.0},
                       {"flags", {true, false, nullptr}},
                       {"empty", {{"o", json::object()}, {"a", json::array()}, {"s", ""}}},
                       {"nested", {{"deeper", {json::array({1, "two", json::object({{"x\"y", "z"}})})}}}}};
  EXPECT_EQ(recordText(record), libraryText(record));
  // An auto-increment key the store makes is left out of the text.
  json without = record;
  without.erase("id");
  EXPECT_EQ(recordText(record, "id"), libraryText(without));
  EXPECT_EQ(recordText(json::object({{"id", nullptr}}), "id"), "{}");
  // A buffer kept from a longer record holds only the new text.
  std::string kept = recordText(json{{"content", std::string(5000, '"')}});
  writeRecordText(kept, json{{"a", 1}});
  EXPECT_EQ(kept, "{\"a\":1}");
}

TEST(RecordText, RandomTextsMatchTheLibraryAndDecodeBack) {
  std::mt19937 rng(7);
  const std::vector<std::string> valid = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\"", "\\", "\n", "\x01", "/"};
  const std::vector<std::string> invalid = {"\x80", "\xC0\xAF", "\xED\xB0\x80", "\xE0\x9F\xBF", "\xF8", "\xC2"};
  for (int t = 0; t < 20000; ++t) {
    const bool broken = t % 5 == 0;
    std::string s;
    const int len = static_cast<int>(rng() % 120);
    for (int k = 0; k < len; ++k) {
      const unsigned r = rng() % 10;
      if (r < 3) s += valid[rng() % valid.size()];
      else if (broken && r == 3) s += invalid[rng() % invalid.size()];
      else s.push_back(static_cast<char>('a' + rng() % 26));
    }
    const json record = {{"k", s}};
    const std::string text = recordText(record);
    ASSERT_EQ(text, libraryText(record)) << t;
    if (!broken) {
      std::string quoted;
      ASSERT_TRUE(appendQuotedUtf8(quoted, s));
      EXPECT_EQ(quotedStringValue(quoted), s) << t;
    }
  }
  // Escapes the library writes are read back too, as are the forms other writers use.
  EXPECT_EQ(quotedStringValue("\"a\\u0001\\/\\ud83d\\ude00\""), std::string("a\x01/\xF0\x9F\x98\x80"));
  EXPECT_EQ(quotedStringValue("\"cut \\"), std::nullopt);
  EXPECT_EQ(quotedStringValue("not quoted"), std::nullopt);
}

// The end of a string in a record's text, found a quote at a time (the member walk of
// stored records rests on it).
// A long string is written from the kept escape of a text it holds, wherever it holds it,
// and whatever surrounds it: always what the library writes.
TEST(RecordText, AKeptEscapeWritesWhatTheLibraryWrites) {
  std::string body;
  for (int i = 0; body.size() < 70 * 1024; ++i)
    body += "{\"type\":\"text\",\"text\":\"caf\xC3\xA9 \xF0\x9F\x93\x8C line " + std::to_string(i) + "\n\"},";
  const std::string other = "x" + body.substr(1);
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"the kept text itself", body},
      {"inside a payload", "{\"object_id\":\"o\",\"content_json\":" + body + ",\"updated_at\":\"t\"}"},
      {"at the end", std::string(3000, '"') + body},
      {"not well-formed before it", std::string("\xC0\x80 ") + body},
      {"not well-formed after it", body + "\xED\xA0\x80"},
      {"a control character after it", body + std::string("\x01", 1)},
      {"differs in its last byte", body.substr(0, body.size() - 1) + "!"},
      {"another long text", other},
      {"too much around it", std::string(5000, 'a') + body},
  };
  for (const auto& c : cases) {
    EscapedText kept;
    std::string out;
    writeRecordText(out, json{{"content", body}}, {}, &kept);
    ASSERT_EQ(std::string_view(kept.source), body);
    const json record = {{"id", 1}, {"payload", c.text}, {"n", nullptr}};
    writeRecordText(out, record, {}, &kept);
    EXPECT_EQ(out, libraryText(record)) << c.what;
    writeRecordText(out, record, "id", &kept);
    EXPECT_EQ(out, libraryText(json{{"payload", c.text}, {"n", nullptr}})) << c.what;
  }
}

TEST(RecordText, ClosingQuoteSkipsEscapedQuotesAcrossBlocks) {
  const std::string longRun = std::string(40, 'x');
  for (const auto& [text, end] : std::vector<std::pair<std::string, size_t>>{
           {"\"abc\"", 4},
           {"\"a\\\"b\"", 5},          // "a\"b": an escaped quote
           {"\"a\\\\\"", 4},          // "a\\": an escaped backslash, then the end
           {"\"a\\\\\\\"b\"", 7},  // "a\\\"b"
           {"\"" + longRun + "\\\"" + longRun + "\"", 83},
           {"\"" + std::string(15, 'y') + "\\\"\"", 18},
           {"\"unterminated", std::string_view::npos},
           {"\"ends in a backslash\\", std::string_view::npos},
           {"\"ends escaped\\\"", std::string_view::npos}}) {
    EXPECT_EQ(closingQuote(text, 1), end) << text;
  }
  // The member walk finds the fields after a body of escaped JSON.
  const std::string body(300, 'a');
  const std::string rec = recordText(json{{"content", "{\"t\":\"" + body + "\\\"\"}"}, {"status", "pending"}});
  std::string status;
  EXPECT_TRUE(forEachJsonMember(rec, [&](std::string_view k, std::string_view, std::string_view v) {
    if (k == "status") status = v;
    return true;
  }));
  EXPECT_EQ(status, "\"pending\"");
}

struct Dir {
  fs::path path = fs::temp_directory_path() / ("quorel-record-text-" + newId());
  ~Dir() { fs::remove_all(path); }
};

// Observers are handed the removed records of the stores they read them from, and only
// those: a long page's removed history version or queue entry is never read for them.
TEST(LocalStoreObservers, RemovedRecordsReachOnlyTheObserversThatReadThem) {
  Dir dir;
  EventBus bus;
  ManualClock clock;
  StoreContext ctx;
  ctx.dataDir = dir.path.string();
  ctx.bus = &bus;
  ctx.clock = &clock;
  auto store = LocalStore::open(ctx);
  struct Seen {
    std::string store;
    json key, removed;
  };
  std::vector<Seen> readers, others;
  store->addWriteObserver(
      [&](const std::string& s, const json& key, const json* rec, const json* removed) {
        if (!rec && !key.is_null()) readers.push_back({s, key, removed ? *removed : json()});
      },
      {"properties"});
  store->addWriteObserver(
      [&](const std::string& s, const json& key, const json* rec, const json* removed) {
        if (!rec && !key.is_null()) others.push_back({s, key, removed ? *removed : json()});
      },
      {});
  ObjectWriteNotes notes([](const std::string& key) { return key == "tags"; });
  store->withDb([&](Db&) { notes.take(*store); });

  const json row = {{"id", "o1:tags"}, {"object_id", "o1"}, {"key", "tags"}, {"value_text", "a"}};
  store->put("properties", row);
  store->put("contentHistory", {{"id", "h1"}, {"object_id", "o1"}, {"content", std::string(100000, '"')}});
  store->withDb([&](Db&) { notes.take(*store); });
  store->remove("properties", "o1:tags");
  store->remove("contentHistory", "h1");
  store->remove("properties", "missing");
  ASSERT_EQ(readers.size(), 3u);
  EXPECT_EQ(readers[0].removed, row);
  EXPECT_EQ(readers[1].store, "contentHistory");
  EXPECT_TRUE(readers[1].removed.is_null()) << "not read for an observer that does not ask for it";
  EXPECT_TRUE(readers[2].removed.is_null()) << "nothing was there";
  ASSERT_EQ(others.size(), 3u);
  for (const auto& s : others) EXPECT_TRUE(s.removed.is_null()) << s.store;

  // A removal that rolls back: the reader re-reads the object it was noted for and finds
  // the row still there.
  store->put("properties", row);
  store->withDb([&](Db&) { notes.take(*store); });
  EXPECT_THROW(store->transaction([&] {
    store->remove("properties", "o1:tags");
    throw std::runtime_error("abort");
  }),
               std::runtime_error);
  ObjectWriteNotes::Taken taken;
  store->withDb([&](Db&) { taken = notes.take(*store); });
  EXPECT_EQ(taken.objects, std::unordered_set<std::string>{"o1"});
  EXPECT_EQ(store->get("properties", "o1:tags"), row);
  // The stored text is the library's, byte for byte.
  std::string stored;
  store->put("contentHistory", {{"id", "h2"}, {"content", "\xC3\xA9\"\n\x7f"}, {"n", 1.25}});
  store->withDb([&](Db& db) {
    Stmt st(db, "SELECT data FROM contentHistory");
    if (st.step()) stored = st.text(0);
  });
  EXPECT_EQ(stored, libraryText(json{{"id", "h2"}, {"content", "\xC3\xA9\"\n\x7f"}, {"n", 1.25}}));
}

}  // namespace
