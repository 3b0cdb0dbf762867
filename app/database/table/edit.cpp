// Reading edit requests and staged values; writing edit results; resolving literal staged edits.
#include "app/database/table/edit.hpp"

namespace veldorn::database::table {

using wire::Field;
using wire::Presence;
using wire::Record;
using wire::UnknownKeys;
using wire::assign;

namespace {

constexpr std::array<std::string_view, 3> kStagedValueTags{"literal-value", "typed-value", "file-token"};

using Token = BlobMediaFileTokenSourceDto;
const Field<Token> kTokenFields[] = {
    {"token", Presence::Required, [](const Json& v, Token& o) { return assign(o.token, wire::read_string(v)); }},
    {"display_name", Presence::Required,
     [](const Json& v, Token& o) { return assign(o.display_name, wire::read_string(v)); }},
    {"format_id", Presence::Required,
     [](const Json& v, Token& o) {
       return assign(o.format_id, wire::read_enum<BlobMediaFormatId>(v, kBlobMediaFormatIdNames));
     }},
    {"media_kind", Presence::Required,
     [](const Json& v, Token& o) { return assign(o.media_kind, wire::read_enum<BlobMediaKind>(v, kBlobMediaKindNames)); }},
    {"mime_type", Presence::Required, [](const Json& v, Token& o) { return assign(o.mime_type, wire::read_string(v)); }},
    {"byte_length", Presence::Required,
     [](const Json& v, Token& o) { return assign(o.byte_length, wire::read_integer<uint64_t>(v)); }},
    {"expires_at_ms", Presence::Required,
     [](const Json& v, Token& o) { return assign(o.expires_at_ms, wire::read_integer<uint64_t>(v)); }},
};
const Record<Token> kToken{"BlobMediaFileTokenSourceDto", UnknownKeys::Refuse, kTokenFields};

const Field<StagedCellUpdate> kStagedFields[] = {
    {"clientChangeId", Presence::Required,
     [](const Json& v, StagedCellUpdate& o) { return assign(o.client_change_id, wire::read_string(v)); }},
    {"column", Presence::Required,
     [](const Json& v, StagedCellUpdate& o) { return assign(o.column, wire::read_string(v)); }},
    {"rowIdentity", Presence::Required,
     [](const Json& v, StagedCellUpdate& o) { return assign(o.row_identity, read_row_identity(v)); }},
    {"newValue", Presence::Required,
     [](const Json& v, StagedCellUpdate& o) { return assign(o.new_value, read_staged_cell_value(v)); }},
    {"expectedOldValue", Presence::Optional,
     [](const Json& v, StagedCellUpdate& o) { return assign(o.expected_old_value, read_optional_table_value(v)); }},
};
const Record<StagedCellUpdate> kStaged{"StagedCellUpdate", UnknownKeys::Refuse, kStagedFields};

const Field<UpdateCellRequest> kUpdateFields[] = {
    session_field<UpdateCellRequest>(),
    table_field<UpdateCellRequest>(),
    {"column", Presence::Required,
     [](const Json& v, UpdateCellRequest& o) { return assign(o.column, wire::read_string(v)); }},
    {"rowIdentity", Presence::Required,
     [](const Json& v, UpdateCellRequest& o) { return assign(o.row_identity, read_row_identity(v)); }},
    {"newValue", Presence::Required,
     [](const Json& v, UpdateCellRequest& o) { return assign(o.new_value, read_table_value(v)); }},
    {"expectedOldValue", Presence::Optional,
     [](const Json& v, UpdateCellRequest& o) { return assign(o.expected_old_value, read_optional_table_value(v)); }},
};
const Record<UpdateCellRequest> kUpdate{"UpdateCellRequest", UnknownKeys::Refuse, kUpdateFields};

const Field<ApplyCellUpdatesRequest> kApplyFields[] = {
    session_field<ApplyCellUpdatesRequest>(),
    table_field<ApplyCellUpdatesRequest>(),
    {"updates", Presence::Required,
     [](const Json& v, ApplyCellUpdatesRequest& o) {
       return assign(o.updates, wire::read_list(v, read_staged_cell_update));
     }},
};
const Record<ApplyCellUpdatesRequest> kApply{"ApplyCellUpdatesRequest", UnknownKeys::Refuse, kApplyFields};

const Field<InsertRowRequest> kInsertFields[] = {
    session_field<InsertRowRequest>(),
    table_field<InsertRowRequest>(),
    {"values", Presence::Required,
     [](const Json& v, InsertRowRequest& o) { return assign(o.values, wire::read_list(v, read_insert_column_value)); }},
    {"returnInsertedRow", Presence::Required,
     [](const Json& v, InsertRowRequest& o) { return assign(o.return_inserted_row, wire::read_bool(v)); }},
};
const Record<InsertRowRequest> kInsert{"InsertRowRequest", UnknownKeys::Refuse, kInsertFields};

Read<std::vector<RowIdentityValue>> read_identities(const Json& v) { return wire::read_list(v, read_row_identity); }

const Field<DeleteTableRowsRequest> kDeleteFields[] = {
    session_field<DeleteTableRowsRequest>(),
    table_field<DeleteTableRowsRequest>(),
    {"rowIdentities", Presence::Optional,
     [](const Json& v, DeleteTableRowsRequest& o) {
       return assign(o.row_identities, wire::read_nullable(v, read_identities));
     }},
    {"deleteAllRows", Presence::Optional,
     [](const Json& v, DeleteTableRowsRequest& o) {
       return assign(o.delete_all_rows, wire::read_nullable(v, wire::read_bool));
     }},
};
const Record<DeleteTableRowsRequest> kDelete{"DeleteTableRowsRequest", UnknownKeys::Refuse, kDeleteFields};

const Field<RenameTableRequest> kRenameFields[] = {
    session_field<RenameTableRequest>(),
    table_field<RenameTableRequest>(),
    {"newName", Presence::Required,
     [](const Json& v, RenameTableRequest& o) { return assign(o.new_name, wire::read_string(v)); }},
};
const Record<RenameTableRequest> kRename{"RenameTableRequest", UnknownKeys::Refuse, kRenameFields};

const Field<DropTableRequest> kDropFields[] = {session_field<DropTableRequest>(), table_field<DropTableRequest>()};
const Record<DropTableRequest> kDrop{"DropTableRequest", UnknownKeys::Refuse, kDropFields};

OrderedJson nullable_row(const std::optional<TableRowDto>& row) { return row ? to_json(*row) : OrderedJson(); }

}  // namespace

Read<BlobMediaFileTokenSourceDto> read_blob_media_file_token(const Json& v) { return wire::read_record(v, kToken); }

Read<StagedCellValueSource> read_staged_cell_value(const Json& value) {
  return wire::read_adjacently_tagged<StagedCellValueSource>(
      value, kStagedValueTags, "adjacently tagged enum StagedCellValueSource", UnknownKeys::Refuse,
      [](size_t tag, const Json* payload) -> Read<StagedCellValueSource> {
        if (payload == nullptr) return std::unexpected(wire::missing_field("value"));
        auto wrap = [](auto r) -> Read<StagedCellValueSource> {
          if (!r) return std::unexpected(std::move(r.error()));
          return StagedCellValueSource{std::move(*r)};
        };
        if (tag == 0) return wrap(read_table_value(*payload));
        if (tag == 1) return wrap(read_typed_mutation(*payload));
        return wrap(read_blob_media_file_token(*payload));
      });
}

Read<StagedCellUpdate> read_staged_cell_update(const Json& v) { return wire::read_record(v, kStaged); }
Read<UpdateCellRequest> read_update_cell_request(const Json& v) { return wire::read_record(v, kUpdate); }
Read<ApplyCellUpdatesRequest> read_apply_cell_updates_request(const Json& v) { return wire::read_record(v, kApply); }
Read<InsertRowRequest> read_insert_row_request(const Json& v) { return wire::read_record(v, kInsert); }
Read<DeleteTableRowsRequest> read_delete_table_rows_request(const Json& v) { return wire::read_record(v, kDelete); }
Read<RenameTableRequest> read_rename_table_request(const Json& v) { return wire::read_record(v, kRename); }
Read<DropTableRequest> read_drop_table_request(const Json& v) { return wire::read_record(v, kDrop); }

std::expected<std::vector<ResolvedStagedCellUpdate>, services::BackendError> resolve_literal_cell_updates(
    std::vector<StagedCellUpdate> updates) {
  std::vector<ResolvedStagedCellUpdate> out;
  out.reserve(updates.size());
  for (StagedCellUpdate& u : updates) {
    ResolvedStagedCellUpdate r{std::move(u.client_change_id), std::move(u.column), std::move(u.row_identity),
                               TableValueDto::null(), std::move(u.expected_old_value)};
    if (auto* v = std::get_if<TableValueDto>(&u.new_value.value))
      r.new_value = std::move(*v);
    else if (auto* t = std::get_if<TypedMutationValueDto>(&u.new_value.value))
      r.new_value = std::move(*t);
    else
      return std::unexpected(services::BackendError::Media{
          "replacement-target-mismatch", "Media file tokens must be resolved by the BLOB media service."});
    out.push_back(std::move(r));
  }
  return out;
}

OrderedJson to_json(const UpdateCellResult& r) {
  OrderedJson j;
  j["table"] = to_json(r.table);
  j["column"] = r.column;
  j["row_identity"] = to_json(r.row_identity);
  j["updated_value"] = to_json(r.updated_value);
  j["refreshed_row"] = nullable_row(r.refreshed_row);
  j["elapsed_ms"] = r.elapsed_ms;
  j["updated_at_ms"] = r.updated_at_ms;
  return j;
}

OrderedJson to_json(const ApplyCellUpdatesResult& r) {
  OrderedJson j;
  j["table"] = to_json(r.table);
  j["applied_count"] = r.applied_count;
  j["refreshed_rows"] = OrderedJson::array();
  for (const TableRowDto& row : r.refreshed_rows) j["refreshed_rows"].push_back(to_json(row));
  j["elapsed_ms"] = r.elapsed_ms;
  j["updated_at_ms"] = r.updated_at_ms;
  return j;
}

OrderedJson to_json(const CellUpdateValidationDto& v) {
  OrderedJson j;
  j["client_change_id"] = v.client_change_id;
  j["status"] = kCellUpdateValidationStatusNames[static_cast<size_t>(v.status)];
  if (v.normalized_value) j["normalized_value"] = to_json(*v.normalized_value);
  j["conversion_detected"] = v.conversion_detected;
  j["unexpected_null"] = v.unexpected_null;
  if (v.message) j["message"] = *v.message;
  return j;
}

OrderedJson to_json(const CellUpdatesValidationResult& r) {
  OrderedJson j;
  j["table"] = to_json(r.table);
  j["updates"] = OrderedJson::array();
  for (const CellUpdateValidationDto& v : r.updates) j["updates"].push_back(to_json(v));
  j["validated_at_ms"] = r.validated_at_ms;
  return j;
}

OrderedJson to_json(const CellUpdatesSqlPreview& p) {
  OrderedJson j;
  j["statements"] = OrderedJson::array();
  for (const CellUpdateSqlPreviewStatement& s : p.statements) {
    OrderedJson o;
    o["client_change_id"] = s.client_change_id;
    o["sql"] = s.sql;
    o["params"] = OrderedJson::array();
    for (const CellUpdateSqlPreviewParamDto& param : s.params) {
      if (const auto* v = std::get_if<TableValueDto>(&param.value)) {
        o["params"].push_back(to_json(*v));
        continue;
      }
      const auto& f = std::get<BlobFileTokenSqlPreviewValue>(param.value);
      OrderedJson value;
      value["display_name"] = f.display_name;
      value["format_id"] = kBlobMediaFormatIdNames[static_cast<size_t>(f.format_id)];
      value["media_kind"] = kBlobMediaKindNames[static_cast<size_t>(f.media_kind)];
      value["mime_type"] = f.mime_type;
      value["byte_length"] = f.byte_length;
      OrderedJson pj;
      pj["type"] = "blob-file-token";
      pj["value"] = std::move(value);
      o["params"].push_back(std::move(pj));
    }
    j["statements"].push_back(std::move(o));
  }
  return j;
}

OrderedJson to_json(const InsertRowResult& r) {
  OrderedJson j;
  j["table"] = to_json(r.table);
  j["inserted_row"] = nullable_row(r.inserted_row);
  j["inserted_row_identity"] = r.inserted_row_identity ? to_json(*r.inserted_row_identity) : OrderedJson();
  j["elapsed_ms"] = r.elapsed_ms;
  j["inserted_at_ms"] = r.inserted_at_ms;
  return j;
}

OrderedJson to_json(const DeleteTableRowsResult& r) {
  OrderedJson j;
  j["table"] = to_json(r.table);
  j["deleted_row_count"] = r.deleted_row_count;
  j["elapsed_ms"] = r.elapsed_ms;
  j["deleted_at_ms"] = r.deleted_at_ms;
  return j;
}

OrderedJson to_json(const RenameTableResult& r) {
  OrderedJson j;
  j["old_table"] = to_json(r.old_table);
  j["new_table"] = to_json(r.new_table);
  j["schema"] = to_json(r.schema);
  j["elapsed_ms"] = r.elapsed_ms;
  j["renamed_at_ms"] = r.renamed_at_ms;
  if (r.metadata_warning) j["metadata_warning"] = *r.metadata_warning;
  return j;
}

OrderedJson to_json(const DropTableResult& r) {
  OrderedJson j;
  j["table"] = to_json(r.table);
  j["schema"] = to_json(r.schema);
  j["elapsed_ms"] = r.elapsed_ms;
  j["dropped_at_ms"] = r.dropped_at_ms;
  if (r.metadata_warning) j["metadata_warning"] = *r.metadata_warning;
  return j;
}

}  // namespace veldorn::database::table
