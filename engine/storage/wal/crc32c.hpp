// CRC-32C (Castagnoli polynomial 0x1EDC6F41, reflected, initial and final value all ones): the
// standard form, as used for the fingerprint of a database header.
//
// The SSE4.2 instruction path is compiled with a function-level target attribute and chosen at
// run time when the processor has it; otherwise a table-driven portable path runs. Both give the
// same value for every input.
// Thread-safety: pure functions; the table is built once at static initialisation.
#pragma once

#include <cstdint>
#include <span>

namespace vantu::core::storage::wal {

// The CRC-32C of `bytes`.
uint32_t crc32c(std::span<const uint8_t> bytes);
// Continues a CRC-32C over more bytes: crc32c_extend(crc32c(a), b) == crc32c(a ++ b).
uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> bytes);
// The portable path alone, for comparing the two paths in tests.
uint32_t crc32c_portable(uint32_t crc, std::span<const uint8_t> bytes);
// Whether the hardware path is in use.
bool crc32c_hardware_available();

}  // namespace vantu::core::storage::wal
