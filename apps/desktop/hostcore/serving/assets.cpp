/*
 * Packs a directory of interface files into one brotli-compressed blob and answers request paths
 * from such a blob. Packing and parsing share the little-endian u32 helpers and must agree on the
 * field order. Parsing copies the paths but keeps views of the compressed bytes, and an entry is
 * decompressed anew on each lookup. The media type follows from the path of the entry that was
 * found, and with it the flag that marks an answer as HTML.
 */
#include "apps/desktop/hostcore/serving/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern "C" {
// These two symbols mark the first byte of the linked blob and the place just after its last;
// their distance is its length.
extern const char quorel_assets_blob[];
extern const char quorel_assets_blob_end[];
}

namespace quorel::host {
namespace fs = std::filesystem;

// The literals join into one header value, so each directive has to end with its own "; ". Scripts
// may come from the page's own origin and not inline, while styles may be inline. Kinds of content
// without a directive here fall back to default-src where the standard provides for it.
std::string_view contentSecurityPolicy() {
  return "default-src 'self' quorel: data: blob:; "
         "img-src 'self' quorel: data: blob: https: http://localhost:* http://127.0.0.1:*; "
         "media-src 'self' quorel: data: blob: http://localhost:* http://127.0.0.1:*; "
         "font-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
         "connect-src 'self' https: http://localhost:* http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:* data: blob:; "
         "worker-src 'self' blob:; "
         // Exactly the embed pages of the trusted providers the editor frames (its embeds.ts).
         "frame-src https://www.youtube.com https://www.youtube-nocookie.com https://www.figma.com "
         "https://www.loom.com https://gist.github.com https://codesandbox.io https://codepen.io "
         "https://observablehq.com; "
         "object-src 'none'; base-uri 'self'; "
         "form-action 'self'; frame-ancestors 'none'";
}

std::string_view mediaTypeFor(std::string_view path) {
  // The array size is written out, so adding a row without raising it does not compile. Extensions
  // are in lower case because the lookup lowers the path's extension first.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> table{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  }};
  // Only the last path segment is searched for a dot. "/v1.2/LICENSE" therefore has no extension,
  // and "/main.js.map" counts as ".map".
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  // Taking the character as unsigned char keeps bytes above 127 from reaching tolower as negative
  // values, which is undefined.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, t] : table)
    if (e == ext) return t;
  return "application/octet-stream";
}

namespace {
// Reads four bytes, lowest first, and moves off past them: 02 01 00 00 gives 258. The length check
// comes before the access, so a short blob throws.
uint32_t readU32(std::string_view blob, size_t& off) {
  if (off + 4 > blob.size()) throw std::runtime_error("asset blob truncated");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(blob[off + i])) << (8 * i);
  off += 4;
  return v;
}
void writeU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
}  // namespace

AssetTable AssetTable::fromBlob(std::string_view blob) {
  AssetTable t;
  if (blob.empty()) return t;
  // A blob shorter than eight bytes gives a shorter view here and fails the same comparison.
  if (blob.substr(0, 8) != "QRLASSET") throw std::runtime_error("asset blob has no header");
  size_t off = 8;
  uint32_t count = readU32(blob, off);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t plen = readU32(blob, off);
    // Each length from the blob is checked against what is left before it is used, since substr
    // would quietly return a shorter view.
    if (off + plen > blob.size()) throw std::runtime_error("asset blob truncated");
    std::string path(blob.substr(off, plen));
    off += plen;
    uint32_t size = readU32(blob, off);
    uint32_t clen = readU32(blob, off);
    if (off + clen > blob.size()) throw std::runtime_error("asset blob truncated");
    // The entry keeps a view into the blob and copies none of its data. If a path occurs twice,
    // the later entry replaces the earlier one.
    t.entries_[path] = Entry{blob.substr(off, clen), size};
    off += clen;
  }
  return t;
}

#ifndef QUOREL_NO_BUILTIN_ASSETS
const AssetTable& AssetTable::builtIn() {
  // Parsed on the first call and shared afterwards; C++ makes this initialisation happen once even
  // when threads race to it. A malformed blob throws from that first call.
  static const AssetTable table = fromBlob(
      std::string_view(quorel_assets_blob, static_cast<size_t>(quorel_assets_blob_end - quorel_assets_blob)));
  return table;
}
#endif

std::optional<AssetResponse> AssetTable::lookup(std::string_view requestPath) const {
  // When neither mark is present, find_first_of gives npos and substr keeps the whole path.
  std::string_view p = requestPath.substr(0, requestPath.find_first_of("?#"));
  auto it = entries_.find(p);
  if (it == entries_.end() && (p.empty() || p == "/")) it = entries_.find("/index.html");
  if (it == entries_.end()) it = entries_.find("/index.html");
  if (it == entries_.end()) return std::nullopt;
  AssetResponse r;
  // The path comes from the entry found, not from the request, so a fallback answer gets the media
  // type of "/index.html".
  r.path = it->first;
  // Brotli needs the output space up front. The recorded size provides it, and an entry that
  // decompresses to another length is treated as not found.
  r.body.resize(it->second.size);
  size_t outSize = r.body.size();
  if (BrotliDecoderDecompress(it->second.compressed.size(),
                              reinterpret_cast<const uint8_t*>(it->second.compressed.data()), &outSize,
                              reinterpret_cast<uint8_t*>(r.body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      outSize != it->second.size)
    return std::nullopt;
  r.mediaType = std::string(mediaTypeFor(r.path));
  r.isHtml = r.mediaType.starts_with("text/html");
  return r;
}

std::string packAssetDirectory(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.emplace_back("/" + fs::relative(e.path(), dir).generic_string(), e.path());
  // Directory iteration has no fixed order; sorting by name makes the same files give the same
  // sequence of entries.
  std::sort(files.begin(), files.end());
  std::string out = "QRLASSET";
  writeU32(out, static_cast<uint32_t>(files.size()));
  for (const auto& [name, path] : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    std::string comp(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    size_t clen = comp.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &clen,
                               reinterpret_cast<uint8_t*>(comp.data())))
      throw std::runtime_error("brotli compression failed for " + name);
    // The buffer was sized for the worst case, and clen now holds the length really written.
    comp.resize(clen);
    writeU32(out, static_cast<uint32_t>(name.size()));
    out += name;
    writeU32(out, static_cast<uint32_t>(data.size()));
    writeU32(out, static_cast<uint32_t>(comp.size()));
    out += comp;
  }
  return out;
}

}  // namespace quorel::host
