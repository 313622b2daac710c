#include "core/tasks/record_text.hpp"

#include "core/base/json.hpp"
#include "core/base/json_members.hpp"

namespace quorel::tasks {

nlohmann::ordered_json recordField(std::string_view rec, std::string_view key) {
  std::string_view found;
  bool seen = false;
  forEachJsonMember(rec, [&](std::string_view k, std::string_view, std::string_view value) {
    // Keys with escapes are compared as written; the fields asked for have none.
    if (k != key) return true;
    found = value;
    seen = true;
    return false;
  });
  if (!seen) return nullptr;
  auto v = parseJsonOrDiscarded(found);
  return v.is_discarded() ? nlohmann::ordered_json() : v;
}

}  // namespace quorel::tasks
