// Ordering, mode and percentiles of the collected values of an ordered-set aggregate.
#include "engine/vdbe/ordered_set.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vantu::core {

int64_t collation_code(const std::optional<CollationSeq>& coll) {
  if (!coll) return 1;
  switch (coll->kind()) {
    case CollationSeq::Kind::Unset: return 0;
    case CollationSeq::Kind::Binary: return 1;
    case CollationSeq::Kind::NoCase: return 2;
    case CollationSeq::Kind::Rtrim: return 3;
    case CollationSeq::Kind::Locale: return 4 + int64_t{coll->locale_id()};
    case CollationSeq::Kind::Custom: return 0;
  }
  return 0;
}

CollationSeq collation_from_code(const Value& slot) {
  if (!slot.is_integer()) return CollationSeq::Unset();
  const int64_t c = slot.as_integer();
  switch (c) {
    case 0: return CollationSeq::Unset();
    case 1: return CollationSeq::Binary();
    case 2: return CollationSeq::NoCase();
    case 3: return CollationSeq::Rtrim();
    default: break;
  }
  if (c < 4 || c > 4 + int64_t{0xFFFF}) return CollationSeq::Unset();
  return CollationSeq::Locale(static_cast<LocaleCollationId>(c - 4));
}

std::strong_ordering ordered_set_compare(const Value& a, const Value& b, CollationSeq coll) {
  if (!a.is_text() || !b.is_text()) return Value::cmp(a, b);
  switch (coll.kind()) {
    case CollationSeq::Kind::NoCase:
    case CollationSeq::Kind::Rtrim:
    case CollationSeq::Kind::Locale: return coll.compare_strings(a.as_text(), b.as_text());
    default: return compare_binary(a.as_text(), b.as_text());
  }
}

namespace {

std::vector<Value> sorted_copy(std::span<const Value> values, CollationSeq coll) {
  std::vector<Value> v(values.begin(), values.end());
  std::stable_sort(v.begin(), v.end(), [&](const Value& x, const Value& y) { return ordered_set_compare(x, y, coll) < 0; });
  return v;
}

size_t header_size(OrderedSetKind k) { return k == OrderedSetKind::Mode ? 2 : 3; }

}  // namespace

Value ordered_set_mode(std::span<const Value> values, CollationSeq coll) {
  if (values.empty()) return Value();
  const std::vector<Value> v = sorted_copy(values, coll);
  size_t best = 0, best_len = 0;
  for (size_t i = 0; i < v.size();) {
    size_t j = i + 1;
    while (j < v.size() && ordered_set_compare(v[i], v[j], coll) == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  return v[best];
}

std::vector<double> collect_ordered_set_numbers(std::span<const Value> values) {
  std::vector<double> out;
  for (const Value& v : values)
    if (v.is_integer()) out.push_back(static_cast<double>(v.as_integer()));
    else if (v.is_float()) out.push_back(v.as_float());
  return out;
}

Value ordered_set_percentile_cont(std::span<const Value> values, double p) {
  std::vector<double> v = collect_ordered_set_numbers(values);
  if (v.empty()) return Value();
  std::stable_sort(v.begin(), v.end());
  const double x = p * static_cast<double>(v.size() - 1);
  const double lo = std::floor(x), hi = std::ceil(x);
  const auto l = static_cast<size_t>(lo), h = static_cast<size_t>(hi);
  double r = l == h ? v[l] : (1.0 - (x - lo)) * v[l] + (x - lo) * v[h];
  if (std::isnan(r)) return Value();
  return Value::from_f64(r);
}

Value ordered_set_percentile_disc(std::span<const Value> values, double p, CollationSeq coll) {
  if (values.empty()) return Value();
  const std::vector<Value> v = sorted_copy(values, coll);
  size_t idx = 0;
  if (p > 0) {
    const double c = std::ceil(p * static_cast<double>(v.size()));
    idx = c <= 0 ? 0 : static_cast<size_t>(c) - 1;
  }
  return v[std::min(idx, v.size() - 1)];
}

std::vector<Value> ordered_set_initial_payload(OrderedSetKind k) {
  if (k == OrderedSetKind::Mode) return {Value::integer(0), Value::integer(0)};
  return {Value::integer(0), Value::integer(0), Value()};
}

void ordered_set_step(OrderedSetKind k, std::vector<Value>& p, const Value& value, const Value& fraction,
                      const std::optional<CollationSeq>& coll) {
  if (p.size() < header_size(k)) p.resize(header_size(k));
  p[0] = Value::integer(collation_code(coll));
  if (k != OrderedSetKind::Mode) p[2] = fraction;
  if (value.is_null()) return;
  p[1] = Value::integer(p[1].is_integer() ? p[1].as_integer() + 1 : 1);
  p.push_back(value);
}

Result<Value> ordered_set_final(OrderedSetKind k, const std::vector<Value>* payload) {
  if (!payload) return Value();
  const std::vector<Value>& p = *payload;
  const size_t head = header_size(k);
  if (p.size() < head || !p[1].is_integer()) return Value();
  const int64_t n = p[1].as_integer();
  const CollationSeq coll = collation_from_code(p[0]);
  if (k == OrderedSetKind::Mode) {
    if (n < 1 || static_cast<uint64_t>(n) > p.size() - head) return Value();
    return ordered_set_mode(std::span(p).subspan(head, static_cast<size_t>(n)), coll);
  }
  if (p[2].is_null() || n <= 0) return Value();
  if (static_cast<uint64_t>(n) > p.size() - head)
    return make_error(NerthError::InternalError(
        fmt::format("percentile: count ({}) exceeds payload length ({})", n, p.size() - head)));
  if (!p[2].is_numeric()) return Value();
  const double fraction = p[2].as_float();
  const auto values = std::span(p).subspan(head, static_cast<size_t>(n));
  if (k == OrderedSetKind::PercentileCont) return ordered_set_percentile_cont(values, fraction);
  return ordered_set_percentile_disc(values, fraction, coll);
}

}  // namespace vantu::core
