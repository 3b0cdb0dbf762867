// Fuzzes the decoding of the table commands' arguments. The first byte picks a command; the rest is
// JSON text, used as the whole argument object and as the value of "request". Every input must end
// in a decoded request or a bounded rejection string, never a crash; a decoded cell value, written
// and read back, must write the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/database/command_args.hpp"

using namespace veldorn;
using database::table::TableValueDto;

namespace {

constexpr std::string_view kCommands[] = {
    "list_schema",       "get_table_metadata", "get_table_page",        "count_table_rows",  "export_table_page",
    "lookup_referenced_row", "search_referenced_rows", "execute_sql",   "export_query_result", "update_cell",
    "apply_cell_updates", "preview_cell_updates_sql", "validate_cell_updates", "insert_row", "delete_table_rows",
    "rename_table",      "drop_table",         "preview_blob",          "download_blob",
};

void check(bool cond) {
  if (!cond) std::abort();
}

void check_value_round_trip(const TableValueDto& value) {
  std::string first = wire::to_text(database::table::to_json(value));
  auto again = database::table::read_table_value(wire::Json::parse(first, nullptr, false));
  // A real that is not finite is written as null, which does not read back as a real.
  if (!again) return;
  check(wire::to_text(database::table::to_json(*again)) == first);
  (void)value.logical_json();
}

void check_outcome(const std::expected<database::TableCommandInput, wire::Rejection>& r) {
  if (!r) {
    check(r.error().is_string());
    check(r.error().get_ptr<const std::string*>()->size() < 1024);
    return;
  }
  if (const auto* lookup = std::get_if<database::table::ReferencedRowLookupRequest>(&*r))
    check_value_round_trip(lookup->value);
  if (const auto* update = std::get_if<database::table::UpdateCellRequest>(&*r)) {
    check_value_round_trip(update->new_value);
    if (update->expected_old_value) check_value_round_trip(*update->expected_old_value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view command = kCommands[data[0] % std::size(kCommands)];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (wire::text_exceeds_limits(text)) return 0;
  wire::Json parsed = wire::Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return 0;
  check_outcome(database::decode_table_command(command, parsed));
  wire::Json wrapped = wire::Json::object();
  wrapped["request"] = parsed;
  wrapped["sessionId"] = "s";
  wrapped["table"] = parsed;
  check_outcome(database::decode_table_command(command, wrapped));
  // The cell value and typed value readers on their own.
  if (auto v = database::table::read_table_value(parsed)) check_value_round_trip(*v);
  (void)database::table::read_typed_mutation(parsed);
  (void)database::table::read_row_identity(parsed);
  (void)database::table::read_insert_value(parsed);
  return 0;
}
