/*
 * Checks how a Dispatcher built from a JSON command and event table treats calls, registrations
 * and events. The tests share the table below, and each builds its own Dispatcher, so handlers and
 * counts do not carry over from one test to the next. Commands go in through call or invoke and
 * come back as a CommandResult. Events run from emit to sinks and from receivePageEvent to
 * registered handlers.
 */
#include "core/bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

using namespace quorel;

namespace {
// A question mark after an argument name makes it optional, and "|null" lets a value be null. The
// cases below depend on both.
const char* kDefs = R"({
  "commands": {
    "echo": { "args": { "text": "string", "count?": "integer", "note": "string|null" }, "result": "string" },
    "bytes": { "args": { "bytes": "bytes" }, "result": "number" },
    "slow": { "args": {}, "result": "string", "async": true },
    "fails": { "args": {}, "result": "null" }
  },
  "hostEvents": { "quorel-folder-sync-error": "unknown", "ignored": "null" },
  "pageEvents": { "quorel-close-capture": "null" }
})";
}

// Walks a table of calls in which an empty errorPart means success and other text must occur
// somewhere in the error. The handler's counter shows that a refused call never reached it.
TEST(Dispatcher, RefusesMissingOrMistypedArgumentsBeforeTheHandler) {
  Dispatcher d({kDefs});
  int ran = 0;
  d.on("echo", [&](const Json& a) {
    ++ran;
    return Json(a["text"].get<std::string>());
  });
  d.on("bytes", [&](const Json& a) { return Json(a["bytes"].size()); });
  struct Case {
    std::string command;
    Json args;
    std::string errorPart;  // empty: must succeed
  } cases[] = {
      {"echo", {{"text", "hi"}}, ""},
      {"echo", {{"text", "hi"}, {"count", 3}, {"note", nullptr}}, ""},
      {"echo", Json::object(), "missing required key text"},
      {"echo", {{"text", 5}}, "invalid args `text`"},
      {"echo", {{"text", "hi"}, {"count", 1.5}}, "invalid args `count`"},
      {"echo", {{"text", "hi"}, {"note", false}}, "invalid args `note`"},
      {"echo", Json::array(), "expected an object"},
      {"bytes", {{"bytes", {1, 2, 255}}}, ""},
      {"bytes", {{"bytes", {1, 256}}}, "invalid args `bytes`"},
      {"nope", Json::object(), "command nope not found"},
  };
  // Counts the echo cases expected to succeed, here the first two, so ran must end at 2.
  int expectedRuns = 0;
  for (const auto& c : cases) {
    CommandResult r = d.call(c.command, c.args);
    EXPECT_EQ(r.ok, c.errorPart.empty()) << c.command << " " << c.args.dump();
    if (!c.errorPart.empty()) EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
    if (c.command == "echo" && c.errorPart.empty()) ++expectedRuns;
  }
  EXPECT_EQ(ran, expectedRuns);
}

TEST(Dispatcher, AsyncCommandsRunOnWorkersAndErrorsPassUnchanged) {
  Dispatcher d({kDefs});
  std::atomic<std::thread::id> ranOn{};
  d.on("slow", [&](const Json&) {
    ranOn = std::this_thread::get_id();
    return Json("done");
  });
  // The return type is spelled out because a lambda that only throws would otherwise be deduced as
  // returning void.
  d.on("fails", [](const Json&) -> Json { throw CommandError("Could not resolve app data directory"); });
  CommandResult r = d.call("slow", Json::object());
  ASSERT_TRUE(r.ok);
  // The value comes back as JSON text, so the string keeps its quotes.
  EXPECT_EQ(r.valueJson, "\"done\"");
  EXPECT_NE(ranOn.load(), std::this_thread::get_id());
  r = d.call("fails", Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Could not resolve app data directory");
  // Arguments as JSON text, and text that is not JSON.
  d.invoke("fails", std::string("{oops"), [](CommandResult res) { EXPECT_NE(res.error.find("not JSON"), std::string::npos); });
}

// A handler needs a command the table declares, and a second handler for the same command is
// refused.
TEST(Dispatcher, RegistrationMustMatchTheTable) {
  Dispatcher d({kDefs});
  EXPECT_THROW(d.on("undefined_command", [](const Json&) { return Json(); }), std::logic_error);
  d.on("fails", [](const Json&) { return Json(); });
  EXPECT_THROW(d.on("fails", [](const Json&) { return Json(); }), std::logic_error);
  EXPECT_THROW(Dispatcher({kDefs, kDefs}), std::logic_error);  // one definition per command
}

TEST(Dispatcher, EventsBothWays) {
  Dispatcher d({kDefs});
  std::vector<std::string> got;
  int id = d.addSink([&](const std::string& n, const std::string& p) { got.push_back(n + " " + p); });
  d.emit("quorel-folder-sync-error", Json{{"workspaceId", "w"}});
  d.removeSink(id);
  // Declared in the table, so emit does not throw; the sink is already gone, so got keeps its
  // single entry.
  d.emit("ignored", Json(nullptr));
  EXPECT_EQ(got, (std::vector<std::string>{R"(quorel-folder-sync-error {"workspaceId":"w"})"}));
  // An event the tables do not declare never reaches a page that could not type it.
  EXPECT_THROW(d.emit("quorel-undeclared", Json(nullptr)), std::logic_error);

  int closes = 0;
  d.onPageEvent("quorel-close-capture", [&](const Json&) { ++closes; });
  // An empty string means the event was accepted; an undeclared one returns error text and leaves
  // closes at 1.
  EXPECT_EQ(d.receivePageEvent("quorel-close-capture", "null"), "");
  EXPECT_NE(d.receivePageEvent("quorel-unknown", "null"), "");
  EXPECT_EQ(closes, 1);
}
