#pragma once
// The one client through which the engine reaches the cloud service: the base URL, the
// account session (tokens stay in engine memory; the page sees the user record), the
// error object, the records API, sign-in flows, session keeping, the remembered desktop
// sign-in, members and file tokens. The change feed is in change_feed.hpp.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/cloud/session.hpp"

namespace quorel {
class Clock;
class Random;
class EventBus;
class SerialExecutor;
namespace store {
class SettingsStore;
}
}  // namespace quorel

namespace quorel::cloud {

using Json = nlohmann::ordered_json;
class HostPort;
class ChangeFeed;

namespace keys {
inline constexpr const char* kApiUrlOverride = "quorel:apiUrlOverride";
inline constexpr const char* kApiUrlOverrideSource = "quorel:apiUrlOverrideSource";
inline constexpr const char* kAuthStorePrefix = "quorel:authStore:";
inline constexpr const char* kDesktopAuthStorageState = "quorel:desktopAuthStorageState";
inline constexpr const char* kRememberedDesktopUser = "quorel:rememberedDesktopUser";
inline constexpr const char* kRefreshTrace = "quorel:debug:refreshTrace";
inline constexpr const char* kWorkspaceMembersPrefix = "quorel:workspaceMembers:";
inline constexpr const char* kSyncTier = "quorel:syncTier";
inline constexpr const char* kAuthSessionEntry = "auth-session";
}  // namespace keys

struct CloudContext {
  store::SettingsStore* settings = nullptr;
  EventBus* bus = nullptr;
  Clock* clock = nullptr;
  Random* random = nullptr;
  // Background trouble that fails nothing (a revoke that did not reach the service).
  std::function<void(const std::string& event, const Json& details)> log;
  bool desktopHost = true;
  std::string defaultBaseUrl;  // empty: kDefaultBaseUrl
  // Session keeping on a thread of its own; tests turn it off and call runDueSessionWork().
  bool keepSessionInBackground = true;
  long oauthTimeoutMs = 300'000;
  long requestTimeoutMs = 60'000;
};

struct RequestOptions {
  std::string method = "GET";
  std::optional<Json> body;                // sent as its JSON text
  std::optional<std::string> rawBody;      // sent as is
  std::vector<std::pair<std::string, std::string>> headers;
  bool withToken = true;
};

struct ListOptions {
  std::string filter;
  std::string sort;
  std::string fields;
};

// Bounds every request this thread starts while it lives, the pages a list fetches on its
// workers included, to end by `withinMs` from now: a step with a time limit gives up on
// the service instead of leaving a request behind. Nested scopes keep the earlier end.
class RequestDeadline {
 public:
  explicit RequestDeadline(long withinMs);
  ~RequestDeadline();
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

struct SignInResult {
  bool mfa = false;
  Json user;       // when signed in
  Json challenge;  // when a second factor is asked for
  Json toJson() const;
};

class CloudClient {
 public:
  explicit CloudClient(CloudContext context);
  ~CloudClient();
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  // The host arrives after the engine is built (the bridge wiring). With a secure store,
  // the remembered desktop sign-in is restored in the background at once.
  void setHost(std::shared_ptr<HostPort> host);
  // Stops using the host and waits for the saves in progress: call it before the host's
  // dispatcher goes (the destructor does it too, which is late when the dispatcher went first).
  void disconnectHost();
  // The host's "quorel-desktop-oauth-callback" payload.
  void deliverOAuthCallback(const Json& payload);

  std::string baseUrl() const;

  // Throws CloudError for an answer outside 200-299, EngineError "CLOUD_NETWORK" when the
  // service cannot be reached. 204 gives null; a body that is not JSON gives its text.
  Json request(const std::string& path, const RequestOptions& options = {});

  // Records API.
  Json getList(const std::string& collection, int page, int perPage, const ListOptions& options = {});
  Json list(const std::string& collection, const ListOptions& options = {}, int batch = 500);
  Json get(const std::string& collection, const std::string& id, const std::string& fields = {});
  Json getFirstListItem(const std::string& collection, const std::string& filter);
  Json create(const std::string& collection, const Json& body, const std::string& idempotencyKey = {});
  Json update(const std::string& collection, const std::string& id, const Json& body,
              const std::string& idempotencyKey = {});
  void remove(const std::string& collection, const std::string& id, const std::string& idempotencyKey = {});

