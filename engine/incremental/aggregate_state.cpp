// Aggregate function descriptors, group states and their encodings (see aggregate_state.hpp).
//
// Value-list encoding of a state for a list of functions: count, number of functions, then per
// function its descriptor (code, and the column index for all but COUNT(*)) and its state values:
//   COUNT(*)                      nothing (the count is the first value)
//   SUM, TOTAL, AVG, COUNT(col)   the column's running sum (8 values, below)
//   the DISTINCT forms            the running sum over the column's distinct values (8 values)
//   MIN, MAX                      integer 1 and the value, or integer 0 when there is none
// A running sum is: count, approx count, the exact integer sum as its high and low 64-bit halves,
// the compensated real sum and its compensation term, the +inf count and the -inf count. Optional
// sections follow, each present only when it holds something (so ordinary states keep their
// encoding) and headed by a text tag:
//   'big'   per function with a running sum, in order, the scaled sum of its values of magnitude
//           2^960 or more and its compensation term;
//   'key'   the number of group key columns, then per column the weight of rows whose key value
//           there is a whole real.
#include "engine/incremental/aggregate_state.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/numeric/str_to_number.hpp"
#include "engine/types/record.hpp"

namespace vantu::core::incremental {

namespace {

using AggregateStateKind = AggregateFunction::Kind;

NerthError internal(std::string text) { return NerthError::InternalError(std::move(text)); }

const char* sql_name(AggregateStateKind k) {
  switch (k) {
    case AggregateStateKind::Count: return "COUNT";
    case AggregateStateKind::CountDistinct: return "COUNT(DISTINCT)";
    case AggregateStateKind::Sum: return "SUM";
    case AggregateStateKind::SumDistinct: return "SUM(DISTINCT)";
    case AggregateStateKind::Avg: return "AVG";
    case AggregateStateKind::AvgDistinct: return "AVG(DISTINCT)";
    case AggregateStateKind::Min: return "MIN";
    case AggregateStateKind::Max: return "MAX";
    case AggregateStateKind::CountColumn: return "COUNT(column)";
    case AggregateStateKind::Total: return "TOTAL";
    case AggregateStateKind::TotalDistinct: return "TOTAL(DISTINCT)";
  }
  return "?";
}

const char* variant_name(AggregateStateKind k) {
  switch (k) {
    case AggregateStateKind::Count: return "Count";
    case AggregateStateKind::CountDistinct: return "CountDistinct";
    case AggregateStateKind::Sum: return "Sum";
    case AggregateStateKind::SumDistinct: return "SumDistinct";
    case AggregateStateKind::Avg: return "Avg";
    case AggregateStateKind::AvgDistinct: return "AvgDistinct";
    case AggregateStateKind::Min: return "Min";
    case AggregateStateKind::Max: return "Max";
    case AggregateStateKind::CountColumn: return "CountColumn";
    case AggregateStateKind::Total: return "Total";
    case AggregateStateKind::TotalDistinct: return "TotalDistinct";
  }
  return "?";
}

std::optional<AggregateStateKind> kind_of_code(int64_t code) {
  switch (code) {
    case 0: return AggregateStateKind::Count;
    case 1: return AggregateStateKind::Sum;
    case 2: return AggregateStateKind::Avg;
    case 3: return AggregateStateKind::Min;
    case 4: return AggregateStateKind::Max;
    case 5: return AggregateStateKind::CountDistinct;
    case 6: return AggregateStateKind::SumDistinct;
    case 7: return AggregateStateKind::AvgDistinct;
    case 8: return AggregateStateKind::CountColumn;
    case 9: return AggregateStateKind::Total;
    case 10: return AggregateStateKind::TotalDistinct;
    default: return std::nullopt;
  }
}

// Neumaier's compensated addition.
void compensated_add(double& sum, double& comp, double x) {
  const double t = sum + x;
  if (std::isfinite(t)) comp += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
  sum = t;
}

Result<int64_t> add_count(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return make_error(NerthError::IntegerOverflow());
  return r;
}

// A value as a running sum sees it: an exact integer, or a double.
struct Addend {
  bool exact;
  int64_t i;
  double d;
};

Addend classify(const Value& v) {
  if (v.is_integer()) return {true, v.as_integer(), 0.0};
  if (v.is_float()) return {false, 0, v.as_float_raw()};
  const bool blob = v.is_blob();
  const std::span<const uint8_t> b = v.as_bytes();
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  const auto parsed = str_to_f64(text);
  if (!parsed) return {false, 0, 0.0};
  if (!blob && !parsed->is_prefix() && !parsed->is_real()) {
    const CheckedI64 c = str_to_i64_checked(text);
    if (!c.overflowed()) return {true, c.value(), 0.0};
  }
  return {false, 0, parsed->value};
}

// Readers of the value-list encoding.
struct Reader {
  std::span<const Value> values;
  size_t& pos;

