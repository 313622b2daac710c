/*
 * Talks to the cloud service for the rest of the program: records, sign-in, session refresh,
 * members and file access. Requests share one path that adds the token, applies the time limit and
 * turns bad statuses into errors. Sessions are held in memory by base URL, and a change to one is
 * passed on to the event bus, secure storage, the refresh schedule and the change feed. Secure
 * storage is used on a single queue, so saves happen in order, while a keeper thread refreshes
 * tokens when they fall due. Concurrent refreshes join one request, as do concurrent file token
 * fetches.
 */
#include "core/cloud/client.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

#include "core/base/base.hpp"
#include "core/cloud/change_feed.hpp"
#include "core/cloud/error.hpp"
#include "core/cloud/filter.hpp"
#include "core/cloud/host_port.hpp"
#include "core/cloud/http.hpp"
#include "core/cloud/url.hpp"
#include "core/store/settings_store.hpp"

namespace quorel::cloud {

namespace {

constexpr const char* kStatusUnavailableText =
    "Secure desktop sign-in storage isn't available right now. Quorel will keep this sign-in only for the current app "
    "session.";
constexpr const char* kInvalidStoredSession =
    "Quorel could not read the remembered desktop sign-in because the stored session payload was invalid.";
constexpr const char* kRestoreFailed = "Quorel could not restore the remembered desktop sign-in from secure storage.";
constexpr const char* kNoRefreshTokenText =
    "Quorel couldn't securely remember this desktop sign-in because the current session is missing a refresh token.";
constexpr const char* kStoreFailed = "Quorel could not store the desktop sign-in in secure storage.";
constexpr const char* kClearFailed = "Quorel could not clear the remembered desktop sign-in from secure storage.";
// How long a fetched file token is reused, measured on the device's clock from the moment the
// answer arrived.
constexpr std::int64_t kFileTokenTtlMs = 90'000;

// Reads a text field from JSON of unknown shape. A non-object, a missing key and a value of
// another type all give an empty string, which callers treat as absent.
std::string str(const Json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Base64 for use in URLs: "+" becomes "-", "/" becomes "_" and the padding goes. 32 bytes give 44
// characters of plain base64, and 43 after the trailing "=" is dropped.
std::string base64Url(std::string_view bytes) {
  std::string s = base64Encode(bytes);
  for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The name is placed in a URL path without encoding, so anything that is not a plain identifier is
// refused here.
void checkCollection(const std::string& name) {
  if (!isFilterIdentifier(name)) throw EngineError("Invalid collection name: " + name);
}

std::string recordsPath(const std::string& collection) {
  checkCollection(collection);
  return "/api/collections/" + collection + "/records";
}

}  // namespace

// Either the user or the challenge is filled and the other is null, so a reader can go by the
// status alone.
Json SignInResult::toJson() const {
  return Json{{"status", mfa ? "mfa" : "signedIn"},
              {"user", mfa ? Json() : publicUser(user)},
              {"challenge", mfa ? challenge : Json()}};
}

// Sets up the queue and the feed, moves old stored sessions into memory and starts the keeper
// thread last, when the sessions it may refresh are in place.
CloudClient::CloudClient(CloudContext context) : ctx_(std::move(context)) {
  if (ctx_.defaultBaseUrl.empty()) ctx_.defaultBaseUrl = kDefaultBaseUrl;
  persistQueue_ = std::make_unique<SerialExecutor>();
  feed_ = std::make_unique<ChangeFeed>(*this);
  // A session an older build kept in the settings table moves to memory: tokens have no
  // place in a table every page can read.
  if (ctx_.settings) {
    for (const auto& key : ctx_.settings->keys()) {
      if (key.rfind(keys::kAuthStorePrefix, 0) != 0) continue;
      // What follows the prefix in the key is the base URL the session belongs to.
      std::string base = key.substr(std::string(keys::kAuthStorePrefix).size());
      Json v = parseJsonOrDiscarded(ctx_.settings->getOr(key, ""));
      if (v.is_object()) {
        SessionRecord r{str(v, "token"), str(v, "refreshToken"), v.value("record", Json())};
        if (r.valid()) sessions_[base] = r;
      }
      // Removed even when the value cannot be used, so no token text stays behind in the table.
      ctx_.settings->remove(key);
    }
  }
  if (ctx_.keepSessionInBackground) keeper_ = std::thread([this] { keeperLoop(); });
}

CloudClient::~CloudClient() {
  // The host's dispatcher may already be gone: queued saves find no host.
  {
    std::lock_guard lk(mu_);
    host_.reset();
  }
  // Wakes a sign-in that is still waiting for the browser, so it does not sit out its whole
  // timeout.
  cancelOAuthSignIn();
  feed_.reset();
  {
    std::lock_guard lk(keepMu_);
    // Set under the keeper's mutex, so the thread cannot miss it between checking the flag and
    // starting to wait.
    stop_ = true;
  }
  keepCv_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  // Goes after the keeper has been joined, because a refresh on that thread can still post a save
  // here.
  persistQueue_.reset();
}

// Stores the host and, the first time one with a secure store appears, queues the restore of the
// remembered session. The restore runs on the persist queue, so saves posted later are carried out
// after it.
void CloudClient::setHost(std::shared_ptr<HostPort> host) {
  {
    std::lock_guard lk(mu_);
    host_ = std::move(host);
  }
  auto h = this->host();
  if (h && h->hasSecureStore()) {
    std::lock_guard lk(restoreMu_);
    // The future doubles as the "already started" mark, so setting a host again does not restore
    // twice.
    if (!restored_) {
      auto done = std::make_shared<std::promise<void>>();
      restored_ = done->get_future().share();
      persistQueue_->post([this, done] {
        restoreNow();
        done->set_value();
      });
    }
  }
}

// Drops the host first, so that saves still in the queue find none and return; draining then waits
// for one that had already picked it up.
void CloudClient::disconnectHost() {
  {
    std::lock_guard lk(mu_);
    host_.reset();
  }
  cancelOAuthSignIn();
  persistQueue_->drain();
}

std::shared_ptr<HostPort> CloudClient::host() const {
  std::lock_guard lk(mu_);
  return host_;
}

// The overrides are read from the settings on each call, so a changed address applies to the very
// next request. It also selects another session, since sessions are stored by address.
std::string CloudClient::baseUrl() const {
  std::optional<std::string> override, source;
  if (ctx_.settings) {
    override = ctx_.settings->get(keys::kApiUrlOverride);
    source = ctx_.settings->get(keys::kApiUrlOverrideSource);
  }
  return resolveBaseUrl(override, source, ctx_.desktopHost, ctx_.defaultBaseUrl);
}

// Returns a copy for the current base URL, or an empty record. Sessions of other addresses stay in
// memory and are found again when the address is switched back.
SessionRecord CloudClient::session() const {
  std::string base = baseUrl();
  std::lock_guard lk(mu_);
  auto it = sessions_.find(base);
  return it == sessions_.end() ? SessionRecord{} : it->second;
}

// Builds the picture of the session that is sent out with auth events. It holds the public user
// and the expiry but no token, and tells only whether a refresh token exists.
Json CloudClient::authState() const {
  std::string base = baseUrl();
  SessionRecord s = session();
  auto exp = jwtExpiry(s.token);
  bool loading = false;
  {
    auto* self = const_cast<CloudClient*>(this);
    std::lock_guard lk(self->restoreMu_);
    // A wait of zero only asks whether the restore has finished; nothing blocks here.
    loading = restored_ && restored_->wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }
  return Json{{"baseUrl", base},
              {"valid", s.valid()},
              {"user", s.valid() ? publicUser(s.record) : Json()},
              {"superuser", s.superuser()},
              {"expiresAt", exp ? Json(*exp * 1000) : Json()},
              {"hasRefreshToken", !s.refreshToken.empty()},
              {"loading", loading}};
}

// --- requests ---

namespace {
// The end set by the innermost RequestDeadline of this thread.
thread_local std::optional<std::chrono::steady_clock::time_point> tDeadline;
}  // namespace

// Limits nest and can only get tighter: inside a limit of 400 ms, asking for 1000 ms keeps the
// 400. A negative limit counts as 0, so the next request fails at once.
RequestDeadline::RequestDeadline(long withinMs) : previous_(tDeadline) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0L, withinMs));
  if (!tDeadline || end < *tDeadline) tDeadline = end;
}

