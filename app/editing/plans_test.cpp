// Cell update plans: statement text, parameters in placeholder order, display copies, guards,
// ordering and the refusals of a staged batch.
#include <gtest/gtest.h>

#include "app/editing/plans.hpp"
#include "app/editing/test_types.hpp"

namespace veldorn::editing {
namespace {

using namespace testing;
using V = dt::TableValueDto;

std::string params_text(const std::vector<vantu::Value>& params) {
  std::string out;
  for (const auto& p : params) out += (out.empty() ? "" : " ") + p.debug_string();
  return out;
}

std::string preview_text(const std::vector<CellUpdateSqlPreviewParamDto>& params) {
  std::string out;
  for (const auto& p : params) {
    out += out.empty() ? "" : " ";
    if (auto* v = std::get_if<V>(&p.value))
      out += dt::to_json(*v).dump();
    else
      out += "file:" + std::get<dt::BlobFileTokenSqlPreviewValue>(p.value).display_name;
  }
  return out;
}

const std::string kRevision = "sfr1_" + std::string(64, 'a');

V array_value(uint64_t byte_length, std::string revision = kRevision) {
  dt::TypedArrayValueDto a;
  a.items = {V::integer(1)};
  a.total_items = 1;
  a.byte_length = byte_length;
  a.revision = std::move(revision);
  return V{a};
}

ResolvedStagedCellUpdate edit(std::string id, std::string column, ResolvedStagedCellValue value,
                              std::optional<V> expected = std::nullopt, dt::RowIdentityValue identity = row_id(5)) {
  return {std::move(id), std::move(column), std::move(identity), std::move(expected), std::move(value), std::nullopt};
}

dt::TableMetadataDto people() {
  return metadata("Pe\"ople", {column("name", builtin("text")), column("doc", builtin("json", dt::TypeEditorTier::Json)),
                               column("tags", array_of(builtin("text"))), column("pic", builtin("bytea")),
                               column("n", builtin("integer"))});
}

TEST(CellUpdatePlans, OnePlan) {
  ResolvedFile file{{1, 2, 3}, "cat.png", "image/png", 3, dt::BlobMediaKind::Image, dt::BlobMediaFormatId::Png};
  auto snapshot_edit = edit("f", "pic", {file});
  snapshot_edit.blob_snapshot = media::BlobCellSnapshot{"blob", std::vector<uint8_t>(10, 0xab), UINT64_MAX};
  auto structured_snapshot = edit("s", "tags", {typed_null()});
  structured_snapshot.blob_snapshot = media::BlobCellSnapshot{"blob", {}, 0};
  const std::string kNoRevision =
      "Staged change c cannot edit this structured value because its bounded full-value revision is unavailable; "
      "reload the cell first.";
  struct Case {
    const char* name;
    ResolvedStagedCellUpdate update;
    std::string sql_or_error;
    std::string params;
    std::string preview;
  } cases[] = {
      {"no guard", edit("c", "name", {V::text("Ann")}), R"(UPDATE "Pe""ople" SET "name" = ? WHERE "rowid" = ?)",
       "Text(\"Ann\") Integer(5)", R"({"type":"text","value":"Ann"} {"type":"integer","value":5})"},
      {"expected old value", edit("c", "n", {V::boolean(true)}, V::integer(3)),
       R"(UPDATE "Pe""ople" SET "n" = ? WHERE "rowid" = ? AND "n" IS ?)", "Integer(1) Integer(5) Integer(3)",
       R"({"type":"boolean","value":true} {"type":"integer","value":5} {"type":"integer","value":3})"},
      {"typed array", edit("c", "tags", {typed_array({scalar(V::text("a"))})}, V::null()),
       R"(UPDATE "Pe""ople" SET "tags" = ARRAY[?] WHERE "rowid" = ? AND "tags" IS NULL)", "Text(\"a\") Integer(5)",
       R"({"type":"text","value":"a"} {"type":"integer","value":5})"},
      {"structured revision", edit("c", "tags", {typed_null()}, array_value(262144)),
       R"(UPDATE "Pe""ople" SET "tags" = ? WHERE "rowid" = ? AND "tags" IS ?)", "Null Integer(5)",
       R"({"type":"null"} {"type":"integer","value":5} {"type":"text","value":"[opaque structured revision]"})"},
      {"structured revision too long", edit("c", "tags", {typed_null()}, array_value(262145)), kNoRevision, "", ""},
      {"bounded-prefix revision", edit("c", "tags", {typed_null()}, array_value(10, "bp_1234")), kNoRevision, "", ""},
      {"structured without expected", edit("c", "tags", {typed_null()}),
       "Staged change c must include the structured cell's expected old value.", "", ""},
      {"structured with scalar expected", edit("c", "tags", {typed_null()}, V::integer(1)),
       "Staged change c must use a matching Array, Struct, or Union expected old value, or explicit NULL, for this "
       "structured column.",
       "", ""},
      {"structured literal", edit("c", "tags", {V::text("[1]")}, V::null()),
       "Column tags uses engine-owned composite storage; use a typed mutation or NULL.", "", ""},
      {"revision on scalar column", edit("c", "n", {V::integer(1)}, array_value(4)),
       "A structured revision can only guard a declared structured cell.", "", ""},
      {"json literal null", edit("c", "doc", {V::null()}), R"(UPDATE "Pe""ople" SET "doc" = ? WHERE "rowid" = ?)",
       "Null Integer(5)", ""},
      {"json literal text", edit("c", "doc", {V::text("{}")}),
       "Staged change c must send column doc through the typed JSON input so syntax and payload budgets are enforced.",
       "", ""},
      {"blob literal on text", edit("c", "name", {V::blob("00")}),
       "Column name uses decoded typed storage; raw BLOB bytes are not a writable value.", "", ""},
      {"file on text", edit("c", "name", {file}), "Column name does not expose writable raw BLOB storage.", "", ""},
      {"file with snapshot", snapshot_edit,
       R"(UPDATE "Pe""ople" SET "pic" = ? WHERE "rowid" = ? AND typeof("pic") = 'blob' AND length("pic") = ? AND hex(substr("pic", 1, 32)) = ?)",
       "Blob([1, 2, 3]) Integer(5) Integer(9223372036854775807) Text(\"ABABABABABABABABABAB\")",
       R"(file:cat.png {"type":"integer","value":5} {"type":"integer","value":9223372036854775807} {"type":"text","value":"ABABABABABABABABABAB"})"},
      {"snapshot on structured", structured_snapshot,
       "Staged change s cannot use a BLOB prefix revision for declared structured column tags; a full structured "
       "expected old value is required.",
       "", ""},
      {"unknown column", edit("c", "Name", {V::null()}), "Unknown cell edit column: Name", "", ""},
      {"identity kind", edit("c", "name", {V::null()}, std::nullopt, key_id("id", 1)),
       "Row identity does not match the selected table metadata.", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypedMutationBatchBudget batch;
    auto m = people();
    auto r = build_resolved_cell_update_plan(m.table, c.update, m, batch);
    if (!c.sql_or_error.starts_with("UPDATE")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.sql_or_error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->sql, c.sql_or_error);
    EXPECT_EQ(params_text(r->params), c.params);
    if (!c.preview.empty()) {
      EXPECT_EQ(preview_text(r->preview_params), c.preview);
    }
  }
}

TEST(CellUpdatePlans, FlagsAndRequestedForms) {
  auto m = people();
  TypedMutationBatchBudget batch;
  auto literal = build_resolved_cell_update_plan(m.table, edit("a", "n", {V::integer(2)}, V::integer(1)), m, batch);
  ASSERT_TRUE(literal);
  EXPECT_TRUE(literal->check_unexpected_null && literal->has_expected_old_value && !literal->blob_snapshot_guard);
  EXPECT_EQ(literal->requested_logical, Json(2));
  auto null_literal = build_resolved_cell_update_plan(m.table, edit("b", "n", {V::null()}), m, batch);
  EXPECT_FALSE(null_literal->check_unexpected_null);
  auto typed = build_resolved_cell_update_plan(m.table, edit("c", "doc", {json_value("[1]")}), m, batch);
  EXPECT_TRUE(typed->check_unexpected_null);
  EXPECT_EQ(typed->requested_logical, Json("[1]"));
  EXPECT_EQ(batch.nodes, 1u);
  EXPECT_EQ(batch.payload_bytes, 3u);
  auto structured = build_resolved_cell_update_plan(m.table, edit("d", "tags", {typed_null()}, array_value(7)), m, batch);
  EXPECT_EQ(structured->structured_revision, kRevision);
  EXPECT_EQ(structured->structured_byte_length, 7u);
  EXPECT_FALSE(structured->check_unexpected_null);
}

TEST(CellUpdatePlans, BatchOrderDuplicatesAndBudget) {
  using S = dt::RowIdentityStrategy;
  auto keyed = metadata("t", {column("id", builtin("integer"), 1), column("name", builtin("text"))},
                        {S::IntegerPrimaryKey{"id"}});
  auto batch = [](std::vector<ResolvedStagedCellUpdate> updates) {
    return ResolvedApplyCellUpdatesRequest{"s", {std::nullopt, "t"}, std::move(updates)};
  };
  auto plans = build_resolved_cell_update_plans(
      batch({edit("k", "id", {V::integer(9)}, std::nullopt, key_id("id", 5)),
             edit("n", "name", {V::text("x")}, std::nullopt, key_id("id", 5)),
             edit("m", "name", {V::text("y")}, std::nullopt, key_id("id", 6))}),
      keyed);
  ASSERT_TRUE(plans) << plans.error().display();
  ASSERT_EQ(plans->size(), 3u);
  EXPECT_EQ((*plans)[0].client_change_id, "n");
  EXPECT_EQ((*plans)[1].client_change_id, "m");
  EXPECT_EQ((*plans)[2].client_change_id, "k");
  EXPECT_EQ((*plans)[0].sql, R"(UPDATE "t" SET "name" = ? WHERE "id" = ?)");

  auto rowid = metadata("t", {column("id", builtin("integer")), column("name", builtin("text"))});
  auto in_order = build_resolved_cell_update_plans(batch({edit("k", "id", {V::integer(9)}), edit("n", "name", {V::null()})}), rowid);
  ASSERT_TRUE(in_order);
  EXPECT_EQ((*in_order)[0].client_change_id, "k");

  auto dup = build_resolved_cell_update_plans(batch({edit("a", "name", {V::integer(1)}), edit("b", "id", {V::integer(1)}),
                                                     edit("c", "name", {V::integer(1)})}),
                                              rowid);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "Duplicate staged update for row identity and column: name");

  // 17 typed arrays of 255 items: 16 fit the batch's 4096 nodes, the 17th does not.
  auto tagged = metadata("t", {column("tags", array_of(builtin("integer")))});
  std::vector<ResolvedStagedCellUpdate> updates;
  std::vector<dt::TypedMutationValueDto> items(255, scalar(V::integer(1)));
  for (int i = 0; i < 17; ++i)
    updates.push_back(edit("e" + std::to_string(i), "tags", {typed_array(items)}, V::null(), row_id(i)));
  auto over = build_resolved_cell_update_plans(batch(std::move(updates)), tagged);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "Staged change e16 exceeds the aggregate typed-update budget of 4096 nodes/parameters and 2097152 bytes.");
}

TEST(CellUpdatePlans, CapabilityRefusalNamesTheChange) {
  auto m = people();
  m.type_capabilities.arrays.mutation = {dt::TypeCapabilityState::Unsupported, "No arrays here."};
  TypedMutationBatchBudget batch;
  auto r = build_resolved_cell_update_plan(m.table, edit("c9", "tags", {typed_null()}, V::null()), m, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Staged change c9: No arrays here.");
}

}  // namespace
}  // namespace veldorn::editing
