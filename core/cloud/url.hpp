#pragma once
// Where the service lives and how a path becomes a URL.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel::cloud {

// Used when no override is set (a self-hosted service on this machine).
inline constexpr const char* kDefaultBaseUrl = "http://127.0.0.1:8090";

// The override (trimmed; empty means none) replaces the default, except that one written
// from the desktop configuration is honoured only under the desktop host. Trailing "/"
// are dropped. Throws EngineError for an address that is not http(s).
std::string resolveBaseUrl(const std::optional<std::string>& override, const std::optional<std::string>& source,
                           bool desktopHost, std::string_view fallback = kDefaultBaseUrl);

// Trims, drops trailing "/", checks the scheme is http or https and a host is present.
std::string normalizeBaseUrl(std::string_view url);

// "scheme://host[:port]" and the path after it ("" when none) of a base URL.
std::string urlOrigin(std::string_view baseUrl);
std::string urlPath(std::string_view baseUrl);

// An empty path becomes "/", a missing leading "/" is added, and "/api/..." loses its
// "/api" when the base URL's own path is "/api".
std::string joinUrl(std::string_view baseUrl, std::string_view path);

// encodeURIComponent.
std::string encodeUriComponent(std::string_view text);
// "?a=1&b=2" (empty when no pairs), each side encoded.
std::string queryString(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace quorel::cloud