  // Account.
  SignInResult signIn(const std::string& email, const std::string& password, bool keepStorageTier = false);
  SignInResult signUp(const std::string& email, const std::string& password, const std::string& name, bool acceptTerms,
                      bool acceptPrivacy, bool receiveProductUpdates);
  SignInResult verifyMfa(const Json& challenge, const std::string& code);
  Json resendMfaCode(const Json& challenge);
  Json switchMfaMethod(const Json& challenge, const std::string& method);
  Json requestOtp(const std::string& email);
  SignInResult authWithOtp(const std::string& otpId, const std::string& code, const std::string& mfaId);
  void requestSimple(const std::string& path, const std::string& email);
  Json listOAuthProviders();
  SignInResult signInWithOAuth(const std::string& provider, const std::string& returnTo);
  void cancelOAuthSignIn();
  // One refresh at a time: concurrent callers share the running one.
  SessionRecord authRefresh();
  // Refreshes when the token expires within `withinMs` (sync calls this with 60 s).
  void ensureFreshToken(std::int64_t withinMs);
  // scope "lock" or "full".
  void signOut(const std::string& scope);

  SessionRecord session() const;
  Json authState() const;
  // Waits for the background restore (or runs it when none was started) and answers the state.
  Json restoreDesktopSession();

  // Session keeping: "start"/"visible" (refresh when the token expires within 5 minutes),
  // "online" (refresh now), "offline".
  void sessionHint(const std::string& reason);
  std::optional<std::int64_t> sessionKeepingDueAtMs() const;
  // Runs the scheduled refresh when it is due by the clock.
  void runDueSessionWork();

  // Members cache.
  Json workspaceMembers(const std::string& workspaceId);
  Json currentUserRole(const std::string& workspaceId);
  // Member administration through the service's endpoints; a service without them (404 or
  // 405) gets the membership row changed through the records API. Both refresh the cache.
  void updateMemberRole(const std::string& workspaceId, const std::string& userId, const std::string& role);
  void removeMember(const std::string& workspaceId, const std::string& userId);
  // File tokens (cached 90 s, one request for concurrent callers) and file addresses.
  std::string fileToken();
  std::string fileUrl(const std::string& collection, const std::string& recordId, const std::string& fileName,
                      bool isProtected);

  ChangeFeed& feed();

  // For tests: how many POSTs to "/auth/refresh" were made.
  int refreshRequestCount() const { return refreshRequests_.load(); }

  Clock& clock() const { return *ctx_.clock; }

 private:
  friend class ChangeFeed;
  SignInResult finishSignIn(const Json& answer, const char* operation, bool screenTexts, bool keepStorageTier);
  void saveSession(const std::string& base, SessionRecord record);
  void sessionChanged(const std::string& base, const SessionRecord& record);
  void persist(const std::string& base, const SessionRecord& record);
  void setStorageStatus(const std::string& status, const std::optional<std::string>& message);
  void restoreNow();
  void trace(const std::string& phase, const std::string& token, const Json& extra);
  void keeperLoop();
  void refreshForKeeping();
  void schedule(std::optional<std::int64_t> dueAtMs);
  SessionRecord doRefresh();
  Json fetchMembers(const std::string& workspaceId);
  Json membershipRow(const std::string& workspaceId, const std::string& userId);
  void refreshMembersQuietly(const std::string& workspaceId);
  std::shared_ptr<HostPort> host() const;

  CloudContext ctx_;
  mutable std::mutex mu_;
  std::map<std::string, SessionRecord> sessions_;
  std::shared_ptr<HostPort> host_;

  std::mutex refreshMu_;
  bool refreshing_ = false;
  std::shared_future<SessionRecord> refreshFuture_;
  std::atomic<int> refreshRequests_{0};

  mutable std::mutex keepMu_;
  std::condition_variable keepCv_;
  std::optional<std::int64_t> dueAtMs_;
  bool offline_ = false;
  bool stop_ = false;
  std::thread keeper_;

  std::unique_ptr<SerialExecutor> persistQueue_;
  std::mutex restoreMu_;
  std::optional<std::shared_future<void>> restored_;

  std::mutex oauthMu_;
  std::condition_variable oauthCv_;
  struct OAuthWait {
    std::string provider;
    std::vector<Json> received;
    bool cancelled = false;
  };
  std::set<OAuthWait*> oauthWaits_;

  std::mutex membersMu_;
  std::set<std::string> membersRefreshing_;
  // Per workspace: fetches are numbered as they start, and an answer older than the one
  // already stored is dropped, so a slow background refresh never undoes a newer list.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> membersFetches_;  // started, stored

  std::mutex fileTokenMu_;
  std::string fileToken_;
  std::int64_t fileTokenUntilMs_ = 0;
  std::optional<std::shared_future<std::string>> fileTokenFetch_;

  std::unique_ptr<ChangeFeed> feed_;
};

}  // namespace quorel::cloud
