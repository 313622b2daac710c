#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quorel {

// Standard alphabet with padding, as btoa/atob.
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quorel
