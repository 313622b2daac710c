#include "core/tasks/record_text.hpp"

#include "core/base/json.hpp"
#include "core/base/json_members.hpp"

namespace quorel::tasks {

namespace {

// A member's value text as JSON. Most are plain texts (titles, icons), taken as they are
// when they hold no escape or control character, as the parser would read them.
nlohmann::ordered_json memberValue(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    const std::string_view inner = text.substr(1, text.size() - 2);
    bool plain = true;
    for (const char c : inner)
      if (c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20) {
        plain = false;
        break;
      }
    if (plain) return std::string(inner);
  }
  auto v = parseJsonOrDiscarded(text);
  return v.is_discarded() ? nlohmann::ordered_json() : v;
}

}  // namespace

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
  return memberValue(found);
}

void recordFields(std::string_view rec, std::string_view first, std::string_view second, nlohmann::ordered_json& a,
                  nlohmann::ordered_json& b) {
  a = nullptr;
  b = nullptr;
  bool gotA = false, gotB = false;  // the first of each, as recordField takes it
  forEachJsonMember(rec, [&](std::string_view k, std::string_view, std::string_view value) {
    if (!gotA && k == first) a = memberValue(value), gotA = true;
    else if (!gotB && k == second) b = memberValue(value), gotB = true;
    return !(gotA && gotB);
  });
}

}  // namespace quorel::tasks
