// Sort-key comparison and the built-in sort comparators.
#include "engine/vdbe/sorter/sort_key.hpp"
#include "engine/vdbe/sorter/sort_prefix.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"
#include "engine/types/record.hpp"
#include "engine/types/record_read.hpp"
#include "engine/vdbe/array.hpp"

namespace vantu::core {

namespace {

// ---- Exact decimals for NumericLt -----------------------------------------------------------------

// A finite decimal number: (-1)^neg × 0.d1d2… × 10^exp, with no leading or trailing zero digit;
// zero has no digits.
struct Decimal {
  bool neg = false;
  std::string digits;
  int64_t exp = 0;
};

// Decimal syntax: [+-] digits [. digits] [(e|E) [+-] digits], at least one mantissa digit.
std::optional<Decimal> parse_decimal(std::string_view s) {
  size_t i = 0;
  Decimal d;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.neg = s[i++] == '-';
  std::string mant;
  int64_t point = -1;
  bool any = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      mant.push_back(c);
      any = true;
    } else if (c == '.' && point < 0) {
      point = static_cast<int64_t>(mant.size());
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  if (point < 0) point = static_cast<int64_t>(mant.size());
  int64_t e = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    bool edig = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      edig = true;
      if (e < 1'000'000'000) e = e * 10 + (s[i] - '0');
    }
    if (!edig) return std::nullopt;
    if (eneg) e = -e;
  }
  if (i != s.size()) return std::nullopt;
  size_t lead = 0;
  while (lead < mant.size() && mant[lead] == '0') ++lead;
  if (lead == mant.size()) return Decimal{};  // zero
  size_t end = mant.size();
  while (mant[end - 1] == '0') --end;
  d.digits = mant.substr(lead, end - lead);
  d.exp = point - static_cast<int64_t>(lead) + e;
  return d;
}

std::optional<Decimal> to_decimal(ValueRef v) {
  if (v.is_integer()) return parse_decimal(fmt::format("{}", v.as_integer()));
  if (v.is_float()) {
    double f = v.as_float_raw();
    if (!std::isfinite(f)) return std::nullopt;
    return parse_decimal(fmt::format("{}", f));
  }
  if (v.is_text()) return parse_decimal(v.as_text());
  return std::nullopt;
}

std::strong_ordering compare_decimal(const Decimal& a, const Decimal& b) {
  bool az = a.digits.empty(), bz = b.digits.empty();
  if (az && bz) return std::strong_ordering::equal;
  int sa = az ? 0 : (a.neg ? -1 : 1), sb = bz ? 0 : (b.neg ? -1 : 1);
  if (sa != sb) return sa <=> sb;
  std::strong_ordering mag = a.exp != b.exp ? a.exp <=> b.exp : a.digits.compare(b.digits) <=> 0;
  return sa < 0 ? 0 <=> mag : mag;
}

// ---- The other built-ins --------------------------------------------------------------------------

// A text's characters in reverse order (UTF-8 sequences kept whole); other values give "".
std::string reverse_str(ValueRef v) {
  if (!v.is_text()) return {};
  std::string_view s = v.as_text();
  std::string out;
  out.reserve(s.size());
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    out.append(s.substr(start, end - start));
    end = start;
  }
  return out;
}

std::optional<uint64_t> to_u64(ValueRef v) {
  if (v.is_integer()) return v.as_integer() >= 0 ? std::optional<uint64_t>(uint64_t(v.as_integer())) : std::nullopt;
  if (!v.is_text()) return std::nullopt;
  std::string_view s = v.as_text();
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Result<std::strong_ordering> array_lt(ValueRef a, ValueRef b) {
  if (b.is_text()) {
    if (!a.is_text()) return ValueRef::cmp(a, b);
    auto ea = parse_text_array(a.as_text());
    auto eb = parse_text_array(b.as_text());
    if (!ea || !eb) return ValueRef::cmp(a, b);
    ImmutableRecord ra = TRY(ImmutableRecord::from_values(std::span<const Value>(*ea)));
    ImmutableRecord rb = TRY(ImmutableRecord::from_values(std::span<const Value>(*eb)));
    auto r = compare_arrays(ra.get_payload(), rb.get_payload());
    return r ? *r : std::strong_ordering::equal;
  }
  if (b.is_blob() && a.is_blob()) {
    auto r = compare_arrays(a.as_blob(), b.as_blob());
    return r ? *r : std::strong_ordering::equal;
  }
  return ValueRef::cmp(a, b);
}

}  // namespace

