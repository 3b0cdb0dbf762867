// Portable logical changes: a payload a commit may add to its logical-log frame so that a reader of
// the log can interpret the frame without the database. It carries a table of strings, a map from
// the object ids the frame uses to object names, and the committing connection's log metadata, in
// the protobuf wire encoding:
//
//   payload   for every string, in id order:        0x62 varint(len) bytes      (field 12)
//             for every object-map entry, in order:  0x6A varint(len) entry      (field 13)
//             for every metadata entry, in order:    0x72 varint(len) entry      (field 14)
//   object    0x08 zigzag(id) 0x10 varint(string id of the name)
//   metadata  0x08 varint(string id of the key) 0x10 varint(string id of the value)
//
// Objects whose names belong to the engine (sqlite_*, __vantu_internal_*, vantu_sync_*, vantu_cdc,
// vantu_cdc_version) are never named; a builder given nothing produces an empty payload.
// Thread-safety: a builder is used by one thread; the functions are pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/error.hpp"

namespace vantu::core::mvcc {

class PortableLogicalBuilder {
 public:
  // The id of `s` in the string table, added when new.
  uint64_t intern_string(std::string_view s);
  void add_metadata(std::string_view key, std::string_view value);
  // False (and nothing added) when the name is not portable or the id was added before.
  bool add_object_map(std::string_view name, int64_t id);
  std::vector<uint8_t> finish() &&;

 private:
  std::vector<std::string> strings_;
  std::vector<std::vector<uint8_t>> objects_;
  std::vector<std::vector<uint8_t>> metadata_;
  std::unordered_map<std::string, uint64_t> index_;
  std::unordered_set<int64_t> object_ids_;
};

// The type, name and rootpage columns of one schema-table row.
struct PortableSchemaRow {
  std::string type;
  std::string name;
  int64_t rootpage = 0;
};

bool is_portable_logical_name(std::string_view name);
// A table, index, view or trigger (any letter case) with a portable name.
bool is_portable_schema_row(const PortableSchemaRow& row);
// Columns 0, 1 and 3 of a schema-table record; Corrupt for fewer than 5 columns or wrong types.
Result<PortableSchemaRow> portable_schema_row_from_record(std::span<const uint8_t> record);

}  // namespace vantu::core::mvcc