// Puts back the limit that was in force before. The objects therefore have to end in reverse order
// and on the thread that made them, as local variables do.
RequestDeadline::~RequestDeadline() { tDeadline = previous_; }

// The one way out to the service. A status outside 200 to 299 is thrown as an error, 204 gives
// null, and a body that is not JSON comes back as a string, so callers check the shape before they
// use it.
Json CloudClient::request(const std::string& path, const RequestOptions& o) {
  const std::string base = baseUrl();
  HttpRequest r;
  r.method = o.method;
  r.url = joinUrl(base, path);
  r.timeoutMs = ctx_.requestTimeoutMs;
  if (tDeadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*tDeadline - std::chrono::steady_clock::now()).count();
    // A limit that is used up fails without sending anything, with the code of a network failure
    // rather than a service status.
    if (left <= 0) throw EngineError("Network request timed out", "CLOUD_NETWORK");
    // The rest of the limit can shorten the configured timeout but not lengthen it.
    r.timeoutMs = std::min<long>(r.timeoutMs, static_cast<long>(left));
  }
  bool hasContentType = false, hasAuth = false;
  for (const auto& [k, v] : o.headers) {
    // Names are compared in lower case, so a caller's own "Content-Type" or "Authorization" keeps
    // the default one from being added beside it.
    std::string lk = k;
    std::transform(lk.begin(), lk.end(), lk.begin(), ::tolower);
    hasContentType = hasContentType || lk == "content-type";
    hasAuth = hasAuth || lk == "authorization";
    r.headers.emplace_back(k, v);
  }
  if (o.body || o.rawBody) {
    if (!hasContentType && o.body) r.headers.emplace_back("content-type", "application/json");
    // A raw body wins over a JSON one and gets no content type from here, unless a JSON body is
    // given as well.
    r.body = o.rawBody ? *o.rawBody : jsStringify(*o.body);
  }
  if (o.withToken && !hasAuth) {
    std::string token;
    {
      std::lock_guard lk(mu_);
      // Looked up with the base used for the URL above, not read again, so a token is not sent to
      // another address when the setting changes in between.
      if (auto it = sessions_.find(base); it != sessions_.end()) token = it->second.token;
    }
    if (!token.empty()) r.headers.emplace_back("authorization", "Bearer " + token);
  }
  HttpResponse resp = httpPerform(r);
  if (resp.status < 200 || resp.status > 299) throw errorFromResponse(resp, ctx_.clock->nowMs());
  if (resp.status == 204) return Json();
  Json value = parseJsonOrDiscarded(resp.body);
  if (value.is_discarded()) return Json(resp.body);
  return value;
}

// --- records ---

Json CloudClient::getList(const std::string& collection, int page, int perPage, const ListOptions& o) {
  // Pages count from 1. Empty options are left out of the query instead of being sent as empty
  // values.
  std::vector<std::pair<std::string, std::string>> q{{"page", std::to_string(page)}, {"perPage", std::to_string(perPage)}};
  if (!o.filter.empty()) q.emplace_back("filter", o.filter);
  if (!o.sort.empty()) q.emplace_back("sort", o.sort);
  if (!o.fields.empty()) q.emplace_back("fields", o.fields);
  Json answer = request(recordsPath(collection) + queryString(q));
  // An answer without items is an error rather than an empty list; otherwise the change feed could
  // take a malformed answer for a collection whose records are all gone.
  if (!answer.is_object() || !answer.contains("items") || !answer["items"].is_array())
    throw CloudError(500, "QuorelCloud list response did not include items.");
  return answer;
}

// Reads the whole collection. The first page is fetched alone because it tells how many there are;
// the rest are fetched in parallel and put together in page order.
Json CloudClient::list(const std::string& collection, const ListOptions& o, int batch) {
  batch = std::max(1, batch);
  Json first = getList(collection, 1, batch, o);
  int totalPages = first.value("totalPages", 1);
  Json items = first["items"];
  if (totalPages <= 1) return items;
  // Pages 2..totalPages on 6 workers, each taking the next page number in turn.
  std::vector<Json> pages(static_cast<size_t>(totalPages + 1));
  std::atomic<int> next{2};
  std::mutex errMu;
  std::exception_ptr error;
  // The limit is stored per thread, so it is handed to each worker; without this the later pages
  // would ignore the caller's deadline.
  const auto deadline = tDeadline;
  auto work = [&] {
    tDeadline = deadline;
    for (;;) {
      {
        std::lock_guard lk(errMu);
        // After one page has failed no worker starts another; pages already under way are allowed
        // to finish.
        if (error) return;
      }
      int p = next.fetch_add(1);
      if (p > totalPages) return;
      try {
        pages[static_cast<size_t>(p)] = getList(collection, p, batch, o)["items"];
      } catch (...) {
        std::lock_guard lk(errMu);
        // Only the first error is kept, and it is rethrown once all workers have ended.
        if (!error) error = std::current_exception();
      }
    }
  };
  std::vector<std::thread> workers;
  // No more workers than pages left: 4 pages in total start 3 workers, which take pages 2, 3 and 4
  // and stop when they draw 5.
  for (int i = 0; i < std::min(6, totalPages - 1); ++i) workers.emplace_back(work);
  // The workers use this function's local variables by reference, so they must all be joined
  // before it returns or throws.
  for (auto& t : workers) t.join();
  if (error) std::rethrow_exception(error);
  for (int p = 2; p <= totalPages; ++p)
    for (auto& item : pages[static_cast<size_t>(p)]) items.push_back(std::move(item));
  return items;
}

Json CloudClient::get(const std::string& collection, const std::string& id, const std::string& fields) {
  std::string path = recordsPath(collection) + "/" + encodeUriComponent(id);
  if (!fields.empty()) path += queryString({{"fields", fields}});
  return request(path);
}

