// The blank test and the table-reference check in the form editing's requests use.
#include "app/editing/sql_names.hpp"

#include "app/sessions/text.hpp"

namespace veldorn::editing {

bool is_blank(std::string_view text) { return sessions::trim_unicode(text).empty(); }

BackendResult<void> validate_table_ref(const TableRef& table) {
  if (auto error = browsing::validate_table_ref(table)) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace veldorn::editing
