#include "core/tasks/record_text.hpp"

#include "core/base/json.hpp"

namespace quorel::tasks {

nlohmann::ordered_json recordField(std::string_view rec, std::string_view key) {
  size_t i = 0;
  const size_t n = rec.size();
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
    ws();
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
    while (i < n && rec[i] != ',' && rec[i] != '}' && rec[i] != ' ' && rec[i] != '\n' && rec[i] != '\r' && rec[i] != '\t') ++i;
    return true;
  };
  ws();
  if (i >= n || rec[i] != '{') return nullptr;
  ++i;
  for (;;) {
    ws();
    if (i >= n || rec[i] != '"') return nullptr;
    const size_t start = i;
    if (!skipString()) return nullptr;
    const std::string_view k = rec.substr(start + 1, i - start - 2);
    ws();
    if (i >= n || rec[i] != ':') return nullptr;
    ++i;
    ws();
    const size_t valueStart = i;
    if (!skipValue()) return nullptr;
    // Keys with escapes are compared as written; the fields asked for have none.
    if (k == key) {
      auto v = parseJsonOrDiscarded(rec.substr(valueStart, i - valueStart));
      return v.is_discarded() ? nlohmann::ordered_json() : v;
    }
    ws();
    if (i < n && rec[i] == ',') {
      ++i;
      continue;
    }
    return nullptr;
  }
}

}  // namespace quorel::tasks