Json CloudClient::getFirstListItem(const std::string& collection, const std::string& filter) {
  Json page = getList(collection, 1, 1, {filter, {}, {}});
  // No match is raised as a 404, so callers can handle it like a record asked for by an unknown
  // id.
  if (page["items"].empty()) throw CloudError(404, "The requested record was not found.");
  return page["items"][0];
}

namespace {
// Builds the options of a write. The key lets the service recognise a repeated request; it is sent
// only when the caller supplies one.
RequestOptions withKey(const std::string& method, std::optional<Json> body, const std::string& idempotencyKey) {
  RequestOptions o;
  o.method = method;
  o.body = std::move(body);
  if (!idempotencyKey.empty()) o.headers.emplace_back("Idempotency-Key", idempotencyKey);
  return o;
}
}  // namespace

Json CloudClient::create(const std::string& collection, const Json& body, const std::string& idempotencyKey) {
  if (collection == "users") {
    // Accounts are made by registration, never through the records API.
    Json answer = request("/auth/register", withKey("POST", body, idempotencyKey));
    // The account is taken from "user", or from "record" when the answer has no such field.
    return answer.is_object() && answer.contains("user") ? answer["user"] : answer.value("record", Json());
  }
  return request(recordsPath(collection), withKey("POST", body, idempotencyKey));
}

Json CloudClient::update(const std::string& collection, const std::string& id, const Json& body,
                         const std::string& idempotencyKey) {
  return request(recordsPath(collection) + "/" + encodeUriComponent(id), withKey("PATCH", body, idempotencyKey));
}

void CloudClient::remove(const std::string& collection, const std::string& id, const std::string& idempotencyKey) {
  request(recordsPath(collection) + "/" + encodeUriComponent(id), withKey("DELETE", std::nullopt, idempotencyKey));
}

// --- session ---

void CloudClient::saveSession(const std::string& base, SessionRecord record) {
  {
    // A record with no token, no refresh token and no user is how sign-out is expressed, and it
    // erases the entry. The lock ends before the call below, because building the auth state takes
    // mu_ again.
    std::lock_guard lk(mu_);
    if (record.token.empty() && !record.record.is_object() && record.refreshToken.empty())
      sessions_.erase(base);
    else
      sessions_[base] = record;
  }
  sessionChanged(base, record);
}

// Tells everyone who depends on the session about a change: listeners on the bus, secure storage,
// the keeper's schedule and the feed's streams.
void CloudClient::sessionChanged(const std::string& base, const SessionRecord& record) {
  if (ctx_.bus) ctx_.bus->emit("quorel:cloudAuthChanged", authState());
  auto h = host();
  // The task carries its own copy of the record, so each queued save writes the change it was made
  // for, even if another has followed.
  if (h && h->hasSecureStore()) persistQueue_->post([this, base, record] { persist(base, record); });
  // A session that is not valid clears the due time, which leaves the keeper asleep until the next
  // sign-in.
  schedule(record.valid() ? std::optional<std::int64_t>(nextRefreshAtMs(record.token, ctx_.clock->nowMs()))
                          : std::nullopt);
  feed_->sessionChanged();
}

// Records how the sign-in is being kept, both as a setting that can be read later and as an event.
// A null message means there is nothing to tell the user.
void CloudClient::setStorageStatus(const std::string& status, const std::optional<std::string>& message) {
  Json state = {{"status", status}, {"message", message ? Json(*message) : Json()}, {"updatedAt", ctx_.clock->nowIso()}};
  if (ctx_.settings) ctx_.settings->set(keys::kDesktopAuthStorageState, jsStringify(state));
  if (ctx_.bus) ctx_.bus->emit("quorel:desktopAuthStorageChanged", state);
}

// Runs on the persist queue, one change at a time, in the order the changes happened.
void CloudClient::persist(const std::string& base, const SessionRecord& s) {
  auto h = host();
  // Without a host there is nowhere to save; this is the normal end of saves still queued at
  // shutdown.
  if (!h) return;
  // Remembers who was signed in, without any token, so the name and address can still be shown
  // later. An empty record skips this, so signing out does not wipe it from here.
  if (ctx_.settings && s.record.is_object()) {
    std::string id = str(s.record, "id"), email = str(s.record, "email");
    std::string name = str(s.record, "name");
    if (name.empty()) name = str(s.record, "displayName");
    if (!id.empty() && !email.empty())
      ctx_.settings->set(keys::kRememberedDesktopUser,
                         jsStringify(Json{{"userId", id},
                                          {"email", email},
                                          {"displayName", name.empty() ? Json() : Json(name)},
                                          {"savedAt", ctx_.clock->nowIso()}}));
  }
  try {
    // A check that throws is handled like one that answers no: the session then lives in memory
    // only.
    if (!h->secureStoreSupported()) {
      setStorageStatus("unavailable", kStatusUnavailableText);
      return;
    }
  } catch (const std::exception& e) {
    setStorageStatus("unavailable", kStatusUnavailableText);
    return;
  }
  // Removes the stored entry and reports that the sign-in lasts for this session only, with an
  // optional reason. An error without text falls back to a fixed message.
  auto clear = [&](const std::optional<std::string>& message) {
    try {
      h->secureStoreDelete(keys::kAuthSessionEntry);
      setStorageStatus("session-only", message);
    } catch (const std::exception& e) {
      setStorageStatus("failed", *e.what() ? e.what() : kClearFailed);
    }
  };
  // A signed-out or incomplete session also removes what was stored, so the next start does not
  // bring it back.
  if (s.token.empty() || !s.record.is_object()) return clear(std::nullopt);
  // Without a refresh token the session could not be renewed after a restart, so it is not stored,
  // and an older entry is removed too.
  if (s.refreshToken.empty()) return clear(std::string(kNoRefreshTokenText));
  // The address is saved with the tokens so that a restore can tell whether they belong to the
  // service in use.
  Json entry = {{"baseUrl", base},
                {"token", s.token},
                {"refreshToken", s.refreshToken},
                {"record", s.record},
                {"savedAt", ctx_.clock->nowIso()}};
  try {
    h->secureStoreSet(keys::kAuthSessionEntry, jsStringify(entry));
    setStorageStatus("secure", std::nullopt);
  } catch (const std::exception& e) {
    std::string message = *e.what() ? e.what() : kStoreFailed;
    // After a failed write an older entry could still be there and would bring back an outdated
    // session, so it is deleted. If that fails as well, the first error is the one reported.
    try {
      h->secureStoreDelete(keys::kAuthSessionEntry);
    } catch (const std::exception&) {
    }
    setStorageStatus("failed", message);
  }
}

