/*
 * Builds the desktop configuration and runtime-info records and decides whether the updater can be
 * used. Problems with config.json are reported inside the record as parseError; only an unresolved
 * data directory raises CommandError. The updater check runs its tests in a fixed order and stops
 * at the first failure, whose text becomes the reason that runtimeInfo passes on. Records are
 * ordered JSON, so the order of assignment is the order callers see.
 */
#include "apps/desktop/hostcore/config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/bridge/dispatcher.hpp"
#include "apps/desktop/hostcore/app_paths.hpp"
#include "core/base/json.hpp"

#ifndef QUOREL_FRAMEWORK_CONFIG
// Release feeds and the signing key are build configuration; a build without them
// reports the updater as unavailable.
#define QUOREL_FRAMEWORK_CONFIG "{\"productName\":\"QuorelDocs\",\"version\":\"0.9.1\",\"identifier\":\"com.quorel.docs\",\"plugins\":{}}"
#endif

namespace quorel::host {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using OrderedJson = nlohmann::ordered_json;

namespace {
std::string trimWhite(std::string s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  // Both positions are inclusive, hence the + 1: for "  ab " b is 2 and e is 3, giving length 2.
  return s.substr(b, e - b + 1);
}

// URL parsing sufficient for "absolute URL": a scheme, ':' and something after it;
// special schemes (http, https, ws, wss, ftp, file) need "//" and a host.
std::optional<std::string> absoluteUrlError(const std::string& url) {
  size_t colon = url.find(':');
  // "/relative/feed.json" has no colon and stops here. A colon at position 0 would mean an empty
  // scheme.
  if (colon == std::string::npos || colon == 0) return "relative URL without a base";
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return "relative URL without a base";
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return "relative URL without a base";
  }
  std::string scheme = url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Applies to the whole URL, path and query included. The cast keeps bytes of 0x80 and above from
  // counting as negative and being rejected.
  for (char c : url)
    if (c == ' ' || static_cast<unsigned char>(c) < 0x20) return "invalid URL character";
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string rest = url.substr(colon + 1);
    size_t s = rest.find_first_not_of("/\\");
    if (s == std::string::npos) return "empty host";
    size_t end = rest.find_first_of("/\\?#", s);
    std::string authority = rest.substr(s, end == std::string::npos ? std::string::npos : end - s);
    size_t at = authority.rfind('@');
    std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
    if (host.empty() || host[0] == ':') return "empty host";
    // A ']' marks an IPv6 literal, whose own colons would be mistaken for the start of a port.
    if (size_t pc = host.rfind(':'); pc != std::string::npos && host.find(']') == std::string::npos) {
      std::string port = host.substr(pc + 1);
      for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return "invalid port number";
      // Cutting to six digits keeps stoul from throwing on a very long number: 1234567 is judged
      // as 123456, still above 65535. An empty port, as in "host:", is accepted.
      if (!port.empty() && std::stoul(port.substr(0, 6)) > 65535) return "invalid port number";
    }
  }
  return std::nullopt;
}
}  // namespace

