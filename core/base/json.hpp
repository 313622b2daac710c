#pragma once
// The one JSON value type of the engine and the bridge, and the one way JSON text from
// outside becomes a value.
#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace quorel {

// Objects keep their keys in insertion order, as JavaScript objects do: bodies, records
// and queue payloads are written back in the order they were given.
using Json = nlohmann::ordered_json;

// Deeper nesting is refused: no document, record or message needs it, and copying or
// printing a deeper value would exhaust a thread's stack.
inline constexpr int kMaxJsonDepth = 1000;

// JSON.parse as a browser does it: integers beyond 2^53 become the nearest double, a lone
// UTF-16 surrogate escape ("\ud800", which JSON.stringify writes) becomes U+FFFD, and
// nesting beyond kMaxJsonDepth is refused. Throws EngineError with a readable text.
Json parseJson(std::string_view text);
// The same, answering a discarded value (is_discarded()) instead of throwing.
Json parseJsonOrDiscarded(std::string_view text);

}  // namespace quorel