// Loads the remembered session from secure storage into memory and reports the outcome as a
// storage status. It runs on the persist queue, and problems with the stored entry are turned into
// a status instead of being thrown.
void CloudClient::restoreNow() {
  auto h = host();
  if (!h || !h->hasSecureStore()) return;
  try {
    if (!h->secureStoreSupported()) {
      setStorageStatus("unavailable", kStatusUnavailableText);
      return;
    }
    auto text = h->secureStoreGet(keys::kAuthSessionEntry);
    if (!text) {
      setStorageStatus("session-only", std::nullopt);
      return;
    }
    Json v = parseJsonOrDiscarded(*text);
    auto isStr = [&](const char* k) { return v.contains(k) && v[k].is_string(); };
    // The object test comes first because the field checks that follow it may only index into an
    // object.
    if (!v.is_object() || !isStr("baseUrl") || !isStr("token") || !isStr("refreshToken") || !isStr("savedAt") ||
        !v.contains("record") || !v["record"].is_object())
      throw EngineError(kInvalidStoredSession);
    const std::string base = baseUrl();
    // An entry saved for another address is not used, but it stays in storage.
    if (v["baseUrl"].get<std::string>() != base) {
      setStorageStatus("session-only", std::nullopt);
      return;
    }
    // A sign-in that was completed before the restore got its turn is newer and is kept.
    if (!session().valid()) {
      SessionRecord r{v["token"].get<std::string>(), v["refreshToken"].get<std::string>(), v["record"]};
      {
        std::lock_guard lk(mu_);
        sessions_[base] = r;
      }
      // The steps of sessionChanged are done here without its save, since the entry was only just
      // read from storage.
      if (ctx_.bus) ctx_.bus->emit("quorel:cloudAuthChanged", authState());
      schedule(nextRefreshAtMs(r.token, ctx_.clock->nowMs()));
      feed_->sessionChanged();
    }
    setStorageStatus("secure", std::nullopt);
  } catch (const std::exception& e) {
    setStorageStatus("failed", *e.what() ? e.what() : kRestoreFailed);
    return;
  }
  // The restored access token may be close to its end: refresh now, keeping the user
  // when the service cannot be reached.
  sessionHint("start");
}

// Waits until the remembered session has been loaded, then answers the auth state. It starts the
// restore itself if none is under way and a host with a secure store is there; without one it
// answers at once. It blocks the caller until the queue gets to the restore, so it must not run on
// that queue.
Json CloudClient::restoreDesktopSession() {
  std::optional<std::shared_future<void>> f;
  {
    std::lock_guard lk(restoreMu_);
    f = restored_;
  }
  if (!f) {
    auto h = host();
    if (h && h->hasSecureStore()) {
      setHost(h);
      std::lock_guard lk(restoreMu_);
      f = restored_;
    }
  }
  if (f) f->wait();
  return authState();
}

// --- sign-in ---

SignInResult CloudClient::finishSignIn(const Json& answer, const char* operation, bool screenTexts,
                                       bool keepStorageTier) {
  // Accepts both shapes of answer: the user under "user" or "record", and the token under
  // "accessToken" or "token".
  Json user = answer.is_object() ? (answer.contains("user") ? answer["user"] : answer.value("record", Json())) : Json();
  std::string token = str(answer, "accessToken");
  if (token.empty()) token = str(answer, "token");
  const std::string op = operation;
  // Both checks come before the session is saved, so an incomplete answer leaves the present
  // session as it was.
  if (!user.is_object())
    throw CloudError(500, op + (screenTexts ? " response is missing user data." : " response missing user record."));
  if (token.empty())
    throw CloudError(500, op + (screenTexts ? " response is missing an access token." : " response missing access token."));
  SessionRecord r{token, str(answer, "refreshToken"), user};
  saveSession(baseUrl(), r);
  // Signing in switches storage to the cloud unless the caller asked to keep the current choice.
  if (!keepStorageTier && ctx_.settings) ctx_.settings->set(keys::kSyncTier, "cloud");
  SignInResult out;
  out.user = user;
  return out;
}

namespace {
// Brings the service's second-factor data into one form. Unknown methods are dropped and an empty
// result becomes email codes: ["sms", "totp"] leaves ["totp"], and a missing list leaves
// ["email_otp"]. "preferredMethod" stays as the service gave it, while "method" is the current
// choice and may be switched.
Json challengeFrom(const std::string& email, const Json& data) {
  Json methods = Json::array();
  if (auto m = data.find("methods"); m != data.end() && m->is_array())
    for (const auto& x : *m)
      if (x == "email_otp" || x == "totp") methods.push_back(x);
  if (methods.empty()) methods.push_back("email_otp");
  std::string preferred = data.value("preferredMethod", Json()) == "totp" ? "totp" : "email_otp";
  std::string otp = str(data, "otpId");
  Json c = {{"email", email},
            {"mfaId", str(data, "mfaId")},
            {"otpId", otp.empty() ? Json() : Json(otp)},
            {"methods", methods},
            {"preferredMethod", preferred},
            {"method", preferred}};
  if (auto id = str(data, "challengeId"); !id.empty()) c["challengeId"] = id;
  return c;
}

// An error counts as a request for the second factor only if it carries a non-empty mfaId;
// anything else is a real failure.
bool isChallenge(const CloudError& e) {
  auto it = e.data().find("mfaId");
  return it != e.data().end() && it->is_string() && !it->get<std::string>().empty();
}
}  // namespace

// The service may ask for a second factor either through an error or through a successful answer,
// and both lead to the same challenge. No session is saved then; that happens once verifyMfa
// succeeds.
SignInResult CloudClient::signIn(const std::string& email, const std::string& password, bool keepStorageTier) {
  // The final false keeps the token of an earlier session out of the login request.
  RequestOptions o{"POST", Json{{"email", email}, {"password", password}}, {}, {}, false};
  Json answer;
  try {
    answer = request("/auth/login", o);
  } catch (const CloudError& e) {
    if (!isChallenge(e)) throw;
    SignInResult r;
    r.mfa = true;
    r.challenge = challengeFrom(email, e.data());
    return r;
  }
  if (answer.is_object() && !str(answer, "mfaId").empty()) {
    SignInResult r;
    r.mfa = true;
    r.challenge = challengeFrom(email, answer);
    return r;
  }
  return finishSignIn(answer, "QuorelCloud login", false, keepStorageTier);
}

SignInResult CloudClient::signUp(const std::string& email, const std::string& password, const std::string& name,
                                 bool acceptTerms, bool acceptPrivacy, bool receiveProductUpdates) {
  RequestOptions o{"POST",
                   Json{{"email", email},
                        {"password", password},
                        {"displayName", name},
                        {"acceptTerms", acceptTerms},
                        {"acceptPrivacy", acceptPrivacy},
                        {"receiveProductUpdates", receiveProductUpdates}},
                   {},
                   {},
                   false};
  return finishSignIn(request("/auth/register", o), "QuorelCloud register", false, false);
}

SignInResult CloudClient::verifyMfa(const Json& challenge, const std::string& code) {
  std::string mfaId = str(challenge, "mfaId");
  std::string challengeId = str(challenge, "challengeId");
  // A challenge without an id of its own uses the mfaId in its place, and a missing method counts
  // as an email code.
  Json body = {{"challengeId", challengeId.empty() ? mfaId : challengeId},
               {"mfaId", mfaId},
               {"otpId", challenge.value("otpId", Json())},
               {"method", str(challenge, "method").empty() ? "email_otp" : str(challenge, "method")},
               {"code", code}};
  return finishSignIn(request("/auth/verify-mfa", {"POST", body, {}, {}, false}), "MFA verification", true, false);
}

