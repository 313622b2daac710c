#pragma once
// The built-in type registry. Its one source is builtin-types.json beside this file,
// compiled in here and imported by the interface, so the two cannot drift.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quorel::model {

std::string_view builtinTypesJsonText();
const nlohmann::ordered_json& builtinRegistry();
// The entry of a built-in type, or null.
const nlohmann::ordered_json* builtinType(const std::string& type);
bool isBuiltinType(const std::string& type);
// A copy of the default schema (an empty list when the type has none).
nlohmann::ordered_json defaultSchema(const std::string& type);
std::vector<std::string> creationFields(const std::string& type);
// Starter templates of the types not hidden, in registry order.
nlohmann::ordered_json starterTemplates(const std::vector<std::string>& hiddenTypes);
bool typeHasBody(const std::string& type);

}  // namespace quorel::model
