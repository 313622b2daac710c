#pragma once
// Opening links outside the window (the default handler or a detected browser) and
// revealing approved paths in the file manager. No text ever passes through a shell:
// programs are started with an argument vector.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorel::host {

class NativeLog;
class AllowedFolderRootsState;

struct BrowserRecord {
  std::string id;
  std::string label;
  std::string openWith;    // the command name found
  std::string executable;  // its absolute path
};

// The browsers found on `pathEnv` (a PATH value), in table order. Only absolute
// PATH entries are searched; the first executable regular file per row wins.
std::vector<BrowserRecord> detectBrowsers(const char* pathEnv);

// How links reach the system; tests replace the parts they must not really run.
struct LinkLauncher {
  // Starts argv[0] (an absolute path) without waiting. Empty result = started, else the error.
  std::function<std::string(const std::vector<std::string>& argv)> spawnDetached;
  // The desktop's default handler for a URI. Empty = accepted, else the error.
  std::function<std::string(const std::string& uri)> openDefault;
  // org.freedesktop.FileManager1 `method` ("ShowItems" or "ShowFolders") with one URI.
  std::function<std::string(const std::string& method, const std::string& uri)> fileManager;
  // Runs argv (searched on PATH) and waits: {exit status, start error}.
  std::function<std::pair<int, std::string>(const std::vector<std::string>& argv)> runAndWait;

  static LinkLauncher system();
};

class Links {
 public:
  Links(AllowedFolderRootsState& roots, const NativeLog* log, LinkLauncher launcher);

  std::vector<BrowserRecord> listInstalledBrowsers() const;
  // Throws std::runtime_error with the caller-facing text.
  void openExternalUrl(const std::string& url, const std::optional<std::string>& app) const;
  // `path` must be absolute, free of NUL bytes and inside an approved root or the
  // program's own data directory (its log and files are shown from the settings).
  void openPathInFileManager(const std::string& path) const;

  std::optional<std::filesystem::path> ownDataDir;

  // The parsed, serialised URL, or std::runtime_error with the invalid/unsupported text.
  static std::string checkUrl(const std::string& url);

  // Test seam: runs after the containment check, before the file system is asked.
  std::function<void()> afterCheckForTests;

 private:
  AllowedFolderRootsState& roots_;
  const NativeLog* log_;
  LinkLauncher launcher_;
};

}  // namespace quorel::host