// Asks for a new email code and returns an updated copy of the challenge, which the caller must
// use from then on: a new otpId replaces the old one, and the method becomes the email code.
Json CloudClient::resendMfaCode(const Json& challenge) {
  std::string mfaId = str(challenge, "mfaId");
  std::string challengeId = str(challenge, "challengeId");
  Json body = {{"email", str(challenge, "email")}, {"mfaId", mfaId}, {"challengeId", challengeId.empty() ? mfaId : challengeId}};
  Json answer = request("/auth/request-otp", {"POST", body, {}, {}, false});
  Json out = challenge;
  if (auto otp = str(answer, "otpId"); !otp.empty()) out["otpId"] = otp;
  out["method"] = "email_otp";
  return out;
}

// Switching to email sends a code at once, while an authenticator code needs no request and only
// changes the method. Any other method is refused.
Json CloudClient::switchMfaMethod(const Json& challenge, const std::string& method) {
  if (method == "email_otp") return resendMfaCode(challenge);
  if (method != "totp") throw EngineError("Unsupported second-factor method: " + method);
  Json out = challenge;
  out["method"] = "totp";
  return out;
}

Json CloudClient::requestOtp(const std::string& email) {
  Json answer = request("/auth/request-otp", {"POST", Json{{"email", email}}, {}, {}, false});
  return answer.is_object() ? answer : Json::object();
}

SignInResult CloudClient::authWithOtp(const std::string& otpId, const std::string& code, const std::string& mfaId) {
  // An empty mfaId is sent as null, which is a sign-in by code alone rather than the second step
  // of another one.
  Json body = {{"otpId", otpId}, {"mfaId", mfaId.empty() ? Json() : Json(mfaId)}, {"code", code}};
  return finishSignIn(request("/auth/verify-otp", {"POST", body, {}, {}, false}), "QuorelCloud OTP verification",
                      false, false);
}

void CloudClient::requestSimple(const std::string& path, const std::string& email) {
  // Only the change of address acts on the signed-in account, so it alone sends the token; the
  // other paths also work signed out.
  request(path, {"POST", Json{{"email", email}}, {}, {}, path == "/auth/request-email-change"});
}

// Lists the sign-in providers by name, using the id where the name is empty. Entries with neither
// are left out, since a sign-in could not address them.
Json CloudClient::listOAuthProviders() {
  Json answer = request("/auth/oauth/providers", {"GET", std::nullopt, {}, {}, false});
  Json out = Json::array();
  if (answer.is_object() && answer.contains("items") && answer["items"].is_array())
    for (const auto& p : answer["items"]) {
      std::string name = str(p, "name");
      if (name.empty()) name = str(p, "id");
      if (name.empty()) continue;
      out.push_back(Json{{"name", name}, {"configured", p.value("configured", false) == true}});
    }
  return out;
}

// Signs in through the browser: it starts a local listener, asks the service for the sign-in page,
// opens it and waits for the callback. The code that comes back is then exchanged for a session.
// The calling thread blocks until the callback arrives, the wait is cancelled or the time runs
// out.
SignInResult CloudClient::signInWithOAuth(const std::string& providerIn, const std::string& returnTo) {
  auto h = host();
  if (!h || !h->hasOAuthListener()) throw EngineError("Desktop OAuth sign-in is not available.");
  std::string provider = providerIn;
  // The callback's provider is compared letter by letter with this name, so both sides need one
  // spelling.
  std::transform(provider.begin(), provider.end(), provider.begin(), ::tolower);
  // The proof key: 32 random bytes, and base64url of its SHA-256 for the service.
  std::string raw(32, '\0');
  ctx_.random->fill(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size());
  const std::string verifier = base64Url(raw);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash is taken over the encoded text and not over the 32 raw bytes, because that text is
  // what the exchange sends later.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  const std::string verifierHash = base64Url(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));

  // Listen before the listener exists, so no callback can be missed.
  OAuthWait wait;
  wait.provider = provider;
  {
    std::lock_guard lk(oauthMu_);
    oauthWaits_.insert(&wait);
  }
  // Takes the wait out of the set on every way out, exceptions included. It is a local variable,
  // so a pointer left behind would dangle.
  struct Leave {
    CloudClient* c;
    OAuthWait* w;
    ~Leave() {
      std::lock_guard lk(c->oauthMu_);
      c->oauthWaits_.erase(w);
    }
  } leave{this, &wait};

  // The address to return to is known only once the listener runs, and the start request has to
  // carry it.
  std::string redirectUri = h->startOAuthCallback(provider);
  if (redirectUri.empty()) throw EngineError("Desktop OAuth callback listener did not return a redirect URI.");
  Json start = request("/auth/oauth/" + encodeUriComponent(provider) + "/start" +
                           queryString({{"desktopRedirectUri", redirectUri},
                                        {"desktopVerifierHash", verifierHash},
                                        {"returnTo", returnTo}}),
                       {"GET", std::nullopt, {}, {}, false});
  const std::string authUrl = str(start, "authUrl"), state = str(start, "state");
  if (authUrl.empty() || state.empty()) throw EngineError("OAuth provider did not return a sign-in URL.");
  // The browser opens only web addresses.
  normalizeBaseUrl(authUrl.substr(0, authUrl.find_first_of("?#")));
  h->openExternalUrl(authUrl);

  Json result;
  {
    std::unique_lock lk(oauthMu_);
    // Looks through everything received for this provider and accepts only the callback with this
    // attempt's state. Callbacks of another attempt stay in the list and are passed over.
    auto matched = [&] {
      for (const auto& p : wait.received)
        if (str(p, "provider") == provider && str(p, "state") == state) {
          result = p;
          return true;
        }
      return false;
    };
    // The condition is tested before the first sleep, so a callback that came while the browser
    // was being opened is found at once. A wake-up meant for another sign-in just leads to another
    // wait.
    if (!oauthCv_.wait_for(lk, std::chrono::milliseconds(ctx_.oauthTimeoutMs),
                           [&] { return wait.cancelled || matched(); }))
      throw EngineError("OAuth sign-in timed out. Try again.");
    if (wait.cancelled && result.is_null()) throw EngineError("OAuth sign-in was cancelled.");
  }
  if (!str(result, "error").empty()) {
    // The description is preferred because it can be shown to the user; both spellings of the
    // field are accepted, and the bare error code is the last resort.
    std::string d = str(result, "errorDescription");
    if (d.empty()) d = str(result, "error_description");
    throw EngineError(d.empty() ? str(result, "error") : d);
  }
  if (str(result, "code").empty() || str(result, "state").empty())
    throw EngineError("OAuth provider did not return an authorization code.");
  // The verifier itself leaves the device only here. The service saw its hash at the start, so it
  // can tell that the same client is finishing the sign-in.
  Json body = {{"state", state}, {"code", str(result, "code")}, {"desktopVerifier", verifier}};
  Json answer = request("/auth/oauth/" + encodeUriComponent(provider) + "/exchange", {"POST", body, {}, {}, false});
  return finishSignIn(answer, "OAuth sign-in", true, false);
}

