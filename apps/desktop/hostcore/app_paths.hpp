#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Writes all of bytes to fd, retrying short writes and EINTR. False with errno set on failure.
bool writeFully(int fd, std::string_view bytes);

// Writes bytes to a temporary name beside `target`, syncs and renames it into place,
// so readers never see half a file. Throws std::runtime_error with the system text.
void writeFileAtomically(const std::filesystem::path& target, const std::string& bytes);

}  // namespace quorel::host
