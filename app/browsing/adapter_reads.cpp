// The local-file adapter's table browsing reads: each hands over to its implementation in this
// directory. Coroutines start suspended, so a read checks, opens and reads nothing until awaited.
#include "app/browsing/table_metadata.hpp"

namespace veldorn::sessions {

BackendTask<database::table::SchemaDto> LocalFileAdapter::list_schema() const { co_return co_await schema_summary(); }

BackendTask<database::table::TableMetadataDto> LocalFileAdapter::table_metadata(database::table::TableRef table) const {
  co_return co_await browsing::load_table_metadata(*this, std::move(table));
}

}  // namespace veldorn::sessions
