#pragma once
// Where each window was and how it looked, kept in the data directory's
// .window-state.json so windows open again as they were left.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/env.hpp"
#include "core/base/json.hpp"

namespace quorel::host {

inline constexpr const char* kWindowStateFile = ".window-state.json";
// How long geometry must settle before it is saved: a killed process still restores
// it, and a drag does not write the file on every step.
inline constexpr int kWindowStateSaveDelayMs = 500;

// What a window shows at the moment it is saved.
struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool decorated = true;
};

// What to apply when a window opens; a part left empty was not saved (or not usable).
struct WindowRestore {
  std::optional<std::pair<int, int>> size;      // width, height
  std::optional<std::pair<int, int>> position;  // x, y
  bool maximized = false;
  bool fullscreen = false;
  std::optional<bool> decorated;
};

class WindowStateFile {
 public:
  // No data directory: nothing is read or written.
  explicit WindowStateFile(std::optional<std::filesystem::path> dataDir, Env& env = systemEnv());

  // Reads the file; a missing or unreadable one counts as empty.
  void load();
  WindowRestore restoreFor(const std::string& label) const;
  // Records `now` for the window and writes the file atomically if its text changed;
  // true when it was written. While maximised or fullscreen the last normal size and
  // place are kept, so leaving that state restores them. Write failures throw.
  bool save(const std::string& label, const WindowGeometry& now);

 private:
  std::optional<std::filesystem::path> path_;
  Env& env_;
  Json state_ = Json::object();
};

}  // namespace quorel::host
