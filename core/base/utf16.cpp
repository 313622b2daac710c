/*
 * Measures, cuts, converts and compares UTF-8 text by UTF-16 code units, the way JavaScript counts
 * strings, and lowercases some Latin letters. Everything reads through one decoder that advances
 * an index and turns malformed input into U+FFFD, so lengths, conversions and comparisons agree on
 * bad bytes.
 */
#include "core/base/utf16.hpp"

#include <cstdint>

namespace quorel {

namespace {
// Decodes one code point as a browser's TextDecoder does: a malformed sequence
// (overlong, surrogate, beyond U+10FFFF, cut short) yields one U+FFFD for its
// longest valid-looking prefix, and decoding goes on after that prefix.
char32_t decode(std::string_view s, std::size_t& i) {
  // The caller must ensure i < s.size(). Every path advances i by at least one, which is what ends
  // the callers' loops.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n;
  char32_t cp;
  // These bounds apply to the second byte only. Narrowing them rejects overlong forms after 0xE0
  // and 0xF0, surrogates after 0xED and values beyond U+10FFFF after 0xF4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= n; ++k) {
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (i + k >= s.size() || static_cast<unsigned char>(s[i + k]) < l || static_cast<unsigned char>(s[i + k]) > h) {
      // The offending byte is not consumed and is read next as a possible start: E2 82 41 gives
      // one U+FFFD and then "A".
      i += k;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += n + 1;
  return cp;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) n += decode(s, i) >= 0x10000 ? 2 : 1;
  return n;
}

std::string utf16Cut(std::string_view s, std::size_t maxUnits) {
  std::size_t units = 0, i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    const char32_t cp = decode(s, j);
    const std::size_t w = cp >= 0x10000 ? 2 : 1;
    // A character needing two units is never split: "a" followed by U+1F600, cut at 2, gives "a".
    // The result is a byte prefix of the input, so malformed bytes before the cut are kept as they
    // are.
    if (units + w > maxUnits) break;
    units += w;
    i = j;
  }
  return std::string(s.substr(0, i));
}

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  // The byte count is an upper bound: four bytes make at most two units, and shorter sequences
  // make one.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = decode(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // U+1F600 minus 0x10000 is 0xF600; its top ten bits give 0xD83D and its low ten bits 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string fromUtf16(std::u16string_view u) {
  std::string out;
  out.reserve(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    // The bounds check keeps a high surrogate at the very end from reading past the text; it then
    // falls to the next branch as unpaired.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // UTF-8 has no encoding for surrogates, so an unpaired one cannot be carried over.
      c = 0xFFFD;
    }
    encode(c, out);
  }
  return out;
}

int utf16Compare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Fast path: ASCII bytes compare the same in both encodings.
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb) return ca < cb ? -1 : 1;
      ++i;
      ++j;
      continue;
    }
    char32_t pa = decode(a, i), pb = decode(b, j);
    // Different malformed sequences both decode to U+FFFD and count as equal here, so a result of
    // 0 does not prove the bytes are identical.
    if (pa == pb) continue;
    // Compare the first differing code unit: supplementary characters sort by their
    // high surrogate, i.e. below U+E000..U+FFFF.
    auto unit = [](char32_t cp) -> std::uint32_t {
      // U+1F600 yields 0xD83D and so sorts before U+E000, although its code point is larger.
      return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp;
    };
    std::uint32_t ua = unit(pa), ub = unit(pb);
    if (ua != ub) return ua < ub ? -1 : 1;
    // decode never returns a surrogate, so equal first units mean both characters are
    // supplementary and share a high surrogate. The low one decides: U+1F600 and U+1F601 give
    // 0xDE00 and 0xDE01, hence -1.
    std::uint32_t la = 0xDC00 + ((pa - 0x10000) & 0x3FF), lb = 0xDC00 + ((pb - 0x10000) & 0x3FF);
    return la < lb ? -1 : 1;
  }
  // One text is a prefix of the other, and the shorter sorts first.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Only letters below U+0180 are changed; Greek or Cyrillic capitals pass through. Malformed bytes
// are written back as U+FFFD, so the result can be longer than the input.
std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = decode(s, i);
    if (cp >= 'A' && cp <= 'Z') {
      cp += 32;
    } else if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) {
      // U+00D7 is the multiplication sign, which sits among the capitals but has no lower case.
      cp += 32;
    } else if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x138 && cp != 0x149 && cp != 0x17F) {
      // Latin Extended-A alternates upper/lower in pairs; the pair phase flips at
      // U+0139..U+0148 and U+0179..U+017E.
      const bool oddPhase = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
      // U+0100 is even and becomes U+0101; in the flipped ranges the capital is odd, so U+0139
      // becomes U+013A.
      if (oddPhase ? (cp % 2 == 1) : (cp % 2 == 0)) cp += 1;
    }
    encode(cp, out);
  }
  return out;
}

}  // namespace quorel
