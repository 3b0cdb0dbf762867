// Bounded value projection: for every column a read selects, the SQL expressions selected instead
// of the bare column, and how their answers become one cell value. BLOBs travel as their length
// and first 32 bytes in hexadecimal; a text longer than its bound (256 KiB at the top level for
// JSON columns) stays inside the engine and only its byte length comes back; structured columns
// (arrays, structs, unions) come back described by their byte length, a 32-byte preview and a
// revision token, and a refusal is a read-only "structured-error" cell that never fails the read.
//
// A select list is built once per statement under a ProjectionBudget (256 nodes, 768 cost units);
// each plan reads exactly the expressions it appended, in order, so plans are read back one after
// another from the first projected column.
//
// An isolated projection takes a structured value apart inside the engine: array elements through
// array_element, struct fields through struct_extract and union variants through union_extract,
// each member guarded by a shape test so that a malformed value yields NULL members and a
// decode error rather than a failed read.
// Plans and budgets belong to the call that built them.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/browsing/engine_rows.hpp"
#include "app/database/table/metadata.hpp"
#include "app/editing/budgets.hpp"

namespace veldorn::browsing {

using database::table::DeclaredTypeDescriptorDto;
using database::table::DeclaredTypeKind;
using database::table::TableColumnDto;
using database::table::TableMetadataDto;
using database::table::TableValueDto;

inline constexpr uint64_t kBlobPreviewBytes = 32;
inline constexpr uint64_t kTopLevelTextBound = 262'144;
inline constexpr uint64_t kNestedTextBound = 1024;

struct ProjectionBudget {
  uint64_t max_items = 32;
  uint32_t nodes_left = 256;
  uint32_t cost_left = 768;
  bool isolated = false;
};

struct ValueProjectionPlan {
  struct Scalar {
    bool is_boolean = false;
    bool allows_raw_blob = true;
    DeclaredTypeKind kind = DeclaredTypeKind::Unknown;
    std::optional<DeclaredTypeKind> text_bound_kind;
  };
  struct Unavailable {
    DeclaredTypeKind kind = DeclaredTypeKind::Unknown;
    std::string message;
    std::string code;
  };
  struct Named;
  struct Array {
    DeclaredTypeKind kind = DeclaredTypeKind::Array;
    uint32_t dimensions = 0;
    std::vector<ValueProjectionPlan> elements;
  };
  struct Struct {
    DeclaredTypeKind kind = DeclaredTypeKind::Struct;
    std::vector<Named> fields;
    bool fields_omitted = false;
  };
  struct Union {
    DeclaredTypeKind kind = DeclaredTypeKind::Union;
    std::vector<Named> variants;
    bool variants_omitted = false;
  };
  std::variant<Scalar, Unavailable, Array, Struct, Union> value;

  // Reads this plan's expressions from `row` at `index` and moves `index` past them.
  BackendResult<TableValueDto> read(const vantu::Row& row, size_t& index) const;

 private:
  static BackendResult<TableValueDto> read_array(const Array& a, const vantu::Row& row, size_t& index);
  static BackendResult<TableValueDto> read_struct(const Struct& s, const vantu::Row& row, size_t& index);
  static BackendResult<TableValueDto> read_union(const Union& u, const vantu::Row& row, size_t& index);
};

// A struct field's or union variant's name with the plan of its value.
struct ValueProjectionPlan::Named {
  std::string name;
  ValueProjectionPlan plan;
};

struct TableProjectionPlan {
  std::vector<std::string> select_list;
  std::vector<ValueProjectionPlan> plans;

  static TableProjectionPlan build_with_budget(const std::vector<const TableColumnDto*>& columns, ProjectionBudget budget);
  // The page plan: structured columns described, not decoded.
  static TableProjectionPlan build_safe(const std::vector<const TableColumnDto*>& columns);
  std::string joined() const;
};

ValueProjectionPlan build_value_projection(const std::string& expression, const std::optional<std::string>& guard,
                                           const DeclaredTypeDescriptorDto& descriptor, const TableColumnDto* column,
                                           uint32_t depth, ProjectionBudget& budget, std::vector<std::string>& select_list);

// The isolated select list of `columns`, joined with ", ", and the values read back from a row of it.
std::string bounded_table_projection(const std::vector<const TableColumnDto*>& columns);
BackendResult<std::vector<TableValueDto>> bounded_table_values(const vantu::Row& row,
                                                              const std::vector<const TableColumnDto*>& columns,
                                                              size_t first_index);

// The isolated projection of one structured column: its plan (a fresh budget, decoded member by
// member) followed by one more expression, the whole value as bytes.
std::pair<std::vector<std::string>, ValueProjectionPlan> isolated_structured_projection(const TableColumnDto& column);
// Reads a row of the isolated query: the decoded value, whose revision becomes the full-value
// token of the bytes when every member came back; a value that does not come back as bytes is
// refused as beyond the payload budget.
BackendResult<TableValueDto> read_isolated_structured_projection(const vantu::Row& row, const ValueProjectionPlan& plan,
                                                                 const TableColumnDto& column);
// The isolated decode of one non-null structured cell of a page, by row identity, on the page's
// connection and charged to the page's decode budget. Never fails: every problem becomes a
// read-only structured-error cell.
BackendTask<TableValueDto> decode_structured_cell_with_budget(const vantu::Connection& conn, const TableRef& table,
                                                              const TableMetadataDto& metadata,
                                                              const TableColumnDto& column, TableValueDto value,
                                                              const database::table::RowIdentityValue& identity,
                                                              editing::StructuredIsolationBudget& budget);

TableValueDto structured_projection_error(DeclaredTypeKind kind, std::string code, std::string message,
                                          uint64_t byte_length, std::string revision);
// The refusal of a structured cell whose kind the table's capabilities do not let us project.
std::optional<TableValueDto> structured_projection_capability_error(const TableColumnDto& column,
                                                                    const TableMetadataDto& metadata,
                                                                    const TableValueDto& value);

// Whether the console may wrap `sql` in its bounded query: it starts with SELECT, VALUES or WITH.
bool sql_can_use_bounded_blob_projection(std::string_view sql);
// The console's three values per column (value, BLOB length, BLOB preview); the second member is
// whether a BLOB preview was made from them.
BackendResult<std::pair<std::vector<TableValueDto>, bool>> bounded_sql_values(const vantu::Row& row, size_t columns);

// A BLOB's first 32 bytes as a preview value.
TableValueDto blob_preview_of(std::span<const uint8_t> bytes);

}  // namespace veldorn::browsing
