// Z-sets, rows and deltas (see dbsp.hpp).
//
// The hash of a value list is the version-5 UUID (SHA-1, DNS namespace) of a tagged text form:
// per value "N:" (NULL), "I:" and decimal digits (integer), "F:" and the IEEE-754 bit pattern as an
// unsigned decimal (float, so 1 and 1.0 hash apart), "T:" and the bytes (text, subtype ignored),
// "B:" and lowercase hex (BLOB); one 0x00 byte between consecutive values.
#include "engine/incremental/dbsp.hpp"

#include <openssl/evp.h>

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "engine/assert.hpp"

namespace vantu::core::incremental {

namespace {

constexpr std::array<uint8_t, 16> kDnsNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                   0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

std::array<uint8_t, 16> uuid_v5(std::string_view name) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  VANTU_ASSERT(ctx != nullptr, "SHA-1 context could not be allocated");
  const bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, kDnsNamespace.data(), kDnsNamespace.size()) == 1 &&
                  EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  VANTU_ASSERT(ok && len >= 16, "SHA-1 digest failed");
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), digest, 16);
  out[6] = uint8_t((out[6] & 0x0f) | 0x50);
  out[8] = uint8_t((out[8] & 0x3f) | 0x80);
  return out;
}

void append_value(std::string& out, const Value& v) {
  switch (v.value_type()) {
    case ValueType::Null: out += "N:"; break;
    case ValueType::Integer: fmt::format_to(std::back_inserter(out), "I:{}", v.as_integer()); break;
    case ValueType::Float:
      fmt::format_to(std::back_inserter(out), "F:{}", std::bit_cast<uint64_t>(v.as_float_raw()));
      break;
    case ValueType::Text:
      out += "T:";
      out += v.as_text();
      break;
    case ValueType::Blob:
      out += "B:";
      for (uint8_t b : v.as_blob()) fmt::format_to(std::back_inserter(out), "{:02x}", b);
      break;
    case ValueType::Error: VANTU_ASSERT(false, "an error value in a Z-set row");
  }
}

}  // namespace

std::string Hash128::hash_name(std::span<const Value> values) {
  std::string name;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) name.push_back('\0');
    append_value(name, values[i]);
  }
  return name;
}

Hash128 Hash128::hash_values(std::span<const Value> values) { return Hash128(uuid_v5(hash_name(values))); }

Hash128 Hash128::of_name(std::string_view name) { return Hash128(uuid_v5(name)); }

std::string Hash128::to_uuid_string() const {
  std::string s;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    fmt::format_to(std::back_inserter(s), "{:02x}", bytes_[i]);
  }
  return s;
}

std::string Hash128::debug_string() const { return fmt::format("Hash128 {{ uuid: {} }}", to_uuid_string()); }

size_t Hash128::short_hash() const {
  uint64_t h = 0;
  std::memcpy(&h, bytes_.data(), sizeof h);
  return size_t(h);
}

HashableRow::HashableRow(int64_t rowid, std::vector<Value> values) : rowid_(rowid), values_(std::move(values)) {
  std::vector<Value> keyed;
  keyed.reserve(values_.size() + 1);
  keyed.push_back(Value::integer(rowid_));
  keyed.insert(keyed.end(), values_.begin(), values_.end());
  cached_hash_ = Hash128::hash_values(keyed);
}

bool operator==(const HashableRow& a, const HashableRow& b) {
  if (a.rowid_ != b.rowid_ || a.values_.size() != b.values_.size()) return false;
  for (size_t i = 0; i < a.values_.size(); ++i)
    if (!(a.values_[i] == b.values_[i])) return false;
  return a.cached_hash_ == b.cached_hash_;
}

std::strong_ordering operator<=>(const HashableRow& a, const HashableRow& b) {
  if (auto c = a.rowid_ <=> b.rowid_; c != 0) return c;
  const size_t n = std::min(a.values_.size(), b.values_.size());
  for (size_t i = 0; i < n; ++i) {
    const Value& x = a.values_[i];
    const Value& y = b.values_[i];
    if (auto c = Value::cmp(x, y); c != 0) return c;
    // Numerically equal, 1 and 1.0 are still different rows (SQL shows them differently, and a
    // change from one to the other must reach a view): the integer first.
    if (x.is_float() != y.is_float()) return x.is_float() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return a.values_.size() <=> b.values_.size();
}

std::string HashableRow::debug_string() const {
  std::string vals;
  for (const auto& v : values_) {
    if (!vals.empty()) vals += ", ";
    vals += v.debug_string();
  }
  return fmt::format("HashableRow {{ rowid: {}, values: [{}], cached_hash: {} }}", rowid_, vals,
                     cached_hash_.debug_string());
}

Delta Delta::consolidated() const {
  Delta out;
  const SimpleZSet z = SimpleZSet::from_delta(*this);
  for (const auto& [row, w] : z.entries()) out.changes.emplace_back(row, w);
  return out;
}

SimpleZSet SimpleZSet::from_delta(const Delta& delta) {
  SimpleZSet z;
  for (const auto& [row, w] : delta.changes) {
    auto it = z.entries_.find(row);
    const int64_t sum = (it == z.entries_.end() ? 0 : it->second) + w;
    if (it == z.entries_.end()) {
      if (sum != 0) z.entries_.emplace(row, sum);
    } else if (sum != 0) {
      it->second = sum;
    } else {
      z.entries_.erase(it);
    }
  }
  return z;
}

std::vector<std::pair<HashableRow, int64_t>> SimpleZSet::seek(int64_t key, SeekOp op) const {
  std::optional<int64_t> target;
  for (const auto& [row, w] : entries_) {
    const int64_t id = row.rowid();
    switch (op.kind) {
      case SeekOp::Kind::GE:
        if (op.eq_only ? id == key : (id >= key && !target)) target = id;
        break;
      case SeekOp::Kind::GT:
        if (id > key && !target) target = id;
        break;
      case SeekOp::Kind::LE:
        if (op.eq_only ? id == key : id <= key) target = id;
        break;
      case SeekOp::Kind::LT:
        if (id < key) target = id;
        break;
    }
  }
  std::vector<std::pair<HashableRow, int64_t>> out;
  if (!target) return out;
  for (const auto& [row, w] : entries_)
    if (row.rowid() == *target) out.emplace_back(row, w);
  return out;
}

}  // namespace vantu::core::incremental
