/*
 * Spreads a loosely typed property value over the value fields and reads it back. encodeValue
 * chooses the fields by kind, with the parsers above it doing the conversion; readValue prefers
 * the reference field for references and otherwise takes the first field that is set. Lists are
 * stored as comma-joined text, so a comma inside an item splits it at the next reading. Text that
 * is no number or boolean leaves its field null, whereas a bad location throws.
 */
#include "core/model/values.hpp"

#include <cmath>
#include <cstdlib>

#include "core/base/error.hpp"
#include "core/base/js_json.hpp"
#include "core/base/utf16.hpp"
#include "core/base/json.hpp"

namespace quorel::model {

using Json = nlohmann::ordered_json;

namespace {
std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Keeps empty parts: "a," gives "a" and "", and empty text gives one empty part. Callers filter
// them.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const auto c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

// Array elements are not split, so ["a,b"] is one item while the string "a,b" is two. Nulls and
// blank items are dropped.
std::vector<std::string> listOf(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v)
      if (!e.is_null()) out.push_back(trim(jsString(e)));
  } else if (!v.is_null()) {
    for (auto& p : splitComma(jsString(v))) out.push_back(trim(p));
  }
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}
}  // namespace

std::string propertyKeyFromLabel(const std::string& label, std::int64_t nowMs) {
  const std::string lower = lowerCase(trim(label));
  std::string out;
  bool inSpace = false;
  for (char c : lower) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (space) {
      if (!inSpace) out.push_back('_');
      inSpace = true;
      continue;
    }
    // A dropped character also ends a run of spaces: "a & b" becomes "a__b".
    inSpace = false;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out.push_back(c);
  }
  return out.empty() ? "prop_" + std::to_string(nowMs) : out;
}

double jsToNumber(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_null()) return 0;
  if (!v.is_string()) return NAN;
  const std::string s = trim(v.get<std::string>());
  if (s.empty()) return 0;
  if (s == "Infinity" || s == "+Infinity") return INFINITY;
  if (s == "-Infinity") return -INFINITY;
  // A bare "0x" is too short for this branch and ends as NaN in the character check below.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    char* end = nullptr;
    const double d = static_cast<double>(std::strtoull(s.c_str() + 2, &end, 16));
    // Any character left over spoils the number: "0x1F" is 31, "0x1G" is NaN.
    return *end ? NAN : d;
  }
  // strtod accepts forms Number() refuses (hex floats, "inf", "nan"): check the shape.
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return NAN;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // The whole text must be used: for "1.2.3" strtod stops at the second dot, which gives NaN.
  return (*end || end == s.c_str()) ? NAN : d;
}

// Parts are not trimmed here: "a, b" gives "a" and " b".
std::vector<std::string> splitMultiSelect(const std::string& text) {
  auto parts = splitComma(text);
  std::erase_if(parts, [](const std::string& s) { return s.empty(); });
  return parts;
}

