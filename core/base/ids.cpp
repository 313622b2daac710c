/*
 * Makes 15-character ids from random bytes, and checks or normalizes ids that arrive as text.
 * Bytes come through the Random interface, so callers can supply their own source; the overload
 * without one uses a single shared kernel-backed instance.
 */
#include "core/base/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace quorel {

void SystemRandom::fill(std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at done until the buffer is full.
    ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    done += static_cast<std::size_t>(got);
  }
}

Random& systemRandom() {
  static SystemRandom r;
  return r;
}

std::string newId(Random& random) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t bytes[15];
  random.fill(bytes, sizeof bytes);
  std::string id(15, '0');
  for (int i = 0; i < 15; ++i) id[i] = kAlphabet[bytes[i] % 36];
  return id;
}

std::string newId() { return newId(systemRandom()); }

static bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
static bool isHexOrHyphen(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == '-';
}

bool isWellFormedId(std::string_view id) {
  if (id.size() == 15) {
    for (char c : id)
      if (!isAlnum(c)) return false;
    return true;
  }
  if (id.size() == 36) {
    for (char c : id)
      if (!isHexOrHyphen(c)) return false;
    return true;
  }
  return false;
}

std::string normalizeId(std::string_view id) {
  if (id.empty()) return {};
  std::string out;
  out.reserve(id.size());
  for (char c : id)
    if (c != '-') out.push_back(c);
  // "12345678-9abc-def0-..." becomes "123456789abcdef", while "ab-c" becomes "abc" followed by
  // twelve zeros.
  if (out.size() > 15) out.resize(15);
  while (out.size() < 15) out.push_back('0');
  return out;
}

}  // namespace quorel
