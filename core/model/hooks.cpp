/*
 * Stands in for a locked vault: encrypting throws, decrypting yields nothing, and envelopes are
 * recognised by prefix alone.
 */
#include "core/model/hooks.hpp"

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"

namespace quorel::model {

// Starting rfind at 0 allows a match only at the very start, so "a__e2ee__" gives false.
bool isEnvelope(const std::string& text) { return text.rfind(kEnvelopePrefix, 0) == 0; }

std::string Encryption::encrypt(const std::string&, const std::string&, const std::string&) {
  throw EngineError("E2EE vault is locked \xE2\x80\x94 cannot encrypt content without session key", "E2EE_LOCKED");
}

std::optional<std::string> Encryption::decrypt(const std::string&, const std::string&, const std::string&) {
  return std::nullopt;
}

}  // namespace quorel::model