std::string normalizeTags(const std::string& text) {
  std::vector<std::string> out;
  for (auto& p : splitComma(text)) {
    auto t = trim(p);
    // Compared after trimming and with case, so "A" and "a" both stay, in order of first
    // appearance.
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return join(out);
}

std::vector<Reference> parseReferences(const std::string& kind, const std::string& text) {
  std::vector<Reference> out;
  for (auto& part : listOf(Json(text))) {
    // A prefix overrides the kind. Both prefixes are seven characters long, hence substr(7) in
    // either branch.
    if (part.rfind("member:", 0) == 0)
      out.push_back({Reference::Member, part.substr(7)});
    else if (part.rfind("object:", 0) == 0)
      out.push_back({Reference::Object, part.substr(7)});
    else
      out.push_back({kind == "person" ? Reference::Member : Reference::Object, part});
  }
  return out;
}

std::optional<Location> parseLocation(const Json& value) {
  Json v = value;
  if (v.is_string()) {
    const std::string s = trim(v.get<std::string>());
    auto parsed = parseJsonOrDiscarded(s);
    if (parsed.is_object()) {
      v = parsed;
    } else {
      const auto comma = s.find(',');
      // Exactly one comma is accepted, so decimal commas as in "59,9, 10,7" are refused.
      if (comma == std::string::npos || s.find(',', comma + 1) != std::string::npos) return std::nullopt;
      const double lat = jsToNumber(Json(trim(s.substr(0, comma))));
      const double lng = jsToNumber(Json(trim(s.substr(comma + 1))));
      // jsToNumber reads blank text as 0, so without this check "59.9," would become longitude 0.
      if (trim(s.substr(0, comma)).empty() || trim(s.substr(comma + 1)).empty()) return std::nullopt;
      v = Json{{"lat", lat}, {"lng", lng}};
    }
  }
  if (!v.is_object() || !v.contains("lat") || !v.contains("lng")) return std::nullopt;
  const double lat = jsToNumber(v["lat"]), lng = jsToNumber(v["lng"]);
  // The finite check is needed beside the ranges, because every comparison with NaN is false and
  // would let it through.
  if (!std::isfinite(lat) || !std::isfinite(lng) || lat < -90 || lat > 90 || lng < -180 || lng > 180)
    return std::nullopt;
  Location loc{lat, lng, std::nullopt};
  if (v.contains("label") && v["label"].is_string()) loc.label = v["label"].get<std::string>();
  return loc;
}

ValueFields encodeValue(const std::string& kind, const Json& value) {
  ValueFields f;
  if (kind == "multi_select") {
    // An empty list is stored as "", while null leaves the field unset.
    if (!value.is_null()) f.value_text = join(listOf(value));
  } else if (kind == "number" || kind == "progress") {
    if (value.is_number()) {
      // Kept as given, so an integer stays an integer; text goes through a double. Progress is not
      // limited to 100.
      f.value_num = value;
    } else if (!value.is_null() && !(value.is_string() && value.get<std::string>().empty())) {
      const double d = jsToNumber(value);
      if (std::isfinite(d)) f.value_num = d;  // NaN is not storable; it reads back as null anyway
    }
  } else if (kind == "boolean") {
    // Anything else, such as "yes" or 1, leaves the field null.
    if (value == Json(true) || value == Json("true")) f.value_bool = true;
    else if (value == Json(false) || value == Json("false")) f.value_bool = false;
  } else if (kind == "date") {
    if (!value.is_null()) {
      f.value_date = jsString(value);
      f.value_text = f.value_date;
    }
  } else if (kind == "relation" || kind == "person") {
    if (!value.is_null()) {
      std::vector<std::string> out;
      // Parsing and writing again gives one spelling per reference: in a relation, "object:def"
      // and "def" both end as "def".
      for (const auto& ref : parseReferences(kind, join(listOf(value)))) {
        if (ref.kind == Reference::Member)
          out.push_back("member:" + ref.id);
        else
          // A bare identifier in a person value would read back as a member, so objects
          // keep their prefix there.
          out.push_back(kind == "person" ? "object:" + ref.id : ref.id);
      }
      f.value_ref = join(out);
    }
  } else if (kind == "location") {
    if (!value.is_null() && !(value.is_string() && value.get<std::string>().empty())) {
      auto loc = parseLocation(value);
      if (!loc)
        throw EngineError("Invalid location: latitude must lie between -90 and 90 and longitude between -180 and 180.");
      // The ordered type keeps lat, lng, label in this order, so equal locations give equal text.
      nlohmann::ordered_json j;
      j["lat"] = loc->lat;
      j["lng"] = loc->lng;
      if (loc->label) j["label"] = *loc->label;
      f.value_text = jsStringify(j);
    }
  } else {
    if (!value.is_null()) f.value_text = value.is_string() ? value : Json(jsString(value));
  }
  return f;
}

Json readValue(const Json& row) {
  const std::string kind = row.value("value_type", "");
  auto field = [&](const char* name) { return row.contains(name) ? row[name] : Json(); };
  if (kind == "relation" || kind == "person") {
    auto ref = field("value_ref");
    // Rows with no value_ref fall back to their text.
    return ref.is_null() ? field("value_text") : ref;
  }
  for (const char* name : {"value_text", "value_num", "value_bool", "value_date"}) {
    auto v = field(name);
    // Tests for null rather than truth, so a stored false or 0 is returned. Dates fill both
    // value_text and value_date; the text is met first.
    if (!v.is_null()) return v;
  }
  return nullptr;
}

}  // namespace quorel::model
