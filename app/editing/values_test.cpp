// Typed values, literal values, declared-type queries, budgets, comparable forms, row identity and
// staged batch checks: the pure half of editing.
#include <gtest/gtest.h>

#include "app/editing/budgets.hpp"
#include "app/editing/requests.hpp"
#include "app/editing/row_identity.hpp"
#include "app/editing/test_types.hpp"
#include "app/editing/typed_values.hpp"

namespace veldorn::editing {
namespace {

using namespace testing;
using V = dt::TableValueDto;
using dt::TypeEditorTier;

std::string message_of(const BackendError& e) { return e.display(); }

std::string params_text(const std::vector<vantu::Value>& params) {
  std::string out;
  for (const auto& p : params) out += (out.empty() ? "" : " ") + p.debug_string();
  return out;
}

// Arrays nested `levels` deep around an integer element type, and a value reaching that depth.
std::pair<dt::DeclaredTypeDescriptorDto, dt::TypedMutationValueDto> nested_arrays(int levels) {
  dt::DeclaredTypeDescriptorDto type = builtin("integer");
  dt::TypedMutationValueDto value = scalar(V::integer(1));
  for (int i = 0; i < levels; ++i) {
    type = array_of(std::move(type));
    value = typed_array({std::move(value)});
  }
  return {std::move(type), std::move(value)};
}

TEST(TypedMutation, ExpressionsAndRefusals) {
  auto json_type = builtin("json", TypeEditorTier::Json);
  auto point = struct_of({{"x", builtin("integer")}, {"y", builtin("text")}});
  auto shape = struct_of({{"it's", builtin("integer")}, {"name", builtin("text")}}, dt::DeclaredTypeKind::Union);
  auto read_only = builtin("geometry", TypeEditorTier::ReadOnly);
  read_only.reason = "Geometry cannot be edited.";
  auto unknown = builtin("mystery");
  unknown.kind = dt::DeclaredTypeKind::Unknown;
  auto [deep8_type, deep8] = nested_arrays(8);
  auto [deep9_type, deep9] = nested_arrays(9);
  std::vector<dt::TypedMutationValueDto> many(255, scalar(V::integer(1)));
  std::vector<dt::TypedMutationValueDto> too_many(256, scalar(V::integer(1)));
  std::string deep_json = std::string(48, '[') + std::string(48, ']');
  std::string deeper_json = std::string(49, '[') + std::string(49, ']');
  std::string wide_json = "[0", wider_json = "[0";
  for (int i = 1; i < 9999; ++i) wide_json += ",0";
  wider_json = wide_json + ",0]";
  wide_json += "]";
  std::string json_1025 = "\"" + std::string(1023, 'a') + "\"";
  const std::string depth = "The typed value exceeds the structured mutation depth limit.";

  struct Case {
    const char* name;
    dt::TypedMutationValueDto value;
    dt::DeclaredTypeDescriptorDto type;
    std::string sql_or_error;
    std::string params;  // debug strings; empty for an error
  } cases[] = {
      {"integer", scalar(V::integer(5)), builtin("integer"), "?", "Integer(5)"},
      {"text for integer", scalar(V::text("7")), builtin("integer"), "?", "Text(\"7\")"},
      {"integer for text", scalar(V::integer(7)), builtin("text"),
       "The typed scalar transport does not match the resolved text descriptor.", ""},
      {"boolean", scalar(V::boolean(true)), builtin("boolean"), "?", "Integer(1)"},
      {"blob scalar", scalar(V::blob("00")), builtin("bytea"),
       "Raw BLOB bytes must use the dedicated BLOB/media mutation path.", ""},
      {"domain takes text", scalar(V::text("a@b")), domain_of("email", builtin("text")), "?", "Text(\"a@b\")"},
      {"null struct", typed_null(), point, "?", "Null"},
      {"scalar null union", scalar(V::null()), shape, "?", "Null"},
      {"read-only", typed_null(), read_only, "Geometry cannot be edited.", ""},
      {"unknown kind", scalar(V::integer(1)), unknown, "Unresolved declared types cannot be mutated as typed values.", ""},
      {"json exact text", json_value(" {\"a\": [1, 2]} "), json_type, "?", "Text(\" {\\\"a\\\": [1, 2]} \")"},
      {"scalar for json", scalar(V::text("{}")), json_type,
       "The typed mutation value does not match the declared scalar type.", ""},
      {"json 48 deep", json_value(deep_json), json_type, "?", "Text(\"" + deep_json + "\")"},
      {"json 49 deep", json_value(deeper_json), json_type, "The JSON value exceeds the staged editor depth limit.", ""},
      {"json 10001 values", json_value(wider_json), json_type, "The JSON value exceeds the staged editor node limit.", ""},
      {"json 1025 in array", typed_array({json_value(json_1025)}), array_of(json_type),
       "The JSON source exceeds the typed mutation payload limit.", ""},
      {"empty array", typed_array({}), array_of(builtin("integer"), 3), "ARRAY[]", ""},
      {"array", typed_array({scalar(V::integer(1)), scalar(V::integer(2))}), array_of(builtin("integer")),
       "ARRAY[?, ?]", "Integer(1) Integer(2)"},
      {"2-d array", typed_array({typed_array({scalar(V::integer(3))}), typed_null()}), array_of(builtin("integer"), 2),
       "ARRAY[ARRAY[?], ?]", "Integer(3) Null"},
      {"2-d scalar item", typed_array({scalar(V::integer(3))}), array_of(builtin("integer"), 2),
       "A multidimensional array requires nested array or NULL item values.", ""},
      {"array for struct", typed_array({}), point, "The typed mutation value does not match the declared STRUCT type.", ""},
      {"struct in declaration order", typed_struct({{"y", scalar(V::text("b"))}, {"x", scalar(V::integer(4))}}), point,
       "struct_pack(?, ?)", "Integer(4) Text(\"b\")"},
      {"struct repeated field", typed_struct({{"x", typed_null()}, {"x", typed_null()}, {"y", typed_null()}}), point,
       "Duplicate STRUCT field: x", ""},
      {"struct missing field", typed_struct({{"x", typed_null()}, {"z", typed_null()}}), point, "Missing STRUCT field: y", ""},
      {"struct short", typed_struct({{"x", typed_null()}}), point,
       "The STRUCT mutation must provide every declared field exactly once.", ""},
      {"union quote", typed_union("it's", scalar(V::integer(9))), shape, "union_value('it''s', ?)", "Integer(9)"},
      {"union unknown", typed_union("It's", typed_null()), shape, "Unknown UNION variant: It's", ""},
      {"depth 8", deep8, deep8_type, std::string(8 * 6, ' '), "Integer(1)"},
      {"depth 9", deep9, deep9_type, depth, ""},
      {"256 nodes", typed_array(many), array_of(builtin("integer")), "", ""},
      {"257 nodes", typed_array(too_many), array_of(builtin("integer")),
       "The typed value exceeds the structured mutation item limit.", ""},
      {"payload at limit", scalar(V::text(std::string(262144, 'a'))), builtin("text"), "?", ""},
      {"payload over", scalar(V::text(std::string(262145, 'a'))), builtin("text"),
       "The typed value exceeds the structured mutation payload limit.", ""},
      {"nested text over", typed_array({scalar(V::text(std::string(1025, 'a')))}), array_of(builtin("text")),
       "A nested decoded text value exceeds the per-leaf payload limit.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypedMutationValueBudget budget;
    auto r = build_typed_mutation_expression(c.value, c.type, 0, budget);
    const bool expect_ok = !c.params.empty() || c.sql_or_error.empty() || c.sql_or_error == "?" ||
                           c.sql_or_error.starts_with("ARRAY[") || c.sql_or_error.starts_with("struct_pack(") ||
                           c.sql_or_error.starts_with("union_value(") || c.sql_or_error.starts_with(" ");
    if (!expect_ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(message_of(r.error()), c.sql_or_error);
      EXPECT_EQ(r.error().code(), "invalid-input");
      continue;
    }
    ASSERT_TRUE(r) << message_of(r.error());
    EXPECT_EQ(r->params.size(), r->preview_params.size());
    if (c.sql_or_error.starts_with(" ")) {  // nested arrays: count the constructors
      EXPECT_EQ(r->sql, "ARRAY[ARRAY[ARRAY[ARRAY[ARRAY[ARRAY[ARRAY[ARRAY[?]]]]]]]]");
    } else if (!c.sql_or_error.empty()) {
      EXPECT_EQ(r->sql, c.sql_or_error);
    }
    if (!c.params.empty()) {
      EXPECT_EQ(params_text(r->params), c.params);
    }
  }
}

TEST(TypedMutation, JsonParseFailureNamesTheParser) {
  TypedMutationValueBudget budget;
  auto r = build_typed_mutation_expression(json_value("{\"a\": 1} x"), builtin("json", TypeEditorTier::Json), 0, budget);
  ASSERT_FALSE(r);
  EXPECT_TRUE(message_of(r.error()).starts_with("Invalid JSON value: ")) << message_of(r.error());
  EXPECT_GT(message_of(r.error()).size(), std::string("Invalid JSON value: ").size());
}

TEST(TypedMutation, NodesCountAcrossValuesOfOneBudget) {
  TypedMutationValueBudget budget;
  std::vector<dt::TypedMutationValueDto> items(127, scalar(V::integer(1)));
  ASSERT_TRUE(build_typed_mutation_expression(typed_array(items), array_of(builtin("integer")), 0, budget));
  ASSERT_TRUE(build_typed_mutation_expression(typed_array(items), array_of(builtin("integer")), 0, budget));
  EXPECT_EQ(budget.nodes, 256u);
  auto r = build_typed_mutation_expression(scalar(V::integer(1)), builtin("integer"), 0, budget);
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()), "The typed value exceeds the structured mutation item limit.");
}

TEST(LiteralValues, EngineFormsAndRefusals) {
  struct Case {
    V value;
    std::string out;  // debug string, or the error message
  } cases[] = {
      {V::null(), "Null"},
      {V::integer(-3), "Integer(-3)"},
      {V::real(1.5), "Real(1.5)"},
      {V::text("x"), "Text(\"x\")"},
      {V::boolean(false), "Integer(0)"},
      {V::blob(" 0aFf "), "Blob([10, 255])"},
      {V::blob("abc"), "Blob cell values must be even-length hexadecimal strings."},
      {V::blob("zz"), "Blob cell values must be hexadecimal strings."},
      {V{dt::BlobValuePreviewDto{}}, "A bounded BLOB preview cannot be written back as the full value."},
      {V{dt::TypedArrayValueDto{}}, "Structured values must use the data-only typed mutation input."},
  };
  for (const Case& c : cases) {
    auto r = value_to_mutation_sql(c.value);
    EXPECT_EQ(r ? r->debug_string() : message_of(r.error()), c.out);
  }
}

TEST(DeclaredTypes, Queries) {
  auto with_params = builtin("var\"char");
  with_params.parameters = {{"n", "10"}, {"m", "+02"}};
  auto bad_params = builtin("decimal");
  bad_params.parameters = {{"p", "ten"}};
  auto unresolved = builtin("integer");
  unresolved.status = dt::DeclaredTypeStatus::Unresolved;
  EXPECT_EQ(render_validation_type(with_params), "\"var\"\"char\"(10, 2)");
  EXPECT_EQ(render_validation_type(bad_params), std::nullopt);
  EXPECT_EQ(render_validation_type(unresolved), std::nullopt);
  EXPECT_EQ(render_validation_type(array_of(builtin("integer"), 2)), "\"integer\"[][]");

  EXPECT_TRUE(descriptor_disallows_null(domain_of("d", domain_of("e", builtin("text"), {"NoT NuLl"}))));
  EXPECT_FALSE(descriptor_disallows_null(domain_of("d", builtin("text"), {"not  null"})));
  EXPECT_EQ(descriptor_domain_default(domain_of("d", domain_of("e", builtin("text"), {"CHECK (x)", "DEFAULT 'a'"}))),
            "'a'");
  EXPECT_EQ(descriptor_domain_default(domain_of("d", builtin("text"), {"DEFAULT 1"})), std::nullopt);

  EXPECT_TRUE(descriptor_allows_raw_blob(builtin("bytea")));
  EXPECT_TRUE(descriptor_allows_raw_blob(domain_of("img", builtin("blob"))));
  EXPECT_FALSE(descriptor_allows_raw_blob(builtin("integer")));
  auto col = column("n", builtin("integer"));
  auto r = ensure_raw_blob_value_allowed(V::blob("00"), col);
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()), "Column n uses decoded typed storage; raw BLOB bytes are not a writable value.");
  EXPECT_TRUE(ensure_raw_blob_value_allowed(V::blob("00"), column("b", builtin("bytea"))));
}

