// The cloud client against the real service (quorel-cloud on a loopback port), through
// the engine and the bridge as the page reaches it.
#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "apps/desktop/hostcore/host_commands.hpp"
#include "apps/desktop/hostcore/host_services.hpp"
#include "apps/desktop/hostcore/host_test_util.hpp"
#include "apps/desktop/hostcore/log/native_log.hpp"
#include "core/base/base.hpp"
#include "core/bridge/bridge.hpp"
#include "core/bridge/dispatcher.hpp"
#include "core/cloud/change_feed.hpp"
#include "core/cloud/client.hpp"
#include "core/cloud/error.hpp"
#include "core/cloud/filter.hpp"
#include "core/cloud/http.hpp"
#include "core/engine/engine.hpp"
#include "core/store/settings_store.hpp"
#include "quorel/names/cloud.hpp"
#include "services/cloud/testing/cloud_service_process.hpp"

using namespace quorel;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using quorel::host::testing::TempDir;

namespace {

std::string uniqueEmail(const std::string& who) {
  static std::atomic<int> n{0};
  return who + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "@example.test";
}

// One program as the desktop runs it: the engine, the dispatcher with the host's and the
// engine's commands, and the host services (secure store, sign-in listener, links).
struct Program {
  fs::path dir;
  // Members are built in this order and destroyed in reverse, so the engine exists before the
  // dispatcher gets the engine's commands and is still there when the dispatcher goes away.
  engine::Engine engine;
  Dispatcher dispatcher;
  host::NativeLog log;
  host::HostContext hostContext;
  std::unique_ptr<host::HostServices> services;
  int forward = 0;
  // Guards events. The sink appends from whichever thread publishes while the test thread searches
  // the list, so a test that reads events directly has to take this lock too.
  std::mutex mu;
  std::condition_variable cv;
  // The list is not cleared during a program's life. A wait therefore also finds an event that
  // came before the wait began, and a predicate has to name ids or values that tell its event from
  // older ones.
  std::vector<std::pair<std::string, json>> events;

  // Static because the initializer list calls it to build the dispatcher, before the later members
  // exist. The host's definitions are added only when there is a backend, so a program without one
  // has just the engine's commands.
  static std::vector<std::string> tables(bool withHost) {
    std::vector<std::string> t;
    if (withHost) t.emplace_back(host::hostCommandDefinitions());
    for (auto& e : engine::engineCommandTables()) t.push_back(e);
    return t;
  }

  // backend null: no host commands at all (the engine without a desktop host).
  Program(const fs::path& dataDir, const std::string& baseUrl, std::unique_ptr<host::SecureStoreBackend> backend,
          host::LinkLauncher launcher = host::LinkLauncher::system())
      : dir(dataDir),
        engine(engine::EngineOptions{dataDir.string(), nullptr, nullptr, 0, false}),
        dispatcher(tables(backend != nullptr), 6),
        log(dataDir) {
    // Set before the host services are created and the commands are registered, so nothing that
    // goes through them can reach out to another address first.
    engine.settings().set(cloud::keys::kApiUrlOverride, baseUrl);
    if (backend) {
      host::HostServices::Options options;
      options.launcher = std::move(launcher);
      // The backend is moved away here. The initializer list has already tested it for null when
      // it chose the command tables, and nothing below may look at it again.
      services = std::make_unique<host::HostServices>(dataDir, &log, dispatcher, std::move(backend), options);
      hostContext.dataDir = dataDir;
      hostContext.log = &log;
      // The context is filled and attached to the services before registerHostCommands receives
      // it, so the host commands are registered with a complete context.
      services->attach(hostContext);
      host::registerHostCommands(dispatcher, hostContext);
    }
    // Added before the engine's commands are registered, so events forwarded from then on are
    // recorded from the first one. The payload is parsed under the lock, and each append wakes the
    // waiters in waitFor.
    dispatcher.addSink([this](const std::string& name, const std::string& payload) {
      std::lock_guard lk(mu);
      events.emplace_back(name, json::parse(payload));
      cv.notify_all();
    });
    // The returned value is the bus subscription that forwards engine events to the dispatcher.
    // The destructor needs it to end the forwarding.
    forward = engine::registerEngineCommands(dispatcher, engine);
  }
  // The order matters: the cloud client lets go of the host first, then event forwarding stops,
  // and then the services are destroyed while the log and the dispatcher they were built with
  // still exist.
  ~Program() {
    engine.cloud().disconnectHost();
    engine.bus().unsubscribe(forward);
    services.reset();
  }
  cloud::CloudClient& client() { return engine.cloud(); }
  // For commands that are expected to succeed: a refusal becomes an EngineError with the
  // dispatcher's text and code, which fails the test unless it is caught. Use attempt when the
  // refusal itself is what is checked.
  json call(const std::string& command, const json& args = json::object()) {
    auto r = dispatcher.call(command, args);
    if (!r.ok) throw EngineError(r.error, r.code);
    return json::parse(r.valueJson);
  }
  CommandResult attempt(const std::string& command, const json& args = json::object()) {
    return dispatcher.call(command, args);
  }
  // Waits for an event the predicate accepts; false after the time limit.
  bool waitFor(const std::function<bool(const std::string&, const json&)>& match, int ms = 10000) {
    // The predicate runs with mu held, on the first check and after each wake, and goes through
    // the whole list again each time. It must not lock mu itself or call waitFor, since the mutex
    // is not recursive.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      for (const auto& [n, p] : events)
        if (match(n, p)) return true;
      return false;
    });
  }
  json storageState() {
    // A setting that was not written yet reads as an empty object, so its "status" is null and
    // compares unequal to any status text instead of throwing.
    return json::parse(engine.settings().getOr(cloud::keys::kDesktopAuthStorageState, "{}"));
  }
};

