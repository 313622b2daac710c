#pragma once
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace quorel {

// Text byte-identical to JavaScript's JSON.stringify(value) (indent 0) or
// JSON.stringify(value, null, indent): key order as stored in the value, numbers as
// JavaScript prints them, non-finite numbers as null.
std::string jsStringify(const nlohmann::ordered_json& value, int indent = 0);

// JSON.stringify of one string: quoted and escaped; malformed UTF-8 becomes U+FFFD.
std::string jsQuote(std::string_view text);
// The same, appended to `out` (no temporary for each string of a long reply).
void appendJsQuoted(std::string& out, std::string_view text);

// Number.prototype.toString for a double ("1e+21", "0.1", "-0" -> "0", "NaN").
std::string jsNumberToString(double value);

// String(value) of a JSON scalar as JavaScript would give it (strings unquoted).
std::string jsString(const nlohmann::ordered_json& value);

}  // namespace quorel
