// Test helpers of the health tests: a migrated app.db with one saved connection, a clock the test
// moves, and a health service over a session manager with the latency worker not started.
#pragma once

#include <atomic>

#include "app/health/service.hpp"
#include "app/persistence/test_support.hpp"
#include "app/sessions/block_on.hpp"

namespace veldorn::health::testing {

inline constexpr const char* kConnectionId = "0190c8e0-0000-7000-8000-000000000001";

class ManualClock final : public HealthClock {
 public:
  std::atomic<uint64_t> wall{1'700'000'000'000}, monotonic{1'000'000};
  uint64_t wall_ms() const override { return wall; }
  uint64_t monotonic_ms() const override { return monotonic; }
  void advance(uint64_t ms) {
    wall += ms;
    monotonic += ms;
  }
};

struct HealthDb : persistence::testing::FreshDb {
  HealthDb() {
    EXPECT_EQ(persistence::testing::exec(connect(), std::string("INSERT INTO saved_connections (id, display_name, "
                                                                "provider, local_path) VALUES ('") +
                                                        kConnectionId + "', 'db', 'local-file', '/tmp/db')"),
              "ok");
  }
  HealthStoreConnector connector() const {
    return [this]() -> std::optional<vantu::Connection> {
      if (!reachable) return std::nullopt;
      auto c = db->connect();
      if (!c) return std::nullopt;
      return c->sql();
    };
  }
  HealthStore store() const { return HealthStore(connect().sql()); }
  std::vector<std::string> rows(const std::string& sql) const { return persistence::testing::rows_of(connect(), sql); }
  std::atomic<bool> reachable{true};
};

template <class T>
T ok(StoreResult<T> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error.to_string());
  if constexpr (!std::is_void_v<T>) return r ? std::move(*r) : T{};
}

template <class T>
StoreResult<T> run(asio::awaitable<StoreResult<T>> task) {
  return sessions::block_on(std::move(task));
}

}  // namespace veldorn::health::testing