// Gives the callback to every attempt waiting for that provider; each then compares the state to
// see whether it is its own. With nobody waiting, it is dropped.
void CloudClient::deliverOAuthCallback(const Json& payload) {
  {
    std::lock_guard lk(oauthMu_);
    for (auto* w : oauthWaits_)
      if (str(payload, "provider") == w->provider) w->received.push_back(payload);
  }
  oauthCv_.notify_all();
}

// Cancels all waiting sign-ins, not one in particular, and each of them then raises its own error.
void CloudClient::cancelOAuthSignIn() {
  {
    std::lock_guard lk(oauthMu_);
    for (auto* w : oauthWaits_) w->cancelled = true;
  }
  oauthCv_.notify_all();
}

// --- refresh ---

void CloudClient::trace(const std::string& phase, const std::string& token, const Json& extra) {
  // Keeps a short history of refreshes in the settings. The token appears only as a fingerprint,
  // and beyond 50 entries the oldest are dropped.
  if (!ctx_.settings) return;
  Json ring = parseJsonOrDiscarded(ctx_.settings->getOr(keys::kRefreshTrace, "[]"));
  if (!ring.is_array()) ring = Json::array();
  Json entry = {{"at", ctx_.clock->nowIso()}, {"phase", phase}, {"token", tokenFingerprint(token)}};
  for (auto& [k, v] : extra.items()) entry[k] = v;
  ring.push_back(entry);
  while (ring.size() > 50) ring.erase(ring.begin());
  ctx_.settings->set(keys::kRefreshTrace, jsStringify(ring), false);
}

// Lets only one refresh run at a time. The first caller does the work on its own thread; callers
// that arrive meanwhile wait and receive the same session or the same error. Two requests with one
// refresh token could otherwise get in each other's way.
SessionRecord CloudClient::authRefresh() {
  std::shared_ptr<std::promise<SessionRecord>> mine;
  std::shared_future<SessionRecord> running;
  {
    std::lock_guard lk(refreshMu_);
    if (refreshing_) {
      running = refreshFuture_;
    } else {
      mine = std::make_shared<std::promise<SessionRecord>>();
      refreshFuture_ = mine->get_future().share();
      refreshing_ = true;
    }
  }
  if (!mine) return running.get();
  std::exception_ptr error;
  SessionRecord result;
  try {
    result = doRefresh();
  } catch (...) {
    error = std::current_exception();
  }
  // The result is published before the running mark is cleared, so a caller that arrives in
  // between still gets this result.
  if (error)
    mine->set_exception(error);
  else
    mine->set_value(result);
  {
    std::lock_guard lk(refreshMu_);
    refreshing_ = false;
  }
  if (error) std::rethrow_exception(error);
  return result;
}

// Performs one refresh and traces its start and its outcome. The base URL and the old session are
// noted first, because either may change while the request is under way.
SessionRecord CloudClient::doRefresh() {
  const std::string base = baseUrl();
  SessionRecord before = session();
  trace("start", before.token, Json::object());
  try {
    // Fails without a request, but with the same status that a rejected token would give, so
    // callers need only one way to handle it.
    if (before.refreshToken.empty()) throw CloudError(401, "No refresh token available.");
    refreshRequests_.fetch_add(1);
    Json answer = request("/auth/refresh", {"POST", Json{{"refreshToken", before.refreshToken}}, {}, {}, false});
    Json user = answer.is_object() ? (answer.contains("user") ? answer["user"] : answer.value("record", Json())) : Json();
    std::string token = str(answer, "accessToken");
    if (token.empty()) token = str(answer, "token");
    if (!user.is_object()) throw CloudError(500, "QuorelCloud token refresh response missing user record.");
    if (token.empty()) throw CloudError(500, "QuorelCloud token refresh response missing access token.");
    std::string refresh = str(answer, "refreshToken");
    // The service may leave out the refresh token when it has not changed; the old one is then
    // carried over.
    SessionRecord after{token, refresh.empty() ? before.refreshToken : refresh, user};
    {
      // A sign-out (or another sign-in) while the refresh was on its way wins.
      std::lock_guard lk(mu_);
      auto it = sessions_.find(base);
      // The refresh token identifies the session: if it differs or the entry is gone, the answer
      // belongs to a session that has been replaced and is thrown away.
      if (it == sessions_.end() || it->second.refreshToken != before.refreshToken)
        throw CloudError(401, "The session changed while it was being refreshed.");
    }
    saveSession(base, after);
    trace("success", token, Json::object());
    return after;
  } catch (const CloudError& e) {
    trace("failure", before.token, Json{{"status", e.status()}, {"message", e.what()}});
    throw;
  } catch (const std::exception& e) {
    trace("failure", before.token, Json{{"status", 0}, {"message", e.what()}});
    throw;
  }
}

// Refreshes when the token ends within the given time. With 60,000 ms, a token good for another 90
// s is left alone and one with 30 s left is refreshed. A token whose end cannot be read is
// refreshed too, and a failed refresh is raised to the caller.
void CloudClient::ensureFreshToken(std::int64_t withinMs) {
  SessionRecord s = session();
  if (!s.valid()) return;
  auto exp = jwtExpiry(s.token);
  if (exp && *exp * 1000 - ctx_.clock->nowMs() > withinMs) return;
  authRefresh();
}

// --- session keeping ---

void CloudClient::schedule(std::optional<std::int64_t> dueAtMs) {
  {
    // There is a single due time, and a new one replaces it. Waking the keeper makes it work out
    // its wait again.
    std::lock_guard lk(keepMu_);
    dueAtMs_ = dueAtMs;
  }
  keepCv_.notify_all();
}

std::optional<std::int64_t> CloudClient::sessionKeepingDueAtMs() const {
  std::lock_guard lk(keepMu_);
  return dueAtMs_;
}

// Refreshes for the keeper and for session hints, turning failures into a later try where
// possible. Success needs no scheduling here, because saving the new session sets the next due
// time.
void CloudClient::refreshForKeeping() {
  try {
    authRefresh();
    return;
  } catch (const CloudError& e) {
    bool offline;
    {
      std::lock_guard lk(keepMu_);
      offline = offline_;
    }
    auto v = classifyRefreshFailure(e.status(), e.what(), e.retryAfterMs(), offline);
    if (v.kind == RefreshFailure::EndSession) {
      // Only when it is still the session that failed.
      saveSession(baseUrl(), SessionRecord{});
      return;
    }
    schedule(ctx_.clock->nowMs() + v.retryInMs);
  } catch (const std::exception& e) {
    bool offline;
    {
      std::lock_guard lk(keepMu_);
      offline = offline_;
    }
    // An error that is not a service answer is rated with status 0 and only ever leads to another
    // try, so losing the network does not sign the user out here.
    auto v = classifyRefreshFailure(0, e.what(), std::nullopt, offline);
    schedule(ctx_.clock->nowMs() + v.retryInMs);
  }
}

