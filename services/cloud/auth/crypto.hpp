#pragma once
// Small cryptographic helpers over OpenSSL and libargon2.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"

namespace quorel::cloud {

std::string randomBytes(std::size_t n);
std::string randomToken(std::size_t bytes = 32);  // base64url without padding
std::string randomDigits(int n);
std::string sha256(std::string_view data);         // raw 32 bytes
std::string sha256Hex(std::string_view data);
std::string hmac(std::string_view algorithm, std::string_view key, std::string_view data);  // "SHA256", "SHA1"
std::string hex(std::string_view bytes);
std::string base64Url(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);
bool constantTimeEquals(std::string_view a, std::string_view b);

// Argon2id, encoded "$argon2id$v=19$m=...,t=...,p=...$salt$hash".
std::string hashPassword(std::string_view password);
bool verifyPassword(std::string_view password, const std::string& encoded);

// HS256 JSON Web Tokens.
std::string signJwt(const Json& claims, std::string_view key);
// The claims when the signature is right and `exp` (seconds) lies after nowSec.
std::optional<Json> verifyJwt(std::string_view token, std::string_view key, std::int64_t nowSec);

// RFC 4648 base32 (TOTP secrets).
std::string base32Encode(std::string_view bytes);
std::optional<std::string> base32Decode(std::string_view text);
// RFC 6238: `digits` digits of HMAC-`algorithm` over the 30-second step counter of timeSec.
std::string totpCode(std::string_view secret, std::int64_t timeSec, int digits = 6, std::string_view algorithm = "SHA1",
                     int stepSec = 30);
// Accepts the code of the current step and of one step either side.
bool totpVerify(std::string_view secret, std::string_view code, std::int64_t timeSec);

}  // namespace quorel::cloud
