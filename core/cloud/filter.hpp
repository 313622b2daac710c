#pragma once
// Filter strings for the service's filter language, filled from values that may come
// from anywhere: a value can never end its quotes or add a condition.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace quorel::cloud {

// A field or placeholder name: a letter or "_", then letters, digits or "_"; dotted
// parts allowed for fields ("expand.user").
bool isFilterIdentifier(std::string_view name, bool allowDots = false);

// A value as the filter language writes it: numbers and booleans as they are,
// everything else as a double-quoted string with "\" written "\\" and then "\"" written "\"".
std::string filterLiteral(const nlohmann::ordered_json& value);

// Fills "{:name}" placeholders from params. A placeholder whose name is not an
// identifier, or that params lacks, throws EngineError (a filter is never sent half-filled).
std::string filter(std::string_view tmpl, const nlohmann::ordered_json& params);

// `field = <literal>`; the field is checked against the identifier grammar.
std::string filterEquals(std::string_view field, const nlohmann::ordered_json& value);

}  // namespace quorel::cloud
