// Tests: the media errors' wire forms, the early results, locator comparison and the column and
// row-identity checks.
#include "app/media/errors.hpp"

#include <gtest/gtest.h>

namespace veldorn::media {
namespace {

using database::table::DeclaredTypeKind;
using database::table::RowIdentityStrategy;

std::string wire_of(const BackendError& e) {
  return wire::to_text(services::BackendCommandError::from(e).to_json());
}

template <typename T>
std::string outcome(const MediaResult<T>& r) {
  return r ? "ok" : wire_of(r.error());
}

TEST(MediaErrors, WireForms) {
  struct Case {
    BackendError error;
    const char* expected;
  } cases[] = {
      {media_error("unsupported-format", "x."), R"({"code":"unsupported-format","message":"x."})"},
      {resource_expired_error(), R"({"code":"resource-expired","message":"The BLOB media resource is no longer available."})"},
      {content_changed_error(),
       R"({"code":"content-changed","message":"The BLOB content changed after the bounded page value was loaded."})"},
      {blob_changed_error(), R"({"code":"content-changed","message":"The media BLOB changed after it was probed."})"},
      {replacement_file_changed_error(),
       R"({"code":"replacement-file-changed","message":"The selected replacement file changed after it was staged."})"},
      {image_inspection_backend_error(BlobMediaImageInspectionError::DecodeFailed),
       R"({"code":"decode-failed","message":"The detected image could not be decoded safely."})"},
      {image_inspection_backend_error(BlobMediaImageInspectionError::DimensionsTooLarge),
       R"({"code":"dimensions-too-large","message":"The image dimensions exceed the safe replacement limit."})"},
      {non_regular_replacement_error(),
       R"({"code":"invalid-input","message":"The selected media source must be a regular file.","field":"file"})"},
      {io_error(std::make_error_code(std::errc::file_exists)), R"({"code":"io-error","message":"File exists"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire_of(c.error), c.expected);
}

TEST(MediaErrors, ProbeStatusResultIsNeverRenderable) {
  for (size_t i = 0; i < kBlobMediaProbeStatusNames.size(); ++i) {
    auto r = probe_status_result(TableRef{std::nullopt, "t"}, "c", RowIdentityValue{RowIdentityValue::RowId{1}}, 5,
                                 static_cast<BlobMediaProbeStatus>(i), std::nullopt);
    EXPECT_FALSE(r.renderable);
    EXPECT_FALSE(r.format_id || r.media_kind || r.mime_type || r.delivery || r.revision_token || r.width);
  }
}

BlobCellLocator locator(std::optional<std::string> schema, std::string table, std::string column, RowIdentityValue id) {
  return BlobCellLocator{TableRef{std::move(schema), std::move(table)}, std::move(column), std::move(id)};
}

TEST(MediaErrors, SameLocator) {
  RowIdentityValue row1{RowIdentityValue::RowId{1}}, row2{RowIdentityValue::RowId{2}};
  RowIdentityValue key1{RowIdentityValue::IntegerPrimaryKey{"id", 1}}, key1b{RowIdentityValue::IntegerPrimaryKey{"ID", 1}};
  struct Case {
    BlobCellLocator a, b;
    bool same;
  } cases[] = {
      {locator(std::nullopt, "t", "c", row1), locator(std::nullopt, "t", "c", row1), true},
      {locator(std::nullopt, "t", "c", row1), locator(std::nullopt, "t", "c", row2), false},
      {locator(std::nullopt, "t", "c", key1), locator(std::nullopt, "t", "c", row1), false},
      {locator(std::nullopt, "t", "c", key1), locator(std::nullopt, "t", "c", key1b), false},
      {locator("main", "t", "c", row1), locator(std::nullopt, "t", "c", row1), false},
      {locator("main", "t", "c", row1), locator("main", "t", "c", row1), true},
      {locator(std::nullopt, "t", "c", row1), locator(std::nullopt, "T", "c", row1), false},
      {locator(std::nullopt, "t", "c", row1), locator(std::nullopt, "t", "C", row1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_locator(c.a, c.b), c.same);
}

TableColumnDto column(std::string name, std::string type, bool hidden = false, bool insertable = true) {
  TableColumnDto c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.hidden = hidden;
  c.insertable = insertable;
  return c;
}

TEST(MediaErrors, ColumnChecks) {
  TableMetadataDto m;
  m.columns = {column("a", " Blob "), column("b", "BLOB NOT NULL"), column("c", "BLOB(10)"), column("d", "longblob"),
               column("h", "blob", true), column("g", "BLOB", false, false), column("x", "text"), column("x", "blob")};
  const char* missing = R"({"code":"invalid-input","message":"The requested BLOB media column does not exist.","field":"column"})";
  const char* not_blob =
      R"({"code":"invalid-input","message":"BLOB media requires a column declared with the BLOB type.","field":"column"})";
  const char* not_writable =
      R"({"code":"invalid-input","message":"This column cannot be used for staged media replacement.","field":"column"})";
  struct Case {
    const char* column;
    const char* declared;
    const char* writable;
  } cases[] = {
      {"a", "ok", "ok"},         {"b", not_blob, not_blob},         {"c", not_blob, not_blob},
      {"d", not_blob, not_blob}, {"h", "ok", not_writable},         {"g", "ok", not_writable},
      {"", missing, missing},    {"  ", missing, missing},          {"zz", missing, missing},
      {"A", missing, missing},   {"x", "ok", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(ensure_declared_blob_column(m, c.column)), c.declared) << c.column;
    EXPECT_EQ(outcome(ensure_writable_column(m, c.column)), c.writable) << c.column;
  }
}

TEST(MediaErrors, RowIdentityChecks) {
  const char* refused =
      R"({"code":"invalid-input","message":"The row identity does not match this table's stable identity strategy.","field":"row_identity"})";
  RowIdentityValue row{RowIdentityValue::RowId{9}};
  RowIdentityValue key{RowIdentityValue::IntegerPrimaryKey{"id", 9}};
  RowIdentityValue other_key{RowIdentityValue::IntegerPrimaryKey{"Id", 9}};
  struct Case {
    RowIdentityStrategy strategy;
    RowIdentityValue identity;
    const char* expected;
  } cases[] = {
      {{RowIdentityStrategy::RowId{}}, row, "ok"},
      {{RowIdentityStrategy::RowId{}}, key, refused},
      {{RowIdentityStrategy::IntegerPrimaryKey{"id"}}, key, "ok"},
      {{RowIdentityStrategy::IntegerPrimaryKey{"id"}}, other_key, refused},
      {{RowIdentityStrategy::IntegerPrimaryKey{"id"}}, row, refused},
      {{RowIdentityStrategy::Unknown{}}, row, refused},
      {{RowIdentityStrategy::Unknown{}}, key, refused},
      {{RowIdentityStrategy::WithoutRowId{}}, row, refused},
  };
  for (const Case& c : cases) {
    TableMetadataDto m;
    m.row_identity = c.strategy;
    EXPECT_EQ(outcome(validate_row_identity(m, c.identity)), c.expected);
  }
}

TEST(MediaErrors, RawBlobAccess) {
  TableMetadataDto m;
  m.columns = {column("plain", "BLOB"), column("arr", "INT[]"), column("dom", "d"), column("deep", "e")};
  m.columns[1].type_descriptor.kind = DeclaredTypeKind::Array;
  m.columns[2].type_descriptor.kind = DeclaredTypeKind::Domain;
  m.columns[2].type_descriptor.base_type = database::table::DeclaredTypeDescriptorDto{};
  m.columns[2].type_descriptor.base_type->operator*().kind = DeclaredTypeKind::Builtin;
  database::table::DeclaredTypeDescriptorDto strukt;
  strukt.kind = DeclaredTypeKind::Struct;
  database::table::DeclaredTypeDescriptorDto inner;
  inner.kind = DeclaredTypeKind::Domain;
  inner.base_type = strukt;
  m.columns[3].type_descriptor.kind = DeclaredTypeKind::Domain;
  m.columns[3].type_descriptor.base_type = inner;
  const char* structured =
      R"({"code":"invalid-input","message":"Resolved array, STRUCT, and UNION storage is not available through raw BLOB actions.","field":"column"})";
  struct Case {
    const char* column;
    const char* expected;
  } cases[] = {
      {"plain", "ok"},
      {"arr", structured},
      {"dom", "ok"},
      {"deep", structured},
      {"nope", R"({"code":"invalid-input","message":"Referenced column does not exist: nope","field":"column"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(ensure_raw_blob_access_allowed(m, c.column)), c.expected) << c.column;
}

TEST(MediaErrors, SnapshotsMatchOnlyAsEqualBlobs) {
  BlobCellSnapshot blob{"blob", {1, 2}, 2};
  struct Case {
    BlobCellSnapshot actual, expected;
    bool ok;
  } cases[] = {
      {blob, blob, true},
      {{"blob", {1, 3}, 2}, blob, false},
      {{"blob", {1, 2}, 3}, blob, false},
      {{"null", {}, 0}, {"null", {}, 0}, false},
      {{"text", {1, 2}, 2}, {"text", {1, 2}, 2}, false},
  };
  for (const Case& c : cases) {
    auto r = ensure_blob_snapshot_matches(c.actual, c.expected);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(wire_of(r.error()), R"({"code":"content-changed","message":"The media BLOB changed after it was probed."})");
    }
  }
}

}  // namespace
}  // namespace veldorn::media
