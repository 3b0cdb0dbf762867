#include "engine/vdbe/record_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace vantu::core {
namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Pushes and pops against a model: the records come out in the order they went in, whole, also
// across the moves that give the read bytes back; the buffer stays within twice what is waiting
// (plus one record).
TEST(RecordQueue, FirstInFirstOutWithinBoundedRoom) {
  struct Case {
    const char* name;
    size_t pushes_per_round, pops_per_round, rounds, record_size;
  } cases[] = {
      {"one in, one out", 1, 1, 5000, 7},
      {"empty records", 3, 3, 1000, 0},
      {"a backlog that grows", 3, 2, 3000, 40},
      {"a backlog that drains", 1, 2, 3000, 300},
      {"records longer than the bytes read", 2, 1, 200, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordQueue q;
    std::deque<std::vector<uint8_t>> model;
    size_t next = 0, waiting_bytes = 0;
    for (size_t r = 0; r < c.rounds; ++r) {
      for (size_t i = 0; i < c.pushes_per_round; ++i, ++next) {
        std::string s = std::to_string(next);
        s.resize(std::max(c.record_size, c.record_size ? s.size() : 0), '.');
        model.push_back(bytes_of(s));
        waiting_bytes += model.back().size() + 4;
        ASSERT_TRUE(q.push(model.back()).has_value());
        ASSERT_LE(q.buffered_bytes(), 2 * waiting_bytes + 4 + c.record_size);
      }
      for (size_t i = 0; i < c.pops_per_round; ++i) {
        ASSERT_EQ(q.empty(), model.empty());
        if (model.empty()) break;
        const auto front = q.front();
        ASSERT_EQ(std::vector<uint8_t>(front.begin(), front.end()), model.front());
        waiting_bytes -= model.front().size() + 4;
        model.pop_front();
        q.pop();
      }
    }
    while (!model.empty()) {
      ASSERT_FALSE(q.empty());
      const auto front = q.front();
      ASSERT_EQ(std::vector<uint8_t>(front.begin(), front.end()), model.front());
      model.pop_front();
      q.pop();
    }
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.buffered_bytes(), 0u);
  }
}

}  // namespace
}  // namespace vantu::core