// Does the refresh if its time has come. The due time is cleared first, so the same one is not
// served twice; the refresh or its failure then sets the next.
void CloudClient::runDueSessionWork() {
  {
    std::lock_guard lk(keepMu_);
    if (!dueAtMs_ || *dueAtMs_ > ctx_.clock->nowMs()) return;
    dueAtMs_.reset();
  }
  if (!session().valid()) return;
  refreshForKeeping();
}

void CloudClient::keeperLoop() {
  ensureAltSignalStack();
  std::unique_lock lk(keepMu_);
  while (!stop_) {
    if (!dueAtMs_) {
      // Nothing is due, so the thread sleeps until a schedule or the shutdown wakes it; the loop
      // then looks at both again.
      keepCv_.wait(lk);
      continue;
    }
    std::int64_t wait = *dueAtMs_ - ctx_.clock->nowMs();
    if (wait > 0) {
      // The clock may be moved by hand: look again at least every second.
      keepCv_.wait_for(lk, std::chrono::milliseconds(std::min<std::int64_t>(wait, 1000)));
      continue;
    }
    // Released for the work, because the refresh sets the next due time and that takes this same
    // mutex.
    lk.unlock();
    runDueSessionWork();
    lk.lock();
  }
}

// Takes hints about the app's surroundings. Going offline only sets a flag that is used to judge
// later failures; coming back online refreshes right away, as an earlier try may have failed.
// Start and becoming visible refresh only when the token is near its end.
void CloudClient::sessionHint(const std::string& reason) {
  if (reason == "offline") {
    std::lock_guard lk(keepMu_);
    offline_ = true;
    return;
  }
  SessionRecord s = session();
  if (!s.valid()) return;
  if (reason == "online") {
    {
      std::lock_guard lk(keepMu_);
      offline_ = false;
    }
    refreshForKeeping();
    return;
  }
  if (reason == "start" || reason == "visible") {
    auto exp = jwtExpiry(s.token);
    // An unreadable expiry counts as near its end, because nothing shows how long the token will
    // still work.
    if (!exp || *exp * 1000 - ctx_.clock->nowMs() <= kRefreshLeadMs) refreshForKeeping();
    return;
  }
  throw EngineError("Unknown session hint: " + reason);
}

// --- sign-out ---

void CloudClient::signOut(const std::string& scope) {
  // Checked before anything is touched, so a wrong scope leaves the session as it was.
  if (scope != "lock" && scope != "full") throw EngineError("Sign-out scope must be \"lock\" or \"full\".");
  auto h = host();
  // A full sign-out also forgets the remembered user and the last workspace, while a lock keeps
  // them for the next sign-in.
  if (scope == "full") {
    if (ctx_.settings) {
      ctx_.settings->remove(keys::kRememberedDesktopUser);
      for (const char* k : {"quorel:folderWorkspace", "quorel:folderWorkspaceName", "quorel:lastWorkspace"})
        ctx_.settings->remove(k);
    }
    if (h && h->hasSecureStore())
      persistQueue_->post([this, h] {
        try {
          h->secureStoreDelete(keys::kAuthSessionEntry);
          setStorageStatus("session-only", std::nullopt);
        } catch (const std::exception& e) {
          setStorageStatus("failed", *e.what() ? e.what() : kClearFailed);
        }
      });
  }
  SessionRecord s = session();
  // Asks the service to revoke the session while the token is still in memory, since the request
  // has to send it. A failure is only logged, so signing out also works offline.
  if (!s.refreshToken.empty()) {
    try {
      request("/auth/logout", {"POST", Json{{"refreshToken", s.refreshToken}}, {}, {}, true});
    } catch (const std::exception& e) {
      if (ctx_.log) ctx_.log("signOut:revokeFailed", Json{{"message", "Failed to revoke QuorelCloud session during sign out."},
                                                          {"error", e.what()}});
    }
  }
  if (ctx_.settings) {
    ctx_.settings->remove(keys::kRefreshTrace);
    ctx_.settings->set(keys::kSyncTier, "cloud");
  }
  {
    // The cached file token was issued to the account that is leaving and must not serve the next
    // one.
    std::lock_guard lk(fileTokenMu_);
    fileToken_.clear();
    fileTokenUntilMs_ = 0;
  }
  // The empty record erases the session and, through sessionChanged, stops the refresh schedule
  // and closes the feed's streams.
  saveSession(baseUrl(), SessionRecord{});
}

// --- members ---

namespace {
// Orders the roles so that they can be compared; 0 marks a role that is not known.
int roleRank(const std::string& r) { return r == "owner" ? 3 : r == "editor" ? 2 : r == "viewer" ? 1 : 0; }

// Reduces the list to one entry per user, in the order they first appear. Later non-empty fields
// replace earlier ones, and the highest role wins: a user listed as viewer and again as owner ends
// as owner. Entries without a user id are dropped.
Json mergeMembers(const Json& list) {
  Json out = Json::array();
  std::map<std::string, size_t> at;
  for (const auto& m : list) {
    std::string id = str(m, "userId");
    if (id.empty()) continue;
    std::string role = str(m, "role");
    // A role this code does not know is treated as editor.
    if (roleRank(role) == 0) role = "editor";
    auto it = at.find(id);
    if (it == at.end()) {
      at[id] = out.size();
      out.push_back(Json{{"userId", id}, {"name", str(m, "name")}, {"email", str(m, "email")}, {"avatar", str(m, "avatar")}, {"role", role}});
      continue;
    }
    Json& e = out[it->second];
    for (const char* k : {"name", "email", "avatar"})
      if (!str(m, k).empty()) e[k] = str(m, k);
    if (roleRank(role) > roleRank(e["role"].get<std::string>())) e["role"] = role;
  }
  return out;
}
}  // namespace

// Reads the members from the service and updates the cached copy in the settings. Calls may
// overlap, so each takes a number per workspace, and an answer older than the one already stored
// does not replace it.
Json CloudClient::fetchMembers(const std::string& workspaceId) {
  std::uint64_t fetch;
  {
    std::lock_guard lk(membersMu_);
    fetch = ++membersFetches_[workspaceId].first;
  }
  Json answer = request("/api/workspaces/" + encodeUriComponent(workspaceId) + "/members");
  Json members = mergeMembers(answer.is_object() ? answer.value("members", Json::array()) : Json::array());
  bool changed = false;
  {
    std::lock_guard lk(membersMu_);
    auto& stored = membersFetches_[workspaceId].second;
    // If call 1 is slow and call 2 has already been stored, call 1 still returns its own list but
    // leaves the cache alone.
    if (fetch < stored) return members;
    stored = fetch;
    if (ctx_.settings) {
      const std::string key = keys::kWorkspaceMembersPrefix + workspaceId;
      std::string text = jsStringify(members);
      // Written and announced only when the text differs, so repeated reads of an unchanged list
      // do not wake the listeners.
      if (ctx_.settings->getOr(key, "") != text) {
        ctx_.settings->set(key, text);
        changed = true;
      }
    }
  }
  // Sent after the lock is released, so a listener that asks for the members again does not block
  // on it.
  if (changed && ctx_.bus) ctx_.bus->emit("quorel:workspaceMembersChanged", Json{{"workspaceId", workspaceId}});
  return members;
}

