// Tests: the media request readers (object and array forms, refusals with their exact messages),
// the command argument rejections, and the golden JSON of every result and status.
#include "app/media/wire.hpp"

#include <gtest/gtest.h>

#include "app/media/command_args.hpp"
#include "app/media/errors.hpp"
#include "app/wire/test_support.hpp"

namespace veldorn::media {
namespace {

using wire::testing::outcome;
using wire::testing::ReadCase;

// Runs reader F and forgets the value.
template <auto F>
Read<bool> reads(const Json& v) {
  auto r = F(v);
  if (!r) return std::unexpected(r.error());
  return true;
}

TEST(MediaRequests, ProbeRequestForms) {
  ReadCase cases[] = {
      {R"({"sessionId":"s","table":{"name":"t"},"column":"c","rowIdentity":{"type":"row-id","value":1},"expectedRevision":{"byteLength":3,"previewHex":"AbC"}})",
       "ok"},
      // Keys in any order; an unknown key inside the table reference is the table's business.
      {R"({"expectedRevision":{"previewHex":"","byteLength":0},"rowIdentity":["row-id",1],"column":"c","table":{"name":"t","extra":1},"sessionId":"s"})",
       "ok"},
      {R"(["s",{"name":"t"},"c",["row-id",1],[0,""]])", "ok"},
      {R"(["s",{"name":"t"},"c",["row-id",1]])", "invalid length 4, expected struct ProbeBlobMediaRequest with 5 elements"},
      {R"(["s",{"name":"t"},"c",["row-id",1],[0,""],1])", "invalid length 6, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct ProbeBlobMediaRequest with 5 elements"},
      {R"({"sessionId":"s","table":{"name":"t"},"column":"c","rowIdentity":["row-id",1],"expectedRevision":[0,""],"extra":1})",
       "unknown field `extra`, expected one of `sessionId`, `table`, `column`, `rowIdentity`, `expectedRevision`"},
      {R"({"sessionId":"s","table":{"name":"t"},"column":"c","rowIdentity":["row-id",1]})",
       "missing field `expectedRevision`"},
      {R"({"sessionId":"s","table":{"name":"t"},"column":"c","rowIdentity":["row-id",1],"expectedRevision":null})",
       "invalid type: null, expected struct BlobMediaExpectedRevisionDto"},
      {R"({"sessionId":null,"table":{"name":"t"},"column":"c","rowIdentity":["row-id",1],"expectedRevision":[0,""]})",
       "invalid type: null, expected a string"},
      {R"({"sessionId":"s","table":{"name":"t"},"column":"c","rowIdentity":["row-id",1],"expectedRevision":{"byteLength":-1,"previewHex":""}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"sessionId":"s","table":{"name":"t"},"column":"c","rowIdentity":["row-id",1],"expectedRevision":{"byteLength":1.5,"previewHex":""}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"sessionId":"s","table":{"name":"t"},"column":"c","rowIdentity":["row-id",1],"expectedRevision":{"byteLength":1e2,"previewHex":""}})",
       "invalid type: floating point `100.0`, expected u64"},
      {R"({"sessionId":"s","table":{"name":"t"},"column":"c","rowIdentity":["row-id",1],"expectedRevision":{"byteLength":"12","previewHex":""}})",
       "invalid type: string, expected u64"},
      {R"({"sessionId":"s","table":{"name":"t"},"column":"c","rowIdentity":["row-id",1],"expectedRevision":{"byteLength":18446744073709551615,"previewHex":""}})",
       "ok"},
      {R"({"sessionId":"s","table":{"name":"t"},"column":"c","rowIdentity":["row-id",1],"expectedRevision":{"byteLength":18446744073709551616,"previewHex":""}})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"sessionId":"s","table":{"name":"t"},"column":"c","rowIdentity":["row-id",1],"expectedRevision":{"byteLength":1,"previewHex":"","x":1}})",
       "unknown field `x`, expected `byteLength` or `previewHex`"},
      {R"("probe")", "invalid type: string, expected struct ProbeBlobMediaRequest"},
      {R"(7)", "invalid type: integer `7`, expected struct ProbeBlobMediaRequest"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(outcome(read_probe_request, c.json), c.expected) << c.json;
}

TEST(MediaRequests, ProbeRequestValues) {
  // A repeated key is read with its last value.
  auto r = read_probe_request(Json::parse(
      R"({"sessionId":"s","table":{"schema":"main","name":"t"},"column":"a","column":"b","rowIdentity":{"type":"integer-primary-key","column":"id","value":-4},"expectedRevision":{"byteLength":18446744073709551615,"previewHex":"0A"}})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->session_id, "s");
  EXPECT_EQ(r->table.schema, "main");
  EXPECT_EQ(r->table.name, "t");
  EXPECT_EQ(r->column, "b");
  EXPECT_EQ(r->row_identity, (RowIdentityValue{RowIdentityValue::IntegerPrimaryKey{"id", -4}}));
  EXPECT_EQ(r->expected_revision.byte_length, UINT64_MAX);
  EXPECT_EQ(r->expected_revision.preview_hex, "0A");
}

TEST(MediaRequests, OtherRecords) {
  struct Case {
    Read<bool> (*read)(const Json&);
    const char* json;
    const char* expected;
  };
  Case cases[] = {
      {reads<read_select_replacement_request>, R"(["s",{"name":"t"},"c",["row-id",1],[2,"0a0b"]])", "ok"},
      {reads<read_select_replacement_request>, R"(["s",{"name":"t"},"c"])",
       "invalid length 3, expected struct SelectBlobMediaReplacementRequest with 5 elements"},
      {reads<read_read_inline_request>, R"({"sessionId":"s","revisionToken":"r"})", "ok"},
      {reads<read_read_inline_request>, R"({"sessionId":"s"})", "missing field `revisionToken`"},
      {reads<read_materialize_request>, R"({"sessionId":"s","revisionToken":"r","purpose":"thumbnail"})", "ok"},
      {reads<read_materialize_request>, R"({"sessionId":"s","revisionToken":"r","purpose":{"detail":null}})", "ok"},
      {reads<read_materialize_request>, R"({"sessionId":"s","revisionToken":"r","purpose":"preview"})",
       "unknown variant `preview`, expected `detail` or `thumbnail`"},
      {reads<read_materialize_request>, R"({"sessionId":"s","revisionToken":"r","purpose":"Detail"})",
       "unknown variant `Detail`, expected `detail` or `thumbnail`"},
      {reads<read_materialize_request>, R"({"sessionId":"s","revisionToken":"r","purpose":{"detail":null,"thumbnail":null}})",
       "invalid value: map, expected map with a single key"},
      {reads<read_materialize_request>, R"({"sessionId":"s","revisionToken":"r","purpose":{"detail":1}})",
       "invalid type: integer `1`, expected unit variant"},
      {reads<read_materialize_request>, R"({"sessionId":"s","revisionToken":"r","purpose":3})",
       "invalid type: integer `3`, expected string or map"},
      {reads<read_materialize_request>, R"(["s","r","detail"])", "ok"},
      {reads<read_release_resource_request>, R"({"sessionId":"s","resourceId":"x"})", "ok"},
      {reads<read_release_resource_request>, R"({"sessionId":"s","resource_id":"x"})",
       "unknown field `resource_id`, expected `sessionId` or `resourceId`"},
      {reads<read_cancel_replacement_request>, R"(["s","k"])", "ok"},
      {reads<read_cancel_replacement_request>, R"(["s"])",
       "invalid length 1, expected struct CancelBlobMediaReplacementRequest with 2 elements"},
      {reads<read_cancel_replacement_request>, R"(["s","k",null])", "invalid length 3, expected fewer elements in array"},
      {reads<read_list_preferences_request>, R"({"sessionId":"s","table":{"name":"t"}})", "ok"},
      {reads<read_list_preferences_request>, R"({"table":{"name":"t"}})", "missing field `sessionId`"},
      {reads<read_set_preference_request>, R"({"sessionId":"s","table":{"name":"t"},"column":"c","mode":"auto"})", "ok"},
      {reads<read_set_preference_request>, R"({"sessionId":"s","table":{"name":"t"},"column":"c","mode":"on"})",
       "unknown variant `on`, expected `off` or `auto`"},
      {reads<read_blob_media_kind>, R"("animated-image")", "ok"},
      {reads<read_blob_media_kind>, R"("gif")", "unknown variant `gif`, expected one of `image`, `animated-image`, `video`"},
      {reads<read_blob_media_format_id>, R"({"mov":null})", "ok"},
      {reads<read_blob_media_format_id>, R"("jpg")",
       "unknown variant `jpg`, expected one of `png`, `jpeg`, `gif`, `webp`, `mp4`, `webm`, `mov`"},
      {reads<read_blob_media_format_id>, R"(true)", "invalid type: boolean `true`, expected string or map"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.read, c.json), c.expected) << c.json;
}

TEST(MediaRequests, StagedValueWithAFileToken) {
  // The selection a replacement answers with is read back unchanged as a file-token value.
  BlobMediaReplacementSelectionDto selection{"tok", "media.png", BlobMediaFormatId::Png, BlobMediaKind::Image,
                                             "image/png", 12, 1'767'225'600'000};
  std::string content = wire::to_text(to_json(selection));
  auto read = [](const Json& v) { return database::table::read_staged_cell_value(v); };
  ReadCase cases[] = {
      {R"({"type":"file-token"})", "missing field `value`"},
      {R"({"value":{}})", "missing field `type`"},
      {R"({"type":"file-token","value":["t","d","png","image","image/png",1,2],"note":1})",
       "invalid value: field `note`, expected `type` or `value`"},
      {R"({"type":"file-token","value":{"token":"t","displayName":"d"}})",
       "unknown field `displayName`, expected one of `token`, `display_name`, `format_id`, `media_kind`, `mime_type`, "
       "`byte_length`, `expires_at_ms`"},
      {R"({"type":"file-token","value":["t","d","png","image","image/png",1,18446744073709551615]})", "ok"},
      {R"({"type":"file-token","value":["t","d","png","image","image/png",1,18446744073709551616]})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"(["file-token"])", "invalid length 1, expected adjacently tagged enum StagedCellValueSource"},
      {R"([7,{}])", "invalid type: integer `7`, expected variant identifier"},
      {R"({"type":"blob","value":1})",
       "unknown variant `blob`, expected one of `literal-value`, `typed-value`, `file-token`"},
  };
  std::string first = R"({"type":"file-token","value":)" + content + "}";
  EXPECT_EQ(outcome(read, first), "ok") << first;
  for (const ReadCase& c : cases) EXPECT_EQ(outcome(read, c.json), c.expected) << c.json;
  auto r = read(Json::parse(first));
  ASSERT_TRUE(r);
  const auto& token = std::get<BlobMediaFileTokenSourceDto>(r->value);
  EXPECT_EQ(token.token, "tok");
  EXPECT_EQ(token.expires_at_ms, 1'767'225'600'000u);
}

TEST(MediaCommands, ArgumentRejections) {
  struct Case {
    const char* command;
    const char* args;
    const char* expected;  // "ok" or the rejection string
  } cases[] = {
      {"probe_blob_media", R"({})",
       "invalid args `request` for command `probe_blob_media`: command probe_blob_media missing required key request"},
      {"probe_blob_media", R"({"request":null})",
       "invalid args `request` for command `probe_blob_media`: invalid type: null, expected struct ProbeBlobMediaRequest"},
      {"probe_blob_media", R"({"request":["s",{"name":"t"},"c",["row-id",1],[0,""]]})", "ok"},
      {"cancel_blob_media_replacement", R"({"request":{"sessionId":"s","token":"k","x":0}})",
       "invalid args `request` for command `cancel_blob_media_replacement`: unknown field `x`, expected `sessionId` or `token`"},
      {"materialize_blob_media", R"({"request":{"sessionId":"s","revisionToken":"r","purpose":"preview"}})",
       "invalid args `request` for command `materialize_blob_media`: unknown variant `preview`, expected `detail` or `thumbnail`"},
      {"get_blob_media_stream_url", R"({"sessionId":"s","revisionToken":"r"})", "ok"},
      {"get_blob_media_stream_url", R"({"sessionId":"s"})",
       "invalid args `revisionToken` for command `get_blob_media_stream_url`: command get_blob_media_stream_url missing "
       "required key revisionToken"},
      {"list_blob_media_preferences", R"({"request":{"sessionId":"s","table":{"name":"t"}}})", "ok"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(is_media_command(c.command));
    auto r = decode_media_command(c.command, Json::parse(c.args));
    EXPECT_EQ(r ? std::string("ok") : r.error().get<std::string>(), c.expected) << c.command << " " << c.args;
  }
  EXPECT_FALSE(is_media_command("preview_blob"));
  auto url = decode_media_command("get_blob_media_stream_url", Json::parse(R"({"sessionId":"s","revisionToken":"r"})"));
  ASSERT_TRUE(url);
  EXPECT_EQ(std::get<StreamUrlArgs>(*url).revision_token, "r");
}

// --- Results -------------------------------------------------------------------------------------

TableRef table_t() { return TableRef{std::nullopt, "t"}; }
RowIdentityValue row_1() { return RowIdentityValue{RowIdentityValue::RowId{1}}; }

TEST(MediaResults, ProbeResultsByStatus) {
  const auto& png = capability(BlobMediaFormatId::Png);
  const auto& mp4 = capability(BlobMediaFormatId::Mp4);
  const std::string head = R"({"table":{"name":"t"},"column":"c","row_identity":{"type":"row-id","value":1},)";
  struct Case {
    BlobMediaProbeResult result;
    std::string expected;
  } cases[] = {
      {probe_status_result(table_t(), "c", row_1(), 10, BlobMediaProbeStatus::Unknown, "unknown-format"),
       head + R"("status":"unknown","media_kind":null,"byte_length":10,"renderable":false,"delivery":null,"error_code":"unknown-format"})"},
      {probe_status_result(table_t(), "c", row_1(), 0, BlobMediaProbeStatus::Unsupported, "unsupported-format"),
       head + R"("status":"unsupported","media_kind":null,"byte_length":0,"renderable":false,"delivery":null,"error_code":"unsupported-format"})"},
      {probe_status_result(table_t(), "c", row_1(), 4, BlobMediaProbeStatus::NotBlob, "not-blob"),
       head + R"("status":"not-blob","media_kind":null,"byte_length":4,"renderable":false,"delivery":null,"error_code":"not-blob"})"},
      {detected_probe_result(table_t(), "c", row_1(), 5000, mp4, BlobMediaKind::Video, BlobMediaProbeStatus::Ready, true,
                             BlobMediaDelivery::RangeStream, "rev", std::nullopt, std::nullopt, std::nullopt),
       head + R"("status":"ready","media_kind":"video","format_id":"mp4","mime_type":"video/mp4","suggested_extension":"mp4","byte_length":5000,"renderable":true,"delivery":"range-stream","revision_token":"rev"})"},
      {detected_probe_result(table_t(), "c", row_1(), 80, png, BlobMediaKind::Image, BlobMediaProbeStatus::Ready, true,
                             BlobMediaDelivery::IpcBytes, "rev", std::nullopt, 640u, 480u),
       head + R"("status":"ready","media_kind":"image","format_id":"png","mime_type":"image/png","suggested_extension":"png","byte_length":80,"renderable":true,"delivery":"ipc-bytes","revision_token":"rev","width":640,"height":480})"},
      {detected_probe_result(table_t(), "c", row_1(), 3'000'000, capability(BlobMediaFormatId::Jpeg), BlobMediaKind::Image,
                             BlobMediaProbeStatus::TooLarge, false, BlobMediaDelivery::AssetCache, "rev", "too-large", 1u, 2u),
       head + R"("status":"too-large","media_kind":"image","format_id":"jpeg","mime_type":"image/jpeg","suggested_extension":"jpg","byte_length":3000000,"renderable":false,"delivery":"asset-cache","revision_token":"rev","error_code":"too-large","width":1,"height":2})"},
      {detected_probe_result(table_t(), "c", row_1(), 20'000'000, capability(BlobMediaFormatId::Gif),
                             BlobMediaKind::AnimatedImage, BlobMediaProbeStatus::TooLarge, false, std::nullopt,
                             std::nullopt, "too-large", std::nullopt, std::nullopt),
       head + R"("status":"too-large","media_kind":"animated-image","format_id":"gif","mime_type":"image/gif","suggested_extension":"gif","byte_length":20000000,"renderable":false,"delivery":null,"error_code":"too-large"})"},
      {detected_probe_result(table_t(), "c", row_1(), 9, capability(BlobMediaFormatId::Webp), BlobMediaKind::Image,
                             BlobMediaProbeStatus::DimensionsTooLarge, false, std::nullopt, std::nullopt,
                             "dimensions-too-large", std::nullopt, std::nullopt),
       head + R"("status":"dimensions-too-large","media_kind":"image","format_id":"webp","mime_type":"image/webp","suggested_extension":"webp","byte_length":9,"renderable":false,"delivery":null,"error_code":"dimensions-too-large"})"},
      {detected_probe_result(table_t(), "c", row_1(), 9, capability(BlobMediaFormatId::Mov), BlobMediaKind::Video,
                             BlobMediaProbeStatus::Failed, false, std::nullopt, std::nullopt, "decode-failed",
                             std::nullopt, std::nullopt),
       head + R"("status":"failed","media_kind":"video","format_id":"mov","mime_type":"video/quicktime","suggested_extension":"mov","byte_length":9,"renderable":false,"delivery":null,"error_code":"decode-failed"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::to_text(to_json(c.result)), c.expected);
  BlobMediaProbeResult with_schema = probe_status_result(TableRef{"aux", "t"}, "c",
                                                         RowIdentityValue{RowIdentityValue::IntegerPrimaryKey{"id", -2}},
                                                         1, BlobMediaProbeStatus::Ready, std::nullopt);
  EXPECT_EQ(wire::to_text(to_json(with_schema)),
            R"({"table":{"schema":"aux","name":"t"},"column":"c","row_identity":{"type":"integer-primary-key","column":"id","value":-2},"status":"ready","media_kind":null,"byte_length":1,"renderable":false,"delivery":null})");
}

TEST(MediaResults, MaterializeResultsByStatus) {
  BlobMediaMaterializeResult ready;
  ready.status = BlobMediaMaterializeStatus::Ready;
  ready.resource_id = "r1";
  ready.mime_type = "image/webp";
  ready.byte_length = 7;
  ready.expires_at_ms = 1'767'225'600'000;
  ready.asset_path = "/cache/s/r1.webp";
  struct Case {
    BlobMediaMaterializeResult result;
    const char* expected;
  } cases[] = {
      {ready,
       R"({"status":"ready","resource_id":"r1","mime_type":"image/webp","byte_length":7,"expires_at_ms":1767225600000,"asset_path":"/cache/s/r1.webp"})"},
      {materialize_status(BlobMediaMaterializeStatus::TooLarge, 1, "too-large"),
       R"({"status":"too-large","byte_length":1,"error_code":"too-large"})"},
      {materialize_status(BlobMediaMaterializeStatus::ContentChanged, 2, "content-changed"),
       R"({"status":"content-changed","byte_length":2,"error_code":"content-changed"})"},
      {materialize_status(BlobMediaMaterializeStatus::ResourceExpired, 3, "resource-expired"),
       R"({"status":"resource-expired","byte_length":3,"error_code":"resource-expired"})"},
      {materialize_status(BlobMediaMaterializeStatus::CacheCapacityExceeded, 4, "cache-capacity-exceeded"),
       R"({"status":"cache-capacity-exceeded","byte_length":4,"error_code":"cache-capacity-exceeded"})"},
      {materialize_status(BlobMediaMaterializeStatus::Failed, 0, "materialization-failed"),
       R"({"status":"failed","byte_length":0,"error_code":"materialization-failed"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::to_text(to_json(c.result)), c.expected);
}

TEST(MediaResults, SmallResults) {
  BlobMediaPreferencesResult none{table_t(), {}};
  BlobMediaPreferencesResult two{TableRef{"main", "t"},
                                 {{TableRef{"main", "t"}, "a", BlobMediaMode::Auto}, {TableRef{"main", "t"}, "b", BlobMediaMode::Off}}};
  BlobMediaReplacementSelectionResult selected{
      BlobMediaReplacementSelectionStatus::Selected,
      BlobMediaReplacementSelectionDto{"k", "media.webm", BlobMediaFormatId::Webm, BlobMediaKind::Video, "video/webm",
                                       18446744073709551615u, 1'767'225'600'000}};
  struct Case {
    OrderedJson json;
    const char* expected;
  } cases[] = {
      {to_json(none), R"({"table":{"name":"t"},"preferences":[]})"},
      {to_json(two),
       R"({"table":{"schema":"main","name":"t"},"preferences":[{"table":{"schema":"main","name":"t"},"column":"a","mode":"auto"},{"table":{"schema":"main","name":"t"},"column":"b","mode":"off"}]})"},
      {to_json(BlobMediaPreferenceDto{table_t(), "c", BlobMediaMode::Off}), R"({"table":{"name":"t"},"column":"c","mode":"off"})"},
      {to_json(BlobMediaResourceReleaseResult{"r", true}), R"({"resource_id":"r","released":true})"},
      {to_json(BlobMediaReplacementCancelResult{"k", false}), R"({"token":"k","cancelled":false})"},
      {to_json(BlobMediaReplacementSelectionResult{BlobMediaReplacementSelectionStatus::Cancelled, std::nullopt}),
       R"({"status":"cancelled"})"},
      {to_json(selected),
       R"({"status":"selected","selection":{"token":"k","display_name":"media.webm","format_id":"webm","media_kind":"video","mime_type":"video/webm","byte_length":18446744073709551615,"expires_at_ms":1767225600000}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::to_text(c.json), c.expected);
}

TEST(MediaResults, EnumerationNamesInDeclarationOrder) {
  EXPECT_EQ(name_of(BlobMediaProbeStatus::DimensionsTooLarge, kBlobMediaProbeStatusNames), "dimensions-too-large");
  EXPECT_EQ(name_of(BlobMediaProbeStatus::Failed, kBlobMediaProbeStatusNames), "failed");
  EXPECT_EQ(name_of(BlobMediaMaterializeStatus::CacheCapacityExceeded, kBlobMediaMaterializeStatusNames),
            "cache-capacity-exceeded");
  EXPECT_EQ(name_of(BlobMediaDelivery::AssetCache, kBlobMediaDeliveryNames), "asset-cache");
  EXPECT_EQ(name_of(BlobMediaFormatId::Mov, kBlobMediaFormatIdNames), "mov");
  EXPECT_EQ(name_of(BlobMediaKind::AnimatedImage, kBlobMediaKindNames), "animated-image");
}

}  // namespace
}  // namespace veldorn::media
