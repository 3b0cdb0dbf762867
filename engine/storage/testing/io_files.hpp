// Whole files in and out of an I/O back end, for tests that hand database and log images to the
// in-memory (or fault) back end and read them back. Test-only (uses GoogleTest's checks).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/io/io.hpp"
#include "engine/storage/wal/wal_format.hpp"

namespace vantu::core::storage::testing_peer {

// Creates (or overwrites from offset 0) `name` with `bytes` and syncs it.
inline void put_file(IO& io, const std::string& name, const std::vector<uint8_t>& bytes) {
  auto f = io.open_file(name, OpenFlags::Create, false).value();
  auto w = f->pwrite(0, make_buffer(Buffer(std::vector<uint8_t>(bytes))), Completion::new_write([](CompletionOutcome) {}));
  EXPECT_TRUE(w.has_value() && io.wait_for_completion(*w).has_value());
  auto s = f->sync(Completion::new_sync([](CompletionOutcome) {}), SyncKind::Fsync);
  EXPECT_TRUE(s.has_value() && io.wait_for_completion(*s).has_value());
}

// The whole content of `name`.
inline std::vector<uint8_t> get_file(IO& io, const std::string& name) {
  auto f = io.open_file(name, OpenFlags::None, false).value();
  return wal::read_exact_bytes_from_file(io, *f, 0, f->size().value()).value().value_or(std::vector<uint8_t>{});
}

}  // namespace vantu::core::storage::testing_peer
