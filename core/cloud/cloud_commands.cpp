/*
 * Exposes the cloud client as named dispatcher commands and, in the other direction, lets the
 * client reach the host through commands on the same dispatcher. A handler unpacks its JSON
 * arguments, calls the client and answers JSON, with null where there is nothing to return.
 * DispatcherHostPort turns the client's secure-store, OAuth and browser needs into host commands,
 * while a sink passes the host's OAuth callback event to the client. Change-feed records leave
 * through the event bus, not through a command's answer. Dispatcher, client and bus are held by
 * reference or raw pointer, so they must outlive what is wired here.
 */
#include "core/cloud/cloud_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/events.hpp"

#include <future>
#include <set>
#include "core/bridge/dispatcher.hpp"
#include "core/cloud/change_feed.hpp"
#include "core/cloud/client.hpp"
#include "core/cloud/filter.hpp"
#include "core/cloud/host_port.hpp"

namespace quorel::cloud {

namespace {

// A missing key reads as an empty string, the same value CloudClient uses as its default for
// arguments such as fields and idempotencyKey.
std::string optStr(const Json& a, const char* key) { return optString(a, key).value_or(""); }

// Reads a number through double and cuts the fraction toward zero, so 2.9 gives 2. A missing key,
// null or a string such as "2" gives the fallback; zero and negative numbers pass through.
int optInt(const Json& a, const char* key, int fallback) {
  auto it = a.find(key);
  return it != a.end() && it->is_number() ? static_cast<int>(it->get<double>()) : fallback;
}

// Filled by position: the order must stay that of ListOptions' fields. All three are strings, so a
// swap would still compile.
ListOptions listOptions(const Json& a) { return {optStr(a, "filter"), optStr(a, "sort"), optStr(a, "fields")}; }

// The host's commands run on the dispatcher's workers: a call made from a worker waits for
// another worker, which the dispatcher has several of.
class DispatcherHostPort final : public HostPort {
 public:
  explicit DispatcherHostPort(Dispatcher& d) : d_(d) {}
  // Looks for the handler without running it, so a host that lacks the command gives false here
  // instead of the exception call() throws.
  bool hasSecureStore() override { return d_.hasHandler("host_secure_store_get"); }
  // Only a JSON true counts; null, a number or a text answer means not supported.
  bool secureStoreSupported() override { return call("host_secure_store_supported", Json::object()) == true; }
  std::optional<std::string> secureStoreGet(const std::string& key) override {
    Json v = call("host_secure_store_get", Json{{"key", key}});
    // An empty string is still a stored value and is returned; any answer that is not a string
    // means there is no entry.
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  }
  void secureStoreSet(const std::string& key, const std::string& value) override {
    call("host_secure_store_set", Json{{"key", key}, {"value", value}});
  }
  void secureStoreDelete(const std::string& key) override { call("host_secure_store_delete", Json{{"key", key}}); }
  bool hasOAuthListener() override { return d_.hasHandler("host_start_desktop_oauth_callback"); }
  std::string startOAuthCallback(const std::string& provider) override {
    Json v = call("host_start_desktop_oauth_callback", Json{{"provider", provider}});
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  void openExternalUrl(const std::string& url) override { call("host_open_external_url", Json{{"url", url}}); }

 private:
  // Turns both ways a host command can fail, no handler or a result that is not ok, into an
  // EngineError, so the methods above pass failures on without checks of their own. The host's
  // error text and code are kept for whoever catches it.
  Json call(const char* command, const Json& args) {
    if (!d_.hasHandler(command)) throw EngineError(std::string("The host does not offer ") + command + ".");
    CommandResult r = d_.call(command, args);
    if (!r.ok) throw EngineError(r.error, r.code);
    return parseJson(r.valueJson);
  }
  Dispatcher& d_;
};

}  // namespace

// The sink keeps a plain pointer to the client, so the caller must remove it by the returned id
// before the client is destroyed.
int connectHost(Dispatcher& d, CloudClient& client) {
  CloudClient* c = &client;
  int sink = d.addSink([c](const std::string& name, const std::string& payload) {
    if (name != "quorel-desktop-oauth-callback") return;
    // A payload that is not a JSON object is dropped here, so a malformed event never reaches a
    // waiting sign-in.
    Json p = parseJsonOrDiscarded(payload);
    if (p.is_object()) c->deliverOAuthCallback(p);
  });
  // Set after the sink is in place: setHost may start work at once, and no callback can then
  // arrive before something listens for it.
  client.setHost(std::make_shared<DispatcherHostPort>(d));
  return sink;
}

// Each handler copies the function that yields the client and calls it per command, so registering
// does not need the client yet. Fields read as a["name"] must be present, since a const nlohmann
// object does not handle a missing key; optional ones go through helpers such as optStr and
// optInt.
void registerCloudCommands(Dispatcher& d, const CloudServices& s) {
  auto c = s.client;
  d.on("getCloudBaseUrl", [c](const Json&) { return Json(c().baseUrl()); });
  d.on("getAuthState", [c](const Json&) { return c().authState(); });
  d.on("restoreDesktopSession", [c](const Json&) { return c().restoreDesktopSession(); });
  d.on("signIn", [c](const Json& a) {
    return c().signIn(a["email"], a["password"], optBool(a, "keepStorageTier")).toJson();
  });
  d.on("signUp", [c](const Json& a) {
    return c().signUp(a["email"], a["password"], a["name"], a["acceptTerms"], a["acceptPrivacy"],
                      a["receiveProductUpdates"])
        .toJson();
  });
  d.on("verifyMfa", [c](const Json& a) { return c().verifyMfa(a["challenge"], a["code"]).toJson(); });
  d.on("resendMfaCode", [c](const Json& a) { return c().resendMfaCode(a["challenge"]); });
  d.on("switchMfaMethod", [c](const Json& a) { return c().switchMfaMethod(a["challenge"], a["method"]); });
  d.on("requestOTP", [c](const Json& a) { return c().requestOtp(a["email"]); });
  d.on("authWithOTP", [c](const Json& a) {
    return c().authWithOtp(a["otpId"], a["code"], optStr(a, "mfaId")).toJson();
  });
  d.on("requestPasswordReset", [c](const Json& a) {
    c().requestSimple("/auth/request-password-reset", a["email"]);
    return Json();
  });
  d.on("requestVerification", [c](const Json& a) {
    c().requestSimple("/auth/request-verification", a["email"]);
    return Json();
  });
  d.on("requestEmailChange", [c](const Json& a) {
    c().requestSimple("/auth/request-email-change", a["email"]);
    return Json();
  });
  // A fixed answer that makes no request; OAuth providers are asked for separately through
  // listOAuthProviders.
  d.on("listAuthMethods", [](const Json&) { return Json{{"password", {{"enabled", true}}}}; });
  d.on("listOAuthProviders", [c](const Json&) { return c().listOAuthProviders(); });
  d.on("signInWithOAuth", [c](const Json& a) {
    return c().signInWithOAuth(a["provider"], optStr(a, "returnTo")).toJson();
  });
  d.on("cancelOAuthSignIn", [c](const Json&) {
    c().cancelOAuthSignIn();
    return Json();
  });
  // The refreshed session record is dropped and the public state is answered instead, which keeps
  // the tokens inside the engine.
  d.on("authRefresh", [c](const Json&) {
    c().authRefresh();
    return c().authState();
  });
  d.on("signOut", [c](const Json& a) {
    c().signOut(a["scope"]);
    return Json();
  });
  d.on("cloudSessionHint", [c](const Json& a) {
    c().sessionHint(a["reason"]);
    return Json();
  });
  d.on("cloudRequest", [c](const Json& a) {
    RequestOptions o;
    o.method = optStr(a, "method").empty() ? "GET" : optStr(a, "method");
    static const std::set<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
    // The match is exact and case-sensitive: "get" is refused, while a missing or empty method has
    // already become GET.
    if (!methods.count(o.method)) throw EngineError("Unsupported method: " + o.method);
    // A missing or null body sends none. A string goes out as is, so "hi" is sent without quotes,
    // and any other value is sent as its JSON text.
    if (auto b = a.find("body"); b != a.end() && !b->is_null()) {
      if (b->is_string())
        o.rawBody = b->get<std::string>();
      else
        o.body = *b;
    }
    if (auto k = optStr(a, "idempotencyKey"); !k.empty()) o.headers.emplace_back("Idempotency-Key", k);
    return c().request(a["path"], o);
  });
  d.on("cloudHealth", [c](const Json&) { return c().request("/health"); });
  // Works locally: it fills the template's placeholders with escaped values and makes no request.
  d.on("cloudFilter", [](const Json& a) { return Json(filter(a["template"].get<std::string>(), a["params"])); });
  d.on("cloudGetList", [c](const Json& a) {
    return c().getList(a["collection"], optInt(a, "page", 1), optInt(a, "perPage", 30), listOptions(a));
  });
  d.on("cloudList", [c](const Json& a) { return c().list(a["collection"], listOptions(a), optInt(a, "batch", 500)); });
  d.on("cloudGet", [c](const Json& a) { return c().get(a["collection"], a["id"], optStr(a, "fields")); });
  d.on("cloudGetFirstListItem", [c](const Json& a) { return c().getFirstListItem(a["collection"], a["filter"]); });
  d.on("cloudCreate", [c](const Json& a) { return c().create(a["collection"], a["body"], optStr(a, "idempotencyKey")); });
  d.on("cloudUpdate", [c](const Json& a) {
    return c().update(a["collection"], a["id"], a["body"], optStr(a, "idempotencyKey"));
  });
  d.on("cloudDelete", [c](const Json& a) {
    c().remove(a["collection"], a["id"], optStr(a, "idempotencyKey"));
    return Json();
  });
  EventBus* bus = s.bus;
  d.on("cloudSubscribe", [c, bus](const Json& a) -> Json {
    // Only the whole collection is a topic.
    if (a["topic"] != "*") return Json();
    FeedOptions o;
    o.filter = optStr(a, "filter");
    o.batch = optInt(a, "batch", 500);
    // Set only when the caller sent the key, so that FeedOptions keeps its own default otherwise.
    // The 5000 applies only to a value that is present but not a number.
    if (a.contains("pollIntervalMs")) o.pollIntervalMs = optInt(a, "pollIntervalMs", 5000);
    if (a.contains("fullPollIntervalMs")) o.fullPollIntervalMs = optInt(a, "fullPollIntervalMs", 5000);
    o.incrementalPoll = optBool(a, "incrementalPoll");
    o.skipInitialSnapshot = optBool(a, "skipInitialSnapshot");
    const std::string collection = a["collection"];
    // Shared because the id is known only once subscribe returns, while the callback that reads it
    // is handed over before that and outlives this handler.
    auto id = std::make_shared<std::string>();
    auto ready = std::make_shared<std::promise<void>>();
    auto readyF = ready->get_future().share();
    *id = c().feed().subscribe(collection, o, [bus, id, collection, readyF](const std::string& action, const Json& record) {
      // An event can arrive on a feed thread before the id is written. Waiting here holds it back
      // until then, so no event goes out with an empty subscriptionId; once the promise is set,
      // the wait returns at once.
      readyF.wait();
      if (bus)
        bus->emit("quorel:cloudRecordChange",
                  Json{{"subscriptionId", *id}, {"collection", collection}, {"action", action}, {"record", record}});
    });
    // Must come after the assignment to *id: setting the promise is what makes the written id
    // visible to the waiting callbacks.
    ready->set_value();
    return Json(*id);
  });
  d.on("cloudUnsubscribe", [c](const Json& a) {
    c().feed().unsubscribe(a["subscriptionId"]);
    return Json();
  });
  d.on("getWorkspaceMembers", [c](const Json& a) { return c().workspaceMembers(a["workspaceId"]); });
  d.on("getCurrentUserWorkspaceRole", [c](const Json& a) { return c().currentUserRole(a["workspaceId"]); });
  d.on("updateWorkspaceMemberRole", [c](const Json& a) {
    c().updateMemberRole(a["workspaceId"], a["userId"], a["role"]);
    return Json();
  });
  d.on("removeWorkspaceMember", [c](const Json& a) {
    c().removeMember(a["workspaceId"], a["userId"]);
    return Json();
  });
  d.on("getCloudFileToken", [c](const Json&) { return Json(c().fileToken()); });
  d.on("getCloudFileUrl", [c](const Json& a) {
    return Json(c().fileUrl(a["collection"], a["recordId"], a["fileName"], optBool(a, "protected")));
  });
}

}  // namespace quorel::cloud
