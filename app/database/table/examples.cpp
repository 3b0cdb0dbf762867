// Example payloads of the table wire results and the back-end error.
#include "app/database/table/examples.hpp"

#include <cmath>

#include "app/database/table/blob.hpp"
#include "app/database/table/edit.hpp"
#include "app/database/table/referenced.hpp"
#include "app/services/error.hpp"

namespace veldorn::database::table {

namespace {

TableRef orders() { return {"main", "orders"}; }

DeclaredTypeDescriptorDto builtin(std::string name, TypeRuntimeTransport transport) {
  DeclaredTypeDescriptorDto d;
  d.declared_type = name;
  d.name = std::move(name);
  d.kind = DeclaredTypeKind::Builtin;
  d.status = DeclaredTypeStatus::Resolved;
  d.editor_tier = TypeEditorTier::Scalar;
  d.runtime_transport = transport;
  d.reason.reset();
  return d;
}

TableForeignKeyDto customer_key() { return {0, 0, "customers", "id", "NO ACTION", "CASCADE", false}; }

std::vector<TableColumnDto> columns() {
  TableColumnDto id;
  id.name = "id";
  id.data_type = "INTEGER";
  id.type_descriptor = builtin("integer", TypeRuntimeTransport::Integer);
  id.nullable = false;
  id.primary_key_position = 1;

  TableColumnDto customer;
  customer.name = "customer_id";
  customer.data_type = "INTEGER";
  customer.type_descriptor = builtin("integer", TypeRuntimeTransport::Integer);
  customer.foreign_key = customer_key();

  TableColumnDto total;
  total.name = "total_cents";
  total.data_type = "INTEGER";
  total.type_descriptor = builtin("integer", TypeRuntimeTransport::Integer);
  total.default_value = "0";
  total.generated = true;
  total.generation_kind = GeneratedColumnKind::Stored;
  total.generation_expression = "price * quantity";
  total.insertable = false;

  TableColumnDto tags;
  tags.name = "tags";
  tags.data_type = "text[]";
  DeclaredTypeDescriptorDto array;
  array.declared_type = "text[]";
  array.name = "text[]";
  array.kind = DeclaredTypeKind::Array;
  array.status = DeclaredTypeStatus::Resolved;
  array.editor_tier = TypeEditorTier::Array;
  array.runtime_transport = TypeRuntimeTransport::Structured;
  array.dimensions = 1;
  array.element_type = builtin("text", TypeRuntimeTransport::Text);
  array.reason.reset();
  tags.type_descriptor = array;

  TableColumnDto money;
  money.name = "amount";
  money.data_type = "positive_money";
  DeclaredTypeDescriptorDto domain;
  domain.declared_type = "positive_money";
  domain.name = "positive_money";
  domain.kind = DeclaredTypeKind::Domain;
  domain.status = DeclaredTypeStatus::Resolved;
  domain.editor_tier = TypeEditorTier::Scalar;
  domain.runtime_transport = TypeRuntimeTransport::Integer;
  domain.parameters = {{"precision", "10"}};
  domain.base_type = builtin("integer", TypeRuntimeTransport::Integer);
  domain.constraints = {{std::string("positive"), "VALUE > 0"}, {std::nullopt, "NOT NULL"}};
  domain.definition = "CREATE DOMAIN positive_money AS integer CHECK (VALUE > 0) NOT NULL";
  domain.reason.reset();
  money.type_descriptor = domain;

  TableColumnDto shape;
  shape.name = "shape";
  shape.data_type = "shape";
  DeclaredTypeDescriptorDto unionType;
  unionType.declared_type = "shape";
  unionType.name = "shape";
  unionType.kind = DeclaredTypeKind::Union;
  unionType.status = DeclaredTypeStatus::Unsupported;
  unionType.editor_tier = TypeEditorTier::ReadOnly;
  unionType.runtime_transport = TypeRuntimeTransport::Structured;
  unionType.variants = {{"circle", builtin("real", TypeRuntimeTransport::Real)},
                        {"label", builtin("text", TypeRuntimeTransport::Text)}};
  unionType.reason = "Structured values need a STRICT table.";
  shape.type_descriptor = unionType;

  TableColumnDto note;
  note.name = "note";
  note.data_type = "";
  note.hidden = true;
  return {id, customer, total, tags, money, shape, note};
}

TableTypeCapabilitiesDto capabilities() {
  TableTypeCapabilitiesDto c;
  c.engine_version = "0.7.0";
  c.custom_types_enabled = true;
  c.arrays = {{TypeCapabilityState::Supported, std::nullopt}, {TypeCapabilityState::Supported, std::nullopt}, 8, 10000};
  c.structs = {{TypeCapabilityState::Supported, std::nullopt},
               {TypeCapabilityState::RequiresStrict, std::string("Editing structs needs a STRICT table.")},
               8,
               256};
  c.unions = {{TypeCapabilityState::VersionMismatch, std::string("The engine version does not match.")},
              {TypeCapabilityState::Unsupported, std::string("Unions cannot be edited here.")},
              8,
              64};
  return c;
}

TableValueDto union_value() {
  TypedUnionValueDto u;
  u.variant = "circle";
  u.value = TableValueDto::real(1.5);
  u.byte_length = 13;
  u.revision = "r:2";
  return {u};
}

std::vector<TableValueDto> every_value() {
  TypedArrayValueDto array{1, {TableValueDto::text("red"), TableValueDto::null()}, 5, true, 40, "r:1"};
  TypedStructValueDto st;
  st.fields = {{"x", TableValueDto::integer(-3)}, {"inner", union_value()}};
  st.byte_length = 30;
  st.revision = "r:3";
  StructuredValueErrorDto err{DeclaredTypeKind::CustomScalar, "structured-payload-budget-exceeded",
                              "The structured value exceeds the safe decoded payload budget and remains read-only.",
                              300000, "r:4", true};
  return {TableValueDto::null(),
          TableValueDto::integer(9223372036854775807LL),
          TableValueDto::integer(-42),
          TableValueDto::real(2.5),
          TableValueDto::real(INFINITY),
          TableValueDto::text("caf\xc3\xa9 \"quoted\""),
          TableValueDto::blob("00ff"),
          {BlobValuePreviewDto{1024, "89504e47", true}},
          TableValueDto::boolean(false),
          {array},
          {st},
          union_value(),
          {err}};
}

SchemaDto schema() {
  SchemaDto s;
  s.tables = {{"orders", SchemaObjectType::Table, 7, std::string("CREATE TABLE orders(id INTEGER PRIMARY KEY)")},
              {"open_orders", SchemaObjectType::View, 2, std::nullopt},
              {"totals", SchemaObjectType::MaterializedView, 1, std::string("CREATE MATERIALIZED VIEW totals AS SELECT 1")}};
  s.indexes = {{"orders_customer", "orders", false, true, 1, "CREATE INDEX orders_customer ON orders(customer_id) WHERE customer_id > 0"}};
  s.triggers = {{"orders_audit", "orders", std::string("UPDATE"), std::string("AFTER"), "CREATE TRIGGER orders_audit ..."},
                {"odd", "orders", std::nullopt, std::nullopt, "CREATE TRIGGER odd ..."}};
  s.types = {{"shape", "CREATE TYPE shape AS UNION (circle real, label text)"}};
  s.domains = {{"positive_money", "CREATE DOMAIN positive_money AS integer CHECK (VALUE > 0)"}};
  return s;
}

TableRowDto row(std::optional<std::string> id, std::vector<TableValueDto> values) { return {std::move(id), std::move(values)}; }

}  // namespace

std::vector<ExampleSet> wire_examples() {
  using services::BackendCommandError;
  using services::BackendError;
  std::vector<ExampleSet> sets;

  sets.push_back({"backend_command_error.json",
                  {BackendCommandError::from(services::not_found("saved connection", "abc")).to_json(),
                   BackendCommandError::from(services::invalid_input("Database session id is required.", "session_id")).to_json(),
                   BackendCommandError::from(BackendError::Sql{"database is busy", "retryable-write-conflict", 17}).to_json(),
                   BackendCommandError::from(BackendError::Media{"content-changed", "The BLOB changed since it was shown."}).to_json()}});

  ExampleSet values{"table_value.json", {}};
  for (const TableValueDto& v : every_value()) values.payloads.push_back(to_json(v));
  sets.push_back(std::move(values));

  sets.push_back({"schema.json", {to_json(schema()), to_json(SchemaDto{})}});

  TableMetadataDto meta{orders(), SchemaObjectType::Table, true, capabilities(), columns(),
                        {RowIdentityStrategy::IntegerPrimaryKey{"id"}}};
  TableMetadataDto view{{std::nullopt, "open_orders"}, SchemaObjectType::View, false, capabilities(),
                        {columns()[0]}, {RowIdentityStrategy::Unknown{}}};
  TableMetadataDto plain{{std::nullopt, "log"}, SchemaObjectType::Table, false, capabilities(), {},
                         {RowIdentityStrategy::RowId{}}};
  TableMetadataDto without{{std::nullopt, "kv"}, SchemaObjectType::Table, false, capabilities(), {},
                           {RowIdentityStrategy::WithoutRowId{}}};
  TableColumnDto untyped;
  untyped.name = "x";
  plain.columns = {untyped};
  sets.push_back({"table_metadata.json", {to_json(meta), to_json(view), to_json(plain), to_json(without)}});

  TablePageResult page{orders(), {columns()[0], columns()[1]},
                       {row("1", {TableValueDto::integer(1), TableValueDto::integer(7)}),
                        row(std::nullopt, {TableValueDto::integer(2), TableValueDto::null()})},
                       2, 2, 3, 4, 9, true, 12, 1765713600123};
  TablePageResult bounded = page;
  bounded.page = 1;
  bounded.row_start = 1;
  bounded.row_end = 2;
  bounded.total_rows = 10002;
  bounded.total_rows_exact = false;
  TablePageResult empty{{std::nullopt, "empty"}, {}, {}, 1, 50, 0, 0, 0, false, 0, 1765713600000};
  sets.push_back({"table_page_result.json", {to_json(page), to_json(empty), to_json(bounded)}});
  sets.push_back({"table_count_result.json", {to_json(TableCountResult{orders(), 9, 3, 1765713600123})}});
  sets.push_back({"export_result.json",
                  {to_json(ExportResult{"orders-page-1.csv", "text/csv;charset=utf-8", "id,customer_id\r\n1,7\r\n", 1, 5,
                                        1765713600123})}});

  RowIdentityValue pk{RowIdentityValue::IntegerPrimaryKey{"id", 1}};
  RowIdentityValue rid{RowIdentityValue::RowId{-9223372036854775807LL - 1}};
  sets.push_back({"blob_preview_result.json",
                  {to_json(BlobPreviewResult{orders(), "photo", pk, 2048, "89504e470d0a1a0a", true, "image/png", 1765713600123}),
                   to_json(BlobPreviewResult{orders(), "photo", rid, 0, "", false, std::nullopt, 1765713600123})}});
  sets.push_back({"blob_download_result.json",
                  {to_json(BlobDownloadResult{orders(), "photo", 2048, "/home/user/Downloads/orders-photo.bin", 1765713600123})}});

  ReferencedRowLookupResult loaded{orders(), "customer_id", customer_key(), ReferencedRowLookupStatus::Loaded,
                                   Json{{"id", 7}, {"name", "Ada"}}, 2, 1765713600123};
  ReferencedRowLookupResult missing{orders(), "customer_id", customer_key(), ReferencedRowLookupStatus::Missing,
                                    std::nullopt, 1, 1765713600123};
  sets.push_back({"referenced_row_lookup_result.json", {to_json(loaded), to_json(missing)}});
  sets.push_back({"referenced_row_search_result.json",
                  {to_json(ReferencedRowSearchResult{orders(), "customer_id", customer_key(),
                                                     {{"7", Json{{"id", 7}, {"name", "Ada"}}},
                                                      {"8", Json{{"id", 8}, {"name", nullptr}}}},
                                                     4, 1765713600123})}});

  sets.push_back({"update_cell_result.json",
                  {to_json(UpdateCellResult{orders(), "total_cents", pk, TableValueDto::integer(500),
                                            row("1", {TableValueDto::integer(1), TableValueDto::integer(500)}), 6,
                                            1765713600123}),
                   to_json(UpdateCellResult{orders(), "note", rid, TableValueDto::null(), std::nullopt, 6, 1765713600123})}});
  sets.push_back({"apply_cell_updates_result.json",
                  {to_json(ApplyCellUpdatesResult{orders(), 2, {row("1", {TableValueDto::integer(1)})}, 8, 1765713600123})}});
  sets.push_back(
      {"cell_updates_validation_result.json",
       {to_json(CellUpdatesValidationResult{
           orders(),
           {{"c1", CellUpdateValidationStatus::Valid, std::nullopt, false, false, std::nullopt},
            {"c2", CellUpdateValidationStatus::Normalized, TableValueDto::integer(12), true, false,
             std::string("The text was converted to an integer.")},
            {"c3", CellUpdateValidationStatus::Rejected, std::nullopt, false, true, std::string("NOT NULL constraint failed.")},
            {"c4", CellUpdateValidationStatus::NotRun, std::nullopt, false, false, std::nullopt},
            {"c5", CellUpdateValidationStatus::Unsupported, std::nullopt, false, false, std::string("Read-only column.")}},
           1765713600123})}});
  sets.push_back(
      {"cell_updates_sql_preview.json",
       {to_json(CellUpdatesSqlPreview{
           {{"c1", "UPDATE \"orders\" SET \"note\" = ? WHERE \"id\" = ?",
             {{TableValueDto::text("hello")}, {TableValueDto::integer(1)}}},
            {"c2", "UPDATE \"orders\" SET \"photo\" = ? WHERE \"id\" = ?",
             {{BlobFileTokenSqlPreviewValue{"cat.webp", BlobMediaFormatId::Webp, BlobMediaKind::AnimatedImage, "image/webp", 4096}},
              {TableValueDto::integer(1)}}}}})}});
  sets.push_back({"insert_row_result.json",
                  {to_json(InsertRowResult{orders(), row("10", {TableValueDto::integer(10)}), pk, 4, 1765713600123}),
                   to_json(InsertRowResult{orders(), std::nullopt, std::nullopt, 4, 1765713600123})}});
  sets.push_back({"delete_table_rows_result.json", {to_json(DeleteTableRowsResult{orders(), 3, 2, 1765713600123})}});
  sets.push_back({"rename_table_result.json",
                  {to_json(RenameTableResult{orders(), {"main", "purchases"}, schema(), 9, 1765713600123, std::nullopt}),
                   to_json(RenameTableResult{orders(), {"main", "purchases"}, SchemaDto{}, 9, 1765713600123,
                                             std::string("Saved BLOB media preferences could not be moved.")})}});
  sets.push_back({"drop_table_result.json",
                  {to_json(DropTableResult{orders(), SchemaDto{}, 5, 1765713600123, std::nullopt}),
                   to_json(DropTableResult{orders(), SchemaDto{}, 5, 1765713600123,
                                           std::string("Saved BLOB media preferences could not be removed.")})}});
  return sets;
}

std::string fixture_text(const ExampleSet& set) {
  std::string out = "[\n";
  for (size_t i = 0; i < set.payloads.size(); ++i) {
    if (i) out += ",\n";
    out += wire::to_text(set.payloads[i]);
  }
  return out + "\n]\n";
}

}  // namespace veldorn::database::table
