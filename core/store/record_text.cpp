#include "core/store/record_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/store/sqlite.hpp"

#include <sqlite3.h>
#include <sys/mman.h>

#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorel::store {

using Json = nlohmann::ordered_json;

namespace {

// The length of the well-formed UTF-8 sequence at p[i] (a byte from 0x80 up), or 0: no
// overlong forms, no surrogates, nothing beyond U+10FFFF, none cut short.
inline size_t sequenceAt(const unsigned char* p, size_t n, size_t i) {
  const unsigned c = p[i];
  size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  if (p[i + 1] < lo || p[i + 1] > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if ((p[i + k] & 0xC0) != 0x80) return 0;
  return len;
}

template <typename Out>
void appendLibraryText(Out& out, const Json& v) {
  const std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  out.append(text.data(), text.size());
}

template <typename Out, typename Int>
void appendInteger(Out& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <typename Out>
bool appendEscaped(Out& out, std::string_view text, bool quoted);

template <typename Out>
void appendKey(Out& out, const std::string& key) {
  if (!appendEscaped(out, key, true)) appendLibraryText(out, Json(key));
}

}  // namespace

namespace {
// The text escaped, with its quotes or without; nothing appended when it is not
// well-formed UTF-8.
template <typename Out>
bool appendEscaped(Out& out, std::string_view text, bool quoted) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size(), start = out.size();
  // Written in place, 16 bytes at a time: room for the text, its quotes and a share of
  // escapes, made larger (geometrically) when the escapes need more.
  size_t cap = start + n + n / 8 + 64;
  out.resize(cap);
  char* d = out.data();
  size_t w = start, i = 0;
  auto room = [&](size_t need) {
    if (cap - w >= need) return;
    cap = std::max(cap + cap / 2, w + need + (n - i) + 64);
    out.resize(cap);
    d = out.data();
  };
  if (quoted) d[w++] = '"';
  for (;;) {
    // Up to the next byte that cannot go across as it is.
    room(16 + 8);
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    int other = 0;
    // Each block may read up to 31 bytes ahead; the last ones are taken one at a time.
    while (i + 32 <= n) {
      // A block with quotes and backslashes in it (a JSON text inside a string has one
      // every few bytes) is written with a backslash put before each, without a branch
      // per byte; each insertion writes the rest of the block again one byte further on.
      room(32 + 8);
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + w), x);
      // Compared as signed bytes, everything from 0x80 up is below a space as well.
      other = _mm_movemask_epi8(_mm_cmplt_epi8(x, space));
      unsigned marks = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash))));
      if (other) marks &= (1u << __builtin_ctz(static_cast<unsigned>(other))) - 1;
      size_t done = 0;
      while (marks) {
        const size_t k = static_cast<size_t>(__builtin_ctz(marks));
        w += k - done;
        d[w++] = '\\';
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + w), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k)));
        done = k;
        marks &= marks - 1;
      }
      if (other) {
        // A control character or a multi-byte sequence: taken on its own below.
        const size_t k = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(other)));
        w += k - done;
        i += k;
        break;
      }
      w += 16 - done;
      i += 16;
    }
    if (!other)
#endif
    {
      while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        room(8);
        d[w++] = static_cast<char>(c);
        ++i;
      }
      if (i == n) break;
    }
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t len = sequenceAt(p, n, i);
      if (!len) {
        out.resize(start);
        return false;
      }
      for (size_t k = 0; k < len; ++k) d[w + k] = static_cast<char>(p[i + k]);
      i += len;
      w += len;
      continue;
    }
    d[w++] = '\\';
    switch (c) {
      case '"': d[w++] = '"'; break;
      case '\\': d[w++] = '\\'; break;
      case '\b': d[w++] = 'b'; break;
      case '\f': d[w++] = 'f'; break;
      case '\n': d[w++] = 'n'; break;
      case '\r': d[w++] = 'r'; break;
      case '\t': d[w++] = 't'; break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        d[w++] = 'u';
        d[w++] = '0';
        d[w++] = '0';
        d[w++] = hex[c >> 4];
        d[w++] = hex[c & 15];
      }
    }
    ++i;
  }
  room(1);
  if (quoted) d[w++] = '"';
  out.resize(w);
  return true;
}

