// Revision tokens: opaque texts naming the stored state of one cell value without carrying it.
// A prefix token ("sr1_" + 64 hexadecimal digits) hashes the value's byte length and its first 32
// bytes; a full token ("sfr1_" + 64 digits) hashes the length and every byte. Both are SHA-256 over
// a per-process key (two random version 4 UUIDs made at first use, never stored or sent), a domain
// tag that tells the two kinds apart, the length as 8 big-endian bytes and the bytes, so tokens of
// one run never match those of another.
// Thread-safe: the key is made once under a once-only initialisation and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "app/browsing/engine_rows.hpp"
#include "app/database/table/value.hpp"

namespace veldorn::browsing {

using database::table::TableValueDto;

BackendResult<std::string> structured_revision_token(uint64_t byte_length, std::string_view preview_hex);
std::string structured_full_revision_token(std::span<const uint8_t> bytes);
// Reads the byte length at `index` and the hexadecimal preview after it, advancing `index` past
// both, and makes their prefix token.
BackendResult<std::pair<uint64_t, std::string>> projected_revision(const vantu::Row& row, size_t& index);
std::optional<std::pair<uint64_t, std::string>> structured_value_revision(const TableValueDto& value);
bool is_full_structured_revision(std::string_view text);

// Hexadecimal digits (either case, in pairs) to bytes.
BackendResult<std::vector<uint8_t>> hex_decode(std::string_view text);

}  // namespace veldorn::browsing