TEST(StructuredCapability, ColumnAndTableStates) {
  auto m = metadata("t", {column("a", array_of(builtin("integer"))), column("n", builtin("integer"))});
  EXPECT_TRUE(ensure_structured_mutation_capability(m.columns[0], m));
  m.type_capabilities.arrays.mutation = {dt::TypeCapabilityState::RequiresStrict, "Arrays need a STRICT table."};
  auto r = ensure_structured_mutation_capability(m.columns[0], m);
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()), "Arrays need a STRICT table.");
  EXPECT_TRUE(ensure_structured_mutation_capability(m.columns[1], m));
  m.type_capabilities.arrays.mutation.reason.reset();
  EXPECT_EQ(message_of(ensure_structured_mutation_capability(m.columns[0], m).error()),
            "Structured mutations are unavailable for this table and engine.");
  m.columns[0].type_descriptor.status = dt::DeclaredTypeStatus::Malformed;
  EXPECT_EQ(message_of(ensure_structured_mutation_capability(m.columns[0], m).error()),
            "Structured column a is not resolved to an editable type.");
}

TEST(Budgets, BatchFinalAndIsolation) {
  TypedMutationBatchBudget batch;
  ASSERT_TRUE(batch.reserve(2097152, 4096, "a"));
  auto r = batch.reserve(0, 1, "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()),
            "Staged change b exceeds the aggregate typed-update budget of 4096 nodes/parameters and 2097152 bytes.");
  EXPECT_EQ(batch.nodes, 4096u);
  EXPECT_EQ(batch.payload_bytes, 2097152u);

  FinalTypedValidationBudget final_budget;
  // "\"" + text + "\"" serialises to its length plus two.
  ASSERT_TRUE(final_budget.reserve_value(V::text(std::string(2097150 - 2, 'a')), "updates", "Staged change x"));
  ASSERT_TRUE(final_budget.reserve_value(V::integer(10), "updates", "Staged change y"));
  auto f = final_budget.reserve_value(V::integer(1), "values", "Inserted column z");
  ASSERT_FALSE(f);
  EXPECT_EQ(message_of(f.error()), "Inserted column z exceeds the aggregate final-validation payload budget of 2097152 bytes.");
  EXPECT_STREQ(std::get<BackendError::InvalidInput>(f.error().value).field, "values");

  StructuredIsolationBudget iso;
  auto col = column("a", array_of(builtin("integer")));
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(iso.reserve(col, V::integer(1)));
  auto refused = iso.reserve(col, V::integer(1));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "structured-page-budget-exceeded");
  dt::TypedArrayValueDto big;
  big.byte_length = 262145;
  big.revision = "r";
  auto too_big = StructuredIsolationBudget{}.reserve(col, V{big});
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->code, "structured-payload-budget-exceeded");
  EXPECT_EQ(too_big->byte_length, 262145u);
  EXPECT_EQ(too_big->revision, "r");
  EXPECT_TRUE(too_big->read_only);
}