constexpr std::size_t kKeptBytes = 64 * 1024;
// How much longer than the kept text a string holding it may be: a queue entry's payload
// is the body with a few fields around it.
constexpr std::size_t kAroundKept = 4096;

// A long string written from the kept escape of the text it holds (escapes are per
// character, so the pieces around it are escaped on their own), or written in full and
// kept. False, appending nothing, for text that is not well-formed UTF-8.
template <typename Out>
bool appendLong(Out& out, std::string_view s, EscapedText& kept) {
  const std::string_view src = kept.source;
  const std::size_t start = out.size();
  if (!src.empty() && s.size() >= src.size() && s.size() - src.size() <= kAroundKept) {
    const std::string_view head = src.substr(0, 64);
    for (std::size_t at = 0; at + src.size() <= s.size(); ++at) {
      if (s.substr(at, head.size()) != head || s.substr(at, src.size()) != src) continue;
      out.push_back('"');
      if (appendEscaped(out, s.substr(0, at), false)) {
        out.append(kept.escaped.data(), kept.escaped.size());
        if (appendEscaped(out, s.substr(at + src.size()), false)) {
          out.push_back('"');
          return true;
        }
      }
      out.resize(start);
      break;
    }
  }
  if (!appendEscaped(out, s, true)) return false;
  kept.source.assign(s.data(), s.size());
  kept.escaped.assign(out.data() + start + 1, out.size() - start - 2);
  return true;
}

template <typename Out>
void appendValue(Out& out, const Json& v, EscapedText* kept);

template <typename Out>
void appendMember(Out& out, const std::string& key, const Json& value, EscapedText* kept) {
  appendKey(out, key);
  out.push_back(':');
  appendValue(out, value, kept);
}

}  // namespace

bool appendQuotedUtf8(std::string& out, std::string_view text) { return appendEscaped(out, text, true); }

void appendRecordText(std::string& out, const Json& v) { appendValue(out, v, nullptr); }

namespace {
template <typename Out>
void appendValue(Out& out, const Json& v, EscapedText* kept) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      char sep = '{';
      for (const auto& [key, value] : v.items()) {
        out.push_back(sep);
        sep = ',';
        appendMember(out, key, value, kept);
      }
      out.push_back('}');
      return;
    }
    case T::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      char sep = '[';
      for (const auto& value : v) {
        out.push_back(sep);
        sep = ',';
        appendValue(out, value, kept);
      }
      out.push_back(']');
      return;
    }
    case T::string: {
      const std::string& text = v.get_ref<const std::string&>();
      if (kept && text.size() >= kKeptBytes ? appendLong(out, text, *kept) : appendEscaped(out, text, true)) return;
      appendLibraryText(out, v);
      return;
    }
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::null: out += "null"; return;
    case T::number_integer: appendInteger(out, v.get<std::int64_t>()); return;
    case T::number_unsigned: appendInteger(out, v.get<std::uint64_t>()); return;
    default: appendLibraryText(out, v);  // floats (the library's shortest form), binary
  }
}
}  // namespace

namespace {
template <typename Out>
void writeRecord(Out& out, const Json& record, std::string_view without, EscapedText* kept) {
  out.clear();
  if (without.empty() || !record.is_object() || record.find(std::string(without)) == record.end()) {
    appendValue(out, record, kept);
    return;
  }
  char sep = '{';
  for (const auto& [key, value] : record.items()) {
    if (key == without) continue;
    out.push_back(sep);
    sep = ',';
    appendMember(out, key, value, kept);
  }
  out += sep == '{' ? "{}" : "}";
}
}  // namespace

std::string recordText(const Json& record, std::string_view without) {
  std::string out;
  writeRecord(out, record, without, nullptr);
  return out;
}

void writeRecordText(std::string& out, const Json& record, std::string_view without, EscapedText* kept) {
  writeRecord(out, record, without, kept);
}

