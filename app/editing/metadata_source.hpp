// What editing reads of the table browser: a table's metadata, the kind of a schema object, and the
// full-value revision token of a stored structured value.
// Free functions; safe from any thread.
#pragma once

#include <span>

#include "app/database/table/metadata.hpp"
#include "app/sessions/local_file.hpp"

namespace veldorn::editing {

using database::table::SchemaObjectType;
using database::table::TableMetadataDto;
using database::table::TableRef;
using sessions::BackendTask;

BackendTask<TableMetadataDto> load_table_metadata(const sessions::LocalFileAdapter& adapter, TableRef table);
// The kind of the table or view named exactly `name`; not-found ("table not found: " and the name)
// for anything else.
BackendTask<SchemaObjectType> load_schema_object_type(const vantu::Connection& conn, std::string name);
std::string structured_full_revision_token(std::span<const uint8_t> bytes);

}  // namespace veldorn::editing