TEST(ComparableForms, UnexpectedNullAndCompleteness) {
  auto requested = comparable_typed_requested_logical(
      typed_struct({{"x", scalar(V::integer(1))}, {"y", typed_union("v", json_value("[1]"))}}));
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->dump(), R"({"x":1,"y":{"value":"[1]","variant":"v"}})");
  EXPECT_EQ(comparable_typed_requested_logical(typed_array({scalar(V::blob("00"))})), std::nullopt);

  struct Case {
    std::optional<Json> requested;
    Json final_value;
    bool unexpected;
  } cases[] = {
      {Json::parse(R"({"x":1})"), Json::parse(R"({"x":null})"), true},
      {Json(nullptr), Json(nullptr), false},
      {std::nullopt, Json(nullptr), true},
      {Json::parse("[1,2,3]"), Json::parse("[1,2]"), false},
      {Json::parse("[1,2,3]"), Json::parse("[1,null]"), true},
      {Json::parse("[1,null]"), Json::parse("[1,null]"), false},
      {Json::parse(R"({"x":1})"), Json::parse(R"({"y":null})"), false},
      {Json("a"), Json(5), false},
  };
  for (const Case& c : cases) EXPECT_EQ(logical_contains_unexpected_null(c.requested, c.final_value), c.unexpected);

  dt::TypedArrayValueDto partial;
  partial.items = {V::integer(1)};
  partial.total_items = 2;
  EXPECT_FALSE(structured_transport_is_complete(V{partial}));
  partial.total_items = 1;
  EXPECT_TRUE(structured_transport_is_complete(V{partial}));
  partial.items[0] = V{dt::BlobValuePreviewDto{}};
  EXPECT_FALSE(structured_transport_is_complete(V{partial}));
}

