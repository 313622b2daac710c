/*
 * Checks that the search index gives the answers a plain scan of the records would give, while
 * objects are created, edited, deleted, restored and reopened from disk. Fixture wires settings,
 * index, store, queue and model over one temporary directory; tests write through the model and
 * read through the index. bruteForce() computes the expected hits from the records, and answered()
 * reduces the index's reply to the same shape so that the two can be compared. Both search paths
 * are exercised: the default one, and the one with readFirst at 0. The clock is moved by hand, so
 * the order of results by update time is under the tests' control.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/base/base.hpp"
#include "core/model/object_model.hpp"
#include "core/search/search_index.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync_queue.hpp"

using namespace quorel;
using namespace quorel::search;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Stands in for the vault, which this engine does not have yet: "encrypts" by base64
// for the workspace "enc", so envelopes reach the store as they will.
struct TestEncryption : model::Encryption {
  // One flag for both directions: encrypt() then throws, while decrypt() answers with no value, so
  // stored envelopes stay in place but cannot be read.
  bool locked = false;
  bool workspaceEncrypted(const std::string& ws) override { return ws == "enc"; }
  std::string encrypt(const std::string&, const std::string& plain, const std::string&) override {
    if (locked) throw EngineError("E2EE vault is locked", "E2EE_LOCKED");
    return std::string(model::kEnvelopePrefix) + base64Encode(plain);
  }
  std::optional<std::string> decrypt(const std::string&, const std::string& env, const std::string&) override {
    if (locked) return std::nullopt;
    // The envelope must begin with the prefix that encrypt() put there; exactly that many
    // characters are cut before decoding.
    return base64Decode(env.substr(std::string_view(model::kEnvelopePrefix).size()));
  }
};

// Vectors, not braced JSON: a one-element braced list would be taken for its element.
json paragraph(const std::vector<json>& inlines) { return json{{"type", "paragraph"}, {"content", inlines}}; }
// Without marks the key is left out altogether rather than written as null.
json text(const std::string& t, json marks = nullptr) {
  json n = {{"type", "text"}, {"text", t}};
  if (!marks.is_null()) n["marks"] = marks;
  return n;
}
json doc(const std::vector<json>& blocks) { return json{{"type", "doc"}, {"content", blocks}}; }

// Store, queue, model and index over a data directory, as the engine wires them.
struct Fixture {
  fs::path dir;
  EventBus bus;
  ManualClock clock;
  TestEncryption encryption;
  // Members are destroyed in reverse order of declaration: model, queue, store, index, settings.
  // That is the order close() uses, so a fixture dropped without close() comes down the same way.
  std::unique_ptr<store::SettingsStore> settings;
  std::unique_ptr<SearchIndex> index;
  std::unique_ptr<store::LocalStore> store;
  std::unique_ptr<sync::SyncQueue> queue;
  std::unique_ptr<model::ObjectModel> model;

  explicit Fixture(fs::path d) : dir(std::move(d)) { open(); }
  // Each part gets pointers or references to those built before it, so the order is fixed. The
  // lambdas capture `this`, so a Fixture must stay at one address while it is open.
  void open() {
    settings = std::make_unique<store::SettingsStore>(dir.string(), bus, 0);
    SearchContext sc;
    // Asked at call time, through the same object the model encrypts with, so index and model
    // agree on which workspaces are encrypted.
    sc.memoryOnly = [this](const std::string& ws) { return encryption.workspaceEncrypted(ws); };
    sc.decrypt = [this](const std::string& ws, const std::string& id, const std::string& envelope) {
      // The last argument names the field and the object the envelope belongs to. TestEncryption
      // ignores it.
      return encryption.decrypt(ws, envelope, "content.content_json:" + id);
    };
    index = std::make_unique<SearchIndex>(sc);
    store::StoreContext ctx{dir.string(), &bus, &clock, settings.get(), nullptr, nullptr, nullptr};
    store = store::LocalStore::open(ctx);
    // Attached before the model exists, so nothing can be written through the model that the index
    // was not there to hear of.
    index->attach(*store);
    queue = std::make_unique<sync::SyncQueue>(*store, bus, clock, systemRandom());
    model::ModelContext mc;
    mc.store = store.get();
    mc.settings = settings.get();
    mc.bus = &bus;
    mc.clock = &clock;
    mc.random = &systemRandom();
    mc.queue = queue.get();
    mc.encryption = &encryption;
    model = std::make_unique<model::ObjectModel>(mc);
  }
  // Takes down users before what they use. The bus, the clock and the encryption are plain members
  // and survive, so after a later open() time goes on from where it was and a lock stays set.
  void close() {
    model.reset();
    queue.reset();
    store.reset();
    index.reset();
    settings.reset();
  }
  // Advances the clock one second for the object and one more for its body, so objects made in
  // sequence get increasing times. A null body saves no content at all.
  std::string create(const std::string& ws, const std::string& title, const json& body = nullptr) {
    clock.advance(1000);
    model::CreateObjectInput in{ws, "page", title, std::nullopt, std::nullopt};
    const std::string id = model->createObject(in)["id"];
    if (!body.is_null()) save(id, body);
    return id;
  }
  void save(const std::string& id, const json& body) {
    clock.advance(1000);
    // An expectation, not an assertion: a refused save marks the test failed but lets it run on.
    EXPECT_TRUE(model->saveContent(id, body, {.skipObjectTouch = false, .skipHistory = true}));
  }
  // Keeps the order of the hits, so comparing against a list of ids checks the ranking as well as
  // the membership.
  static std::vector<std::string> ids(const json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["id"]);
    return out;
  }

  // What a search must answer, computed from the records alone: every live object's body
  // loaded and its text searched, as the interface once did for every query.
  json bruteForce(const std::string& ws, const std::string& query, std::size_t titleLimit = 8,
                  std::size_t contentLimit = 5) {
    auto objects = model->listObjectsLocal(ws);
    std::erase_if(objects, [](const json& o) { return o.value("is_template", false) || o.value("is_deleted", false); });
    // Newest first, and for equal times the larger id first. The tie-break leaves just one right
    // order, so the comparison with the index can be exact.
    std::sort(objects.begin(), objects.end(), [](const json& a, const json& b) {
      const std::string ua = a["updated_at"], ub = b["updated_at"];
      return ua != ub ? ua > ub : a["id"].get<std::string>() > b["id"].get<std::string>();
    });
    json titles = json::array(), content = json::array();
    std::set<std::string> listed;
    for (const auto& o : objects) {
      // Tested before the object is looked at, so objects past the limit never enter `listed`.
      // With ten matching titles and a limit of 8, the ninth and tenth can still turn up as
      // content hits.
      if (titles.size() == titleLimit) break;
      const std::string title = o["title"].is_string() ? o["title"].get<std::string>() : "";
      if (!subsequenceMatch(query, title)) continue;
      titles.push_back(json{{"id", o["id"]}, {"title", title}});
      listed.insert(o["id"]);
    }
    for (const auto& o : objects) {
      if (content.size() == contentLimit) break;
      // A title hit is skipped before its body is loaded, so it uses up none of the content limit.
      if (listed.count(o["id"])) continue;
      const json body = model->loadContent(o["id"], {.skipDocValidation = true, .workspaceId = std::nullopt});
      if (auto s = contentSnippet(bodyText(body), query)) content.push_back(json{{"id", o["id"]}, {"snippet", *s}});
    }
    return json{{"titles", titles}, {"content", content}};
  }
  // `viaIndex`: straight to the full-text index, as in a large workspace.
  json answered(const std::string& ws, const std::string& query, bool viaIndex = false) {
    SearchOptions options;
    if (viaIndex) options.readFirst = 0;
    json r = index->search(ws, query, options);
    json titles = json::array(), content = json::array();
    // Only the fields bruteForce() produces are copied, in the same key order, since ordered_json
    // objects compare in order. Whatever else a hit carries does not affect the comparison.
    for (const auto& h : r["titles"]) titles.push_back(json{{"id", h["id"]}, {"title", h["title"]}});
    for (const auto& h : r["content"]) content.push_back(json{{"id", h["id"]}, {"snippet", h["snippet"]}});
    return json{{"titles", titles}, {"content", content}};
  }
};

// Gives each test a directory and database of its own, so no test sees another's objects.
struct SearchTest : ::testing::Test {
  fs::path dir;
  std::unique_ptr<Fixture> f;
  void SetUp() override {
    // mkdtemp() replaces the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/quorel-search-XXXXXX";
    dir = mkdtemp(tmpl);
    f = std::make_unique<Fixture>(dir);
  }
  void TearDown() override {
    // The fixture goes first so that its database is closed before the directory is deleted.
    f.reset();
    fs::remove_all(dir);
  }
};

// A file that does not exist reads as an empty string, which lets the caller ask for a "-wal" file
// that may not be there.
std::string fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Covers the two matching rules side by side: a title matches when the query's characters occur in
// it in order, a body only when the query occurs in one piece.
TEST(SearchText, MatchingAndSnippets) {
  struct Case {
    const char* what;
    std::string query, text;
    bool subsequence;
    std::optional<std::string> snippet;
  };
  // 10 + 6 + 484 = 500 characters. The match starts at 10, fewer than the 40 characters of lead a
  // snippet may have, so the snippet starts at 0 without an ellipsis; it ends 60 characters after
  // the match, at 76, with one.
  const std::string five00 = std::string(10, 'a') + "needle" + std::string(484, 'b');
  // The match starts at 100, so the snippet runs from 60 to 166 of 206 characters and is cut at
  // both ends.
  const std::string long1 = std::string(100, 'x') + "Needle" + std::string(100, 'y');
  // In the last row the emoji takes UTF-16 units 0 and 1 and the z is unit 47. The lead of 40
  // therefore starts at unit 7, which drops the emoji and five of the 45 letters.
  const std::vector<Case> cases = {
      {"first letters of the words, in order", "mmn", "Monthly meeting notes", true, std::nullopt},
      {"letters out of order", "nmm", "Monthly meeting notes", false, std::nullopt},
      {"empty query matches everything", "", "anything", true, std::string("anything")},
      {"case is ignored both ways", "MEET", "monthly Meeting", true, std::string("monthly Meeting")},
      {"match at character 10 of 500: no lead, cut end", "needle", five00, true,
       std::string(10, 'a') + "needle" + std::string(60, 'b') + "\xE2\x80\xA6"},
      {"both ends cut", "needle", long1, true,
       "\xE2\x80\xA6" + std::string(40, 'x') + "Needle" + std::string(60, 'y') + "\xE2\x80\xA6"},
      {"quote and backslash are plain characters", "say \"hi\\", "they say \"hi\\there\"", true,
       std::string("they say \"hi\\there\"")},
      {"accented letters fold", "\xC3\xA6RE", "Takk for \xC3\x86re", true, std::string("Takk for \xC3\x86re")},
      {"counted in UTF-16 units", "z", std::string("\xF0\x9F\x98\x80") + std::string(45, 'a') + "z", true,
       "\xE2\x80\xA6" + std::string(40, 'a') + "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subsequenceMatch(c.query, c.text), c.subsequence) << c.what;
    // A query that is not even a subsequence cannot be a substring, so there the absence of a
    // snippet is checked too. The "mmn" row matches as a subsequence and expects no snippet; for
    // it only the title rule is tested.
    if (c.snippet || !c.subsequence) {
      EXPECT_EQ(contentSnippet(c.text, c.query), c.snippet) << c.what;
    }
  }
}

TEST(SearchText, BodyTextJoinsTextNodesOnly) {
  // A mark's or attribute's value is in the JSON but not in the text.
  const json body = doc({paragraph({text("first", json::array({{{"type", "link"}, {"attrs", {{"href", "https://hidden.example"}}}}})),
                                    text("second")}),
                         {{"type", "heading"}, {"attrs", {{"level", 2}, {"id", "hiddenattr"}}}, {"content", json::array({text("third")})}}});
  // One space stands between text nodes whether they share a paragraph or belong to different
  // blocks.
  EXPECT_EQ(bodyText(body), "first second third");
  EXPECT_EQ(bodyTextOfStored(json(jsStringify(body)).dump()), "first second third");  // encoded twice
  // Text that does not parse counts as an empty body instead of raising an error.
  EXPECT_EQ(bodyTextOfStored("not json"), "");
}

// Runs every query on both search paths and expects the same ids from each. The bodies are built
// so that each holds one special feature: a link target, a quote with a backslash, or a phrase
// that spans two paragraphs.
TEST_F(SearchTest, EdgeCasesOfThePalette) {
  const std::string meeting = f->create("ws", "Monthly meeting notes", doc({paragraph({text("agenda and minutes")})}));
  const std::string marked = f->create(
      "ws", "Links",
      doc({paragraph({text("see here", json::array({{{"type", "link"}, {"attrs", {{"href", "https://zebrafish.example"}}}}}))})}));
  // Has the word in its title and in its body, while the meeting page has it only in the body. One
  // query thus shows both the title hit and the removal of the duplicate.
  const std::string both = f->create("ws", "Agenda", doc({paragraph({text("the agenda again")})}));
  const std::string quoted = f->create("ws", "Paths", doc({paragraph({text("C:\\dir \"quoted\" name")})}));
  const std::string joined = f->create("ws", "Two paragraphs", doc({paragraph({text("ends with alpha")}), paragraph({text("beta starts")})}));
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> titles, content;
  };
  const std::vector<Case> cases = {
      {"first letters of a title's words", "mmn", {meeting}, {}},
      {"a match only in a mark attribute is no content hit", "zebrafish", {}, {}},
      {"an object found by title and by content is listed once, among the titles", "agenda", {both}, {meeting}},
      {"a quote and a backslash find the body that holds them", "\\dir \"quo", {}, {quoted}},
      {"short query falls back to the scan", "\"q", {}, {quoted}},
      {"text nodes are joined with a space", "alpha beta", {}, {joined}},
      {"nothing", "qqqqqq", {}, {}},
  };
  SearchOptions viaIndex;
  viaIndex.readFirst = 0;
  for (const auto& c : cases) {
    for (const auto& options : {SearchOptions{}, viaIndex}) {
      const json r = f->index->search("ws", c.query, options);
      EXPECT_EQ(Fixture::ids(r["titles"]), c.titles) << c.what;
      EXPECT_EQ(Fixture::ids(r["content"]), c.content) << c.what;
      EXPECT_FALSE(r["cancelled"].get<bool>());
    }
  }
  // Six letters can be looked up in the full-text index. Two cannot, so even with readFirst at 0
  // the reply says that the index did not serve it.
  EXPECT_TRUE(f->index->search("ws", "agenda", viaIndex)["indexServed"].get<bool>());
  EXPECT_FALSE(f->index->search("ws", "ag", viaIndex)["indexServed"].get<bool>());
  // The match is at the start and fewer than 60 characters follow it, so the snippet is the whole
  // text without an ellipsis.
  EXPECT_EQ(f->index->search("ws", "agenda")["content"][0]["snippet"], "agenda and minutes");
  EXPECT_TRUE(f->index->search("other", "agenda")["titles"].empty());
  (void)marked;
}

// Compares the index with bruteForce() on random data after each kind of change. The generator has
// a fixed seed, so a failing run can be repeated with the same build.
TEST_F(SearchTest, IndexAnswersAsTheFullScanDoesThroughEditsDeletesAndRestores) {
  std::mt19937 rng(20261215);
  // Chosen to collide and to strain the query handling: mixed case, accented letters, an emoji,
  // quotes, a backslash, and words of one or two characters that are too short for an index
  // lookup.
  const std::vector<std::string> words = {"alpha", "Beta", "gamma", "DELTA", "epsilon", "zeta", "\xC3\xA6rlig",
                                          "f\xC3\xB8r", "say \"hi\"", "C:\\tmp", "\xF0\x9F\x98\x80", "x", "ab", "Ab",
                                          "quorel", "notes", "meeting", "\xC3\x85se"};
  auto pick = [&] { return words[rng() % words.size()]; };
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + pick();
    return s;
  };
  auto randomBody = [&] {
    std::vector<json> blocks;
    const int paragraphs = 1 + static_cast<int>(rng() % 4);
    for (int p = 0; p < paragraphs; ++p) {
      std::vector<json> inl = {text(sentence(1 + static_cast<int>(rng() % 12)))};
      if (rng() % 3 == 0) inl.push_back(text(pick(), json::array({{{"type", "bold"}}})));
      // Puts a word from the same list into a link target. If attributes were indexed, that word
      // would produce hits the brute-force answer does not have.
      if (rng() % 5 == 0) inl.push_back(text("x", json::array({{{"type", "link"}, {"attrs", {{"href", pick()}}}}})));
      blocks.push_back(paragraph(inl));
    }
    return doc(blocks);
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) ids.push_back(f->create("ws", sentence(1 + static_cast<int>(rng() % 3)), randomBody()));
  // Same vocabulary in a second workspace, so a search that ignored the workspace would return
  // extra hits.
  for (int i = 0; i < 10; ++i) f->create("other", sentence(2), randomBody());
  auto queries = [&] {
    std::vector<std::string> qs = {"a", "ab", "\"", "\\", "\"hi\"", "C:\\", "eta", "alpha beta", "\xC3\xB8", "\xC3\x86R",
                                   "\xF0\x9F\x98\x80", "zzz", "DELTA e", "no"};
    for (int i = 0; i < 25; ++i) {
      const std::string s = sentence(2);
      const std::u16string u = toUtf16(s);
      // The sentence has at least three units, so the modulus is never zero, and substr() stops at
      // the end by itself. The cut may fall inside the emoji's surrogate pair, so half a character
      // is a possible query too.
      const std::size_t at = rng() % u.size(), len = 1 + rng() % 6;
      qs.push_back(fromUtf16(u.substr(at, len)));
    }
    return qs;
  };
  // Draws new random queries at each stage, and holds both search paths to one expected answer.
  auto compareAll = [&](const char* stage) {
    for (const auto& q : queries()) {
      const json expected = f->bruteForce("ws", q);
      EXPECT_EQ(f->answered("ws", q), expected) << stage << ": " << q;
      EXPECT_EQ(f->answered("ws", q, true), expected) << stage << " (index): " << q;
    }
  };
  compareAll("fresh");
  // Objects are picked with repetition, so some bodies are replaced several times and others keep
  // their first text.
  for (int i = 0; i < 40; ++i) f->save(ids[rng() % ids.size()], randomBody());
  for (int i = 0; i < 10; ++i) {
    f->clock.advance(1000);
    f->model->updateObject(ids[rng() % ids.size()], {{"title", sentence(2)}});
  }
  // Templates are left out of the expected answer, so this object has to vanish from the index's
  // answers although its text is unchanged.
  f->model->updateObject(ids[3], {{"is_template", true}});
  compareAll("after edits");
  // Deletes ids 0, 7, 14 and so on up to 98. Neither 1 nor 3 is a multiple of 7, so the template
  // above and the permanent delete below concern other objects.
  for (int i = 0; i < 15; ++i) {
    f->clock.advance(1000);
    f->model->deleteObject(ids[i * 7]);
  }
  f->model->permanentlyDeleteObject(ids[1]);
  compareAll("after deletes");
  // Every second one comes back: 0, 14, 28 up to 98. The seven between them stay deleted, so this
  // stage sees restored and deleted objects together.
  for (int i = 0; i < 15; i += 2) {
    f->clock.advance(1000);
    f->model->restoreObject(ids[i * 7]);
  }
  compareAll("after restores");
  // A new process finds the index complete and keeps answering the same.
  f->close();
  f->open();
  // Checked before any search, so it shows that completeness was kept on disk and not regained by
  // a rebuild.
  EXPECT_TRUE(f->index->diskIndexComplete());
  compareAll("after reopening");
}

// A body's text reaches the full-text index on the next search, not in the save: the
// answers are those of the records all the same, through a save that rolled back, a
// restart with bodies still waiting, and a body removed before the search.
TEST_F(SearchTest, BodiesSavedSinceTheLastSearchAreIndexedBeforeItAnswers) {
  // Long bodies (64 KiB and more) wait for the search; a short one in between is indexed
  // in its save.
  auto page = [](const std::string& words) {
    json blocks = json::array();
    for (int i = 0; i < 700; ++i) blocks.push_back(paragraph({text("filler line number " + std::to_string(i) + " of the long page ")}));
    blocks.push_back(paragraph({text(words)}));
    return doc(blocks);
  };
  // Guards the premise of the test. With a body under 65536 bytes the save itself would index the
  // text, and the waiting path would go untested.
  ASSERT_GE(jsStringify(page("")).size(), 64u * 1024);
  const std::string a = f->create("ws", "A", page("first apricot"));
  const std::string b = f->create("ws", "B", page("plain words"));
  // Two views of the same content hits: this one through the full-text index, the next with
  // default options.
  auto viaIndex = [&](const std::string& q) { return Fixture::ids(f->answered("ws", q, true)["content"]); };
  auto inOrder = [&](const std::string& q) { return Fixture::ids(f->answered("ws", q)["content"]); };
  EXPECT_EQ(viaIndex("apricot"), std::vector<std::string>{a});
  f->save(a, page("now blackberry"));
  // The save succeeds inside the transaction and the exception then undoes it. The index must not
  // go on to use the text it was shown in between.
  EXPECT_THROW(f->store->transaction([&] {
    f->save(b, page("rolled cranberry"));
    throw std::runtime_error("abort");
  }),
               std::runtime_error);
  // In turn: text that was replaced, text that replaced it, text that was rolled back, and the
  // older text of the same object, which must still be found.
  for (const auto& [q, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"apricot", {}}, {"blackberry", {a}}, {"cranberry", {}}, {"plain words", {b}}}) {
    EXPECT_EQ(viaIndex(q), expected) << q;
    EXPECT_EQ(inOrder(q), expected) << q;
  }
  // Saved, then the process ends before any search: the next one finds the new text.
  f->save(b, page("durian season"));
  f->close();
  f->open();
  EXPECT_EQ(viaIndex("durian"), std::vector<std::string>{b});
  EXPECT_TRUE(viaIndex("plain words").empty());
  // A long body noted, then a short one saved over it before a search.
  f->save(b, page("fig tree"));
  // The short body is indexed at once, while the long one before it was only noted. That note must
  // not bring the older text back when the next search works through what is waiting.
  f->save(b, doc({paragraph({text("grape harvest")})}));
  EXPECT_TRUE(viaIndex("fig tree").empty());
  EXPECT_EQ(viaIndex("grape"), std::vector<std::string>{b});
  // A body saved, then its object deleted for good before a search.
  f->save(a, page("elderberry"));
  f->model->permanentlyDeleteObject(a);
  EXPECT_TRUE(viaIndex("elderberry").empty());
  // Ends with a full comparison, since the steps above looked at single words only.
  EXPECT_EQ(f->answered("ws", "grape", true), f->bruteForce("ws", "grape"));
}

// Drops the index tables behind the engine's back, and expects the first search to build them
// again from the stored bodies.
TEST_F(SearchTest, MissingIndexIsRebuiltOnDemand) {
  const std::string id = f->create("ws", "Plain", doc({paragraph({text("findable words")})}));
  f->close();
  {
    // In a block of its own, so this second connection is closed before the engine opens the file
    // again.
    store::Db db((dir / "quorel-local.sqlite3").string());
    db.exec("DROP TABLE search_fts");
    db.exec("DROP TABLE search_docs");
  }
  f->open();
  // Opening alone does not rebuild: the index still reports itself incomplete here, and complete
  // after the search below.
  EXPECT_FALSE(f->index->diskIndexComplete());
  EXPECT_EQ(Fixture::ids(f->index->search("ws", "findable")["content"]), std::vector<std::string>{id});
  EXPECT_TRUE(f->index->diskIndexComplete());
  // A cleared store leaves nothing behind in the index.
  f->store->clear("objects");
  EXPECT_TRUE(f->index->search("ws", "findable")["content"].empty());
}

// Follows one encrypted page through search, edit, lock, unlock and restart, and reads the raw
// database bytes to see that its text was not written there.
TEST_F(SearchTest, EncryptedWorkspacesAreIndexedInMemoryOnly) {
  // The word occurs in a page of each workspace, so each search must return its own page and not
  // the other.
  const std::string secret = "pelicanmarmalade";
  const std::string enc = f->create("enc", "Vault page", doc({paragraph({text("the " + secret + " recipe")})}));
  const std::string plain = f->create("ws", "Open page", doc({paragraph({text("plain " + secret)})}));
  SearchOptions viaIndex;
  viaIndex.readFirst = 0;
  EXPECT_EQ(Fixture::ids(f->index->search("enc", secret, viaIndex)["content"]), std::vector<std::string>{enc});
  EXPECT_EQ(Fixture::ids(f->index->search("ws", secret)["content"]), std::vector<std::string>{plain});
  // Edits after the in-memory index was built reach it.
  f->save(enc, doc({paragraph({text("now about kumquats")})}));
  EXPECT_TRUE(f->index->search("enc", secret)["content"].empty());
  EXPECT_EQ(Fixture::ids(f->index->search("enc", "kumquat", viaIndex)["content"]), std::vector<std::string>{enc});
  // Nothing of the encrypted body is in the database file or its log.
  f->store->withDb([](store::Db& db) { db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
  std::string disk;
  for (const char* suffix : {"", "-wal"}) disk += fileBytes(dir / (std::string("quorel-local.sqlite3") + suffix));
  // Looks for "kumquats" because only the encrypted page holds it; the secret word is also in the
  // plain page and would be found in any case.
  EXPECT_EQ(disk.find("kumquats"), std::string::npos);
  // It also shows that the bytes read do contain body text, without which the check above would
  // prove nothing.
  EXPECT_NE(disk.find("plain " + secret), std::string::npos);  // the plain workspace's body, for contrast
  // Lock: dropped, and while the key is missing a rebuild finds no text.
  f->encryption.locked = true;
  // Setting the flag tells the index nothing. Without this call it could go on answering from the
  // text it already decrypted.
  f->index->dropWorkspace("enc");
  EXPECT_TRUE(f->index->search("enc", "kumquat")["content"].empty());
  // Titles are found even while bodies cannot be decrypted.
  EXPECT_EQ(Fixture::ids(f->index->search("enc", "Vault")["titles"]), std::vector<std::string>{enc});
  // Unlock: built again from the stored envelopes on the next search.
  f->encryption.locked = false;
  // The index built while locked holds no body text, so it has to be dropped before the next
  // search can read the envelopes again.
  f->index->dropWorkspace("enc");
  EXPECT_EQ(Fixture::ids(f->index->search("enc", "kumquat")["content"]), std::vector<std::string>{enc});
  // A new process starts without it and builds it on demand.
  f->close();
  f->open();
  EXPECT_EQ(Fixture::ids(f->index->search("enc", "kumquat")["content"]), std::vector<std::string>{enc});
}

// Interrupts a search that could otherwise end only by going through all 300 bodies.
TEST_F(SearchTest, ANewerQueryCancelsTheRunningOne) {
  for (int i = 0; i < 300; ++i) f->create("ws", "Page " + std::to_string(i), doc({paragraph({text("common words here")})}));
  int polls = 0;
  SearchOptions options;
  // Above the number of pages, so reaching the limit cannot be what ends the search.
  options.contentLimit = 1000;
  options.titleLimit = 0;
  // Says no at the first poll and yes from the second on, so the search has begun its work when it
  // is told to stop.
  options.cancelled = [&] { return ++polls > 1; };
  // Two letters that occur in no page: too short for the full-text index, and without a hit that
  // could end the reading early.
  const json r = f->index->search("ws", "zq", options);
  EXPECT_TRUE(r["cancelled"].get<bool>());
  EXPECT_TRUE(r["content"].empty());
}
