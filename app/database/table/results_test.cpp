// Tests: the written forms of table results: key order, keys left out when absent, and keys
// written as null.
#include <gtest/gtest.h>

#include "app/database/table/blob.hpp"
#include "app/database/table/edit.hpp"
#include "app/database/table/referenced.hpp"

namespace veldorn::database::table {
namespace {

std::string text(const OrderedJson& j) { return wire::to_text(j); }

std::string keys(const OrderedJson& j) {
  std::string out;
  for (auto it = j.begin(); it != j.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
  return out;
}

TEST(TableResults, OptionalKeysAreLeftOutOrNullAsEachTypeSays) {
  TableRef t{std::nullopt, "t"};
  SchemaDto empty;
  EXPECT_EQ(text(to_json(empty)), R"({"schema_name":"main","tables":[],"indexes":[],"triggers":[],"types":[],"domains":[]})");
  SchemaDto s;
  s.tables = {{"v", SchemaObjectType::View, 2, std::nullopt}};
  s.triggers = {{"g", "t", std::nullopt, std::string("INSTEAD OF"), "CREATE TRIGGER g"}};
  EXPECT_EQ(text(to_json(s)["tables"][0]), R"({"name":"v","table_type":"view","column_count":2,"sql":null})");
  EXPECT_EQ(text(to_json(s)["triggers"][0]),
            R"({"name":"g","table_name":"t","event":null,"timing":"INSTEAD OF","sql":"CREATE TRIGGER g"})");

  DropTableResult drop{t, empty, 1, 2, std::nullopt};
  EXPECT_EQ(keys(to_json(drop)), "table,schema,elapsed_ms,dropped_at_ms");
  drop.metadata_warning = "w";
  EXPECT_EQ(keys(to_json(drop)), "table,schema,elapsed_ms,dropped_at_ms,metadata_warning");
  RenameTableResult rename{t, {std::nullopt, "u"}, empty, 1, 2, std::nullopt};
  EXPECT_EQ(keys(to_json(rename)), "old_table,new_table,schema,elapsed_ms,renamed_at_ms");

  RowIdentityValue id{RowIdentityValue::RowId{-1}};
  UpdateCellResult update{t, "c", id, TableValueDto::null(), std::nullopt, 1, 2};
  EXPECT_EQ(text(to_json(update)),
            R"({"table":{"name":"t"},"column":"c","row_identity":{"type":"row-id","value":-1},"updated_value":{"type":"null"},"refreshed_row":null,"elapsed_ms":1,"updated_at_ms":2})");
  InsertRowResult insert{t, std::nullopt, std::nullopt, 1, 2};
  EXPECT_EQ(text(to_json(insert)),
            R"({"table":{"name":"t"},"inserted_row":null,"inserted_row_identity":null,"elapsed_ms":1,"inserted_at_ms":2})");

  CellUpdateValidationDto v{"c1", CellUpdateValidationStatus::NotRun, std::nullopt, false, true, std::nullopt};
  EXPECT_EQ(text(to_json(v)), R"({"client_change_id":"c1","status":"not-run","conversion_detected":false,"unexpected_null":true})");
  v.normalized_value = TableValueDto::integer(3);
  v.message = "m";
  EXPECT_EQ(keys(to_json(v)), "client_change_id,status,normalized_value,conversion_detected,unexpected_null,message");

  CellUpdatesSqlPreview preview{{{"c1", "UPDATE t SET b = ?", {{TableValueDto::blob("0a")},
                                  {BlobFileTokenSqlPreviewValue{"a.mov", BlobMediaFormatId::Mov, BlobMediaKind::Video,
                                                                "video/quicktime", 7}}}}}};
  EXPECT_EQ(text(to_json(preview)),
            R"({"statements":[{"client_change_id":"c1","sql":"UPDATE t SET b = ?","params":[{"type":"blob","value":"0a"},{"type":"blob-file-token","value":{"display_name":"a.mov","format_id":"mov","media_kind":"video","mime_type":"video/quicktime","byte_length":7}}]}]})");

  BlobPreviewResult blob{t, "c", id, 0, "", false, std::nullopt, 5};
  EXPECT_EQ(text(to_json(blob)),
            R"({"table":{"name":"t"},"column":"c","row_identity":{"type":"row-id","value":-1},"byte_length":0,"preview_hex":"","truncated":false,"mime_type":null,"loaded_at_ms":5})");

  TableForeignKeyDto fk{1, 0, "p", "rowid", "NO ACTION", "SET NULL", true};
  ReferencedRowLookupResult lookup{t, "c", fk, ReferencedRowLookupStatus::Null, std::nullopt, 1, 2};
  EXPECT_EQ(keys(to_json(lookup)), "table,column,reference,status,elapsed_ms,loaded_at_ms");
  lookup.status = ReferencedRowLookupStatus::NonUnique;
  lookup.row_json = Json{{"b", 1}, {"a", 2.0}};
  EXPECT_EQ(text(to_json(lookup)),
            R"({"table":{"name":"t"},"column":"c","reference":{"constraint_id":1,"sequence":0,"table":"p","column":"rowid","on_update":"NO ACTION","on_delete":"SET NULL","composite":true},"status":"non-unique","row_json":{"a":2.0,"b":1},"elapsed_ms":1,"loaded_at_ms":2})");

  TablePageResult page{t, {}, {}, 1, 50, 0, 0, 0, false, 0, 9};
  EXPECT_EQ(text(to_json(page)),
            R"({"table":{"name":"t"},"columns":[],"rows":[],"page":1,"page_size":50,"row_start":0,"row_end":0,"total_rows":0,"total_rows_exact":true,"has_next_page":false,"elapsed_ms":0,"refreshed_at_ms":9})");
}

TEST(TableResults, MetadataColumnsCapabilitiesAndDescriptors) {
  TableColumnDto plain;
  plain.name = "a";
  EXPECT_EQ(keys(to_json(plain)),
            "name,data_type,type_descriptor,nullable,primary_key_position,hidden,default_value,generated,"
            "generation_expression_truncated,insertable");
  EXPECT_TRUE(to_json(plain)["default_value"].is_null());
  // The descriptor a column holds before the catalogue has looked at it.
  EXPECT_EQ(text(to_json(plain.type_descriptor)),
            R"({"declared_type":"","name":"","kind":"unknown","status":"unresolved","editor_tier":"read-only","runtime_transport":"unknown","parameters":[],"dimensions":0,"fields":[],"variants":[],"constraints":[],"reason":"No declared type metadata is available."})");
  EXPECT_EQ(text(to_json(TypeCapabilityStateDto{})), R"({"state":"supported"})");
  EXPECT_EQ(text(to_json(TypeCapabilityStateDto{TypeCapabilityState::RequiresStrict, std::string("r")})),
            R"({"state":"requires-strict","reason":"r"})");
  DeclaredTypeDescriptorDto d;
  d.constraints = {{std::nullopt, "VALUE > 0"}};
  EXPECT_EQ(text(to_json(d)["constraints"]), R"([{"expression":"VALUE > 0"}])");
  EXPECT_EQ(text(to_json(RowIdentityStrategy{RowIdentityStrategy::IntegerPrimaryKey{"id"}})),
            R"({"type":"integer-primary-key","column":"id"})");
  EXPECT_EQ(text(to_json(RowIdentityStrategy{RowIdentityStrategy::Unknown{}})), R"({"type":"unknown"})");

  // Copies are deep: changing a copied element type leaves the original alone.
  DeclaredTypeDescriptorDto array;
  array.element_type = DeclaredTypeDescriptorDto{};
  (*array.element_type)->name = "text";
  DeclaredTypeDescriptorDto copy = array;
  (*copy.element_type)->name = "blob";
  EXPECT_EQ((*array.element_type)->name, "text");
}

TEST(TableResults, TextThatIsNotUtf8IsWrittenNotThrown) {
  TableValueDto v = TableValueDto::text(std::string("a\xff" "b"));
  EXPECT_EQ(wire::to_text(to_json(v)), "{\"type\":\"text\",\"value\":\"a\xef\xbf\xbd" "b\"}");
}

}  // namespace
}  // namespace veldorn::database::table
