#pragma once
// Durable writes (writeFully, writeFileAtomically) come from the engine's Env.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/env.hpp"

namespace quorel::host {

inline constexpr const char* kAppIdentifier = "com.quorel.docs";
inline constexpr const char* kProductName = "QuorelDocs";
inline constexpr const char* kAppVersion = "0.9.1";

// Where the application keeps its files. An explicit directory (--data-dir or
// QUOREL_DATA_DIR) wins; otherwise $XDG_DATA_HOME/com.quorel.docs, falling back to
// ~/.local/share/com.quorel.docs. Empty when none of these can be resolved.
std::optional<std::filesystem::path> resolveDataDir(const std::optional<std::string>& explicitDir);

// $XDG_CONFIG_HOME, falling back to ~/.config.
std::optional<std::filesystem::path> resolveConfigHome();

}  // namespace quorel::host