  Result<int64_t> integer(const std::string& missing, const std::string& expected) {
    if (pos >= values.size()) return make_error(internal(missing));
    const Value& v = values[pos];
    if (!v.is_integer()) return make_error(internal(expected + v.debug_string()));
    ++pos;
    return v.as_integer();
  }
  // A real; NULL stands for a NaN.
  Result<double> real(const std::string& missing, const std::string& expected) {
    if (pos >= values.size()) return make_error(internal(missing));
    const Value& v = values[pos];
    if (v.is_null()) {
      ++pos;
      return std::numeric_limits<double>::quiet_NaN();
    }
    if (!v.is_float()) return make_error(internal(expected + v.debug_string()));
    ++pos;
    return v.as_float_raw();
  }
};

void encode_sum(std::vector<Value>& out, const ColumnSum& s) {
  const auto u = static_cast<unsigned __int128>(s.int_sum);
  out.push_back(Value::integer(s.count));
  out.push_back(Value::integer(s.approx));
  out.push_back(Value::integer(std::bit_cast<int64_t>(static_cast<uint64_t>(u >> 64))));
  out.push_back(Value::integer(std::bit_cast<int64_t>(static_cast<uint64_t>(u))));
  out.push_back(Value::from_f64(s.real_sum));
  out.push_back(Value::from_f64(s.real_comp));
  out.push_back(Value::integer(s.pos_inf));
  out.push_back(Value::integer(s.neg_inf));
}

Result<ColumnSum> decode_sum(Reader& r, const char* name) {
  const std::string n = name;
  ColumnSum s;
  auto i = [&](const char* what) {
    return r.integer(fmt::format("Missing {} {}", n, what), fmt::format("Expected Integer for {} {}, got ", n, what));
  };
  auto f = [&](const char* what) {
    return r.real(fmt::format("Missing {} {}", n, what), fmt::format("Expected Float for {} {}, got ", n, what));
  };
  s.count = TRY(i("count"));
  s.approx = TRY(i("approx count"));
  const auto hi = static_cast<uint64_t>(TRY(i("integer sum")));
  const auto lo = static_cast<uint64_t>(TRY(i("integer sum")));
  s.int_sum = static_cast<__int128>((static_cast<unsigned __int128>(hi) << 64) | lo);
  s.real_sum = TRY(f("real sum"));
  s.real_comp = TRY(f("real compensation"));
  s.pos_inf = TRY(i("+inf count"));
  s.neg_inf = TRY(i("-inf count"));
  return s;
}

}  // namespace

Value sql_key_value(const Value& v) {
  if (v.is_float()) {
    const double d = v.as_float_raw();
    // [-2^63, 2^63): the range where an integral double is exactly a 64-bit integer.
    if (d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return Value::integer(static_cast<int64_t>(d));
    return v;
  }
  if (v.is_text() && v.subtype() != TextSubtype::Text) return Value::from_text(v.as_text());
  return v;
}

// ---- AggregateFunction ---------------------------------------------------------------------

int64_t AggregateFunction::code() const {
  switch (kind) {
    case AggregateStateKind::Count: return 0;
    case AggregateStateKind::Sum: return 1;
    case AggregateStateKind::Avg: return 2;
    case AggregateStateKind::Min: return 3;
    case AggregateStateKind::Max: return 4;
    case AggregateStateKind::CountDistinct: return 5;
    case AggregateStateKind::SumDistinct: return 6;
    case AggregateStateKind::AvgDistinct: return 7;
    case AggregateStateKind::CountColumn: return 8;
    case AggregateStateKind::Total: return 9;
    case AggregateStateKind::TotalDistinct: return 10;
  }
  return -1;
}

std::string AggregateFunction::debug_string() const {
  if (kind == AggregateStateKind::Count) return "Count";
  return fmt::format("{}({})", variant_name(kind), column);
}

std::vector<Value> AggregateFunction::to_values() const {
  std::vector<Value> out{Value::integer(code())};
  if (has_column()) out.push_back(Value::integer(static_cast<int64_t>(column)));
  return out;
}

Result<AggregateFunction> AggregateFunction::from_values(std::span<const Value> values, size_t& pos) {
  if (pos >= values.size()) return make_error(internal("Missing aggregate type code"));
  const Value& c = values[pos];
  const std::optional<AggregateStateKind> k = c.is_integer() ? kind_of_code(c.as_integer()) : std::nullopt;
  if (!k) return make_error(internal("Unknown aggregate type code: " + c.debug_string()));
  if (*k == AggregateStateKind::Count) {
    ++pos;
    return count();
  }
  const char* name = sql_name(*k);
  if (pos + 1 >= values.size()) return make_error(internal(fmt::format("Missing {} column index", name)));
  const Value& col = values[pos + 1];
  if (!col.is_integer() || col.as_integer() < 0)
    return make_error(internal(fmt::format("Expected Integer for {} column index, got {}", name, col.debug_string())));
  pos += 2;
  return of(*k, static_cast<size_t>(col.as_integer()));
}

// ---- ColumnSum -----------------------------------------------------------------------------

Result<void> ColumnSum::add(const Value& v, int64_t weight) {
  if (v.is_null() || weight == 0) return {};
  const Addend a = classify(v);
  ColumnSum next = *this;
  next.count = TRY(add_count(count, weight));
  if (a.exact) {
    __int128 product, sum;
    if (__builtin_mul_overflow(static_cast<__int128>(a.i), static_cast<__int128>(weight), &product) ||
        __builtin_add_overflow(int_sum, product, &sum))
      return make_error(NerthError::IntegerOverflow());
    next.int_sum = sum;
  } else {
    next.approx = TRY(add_count(approx, weight));
    if (std::isinf(a.d)) {
      int64_t& n = a.d > 0 ? next.pos_inf : next.neg_inf;
      n = TRY(add_count(n, weight));
    } else if (std::fabs(a.d) >= kBigReal) {
      compensated_add(next.big_sum, next.big_comp, std::ldexp(a.d, -kBigShift) * static_cast<double>(weight));
    } else {
      compensated_add(next.real_sum, next.real_comp, a.d * static_cast<double>(weight));
    }
  }
  *this = next;
  return {};
}

double ColumnSum::real_value() const {
  if (pos_inf > 0 && neg_inf > 0) return std::numeric_limits<double>::quiet_NaN();
  if (pos_inf > 0) return std::numeric_limits<double>::infinity();
  if (neg_inf > 0) return -std::numeric_limits<double>::infinity();
  double s = real_sum, c = real_comp;
  // The exact integer sum enters as at most two doubles, so no bits beyond 2^53 are lost twice.
  const auto hi = static_cast<double>(int_sum);
  compensated_add(s, c, hi);
  compensated_add(s, c, static_cast<double>(int_sum - static_cast<__int128>(hi)));
  const double small = std::isfinite(s) ? s + c : s;
  if (big_sum == 0.0 && big_comp == 0.0) return small;
  const long double big = std::ldexp(static_cast<long double>(big_sum) + static_cast<long double>(big_comp), kBigShift);
  return static_cast<double>(big + static_cast<long double>(small));
}

Result<Value> ColumnSum::sum() const {
  if (count <= 0) return Value::null();
  if (approx > 0) return Value::from_f64(real_value());
  if (int_sum < std::numeric_limits<int64_t>::min() || int_sum > std::numeric_limits<int64_t>::max())
    return make_error(NerthError::IntegerOverflow());
  return Value::integer(static_cast<int64_t>(int_sum));
}

Value ColumnSum::total() const { return count <= 0 ? Value::from_f64(0.0) : Value::from_f64(real_value()); }

Value ColumnSum::avg() const {
  if (count <= 0) return Value::null();
  return Value::from_f64(real_value() / static_cast<double>(count));
}

// ---- AggregateState ------------------------------------------------------------------------

std::vector<Value> AggregateState::to_value_vector(std::span<const AggregateFunction> functions) const {
  std::vector<Value> out{Value::integer(count), Value::integer(static_cast<int64_t>(functions.size()))};
  for (const AggregateFunction& f : functions) {
    for (Value& v : f.to_values()) out.push_back(std::move(v));
    switch (f.kind) {
      case AggregateStateKind::Count: break;
      case AggregateStateKind::Sum:
      case AggregateStateKind::Avg:
      case AggregateStateKind::Total:
      case AggregateStateKind::CountColumn: {
        auto it = sums.find(f.column);
        encode_sum(out, it == sums.end() ? ColumnSum{} : it->second);
        break;
      }
      case AggregateStateKind::CountDistinct:
      case AggregateStateKind::SumDistinct:
      case AggregateStateKind::AvgDistinct:
      case AggregateStateKind::TotalDistinct: {
        auto it = distinct_sums.find(f.column);
        encode_sum(out, it == distinct_sums.end() ? ColumnSum{} : it->second);
        break;
      }
      case AggregateStateKind::Min:
      case AggregateStateKind::Max: {
        const auto& m = f.kind == AggregateStateKind::Min ? mins : maxs;
        auto it = m.find(f.column);
        if (it == m.end()) {
          out.push_back(Value::integer(0));
        } else {
          out.push_back(Value::integer(1));
          out.push_back(it->second);
        }
        break;
      }
    }
  }
  // The scaled sums of very large values, only when there are any.
  std::vector<const ColumnSum*> running;
  bool big = false;
  for (const AggregateFunction& f : functions) {
    const ColumnSum* c = running_sum(f);
    if (!c) continue;
    running.push_back(c);
    big = big || c->big_sum != 0.0 || c->big_comp != 0.0;
  }
  if (big) {
    out.push_back(Value::from_text("big"));
    for (const ColumnSum* c : running) {
      out.push_back(Value::from_f64(c->big_sum));
      out.push_back(Value::from_f64(c->big_comp));
    }
  }
  if (std::any_of(key_real.begin(), key_real.end(), [](int64_t w) { return w != 0; })) {
    out.push_back(Value::from_text("key"));
    out.push_back(Value::integer(static_cast<int64_t>(key_real.size())));
    for (int64_t w : key_real) out.push_back(Value::integer(w));
  }
  return out;
}

const ColumnSum* AggregateState::running_sum(const AggregateFunction& f) const {
  static const ColumnSum empty{};
  switch (f.kind) {
    case AggregateStateKind::Sum:
    case AggregateStateKind::Avg:
    case AggregateStateKind::Total:
    case AggregateStateKind::CountColumn: {
      auto it = sums.find(f.column);
      return it == sums.end() ? &empty : &it->second;
    }
    case AggregateStateKind::CountDistinct:
    case AggregateStateKind::SumDistinct:
    case AggregateStateKind::AvgDistinct:
    case AggregateStateKind::TotalDistinct: {
      auto it = distinct_sums.find(f.column);
      return it == distinct_sums.end() ? &empty : &it->second;
    }
    default: return nullptr;
  }
}

Result<AggregateState> AggregateState::from_value_vector(std::span<const Value> values) {
  AggregateState s;
  if (values.empty()) return make_error(internal("Aggregate state missing count"));
  if (!values[0].is_integer()) return make_error(internal("Expected Integer for count, got " + values[0].debug_string()));
  s.count = values[0].as_integer();
  if (values.size() < 2) return make_error(internal("Missing number of aggregates"));
  if (!values[1].is_integer() || values[1].as_integer() < 0)
    return make_error(internal("Expected Integer for aggregate count, got " + values[1].debug_string()));
  const int64_t n = values[1].as_integer();
  size_t pos = 2;
  Reader r{values, pos};
  std::vector<AggregateFunction> read;
  for (int64_t k = 0; k < n; ++k) {
    const AggregateFunction f = TRY(AggregateFunction::from_values(values, pos));
    read.push_back(f);
    const char* name = sql_name(f.kind);
    switch (f.kind) {
      case AggregateStateKind::Count: break;
      case AggregateStateKind::Sum:
      case AggregateStateKind::Avg:
      case AggregateStateKind::Total:
      case AggregateStateKind::CountColumn:
      case AggregateStateKind::CountDistinct:
      case AggregateStateKind::SumDistinct:
      case AggregateStateKind::AvgDistinct:
      case AggregateStateKind::TotalDistinct: {
        // An absent accumulator is the empty one: only non-empty ones enter the map.
        const ColumnSum c = TRY(decode_sum(r, name));
        const bool distinct = f.kind != AggregateStateKind::Sum && f.kind != AggregateStateKind::Avg && f.kind != AggregateStateKind::Total && f.kind != AggregateStateKind::CountColumn;
        if (c != ColumnSum{}) (distinct ? s.distinct_sums : s.sums)[f.column] = c;
        break;
      }
      case AggregateStateKind::Min:
      case AggregateStateKind::Max: {
        const int64_t flag = TRY(r.integer(fmt::format("Missing {} has_value flag", name),
                                           fmt::format("Expected Integer for {} has_value flag, got ", name)));
        if (flag != 1) break;
        if (pos >= values.size()) return make_error(internal(fmt::format("Missing {} value", name)));
        (f.kind == AggregateStateKind::Min ? s.mins : s.maxs)[f.column] = values[pos++];
        break;
      }
    }
  }
  while (pos < values.size()) {
    const Value& tag = values[pos++];
    if (tag.is_text() && tag.as_text() == "key") {
      const int64_t n = TRY(r.integer("Missing key column count", "Expected Integer for key column count, got "));
      if (n < 0 || static_cast<uint64_t>(n) > values.size()) return make_error(internal("Bad key column count"));
      s.key_real.clear();
      for (int64_t k = 0; k < n; ++k)
        s.key_real.push_back(TRY(r.integer("Missing key real weight", "Expected Integer for key real weight, got ")));
      continue;
    }
    if (!tag.is_text() || tag.as_text() != "big")
      return make_error(internal("Unknown aggregate state section: " + tag.debug_string()));
    for (const AggregateFunction& f : read) {
      if (!s.running_sum(f)) continue;
      const double big = TRY(r.real("Missing large-value sum", "Expected Float for large-value sum, got "));
      const double comp = TRY(r.real("Missing large-value compensation", "Expected Float for large-value compensation, got "));
      if (big == 0.0 && comp == 0.0) continue;
      const bool distinct = f.kind != AggregateStateKind::Sum && f.kind != AggregateStateKind::Avg && f.kind != AggregateStateKind::Total && f.kind != AggregateStateKind::CountColumn;
      ColumnSum& c = (distinct ? s.distinct_sums : s.sums)[f.column];
      c.big_sum = big;
      c.big_comp = comp;
    }
  }
  return s;
}

Result<std::vector<uint8_t>> AggregateState::to_blob(std::span<const AggregateFunction> functions,
                                                     std::span<const Value> group_key) const {
  std::vector<Value> all;
  all.reserve(group_key.size() + 2 + functions.size() * 10);
  all.push_back(Value::integer(static_cast<int64_t>(group_key.size())));
  all.insert(all.end(), group_key.begin(), group_key.end());
  for (Value& v : to_value_vector(functions)) all.push_back(std::move(v));
  ImmutableRecord rec = TRY(ImmutableRecord::from_values(std::span<const Value>(all)));
  return std::move(rec).into_payload();
}

Result<std::pair<AggregateState, std::vector<Value>>> AggregateState::from_blob(std::span<const uint8_t> blob) {
  ImmutableRecord rec;
  TRY(rec.start_serialization(blob));
  const std::vector<ValueRef> refs = TRY(rec.get_values());
  std::vector<Value> values;
  values.reserve(refs.size());
  for (const ValueRef& r : refs) values.push_back(r.to_owned());
  if (values.empty()) return make_error(internal("Aggregate state blob is empty"));
  if (!values[0].is_integer())
    return make_error(internal("Expected Integer for group key count, got " + values[0].debug_string()));
  const int64_t g = values[0].as_integer();
  if (g < 0) return make_error(internal(fmt::format("Negative group key count: {}", g)));
  const size_t rest = values.size() - 1;
  if (static_cast<uint64_t>(g) > rest)
    return make_error(
        internal(fmt::format("Blob too short: expected at least {} values for group key, got {}", g, rest)));
  std::vector<Value> key(values.begin() + 1, values.begin() + 1 + g);
  AggregateState s = TRY(from_value_vector(std::span<const Value>(values).subspan(1 + static_cast<size_t>(g))));
  return std::pair{std::move(s), std::move(key)};
}

Result<std::vector<Value>> AggregateState::to_values(std::span<const AggregateFunction> functions) const {
  std::vector<Value> out;
  out.reserve(functions.size());
  auto find = [](const std::unordered_map<size_t, ColumnSum>& m, size_t col) {
    auto it = m.find(col);
    return it == m.end() ? ColumnSum{} : it->second;
  };
  for (const AggregateFunction& f : functions) {
    switch (f.kind) {
      case AggregateStateKind::Count: out.push_back(Value::integer(count)); break;
      case AggregateStateKind::CountColumn: out.push_back(Value::integer(find(sums, f.column).count)); break;
      case AggregateStateKind::Sum: out.push_back(TRY(find(sums, f.column).sum())); break;
      case AggregateStateKind::Total: out.push_back(find(sums, f.column).total()); break;
      case AggregateStateKind::Avg: out.push_back(find(sums, f.column).avg()); break;
      case AggregateStateKind::CountDistinct: out.push_back(Value::integer(find(distinct_sums, f.column).count)); break;
      case AggregateStateKind::SumDistinct: out.push_back(TRY(find(distinct_sums, f.column).sum())); break;
      case AggregateStateKind::TotalDistinct: out.push_back(find(distinct_sums, f.column).total()); break;
      case AggregateStateKind::AvgDistinct: out.push_back(find(distinct_sums, f.column).avg()); break;
      case AggregateStateKind::Min:
      case AggregateStateKind::Max: {
        const auto& m = f.kind == AggregateStateKind::Min ? mins : maxs;
        auto it = m.find(f.column);
        out.push_back(it == m.end() ? Value::null() : it->second);
        break;
      }
    }
  }
  return out;
}

Result<void> AggregateState::apply_row(std::span<const Value> row, int64_t w,
                                       std::span<const AggregateFunction> functions) {
  const int64_t next_count = TRY(add_count(count, w));
  // Work on copies so a failure (an overflow) leaves the state as it was.
  std::unordered_map<size_t, ColumnSum> next_sums;
  for (const AggregateFunction& f : functions) {
    switch (f.kind) {
      case AggregateStateKind::Sum:
      case AggregateStateKind::Avg:
      case AggregateStateKind::Total:
      case AggregateStateKind::CountColumn: {
        if (f.column >= row.size() || next_sums.contains(f.column)) break;
        auto it = sums.find(f.column);
        ColumnSum s = it == sums.end() ? ColumnSum{} : it->second;
        TRY(s.add(row[f.column], w));
        next_sums.emplace(f.column, s);
        break;
      }
      default: break;
    }
  }
  count = next_count;
  for (auto& [col, s] : next_sums) sums[col] = s;
  return {};
}

Result<void> AggregateState::apply_distinct_transition(size_t column, const Value& v, int64_t direction) {
  ColumnSum s = distinct_sums[column];
  TRY(s.add(v, direction));
  distinct_sums[column] = s;
  return {};
}

std::string AggregateState::debug_string() const {
  return fmt::format("AggregateState {{ count: {}, sums: {}, mins: {}, maxs: {}, distinct: {} }}", count, sums.size(),
                     mins.size(), maxs.size(), distinct_sums.size());
}

// ---- keys ----------------------------------------------------------------------------------

std::string group_key_to_string(std::span<const Value> key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += sql_key_value(key[i]).debug_string();
  }
  return out;
}

Hash128 group_zset_hash(std::string_view key_text, bool has_group_by) {
  if (!has_group_by) return Hash128{};
  return Hash128::of_name(key_text);
}

int64_t group_output_rowid(const Hash128& zset_hash, bool has_group_by) {
  if (!has_group_by) return 0;
  uint64_t v = 0;
  for (size_t i = 8; i < 16; ++i) v = (v << 8) | zset_hash.bytes()[i];
  return std::bit_cast<int64_t>(v);
}

Hash128 distinct_value_hash(const Value& v, size_t column) {
  return HashableRow(static_cast<int64_t>(column), {sql_key_value(v)}).cached_hash();
}

}  // namespace vantu::core::incremental