// For state that has no event to wait for. It asks every 20 ms against the steady clock, so a
// change of the system time does not alter the limit. The last check after the loop counts a
// condition that became true during the final sleep.
bool eventually(const std::function<bool()>& cond, int ms = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Fault rules of the service (started with --faults).
void setFaults(const cloud::CloudServiceProcess& svc, const json& rules) {
  // Each post replaces the rules set before, so an empty array turns all faults off and a rule
  // that should stay has to be sent again. The function returns void because ASSERT_TRUE leaves it
  // with a plain return.
  httplib::Client http("127.0.0.1", svc.port());
  auto r = http.Post("/__faults", {{"X-Quorel-Faults", svc.faultsToken()}}, json{{"rules", rules}}.dump(),
                     "application/json");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
}

// Talks to the service past the client, so the client's session and its refresh handling do not
// notice. Status 0 means no answer came. An empty body gives null, and a body that is not JSON
// gives a discarded value instead of an exception.
json rawPost(const cloud::CloudServiceProcess& svc, const std::string& path, const json& body, int* status) {
  httplib::Client http("127.0.0.1", svc.port());
  auto r = http.Post(path, body.dump(), "application/json");
  *status = r ? r->status : 0;
  return r && !r->body.empty() ? json::parse(r->body, nullptr, false) : json();
}

// A signed-up user with a workspace it owns.
std::string makeWorkspace(cloud::CloudClient& c, const std::string& name) {
  // The client has to be signed in, since the owner's id is taken from its session record. The
  // workspace and the owner's membership are two separate records, and the second needs the id the
  // first one was given.
  const std::string me = c.session().record["id"];
  std::string ws = c.create("workspaces", {{"name", name}, {"created_by", me}})["id"];
  c.create("workspace_members", {{"workspace_id", ws}, {"user_id", me}, {"role", "owner"}});
  return ws;
}

// Turns an exception into its text, and an empty result means nothing was thrown. A CloudError
// also hands over its HTTP status and any other exception sets 0. Without an exception the status
// keeps its old value, so callers start it at 0.
std::string errorText(const std::function<void()>& fn, int* status = nullptr) {
  try {
    fn();
  } catch (const cloud::CloudError& e) {
    if (status) *status = e.status();
    return e.what();
  } catch (const std::exception& e) {
    if (status) *status = 0;
    return e.what();
  }
  return {};
}

}  // namespace