TEST(RowIdentity, Strategies) {
  auto c = [](std::string name, std::string type, uint32_t pk = 0) {
    auto col = column(std::move(name), builtin("integer"), pk);
    col.data_type = std::move(type);
    return col;
  };
  using S = dt::RowIdentityStrategy;
  struct Case {
    const char* name;
    SchemaObjectType kind;
    std::vector<TableColumnDto> columns;
    std::optional<std::string> sql;
    std::string json;
  } cases[] = {
      {"ipk with a rowid column", SchemaObjectType::Table, {c("id", "INTEGER", 1), c("rowid", "")}, "CREATE TABLE t(...)",
       R"({"type":"integer-primary-key","column":"id"})"},
      {"composite key", SchemaObjectType::Table, {c("a", "INTEGER", 1), c("b", "INTEGER", 2)}, std::nullopt, R"({"type":"row-id"})"},
      {"INT key", SchemaObjectType::Table, {c("a", "INT", 1)}, std::nullopt, R"({"type":"row-id"})"},
      {"all aliases taken", SchemaObjectType::Table, {c("rowid", ""), c("_ROWID_", ""), c("OiD", "")}, std::nullopt,
       R"({"type":"unknown"})"},
      {"without rowid lower case", SchemaObjectType::Table, {c("a", "TEXT", 1)}, "create table t(a text primary key) without rowid",
       R"({"type":"without-row-id"})"},
      {"without rowid across lines", SchemaObjectType::Table, {c("a", "TEXT", 1)}, "CREATE TABLE t(a) WITHOUT\nROWID",
       R"({"type":"row-id"})"},
      {"virtual", SchemaObjectType::Table, {c("a", "")}, "  create virtual table v using fts5(a)", R"({"type":"unknown"})"},
      {"view", SchemaObjectType::View, {c("a", "")}, std::nullopt, R"({"type":"unknown"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    S s = row_identity_strategy(k.kind, k.columns, k.sql);
    EXPECT_EQ(dt::to_json(s).dump(), k.json);
  }
  auto two_taken = metadata("t", {c("rowid", ""), c("_rowid_", "")});
  EXPECT_EQ(row_identity_where_clause(row_id(4), two_taken)->expression, "\"oid\"");
  auto all_taken = metadata("t", {c("rowid", ""), c("_rowid_", ""), c("oid", "")}, {S::Unknown{}});
  EXPECT_EQ(message_of(row_identity_where_clause(row_id(4), all_taken).error()),
            "Row identity does not match the selected table metadata.");
  auto ipk = metadata("t", {c("Id", "INTEGER", 1)}, {S::IntegerPrimaryKey{"Id"}});
  EXPECT_EQ(message_of(row_identity_where_clause(key_id("id", 4), ipk).error()),
            "Row identity does not match the selected table metadata.");
  EXPECT_EQ(row_identity_where_clause(key_id("Id", -4), ipk)->value, vantu::Value(int64_t{-4}));
  EXPECT_EQ(identity_key(key_id("Id", -4)), "integer-primary-key:Id:-4");
  EXPECT_EQ(message_of(mutation_returned_identity(vantu::Value("1"), ipk).error()),
            "Mutation RETURNING did not produce an integer row identity.");
}

TEST(RowIdentity, RowIdTextAndInsertedRows) {
  dt::RowIdentityStrategy s{dt::RowIdentityStrategy::RowId{}};
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  } cases[] = {{"+5", 5},  {"-0", 0},   {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
               {"", {}},   {"-", {}},   {" 1", {}},  {"1 ", {}}, {"9223372036854775808", {}}, {"1e3", {}}};
  for (const Case& c : cases) {
    auto r = row_identity_from_row_id_text(c.text, s);
    EXPECT_EQ(r ? std::optional<int64_t>(std::get<dt::RowIdentityRowId>(r->value).value) : std::nullopt, c.value) << c.text;
  }
  auto m = metadata("t", {column("h", builtin("integer")), column("id", builtin("integer"), 1)},
                    {dt::RowIdentityStrategy::IntegerPrimaryKey{"id"}});
  m.columns[0].hidden = true;
  EXPECT_EQ(row_identity_from_inserted_row({std::nullopt, {V::integer(7)}}, m), key_id("id", 7));
  EXPECT_EQ(row_identity_from_inserted_row({std::nullopt, {V::text("7")}}, m), std::nullopt);
  m.columns[1].hidden = true;
  EXPECT_EQ(row_identity_from_inserted_row({std::nullopt, {V::integer(7)}}, m), std::nullopt);
}

TEST(RowIdentity, TablesWithoutIdentityMakeStructuredColumnsReadOnly) {
  auto m = metadata("t", {column("a", domain_of("ints", array_of(builtin("integer")))), column("n", builtin("integer"))});
  m.type_capabilities.structs.projection = {dt::TypeCapabilityState::RequiresStrict, "strict"};
  auto rowid = m;
  apply_row_identity_structured_capability({dt::RowIdentityStrategy::RowId{}}, rowid.type_capabilities, rowid.columns);
  EXPECT_EQ(rowid.columns[0].type_descriptor.status, dt::DeclaredTypeStatus::Resolved);
  apply_row_identity_structured_capability({dt::RowIdentityStrategy::WithoutRowId{}}, m.type_capabilities, m.columns);
  EXPECT_EQ(m.columns[0].type_descriptor.status, dt::DeclaredTypeStatus::Unsupported);
  EXPECT_EQ(m.columns[0].type_descriptor.editor_tier, TypeEditorTier::ReadOnly);
  EXPECT_EQ(m.columns[0].type_descriptor.reason, std::string(kStableIdentityRequiredReason));
  EXPECT_EQ(kStableIdentityRequiredReason.size(), 147u);
  EXPECT_EQ(m.columns[1].type_descriptor.status, dt::DeclaredTypeStatus::Resolved);
  EXPECT_EQ(m.type_capabilities.arrays.mutation.state, dt::TypeCapabilityState::Unsupported);
  EXPECT_EQ(m.type_capabilities.structs.projection.state, dt::TypeCapabilityState::RequiresStrict);
  EXPECT_EQ(m.type_capabilities.structs.projection.reason, "strict");
}

dt::StagedCellUpdate staged(std::string id, std::string column, dt::StagedCellValueSource value = {V::integer(1)}) {
  return {std::move(id), std::move(column), row_id(1), std::move(value), std::nullopt};
}

TEST(StagedRequests, ShapeChecksInOrder) {
  auto request = [](std::vector<dt::StagedCellUpdate> updates, std::string session = "s") {
    return dt::ApplyCellUpdatesRequest{std::move(session), {std::nullopt, "t"}, std::move(updates)};
  };
  auto many = [](size_t n) {
    std::vector<dt::StagedCellUpdate> out;
    for (size_t i = 0; i < n; ++i) out.push_back(staged("c" + std::to_string(i), "a"));
    return out;
  };
  const std::string id256 = std::string(254, ' ') + "\xC3\xA9";  // 256 bytes, mostly white space
  struct Case {
    const char* name;
    dt::ApplyCellUpdatesRequest request;
    std::string error;  // empty: accepted
    std::string field;
  } cases[] = {
      {"500", request(many(500)), "", ""},
      {"501", request(many(501)), "A cell update batch cannot contain more than 500 staged changes.", "updates"},
      {"none", request({}), "At least one staged cell update is required.", "updates"},
      {"blank session", request(many(1), " \t"), "Database session id is required.", "session_id"},
      {"id of 256 bytes", request({staged(id256, "a")}), "", ""},
      {"id of 257 bytes", request({staged(id256 + " ", "a")}), "A staged client change id cannot exceed 256 bytes.", "updates"},
      {"blank id", request({staged("\xE2\x80\x83", "a")}), "Staged cell updates require a client change id.", "updates"},
      {"ids differ by spaces", request({staged("a", "x"), staged(" a", "x")}), "", ""},
      {"duplicate before blank column", request({staged("a", "x"), staged("a", " ")}), "Duplicate staged client change id: a",
       "updates"},
      {"blank column", request({staged("a", "  ")}), "Cell edit column is required.", "column"},
      {"column of 257 bytes", request({staged("a", std::string(257, 'c'))}), "A staged column name cannot exceed 256 bytes.",
       "column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_apply_cell_updates_request(c.request);
    auto resolved = resolve_literal_cell_updates(c.request);
    ASSERT_TRUE(resolved);
    auto rr = validate_resolved_cell_updates_request(*resolved);
    if (c.error.empty()) {
      EXPECT_TRUE(r && rr);
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_FALSE(rr);
    EXPECT_EQ(message_of(r.error()), c.error);
    EXPECT_EQ(message_of(rr.error()), c.error);
    EXPECT_EQ(std::get<BackendError::InvalidInput>(r.error().value).field, c.field);
  }
}

TEST(StagedRequests, LiteralResolutionStopsAtAFileToken) {
  dt::ApplyCellUpdatesRequest request{"s", {std::nullopt, "t"},
                                      {staged("a", "x"), staged("b", "x", {typed_null()}),
                                       staged("c", "x", {dt::BlobMediaFileTokenSourceDto{}})}};
  auto r = resolve_literal_cell_updates(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "replacement-target-mismatch");
  EXPECT_EQ(message_of(r.error()), "Media file tokens must be resolved by the BLOB media service.");
}

TEST(StagedRequests, MetadataChecks) {
  using S = dt::RowIdentityStrategy;
  auto cols = [] {
    auto gen = column("g", builtin("integer"));
    gen.generated = true;
    auto locked = column("l", builtin("integer"));
    locked.insertable = false;
    return std::vector<TableColumnDto>{column("Id", builtin("integer"), 1), column("n", builtin("text")), gen, locked};
  };
  auto view = metadata("v", cols());
  view.table_type = SchemaObjectType::View;
  struct Case {
    dt::TableMetadataDto m;
    std::string column;
    dt::RowIdentityValue identity;
    std::string error;
  } cases[] = {
      {metadata("t", cols(), {S::IntegerPrimaryKey{"Id"}}), "n", key_id("Id", 1), ""},
      {view, "n", row_id(1), "Only table cells can be edited."},
      {metadata("t", cols(), {S::WithoutRowId{}}), "n", row_id(1), "This table does not expose a stable editable row identity."},
      {metadata("t", cols()), "n", key_id("Id", 1), "Expected a rowid row identity for this table."},
      {metadata("t", cols(), {S::IntegerPrimaryKey{"Id"}}), "n", row_id(1),
       "Expected an integer primary key row identity for this table."},
      {metadata("t", cols(), {S::IntegerPrimaryKey{"Id"}}), "n", key_id("id", 1), "Expected row identity column: Id"},
      {metadata("t", cols()), "N", row_id(1), "Unknown cell edit column: N"},
      {metadata("t", cols()), "g", row_id(1), "Generated or hidden columns cannot be edited."},
      {metadata("t", cols()), "l", row_id(1), "Generated or hidden columns cannot be edited."},
  };
  for (const Case& c : cases) {
    auto r = validate_staged_cell_update_metadata(c.column, c.identity, c.m);
    EXPECT_EQ(r ? "" : message_of(r.error()), c.error);
  }
}

}  // namespace
}  // namespace veldorn::editing
