#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorel {

// Source of random bytes. Injected everywhere so ids and jitter are testable.
class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::uint8_t* out, std::size_t n) = 0;
};

// The kernel's CSPRNG (getrandom).
class SystemRandom final : public Random {
 public:
  void fill(std::uint8_t* out, std::size_t n) override;
};

Random& systemRandom();

// 15 characters of [a-z0-9], each byte taken modulo 36.
std::string newId(Random& random);
std::string newId();

// 15 letters/digits (any case), or the 36-character hex-and-hyphen form of old data.
bool isWellFormedId(std::string_view id);

// Hyphens removed, then cut or right-padded with '0' to 15. Empty stays empty.
std::string normalizeId(std::string_view id);

}  // namespace quorel
