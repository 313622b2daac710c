#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorel {

// Milliseconds since the Unix epoch. Injected so that time-based rules are testable
// without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t nowMs() const = 0;
  std::string nowIso() const;
};

class SystemClock final : public Clock {
 public:
  std::int64_t nowMs() const override;
};

Clock& systemClock();

// A clock tests move by hand.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t startMs = 1767225600000) : now_(startMs) {}
  std::int64_t nowMs() const override { return now_.load(); }
  void set(std::int64_t ms) { now_.store(ms); }
  void advance(std::int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::int64_t> now_;
};

// "2026-01-01T00:00:00.000Z"
std::string isoFromMs(std::int64_t ms);
// Accepts what Date.parse accepts for ISO texts: date only, date-time with optional
// seconds/fraction and a "Z" or ±hh:mm offset (no offset = UTC here).
std::optional<std::int64_t> msFromIso(std::string_view iso);

}  // namespace quorel
