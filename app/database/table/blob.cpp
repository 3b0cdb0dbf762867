// Reading BLOB preview and download requests; writing their results.
#include "app/database/table/blob.hpp"

#include <algorithm>

namespace veldorn::database::table {

using wire::Field;
using wire::Presence;
using wire::Record;
using wire::UnknownKeys;
using wire::assign;

namespace {

template <typename T>
constexpr std::array<Field<T>, 4> cell_fields() {
  return {{
      session_field<T>(),
      table_field<T>(),
      {"column", Presence::Required, [](const Json& v, T& o) { return assign(o.column, wire::read_string(v)); }},
      {"rowIdentity", Presence::Required,
       [](const Json& v, T& o) { return assign(o.row_identity, read_row_identity(v)); }},
  }};
}

template <typename T>
std::array<Field<T>, 5> with_last(Field<T> last) {
  auto cell = cell_fields<T>();
  return {cell[0], cell[1], cell[2], cell[3], last};
}

const auto kPreviewFields = with_last<BlobPreviewRequest>(
    {"maxBytes", Presence::Default, [](const Json& v, BlobPreviewRequest& o) {
       return assign(o.max_bytes, wire::read_nullable(v, wire::read_integer<uint32_t>));
     }});
const Record<BlobPreviewRequest> kPreview{"BlobPreviewRequest", UnknownKeys::Refuse, kPreviewFields};

const auto kDownloadFields = with_last<BlobDownloadRequest>(
    {"destinationPath", Presence::Default, [](const Json& v, BlobDownloadRequest& o) {
       return assign(o.destination_path, wire::read_nullable(v, wire::read_string));
     }});
const Record<BlobDownloadRequest> kDownload{"BlobDownloadRequest", UnknownKeys::Refuse, kDownloadFields};

}  // namespace

uint32_t blob_preview_limit(const BlobPreviewRequest& request) {
  uint32_t asked = request.max_bytes.value_or(kDefaultBlobPreviewBytes);
  return std::clamp<uint32_t>(asked, 1, kDefaultBlobPreviewBytes);
}

Read<BlobPreviewRequest> read_blob_preview_request(const Json& v) { return wire::read_record(v, kPreview); }
Read<BlobDownloadRequest> read_blob_download_request(const Json& v) { return wire::read_record(v, kDownload); }

OrderedJson to_json(const BlobPreviewResult& r) {
  OrderedJson j;
  j["table"] = to_json(r.table);
  j["column"] = r.column;
  j["row_identity"] = to_json(r.row_identity);
  j["byte_length"] = r.byte_length;
  j["preview_hex"] = r.preview_hex;
  j["truncated"] = r.truncated;
  j["mime_type"] = r.mime_type ? OrderedJson(*r.mime_type) : OrderedJson();
  j["loaded_at_ms"] = r.loaded_at_ms;
  return j;
}

OrderedJson to_json(const BlobDownloadResult& r) {
  OrderedJson j;
  j["table"] = to_json(r.table);
  j["column"] = r.column;
  j["byte_length"] = r.byte_length;
  j["saved_path"] = r.saved_path;
  j["downloaded_at_ms"] = r.downloaded_at_ms;
  return j;
}

}  // namespace veldorn::database::table
