#pragma once
// The interface's build output, brotli-compressed into one blob linked into the
// executable. Blob layout: "QRLASSET", u32 count, then per entry u32 path length,
// path bytes, u32 original size, u32 compressed size, compressed bytes (little endian).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::host {

// The content policy of every page, sent as a response header on HTML answers.
std::string_view contentSecurityPolicy();
// Media type by file extension; unknown types are application/octet-stream.
std::string_view mediaTypeFor(std::string_view path);

struct AssetResponse {
  std::string path;  // the table entry answered (the fallback answers "/index.html")
  std::string body;
  std::string mediaType;
  bool isHtml = false;
};

class AssetTable {
 public:
  // Throws std::runtime_error when the blob is malformed. The table points into the
  // blob, which must outlive it.
  static AssetTable fromBlob(std::string_view blob);
  // The blob linked into this executable (empty table when none was built in).
  static const AssetTable& builtIn();

  size_t size() const { return entries_.size(); }
  bool contains(std::string_view path) const { return entries_.find(path) != entries_.end(); }
  // Strips the query and fragment, looks the path up, falls back to "/index.html".
  // Empty when neither exists or the entry cannot be decompressed.
  std::optional<AssetResponse> lookup(std::string_view requestPath) const;

 private:
  struct Entry {
    std::string_view compressed;
    uint32_t size = 0;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// Packs every regular file below dir (paths relative to it, with a leading "/").
std::string packAssetDirectory(const std::filesystem::path& dir);

}  // namespace quorel::host
