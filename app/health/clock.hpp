// The two clocks of the health code: the wall clock (milliseconds since the Unix epoch, for stored
// and shown instants) and a monotonic clock (for durations, expiry and freshness). Tests inject
// their own; the system clock is the default.
//
// Thread-safety: implementations are called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace veldorn::health {

class HealthClock {
 public:
  virtual ~HealthClock() = default;
  // Wall-clock milliseconds since the Unix epoch; 0 before it.
  virtual uint64_t wall_ms() const = 0;
  // Milliseconds of a clock that never goes back.
  virtual uint64_t monotonic_ms() const = 0;
};

class SystemHealthClock final : public HealthClock {
 public:
  uint64_t wall_ms() const override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
  }
  uint64_t monotonic_ms() const override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch()).count());
  }
};

inline std::shared_ptr<HealthClock> system_health_clock() { return std::make_shared<SystemHealthClock>(); }

}  // namespace veldorn::health