TEST(CloudClientAccount, RegisterLoginRefreshLogout) {
  cloud::CloudServiceProcess svc;
  TempDir tmp;
  Program p(tmp / "a", svc.baseUrl(), nullptr);
  const std::string email = uniqueEmail("alex");

  json up = p.call("signUp", {{"email", email}, {"password", "correct horse"}, {"name", "Alex"},
                              {"acceptTerms", true}, {"acceptPrivacy", true}, {"receiveProductUpdates", false}});
  EXPECT_EQ(up["status"], "signedIn");
  EXPECT_EQ(up["user"]["email"], email);
  EXPECT_EQ(up["user"]["notifyNewDeviceSignIn"], true);
  EXPECT_EQ(p.engine.settings().get("quorel:syncTier"), "cloud");
  json state = p.call("getAuthState");
  EXPECT_TRUE(state["valid"]);
  EXPECT_TRUE(state["hasRefreshToken"]);
  EXPECT_FALSE(state.contains("token")) << "tokens stay in the engine";
  // The event may already have arrived during signUp. waitFor searches the recorded events too, so
  // the late call does not miss it.
  EXPECT_TRUE(p.waitFor([](auto& n, auto& d) { return n == "quorel:cloudAuthChanged" && d["valid"] == true; }));

  p.call("signOut", {{"scope", "full"}});
  EXPECT_FALSE(p.call("getAuthState")["valid"]);

  // A wrong password answers the service's message and status.
  auto wrong = p.attempt("signIn", {{"email", email}, {"password", "wrong horse"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error, "Invalid email or password.");
  EXPECT_EQ(wrong.code, "CLOUD_HTTP_401");

  EXPECT_EQ(p.call("signIn", {{"email", email}, {"password", "correct horse"}})["status"], "signedIn");
  // A copy, since the refresh below replaces the session in the client. The old refresh token is
  // needed afterwards, both to compare it with the new one and to present it a second time.
  const cloud::SessionRecord first = p.client().session();
  ASSERT_TRUE(first.valid());

  json refreshed = p.call("authRefresh");
  EXPECT_TRUE(refreshed["valid"]);
  const cloud::SessionRecord second = p.client().session();
  EXPECT_NE(second.refreshToken, first.refreshToken) << "refresh tokens rotate";
  EXPECT_EQ(second.record["id"], first.record["id"]);
  // The new access token works.
  EXPECT_NO_THROW(p.client().list("workspaces"));

  // A refresh token used twice is refused, and its successor with it.
  int status = 0;
  // authRefresh above has already spent this token, so this is its second use. It is sent past the
  // client because the client now holds the successor.
  rawPost(svc, "/auth/refresh", {{"refreshToken", first.refreshToken}}, &status);
  EXPECT_EQ(status, 401);
  int later = 0;
  EXPECT_FALSE(errorText([&] { p.client().authRefresh(); }, &later).empty());
  EXPECT_EQ(later, 401);

  // Sign in again and sign out: the service revokes the refresh token.
  p.call("signIn", {{"email", email}, {"password", "correct horse"}});
  // Saved before signing out, because the client drops its session then. Sending the saved token
  // directly afterwards shows that the service refuses it too, and not just that the client forgot
  // it.
  const std::string kept = p.client().session().refreshToken;
  p.call("signOut", {{"scope", "lock"}});
  EXPECT_FALSE(p.client().session().valid());
  rawPost(svc, "/auth/refresh", {{"refreshToken", kept}}, &status);
  EXPECT_EQ(status, 401);
  auto noToken = p.attempt("authRefresh");
  EXPECT_EQ(noToken.error, "No refresh token available.");
  // The refresh trace holds fingerprints, never tokens.
  EXPECT_EQ(p.engine.settings().get(cloud::keys::kRefreshTrace).value_or("").find(kept), std::string::npos);
}

TEST(CloudClientAccount, ConcurrentRefreshesMakeOneRequest) {
  cloud::CloudServiceProcess svc({.faults = true});
  TempDir tmp;
  Program p(tmp / "a", svc.baseUrl(), nullptr);
  p.client().signUp(uniqueEmail("sam"), "correct horse", "Sam", true, true, false);
  // A slow refresh keeps the window open for the others.
  setFaults(svc, json::array({{{"method", "POST"}, {"path", "/auth/refresh"}, {"latencyMs", 300}}}));
  std::vector<std::thread> threads;
  std::vector<std::string> tokens(5);
  std::atomic<int> failures{0};
  for (int i = 0; i < 5; ++i)
    threads.emplace_back([&, i] {
      try {
        // Each thread writes its own slot of a vector sized beforehand, so the writes need no
        // lock.
        tokens[static_cast<size_t>(i)] = p.call("authRefresh")["valid"] == true ? p.client().session().token : "";
      } catch (const std::exception&) {
        // An exception that left the thread function would end the whole test program, so it is
        // counted here and checked after the join.
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Five calls share one request. This matters because refresh tokens rotate: a second request
  // with the same token would count as reuse and be refused.
  EXPECT_EQ(p.client().refreshRequestCount(), 1);
  EXPECT_TRUE(p.client().session().valid());
}

TEST(CloudClientAccount, SessionKeepingRefreshesRetriesAndEnds) {
  cloud::CloudServiceProcess svc({.faults = true});
  TempDir tmp;
  // Starts at the real time because the service stamps the token's expiry by its own clock. From
  // here on it moves only when the test moves it, so minutes pass without waiting.
  ManualClock clock(systemClock().nowMs());
  EventBus bus;
  fs::create_directories(tmp / "s");
  store::SettingsStore settings((tmp / "s").string(), bus, 0);
  settings.set(cloud::keys::kApiUrlOverride, svc.baseUrl());
  cloud::CloudContext ctx;
  ctx.settings = &settings;
  ctx.bus = &bus;
  ctx.clock = &clock;
  ctx.random = &systemRandom();
  // Without background work, session keeping runs only inside runDueSessionWork on this thread.
  // That makes the request counts below exact and ties each try to a clock setting.
  ctx.keepSessionInBackground = false;
  cloud::CloudClient c(ctx);
  c.signUp(uniqueEmail("kim"), "correct horse", "Kim", true, true, false);

  // Due 5 minutes before the access token ends.
  auto exp = cloud::jwtExpiry(c.session().token);
  ASSERT_TRUE(exp);
  ASSERT_TRUE(c.sessionKeepingDueAtMs());
  // The token gives its expiry in seconds and the due time is in milliseconds. An expiry of 2000 s
  // is 2000000 ms, and five minutes (300000 ms) earlier gives 1700000.
  EXPECT_EQ(*c.sessionKeepingDueAtMs(), *exp * 1000 - cloud::kRefreshLeadMs);
  c.runDueSessionWork();
  EXPECT_EQ(c.refreshRequestCount(), 0) << "not due yet";
  // Set to exactly the due time, not past it: work counts as due from that very millisecond.
  clock.set(*c.sessionKeepingDueAtMs());
  c.runDueSessionWork();
  EXPECT_EQ(c.refreshRequestCount(), 1);

  // The service is down: the user stays, the next try follows its Retry-After.
  setFaults(svc, json::array({{{"path", "/auth/refresh"}, {"status", 503}, {"retryAfter", "120"}}}));
  const std::string before = c.session().token;
  clock.set(*c.sessionKeepingDueAtMs());
  c.runDueSessionWork();
  // Counts attempts, not successes: the refused refresh is the second one. Session and token stay
  // as they were, because a 503 says nothing about whether the refresh token is still good.
  EXPECT_EQ(c.refreshRequestCount(), 2);
  EXPECT_TRUE(c.session().valid());
  EXPECT_EQ(c.session().token, before);
  // Retry-After is 120 seconds, so the next try is due 120000 ms after the clock's present time,
  // which has not moved since the failed try.
  EXPECT_EQ(c.sessionKeepingDueAtMs(), clock.nowMs() + 120000);

  // Unreachable: kept, again in 60 seconds.
  setFaults(svc, json::array({{{"path", "/auth/refresh"}, {"drop", true}}}));
  // Moves exactly to the time the Retry-After set, so the next call tries again, this time against
  // a dropped connection.
  clock.advance(120000);
  c.runDueSessionWork();
  EXPECT_TRUE(c.session().valid());
  EXPECT_EQ(c.sessionKeepingDueAtMs(), clock.nowMs() + 60000);

  // A refused refresh token ends the session.
  setFaults(svc, json::array());
  int status = 0;
  // Logs out behind the client's back: the service revokes the token while the client still holds
  // it and believes itself signed in. Only the next due refresh can find that out.
  rawPost(svc, "/auth/logout", {{"refreshToken", c.session().refreshToken}}, &status);
  clock.advance(60000);
  c.runDueSessionWork();
  EXPECT_FALSE(c.session().valid());
  // Without a session there is nothing to refresh, so no due time is given at all.
  EXPECT_EQ(c.sessionKeepingDueAtMs(), std::nullopt);
}

// The remembered desktop sign-in in the real keyring: a new engine signs in without a password.
TEST(CloudClientRestart, SignsInFromTheSecureStoreWithoutAPassword) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "run inside dbus-run-session with tools/with-keyring.sh (./quorel test does)";
  // A service name of this run's own keeps other programs' entries out of it.
  const std::string service = std::string(host::kSecureStoreService) + ".test-" + std::to_string(::getpid());
  cloud::CloudServiceProcess svc;
  TempDir tmp;
  const std::string email = uniqueEmail("rae");
  {
    // Each block is one run of the program. The destructor at its end closes it, and the next
    // block starts anew with just what the data directory and the keyring kept.
    Program p(tmp / "data", svc.baseUrl(), host::makeLibsecretBackend(service));
    p.call("restoreDesktopSession");
    EXPECT_EQ(p.storageState()["status"], "session-only");
    p.call("signUp", {{"email", email}, {"password", "correct horse"}, {"name", "Rae"},
                      {"acceptTerms", true}, {"acceptPrivacy", true}, {"receiveProductUpdates", true}});
    // Saving to the keyring may finish after signUp has returned, so the status is polled. The
    // assertion has to hold before the entry is read below.
    ASSERT_TRUE(eventually([&] { return p.storageState()["status"] == "secure"; })) << p.storageState().dump();
    json profile = json::parse(p.engine.settings().getOr(cloud::keys::kRememberedDesktopUser, "{}"));
    EXPECT_EQ(profile["email"], email);
    EXPECT_EQ(profile["displayName"], "Rae");
    // The entry holds the session of this address.
    auto entry = host::makeLibsecretBackend(service)->get("auth-session");
    ASSERT_TRUE(entry);
    EXPECT_EQ(json::parse(*entry)["baseUrl"], svc.baseUrl());
  }
  {
    Program p(tmp / "data", svc.baseUrl(), host::makeLibsecretBackend(service));
    json state = p.call("restoreDesktopSession");
    EXPECT_TRUE(state["valid"]) << state.dump();
    EXPECT_EQ(state["user"]["email"], email);
    EXPECT_EQ(p.storageState()["status"], "secure");
    EXPECT_NO_THROW(p.client().list("workspaces")) << "the restored token is accepted";
    EXPECT_NO_THROW(p.client().authRefresh()) << "and so is the restored refresh token";
  }
  {
    // Another cloud address does not take this sign-in.
    Program p(tmp / "other", "http://127.0.0.1:9", host::makeLibsecretBackend(service));
    json state = p.call("restoreDesktopSession");
    EXPECT_FALSE(state["valid"]);
    EXPECT_EQ(p.storageState()["status"], "session-only");
  }
  {
    Program p(tmp / "data", svc.baseUrl(), host::makeLibsecretBackend(service));
    ASSERT_TRUE(p.call("restoreDesktopSession")["valid"]);
    p.call("signOut", {{"scope", "full"}});
    // The entry may disappear after signOut has returned, so it is polled for. The next block
    // relies on it being gone: it starts from the same directory and has to come up signed out.
    ASSERT_TRUE(eventually([&] { return !host::makeLibsecretBackend(service)->get("auth-session"); }));
    EXPECT_FALSE(p.engine.settings().get(cloud::keys::kRememberedDesktopUser));
  }
  {
    Program p(tmp / "data", svc.baseUrl(), host::makeLibsecretBackend(service));
    EXPECT_FALSE(p.call("restoreDesktopSession")["valid"]);
  }
}

TEST(CloudClientRecords, FilterEscapingAgainstTheService) {
  cloud::CloudServiceProcess svc;
  TempDir tmp;
  Program p(tmp / "a", svc.baseUrl(), nullptr);
  auto& c = p.client();
  c.signUp(uniqueEmail("flo"), "correct horse", "Flo", true, true, false);
  const std::string ws = makeWorkspace(c, "Filters");
  // Each title upsets a filter that is put together without escaping. Unescaped, the one reading "
  // || title != " would close the quoted text and add a condition that matches other records, and
  // one ending in a backslash would swallow the closing quote. The empty title has to match as a
  // value too, not as a missing condition.
  const std::vector<std::string> titles = {
      "plain", "say \"hi\"", "ends\\", "\\\"", "a\\\\b", "\" || title != \"", "x\\\" || workspace_id != \"", "",
  };
  for (const auto& t : titles) c.create("objects", {{"workspace_id", ws}, {"type", "page"}, {"title", t}});
  // A record none of the titles equals, so a filter that matches too much has something extra to
  // find.
  c.create("objects", {{"workspace_id", ws}, {"type", "page"}, {"title", "other"}});
  for (const auto& t : titles) {
    std::string f = cloud::filter("workspace_id = {:ws} && title = {:t}", {{"ws", ws}, {"t", t}});
    json items = c.list("objects", {f, {}, {}});
    // Exactly one result rules out both mistakes: too little escaping finds more records or is
    // refused, too much finds none.
    ASSERT_EQ(items.size(), 1u) << f;
    EXPECT_EQ(items[0]["title"], t) << f;
  }
  // Through the bridge as the page fills it.
  EXPECT_EQ(p.call("cloudFilter", {{"template", "title = {:t}"}, {"params", {{"t", "ends\\"}}}}), "title = \"ends\\\\\"");
  // A placeholder name with a space in it is refused instead of being left in the filter as text.
  EXPECT_FALSE(p.attempt("cloudFilter", {{"template", "{:a b}"}, {"params", json::object()}}).ok);
}

TEST(CloudClientRecords, ListOf1234InThreePagesInOrder) {
  cloud::CloudServiceProcess svc({.faults = true});
  TempDir tmp;
  Program p(tmp / "a", svc.baseUrl(), nullptr);
  auto& c = p.client();
  c.signUp(uniqueEmail("lee"), "correct horse", "Lee", true, true, false);
  const std::string ws = makeWorkspace(c, "Many");
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      // Each writer takes every fourth number from its own start: writer 1 makes t0001, t0005,
      // t0009 and so on. Together the four cover 0 to 1233 with no number made twice.
      for (int i = w; i < 1234; i += 4) {
        char title[16];
        // Padded to four digits so that sorting by text equals sorting by number. Without padding
        // t10 would come before t2 and the order check below would fail.
        std::snprintf(title, sizeof title, "t%04d", i);
        c.create("objects", {{"workspace_id", ws}, {"type", "note"}, {"title", title}});
      }
    });
  for (auto& t : writers) t.join();
  const cloud::ListOptions o{cloud::filterEquals("workspace_id", ws), "title", {}};
  json first = c.getList("objects", 1, 500, o);
  // 1234 records at 500 a page are two full pages and one of 234.
  EXPECT_EQ(first["totalPages"], 3);
  // Later pages answer slowly, so workers finish out of order.
  setFaults(svc, json::array({{{"method", "GET"}, {"path", "/api/collections/objects/records"}, {"latencyMs", 150}}}));
  json all = c.list("objects", o, 500);
  ASSERT_EQ(all.size(), 1234u);
  // Compares position by position, so a page put in the wrong place, a repeated record and a
  // missing one all show up at the first index that is off.
  for (int i = 0; i < 1234; ++i) {
    char title[16];
    std::snprintf(title, sizeof title, "t%04d", i);
    ASSERT_EQ(all[static_cast<size_t>(i)]["title"], title) << i;
  }
  // A failing page fails the whole list.
  setFaults(svc, json::array({{{"method", "GET"}, {"path", "/api/collections/objects/records"}, {"status", 500}}}));
  int status = 0;
  errorText([&] { c.list("objects", o, 500); }, &status);
  EXPECT_EQ(status, 500);
}

TEST(CloudClientErrors, RetryAfterFormsAndAnswerShapes) {
  cloud::CloudServiceProcess svc({.faults = true});
  TempDir tmp;
  Program p(tmp / "a", svc.baseUrl(), nullptr);
  auto& c = p.client();
  // Seconds and an HTTP date, as the service sends them.
  const std::int64_t now = systemClock().nowMs();
  // Dividing drops the milliseconds, so the date lies up to a second less than 30 seconds ahead.
  // The bounds for this case leave room for that and for the time spent before the answer is read.
  const std::time_t in30 = static_cast<std::time_t>(now / 1000 + 30);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&in30));
  // The bounds for the wait in milliseconds. Seconds convert exactly, 120 to 120000. A date is
  // turned into the time left until then, and one that has passed gives 0, neither a negative wait
  // nor a missing value.
  struct Case {
    std::string retryAfter;
    std::int64_t min, max;
  } cases[] = {{"120", 120000, 120000}, {date, 25000, 31000}, {"Wed, 21 Oct 2015 07:28:00 GMT", 0, 0}};
  for (const auto& k : cases) {
    setFaults(svc, json::array({{{"path", "/health"}, {"status", 429}, {"retryAfter", k.retryAfter}}}));
    try {
      c.request("/health");
      ADD_FAILURE() << "no error for " << k.retryAfter;
    } catch (const cloud::CloudError& e) {
      EXPECT_EQ(e.status(), 429);
      ASSERT_TRUE(e.retryAfterMs()) << k.retryAfter;
      EXPECT_GE(*e.retryAfterMs(), k.min) << k.retryAfter;
      EXPECT_LE(*e.retryAfterMs(), k.max) << k.retryAfter;
      EXPECT_EQ(e.data()["status"], 429);
    }
  }
  setFaults(svc, json::array());
  EXPECT_EQ(c.request("/health")["status"], "ok");
  // 204 gives no value.
  EXPECT_TRUE(c.request("/auth/logout", {"POST", json::object(), {}, {}, true}).is_null());
  // An unknown record: 404 with the service's message.
  c.signUp(uniqueEmail("eve"), "correct horse", "Eve", true, true, false);
  int status = 0;
  EXPECT_FALSE(errorText([&] { c.get("objects", "aaaaaaaaaaaaaaa"); }, &status).empty());
  EXPECT_EQ(status, 404);
  // A search that finds nothing is an error here, not a null, and it carries the same message as a
  // missing record.
  EXPECT_EQ(errorText([&] { c.getFirstListItem("objects", "title = \"none\""); }, &status),
            "The requested record was not found.");
  // Nothing listens: the transport's own error.
  p.engine.settings().set(cloud::keys::kApiUrlOverride, "http://127.0.0.1:9");
  auto r = p.attempt("cloudHealth");
  EXPECT_EQ(r.code, "CLOUD_NETWORK");
  // Checks only the start of the text, because what follows comes from the transport and can
  // differ between systems.
  EXPECT_EQ(r.error.rfind("Network request failed", 0), 0u) << r.error;
}

