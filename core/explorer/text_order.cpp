/*
 * Gives cell texts a locale-independent order and reads and prints numbers by JavaScript's rules.
 * Everything rests on one UTF-8 decoder that steps over malformed bytes instead of failing, so
 * each loop over a text moves forward and ends. Ordering turns each text into a byte key through
 * the folding tables and compares the keys, falling back to the texts themselves on a tie. Number
 * reading trims first, checks the grammar by hand and then lets the library convert, so the
 * library's wider or narrower syntax does not show.
 */
#include "core/explorer/text_order.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/base/js_json.hpp"
#include "core/base/utf16.hpp"

namespace quorel::explorer {

namespace {

struct FoldEntry {
  char32_t cp;
  const char* to;  // UTF-8
};

#include "core/explorer/fold_tables.inc"

// Binary search, so both tables must stay sorted by ascending cp. Null means that the character
// has no entry and the caller keeps it or tries another table.
const char* lookup(const FoldEntry* begin, const FoldEntry* end, char32_t cp) {
  const auto* it = std::lower_bound(begin, end, cp, [](const FoldEntry& e, char32_t c) { return e.cp < c; });
  return it != end && it->cp == cp ? it->to : nullptr;
}

// The next code point of a UTF-8 text; a malformed byte reads as U+FFFD.
char32_t next(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) return ++i, b;
  // Lead bytes 0xC0 and 0xC1 could encode nothing but overlong ASCII, so they fall through to the
  // malformed case.
  if (b >= 0xC2 && b < 0xE0 && cont(1)) {
    char32_t c = ((b & 0x1F) << 6) | at(1);
    i += 2;
    return c;
  }
  if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
    char32_t c = ((b & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Overlong forms and surrogates are refused here and drop to the end, where one byte is
    // consumed and decoding resumes at the next.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return i += 3, c;
  }
  if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
    char32_t c = ((b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (c >= 0x10000 && c <= 0x10FFFF) return i += 4, c;
  }
  ++i;
  return 0xFFFD;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool combining(char32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// A character of the order key: three bytes, the first at least 2, so that the digit
// marker (1) sorts before every character.
void appendKeyChar(std::string& key, char32_t c) {
  // For "a" (U+0061) the bytes are 2, 0, 0x61. The highest code point, U+10FFFF, gives a first
  // byte of 2 + 16 = 18, so the sum fits a byte.
  key.push_back(static_cast<char>(2 + (c >> 16)));
  key.push_back(static_cast<char>((c >> 8) & 0xFF));
  key.push_back(static_cast<char>(c & 0xFF));
}

}  // namespace

bool isJsSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::string_view trimJs(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    if (!isJsSpace(next(s, i))) break;
    start = i;
  }
  // The end is found going forward, since UTF-8 is decoded from lead bytes: it moves past each
  // character that is not white space and so stops after the last one. A text of white space
  // leaves end equal to start.
  size_t end = start, i = start;
  while (i < s.size()) {
    const char32_t c = next(s, i);
    if (!isJsSpace(c)) end = i;
  }
  return s.substr(start, end - start);
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    const size_t start = i;
    const char32_t c = next(s, i);
    // A real U+FFFD takes three bytes and is copied as it stands; the same value from a one-byte
    // step marks a malformed byte, which is written out as a proper U+FFFD.
    if (const char* to = lookup(std::begin(kLower), std::end(kLower), c)) out += to;
    else if (c == 0xFFFD && i - start == 1) appendUtf8(out, c);
    else out.append(s.substr(start, i - start));
  }
  return out;
}

std::string orderKey(std::string_view s) {
  std::string key;
  key.reserve(s.size() * 3);
  for (size_t i = 0; i < s.size();) {
    if (s[i] >= '0' && s[i] <= '9') {
      size_t j = i;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      // Leading zeros do not count, so "007" and "7" give the same bytes; "0" keeps no digits and
      // has length 0, below every other number.
      size_t k = i;
      while (k < j && s[k] == '0') ++k;
      const size_t len = std::min<size_t>(j - k, 0xFFFF);
      // The length goes before the digits, so a longer number sorts higher: "9" gives 1, 0, 1, '9'
      // and "10" gives 1, 0, 2, '1', '0', which differ first at the length.
      key.push_back(1);
      key.push_back(static_cast<char>(len >> 8));
      key.push_back(static_cast<char>(len & 0xFF));
      key.append(s.substr(k, len));
      i = j;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      appendKeyChar(key, b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    const char32_t c = next(s, i);
    // A separate accent adds nothing to the key, so "e" followed by U+0301 has the key of a plain
    // "e".
    if (combining(c)) continue;
    if (const char* to = lookup(std::begin(kFold), std::end(kFold), c)) {
      const std::string_view folded(to);
      // One character may fold to several, and each gets its own three bytes.
      for (size_t f = 0; f < folded.size();) appendKeyChar(key, next(folded, f));
    } else if (const char* low = lookup(std::begin(kLower), std::end(kLower), c)) {
      const std::string_view lowered(low);
      for (size_t f = 0; f < lowered.size();) {
        const char32_t l = next(lowered, f);
        // The lower-case form can itself carry combining marks, which must go just as they do in
        // the source text.
        if (!combining(l)) appendKeyChar(key, l);
      }
    } else {
      appendKeyChar(key, c);
    }
  }
  return key;
}

int compareText(std::string_view a, std::string_view b) {
  // std::string compares chars as unsigned bytes, which the key needs because its bytes may be
  // 0x80 or more. Texts such as "A" and "a" tie here and are settled by the line below.
  const int k = orderKey(a).compare(orderKey(b));
  if (k) return k < 0 ? -1 : 1;
  return utf16Compare(a, b);
}

std::optional<double> jsNumber(std::string_view text) {
  std::string_view s = trimJs(text);
  if (s.empty()) return 0.0;
  // A prefix needs at least one digit after it: a bare "0x" goes on to the decimal branch and
  // fails there on the leftover "x". A sign before the prefix fails the same way.
  if (s.size() > 2 && s[0] == '0') {
    int base = 0;
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    else if (p == 'o') base = 8;
    else if (p == 'b') base = 2;
    if (base) {
      double v = 0;
      for (size_t i = 2; i < s.size(); ++i) {
        const char c = s[i];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
        if (d < 0 || d >= base) return std::nullopt;
        // "0x1F" goes 0, 1, then 1 * 16 + 15 = 31.
        v = v * base + d;
      }
      if (!std::isfinite(v)) return std::nullopt;
      return v;
    }
  }
  // StrDecimalLiteral: [+-] (digits [. digits] | . digits) [(e|E) [+-] digits]; "Infinity" is
  // not finite and so not a number here.
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') negative = s[0] == '-', ++i;
  // Conversion starts after the sign because std::from_chars does not accept a plus; the sign is
  // put back at the end, so "-0" gives negative zero.
  const size_t start = i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (!expDigits) return std::nullopt;
  }
  // Anything left over, as in "12px", makes the whole text no number.
  if (i != s.size()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(s.data() + start, s.data() + s.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large reads as Infinity (not finite), too small as 0: the decimal exponent of
    // the first significant digit tells which.
    long magnitude = 0;
    bool seenDot = false, found = false;
    long position = 0;  // digits before the dot so far
    size_t k = start;
    for (; k < s.size() && s[k] != 'e' && s[k] != 'E'; ++k) {
      if (s[k] == '.') {
        seenDot = true;
        continue;
      }
      if (!found && s[k] != '0') {
        found = true;
        // After the dot, position holds the fractional digits already passed. In "0.001e-400" the
        // 1 comes after two of them, giving -3, and the exponent makes it -403: too small, so 0.
        // "1e400" gives 1 + 400 and is refused.
        magnitude = seenDot ? -(position + 1) : 0;
      }
      if (!seenDot && found) ++magnitude;
      if (seenDot) ++position;
    }
    if (k < s.size()) {
      long e = 0;
      // std::from_chars takes a minus but not a plus, so a plus is stepped over.
      std::from_chars(s.data() + k + 1 + (s[k + 1] == '+'), s.data() + s.size(), e);
      magnitude += e;
    }
    if (found && magnitude > 0) return std::nullopt;
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

std::string jsFixed2(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::fabs(x) >= 1e21) return jsNumberToString(x);
  std::string sign;
  // Negative zero is not below zero and so prints without a sign, while -0.001 keeps its sign and
  // prints "-0.00".
  if (x < 0) sign = "-", x = -x;
  // The exact decimal expansion of the double (it has at most 1,074 fractional digits),
  // rounded at two decimals with ties going up, as toFixed picks the larger n.
  std::vector<char> buf(1200);
  // Below 1e21 there are at most 21 integer digits, so with the dot and 1,100 decimals the text
  // fits the buffer.
  const int n = std::snprintf(buf.data(), buf.size(), "%.1100f", x);
  std::string digits(buf.data(), static_cast<size_t>(n));
  const size_t dot = digits.find('.');
  std::string intPart = digits.substr(0, dot);
  std::string frac = digits.substr(dot + 1);
  std::string kept = intPart + frac.substr(0, 2);
  // The digits are those of the stored double: 1.005 is held as 1.00499..., so its third decimal
  // is 4 and it prints "1.00", while 0.125 is exact and prints "0.13".
  const bool up = frac[2] >= '5';  // a tie or more rounds up
  if (up) {
    // The carry runs through the digits with the dot left out: 9.996 keeps "999", turns to "000"
    // and gains a leading 1, and the dot goes back in to make "10.00".
    int k = static_cast<int>(kept.size()) - 1;
    while (k >= 0 && kept[k] == '9') kept[k--] = '0';
    if (k < 0) kept.insert(kept.begin(), '1');
    else ++kept[k];
  }
  return sign + kept.substr(0, kept.size() - 2) + "." + kept.substr(kept.size() - 2);
}

}  // namespace quorel::explorer
