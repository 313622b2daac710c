#pragma once
// Loopback listener for browser sign-in: answers the provider's redirect on
// 127.0.0.1 with a small page and hands the result to the interface. Requests that
// are not the expected callback get the "needs attention" page and the listener keeps
// waiting, until a valid callback arrives or the time limit passes.
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorel::host {

class NativeLog;

inline constexpr const char* kErrOAuthProvider = "Desktop account OAuth provider is not supported.";
inline constexpr size_t kMaxRequestLine = 8192;

struct OAuthCallback {
  std::string provider;
  std::optional<std::string> state;
  std::optional<std::string> code;
  std::optional<std::string> error;
  std::optional<std::string> errorDescription;
};

// The complete HTTP answer (head and page) for an accepted or rejected callback.
std::string oauthCallbackResponse(bool accepted);
// Trimmed and lower-cased; none when not a supported provider.
std::optional<std::string> normalizeOAuthProvider(std::string_view provider);
// The request line checked against the provider's callback path; none when rejected.
std::optional<OAuthCallback> parseOAuthCallbackRequest(std::string_view requestLine, const std::string& provider);

class OAuthCallbackListeners {
 public:
  struct Options {
    std::chrono::milliseconds waitLimit{600'000};
    std::chrono::milliseconds receiveTimeout{5'000};
  };
  using OnCallback = std::function<void(const OAuthCallback&)>;

  // onCallback runs on the listener's thread after the page was sent; showMain (may
  // be empty) brings the main window forward first.
  OAuthCallbackListeners(const NativeLog* log, OnCallback onCallback, std::function<void()> showMain, Options options);
  OAuthCallbackListeners(const NativeLog* log, OnCallback onCallback, std::function<void()> showMain)
      : OAuthCallbackListeners(log, std::move(onCallback), std::move(showMain), Options{}) {}
  ~OAuthCallbackListeners();  // ends every listener

  // Returns the redirect URI. Throws std::runtime_error (unsupported provider, or the
  // system's text when the listener cannot be opened).
  std::string start(const std::string& provider);
  size_t activeCount() const;

 private:
  struct Listener;
  void serve(Listener& l);

  const NativeLog* log_;
  OnCallback onCallback_;
  std::function<void()> showMain_;
  Options options_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::list<std::unique_ptr<Listener>> listeners_;
};

}  // namespace quorel::host
