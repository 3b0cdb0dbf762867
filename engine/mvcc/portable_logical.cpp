// The portable change payload of the logical log (see portable_logical.hpp).
#include "engine/mvcc/portable_logical.hpp"

#include <fmt/format.h>

#include "engine/types/record_read.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::mvcc {

namespace {

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

void put_field(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> bytes) {
  out.push_back(tag);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

uint64_t PortableLogicalBuilder::intern_string(std::string_view s) {
  if (auto it = index_.find(std::string(s)); it != index_.end()) return it->second;
  const uint64_t id = strings_.size();
  strings_.emplace_back(s);
  index_.emplace(std::string(s), id);
  return id;
}

void PortableLogicalBuilder::add_metadata(std::string_view key, std::string_view value) {
  const uint64_t k = intern_string(key), v = intern_string(value);
  std::vector<uint8_t> e{0x08};
  put_varint(e, k);
  e.push_back(0x10);
  put_varint(e, v);
  metadata_.push_back(std::move(e));
}

bool PortableLogicalBuilder::add_object_map(std::string_view name, int64_t id) {
  if (!is_portable_logical_name(name) || object_ids_.contains(id)) return false;
  object_ids_.insert(id);
  const uint64_t n = intern_string(name);
  std::vector<uint8_t> e{0x08};
  put_varint(e, (uint64_t(id) << 1) ^ uint64_t(id >> 63));
  e.push_back(0x10);
  put_varint(e, n);
  objects_.push_back(std::move(e));
  return true;
}

std::vector<uint8_t> PortableLogicalBuilder::finish() && {
  std::vector<uint8_t> out;
  for (const std::string& s : strings_)
    put_field(out, 0x62, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  for (const auto& e : objects_) put_field(out, 0x6A, e);
  for (const auto& e : metadata_) put_field(out, 0x72, e);
  return out;
}

bool is_portable_logical_name(std::string_view name) {
  return !name.starts_with("sqlite_") && !name.starts_with("__vantu_internal_") && !name.starts_with("vantu_sync_") &&
         name != "vantu_cdc" && name != "vantu_cdc_version";
}

bool is_portable_schema_row(const PortableSchemaRow& row) {
  if (!is_portable_logical_name(row.name)) return false;
  for (const char* t : {"table", "index", "view", "trigger"})
    if (eq_ignore_ascii_case(row.type, t)) return true;
  return false;
}

Result<PortableSchemaRow> portable_schema_row_from_record(std::span<const uint8_t> record) {
  const size_t n = record::column_count(record);
  if (n < 5) return make_error(corrupt(fmt::format("sqlite_schema record must have at least 5 columns, got {}", n)));
  auto [type, name, root] = TRY(record::three_values(record, 0, 1, 3));
  auto debug = [](ValueRef v) { return v.to_owned().debug_string(); };
  if (!type.is_text())
    return make_error(corrupt("sqlite_schema.type must be text in sqlite_schema record, got " + debug(type)));
  if (!name.is_text())
    return make_error(corrupt("sqlite_schema.name must be text in sqlite_schema record, got " + debug(name)));
  if (!root.is_integer())
    return make_error(corrupt("sqlite_schema.rootpage must be integer in sqlite_schema record, got " + debug(root)));
  return PortableSchemaRow{std::string(type.as_text()), std::string(name.as_text()), root.as_integer()};
}

}  // namespace vantu::core::mvcc
