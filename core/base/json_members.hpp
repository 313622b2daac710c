#pragma once
// The top-level members of a JSON object's text, found without parsing their values:
// listings of thousands of stored records need a few fields of each, or each record
// minus a few fields, and parsing every record whole was most of their time.
#include <cstddef>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorel {

// The quote that ends the string whose text starts at `from` (just after its opening
// quote), or npos. Found a quote at a time, 16 bytes at a time between them: a record's
// long strings (a page's body, a queue entry's payload) are most of its text.
inline std::size_t closingQuote(std::string_view s, std::size_t from) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = from;
  for (;;) {
    std::size_t j = i;
    bool found = false;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    while (j + 16 <= n) {
      const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j)), quote));
      if (m) {
        j += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
        found = true;
        break;
      }
      j += 16;
    }
#endif
    if (!found) {
      while (j < n && p[j] != '"') ++j;
      if (j >= n) return std::string_view::npos;
    }
    // Escaped when an odd number of backslashes stands before it.
    std::size_t k = j;
    while (k > i && p[k - 1] == '\\') --k;
    if ((j - k) % 2 == 0) return j;
    i = j + 1;
  }
}

// Calls visit(key, member, value) for each top-level member in order: `key` as written
// between its quotes (escapes not decoded), `member` the text from the key's opening
// quote to the end of the value, `value` the value's text. Values are skipped, not
// checked. visit returns false to stop early (the walk then answers true). Answers false
// for text that is not an object at the top level; members already visited stand.
template <typename Visit>
bool forEachJsonMember(std::string_view rec, Visit&& visit) {
  std::size_t i = 0;
  const std::size_t n = rec.size();
  auto ws = [&] {
    while (i < n && (rec[i] == ' ' || rec[i] == '\n' || rec[i] == '\r' || rec[i] == '\t')) ++i;
  };
  auto skipString = [&]() -> bool {  // at the opening quote
    const std::size_t end = closingQuote(rec, i + 1);
    if (end == std::string_view::npos) return false;
    i = end + 1;
    return true;
  };
  auto skipValue = [&]() -> bool {
    if (i >= n) return false;
    if (rec[i] == '"') return skipString();
    if (rec[i] == '{' || rec[i] == '[') {
      int depth = 0;
      while (i < n) {
        const char c = rec[i];
        if (c == '"') {
          if (!skipString()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) return ++i, true;
        ++i;
      }
      return false;
    }
    while (i < n && rec[i] != ',' && rec[i] != '}' && rec[i] != ' ' && rec[i] != '\n' && rec[i] != '\r' && rec[i] != '\t')
      ++i;
    return true;
  };
  ws();
  if (i >= n || rec[i] != '{') return false;
  ++i;
  ws();
  if (i < n && rec[i] == '}') {
    ++i;
  } else {
    for (;;) {
      ws();
      if (i >= n || rec[i] != '"') return false;
      const std::size_t start = i;
      if (!skipString()) return false;
      const std::string_view key = rec.substr(start + 1, i - start - 2);
      ws();
      if (i >= n || rec[i] != ':') return false;
      ++i;
      ws();
      const std::size_t valueStart = i;
      if (!skipValue()) return false;
      if (!visit(key, rec.substr(start, i - start), rec.substr(valueStart, i - valueStart))) return true;
      ws();
      if (i < n && rec[i] == ',') {
        ++i;
        continue;
      }
      if (i < n && rec[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
  }
  ws();
  return i == n;
}

}  // namespace quorel
