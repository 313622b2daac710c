/*
 * Turns a configured service address into a checked base URL, then builds request URLs and query
 * strings from it. resolveBaseUrl picks the address and passes it through normalizeBaseUrl, whose
 * result has a lower-case scheme, a host and no trailing slash. urlOrigin, urlPath and joinUrl
 * only slice text and check nothing, so they rely on being given such a base.
 */
#include "core/cloud/url.hpp"

#include <cctype>

#include "core/base/error.hpp"

namespace quorel::cloud {

namespace {

// The result is a view into s, so the caller's buffer must outlive it. The casts are needed
// because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Offset of the first "/" after "scheme://host", or npos.
size_t pathStart(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string_view::npos;
  return url.find('/', scheme + 3);
}

}  // namespace

std::string normalizeBaseUrl(std::string_view url) {
  std::string_view t = trim(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  auto scheme = t.find("://");
  std::string s = scheme == std::string_view::npos ? std::string() : lowerAscii(t.substr(0, scheme));
  if (s != "http" && s != "https") throw EngineError("QuorelCloud address must start with http:// or https://.");
  std::string_view rest = t.substr(scheme + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find('@') != std::string_view::npos)
    throw EngineError("QuorelCloud address must name a host.");
  if (rest.find_first_of("?#") != std::string_view::npos)
    throw EngineError("QuorelCloud address must not carry a query or fragment.");
  return s + "://" + std::string(rest);
}

std::string resolveBaseUrl(const std::optional<std::string>& override, const std::optional<std::string>& source,
                           bool desktopHost, std::string_view fallback) {
  if (override) {
    std::string_view value = trim(*override);
    bool desktopOnly = source && (*source == "desktop-config" || *source == "desktop-dev-default");
    // A blank override falls through to the fallback, but a malformed one throws instead of being
    // replaced.
    if (!value.empty() && (!desktopOnly || desktopHost)) return normalizeBaseUrl(value);
  }
  return normalizeBaseUrl(fallback);
}

std::string urlOrigin(std::string_view baseUrl) {
  auto p = pathStart(baseUrl);
  return std::string(p == std::string_view::npos ? baseUrl : baseUrl.substr(0, p));
}

std::string urlPath(std::string_view baseUrl) {
  auto p = pathStart(baseUrl);
  return p == std::string_view::npos ? std::string() : std::string(baseUrl.substr(p));
}

std::string joinUrl(std::string_view baseUrl, std::string_view path) {
  std::string p(path);
  if (p.empty()) p = "/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::string_view base = baseUrl;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // With a base path of "/api", "/api/x" becomes "/x" so the result holds "/api" once; "/apix"
  // stays whole because the prefix includes the slash.
  if (p.rfind("/api/", 0) == 0 && urlPath(base) == "/api") p.erase(0, 4);
  return std::string(base) + p;
}

std::string encodeUriComponent(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, unsigned so that c >> 4 stays within 0 to 15: a space (0x20) becomes
  // "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
        c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string queryString(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    out += out.empty() ? "?" : "&";
    out += encodeUriComponent(k) + "=" + encodeUriComponent(v);
  }
  return out;
}

}  // namespace quorel::cloud
