#pragma once
// The top-level members of a JSON object's text, found without parsing their values:
// listings of thousands of stored records need a few fields of each, or each record
// minus a few fields, and parsing every record whole was most of their time.
#include <cstddef>
#include <string_view>

namespace quorel {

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
    for (++i; i < n; ++i) {
      if (rec[i] == '\\') ++i;
      else if (rec[i] == '"') return ++i, true;
    }
    return false;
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
