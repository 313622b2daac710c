/*
 * Builds one Config from the command line and, if named there, a JSON file. parseCommandLine walks
 * argv first and merely remembers the --config path; the file is merged after the loop, so a value
 * the file sets replaces the one from a flag, wherever the flags stood. Keys the file leaves out
 * keep what the flags or the defaults gave. Failures come back as text in `error`, and nothing is
 * printed here.
 */
#include "services/cloud/config.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/base/json.hpp"

namespace quorel::cloud {
namespace {

const char* kUsage =
    "usage: quorel-cloud --data DIR [--port N] [--host ADDR] [--config FILE] [--threads N]\n"
    "                    [--public-url URL] [--test-idp] [--faults TOKEN] [--log-requests]\n"
    "  --data DIR       data folder (database, signing key, files, outbox); created if missing\n"
    "  --port N         TCP port; 0 picks a free one (default 8090)\n"
    "  --host ADDR      IPv4 address to listen on (default 127.0.0.1)\n"
    "  --config FILE    JSON configuration (SMTP, OAuth providers, limits)\n"
    "  --public-url URL address users reach the service at (links in mails, sign-in)\n"
    "  --test-idp       built-in test identity provider for every OAuth provider name\n"
    "  --faults TOKEN   fault injection, controlled through POST /__faults with X-Quorel-Faults: TOKEN\n"
    "The first line printed is \"listening HOST:PORT\".\n";

// Reports no failure: a file that cannot be opened gives the same empty string as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing key, a value of another type and a `j` that is no object all give an empty string,
// which the callers read as "not set".
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "password" directly, or "passwordFile" naming a file that holds it.
std::string secret(const Json& j, const char* key, const char* fileKey) {
  auto direct = str(j, key);
  // A direct value wins; the file is read when the direct value is absent or empty.
  if (!direct.empty()) return direct;
  const auto file = str(j, fileKey);
  if (file.empty()) return {};
  // Trailing line ends are cut below, so a file holding "abc\r\n" yields "abc"; other trailing
  // blanks stay part of the secret.
  auto text = readFile(file);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::optional<Config> parseCommandLine(int argc, char** argv, std::string& error) {
  Config c;
  std::string configFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the current one and moves the loop's `i` past it, so the value is
    // not read as an option next. An option that stands last has no value and fails here.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = a + " needs a value\n" + kUsage;
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      error = kUsage;
      return std::nullopt;
    } else if (a == "--data") {
      if (!value(c.dataDir)) return std::nullopt;
    } else if (a == "--port") {
      if (!value(v)) return std::nullopt;
      c.port = std::atoi(v.c_str());
    } else if (a == "--host") {
      if (!value(c.host)) return std::nullopt;
    } else if (a == "--threads") {
      if (!value(v)) return std::nullopt;
      // atoi gives 0 for text that is not a number, so "--threads 0" and "--threads x" both end as
      // 1.
      c.threads = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--config") {
      if (!value(configFile)) return std::nullopt;
    } else if (a == "--public-url") {
      if (!value(c.publicUrl)) return std::nullopt;
    } else if (a == "--test-idp") {
      c.testIdentityProvider = true;
    } else if (a == "--faults") {
      if (!value(c.faultsToken)) return std::nullopt;
      // An empty token means that fault injection is off, so the minimum length also keeps an
      // empty argument from passing as a token.
      if (c.faultsToken.size() < 16) {
        error = "--faults needs a token of at least 16 characters\n";
        return std::nullopt;
      }
    } else if (a == "--log-requests") {
      c.logRequests = true;
    } else {
      error = "unknown option " + a + "\n" + kUsage;
      return std::nullopt;
    }
  }
  // Checked after the loop because options may come in any order, and before the file is read
  // because the file cannot set dataDir.
  if (c.dataDir.empty()) {
    error = std::string("--data is required\n") + kUsage;
    return std::nullopt;
  }
  // With --public-url A on the command line and publicUrl B in the file, the result is B.
  if (!configFile.empty() && !loadConfigFile(configFile, c, error)) return std::nullopt;
  return c;
}

// Writes straight into the caller's Config. Sections that are absent or not objects are skipped.
bool loadConfigFile(const std::string& path, Config& c, std::string& error) {
  const auto text = readFile(path);
  auto j = parseJsonOrDiscarded(text);
  if (!j.is_object()) {
    error = "the configuration file is not a JSON object: " + path + "\n";
    return false;
  }
  if (auto s = str(j, "publicUrl"); !s.empty()) c.publicUrl = s;
  if (auto s = str(j, "signingKeyFile"); !s.empty()) c.signingKeyFile = s;
  if (j.contains("smtp") && j["smtp"].is_object()) {
    const auto& s = j["smtp"];
    SmtpConfig smtp;
    smtp.url = str(s, "url");
    smtp.username = str(s, "username");
    smtp.password = secret(s, "password", "passwordFile");
    smtp.from = str(s, "from");
    // Without a url the whole section is ignored and c.smtp stays unset, even if a username or
    // password was given.
    if (!smtp.url.empty()) c.smtp = smtp;
  }
  if (j.contains("oauth") && j["oauth"].is_object()) {
    for (auto it = j["oauth"].begin(); it != j["oauth"].end(); ++it) {
      // Starts from the struct's defaults, so a provider without a scope keeps the default one.
      OAuthProviderConfig p;
      p.name = it.key();
      p.clientId = str(*it, "clientId");
      p.clientSecret = secret(*it, "clientSecret", "clientSecretFile");
      p.authUrl = str(*it, "authUrl");
      p.tokenUrl = str(*it, "tokenUrl");
      p.userInfoUrl = str(*it, "userInfoUrl");
      if (auto s = str(*it, "scope"); !s.empty()) p.scope = s;
      c.oauth[p.name] = p;
    }
  }
  // The file can switch this on but not off: false leaves a --test-idp flag in force.
  if (j.value("testIdentityProvider", false)) c.testIdentityProvider = true;
  if (j.contains("limits") && j["limits"].is_object()) {
    const auto& l = j["limits"];
    // The current value serves as the fallback, so a section that names one limit leaves the
    // others alone.
    c.loginFailuresPerEmail = l.value("loginFailuresPerEmail", c.loginFailuresPerEmail);
    c.loginFailureWindowSec = l.value("loginFailureWindowSec", c.loginFailureWindowSec);
    c.loginAttemptsPerIp = l.value("loginAttemptsPerIp", c.loginAttemptsPerIp);
    c.loginIpWindowSec = l.value("loginIpWindowSec", c.loginIpWindowSec);
    c.maxFileBytes = l.value("maxFileBytes", c.maxFileBytes);
  }
  return true;
}

}  // namespace quorel::cloud
