// The vector SQL functions called as the function instruction calls them: exact result bytes and
// texts, NULL versus error, argument counts, and the dispatch table.
#include "engine/vector/functions.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "engine/vector/vector_test_util.hpp"

namespace vantu::core::vector {
namespace {

using testing::hex;
using testing::to_hex;

Value text(const char* s) { return Value::from_text(s); }
Value blob(const char* h) { return Value::from_blob(hex(h)); }

// The result as "BLOB <hex>", "TEXT <text>", "REAL <n>", "NULL", or the error's display text.
std::string show(const Result<Value>& r) {
  if (!r) return r.error().to_string();
  if (r->is_blob()) return "BLOB " + to_hex(r->as_blob());
  if (r->is_text()) return "TEXT " + std::string(r->as_text());
  if (r->is_null()) return "NULL";
  if (r->is_float()) return fmt::format("REAL {}", r->as_float_raw());
  return r->debug_string();
}

Result<Value> call(const char* name, std::vector<Value> args) {
  auto f = vector_func_from_name(name);
  if (!f) return make_error(NerthError::InternalError("no such function"));
  return call_vector_function(*f, args);
}

Value v(const char* name, std::vector<Value> args) { return *call(name, std::move(args)); }

TEST(VectorFunctions, Results) {
  struct Case {
    const char* what;
    Result<Value> got;
    const char* want;
  };
  const Case cases[] = {
      {"vector", call("vector", {text("[1,2]")}), "BLOB 00 00 80 3F 00 00 00 40"},
      {"vector32", call("vector32", {text("[1,2]")}), "BLOB 00 00 80 3F 00 00 00 40"},
      {"vector64", call("vector64", {text("[1]")}), "BLOB 00 00 00 00 00 00 F0 3F 02"},
      {"vector32_sparse", call("vector32_sparse", {text("[0,2.5,0]")}), "BLOB 00 00 20 40 01 00 00 00 03 00 00 00 09"},
      {"vector1bit", call("vector1bit", {text("[1,-1,1]")}), "BLOB 05 0D 03"},
      {"vector8", call("vector8", {text("[0,1,2]")}), "BLOB 00 7F FF 00 81 80 00 3C 00 00 00 00 00 01 04"},
      {"extract8", call("vector_extract", {v("vector8", {text("[0,1,2]")})}), "TEXT [0,0.9960785,2]"},
      {"32 of 64", call("vector32", {v("vector64", {text("[1.5]")})}), "BLOB 00 00 C0 3F"},
      {"64 of 32", call("vector_extract", {v("vector64", {v("vector32", {text("[0.1]")})})}), "TEXT [0.10000000149011612]"},
      {"64 reads text at 64 bits", call("vector_extract", {v("vector64", {text("[0.1]")})}), "TEXT [0.1]"},
      {"NULL", call("vector32", {Value::null()}), "Conversion error: Invalid vector type"},
      {"42", call("vector32", {Value::integer(42)}), "Conversion error: Invalid vector type"},
      {"no brackets", call("vector32", {text("1,2")}), "Conversion error: Invalid vector value"},
      {"count", call("vector", {}), "Conversion error: vector32 requires exactly one argument"},
      {"count64", call("vector64", {text("[1]"), text("[1]")}), "Conversion error: vector64 requires exactly one argument"},
      {"count8", call("vector8", {}), "Conversion error: vector8 requires exactly one argument"},
      {"count1", call("vector1bit", {}), "Conversion error: vector1bit requires exactly one argument"},
      {"counts", call("vector32_sparse", {}), "Conversion error: vector32_sparse requires exactly one argument"},
      {"extract empty", call("vector_extract", {v("vector32", {text("[]")})}), "TEXT []"},
      {"extract text", call("vector_extract", {text("[1]")}), "Conversion error: Expected blob value"},
      {"extract NULL", call("vector_extract", {Value::null()}), "Conversion error: Expected blob value"},
      {"extract 07", call("vector_extract", {blob("07")}), "Conversion error: unknown vector type: 7"},
      {"extract count", call("vector_extract", {}), "Conversion error: vector_extract requires exactly one argument"},
      {"1bit empty", call("vector1bit", {text("[]")}), "Conversion error: empty vector not supported for this type"},
      {"8 empty", call("vector8", {text("[]")}), "BLOB 00 00 00 00 00 00 00 00 00 00 04"},
      {"extract 8 empty", call("vector_extract", {v("vector8", {text("[]")})}),
       "Invalid argument supplied: f8 vector data length mismatch: got 8 expected 8 for 0 dims"},
      {"slice", call("vector_slice", {v("vector32", {text("[1,2,3,4]")}), Value::integer(1), Value::integer(3)}),
       "BLOB 00 00 00 40 00 00 40 40"},
      {"slice real", call("vector_slice", {text("[1,2,3]"), Value::from_f64(1.0), Value::integer(2)}),
       "Invalid argument supplied: start index must be an integer"},
      {"slice end", call("vector_slice", {text("[1,2,3]"), Value::integer(1), text("2")}),
       "Invalid argument supplied: end_index must be an integer"},
      {"slice NULL", call("vector_slice", {text("[1,2,3]"), Value::null(), Value::integer(2)}),
       "Invalid argument supplied: start index must be an integer"},
      {"slice negative", call("vector_slice", {text("[1,2,3]"), Value::integer(-1), Value::integer(2)}),
       "Invalid argument supplied: start index and end_index must be non-negative"},
      {"slice bad vector first", call("vector_slice", {text("x"), Value::from_f64(1.5), Value::integer(2)}),
       "Conversion error: Invalid vector value"},
      {"slice f8", call("vector_slice", {v("vector8", {text("[1,2]")}), Value::integer(0), Value::integer(1)}),
       "Conversion error: vector_slice is not supported for float1bit/float8 vectors"},
      {"slice range", call("vector_slice", {text("[1,2,3,4]"), Value::integer(0), Value::integer(99)}),
       "Conversion error: vector_slice range out of bounds"},
      {"slice count", call("vector_slice", {text("[1]")}),
       "Invalid argument supplied: vector_slice requires exactly three arguments"},
      {"concat mismatch", call("vector_concat", {text("[1]"), v("vector64", {text("[2]")})}),
       "Conversion error: Mismatched vector types"},
      {"concat", call("vector_concat", {text("[1]"), text("[2,3]")}), "BLOB 00 00 80 3F 00 00 00 40 00 00 40 40"},
      {"concat count", call("vector_concat", {text("[1]")}), "Invalid argument supplied: concat requires exactly two arguments"},
      {"l2", call("vector_distance_l2", {text("[0,0]"), text("[3,4]")}), "REAL 5"},
      {"dot", call("vector_distance_dot", {text("[1,2]"), text("[3,4]")}), "REAL -11"},
      {"jaccard", call("vector_distance_jaccard", {text("[1,2]"), text("[2,1]")}), "REAL 0.5"},
      {"cos", call("vector_distance_cos", {text("[1,0]"), text("[0,1]")}), "REAL 1"},
      {"jaccard zeros is NULL", call("vector_distance_jaccard", {text("[0,0]"), text("[0,0]")}), "NULL"},
      {"sparse cos empty is NULL",
       call("vector_distance_cos", {v("vector32_sparse", {text("[0,0]")}), v("vector32_sparse", {text("[1,0]")})}), "NULL"},
      {"dims", call("vector_distance_cos", {text("[1,2]"), v("vector64", {text("[1,2,3]")})}),
       "Conversion error: Vectors must have the same dimensions"},
      {"types", call("vector_distance_cos", {text("[1,2]"), v("vector64", {text("[1,2]")})}),
       "Conversion error: Vectors must be of the same type"},
      {"NULL distance arg", call("vector_distance_l2", {Value::null(), text("[1]")}), "Conversion error: Invalid vector type"},
      {"second arg", call("vector_distance_l2", {text("[1]"), Value::integer(1)}), "Conversion error: Invalid vector type"},
      {"1bit l2", call("vector_distance_l2", {v("vector1bit", {text("[1]")}), v("vector1bit", {text("[1]")})}),
       "Conversion error: L2 distance is not supported for float1bit vectors"},
      {"cos count", call("vector_distance_cos", {text("[1]"), text("[1]"), text("[1]")}),
       "Conversion error: vector_distance_cos requires exactly two arguments"},
      {"l2 count", call("vector_distance_l2", {text("[1]")}), "Conversion error: distance_l2 requires exactly two arguments"},
      {"dot count", call("vector_distance_dot", {}), "Conversion error: distance_dot requires exactly two arguments"},
      {"jaccard count", call("vector_distance_jaccard", {text("[1]")}),
       "Conversion error: distance_jaccard requires exactly two arguments"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.got), c.want) << c.what;
}

TEST(VectorFunctions, DispatchTable) {
  const char* names[] = {"vector", "vector32", "vector32_sparse", "vector64", "vector8", "vector1bit", "vector_extract",
                         "vector_distance_cos", "vector_distance_l2", "vector_distance_jaccard", "vector_distance_dot",
                         "vector_concat", "vector_slice"};
  const int arity[] = {1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3};
  for (int i = 0; i < kVectorFuncCount; ++i) {
    EXPECT_STREQ(vector_func_name(VectorFunc(i)), names[i]);
    EXPECT_EQ(vector_func_arity(VectorFunc(i)), arity[i]);
    EXPECT_EQ(vector_func_from_name(names[i]), VectorFunc(i));
  }
  EXPECT_EQ(vector_func_from_name("VECTOR_Extract"), VectorFunc::VectorExtract);
  EXPECT_EQ(vector_func_from_name("vector16"), std::nullopt);
  EXPECT_STREQ(vector_func_debug_name(VectorFunc::Vector1Bit), "Vector1Bit");
}

}  // namespace
}  // namespace vantu::core::vector
