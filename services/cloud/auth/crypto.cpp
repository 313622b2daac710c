/*
 * Turns random bytes, digests and keyed hashes into tokens, password hashes, signed JWTs and
 * time-based one-time codes. The helpers pass raw bytes around in std::string, and text forms
 * appear only when hex, base64Url or base32Encode is applied. Both signJwt and totpCode are built
 * on hmac, and their checking counterparts compare results through constantTimeEquals. The
 * decoders and verifyJwt report bad input as nullopt, whereas a failing random source or password
 * hash throws. The functions keep no mutable state between calls.
 */
#include "services/cloud/auth/crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/base/js_json.hpp"

namespace quorel::cloud {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes returns 1 only on success. Throwing here keeps the zero-filled buffer from being
  // handed out as if it were random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return out;
}

std::string randomToken(std::size_t bytes) { return base64Url(randomBytes(bytes)); }

std::string randomDigits(int n) {
  std::string out;
  while (static_cast<int>(out.size()) < n) {
    const auto b = static_cast<unsigned char>(randomBytes(1)[0]);
    // 250 is the largest multiple of 10 that fits in a byte. Keeping 250 to 255 would make the
    // digits 0 to 5 slightly more likely than 6 to 9.
    if (b >= 250) continue;  // keep the digits uniform
    out.push_back(static_cast<char>('0' + b % 10));
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string sha256Hex(std::string_view data) { return hex(sha256(data)); }

std::string hmac(std::string_view algorithm, std::string_view key, std::string_view data) {
  // Names are matched exactly, and anything other than "SHA1" or "SHA512" selects SHA-256. The raw
  // result is 20, 64 or 32 bytes respectively.
  const EVP_MD* md = algorithm == "SHA1" ? EVP_sha1() : algorithm == "SHA512" ? EVP_sha512() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Iterating as unsigned char matters: a negative char would shift to a negative index into
  // digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string base64Url(std::string_view bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Writing the bound as i + 2 rather than size() - 2 avoids unsigned wraparound on inputs shorter
  // than two bytes. The one or two bytes left over become two or three characters, with no '='
  // padding.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63]};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63]};
  }
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single leftover character carries just 6 bits, too few for a byte, so no encoder output has
  // this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : text) {
    const int v = val(c);
    if (v < 0) return std::nullopt;
    // Old high bits may shift out of buf harmlessly, since at most 12 low bits are still needed at
    // this point.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so sizes must match first. Its running time
  // does not reveal where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
// OWASP's Argon2id floor: 19 MiB, two passes, one lane.
constexpr uint32_t kArgonMemoryKiB = 19456;
constexpr uint32_t kArgonPasses = 2;
constexpr uint32_t kArgonLanes = 1;
}  // namespace

std::string hashPassword(std::string_view password) {
  // A fresh salt makes equal passwords hash to different strings. It travels inside the encoded
  // result, so it needs no separate storage.
  const auto salt = randomBytes(16);
  const auto len = argon2_encodedlen(kArgonPasses, kArgonMemoryKiB, kArgonLanes, static_cast<uint32_t>(salt.size()), 32,
                                     Argon2_id);
  std::string encoded(len, '\0');
  const int rc = argon2id_hash_encoded(kArgonPasses, kArgonMemoryKiB, kArgonLanes, password.data(), password.size(),
                                       salt.data(), salt.size(), 32, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
  // argon2_encodedlen counts the terminating NUL, so the string is cut back to its visible text.
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  return encoded;
}

bool verifyPassword(std::string_view password, const std::string& encoded) {
  if (encoded.rfind("$argon2id$", 0) != 0) return false;
  // Cost settings and salt are read from encoded, not from the constants above, so changing those
  // constants leaves existing hashes verifiable.
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

std::string signJwt(const Json& claims, std::string_view key) {
  const std::string header = base64Url(R"({"alg":"HS256","typ":"JWT"})");
  const std::string payload = base64Url(jsStringify(claims));
  const std::string input = header + "." + payload;
  // The signature covers the encoded text, dot included, so verification never has to reproduce
  // the JSON formatting. Callers must put a numeric "exp" in claims, because verifyJwt rejects
  // tokens without one.
  return input + "." + base64Url(hmac("SHA256", key, input));
}

std::optional<Json> verifyJwt(std::string_view token, std::string_view key, std::int64_t nowSec) {
  const auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  const auto input = token.substr(0, d2);
  const auto sig = base64UrlDecode(token.substr(d2 + 1));
  // The signature is checked before any JSON is parsed, so the parser sees only content signed
  // with this key.
  if (!sig || !constantTimeEquals(*sig, hmac("SHA256", key, input))) return std::nullopt;
  const auto headerText = base64UrlDecode(token.substr(0, d1));
  const auto payloadText = base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!headerText || !payloadText) return std::nullopt;
  const auto header = parseJsonOrDiscarded(*headerText);
  if (!header.is_object() || header.value("alg", "") != "HS256") return std::nullopt;
  auto claims = parseJsonOrDiscarded(*payloadText);
  if (!claims.is_object()) return std::nullopt;
  const auto exp = claims.find("exp");
  // A token is already expired at its exp second: exp 1000 passes when nowSec is 999 and fails at
  // 1000.
  if (exp == claims.end() || !exp->is_number() || exp->get<double>() <= static_cast<double>(nowSec)) return std::nullopt;
  return claims;
}

std::string base32Encode(std::string_view bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buf = (buf << 8) | c;
    bits += 8;
    // One byte can complete two characters: with 4 bits pending, adding 8 gives 12, which emits
    // two and leaves 2.
    while (bits >= 5) {
      out.push_back(a[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The remaining bits are padded on the right with zeros. The single byte 0x66 gives 01100 and
  // 110, the latter becoming 11000, hence "MY".
  if (bits > 0) out.push_back(a[(buf << (5 - bits)) & 31]);
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : text) {
    // Padding and spaces are skipped wherever they occur, so secrets typed in groups decode too.
    if (c == '=' || c == ' ') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    buf = (buf << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  return out;
}

std::string totpCode(std::string_view secret, std::int64_t timeSec, int digits, std::string_view algorithm,
                     int stepSec) {
  // Times within one step share a counter: with a 30-second step, 30 through 59 all give 1.
  // stepSec must not be zero.
  std::uint64_t counter = static_cast<std::uint64_t>(timeSec / stepSec);
  char msg[8];
  // Filling from the last index stores the counter big-endian, the byte order the HMAC input
  // requires.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  const auto mac = hmac(algorithm, secret, std::string_view(msg, 8));
  // The low four bits of the last byte give an offset of 0 to 15, so the four bytes read end at
  // index 18 at most, inside even a 20-byte SHA-1 result.
  const int offset = static_cast<unsigned char>(mac.back()) & 0x0f;
  // Masking the top bit leaves a 31-bit value, which keeps the shifted int from going negative.
  const std::uint32_t bin = ((static_cast<unsigned char>(mac[offset]) & 0x7f) << 24) |
                            (static_cast<unsigned char>(mac[offset + 1]) << 16) |
                            (static_cast<unsigned char>(mac[offset + 2]) << 8) |
                            static_cast<unsigned char>(mac[offset + 3]);
  // A 64-bit modulus is needed because ten digits means 10^10, beyond 32 bits.
  std::uint64_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  // The remainder loses its leading zeros, so 81804 with six digits is padded to "081804".
  std::string code = std::to_string(bin % mod);
  while (static_cast<int>(code.size()) < digits) code.insert(code.begin(), '0');
  return code;
}

bool totpVerify(std::string_view secret, std::string_view code, std::int64_t timeSec) {
  // Tries the previous, current and next 30-second window to tolerate clock drift. The shift of 30
  // has to stay equal to the default step of totpCode.
  for (int d = -1; d <= 1; ++d) {
    if (constantTimeEquals(totpCode(secret, timeSec + d * 30), code)) return true;
  }
  return false;
}

}  // namespace quorel::cloud
