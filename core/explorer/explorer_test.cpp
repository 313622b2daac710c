/*
 * Checks the explorer against hand-picked cases and against a second, plain implementation of its
 * rules. The text and preview tests call the helper functions directly; the others send commands
 * through a dispatcher to an explorer over an engine with a temporary database. The randomized
 * test writes each change to the store, mirrors it in an in-memory fixture, then joins all windows
 * of a query and compares them with the list the fixture computes. Store and mirror must therefore
 * agree before each such comparison. While several threads write, only properties that hold at any
 * moment are checked, and the full comparison waits until they have finished.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/base64.hpp"
#include "core/base/js_json.hpp"
#include "core/base/utf16.hpp"
#include "core/bridge/dispatcher.hpp"
#include "core/engine/engine.hpp"
#include "core/explorer/explorer.hpp"
#include "core/explorer/explorer_commands.hpp"
#include "core/explorer/previews.hpp"
#include "core/explorer/text_order.hpp"
#include "core/store/local_store.hpp"
#include "core/store/settings_store.hpp"
#include "core/store/sqlite.hpp"
#include "core/tasks/statuses.hpp"
#include "quorel/names/explorer.hpp"
#include "quorel/names/model.hpp"

using namespace quorel;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace ex = quorel::explorer;

namespace {

// ---- text rules ----

TEST(ExplorerText, OrderIsNumericAwareAndIgnoresCaseAndAccents) {
  // Each pair: a sorts strictly before b.
  const std::vector<std::pair<std::string, std::string>> before = {
      {"item 2", "item 10"},   {"a2b", "a10a"},        {"Apple", "banana"},    {"apple", "Banana"},
      {"\xC3\xA9t\xC3\xA9", "ezz"},  // été < ezz: accents fold away
      {"", "a"},               {"9", "a"},             {"x 007", "x 8"},       {"ab", "abc"},
      {"Stra\xC3\x9F" "e", "Strasse1"},  // ß folds to ss: "strasse" is a prefix of "strasse1"
  };
  // Both directions are checked because a sort needs a comparison that changes sign when its
  // arguments are swapped.
  for (const auto& [a, b] : before) {
    EXPECT_LT(ex::compareText(a, b), 0) << a << " < " << b;
    EXPECT_GT(ex::compareText(b, a), 0) << b << " > " << a;
  }
  EXPECT_LT(ex::compareText("\xC3\x89Ta", "ezz"), 0);  // "Éta" < "ezz"
  // Texts equal after folding still differ, by their code units, so the order is total.
  EXPECT_NE(ex::compareText("abc", "ABC"), 0);
  // The two spellings of one differ only as a last resort: "01" against "2" below is still decided
  // by value, 1 before 2.
  EXPECT_NE(ex::compareText("1", "01"), 0);
  EXPECT_LT(ex::compareText("01", "2"), 0);
  EXPECT_EQ(ex::compareText("same", "same"), 0);
  // Lower-casing keeps accents, unlike the comparison above: Ä becomes ä and not a. So a search
  // for "a" does not find "Ä", although the two sort next to each other.
  EXPECT_EQ(ex::lowerText("\xC3\x84rger \xCE\xA3\xD0\x96 ABC"), "\xC3\xA4rger \xCF\x83\xD0\xB6 abc");
}

TEST(ExplorerText, NumbersReadAndPrintAsJavaScriptDoes) {
  // An empty optional means the text gives no finite number. Blank text reads as 0, as in
  // JavaScript, and 1e-400 underflows to 0, while 1e400 overflows and gives nothing. A sign is
  // accepted before decimals but not before a 0x prefix.
  const std::vector<std::pair<std::string, std::optional<double>>> reads = {
      {"12", 12},     {" 3.5 ", 3.5},       {"-2", -2},       {"+7", 7},         {".5", 0.5},
      {"5.", 5},      {"1e3", 1000},        {"0x1F", 31},     {"0b101", 5},      {"0o17", 15},
      {"  ", 0},      {"\xC2\xA0" "4", 4},  {"abc", {}},      {"12px", {}},      {"Infinity", {}},
      {"-Infinity", {}}, {"1e400", {}},     {"1e-400", 0},    {"-0x10", {}},     {"1,5", {}},
      {"e5", {}},     {".", {}},            {"0x", {}},       {"1_000", {}},
  };
  for (const auto& [text, want] : reads) EXPECT_EQ(ex::jsNumber(text), want) << "'" << text << "'";
  // Rounding works on the stored binary value, not on the digits as written: 9.995 is held
  // slightly below itself and prints 9.99. The sign survives rounding to zero, and from 1e21 on
  // the exponent form is used, as in toFixed.
  const std::vector<std::pair<double, std::string>> fixed = {
      {0.125, "0.13"},  // an exact tie rounds up, as toFixed does
      {1.005, "1.00"},  // 1.005 is a little less than 1.005
      {2.0 / 3, "0.67"}, {-0.001, "-0.00"}, {0, "0.00"}, {123456.789, "123456.79"}, {9.995, "9.99"},
      {99.999, "100.00"}, {1e21, "1e+21"}, {-1.5, "-1.50"},
  };
  for (const auto& [value, want] : fixed) EXPECT_EQ(ex::jsFixed2(value), want) << value;
}

// One paragraph block holding a single text node, the unit from which the preview documents are
// built.
json para(const std::string& text) {
  return {{"type", "paragraph"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
}

TEST(ExplorerPreview, JoinsBlocksCollapsesSpaceAndCutsAtCodeUnits) {
  json doc = {{"type", "doc"},
              {"content",
               {{{"type", "heading"}, {"content", {{{"type", "text"}, {"text", "Title"}}}}},
                para("first\n\n  line"),
                {{"type", "bulletList"},
                 {"content", {{{"type", "listItem"}, {"content", {para("one")}}}, {{"type", "listItem"}, {"content", {para("two")}}}}}},
                {{"type", "image"}, {"attrs", {{"src", "https://x/a.png"}}}},
                {{"type", "imageUpload"}, {"attrs", {{"src", "https://x/b.png"}}}}}}};
  // Text is gathered at any depth, so the paragraphs inside the list items appear as "one two",
  // with one space between blocks. Both image blocks have a source; the first in document order is
  // kept.
  auto p = ex::previewOf(doc);
  EXPECT_EQ(p.text, "Title first line one two");
  EXPECT_EQ(p.image, "https://x/a.png");

  // Text nodes side by side join without a space; no image gives none.
  json inline_ = {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "ab"}}, {{"type", "text"}, {"text", "cd"}}}}}}}};
  EXPECT_EQ(ex::previewOf(inline_).text, "abcd");
  EXPECT_FALSE(ex::previewOf(inline_).image);

  // 279 letters then an emoji (two code units): it would end at 281 and is dropped whole.
  const std::string emoji = "\xF0\x9F\x98\x80";
  auto long1 = ex::previewOf({{"type", "doc"}, {"content", {para(std::string(279, 'a') + emoji + "tail")}}});
  EXPECT_EQ(long1.text, std::string(279, 'a'));
  // 278 letters and the emoji's two code units make exactly 280, so the emoji fits and only the
  // tail is cut.
  auto long2 = ex::previewOf({{"type", "doc"}, {"content", {para(std::string(278, 'a') + emoji + "tail")}}});
  EXPECT_EQ(long2.text, std::string(278, 'a') + emoji);
  EXPECT_EQ(utf16Length(long2.text), 280u);

  // Gathering stops once more than 280 are in hand: later blocks add nothing, and the
  // image is still found in them.
  json many = {{"type", "doc"}, {"content", {para(std::string(300, 'x')), para("later"), {{"type", "image"}, {"attrs", {{"src", "s"}}}}}}};
  auto p3 = ex::previewOf(many);
  EXPECT_EQ(p3.text, std::string(280, 'x'));
  EXPECT_EQ(p3.image, "s");
}

// ---- the engine reads ----

// One engine over a temporary data directory; records are written straight through the
// store, so each write passes the store's write observer as the model's writes do.
struct ExplorerTest : ::testing::Test {
  fs::path dir;
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<ex::Explorer> explorer;
  std::unique_ptr<Dispatcher> d;

  // The explorer and the dispatcher's handlers keep plain pointers to objects created earlier
  // here, so the order is fixed: engine, explorer, dispatcher. The explorer is given a function
  // that returns the store instead of the store itself.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorel-explorer-XXXXXX";
    dir = mkdtemp(tmpl);
    engine::EngineOptions o;
    o.dataDir = dir.string();
    o.settingsPollMs = 0;
    o.housekeepingDelayMs = 0;
    engine = std::make_unique<engine::Engine>(o);
    auto* e = engine.get();
    explorer = std::make_unique<ex::Explorer>([e]() -> store::LocalStore& { return e->store(); }, &e->settings());
    d = std::make_unique<Dispatcher>(std::vector<std::string>{std::string(commandtables::model()), std::string(commandtables::explorer())}, 2);
    auto* x = explorer.get();
    ex::registerExplorerCommands(*d, {[x]() -> ex::Explorer& { return *x; }});
  }
  // Runs against the order of creation: the handlers point at the explorer and the explorer at the
  // engine, so each user goes before what it uses. The directory is removed last, when the engine
  // no longer exists.
  void TearDown() override {
    d.reset();
    explorer.reset();
    engine.reset();
    fs::remove_all(dir);
  }
  store::LocalStore& st() { return engine->store(); }
  // Turns a failed reply into an exception that names the command, so a test stops there and does
  // not go on with an empty value. A good reply is parsed from its JSON text, which puts the raw
  // text of queryExplorer under the same checks as the other commands.
  json call(const std::string& command, const json& args) {
    auto r = d->call(command, args);
    if (!r.ok) throw std::runtime_error(command + ": " + r.error);
    return json::parse(r.valueJson);
  }
  // A null title leaves the field out of the record instead of storing a null, and is_template is
  // written only when set. The explorer thus also meets records that lack these fields.
  void putObject(const std::string& id, const std::string& type, const json& title, const std::string& created,
                 const std::string& updated, bool deleted = false, bool tmpl = false, const std::string& ws = "ws") {
    json rec = {{"id", id}, {"workspace_id", ws}, {"type", type}};
    if (!title.is_null()) rec["title"] = title;
    rec["created_at"] = created;
    rec["updated_at"] = updated;
    rec["is_deleted"] = deleted;
    if (tmpl) rec["is_template"] = true;
    rec["_dirty"] = false;
    st().put("objects", rec);
  }
  // The row id is built from the object id and the key, so an object has one row per key and the
  // tests can rebuild the id to read or remove it. Only the column that fits the kind is filled;
  // the others are written as null.
  void putProp(const std::string& objectId, const std::string& key, const std::string& kind, const json& value) {
    json row = {{"id", objectId + ":" + key}, {"object_id", objectId}, {"key", key}, {"value_type", kind},
                {"value_text", nullptr}, {"value_num", nullptr}, {"value_date", nullptr}, {"value_bool", nullptr},
                {"value_ref", nullptr}, {"updated_at", "2026-01-01T00:00:00.000Z"}, {"_dirty", false}};
    // The value goes into value_num unchecked, so a "number" row may hold a string such as "abc".
    // Kinds not named here use the text column, where 5 is stored as "5".
    if (kind == "number") row["value_num"] = value;
    else if (kind == "boolean") row["value_bool"] = value;
    else if (kind == "date") row["value_date"] = value;
    else row["value_text"] = value.is_string() ? value : json(jsString(value));
    st().put("properties", row);
  }
  std::vector<std::string> ids(const json& page) {
    std::vector<std::string> out;
    for (const auto& r : page["records"]) out.push_back(r["id"]);
    return out;
  }
  // Takes its arguments by value so that it can add the default workspace without changing the
  // caller's copy, which the paging loops send again.
  json query(json args) {
    if (!args.contains("workspaceId")) args["workspaceId"] = "ws";
    return call("queryExplorer", args);
  }
};

// ---- the brute force: the rules written out plainly over every stored record ----

struct Fixture {
  // Tests must update these maps along with the store; nothing here reads the database.
  std::map<std::string, json> objects;                        // id -> record
  std::map<std::string, std::map<std::string, json>> props;  // object id -> key -> row
  // List id -> name. It must hold the same pairs as the setting the test writes, since the names
  // shown in task_list_id cells come from here.
  std::map<std::string, std::string> taskListNames;

  // The text of one property, or "" when the object has no such row. The order of the tests is the
  // rule: a boolean row is decided by its type, then text wins over number, number over flag, and
  // flag over date.
  std::string prop(const std::string& id, const std::string& key) const {
    auto o = props.find(id);
    if (o == props.end()) return "";
    auto r = o->second.find(key);
    if (r == o->second.end()) return "";
    const json& row = r->second;
    // A boolean row never gives an empty text: a null flag reads as "false". An object without the
    // row gives "", so the two sort and filter differently.
    if (row["value_type"] == "boolean") return row["value_bool"] == true ? "true" : "false";
    if (row["value_text"].is_string()) return row["value_text"];
    // A number synced as text shows as it stands, as the page shows it.
    if (row["value_num"].is_string()) return row["value_num"];
    // Whole numbers print without a fraction, as in JavaScript: 3.0 gives "3". Filters and sorting
    // then work on that text.
    if (row["value_num"].is_number()) return jsNumberToString(row["value_num"].get<double>());
    if (row["value_bool"].is_boolean()) return row["value_bool"].get<bool>() ? "true" : "false";
    if (row["value_date"].is_string()) return row["value_date"];
    return "";
  }
  // Parts are trimmed, empty ones and repeats are dropped, and the first position is kept: " c ,
  // a" gives c and a, and "a,,a" gives a alone.
  static std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    // The end of the text acts as a last comma: start then becomes size + 1 and the loop ends. An
    // empty text is visited once and yields no part.
    while (start <= s.size()) {
      size_t at = s.find(',', start);
      if (at == std::string::npos) at = s.size();
      std::string part = std::string(ex::trimJs(s.substr(start, at - start)));
      if (!part.empty() && std::find(out.begin(), out.end(), part) == out.end()) out.push_back(part);
      start = at + 1;
    }
    return out;
  }
  static std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
  }
  // Returns null for an object that is missing, in the trash or of another type, so a reference to
  // one of these shows as nothing. The pointer leads into the map and holds only while that record
  // stays there.
  const json* live(const std::string& id, const std::string& type) const {
    auto it = objects.find(id);
    if (it == objects.end() || it->second["is_deleted"] == true || it->second["type"] != type) return nullptr;
    return &it->second;
  }
  // The text a column holds for one object. Filters, search and sorting all go through it, so a
  // derived column is filtered by the same text it is sorted by. A missing or non-string field
  // gives "".
  std::string cell(const json& o, const std::string& key) const {
    const std::string id = o["id"];
    auto text = [&](const char* f) { return o.contains(f) && o[f].is_string() ? o[f].get<std::string>() : std::string(); };
    if (key == "title") return text("title");
    if (key == "created_at" || key == "updated_at") return text(key.c_str());
    if (key == "__space") {
      const json* s = live(prop(id, "space_id"), "space");
      return s && (*s).contains("title") && (*s)["title"].is_string() ? (*s)["title"].get<std::string>() : "";
    }
    if (key == "__collections") {
      std::vector<std::string> titles;
      for (const auto& c : split(prop(id, "collection_ids")))
        if (const json* r = live(c, "collection"))
          titles.push_back(r->contains("title") && (*r)["title"].is_string() ? (*r)["title"].get<std::string>() : "");
      // Titles are ordered without regard to case, and references that are not live have already
      // fallen out: "coll2,coll1" gives "art,Books" and "coll1, x" gives "Books". The stable sort
      // keeps titles that differ only in case in their stored order.
      std::stable_sort(titles.begin(), titles.end(),
                       [](const std::string& a, const std::string& b) { return utf16Compare(ex::lowerText(a), ex::lowerText(b)) < 0; });
      return join(titles);
    }
    const bool task = o["type"] == "task";
    if (task && key == "status") {
      const auto s = prop(id, "status");
      return s.empty() ? "Todo" : s;
    }
    if (task && key == "labels") {
      // Tags come first, then the labels not already among them: tags "a,b" with labels "b,d" give
      // "a,b,d". For other types the labels column is the plain property.
      auto all = split(prop(id, "tags"));
      for (const auto& l : split(prop(id, "labels")))
        if (std::find(all.begin(), all.end(), l) == all.end()) all.push_back(l);
      return join(all);
    }
    if (key == "task_list_id") {
      const auto l = prop(id, "task_list_id");
      auto n = taskListNames.find(l);
      // An unknown list id is shown as it is instead of as an empty cell. This holds for every
      // object type, not just tasks.
      return n == taskListNames.end() ? l : n->second;
    }
    return prop(id, key);
  }

  // The expected ids for one query, in order and without windows: limit and cursor are ignored.
  // Records are dropped first and sorted afterwards, and the size of the result is also the
  // expected total.
  std::vector<std::string> list(const json& args) const {
    const std::string sortKey = args.contains("sort") ? args["sort"]["key"].get<std::string>() : "updated_at";
    // A query without a sort runs newest first, and any direction other than "asc" counts as
    // descending.
    const bool desc = !args.contains("sort") || args["sort"]["dir"] != "asc";
    const bool templates = args.value("includeTemplates", false);
    std::vector<const json*> keep;
    for (const auto& [id, o] : objects) {
      if (o["is_deleted"] == true || o["workspace_id"] != "ws") continue;
      if (args.contains("type") && args["type"].is_string() && o["type"] != args["type"]) continue;
      if (!templates && o.value("is_template", false)) continue;
      // The space scope compares the stored space id and not its title. It is skipped when spaces
      // themselves are listed, since a space would not normally name itself as its own space.
      if (args.contains("spaceId") && args.value("type", json()) != "space" && prop(id, "space_id") != args["spaceId"]) continue;
      bool pass = true;
      for (const auto& f : args.value("filters", json::array())) {
        const std::string v = cell(o, f["key"]), fv = f["value"];
        // "contains" and "eq" ignore case; the other two compare code units as they stand, and
        // there case matters. With priority after "M", "Medium", "Urgent" and "high" pass because
        // lower-case letters come after capitals, while "Low" does not. An empty cell can pass
        // "contains" or "eq", but never "before" or "after".
        if (f["op"] == "contains") pass = ex::lowerText(v).find(ex::lowerText(fv)) != std::string::npos;
        else if (f["op"] == "eq") pass = ex::lowerText(v) == ex::lowerText(fv);
        else if (f["op"] == "before") pass = !v.empty() && utf16Compare(v, fv) < 0;
        else pass = !v.empty() && utf16Compare(v, fv) > 0;
        // All filters must pass, so the first failure settles it.
        if (!pass) break;
      }
      if (!pass) continue;
      // Trimmed and lower-cased like the explorer's own search, so " ITEM " finds "item 2". Only
      // the title is searched.
      const std::string search = ex::lowerText(ex::trimJs(args.value("search", std::string())));
      if (!search.empty() && ex::lowerText(cell(o, "title")).find(search) == std::string::npos) continue;
      // A record without the timestamp it is to be sorted by is left out of the list and the
      // total; under another sort key it stays.
      if ((sortKey == "updated_at" || sortKey == "created_at") && !o[sortKey].is_string()) continue;
      keep.push_back(&o);
    }
    // Gives priority and status their order of meaning; an unknown or empty value gets 0 and comes
    // before the named levels in ascending order. Within one rank the text decides, so an empty
    // status sorts before "Weird". Other columns get 0 throughout and are ordered by text alone.
    auto rank = [&](const std::string& v) {
      const std::string l = ex::lowerText(v);
      if (sortKey == "priority") return l == "urgent" ? 4 : l == "high" ? 3 : l == "medium" ? 2 : l == "low" ? 1 : 0;
      if (sortKey == "status")
        return l == "done" ? 5 : l == "blocked" ? 4 : l == "in progress" ? 3 : l == "todo" ? 2 : l == "backlog" ? 1 : 0;
      return 0;
    };
    std::sort(keep.begin(), keep.end(), [&](const json* a, const json* b) {
      const std::string va = cell(*a, sortKey), vb = cell(*b, sortKey);
      int c;
      // Timestamps compare by plain code units, without the folding and number rules used for
      // other text.
      if (sortKey == "updated_at" || sortKey == "created_at") c = utf16Compare(va, vb);
      else if (rank(va) != rank(vb)) c = rank(va) < rank(vb) ? -1 : 1;
      else c = ex::compareText(va, vb);
      // Equal cells fall back to the id, which makes the order total. Without this, objects with
      // the same title could come out in varying order and the exact comparison of the lists would
      // mean nothing. Descending order turns the id order round as well.
      if (!c) c = (*a)["id"].get<std::string>().compare((*b)["id"].get<std::string>());
      return desc ? c > 0 : c < 0;
    });
    std::vector<std::string> out;
    for (const auto* o : keep) out.push_back((*o)["id"]);
    return out;
  }
};

// Works in stages: queries over a first set of objects, a batch of edits, single edits between
// queries, and finally edits from several threads. After each stage the same comparison runs
// again, so an error in following the writes shows as a wrong list.
TEST_F(ExplorerTest, EveryWindowConcatenatedIsTheBruteForceList) {
  // The fixed seed repeats the same data and queries on each run with the same standard library,
  // up to the threaded stage, where the timing varies.
  std::mt19937 rng(20261215);
  // The list must not be empty: size() - 1 would wrap around and the index would run past the end.
  auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  Fixture f;
  const std::vector<json> titles = {"Alpha", "alpha", "\xC3\x81lpha", "item 2", "item 10", "Item 1", "", nullptr,
                                    "Zeta", "\xC3\xA9t\xC3\xA9", "b\xC3\xA9ta", "beta", "\xF0\x9F\x98\x80 emoji", "x07", "x7"};
  const std::vector<std::string> stamps = {"2026-01-01T00:00:00.000Z", "2026-01-02T00:00:00.000Z", "2026-02-01T10:00:00.000Z",
                                           "2026-03-05T08:30:00.000Z", "2025-12-31T23:59:59.999Z"};
  const std::vector<std::string> types = {"note", "task", "page"};
  // Spaces, collections and a task list for the derived columns.
  f.taskListNames = {{"list1", "Errands"}, {"list2", "Work"}};
  engine->settings().set(tasks::taskListsKey("ws"),
                         R"([{"id":"list1","name":"Errands"},{"id":"list2","name":"Work"}])");
  // The mirror takes the record as the store returns it, not as it was sent, so any change of form
  // made on writing reaches both sides.
  auto writeObject = [&](const std::string& id, const std::string& type, const json& title, bool deleted, bool tmpl,
                         const std::string& ws = "ws") {
    putObject(id, type, title, pick(stamps), pick(stamps), deleted, tmpl, ws);
    f.objects[id] = st().get("objects", id).value();
  };
  auto writeProp = [&](const std::string& id, const std::string& key, const std::string& kind, const json& value) {
    putProp(id, key, kind, value);
    f.props[id][key] = st().get("properties", id + ":" + key).value();
  };
  // The two living spaces differ in case to test case-blind matching. space3 is in the trash and
  // the id "nope" used below has no object, so both must give an empty space cell.
  writeObject("space1", "space", "Home", false, false);
  writeObject("space2", "space", "away", false, false);
  writeObject("space3", "space", "Gone", true, false);
  writeObject("coll1", "collection", "Books", false, false);
  writeObject("coll2", "collection", "art", false, false);
  // Its title matches the "alp" search and the "ALP" filter, so it would show up if a query
  // reached beyond its workspace.
  writeObject("other1", "note", "Alpha elsewhere", false, false, "ws2");
  const std::vector<std::string> numbers = {"1", "2", "10", "-3", "2.5", "abc", "", " 7 "};
  // Taking a range lets the test add objects 220 to 259 later through the same code. Ids are
  // padded to four digits, so their text order is also their number order.
  auto fill = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "obj%04d", i);
      const std::string type = pick(types);
      writeObject(id, type, pick(titles), chance(0.1), chance(0.08));
      // Kind and value are drawn independently. A number row may hold "abc" or " 7 ", and a text
      // row may hold a number written as text.
      if (chance(0.6)) writeProp(id, "n", chance(0.5) ? "number" : "text",
                                 chance(0.5) ? json(std::uniform_int_distribution<int>(-5, 40)(rng)) : json(pick(numbers)));
      if (chance(0.4)) writeProp(id, "flag", "boolean", chance(0.5));
      if (chance(0.5)) writeProp(id, "note", "text", pick(titles).is_string() ? pick(titles) : json("zz"));
      if (chance(0.5)) writeProp(id, "space_id", "text", pick(std::vector<std::string>{"space1", "space2", "space3", "nope"}));
      if (chance(0.4)) writeProp(id, "collection_ids", "text", pick(std::vector<std::string>{"coll1", "coll2,coll1", "coll1, x", ""}));
      if (chance(0.5)) writeProp(id, "status", "select", pick(std::vector<std::string>{"Done", "Todo", "In Progress", "Blocked", "Backlog", "Weird", ""}));
      if (chance(0.5)) writeProp(id, "priority", "select", pick(std::vector<std::string>{"Urgent", "high", "Medium", "Low", "none"}));
      if (chance(0.4)) writeProp(id, "due_date", "date", pick(std::vector<std::string>{"2026-01-05", "2026-02-01", "2025-12-01"}));
      if (chance(0.3)) writeProp(id, "tags", "text", pick(std::vector<std::string>{"a,b", "b", " c , a"}));
      if (chance(0.3)) writeProp(id, "labels", "text", pick(std::vector<std::string>{"b,d", "e"}));
      if (chance(0.3)) writeProp(id, "task_list_id", "text", pick(std::vector<std::string>{"list1", "list2", "unknown"}));
    }
  };
  fill(0, 220);

  // No object has the property "absent": all its cells are empty and the order rests on the id
  // alone.
  const std::vector<std::string> sortKeys = {"updated_at", "created_at", "title", "n", "flag", "note", "__space",
                                             "__collections", "status", "priority", "labels", "task_list_id", "due_date", "absent"};
  // The date bounds are often shorter than the values they meet, and a prefix comes before the
  // longer text. "2026-01-02T00:00:00.000Z" is therefore after "2026-01-02", although it is the
  // first moment of that day.
  const std::vector<json> filters = {
      {{"key", "title"}, {"op", "contains"}, {"value", "ALP"}},
      {{"key", "title"}, {"op", "eq"}, {"value", "item 2"}},
      {{"key", "n"}, {"op", "contains"}, {"value", "1"}},
      {{"key", "flag"}, {"op", "eq"}, {"value", "true"}},
      {{"key", "due_date"}, {"op", "before"}, {"value", "2026-01-10"}},
      {{"key", "due_date"}, {"op", "after"}, {"value", "2026-01-10"}},
      {{"key", "updated_at"}, {"op", "after"}, {"value", "2026-01-02"}},
      {{"key", "created_at"}, {"op", "before"}, {"value", "2026-02"}},
      {{"key", "__space"}, {"op", "eq"}, {"value", "home"}},
      {{"key", "__collections"}, {"op", "contains"}, {"value", "books"}},
      {{"key", "status"}, {"op", "eq"}, {"value", "todo"}},
      {{"key", "labels"}, {"op", "contains"}, {"value", "b"}},
      {{"key", "task_list_id"}, {"op", "eq"}, {"value", "errands"}},
      {{"key", "priority"}, {"op", "after"}, {"value", "M"}},
  };
  // An empty entry means the argument is left out, which happens in two draws of seven.
  const std::vector<std::string> searches = {"", "", "alp", " ITEM ", "\xC3\xA9", "zzz", "a"};
  // Each round draws one query, computes the expected list from the fixture and then follows the
  // cursors to the end. No write may happen meanwhile, since the expected list is computed once,
  // before the first window.
  auto runQueries = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      json args = {{"workspaceId", "ws"}};
      if (chance(0.7)) args["type"] = pick(types);
      args["sort"] = {{"key", pick(sortKeys)}, {"dir", chance(0.5) ? "asc" : "desc"}};
      json fs = json::array();
      const int nf = std::uniform_int_distribution<int>(0, 2)(rng);
      for (int i = 0; i < nf; ++i) fs.push_back(pick(filters));
      if (nf) args["filters"] = fs;
      const std::string search = pick(searches);
      if (!search.empty()) args["search"] = search;
      if (chance(0.2)) args["includeTemplates"] = true;
      if (chance(0.15)) args["spaceId"] = "space1";
      const int limit = std::uniform_int_distribution<int>(1, 40)(rng);
      args["limit"] = limit;
      args["withTotal"] = true;
      const auto want = f.list(args);
      std::vector<std::string> got;
      json page = query(args);
      // Checked on the first window: the total covers the whole filtered set, not only the records
      // returned.
      ASSERT_EQ(page["total"], want.size()) << args.dump();
      // Bounds the loop in case a cursor never ends. A thousand is ample, as some 300 objects need
      // about 300 windows even with one record in each.
      for (int guard = 0; guard < 1000; ++guard) {
        EXPECT_LE(page["records"].size(), static_cast<size_t>(limit));
        for (const auto& id : ids(page)) got.push_back(id);
        if (page["nextCursor"].is_null()) break;
        EXPECT_EQ(page["records"].size(), static_cast<size_t>(limit)) << "a window before the last is full";
        // Only the cursor changes between windows; sort, filters and search are sent again as they
        // were.
        args["cursor"] = page["nextCursor"];
        page = query(args);
      }
      ASSERT_EQ(got, want) << args.dump();
      const std::string key = args["sort"]["key"];
      // Filters and search do not matter here: the sort key alone decides whether the reply
      // reports the index.
      EXPECT_EQ(page["indexServed"], key == "updated_at" || key == "created_at") << key;
      // The count below is asked for without includeTemplates, so it can equal the list only when
      // the list leaves templates out too.
      if (!args.value("includeTemplates", false)) {
        // Arguments the query lacks are sent here as explicit nulls, which must mean the same as
        // leaving them out.
        const json counted = call("countExplorer", {{"workspaceId", "ws"}, {"type", args.value("type", json())},
                                                    {"filters", args.value("filters", json::array())},
                                                    {"search", args.value("search", json())}, {"spaceId", args.value("spaceId", json())},
                                                    {"filtered", true}});
        EXPECT_EQ(counted["filteredCount"], want.size()) << args.dump();
      }
    }
  };
  runQueries(150);

  // Writes after the tables were built: new objects, renamed, trashed, moved away, rows
  // removed; the tables follow them.
  fill(220, 260);
  for (int i = 0; i < 30; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "obj%04d", std::uniform_int_distribution<int>(0, 259)(rng));
    json rec = f.objects[id];
    const int what = std::uniform_int_distribution<int>(0, 4)(rng);
    if (what == 0) rec["title"] = pick(titles);
    if (what == 1) rec["is_deleted"] = !rec["is_deleted"].get<bool>();
    if (what == 2) rec["workspace_id"] = "ws2";
    if (what == 3) {
      // Only the object is removed. The mirror keeps its property rows, and they count again if a
      // later write brings the same id back.
      st().remove("objects", rec["id"]);
      f.objects.erase(id);
      continue;
    }
    // An object without properties falls through to the write below and merely gets a new
    // timestamp.
    if (what == 4 && !f.props[id].empty()) {
      const std::string key = f.props[id].begin()->first;
      st().remove("properties", std::string(id) + ":" + key);
      f.props[id].erase(key);
      continue;
    }
    // Whatever else changed, the time is drawn anew, so the object may also move in the updated_at
    // order.
    rec["updated_at"] = pick(stamps);
    st().put("objects", rec);
    f.objects[id] = rec;
  }
  runQueries(100);

  // Writes between queries, one or a few at a time, from one thread and then from several
  // at once while another queries: the sort orders kept between calls take each written
  // object (renamed, retyped, a row changed or removed, a new object) in at its new place.
  std::mutex fixtureLock;
  // Makes one random change in the store, then in the mirror. id0 and step divide the ids among
  // threads: with step 3, thread 1 gets obj0001, obj0004 and so on to obj0298. No two writers
  // touch the same object, so what is read back is the thread's own write.
  auto mutate = [&](std::mt19937& g, int id0, int step) {
    // Draws from the generator passed in. The outer pick uses the shared one, which threads must
    // not use at the same time.
    auto any = [&](const auto& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(g)]; };
    char id[16];
    std::snprintf(id, sizeof id, "obj%04d", id0 + step * std::uniform_int_distribution<int>(0, 300 / step - 1)(g));
    json rec;
    {
      // The lock covers the copy only. Store writes run outside it, so writes from different
      // threads can overlap, which is what this stage is to exercise.
      std::lock_guard lock(fixtureLock);
      if (auto it = f.objects.find(id); it != f.objects.end()) rec = it->second;
    }
    const int what = std::uniform_int_distribution<int>(0, 4)(g);
    if (rec.is_null() || what == 0) {
      // Also used on an object that exists: the new record is back in "ws", out of the trash and
      // no template, so objects dropped earlier can return.
      putObject(id, any(types), any(titles), any(stamps), any(stamps));
    } else if (what == 1) {
      // The type feeds into the cells: a note turned into a task gains the default status and the
      // merged labels, without any property row being written.
      rec["type"] = any(types);
      rec["title"] = any(titles);
      st().put("objects", rec);
    } else if (what == 4) {
      const std::string key = any(std::vector<std::string>{"n", "note", "status", "priority", "tags", "labels"});
      st().remove("properties", std::string(id) + ":" + key);
      std::lock_guard lock(fixtureLock);
      // The key may not be there, in which case the erase does nothing. Only the property changed,
      // so the return skips the refresh of the object record at the end.
      f.props[id].erase(key);
      return;
    } else {
      const std::string key = any(std::vector<std::string>{"n", "note", "status", "priority", "tags", "labels"});
      const json value = key == "n" ? json(std::uniform_int_distribution<int>(-5, 40)(g))
                         : key == "status" ? json(any(std::vector<std::string>{"Done", "Todo", "Blocked", "Weird", ""}))
                         : key == "priority" ? json(any(std::vector<std::string>{"Urgent", "high", "Low", "none"}))
                         : key == "tags" || key == "labels" ? json(any(std::vector<std::string>{"a,b", "b", "e", "c , a"}))
                                                            : (any(titles).is_string() ? any(titles) : json("zz"));
      // Status and priority are written as "text" here and as "select" in the fill; both kinds
      // land in the text column and must behave alike.
      putProp(id, key, key == "n" ? "number" : "text", value);
      std::lock_guard lock(fixtureLock);
      f.props[id][key] = st().get("properties", std::string(id) + ":" + key).value();
      return;
    }
    // Reached only after an object write. Reading the record back is enough to bring the mirror up
    // to date, because the property branches have returned already.
    std::lock_guard lock(fixtureLock);
    f.objects[id] = st().get("objects", id).value();
  };
  for (int i = 0; i < 60; ++i) {
    // Start 0 and step 1 reach all ids up to obj0299. Those from 260 on were not filled, so some
    // of these writes create objects.
    for (int w = std::uniform_int_distribution<int>(1, 3)(rng); w > 0; --w) mutate(rng, 0, 1);
    runQueries(1);
  }
  {
    std::vector<std::thread> writers;
    for (int k = 0; k < 3; ++k)
      writers.emplace_back([&, k] {
        // Each writer has its own generator, seeded 7, 8 and 9, since a generator has state that
        // threads cannot share.
        std::mt19937 g(7 + k);
        for (int i = 0; i < 60; ++i) mutate(g, k, 3);
      });
    // The expected list is in motion while the writers run, so the reader checks only the size of
    // a window and that no id repeats in it. Across windows an object may appear twice, because a
    // write can move it past the cursor.
    std::thread reader([&] {
      for (int i = 0; i < 40; ++i) {
        json args = {{"workspaceId", "ws"}, {"limit", 15},
                     {"sort", {{"key", sortKeys[static_cast<size_t>(i) % sortKeys.size()]}, {"dir", i % 2 ? "asc" : "desc"}}}};
        for (int w = 0; w < 3; ++w) {
          const json page = query(args);
          const auto got = ids(page);
          EXPECT_LE(got.size(), 15u);
          EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "an object twice in one window";
          if (page["nextCursor"].is_null()) break;
          args["cursor"] = page["nextCursor"];
        }
      }
    });
    // All threads must end before the last comparison: the fixture's list reads the maps without
    // the lock.
    for (auto& w : writers) w.join();
    reader.join();
  }
  runQueries(60);
}

TEST_F(ExplorerTest, EdgeCasesOfFiltersSummariesAndCursors) {
  // The three plain tasks are updated in the reverse of the order they were created, so newest
  // update first and oldest creation first both give a, b, c. The other two records are there to
  // be left out: one is a template, the other is in the trash.
  putObject("a", "task", "Alpha", "2026-01-01T00:00:00.000Z", "2026-01-03T00:00:00.000Z");
  putObject("b", "task", "beta", "2026-01-02T00:00:00.000Z", "2026-01-02T00:00:00.000Z");
  putObject("c", "task", "Gamma", "2026-01-03T00:00:00.000Z", "2026-01-01T00:00:00.000Z");
  putObject("t", "task", "Template", "2026-01-03T00:00:00.000Z", "2026-01-04T00:00:00.000Z", false, true);
  putObject("x", "task", "Trashed", "2026-01-03T00:00:00.000Z", "2026-01-05T00:00:00.000Z", true);
  putProp("a", "due_date", "date", "2026-01-05");
  putProp("b", "due_date", "date", "");  // an empty value
  putProp("a", "word", "text", "apple");
  putProp("b", "word", "text", "pear");
  // Read as numbers these are 4, 0.5 and 16, from decimal text, a true number and hexadecimal
  // text. The sum is 20.5, the average 20.5 / 3 = 6.8333 and the minimum 0.5, the figures expected
  // below.
  putProp("a", "n", "text", "4");
  putProp("b", "n", "number", 0.5);
  putProp("c", "n", "text", "0x10");
  // Readable only encrypted: an empty cell.
  st().put("properties", {{"id", "c:word"}, {"object_id", "c"}, {"key", "word"}, {"value_type", "text"},
                          {"value_text", "secret"}, {"encrypted_value_text", "__e2ee__{}"}});

  auto listed = [&](json args) {
    args["type"] = "task";
    return ids(query(args));
  };
  // "before" and "after" never match an empty (or missing) value.
  EXPECT_EQ(listed({{"filters", {{{"key", "due_date"}, {"op", "before"}, {"value", "2026-12-31"}}}}}), (std::vector<std::string>{"a"}));
  // Any text is after an empty bound, so a matches. The cell of b equals the bound and c has none,
  // and both stay out.
  EXPECT_EQ(listed({{"filters", {{{"key", "due_date"}, {"op", "after"}, {"value", ""}}}}}), (std::vector<std::string>{"a"}));
  // The stored text of c, "secret", has an "e" too and would match if the encrypted row were read
  // as plain text.
  EXPECT_EQ(listed({{"filters", {{{"key", "word"}, {"op", "contains"}, {"value", "e"}}}}, {"sort", {{"key", "word"}, {"dir", "asc"}}}}),
            (std::vector<std::string>{"a", "b"}));
  // Unknown operators and malformed entries are skipped; filter values compare in lower case.
  EXPECT_EQ(listed({{"filters", {{{"key", "title"}, {"op", "like"}, {"value", "x"}}, 5, {{"key", "title"}, {"op", "eq"}, {"value", "ALPHA"}}}},
                    {"sort", {{"key", "title"}, {"dir", "asc"}}}}),
            (std::vector<std::string>{"a"}));
  // Templates only when asked for; the trash never.
  EXPECT_EQ(listed({{"sort", {{"key", "created_at"}, {"dir", "asc"}}}}), (std::vector<std::string>{"a", "b", "c"}));
  // c and t have the same creation time, so the id puts c first.
  EXPECT_EQ(listed({{"sort", {{"key", "created_at"}, {"dir", "asc"}}}, {"includeTemplates", true}}),
            (std::vector<std::string>{"a", "b", "c", "t"}));

  // A corrupt cursor is ignored: the first window comes back.
  const auto first = listed({{"limit", 2}});
  // The cursors fail in different ways: not base64, JSON of the wrong type or length, base64 of
  // something that is not JSON, and an empty string.
  for (const std::string& bad : std::vector<std::string>{"!!!", base64Encode("[1,\"a\"]"), base64Encode("[\"x\"]"), base64Encode("not json"), std::string()})
    EXPECT_EQ(listed({{"limit", 2}, {"cursor", bad}}), first) << bad;

  // The title sort is not served by the index; the timestamps are, in a fresh table and after.
  EXPECT_FALSE(query({{"sort", {{"key", "title"}, {"dir", "asc"}}}})["indexServed"].get<bool>());
  EXPECT_TRUE(query({{"sort", {{"key", "updated_at"}, {"dir", "asc"}}}})["indexServed"].get<bool>());
  EXPECT_TRUE(query({{"sort", {{"key", "created_at"}, {"dir", "desc"}}}, {"search", "a"}})["indexServed"].get<bool>());

  // Summaries: count counts every object; the others drop empty values; no numbers: "—".
  const json cells = call("summarizeExplorer", {{"workspaceId", "ws"}, {"type", "task"},
                                                {"summaries", {{"title", "count"}, {"due_date", "count"}, {"n", "sum"},
                                                               {"missing", "avg"}, {"word", "unique"}, {"none", "none"}}}});
  std::map<std::string, std::string> text;
  for (const auto& c : cells) text[c["key"].get<std::string>() + "/" + c["summary"].get<std::string>()] = c["text"];
  EXPECT_EQ(text["title/count"], "3");
  // Counts 3 although only a has a date: b's is empty and c has no row.
  EXPECT_EQ(text["due_date/count"], "3");
  EXPECT_EQ(text["n/sum"], "20.5");
  EXPECT_EQ(text["missing/avg"], "\xE2\x80\x94");
  // The summary "none" yields no entry at all, not an empty one, so six requests return five
  // cells.
  EXPECT_FALSE(text.count("none/none"));
  // apple and pear; the unreadable cell of c is empty and is not counted as a third value.
  EXPECT_EQ(text["word/unique"], "2");
  EXPECT_EQ(cells.size(), 5u);
  const json min = call("summarizeExplorer", {{"workspaceId", "ws"}, {"type", "task"}, {"summaries", {{"n", "min"}}}});
  EXPECT_EQ(min[0]["text"], "0.5");
  const json avg = call("summarizeExplorer", {{"workspaceId", "ws"}, {"type", "task"}, {"summaries", {{"n", "avg"}}}});
  EXPECT_EQ(avg[0]["text"], "6.83");
  // Words cannot be read as numbers, so the maximum has nothing to work on: the text is a dash and
  // the value null.
  const json none = call("summarizeExplorer", {{"workspaceId", "ws"}, {"type", "task"}, {"summaries", {{"word", "max"}}}});
  EXPECT_EQ(none[0]["text"], "\xE2\x80\x94");
  EXPECT_TRUE(none[0]["value"].is_null());

  // Counts: of the type without templates and the trash; of the filtered set on request.
  EXPECT_EQ(call("countExplorer", {{"workspaceId", "ws"}, {"type", "task"}}), (json{{"count", 3}, {"filteredCount", nullptr}}));
  // The search is case-blind and finds only "beta". The plain count stays at 3, because it ignores
  // the search.
  EXPECT_EQ(call("countExplorer", {{"workspaceId", "ws"}, {"type", "task"}, {"search", "ETA"}, {"filtered", true}}),
            (json{{"count", 3}, {"filteredCount", 1}}));
}

TEST_F(ExplorerTest, RecordsHaveTheListingShapeAndTheTableSeesOtherConnections) {
  putObject("a", "note", "One", "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z");
  putObject("b", "note", nullptr, "2026-01-02T00:00:00.000Z", "2026-01-02T00:00:00.000Z");
  // A missing title counts as empty text, the lowest value, so in descending order b comes last.
  const json page = query({{"sort", {{"key", "title"}, {"dir", "desc"}}}});
  ASSERT_EQ(page["records"].size(), 2u);
  EXPECT_EQ(page["records"][0]["id"], "a");
  // The record was stored without a title, yet the listing has the field with null. The content is
  // null as well, and the store's own _dirty mark is left out.
  EXPECT_TRUE(page["records"][1]["title"].is_null());
  EXPECT_TRUE(page["records"][1]["content"].is_null());
  EXPECT_FALSE(page["records"][1].contains("_dirty"));
  EXPECT_EQ(explorer->tableBuilds(), 1);
  EXPECT_EQ(query({{"search", "one"}})["records"].size(), 1u);
  // Sorting by a property that no object has still uses the table built for the title sort.
  EXPECT_EQ(query({{"search", "one"}, {"sort", {{"key", "n"}, {"dir", "asc"}}}})["records"].size(), 1u);
  EXPECT_EQ(explorer->tableBuilds(), 1) << "later queries reuse the table";
  // Another connection renames "a": the next query rebuilds and sees it.
  {
    // A second connection to the same file goes round the store and its write observer. The
    // explorer has to notice the change from the database itself.
    store::Db other(st().path());
    // The title is kept both in its own column and inside the record's JSON, so both are changed
    // to keep the row consistent.
    other.exec("UPDATE objects SET title = 'Two', data = json_set(data, '$.title', 'Two') WHERE id = 'a'");
  }
  EXPECT_EQ(query({{"search", "one"}})["records"].size(), 0u);
  EXPECT_EQ(query({{"search", "two"}})["records"].size(), 1u);
  // Two queries followed the outside write, but only the first had to rebuild: one build at the
  // start and one here.
  EXPECT_EQ(explorer->tableBuilds(), 2);
}

TEST_F(ExplorerTest, RolledBackWritesLeaveNothingAndCommittedOnesShow) {
  putObject("a", "note", "Alpha", "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z");
  putObject("b", "note", "Beta", "2026-01-02T00:00:00.000Z", "2026-01-02T00:00:00.000Z");
  putProp("b", "colour", "text", "red");
  const json byTitle = {{"sort", {{"key", "title"}, {"dir", "asc"}}}};
  const json red = {{"filters", json::array({{{"key", "colour"}, {"op", "eq"}, {"value", "red"}, {"valueType", "text"}}})}};
  auto titles = [&](json args) {
    std::vector<std::string> out;
    const json page = query(std::move(args));
    for (const auto& r : page["records"]) out.push_back(r["title"].is_string() ? r["title"].get<std::string>() : "");
    return out;
  };
  // These two queries must come first. They put the table in place, so that the writes in the
  // transaction meet a table already in use and not one built afterwards.
  ASSERT_EQ(titles(byTitle), (std::vector<std::string>{"Alpha", "Beta"}));
  ASSERT_EQ(ids(query(red)), (std::vector<std::string>{"b"}));
  const long builds = explorer->tableBuilds();
  // Each write would show if it leaked: c would head the title order, b would vanish and a would
  // turn up under the red filter. The exception undoes them and must still reach the caller.
  EXPECT_THROW(st().transaction([&] {
    putObject("c", "note", "Aardvark", "2026-01-03T00:00:00.000Z", "2026-01-03T00:00:00.000Z");
    putObject("b", "note", "Zulu", "2026-01-02T00:00:00.000Z", "2026-01-04T00:00:00.000Z", /*deleted=*/true);
    putProp("a", "colour", "text", "red");
    throw std::runtime_error("abort");
  }),
               std::runtime_error);
  EXPECT_EQ(titles(byTitle), (std::vector<std::string>{"Alpha", "Beta"})) << "the rolled-back writes are not listed";
  EXPECT_EQ(ids(query(red)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(call("countExplorer", {{"workspaceId", "ws"}, {"type", "note"}})["count"], 2);
  // The same writes committed show at once, without building the table again.
  putObject("c", "note", "Aardvark", "2026-01-03T00:00:00.000Z", "2026-01-03T00:00:00.000Z");
  putObject("b", "note", "Zulu", "2026-01-02T00:00:00.000Z", "2026-01-04T00:00:00.000Z", /*deleted=*/true);
  putProp("a", "colour", "text", "red");
  EXPECT_EQ(titles(byTitle), (std::vector<std::string>{"Aardvark", "Alpha"}));
  // b still has the colour red but is now in the trash, which leaves only a.
  EXPECT_EQ(ids(query(red)), (std::vector<std::string>{"a"}));
  // Neither the rollback nor the committed writes caused a rebuild; the table in place took them
  // in.
  EXPECT_EQ(explorer->tableBuilds(), builds);
}

TEST_F(ExplorerTest, PreviewsPropertiesAndTypesInOneCallEach) {
  putObject("a", "note", "A", "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z");
  putObject("b", "note", "B", "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z");
  putObject("c", "note", "C", "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z");
  const json doc = {{"type", "doc"}, {"content", {para("Hello  there"), {{"type", "imageUpload"}, {"attrs", {{"src", "img"}}}}}}};
  st().put("content", {{"object_id", "a"}, {"content", jsStringify(doc)}, {"updated_at", "x"}});
  st().put("content", {{"object_id", "b"}, {"content", jsStringify(json(jsStringify(doc)))}, {"updated_at", "x"}});  // encoded twice
  st().put("content", {{"object_id", "c"}, {"content", "{not json"}, {"updated_at", "x"}});
  // The reply has one entry for each distinct id, in the order asked: the second "a" adds nothing.
  // An unknown id and unreadable content both give empty text and a null image, not an error.
  const json previews = call("getExplorerPreviews", {{"objectIds", {"a", "b", "c", "zz", "a"}}});
  EXPECT_EQ(previews, json::parse(R"([{"id":"a","text":"Hello there","image":"img"},{"id":"b","text":"Hello there","image":"img"},
    {"id":"c","text":"","image":null},{"id":"zz","text":"","image":null}])"));

  putProp("a", "k1", "text", "v");
  putProp("a", "k2", "number", 3);
  putProp("c", "k1", "boolean", true);
  // The order follows the request and not the ids. Unlike previews, an object without rows is left
  // out, so b is missing and two entries remain.
  const json props = call("getExplorerProperties", {{"objectIds", {"c", "a", "b"}}});
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0]["objectId"], "c");
  EXPECT_EQ(props[0]["properties"][0]["value_bool"], true);
  EXPECT_EQ(props[1]["objectId"], "a");
  EXPECT_EQ(props[1]["properties"].size(), 2u);

  const std::string schema = R"([{"key":"rating","label":"Rating","type":"number"}])";
  st().put("objectTypes", {{"id", "t1"}, {"workspace_id", "ws"}, {"name", "Plain"}, {"icon", nullptr}, {"color", nullptr}, {"schema", schema}, {"created_at", "1"}});
  // The schema is encoded twice here, as a JSON string that itself contains JSON, and must decode
  // to the same array as the plain one.
  st().put("objectTypes", {{"id", "t2"}, {"workspace_id", "ws"}, {"name", "Twice"}, {"icon", nullptr}, {"color", nullptr}, {"schema", jsStringify(json(schema))}, {"created_at", "2"}});
  st().put("objectTypes", {{"id", "t3"}, {"workspace_id", "ws"}, {"name", "Broken"}, {"icon", nullptr}, {"color", nullptr}, {"schema", "[{oops"}, {"created_at", "3"}});
  const json types = call("listExplorerTypes", {{"workspaceId", "ws"}});
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0]["schema"], json::parse(schema));
  EXPECT_EQ(types[1]["schema"], json::parse(schema));
  // An unreadable schema becomes an empty list, so callers can still loop over it, and the stored
  // text is passed along in schemaRaw. That field is absent when decoding works, so its presence
  // marks a failure.
  EXPECT_EQ(types[2]["schema"], json::array());
  EXPECT_EQ(types[2]["schemaRaw"], "[{oops");
  EXPECT_FALSE(types[0].contains("schemaRaw"));
}

}  // namespace
