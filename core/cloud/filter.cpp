/*
 * Builds filter strings from a template or a field name, checking names and quoting values on the
 * way. filter walks the template once, and filterEquals makes a single comparison; both rely on
 * isFilterIdentifier for names and filterLiteral for values. A bad name or missing parameter
 * throws, so no partial string is returned.
 */
#include "core/cloud/filter.hpp"

#include <cctype>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/js_json.hpp"

namespace quorel::cloud {

bool isFilterIdentifier(std::string_view name, bool allowDots) {
  bool atStart = true;
  for (unsigned char c : name) {
    // A dot demands a fresh start after it, so "a.b" passes while "a..b", ".a" and "a." fail.
    if (c == '.' && allowDots && !atStart) {
      atStart = true;
      continue;
    }
    bool letter = std::isalpha(c) || c == '_';
    if (atStart ? !letter : !(letter || std::isdigit(c))) return false;
    atStart = false;
  }
  return !atStart;
}

std::string filterLiteral(const nlohmann::ordered_json& value) {
  if (value.is_number() || value.is_boolean()) return jsString(value);
  std::string text = value.is_string() ? value.get<std::string>() : value.is_object() || value.is_array() ? jsStringify(value) : jsString(value);
  std::string out = "\"";
  // One pass over the input, so the backslash added before a quote is never doubled itself: a"b
  // becomes "a\"b".
  for (char c : text) {
    // The backslash first: otherwise a value ending in "\" would escape our closing quote.
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string filter(std::string_view tmpl, const nlohmann::ordered_json& params) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    auto open = tmpl.find("{:", i);
    if (open == std::string_view::npos) break;
    auto close = tmpl.find('}', open + 2);
    // An unclosed "{:" is not an error; the rest of the template is copied unchanged.
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(i, open - i));
    std::string name(tmpl.substr(open + 2, close - open - 2));
    if (!isFilterIdentifier(name)) throw EngineError("Invalid filter placeholder: " + name);
    if (!params.is_object() || !params.contains(name)) throw EngineError("Missing filter parameter: " + name);
    out += filterLiteral(params[name]);
    // Scanning resumes in the template, not in the output, so a value that contains "{:x}" is not
    // expanded again.
    i = close + 1;
  }
  out.append(tmpl.substr(i));
  return out;
}

std::string filterEquals(std::string_view field, const nlohmann::ordered_json& value) {
  if (!isFilterIdentifier(field, true)) throw EngineError("Invalid filter field: " + std::string(field));
  return std::string(field) + " = " + filterLiteral(value);
}

}  // namespace quorel::cloud
