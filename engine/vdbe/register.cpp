// Debug form of registers.
#include "engine/vdbe/register.hpp"

namespace vantu::core {

std::string Register::debug_string() const {
  switch (kind_) {
    case Kind::Value: return "Value(" + value_.debug_string() + ")";
    case Kind::Record: return "Record(" + record_.debug_string() + ")";
    case Kind::Aggregate: return "Aggregate(" + (agg_ ? agg_->debug_string() : std::string("None")) + ")";
  }
  return {};
}

std::strong_ordering compare_with_collation(ValueRef a, ValueRef b, const std::optional<CollationSeq>& collation) {
  if (!collation || !a.is_text() || !b.is_text()) return ValueRef::cmp(a, b);
  return collation->compare_strings(a.as_text(), b.as_text());
}

Result<std::optional<uint64_t>> parse_test_uint(const Register& reg) {
  ValueRef v = reg.get_value();
  if (v.is_null()) return std::optional<uint64_t>();
  if (v.is_integer()) {
    if (v.as_integer() < 0) return std::unexpected(NerthError::InternalError("test_uint: negative value"));
    return std::optional<uint64_t>(static_cast<uint64_t>(v.as_integer()));
  }
  if (!v.is_text()) return std::unexpected(NerthError::InternalError("test_uint: unsupported type"));
  std::string_view t = v.as_text();
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint64_t n = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(n, uint64_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n)) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::unexpected(NerthError::InternalError(fmt::format("test_uint: invalid uint: {}", t)));
  return std::optional<uint64_t>(n);
}

}  // namespace vantu::core
