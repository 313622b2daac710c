#pragma once
// What the cloud client needs from the host: the secure store (the remembered desktop
// sign-in), the loopback sign-in listener and the user's browser. The bridge wiring
// provides it over the host's commands; without a host (tests, tools) there is none.
#include <optional>
#include <string>

namespace quorel::cloud {

class HostPort {
 public:
  virtual ~HostPort() = default;
  // Whether the host offers a secure store at all (the desktop host does).
  virtual bool hasSecureStore() = 0;
  // The store's probe. The other three throw std::exception with the store's text.
  virtual bool secureStoreSupported() = 0;
  virtual std::optional<std::string> secureStoreGet(const std::string& key) = 0;
  virtual void secureStoreSet(const std::string& key, const std::string& value) = 0;
  virtual void secureStoreDelete(const std::string& key) = 0;
  // Whether the loopback listener for browser sign-in exists here.
  virtual bool hasOAuthListener() = 0;
  // Starts a listener for the provider; answers its redirect URI.
  virtual std::string startOAuthCallback(const std::string& provider) = 0;
  virtual void openExternalUrl(const std::string& url) = 0;
};

}  // namespace quorel::cloud
