// Table metadata: one table or view of the session's database described with its kind, STRICT
// flag, columns (declared types resolved into descriptors, defaults, generation facts, foreign
// keys), row identity and structured-type capabilities; and the small row-identity and descriptor
// rules that the page query, the projection, referenced rows and editing read from it.
//
// Invariants:
//   1. The metadata is read anew for every request but the kept reads (load_table_metadata_kept),
//      which take the session's copy while the schema version is the one it was read under; the
//      reads only read, each step on a connection of its own, released when the step ends, also
//      on failure.
//   2. Structured capabilities follow what the running engine can store, never a version text read
//      from the database file: a file written by another program keeps its writer's text.
// Free functions; safe from any thread.
#pragma once

#include "app/browsing/engine_rows.hpp"
#include "app/browsing/type_catalog.hpp"
#include "app/database/table/mutation.hpp"

namespace veldorn::browsing {

using database::table::RowIdentityStrategy;
using database::table::RowIdentityValue;
using database::table::SchemaObjectType;
using database::table::TableColumnDto;
using database::table::TableForeignKeyDto;
using database::table::TableMetadataDto;
using database::table::TableRef;

BackendTask<TableMetadataDto> load_table_metadata(const LocalFileAdapter& adapter, TableRef table);
// The same reads on a connection the caller holds (inside the caller's transaction, if any).
BackendTask<TableMetadataDto> load_table_metadata_on(sessions::ReadConnection conn, TableRef table);
// The metadata as the session keeps it (app/sessions/metadata_cache.hpp): the schema version read
// on `conn` first, and the metadata read on `conn` only when the session keeps none for it.
BackendTask<std::shared_ptr<const TableMetadataDto>> load_table_metadata_kept(const LocalFileAdapter& adapter,
                                                                              sessions::ReadConnection conn,
                                                                              TableRef table);

// "table" unless the type text is "view"; a view whose SQL begins CREATE MATERIALIZED VIEW (after
// white space, in any case) is "materialized-view".
SchemaObjectType schema_object_type(std::string_view type, const std::optional<std::string>& sql);
// The kind of the table or view `name`; not-found for anything else.
BackendTask<SchemaObjectType> load_schema_object_type(sessions::ReadConnection conn, std::string name);

// The stored CREATE TYPE and CREATE DOMAIN texts of the database, in name order; none when the
// database has no type catalogue.
BackendTask<std::vector<StoredTypeDefinition>> load_stored_type_definitions(sessions::ReadConnection conn);

// The structured capabilities for a table in this build of the engine.
TableTypeCapabilitiesDto running_engine_type_capabilities(bool strict);

BackendResult<const TableForeignKeyDto*> foreign_key_for_column(const TableMetadataDto& metadata, std::string_view column);

RowIdentityStrategy row_identity_strategy(SchemaObjectType kind, const std::vector<TableColumnDto>& columns,
                                          const std::optional<std::string>& sql);
void apply_row_identity_structured_capability(const RowIdentityStrategy& identity, TableTypeCapabilitiesDto& capabilities,
                                              std::vector<TableColumnDto>& columns);
bool descriptor_disallows_null(const DeclaredTypeDescriptorDto& descriptor);
bool descriptor_allows_raw_blob(const DeclaredTypeDescriptorDto& descriptor);
// The descriptor reached by following base_type while the kind is "domain"; null when a domain has
// no base.
const DeclaredTypeDescriptorDto* descriptor_base(const DeclaredTypeDescriptorDto& descriptor);

// The quoted expression that yields a row's row id, or none when the table has no usable one.
std::optional<std::string> row_id_expression(const RowIdentityStrategy& strategy, const std::vector<TableColumnDto>& columns);
std::optional<RowIdentityValue> row_identity_from_row_id_text(std::string_view text, const RowIdentityStrategy& strategy);
// The quoted column and the integer that address one row.
BackendResult<std::pair<std::string, int64_t>> row_identity_where_clause(const RowIdentityValue& identity,
                                                                          const TableMetadataDto& metadata);

}  // namespace veldorn::browsing
