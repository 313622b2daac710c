#pragma once
// One top-level field of a stored record's JSON text, read without parsing the whole
// record: listings of thousands of records need two or three fields of each.
#include <nlohmann/json.hpp>

#include <string_view>

namespace quorel::tasks {

// The field's value (null when the field is missing or the text is not an object).
nlohmann::ordered_json recordField(std::string_view recordText, std::string_view key);
// Two fields in one pass.
void recordFields(std::string_view recordText, std::string_view first, std::string_view second, nlohmann::ordered_json& a,
                  nlohmann::ordered_json& b);

}  // namespace quorel::tasks
