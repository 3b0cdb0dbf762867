// Pragma name spellings (see pragma.hpp).
#include "parser/ast/pragma.hpp"

#include <array>

namespace vantu::parser::ast {

namespace {
constexpr std::array<std::string_view, kPragmaNameCount> kSpellings = {
    "application_id", "auto_vacuum", "busy_timeout", "cache_size", "cache_spill", "cipher",
    "data_sync_retry", "database_list", "encoding", "freelist_count", "foreign_keys",
    "foreign_key_list", "full_column_names", "function_list", "ignore_check_constraints",
    "integrity_check", "journal_mode", "locking_mode", "quick_check", "hexkey", "legacy_file_format",
    "max_page_count", "module_list", "page_count", "page_size", "query_only", "schema_version",
    "short_column_names", "i_am_a_dummy", "require_where", "synchronous", "temp_store", "index_info",
    "index_xinfo", "index_list", "table_list", "table_info", "table_xinfo",
    "capture_data_changes_conn", "unstable_capture_data_changes_conn", "user_version",
    "wal_checkpoint", "mvcc_checkpoint_threshold", "mvcc_gc_threshold", "list_types",
    "empty_result_callbacks", "vdbe_trace"};
}  // namespace

std::string_view pragma_name_str(PragmaName name) { return kSpellings[static_cast<size_t>(name)]; }

std::optional<PragmaName> pragma_name_from_str(std::string_view text) {
  for (size_t i = 0; i < kSpellings.size(); ++i)
    if (kSpellings[i] == text) return static_cast<PragmaName>(i);
  return std::nullopt;
}

}  // namespace vantu::parser::ast