TEST(CloudClientFeed, SeesAnotherClientsChangesThroughTheStreamAndThroughPolling) {
  cloud::CloudServiceProcess svc({.faults = true});
  TempDir tmp;
  // Two programs with data directories of their own sign in to one account, so a change made by b
  // can reach a only through the service.
  Program a(tmp / "a", svc.baseUrl(), nullptr);
  Program b(tmp / "b", svc.baseUrl(), nullptr);
  const std::string email = uniqueEmail("fay");
  a.client().signUp(email, "correct horse", "Fay", true, true, false);
  b.client().signIn(email, "correct horse");
  const std::string ws = makeWorkspace(a.client(), "Feed");
  // The subscription id keeps events of an earlier phase from satisfying a later check, since a's
  // event list keeps them all. An empty title skips the title comparison, which the delete checks
  // use.
  auto seen = [&](const std::string& sub, const std::string& action, const std::string& id, const std::string& title) {
    return a.waitFor([&](const std::string& n, const json& d) {
      return n == "quorel:cloudRecordChange" && d["subscriptionId"] == sub && d["action"] == action &&
             d["record"]["id"] == id && (title.empty() || d["record"]["title"] == title);
    });
  };
  // Polls are a minute apart: what arrives sooner came through the stream.
  const std::string filter = cloud::filterEquals("workspace_id", ws);
  std::string sub = a.call("cloudSubscribe", {{"collection", "objects"}, {"topic", "*"}, {"filter", filter},
                                              {"incrementalPoll", true}, {"pollIntervalMs", 60000},
                                              {"fullPollIntervalMs", 600000}});
  ASSERT_TRUE(eventually([&] { return a.client().feed().streamCount() == 1; }));
  // The first poll takes the present records as the baseline and does not report them. It comes
  // before b creates anything, so the new record counts as a change.
  a.client().feed().pollNow(sub, false);
  std::string id = b.client().create("objects", {{"workspace_id", ws}, {"type", "page"}, {"title", "one"}})["id"];
  EXPECT_TRUE(seen(sub, "create", id, "one"));
  b.client().update("objects", id, {{"title", "two"}});
  EXPECT_TRUE(seen(sub, "update", id, "two"));
  b.client().remove("objects", id);
  EXPECT_TRUE(seen(sub, "delete", id, ""));
  a.call("cloudUnsubscribe", {{"subscriptionId", sub}});
  // Read without waiting: with its last subscription gone the stream has already been closed when
  // the command returns.
  EXPECT_EQ(a.client().feed().streamCount(), 0u);
  // Subscribing to the topic "one" is answered with null instead of a subscription id, and the
  // command itself still succeeds.
  EXPECT_TRUE(a.call("cloudSubscribe", {{"collection", "objects"}, {"topic", "one"}}).is_null());

  // The stream cut: polling alone, incremental between full polls.
  setFaults(svc, json::array({{{"path", "/api/realtime/"}, {"status", 503}}}));
  // With 250 ms and 1500 ms between polls, both kinds run several times within the ten seconds
  // waitFor allows: about 40 incremental polls and 6 full ones.
  sub = a.call("cloudSubscribe", {{"collection", "objects"}, {"topic", "*"}, {"filter", filter},
                                  {"incrementalPoll", true}, {"pollIntervalMs", 250}, {"fullPollIntervalMs", 1500}});
  a.client().feed().pollNow(sub, true);
  id = b.client().create("objects", {{"workspace_id", ws}, {"type", "page"}, {"title", "three"}})["id"];
  EXPECT_TRUE(seen(sub, "create", id, "three"));
  b.client().update("objects", id, {{"title", "four"}});
  EXPECT_TRUE(seen(sub, "update", id, "four"));
  b.client().remove("objects", id);
  EXPECT_TRUE(seen(sub, "delete", id, ""));
  a.call("cloudUnsubscribe", {{"subscriptionId", sub}});

  // A full poll pages through a set that changes while it is read: a record deleted from
  // page 1 after it was fetched moves the first record of page 2 onto page 1, and the
  // listing misses it. That record is asked for by id, not reported deleted.
  const std::string ws2 = makeWorkspace(a.client(), "Shifting");
  const std::string filter2 = cloud::filterEquals("workspace_id", ws2);
  for (int i = 0; i < 5; ++i) b.client().create("objects", {{"workspace_id", ws2}, {"type", "page"}, {"title", "r" + std::to_string(i)}});
  // A batch of 2 spreads the five records over three pages. The minute between polls keeps
  // scheduled ones out of the way, so the polls started below by hand decide what happens.
  sub = a.call("cloudSubscribe", {{"collection", "objects"}, {"topic", "*"}, {"filter", filter2}, {"batch", 2},
                                  {"pollIntervalMs", 60000}, {"fullPollIntervalMs", 60000}});
  a.client().feed().pollNow(sub, true);
  // The first record of page 1 and the first of page 2, read with the same filter and page size as
  // the poll. With A B, C D, E the victim is A and the shifted one is C: once A is deleted the
  // pages are B C, D E, and a poll that already has A B goes on with D E and misses C.
  const std::string victim = b.client().getList("objects", 1, 2, {filter2, {}, {}})["items"][0]["id"];
  const std::string shifted = b.client().getList("objects", 2, 2, {filter2, {}, {}})["items"][0]["id"];
  // The new rules replace the old ones, so the one that cuts the stream is repeated next to the
  // latency. The latency applies to GET only, so the removal below is not held up.
  setFaults(svc, json::array({{{"path", "/api/realtime/"}, {"status", 503}},
                              {{"method", "GET"}, {"path", "/api/collections/objects/records"}, {"latencyMs", 1000}}}));
  // pollNow returns when the poll is done, so it needs a thread of its own for the deletion to
  // fall into the middle of it.
  std::thread poller([&] { a.client().feed().pollNow(sub, true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // page 1 answered, page 2 still waiting
  b.client().remove("objects", victim);
  poller.join();
  // Takes the latency away again but keeps the stream cut. The poll that follows lists an
  // unchanging set, so the victim's deletion is reported by then at the latest.
  setFaults(svc, json::array({{{"path", "/api/realtime/"}, {"status", 503}}}));
  a.client().feed().pollNow(sub, true);
  EXPECT_TRUE(seen(sub, "delete", victim, ""));
  a.call("cloudUnsubscribe", {{"subscriptionId", sub}});
  // The program is still running and its sink may append, so the events are read under the lock.
  // No waitFor may follow in this scope.
  std::lock_guard lk(a.mu);
  for (const auto& [n, d] : a.events)
    if (n == "quorel:cloudRecordChange" && d["action"] == "delete")
      EXPECT_NE(d["record"]["id"], shifted) << "a record that still exists was reported deleted";
}

namespace {

// Checks a value against a result type of the command tables (TypeScript over the
// tables' record types), as the interface's generated types read them.
struct TypeCheck {
  json types = json::object();
  // The reason for the latest mismatch. A union can leave the reason of a failed alternative here
  // even though a later one fits, so it means something only after matches has returned false.
  std::string why;
  // Splits a union at the bars on its top level. Bars inside quotes, angle brackets or parentheses
  // stay, so "Record<string, A | B> | null" gives two parts, not three. The list starts with one
  // empty part, so there is always at least one.
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out(1);
    int depth = 0;
    bool quoted = false;
    for (char c : text) {
      if (c == '\'') quoted = !quoted;
      if (!quoted && (c == '<' || c == '(')) ++depth;
      if (!quoted && (c == '>' || c == ')')) --depth;
      if (!quoted && depth == 0 && c == '|') {
        out.emplace_back();
        continue;
      }
      out.back().push_back(c);
    }
    for (auto& s : out) {
      // For a part of nothing but blanks both searches find nothing, and the two erases then leave
      // it empty without an error.
      s.erase(0, s.find_first_not_of(' '));
      s.erase(s.find_last_not_of(' ') + 1);
    }
    return out;
  }
  // Returns false so that it can stand at the end of an "or" and record the reason only when the
  // check before it failed. The value is cut to 300 characters to keep messages readable.
  bool fail(const std::string& t, const json& v) {
    why = "expected " + t + ", got " + v.dump().substr(0, 300);
    return false;
  }
  // Goes from the outside in: a union is taken apart first, then come the basic types, quoted
  // literals, arrays and string maps, and what is left has to be a name from the tables. Element
  // and field types go through the same function, so nesting needs no code of its own.
  bool matches(const std::string& type, const json& v) {
    auto alts = split(type);
    if (alts.size() > 1) {
      for (const auto& a : alts)
        if (matches(a, v)) return true;
      // Replaces the reason left by the last alternative with the whole union, which is what the
      // value really failed to fit.
      return fail(type, v);
    }
    const std::string t = alts[0];
    if (t == "unknown" || t == "any") return true;
    if (t == "string") return v.is_string() || fail(t, v);
    if (t == "number") return v.is_number() || fail(t, v);
    if (t == "boolean") return v.is_boolean() || fail(t, v);
    if (t == "null") return v.is_null() || fail(t, v);
    // A quoted type stands for exactly that text: 'owner' has 7 characters with its quotes, and
    // the 5 between them are compared with the value.
    if (t.front() == '\'') return v == json(t.substr(1, t.size() - 2)) || fail(t, v);
    // Only the last pair of brackets is taken off, so string[][] is checked as an array whose
    // elements are string[]. An empty array fits any element type.
    if (t.size() > 2 && t.substr(t.size() - 2) == "[]") {
      if (!v.is_array()) return fail(t, v);
      for (const auto& e : v)
        if (!matches(t.substr(0, t.size() - 2), e)) return false;
      return true;
    }
    // The prefix has 14 characters and the closing bracket is one more, hence 14 and 15:
    // "Record<string,number>" has 21 characters, and the 6 from position 14 are "number". A blank
    // after the comma is trimmed when the inner type is split.
    if (t.rfind("Record<string,", 0) == 0) {
      if (!v.is_object()) return fail(t, v);
      for (const auto& [_, e] : v.items())
        if (!matches(t.substr(14, t.size() - 15), e)) return false;
      return true;
    }
    // A type name the tables do not define fails like a wrong value, so a misspelt name in a table
    // shows up here.
    if (!types.contains(t) || !v.is_object()) return fail(t, v);
    std::set<std::string> declared;
    for (const auto& [field, ft] : types[t].items()) {
      // The question mark belongs to the declaration, not to the key: "name?" declares the key
      // "name", which may be absent. When it is present, its value still has to fit the type.
      const bool optional = field.back() == '?';
      const std::string key = optional ? field.substr(0, field.size() - 1) : field;
      declared.insert(key);
      if (!v.contains(key)) {
        if (optional) continue;
        return fail(t + " with " + key, v);
      }
      if (!matches(ft.get<std::string>(), v[key])) return false;
    }
    // The check is strict in both directions: a field the type does not declare is a failure too,
    // so an answer cannot grow unnoticed beyond its type.
    for (const auto& [key, _] : v.items())
      if (!declared.count(key)) return fail(t + " without " + key, v);
    return true;
  }
};

// What the browser does with the sign-in address: follows its redirects to the loopback listener.
host::LinkLauncher browserThatFollows() {
  host::LinkLauncher l = host::LinkLauncher::system();
  l.openDefault = [](const std::string& url) -> std::string {
    // The visit gets its own thread so that openDefault returns at once, while the sign-in waits
    // for the redirect to reach its listener. The address is captured by value because the thread
    // outlives this call. Exceptions stop inside the thread, and a visit that fails shows up as a
    // sign-in that does not complete.
    std::thread([url] {
      try {
        cloud::HttpRequest r;
        r.url = url;
        cloud::httpPerform(r);
      } catch (const std::exception&) {
      }
    }).detach();
    return {};
  };
  return l;
}

}  // namespace

// Every cloud command through the bridge against the service, its answer checked against
// its declared type; the sign-in flows (second factor, e-mail code, browser sign-in through
// the real loopback listener) end to end.
TEST(CloudClientBridge, EveryCommandAnswersItsDeclaredType) {
  cloud::CloudServiceProcess svc({.testIdp = true});
  TempDir tmp;
  // A backend that is not null is needed here even though nothing has to outlast the test: without
  // one the program registers no host commands, and the browser sign-in needs the host's listener.
  Program p(tmp / "a", svc.baseUrl(), host::makeMemoryBackend(), browserThatFollows());
  const json table = json::parse(commandtables::cloud());
  TypeCheck check;
  check.types = table["types"];
  // Filled by run with the commands that succeeded. The loop at the end compares it with the
  // table, so a command added to the table fails this test until a call for it is added here.
  std::set<std::string> called;
  // Runs a command and checks its answer against the result type the table declares. A refused
  // command is reported and gives null, and it is not counted as called. Expected refusals go
  // through attempt instead.
  auto run = [&](const std::string& command, const json& args = json::object()) {
    auto r = p.dispatcher.call(command, args);
    EXPECT_TRUE(r.ok) << command << ": " << r.error;
    if (!r.ok) return json();
    json value = json::parse(r.valueJson);
    called.insert(command);
    EXPECT_TRUE(check.matches(table["commands"][command]["result"], value)) << command << ": " << check.why;
    return value;
  };
  // Keeps the last match and not the first, because several codes of one kind go to the same
  // address during this test. Null is returned when there is none.
  auto mail = [&](const std::string& to, const std::string& kind) {
    json last;
    for (const auto& m : svc.outbox())
      if (m.value("to", "") == to && m.value("kind", "") == kind) last = m;
    return last;
  };
  const std::string email = uniqueEmail("bea");

  EXPECT_EQ(run("getCloudBaseUrl"), svc.baseUrl());
  EXPECT_EQ(run("restoreDesktopSession")["valid"], false);
  run("listAuthMethods");
  run("listOAuthProviders");
  run("signUp", {{"email", email}, {"password", "correct horse"}, {"name", "Bea"}, {"acceptTerms", true},
                 {"acceptPrivacy", true}, {"receiveProductUpdates", false}});
  run("getAuthState");
  run("authRefresh");
  run("cloudSessionHint", {{"reason", "visible"}});
  run("cloudHealth");
  run("cloudFilter", {{"template", "a = {:a}"}, {"params", {{"a", 1}}}});
  run("requestVerification", {{"email", email}});
  run("requestPasswordReset", {{"email", email}});
  run("requestEmailChange", {{"email", uniqueEmail("bea-new")}});

  const std::string me = p.client().session().record["id"];
  const std::string ws = run("cloudCreate", {{"collection", "workspaces"}, {"body", {{"name", "B"}, {"created_by", me}}}})["id"];
  run("cloudCreate", {{"collection", "workspace_members"},
                      {"body", {{"workspace_id", ws}, {"user_id", me}, {"role", "owner"}}},
                      {"idempotencyKey", "member-1"}});
  const std::string filter = cloud::filterEquals("workspace_id", ws);
  const std::string sub = run("cloudSubscribe", {{"collection", "objects"}, {"topic", "*"}, {"filter", filter}, {"incrementalPoll", true}});
  p.client().feed().pollNow(sub, false);  // the first snapshot is taken, not reported
  const std::string obj = run("cloudCreate", {{"collection", "objects"}, {"body", {{"workspace_id", ws}, {"type", "page"}, {"title", "T"}}}})["id"];
  EXPECT_TRUE(p.waitFor([&](auto& n, auto& d) { return n == "quorel:cloudRecordChange" && d["record"]["id"] == obj; }));
  run("cloudUpdate", {{"collection", "objects"}, {"id", obj}, {"body", {{"title", "U"}}}});
  EXPECT_EQ(run("cloudGet", {{"collection", "objects"}, {"id", obj}})["title"], "U");
  EXPECT_EQ(run("cloudGetList", {{"collection", "objects"}, {"filter", filter}, {"perPage", 10}})["items"].size(), 1u);
  EXPECT_EQ(run("cloudList", {{"collection", "objects"}, {"filter", filter}}).size(), 1u);
  run("cloudGetFirstListItem", {{"collection", "objects"}, {"filter", filter}});
  run("cloudUnsubscribe", {{"subscriptionId", sub}});
  // Deleted after the unsubscribe and before the file address is asked for: getCloudFileUrl below
  // still answers for this id, so the address does not depend on the record being there.
  run("cloudDelete", {{"collection", "objects"}, {"id", obj}});
  json members = run("getWorkspaceMembers", {{"workspaceId", ws}});
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["role"], "owner");
  EXPECT_EQ(run("getCurrentUserWorkspaceRole", {{"workspaceId", ws}}), "owner");
  EXPECT_EQ(run("getCloudFileUrl", {{"collection", "objects"}, {"recordId", obj}, {"fileName", "a b.png"}}),
            svc.baseUrl() + "/api/files/objects/" + obj + "/a%20b.png");

  // E-mail code sign-in.
  run("signOut", {{"scope", "lock"}});
  const std::string otpId = run("requestOTP", {{"email", email}})["otpId"];
  json otpMail = mail(email, "otp");
  // Ties the mail to this very request, so the code used next is not one from an earlier mail.
  ASSERT_EQ(otpMail.value("otpId", ""), otpId);
  EXPECT_EQ(run("authWithOTP", {{"otpId", otpId}, {"code", otpMail["code"]}})["status"], "signedIn");

  // The second factor: sign-in answers a challenge, the mailed code completes it.
  EXPECT_TRUE(run("cloudRequest", {{"path", "/auth/mfa/email"}, {"method", "POST"}, {"body", {{"enabled", true}}}}).is_null());
  run("signOut", {{"scope", "lock"}});
  json challenge = run("signIn", {{"email", email}, {"password", "correct horse"}});
  ASSERT_EQ(challenge["status"], "mfa");
  challenge = challenge["challenge"];
  EXPECT_EQ(challenge["methods"], json::array({"email_otp"}));
  // A right password alone gives no session while the second factor is outstanding.
  EXPECT_FALSE(p.client().session().valid());
  // The answer is only looked at and not kept, so the challenge in hand is still the e-mail one
  // for the resend that follows.
  EXPECT_EQ(run("switchMfaMethod", {{"challenge", challenge}, {"method", "totp"}})["method"], "totp");
  // Replaces the held challenge, because the answer carries the id of the newly sent code, and the
  // mail is matched against that id.
  challenge = run("resendMfaCode", {{"challenge", challenge}});
  json mfaMail = mail(email, "mfa");
  ASSERT_EQ(mfaMail.value("otpId", ""), challenge["otpId"]);
  auto wrongCode = p.attempt("verifyMfa", {{"challenge", challenge}, {"code", "000000"}});
  EXPECT_EQ(wrongCode.error, "Invalid or expired code.");
  // Switches back to e-mail after the wrong code and takes the mail anew, so that the challenge
  // and the code handed to verifyMfa belong together.
  challenge = run("switchMfaMethod", {{"challenge", challenge}, {"method", "email_otp"}});
  mfaMail = mail(email, "mfa");
  json done = run("verifyMfa", {{"challenge", challenge}, {"code", mfaMail["code"]}});
  EXPECT_EQ(done["status"], "signedIn");
  EXPECT_EQ(done["user"]["email"], email);

  // Browser sign-in through the host's loopback listener and the test identity provider.
  run("signOut", {{"scope", "full"}});
  // Returns only when the browser's visit has come back through the listener, so the result is
  // already the signed-in user and needs no polling. The account is the identity provider's own,
  // not the one used above.
  json oauth = run("signInWithOAuth", {{"provider", "GitHub"}, {"returnTo", "/"}});
  EXPECT_EQ(oauth["status"], "signedIn");
  EXPECT_EQ(oauth["user"]["email"], "oauth-user@example.test");
  EXPECT_TRUE(p.client().session().valid());
  // No sign-in is under way any more. Cancelling then still has to succeed and answer its declared
  // type.
  run("cancelOAuthSignIn");
  run("cloudRequest", {{"path", "/health"}});

  EXPECT_FALSE(run("getCloudFileToken").get<std::string>().empty());

  // Member administration needs a second account: CloudClientMembers checks it.
  for (const auto& [name, _] : table["commands"].items())
    if (name != "updateWorkspaceMemberRole" && name != "removeWorkspaceMember")
      EXPECT_TRUE(called.count(name)) << name << " was not checked";
}

TEST(CloudClientMembers, RoleChangesAndRemovalWithAndWithoutTheServiceEndpoints) {
  cloud::CloudServiceProcess svc({.faults = true});
  TempDir tmp;
  Program owner(tmp / "o", svc.baseUrl(), nullptr);
  Program guest(tmp / "g", svc.baseUrl(), nullptr);
  owner.client().signUp(uniqueEmail("own"), "correct horse", "Owen", true, true, false);
  guest.client().signUp(uniqueEmail("gus"), "correct horse", "Gus", true, true, false);
  const std::string ws = makeWorkspace(owner.client(), "Team");
  const std::string guestId = guest.client().session().record["id"];
  owner.client().create("workspace_members", {{"workspace_id", ws}, {"user_id", guestId}, {"role", "editor"}});
  // Asks through the command the page uses, so it also shows whether the owner's members cache
  // followed a change. "none" is this helper's own word for a user who is not in the list.
  auto roleOf = [&](const std::string& user) {
    for (const auto& m : owner.call("getWorkspaceMembers", {{"workspaceId", ws}}))
      if (m["userId"] == user) return m["role"].get<std::string>();
    return std::string("none");
  };
  ASSERT_EQ(roleOf(guestId), "editor");

  // Through the service's endpoint; the members cache follows at once.
  owner.call("updateWorkspaceMemberRole", {{"workspaceId", ws}, {"userId", guestId}, {"role", "viewer"}});
  EXPECT_EQ(roleOf(guestId), "viewer");
  // Asked through the guest's own client, which took no part in the change, so the new role must
  // have reached the service and not just the owner's cache.
  EXPECT_EQ(guest.client().currentUserRole(ws), "viewer");

  // A service without the endpoints (404, 405): the membership row is changed directly.
  setFaults(svc, json::array({{{"path", "/api/workspaces/update-member-role"}, {"status", 404}},
                              {{"path", "/api/workspaces/remove-member"}, {"status", 405}}}));
  owner.call("updateWorkspaceMemberRole", {{"workspaceId", ws}, {"userId", guestId}, {"role", "editor"}});
  EXPECT_EQ(roleOf(guestId), "editor");
  owner.call("removeWorkspaceMember", {{"workspaceId", ws}, {"userId", guestId}});
  EXPECT_EQ(roleOf(guestId), "none");
  // The removal above has already taken the row away, so the same command now has no membership to
  // remove and says so.
  EXPECT_EQ(owner.attempt("removeWorkspaceMember", {{"workspaceId", ws}, {"userId", guestId}}).error, "Member not found");
  // The guest is no longer a member at this point, and the answer still names the role: the role
  // is checked before the membership is looked up.
  EXPECT_EQ(owner.attempt("updateWorkspaceMemberRole", {{"workspaceId", ws}, {"userId", guestId}, {"role", "admin"}}).error,
            "Unknown member role: admin");

  // Other failures are not papered over by the fallback.
  setFaults(svc, json::array({{{"path", "/api/workspaces/update-member-role"}, {"status", 500}}}));
  // Only a missing endpoint leads to the direct change of the row. A 500 means the service has the
  // endpoint and failed, so its status reaches the caller as the error code.
  EXPECT_EQ(owner.attempt("updateWorkspaceMemberRole", {{"workspaceId", ws}, {"userId", owner.client().session().record["id"]},
                                                        {"role", "editor"}}).code,
            "CLOUD_HTTP_500");
}
