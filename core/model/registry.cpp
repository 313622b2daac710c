/*
 * Answers questions about the built-in types from one JSON document, parsed on the first call and
 * kept until the process ends. Pointers from builtinType point into it and stay valid, while
 * schemas and templates are handed out as copies.
 */
#include "core/model/registry.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include "core/base/json.hpp"

namespace quorel::model {

using Json = nlohmann::ordered_json;

const Json& builtinRegistry() {
  static const Json doc = parseJson(builtinTypesJsonText());
  return doc;
}

const Json* builtinType(const std::string& type) {
  for (const auto& t : builtinRegistry()["types"])
    if (t["type"] == type) return &t;
  return nullptr;
}

bool isBuiltinType(const std::string& type) { return builtinType(type) != nullptr; }

Json defaultSchema(const std::string& type) {
  const Json* t = builtinType(type);
  if (!t || !(*t)["defaultSchema"].is_array()) return Json::array();
  return (*t)["defaultSchema"];
}

std::vector<std::string> creationFields(const std::string& type) {
  const Json* t = builtinType(type);
  if (!t) return {};
  return (*t)["creationFields"].get<std::vector<std::string>>();
}

Json starterTemplates(const std::vector<std::string>& hidden) {
  Json out = Json::array();
  for (const auto& t : builtinRegistry()["types"]) {
    if (!t.contains("template")) continue;
    const auto type = t["type"].get<std::string>();
    if (std::find(hidden.begin(), hidden.end(), type) != hidden.end()) continue;
    // Copied before the type is written into it, so the shared registry stays unchanged.
    Json tpl = t["template"];
    tpl["type"] = type;
    out.push_back(tpl);
  }
  return out;
}

// The registry lists the exceptions, so an unknown type counts as having a body.
bool typeHasBody(const std::string& type) {
  for (const auto& t : builtinRegistry()["noBodyTypes"])
    if (t == type) return false;
  return true;
}

}  // namespace quorel::model
