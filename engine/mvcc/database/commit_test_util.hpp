// Test helper: drives a commit state machine to its end from a worker thread, waiting for each
// I/O it asks for. True when the transaction committed, false when the commit failed.
#pragma once

#include <thread>
#include <utility>

#include "engine/io/io.hpp"

namespace vantu::core::mvcc::testing {

template <class Machine>
bool finish_commit(Machine& m, IO& io) {
  for (;;) {
    auto r = m.poll();
    if (!r) return false;
    if (r->is_io()) {
      (void)io.wait_for_completion(std::move(*r).take_io().completion);
      std::this_thread::yield();
      continue;
    }
    if (r->value()) return true;
  }
}

}  // namespace vantu::core::mvcc::testing