namespace {
// Either status is read as a service that does not offer the member endpoint, and the caller then
// turns to the records API.
bool endpointMissing(const CloudError& err) { return err.status() == 404 || err.status() == 405; }
}  // namespace

// Finds the membership record of one user, whose id the records API needs for a change or a
// removal. No match is an error, so nothing is changed by mistake.
Json CloudClient::membershipRow(const std::string& workspaceId, const std::string& userId) {
  Json page = getList("workspace_members", 1, 1,
                      ListOptions{filterEquals("workspace_id", workspaceId) + " && " + filterEquals("user_id", userId)});
  const Json& items = page.is_object() ? page["items"] : Json();
  if (!items.is_array() || items.empty()) throw EngineError("Member not found");
  return items[0];
}

void CloudClient::refreshMembersQuietly(const std::string& workspaceId) {
  try {
    fetchMembers(workspaceId);
  } catch (const std::exception&) {
    // The change itself went through; the cache catches up on its next read.
  }
}

// Changes a role through the member endpoint, or on the membership record where that endpoint is
// missing. Other errors, such as a refusal, are passed on and not tried a second way.
void CloudClient::updateMemberRole(const std::string& workspaceId, const std::string& userId, const std::string& role) {
  if (role != "owner" && role != "editor" && role != "viewer") throw EngineError("Unknown member role: " + role);
  try {
    request("/api/workspaces/update-member-role",
            RequestOptions{"POST", Json{{"workspace_id", workspaceId}, {"user_id", userId}, {"role", role}}});
  } catch (const CloudError& err) {
    if (!endpointMissing(err)) throw;
    Json row = membershipRow(workspaceId, userId);
    update("workspace_members", row.value("id", std::string()), Json{{"role", role}});
  }
  refreshMembersQuietly(workspaceId);
}

// Works like the role change: the endpoint first, the membership record if the endpoint is
// missing, and then a quiet update of the cached list.
void CloudClient::removeMember(const std::string& workspaceId, const std::string& userId) {
  try {
    request("/api/workspaces/remove-member",
            RequestOptions{"POST", Json{{"workspace_id", workspaceId}, {"user_id", userId}}});
  } catch (const CloudError& err) {
    if (!endpointMissing(err)) throw;
    Json row = membershipRow(workspaceId, userId);
    remove("workspace_members", row.value("id", std::string()));
  }
  refreshMembersQuietly(workspaceId);
}

// Answers from the cache when it has members and refreshes it in the background, so the list may
// be a little behind; a change is announced by the event from fetchMembers. With no usable cache
// it waits for the service, and errors reach the caller.
Json CloudClient::workspaceMembers(const std::string& workspaceId) {
  Json cached = ctx_.settings ? parseJsonOrDiscarded(ctx_.settings->getOr(keys::kWorkspaceMembersPrefix + workspaceId, ""))
                              : Json();
  if (!cached.is_array() || cached.empty()) return fetchMembers(workspaceId);
  {
    std::lock_guard lk(membersMu_);
    // insert tells whether the workspace was newly added, so at most one background refresh per
    // workspace is queued at a time.
    if (membersRefreshing_.insert(workspaceId).second) {
      persistQueue_->post([this, workspaceId] {
        try {
          fetchMembers(workspaceId);
        } catch (const std::exception&) {
        }
        // Removed after a failure as well; otherwise the workspace would not be refreshed in the
        // background again.
        std::lock_guard lk2(membersMu_);
        membersRefreshing_.erase(workspaceId);
      });
    }
  }
  return mergeMembers(cached);
}

// Answers the signed-in user's role, or null. The cached list is tried first and saves a request;
// the service is asked only when the user is not in it. Null also covers a failed request, so it
// does not prove that the user is no member.
Json CloudClient::currentUserRole(const std::string& workspaceId) {
  const std::string me = str(session().record, "id");
  if (me.empty()) return Json();
  auto find = [&](const Json& list) -> Json {
    for (const auto& m : list)
      if (str(m, "userId") == me) return m["role"];
    return Json();
  };
  Json cached = ctx_.settings ? parseJsonOrDiscarded(ctx_.settings->getOr(keys::kWorkspaceMembersPrefix + workspaceId, ""))
                              : Json();
  if (cached.is_array()) {
    Json role = find(mergeMembers(cached));
    if (!role.is_null()) return role;
  }
  try {
    return find(fetchMembers(workspaceId));
  } catch (const std::exception&) {
    return Json();
  }
}

// --- files ---

std::string CloudClient::fileToken() {
  // Answers the cached file token while it is fresh and otherwise fetches one. Callers that arrive
  // during a fetch wait for it and share its token or its error.
  std::shared_future<std::string> f;
  std::shared_ptr<std::promise<std::string>> mine;
  {
    std::lock_guard lk(fileTokenMu_);
    if (!fileToken_.empty() && ctx_.clock->nowMs() < fileTokenUntilMs_) return fileToken_;
    if (fileTokenFetch_) {
      f = *fileTokenFetch_;
    } else {
      mine = std::make_shared<std::promise<std::string>>();
      fileTokenFetch_ = mine->get_future().share();
    }
  }
  if (!mine) return f.get();
  try {
    Json answer = request("/files/token", {"GET", std::nullopt, {}, {}, true});
    std::string token = str(answer, "token");
    if (token.empty()) throw CloudError(500, "QuorelCloud file token response did not include a token.");
    {
      // The token is stored and the fetch slot freed in one step, so a later caller finds either
      // the running fetch or the finished token.
      std::lock_guard lk(fileTokenMu_);
      fileToken_ = token;
      fileTokenUntilMs_ = ctx_.clock->nowMs() + kFileTokenTtlMs;
      fileTokenFetch_.reset();
    }
    mine->set_value(token);
    return token;
  } catch (...) {
    {
      std::lock_guard lk(fileTokenMu_);
      // Freed after a failure too, so the next caller starts a new fetch instead of receiving the
      // old error.
      fileTokenFetch_.reset();
    }
    mine->set_exception(std::current_exception());
    throw;
  }
}

// Builds the address of a file, with the record id and file name encoded because they may hold any
// characters. For a protected file the token becomes part of the address, so the call may wait for
// the service or throw, and the result should be used soon rather than stored.
std::string CloudClient::fileUrl(const std::string& collection, const std::string& recordId,
                                 const std::string& fileName, bool isProtected) {
  checkCollection(collection);
  std::string url = joinUrl(baseUrl(), "/api/files/" + collection + "/" + encodeUriComponent(recordId) + "/" +
                                           encodeUriComponent(fileName));
  if (isProtected) url += queryString({{"token", fileToken()}});
  return url;
}

ChangeFeed& CloudClient::feed() { return *feed_; }

}  // namespace quorel::cloud
