// Reading the media request records and writing the media results.
#include "app/media/wire.hpp"

namespace veldorn::media {

using database::table::read_row_identity;
using database::table::read_table_ref;
using wire::assign;
using wire::Field;
using wire::Presence;
using wire::Record;
using wire::UnknownKeys;

Read<BlobMediaKind> read_blob_media_kind(const Json& v) { return wire::read_enum<BlobMediaKind>(v, kBlobMediaKindNames); }
Read<BlobMediaFormatId> read_blob_media_format_id(const Json& v) {
  return wire::read_enum<BlobMediaFormatId>(v, kBlobMediaFormatIdNames);
}
Read<BlobMediaMaterializePurpose> read_blob_media_materialize_purpose(const Json& v) {
  return wire::read_enum<BlobMediaMaterializePurpose>(v, kBlobMediaMaterializePurposeNames);
}
Read<BlobMediaMode> read_blob_media_mode(const Json& v) { return wire::read_enum<BlobMediaMode>(v, kBlobMediaModeNames); }

namespace {

// Fields every request spells the same way, by member.
template <typename T>
constexpr Field<T> session_field() {
  return {"sessionId", Presence::Required, [](const Json& v, T& o) { return assign(o.session_id, wire::read_string(v)); }};
}
template <typename T>
constexpr Field<T> table_field() {
  return {"table", Presence::Required, [](const Json& v, T& o) { return assign(o.table, read_table_ref(v)); }};
}
template <typename T>
constexpr Field<T> column_field() {
  return {"column", Presence::Required, [](const Json& v, T& o) { return assign(o.column, wire::read_string(v)); }};
}
template <typename T>
constexpr Field<T> row_field() {
  return {"rowIdentity", Presence::Required,
          [](const Json& v, T& o) { return assign(o.row_identity, read_row_identity(v)); }};
}
template <typename T>
constexpr Field<T> revision_field() {
  return {"expectedRevision", Presence::Required,
          [](const Json& v, T& o) { return assign(o.expected_revision, read_expected_revision(v)); }};
}
template <typename T>
constexpr Field<T> revision_token_field() {
  return {"revisionToken", Presence::Required,
          [](const Json& v, T& o) { return assign(o.revision_token, wire::read_string(v)); }};
}

using Revision = BlobMediaExpectedRevisionDto;
const Field<Revision> kRevisionFields[] = {
    {"byteLength", Presence::Required,
     [](const Json& v, Revision& o) { return assign(o.byte_length, wire::read_integer<uint64_t>(v)); }},
    {"previewHex", Presence::Required,
     [](const Json& v, Revision& o) { return assign(o.preview_hex, wire::read_string(v)); }},
};
const Record<Revision> kRevision{"BlobMediaExpectedRevisionDto", UnknownKeys::Refuse, kRevisionFields};

const Field<ProbeBlobMediaRequest> kProbeFields[] = {
    session_field<ProbeBlobMediaRequest>(), table_field<ProbeBlobMediaRequest>(), column_field<ProbeBlobMediaRequest>(),
    row_field<ProbeBlobMediaRequest>(), revision_field<ProbeBlobMediaRequest>()};
const Record<ProbeBlobMediaRequest> kProbe{"ProbeBlobMediaRequest", UnknownKeys::Refuse, kProbeFields};

using Select = SelectBlobMediaReplacementRequest;
const Field<Select> kSelectFields[] = {session_field<Select>(), table_field<Select>(), column_field<Select>(),
                                       row_field<Select>(), revision_field<Select>()};
const Record<Select> kSelect{"SelectBlobMediaReplacementRequest", UnknownKeys::Refuse, kSelectFields};

const Field<ReadInlineBlobMediaRequest> kInlineFields[] = {session_field<ReadInlineBlobMediaRequest>(),
                                                           revision_token_field<ReadInlineBlobMediaRequest>()};
const Record<ReadInlineBlobMediaRequest> kInline{"ReadInlineBlobMediaRequest", UnknownKeys::Refuse, kInlineFields};

using Materialize = MaterializeBlobMediaRequest;
const Field<Materialize> kMaterializeFields[] = {
    session_field<Materialize>(), revision_token_field<Materialize>(),
    {"purpose", Presence::Required,
     [](const Json& v, Materialize& o) { return assign(o.purpose, read_blob_media_materialize_purpose(v)); }}};
const Record<Materialize> kMaterialize{"MaterializeBlobMediaRequest", UnknownKeys::Refuse, kMaterializeFields};

using Release = ReleaseBlobMediaResourceRequest;
const Field<Release> kReleaseFields[] = {
    session_field<Release>(),
    {"resourceId", Presence::Required, [](const Json& v, Release& o) { return assign(o.resource_id, wire::read_string(v)); }}};
const Record<Release> kRelease{"ReleaseBlobMediaResourceRequest", UnknownKeys::Refuse, kReleaseFields};

using Cancel = CancelBlobMediaReplacementRequest;
const Field<Cancel> kCancelFields[] = {
    session_field<Cancel>(),
    {"token", Presence::Required, [](const Json& v, Cancel& o) { return assign(o.token, wire::read_string(v)); }}};
const Record<Cancel> kCancel{"CancelBlobMediaReplacementRequest", UnknownKeys::Refuse, kCancelFields};

using List = ListBlobMediaPreferencesRequest;
const Field<List> kListFields[] = {session_field<List>(), table_field<List>()};
const Record<List> kList{"ListBlobMediaPreferencesRequest", UnknownKeys::Refuse, kListFields};

using Set = SetBlobMediaPreferenceRequest;
const Field<Set> kSetFields[] = {
    session_field<Set>(), table_field<Set>(), column_field<Set>(),
    {"mode", Presence::Required, [](const Json& v, Set& o) { return assign(o.mode, read_blob_media_mode(v)); }}};
const Record<Set> kSet{"SetBlobMediaPreferenceRequest", UnknownKeys::Refuse, kSetFields};

}  // namespace

Read<BlobMediaExpectedRevisionDto> read_expected_revision(const Json& v) { return wire::read_record(v, kRevision); }
Read<ProbeBlobMediaRequest> read_probe_request(const Json& v) { return wire::read_record(v, kProbe); }
Read<SelectBlobMediaReplacementRequest> read_select_replacement_request(const Json& v) {
  return wire::read_record(v, kSelect);
}
Read<ReadInlineBlobMediaRequest> read_read_inline_request(const Json& v) { return wire::read_record(v, kInline); }
Read<MaterializeBlobMediaRequest> read_materialize_request(const Json& v) { return wire::read_record(v, kMaterialize); }
Read<ReleaseBlobMediaResourceRequest> read_release_resource_request(const Json& v) {
  return wire::read_record(v, kRelease);
}
Read<CancelBlobMediaReplacementRequest> read_cancel_replacement_request(const Json& v) {
  return wire::read_record(v, kCancel);
}
Read<ListBlobMediaPreferencesRequest> read_list_preferences_request(const Json& v) { return wire::read_record(v, kList); }
Read<SetBlobMediaPreferenceRequest> read_set_preference_request(const Json& v) { return wire::read_record(v, kSet); }

// --- Results -------------------------------------------------------------------------------------

OrderedJson to_json(const BlobMediaProbeResult& r) {
  OrderedJson j = OrderedJson::object();
  j["table"] = database::table::to_json(r.table);
  j["column"] = r.column;
  j["row_identity"] = database::table::to_json(r.row_identity);
  j["status"] = name_of(r.status, kBlobMediaProbeStatusNames);
  // The kind and the delivery are written null when absent; the other optional keys are left out.
  j["media_kind"] = r.media_kind ? OrderedJson(name_of(*r.media_kind, kBlobMediaKindNames)) : OrderedJson(nullptr);
  if (r.format_id) j["format_id"] = name_of(*r.format_id, kBlobMediaFormatIdNames);
  if (r.mime_type) j["mime_type"] = *r.mime_type;
  if (r.suggested_extension) j["suggested_extension"] = *r.suggested_extension;
  j["byte_length"] = r.byte_length;
  j["renderable"] = r.renderable;
  j["delivery"] = r.delivery ? OrderedJson(name_of(*r.delivery, kBlobMediaDeliveryNames)) : OrderedJson(nullptr);
  if (r.revision_token) j["revision_token"] = *r.revision_token;
  if (r.error_code) j["error_code"] = *r.error_code;
  if (r.width) j["width"] = *r.width;
  if (r.height) j["height"] = *r.height;
  return j;
}

OrderedJson to_json(const BlobMediaMaterializeResult& r) {
  OrderedJson j = OrderedJson::object();
  j["status"] = name_of(r.status, kBlobMediaMaterializeStatusNames);
  if (r.resource_id) j["resource_id"] = *r.resource_id;
  if (r.mime_type) j["mime_type"] = *r.mime_type;
  j["byte_length"] = r.byte_length;
  if (r.expires_at_ms) j["expires_at_ms"] = *r.expires_at_ms;
  if (r.asset_path) j["asset_path"] = *r.asset_path;
  if (r.error_code) j["error_code"] = *r.error_code;
  return j;
}

OrderedJson to_json(const BlobMediaPreferenceDto& p) {
  OrderedJson j = OrderedJson::object();
  j["table"] = database::table::to_json(p.table);
  j["column"] = p.column;
  j["mode"] = name_of(p.mode, kBlobMediaModeNames);
  return j;
}

OrderedJson to_json(const BlobMediaPreferencesResult& r) {
  OrderedJson j = OrderedJson::object();
  j["table"] = database::table::to_json(r.table);
  j["preferences"] = OrderedJson::array();
  for (const BlobMediaPreferenceDto& p : r.preferences) j["preferences"].push_back(to_json(p));
  return j;
}

OrderedJson to_json(const BlobMediaResourceReleaseResult& r) {
  OrderedJson j = OrderedJson::object();
  j["resource_id"] = r.resource_id;
  j["released"] = r.released;
  return j;
}

OrderedJson to_json(const BlobMediaReplacementCancelResult& r) {
  OrderedJson j = OrderedJson::object();
  j["token"] = r.token;
  j["cancelled"] = r.cancelled;
  return j;
}

OrderedJson to_json(const BlobMediaReplacementSelectionDto& s) {
  OrderedJson j = OrderedJson::object();
  j["token"] = s.token;
  j["display_name"] = s.display_name;
  j["format_id"] = name_of(s.format_id, kBlobMediaFormatIdNames);
  j["media_kind"] = name_of(s.media_kind, kBlobMediaKindNames);
  j["mime_type"] = s.mime_type;
  j["byte_length"] = s.byte_length;
  j["expires_at_ms"] = s.expires_at_ms;
  return j;
}

OrderedJson to_json(const BlobMediaReplacementSelectionResult& r) {
  OrderedJson j = OrderedJson::object();
  j["status"] = name_of(r.status, kBlobMediaReplacementSelectionStatusNames);
  if (r.selection) j["selection"] = to_json(*r.selection);
  return j;
}

}  // namespace veldorn::media