void writeRecordText(LongText& out, const Json& record, std::string_view without, EscapedText* kept) {
  writeRecord(out, record, without, kept);
}

std::optional<std::string> quotedStringValue(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const void* found = std::memchr(s.data() + i, '\\', s.size() - i);
    const size_t slash = found ? static_cast<size_t>(static_cast<const char*>(found) - s.data()) : s.size();
    out.append(s.data() + i, slash - i);
    if (slash == s.size()) break;
    if (slash + 1 >= s.size()) return std::nullopt;
    // A body's own quotes are most of the escapes; "\uXXXX" (control characters) is rare
    // and left to the parser.
    static constexpr std::string_view kEscaped = "\"\\/bfnrt", kDecoded = "\"\\/\b\f\n\r\t";
    const char e = s[slash + 1];
    if (const size_t k = kEscaped.find(e); k != std::string_view::npos) {
      out.push_back(kDecoded[k]);
      i = slash + 2;
      continue;
    }
    size_t end = slash + 2;
    if (e == 'u') {
      end = slash + 6;
      // A high surrogate takes the escape after it along: the two are one character.
      const bool high = end <= s.size() && (s[slash + 2] == 'd' || s[slash + 2] == 'D') &&
                        std::strchr("89abAB", s[slash + 3]) != nullptr && s[slash + 3] != '\0';
      if (high && end + 6 <= s.size() && s[end] == '\\' && s[end + 1] == 'u') end += 6;
    }
    if (end > s.size()) return std::nullopt;
    const Json piece = parseJsonOrDiscarded("\"" + std::string(s.substr(slash, end - slash)) + "\"");
    if (!piece.is_string()) return std::nullopt;
    out += piece.get_ref<const std::string&>();
    i = end;
  }
  return out;
}

std::string recordTextPrefix(Db& db, const char* table, std::int64_t rowid, std::size_t maxBytes) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db.handle(), "main", table, "data", rowid, 0, &blob) != SQLITE_OK) {
    if (blob) sqlite3_blob_close(blob);
    return {};
  }
  std::string out(std::min<std::size_t>(maxBytes, static_cast<std::size_t>(sqlite3_blob_bytes(blob))), '\0');
  if (sqlite3_blob_read(blob, out.data(), static_cast<int>(out.size()), 0) != SQLITE_OK) out.clear();
  sqlite3_blob_close(blob);
  return out;
}

namespace {
constexpr std::size_t kHugeBytes = std::size_t{2} << 20, kLongBytes = std::size_t{1} << 20;
// Before a long block: the mapping it lies in.
struct Mapping {
  void* raw;
  std::size_t bytes;
};
constexpr std::size_t kMappingHead = 64;
}  // namespace

void* allocateLong(std::size_t bytes) {
  if (bytes < kLongBytes) return ::operator new(bytes);
  const std::size_t size = (bytes + kMappingHead + kHugeBytes - 1) & ~(kHugeBytes - 1);
  void* raw = ::mmap(nullptr, size + kHugeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* base = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kHugeBytes - 1) & ~(kHugeBytes - 1));
  ::madvise(base, size, MADV_HUGEPAGE);
  *reinterpret_cast<Mapping*>(base) = {raw, size + kHugeBytes};
  return base + kMappingHead;
}

void releaseLong(void* p, std::size_t bytes) {
  if (bytes < kLongBytes) {
    ::operator delete(p);
    return;
  }
  const Mapping m = *reinterpret_cast<Mapping*>(static_cast<char*>(p) - kMappingHead);
  ::munmap(m.raw, m.bytes);
}

std::int64_t recordTextBytes(Db& db, const char* table, std::int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db.handle(), "main", table, "data", rowid, 0, &blob) != SQLITE_OK) {
    if (blob) sqlite3_blob_close(blob);
    return -1;
  }
  const std::int64_t bytes = sqlite3_blob_bytes(blob);
  sqlite3_blob_close(blob);
  return bytes;
}

}  // namespace quorel::store
