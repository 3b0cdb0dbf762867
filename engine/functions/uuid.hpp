// UUIDs: version 4 (random) and version 7 (time-ordered) identifiers, their 16-byte and text forms,
// and the bodies of the SQL functions uuid4_str, gen_random_uuid, uuid4, uuid7_str, uuid7,
// uuid7_timestamp_ms, uuid_str and uuid_blob.
//
// Invariants:
//   1. Every UUID made here carries the RFC 9562 variant bits (10) and its version nibble.
//   2. Version 7 UUIDs made from the clock strictly increase within the process: a call in the same
//      millisecond as the previous one (or one whose clock reads earlier) increments the 42-bit counter
//      of the previous UUID; a counter that runs out moves the timestamp on by one millisecond.
//   3. Version 7 UUIDs for an explicit time start from a fresh random counter and keep no state.
// Random bytes come from libsodium (cryptographically strong, per process). The clock state of
// invariant 2 is one mutex-protected record; every function may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::uuid {

using Uuid = std::array<uint8_t, 16>;

Uuid make_v4();
// A version 7 UUID for the given Unix time in milliseconds, with a fresh random counter. The low 48
// bits of the time are stored.
Uuid make_v7_at(int64_t unix_ms);
// A version 7 UUID for the system clock's time, ordered after every earlier clock-made one.
Uuid make_v7_now();

// 36 characters, lower-case hexadecimal, 8-4-4-4-12.
std::string to_text(const Uuid& u);
// 32 hexadecimal digits, the hyphenated form, the braced form or "urn:uuid:" and the hyphenated form;
// digits in either case.
std::optional<Uuid> parse(std::string_view text);
// The first 48 bits, big-endian: the millisecond timestamp of a version 7 UUID.
int64_t timestamp_ms(const Uuid& u);

// SQL function bodies. Arguments past the first are never read; errors are ExtensionError values.
Result<Value> uuid4_str(std::span<const Value> args);  // also gen_random_uuid
Result<Value> uuid4_blob(std::span<const Value> args);
Result<Value> uuid7_str(std::span<const Value> args);
Result<Value> uuid7(std::span<const Value> args);
Result<Value> uuid7_ts(std::span<const Value> args);
Result<Value> uuid_str(std::span<const Value> args);
Result<Value> uuid_blob(std::span<const Value> args);

}  // namespace vantu::core::uuid