Json readDesktopConfig(const std::optional<fs::path>& dataDir, bool devMode) {
  if (!dataDir) throw CommandError("Could not resolve app data directory");
  fs::path path = *dataDir / "config.json";
  OrderedJson rec;
  // All six keys are created here in output order; later assignments replace values without moving
  // keys, so every return path yields the same shape.
  rec["path"] = path.string();
  rec["exists"] = false;
  rec["apiUrl"] = nullptr;
  rec["debugBoot"] = false;
  rec["devMode"] = devMode;
  rec["parseError"] = nullptr;
  auto finish = [&] { return rec; };

  std::error_code ec;
  // If existence cannot be determined, the file is treated as missing and exists stays false.
  if (!fs::exists(path, ec) || ec) return finish();
  rec["exists"] = true;

  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  if (in) buf << in.rdbuf();
  // An empty file sets the fail bit on buf, not on in, so it passes this test and is handled as
  // blank text below. The directory check is needed because opening a directory for reading can
  // succeed on Linux.
  if (!in || in.bad() || fs::is_directory(path, ec)) {
    // Saved before further calls can change errno; a value of 0 is reported as EIO.
    int e = errno;
    rec["parseError"] = std::string("Could not read config.json: ") +
                        (fs::is_directory(path, ec) ? "Is a directory" : std::strerror(e ? e : EIO));
    return finish();
  }
  std::string text = trimWhite(buf.str());
  if (text.empty()) return finish();

  Json file;
  try {
    file = parseJson(text);
    if (!file.is_object()) throw std::runtime_error("expected a JSON object at the top level");
    // Both fields are checked before either is copied, so a bad debugBoot also leaves apiUrl null.
    // Unknown keys are ignored.
    if (auto a = file.find("apiUrl"); a != file.end() && !a->is_null() && !a->is_string())
      throw std::runtime_error("invalid type for apiUrl: expected a string or null");
    if (auto d = file.find("debugBoot"); d != file.end() && !d->is_boolean())
      throw std::runtime_error("invalid type for debugBoot: expected a boolean");
  } catch (const std::exception& e) {
    rec["parseError"] = std::string("Could not parse config.json: ") + e.what();
    return finish();
  }
  if (auto a = file.find("apiUrl"); a != file.end() && a->is_string()) {
    std::string url = trimWhite(a->get<std::string>());
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.empty()) rec["apiUrl"] = url;
  }
  if (auto d = file.find("debugBoot"); d != file.end()) rec["debugBoot"] = d->get<bool>();
  return finish();
}

UpdaterCheck checkUpdaterConfig(std::string_view frameworkConfigJson) {
  UpdaterCheck r;
  Json cfg = parseJsonOrDiscarded(frameworkConfigJson);
  if (cfg.is_discarded()) {
    r.reason = "QuorelDocs couldn't inspect the desktop updater configuration: invalid JSON";
    return r;
  }
  // Stays null when the root or plugins is not an object or updater is absent. An updater of any
  // other type counts as present and fails at the key check.
  const Json* updater = nullptr;
  if (cfg.is_object()) {
    if (auto p = cfg.find("plugins"); p != cfg.end() && p->is_object())
      if (auto u = p->find("updater"); u != p->end()) updater = &*u;
  }
  if (updater == nullptr) {
    r.reason = "This desktop build does not include updater configuration.";
    return r;
  }
  auto pk = updater->is_object() ? updater->find("pubkey") : updater->end();
  // The order matters: pk is dereferenced only once it is known not to be end(). A blank key
  // counts as missing.
  if (!updater->is_object() || pk == updater->end() || !pk->is_string() ||
      trimWhite(pk->get<std::string>()).empty()) {
    r.reason = "Updater signing verification is missing in this desktop build.";
    return r;
  }
  auto eps = updater->find("endpoints");
  if (eps == updater->end() || !eps->is_array() || eps->empty()) {
    r.reason = "Updater feed endpoints are missing in this desktop build.";
    return r;
  }
  // All types are checked before any URL, so ["/relative", 3] reports the non-string entry, and
  // get<std::string>() in the next loop cannot throw.
  for (const auto& ep : *eps)
    if (!ep.is_string()) {
      r.reason = "Updater feed configuration contains a non-string endpoint.";
      return r;
    }
  // The path is not examined beyond spaces and control characters, so placeholders such as
  // {{target}} pass.
  for (const auto& ep : *eps)
    if (auto err = absoluteUrlError(ep.get<std::string>())) {
      r.reason = "Updater feed URL is invalid for this build: " + *err;
      return r;
    }
  r.configured = true;
  return r;
}

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view buildFrameworkConfig() { return QUOREL_FRAMEWORK_CONFIG; }

Json runtimeInfo(bool secureStoreSupported, const UpdaterCheck& updater) {
  OrderedJson rec;
  rec["appVersion"] = kAppVersion;
  rec["platform"] = "linux";
#if defined(__x86_64__)
  rec["arch"] = "x86_64";
#elif defined(__aarch64__)
  rec["arch"] = "aarch64";
#else
  rec["arch"] = "unknown";
#endif
  rec["secureStoreSupported"] = secureStoreSupported;
  rec["updaterConfigured"] = updater.configured;
  // A missing reason becomes JSON null, so the key is present either way.
  rec["updaterReason"] = updater.reason ? OrderedJson(*updater.reason) : OrderedJson(nullptr);
  return rec;
}

}  // namespace quorel::host
