// What editing reads of the table browser.
#include "app/editing/metadata_source.hpp"

#include "app/browsing/revision.hpp"
#include "app/browsing/table_metadata.hpp"

namespace veldorn::editing {

BackendTask<SchemaObjectType> load_schema_object_type(const vantu::Connection& conn, std::string name) {
  return browsing::load_schema_object_type(conn, std::move(name));
}

BackendTask<TableMetadataDto> load_table_metadata(const sessions::LocalFileAdapter& adapter, TableRef table) {
  return browsing::load_table_metadata(adapter, std::move(table));
}

std::string structured_full_revision_token(std::span<const uint8_t> bytes) {
  return browsing::structured_full_revision_token(bytes);
}

}  // namespace veldorn::editing
