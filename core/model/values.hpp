#pragma once
// Property value kinds and how a value is spread over the five value fields.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorel::model {

struct ValueFields {
  nlohmann::ordered_json value_text, value_num, value_date, value_bool, value_ref;  // null when unused
  bool operator==(const ValueFields&) const = default;
};

// Throws EngineError for a location outside the valid ranges.
ValueFields encodeValue(const std::string& kind, const nlohmann::ordered_json& value);
// The value a reader takes from a property row.
nlohmann::ordered_json readValue(const nlohmann::ordered_json& row);

std::vector<std::string> splitMultiSelect(const std::string& text);
// Trimmed, de-duplicated, joined with ",".
std::string normalizeTags(const std::string& text);

struct Reference {
  enum Kind { Object, Member } kind;
  std::string id;
  bool operator==(const Reference&) const = default;
};
// `person` reads a bare identifier as a member, `relation` as an object.
std::vector<Reference> parseReferences(const std::string& kind, const std::string& text);

struct Location {
  double lat, lng;
  std::optional<std::string> label;
};
std::optional<Location> parseLocation(const nlohmann::ordered_json& value);

// A property key typed by a user, from its label: trimmed, lower-cased, white-space runs
// as "_", only a-z, 0-9 and "_" kept; "prop_" + nowMs when nothing remains.
std::string propertyKeyFromLabel(const std::string& label, std::int64_t nowMs);

// JavaScript Number(value) for strings ("" -> 0, junk -> NaN).
double jsToNumber(const nlohmann::ordered_json& value);

}  // namespace quorel::model
