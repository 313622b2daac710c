#pragma once
// How one quorel-cloud process is set up: command line flags and the optional JSON
// configuration file (secrets such as the SMTP password and OAuth client secrets live there
// or in files it names, never on the command line).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorel::cloud {

struct OAuthProviderConfig {
  std::string name;
  std::string clientId;
  std::string clientSecret;
  std::string authUrl;
  std::string tokenUrl;
  std::string userInfoUrl;
  std::string scope = "openid email profile";
};

struct SmtpConfig {
  std::string url;  // smtp://host:587 or smtps://host:465
  std::string username;
  std::string password;
  std::string from;
};

struct Config {
  std::string dataDir;
  std::string host = "127.0.0.1";
  int port = 8090;
  int threads = 16;
  std::string publicUrl;  // base URL used in mails and sign-in links; else from the Host header
  std::string signingKeyFile;  // default <data>/signing.key
  std::optional<SmtpConfig> smtp;
  std::map<std::string, OAuthProviderConfig> oauth;
  bool testIdentityProvider = false;  // built-in provider for local sign-in tests
  std::string faultsToken;            // non-empty: fault injection control is on
  bool logRequests = false;
  // Sign-in limits: failed password attempts per e-mail address, and all attempts per address of origin.
  int loginFailuresPerEmail = 5;
  int loginFailureWindowSec = 900;
  int loginAttemptsPerIp = 60;
  int loginIpWindowSec = 60;
  std::size_t maxJsonBody = 8 * 1024 * 1024;
  std::size_t maxFileBytes = 64 * 1024 * 1024;
  int accessTokenTtlSec = 15 * 60;
  int refreshTokenTtlSec = 30 * 24 * 3600;
};

// Parses argv; on error fills `error` and returns nullopt. `--help` sets `error` to the usage.
std::optional<Config> parseCommandLine(int argc, char** argv, std::string& error);
// Merges a JSON configuration file into `config`.
bool loadConfigFile(const std::string& path, Config& config, std::string& error);

}  // namespace quorel::cloud
