// Fuzzes every reader of stored records with arbitrary bytes: column readers, the lazy iterator,
// record comparison, and the array decoder, writer, order and length. Malformed input must come back
// as an error value; decoded values must re-encode into a record that decodes to the same values.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>

#include "engine/types/compare.hpp"
#include "engine/types/record.hpp"
#include "engine/types/record_read.hpp"
#include "engine/vdbe/array.hpp"

using namespace vantu::core;

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> p(data, size);
  size_t count = record::column_count(p);
  auto all = record::values(p);
  (void)record::contains_null(p);
  (void)record::last_value(p);
  for (size_t i = 0; i < count + 1 && i < 64; ++i) {
    auto v = record::value(p, i);
    auto o = record::value_opt(p, i);
    check(v.has_value() == o.has_value());
    if (all && i < all->size()) check(v.has_value() && ValueRef::cmp(*v, (*all)[i]) == 0);
  }
  if (count >= 2) (void)record::two_values(p, 0, count - 1);
  if (count >= 3) (void)record::three_values(p, 0, 1, count - 1);
  (void)record::values_range(p, count / 2, count + 2);
  if (auto it = ValueIterator::new_(p)) {
    (void)it->nth(count / 2);
    (void)it->count_remaining();
  }

  // Round trip: what decodes re-encodes into a record that decodes to the same values.
  if (auto owned = record::values_owned(p)) {
    auto rec = ImmutableRecord::from_values(std::span<const Value>(*owned));
    check(rec.has_value());
    auto again = record::values_owned(rec->get_payload());
    check(again.has_value() && again->size() == owned->size());
    for (size_t i = 0; i < owned->size(); ++i) check((*again)[i] == (*owned)[i]);
  }

  // Comparison against keys taken from the record itself, under every strategy.
  if (all && !all->empty()) {
    std::vector<KeyInfo> keys(all->size());
    for (size_t i = 0; i < keys.size(); ++i) {
      keys[i].sort_order = (data[i % size] & 1) ? SortOrder::Desc : SortOrder::Asc;
      keys[i].collation = (data[i % size] & 2) ? CollationSeq::NoCase() : CollationSeq::Binary();
    }
    IndexInfo info;
    info.key_info = keys;
    info.num_cols = keys.size();
    auto strategy = choose_record_compare(*all, info);
    auto fast = strategy.compare(p, *all, info, 0, std::strong_ordering::greater);
    auto slow = compare_records_generic(p, *all, keys, 0, std::strong_ordering::greater);
    check(fast.has_value() == slow.has_value());
    if (fast) check(*fast == *slow && *fast == std::strong_ordering::greater);
  } else {
    IndexInfo info;
    info.key_info.resize(1);
    info.num_cols = 1;
    Value key = Value::integer(size);
    std::vector<ValueRef> k{key.as_ref()};
    (void)RecordCompare(RecordCompare::Kind::Int).compare(p, k, info, 0, std::strong_ordering::equal);
    Value tkey = Value::from_text("abc");
    std::vector<ValueRef> tk{tkey.as_ref()};
    (void)RecordCompare(RecordCompare::Kind::String).compare(p, tk, info, 0, std::strong_ordering::equal);
    (void)compare_records_generic(p, tk, info.key_info, size % 3, std::strong_ordering::equal);
  }

  // Arrays: the text form of a decodable array parses back to as many elements.
  Value blob = Value::from_blob(p);
  (void)compute_array_length_at_dim(blob, 1 + static_cast<int64_t>(size % 4));
  if (auto text = serialize_array_from_blob(p)) {
    // An infinite element is written "inf", and a text element is written bare when it needs no quotes
    // even if it then reads as a number ("nan", "1e400"): a text form holding a token that reads as an
    // infinite or NaN float is refused by the reader by design. The tokens are looked for in the text
    // form itself, so that those of nested arrays count too.
    bool infinite = false;
    size_t from = 0;
    for (size_t i = 0; i <= text->size(); ++i) {
      if (i < text->size() && (*text)[i] != '{' && (*text)[i] != '}' && (*text)[i] != ',') continue;
      const std::string t = text->substr(from, i - from);
      from = i + 1;
      char* end = nullptr;
      const double d = std::strtod(t.c_str(), &end);
      infinite |= !t.empty() && end == t.c_str() + t.size() && !std::isfinite(d);
    }
    auto parsed = parse_text_array(*text);
    check(infinite || (parsed.has_value() && parsed->size() == all->size()));
  }
  (void)parse_text_array(std::string_view(reinterpret_cast<const char*>(data), size));
  size_t half = size / 2;
  (void)compare_arrays(p.first(half), p.subspan(half));
  return 0;
}
