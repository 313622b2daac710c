#pragma once
// The host's small self-trimming JSON-lines log, diagnostics/desktop-runtime.jsonl.
// Appends come from any thread and from several processes at once; every append and
// trim holds an exclusive flock on the file, and trims rewrite the file in place so a
// descriptor opened earlier (the crash path's) keeps pointing at it.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::host {

struct NativeLogEntry {
  int64_t tsMs = 0;
  std::string level;
  std::string area;
  std::string message;
  std::optional<std::string> detail;
};

// Redaction of secrets, word by word; white space collapses to single spaces.
std::string redactText(std::string_view text);
// The page-facing normalisations of host_append_desktop_native_log.
std::string normalizeLevel(std::string_view level);
std::string normalizeArea(std::string_view area);
// Control characters to spaces, white space collapsed, cut to `limit` characters
// (limit-3 characters plus "..." when longer).
std::string cleanText(std::string_view text, size_t limit);

class NativeLog {
 public:
  static constexpr size_t kKeepEntries = 200;
  static constexpr size_t kTrimAboveLines = 400;

  // dataDir empty: every append is dropped and reads are empty.
  explicit NativeLog(std::optional<std::filesystem::path> dataDir);

  const std::optional<std::filesystem::path>& path() const { return path_; }

  // Redacts message and detail, then appends. Never throws.
  void append(std::string_view level, std::string_view area, std::string_view message,
              std::optional<std::string_view> detail = std::nullopt) const;
  // host_append_desktop_native_log: normalise, redact, clean, append. Never throws.
  void appendFromPage(std::string_view level, std::string_view area, std::string_view message,
                      std::optional<std::string_view> detail) const;
  // Appends an already-built entry without redaction (crash entries build their own).
  void appendEntry(const NativeLogEntry& entry) const;

  // Keeps the newest 200 parsable entries. Never throws.
  void compact() const;
  // The newest at most 200 parsable entries, oldest first.
  std::vector<NativeLogEntry> read() const;

  static std::string serialize(const NativeLogEntry& entry);
  static std::optional<NativeLogEntry> parseLine(std::string_view line);
  static nlohmann::ordered_json toJson(const NativeLogEntry& entry);

 private:
  std::optional<std::filesystem::path> path_;
};

int64_t nowMs();

}  // namespace quorel::host
