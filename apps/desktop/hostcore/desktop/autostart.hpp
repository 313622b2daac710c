#pragma once
// Start at login through the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/com.quorel.docs.desktop.
#include <filesystem>
#include <optional>
#include <string>

namespace quorel::host {

class Autostart {
 public:
  // configHome empty: every query and change fails with an error text.
  Autostart(std::optional<std::filesystem::path> configHome, std::filesystem::path executable);
  // Throws std::runtime_error with a readable text.
  bool isEnabled() const;
  void setEnabled(bool enable) const;
  std::optional<std::filesystem::path> entryPath() const;

 private:
  std::optional<std::filesystem::path> configHome_;
  std::filesystem::path executable_;
};

}  // namespace quorel::host