Result<SortComparator> make_sort_comparator(SortComparatorType type) {
  SortComparatorFn inner;
  switch (type.kind()) {
    case SortComparatorType::Kind::NumericLt:
      inner = [](ValueRef a, ValueRef b) -> Result<std::strong_ordering> {
        auto da = to_decimal(a), db = to_decimal(b);
        if (da && db) return compare_decimal(*da, *db);
        return ValueRef::cmp(a, b);
      };
      break;
    case SortComparatorType::Kind::StringReverse:
      inner = [](ValueRef a, ValueRef b) -> Result<std::strong_ordering> {
        return compare_binary(reverse_str(a), reverse_str(b));
      };
      break;
    case SortComparatorType::Kind::TestUintLt:
      inner = [](ValueRef a, ValueRef b) -> Result<std::strong_ordering> {
        auto ua = to_u64(a), ub = to_u64(b);
        if (ua && ub) return *ua <=> *ub;
        return ValueRef::cmp(a, b);
      };
      break;
    case SortComparatorType::Kind::ArrayLt: inner = array_lt; break;
  }
  // NULL handling shared by every built-in: NULL first, two NULLs equal.
  return std::make_shared<const SortComparatorFn>(
      [inner = std::move(inner)](ValueRef a, ValueRef b) -> Result<std::strong_ordering> {
        if (a.is_null()) return b.is_null() ? std::strong_ordering::equal : std::strong_ordering::less;
        if (b.is_null()) return std::strong_ordering::greater;
        return inner(a, b);
      });
}

uint64_t sort_key_prefix(ValueRef v, const KeyInfo& info, bool has_comparator) {
  if (has_comparator) return 0;
  if (v.is_null()) return null_prefix(info);
  if (v.is_numeric())
    return directed_prefix(number_prefix(v.is_integer() ? static_cast<double>(v.as_integer()) : v.as_float_raw()), info);
  const bool text = v.is_text();
  const std::span<const uint8_t> b = v.as_bytes();
  return directed_prefix(
      bytes_prefix(text, b.data(), b.size(), !text || info.collation.kind() == CollationSeq::Kind::Binary), info);
}

std::strong_ordering compare_sort_column(ValueRef a, ValueRef b, const KeyInfo& info, const SortComparator* cmp) {
  std::strong_ordering o = std::strong_ordering::equal;
  if (cmp == nullptr && a.is_integer() && b.is_integer()) {
    o = a.as_integer() <=> b.as_integer();
  } else if (cmp != nullptr) {
    auto r = (**cmp)(a, b);
    VANTU_ASSERT(r.has_value(), "Memory allocation failed here");
    o = *r;
  } else if (a.is_text() && b.is_text()) {
    o = compare_text(info.collation, a.as_text(), b.as_text());
  } else {
    o = ValueRef::cmp(a, b);
  }
  if (o == 0) return o;
  if ((a.is_null() || b.is_null()) && info.nulls_order) return *info.nulls_order == NullsOrder::First ? o : 0 <=> o;
  return apply_sort_order(o, info.sort_order);
}

std::strong_ordering compare_sort_keys(std::span<const ValueRef> a, std::span<const ValueRef> b,
                                       std::span<const KeyInfo> infos, const SortComparators& comparators) {
  size_t n = std::min({a.size(), b.size(), infos.size()});
  for (size_t i = 0; i < n; ++i) {
    const SortComparator* cmp = i < comparators.size() && comparators[i] ? &*comparators[i] : nullptr;
    auto o = compare_sort_column(a[i], b[i], infos[i], cmp);
    if (o != 0) return o;
  }
  return std::strong_ordering::equal;
}

Result<void> decode_sort_key(std::span<const uint8_t> record, size_t count, std::vector<ValueRef>& out, bool lenient,
                             std::optional<NerthError>& column_error) {
  out.clear();
  uint64_t header_size = 0;
  size_t n = read_varint_raw(record.data(), record.size(), &header_size);
  if (n == 0) return make_error(corrupt("Invalid varint"));
  if (header_size < n || header_size > record.size())
    return make_error(corrupt("Payload too small for indicated header size"));
  size_t hpos = n;
  size_t body = static_cast<size_t>(header_size);
  auto fail = [&](NerthError e) -> Result<void> {
    if (!lenient) return make_error(std::move(e));
    column_error = std::move(e);
    return {};
  };
  for (size_t i = 0; i < count; ++i) {
    if (hpos >= header_size) return fail(corrupt("Not enough columns in record"));
    uint64_t st = 0;
    size_t k = read_varint_raw(record.data() + hpos, static_cast<size_t>(header_size) - hpos, &st);
    if (k == 0) return fail(corrupt("Invalid varint"));
    hpos += k;
    auto v = read_value_serial_type(record.subspan(std::min(body, record.size())), st);
    if (!v) return fail(std::move(v).error());
    out.push_back(v->first);
    body += v->second;
  }
  return {};
}

}  // namespace vantu::core
