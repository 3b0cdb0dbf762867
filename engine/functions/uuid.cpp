// UUID generation, text forms and the UUID SQL function bodies (see uuid.hpp).
#include "engine/functions/uuid.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "engine/assert.hpp"
#include "engine/numeric/str_to_number.hpp"

namespace vantu::core::uuid {
namespace {

constexpr uint64_t kCounterBits = 42;
constexpr uint64_t kCounterMask = (uint64_t{1} << kCounterBits) - 1;

void random_bytes(void* out, size_t n) {
  static const int ok = sodium_init();
  VANTU_ASSERT(ok >= 0, "libsodium failed to initialise");
  randombytes_buf(out, n);
}

// A fresh counter: 41 random bits, the top one of the 42 zero, leaving room to count up.
uint64_t fresh_counter() {
  uint64_t r = 0;
  random_bytes(&r, sizeof r);
  return r & (kCounterMask >> 1);
}

Uuid build_v7(uint64_t ms, uint64_t counter) {
  Uuid u{};
  for (int i = 0; i < 6; ++i) u[i] = uint8_t(ms >> (40 - 8 * i));
  // 12 counter bits after the version nibble, then the variant and 30 more.
  u[6] = uint8_t(0x70 | ((counter >> 38) & 0x0f));
  u[7] = uint8_t(counter >> 30);
  u[8] = uint8_t(0x80 | ((counter >> 24) & 0x3f));
  u[9] = uint8_t(counter >> 16);
  u[10] = uint8_t(counter >> 8);
  u[11] = uint8_t(counter);
  random_bytes(u.data() + 12, 4);
  return u;
}

int64_t clock_unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Value text_value(const Uuid& u) { return Value::from_text(to_text(u)); }
Value blob_value(const Uuid& u) { return Value::from_blob(u); }

NerthError wrong_count(const char* name) {
  return NerthError::ExtensionError(std::string("wrong number of arguments to function ") + name + "()");
}

}  // namespace

Uuid make_v4() {
  Uuid u;
  random_bytes(u.data(), u.size());
  u[6] = uint8_t(0x40 | (u[6] & 0x0f));
  u[8] = uint8_t(0x80 | (u[8] & 0x3f));
  return u;
}

Uuid make_v7_at(int64_t unix_ms) { return build_v7(uint64_t(unix_ms) & 0xffffffffffffull, fresh_counter()); }

Uuid make_v7_now() {
  struct Last {
    std::mutex mu;
    uint64_t ms = 0;
    uint64_t counter = 0;
    bool any = false;
  };
  static Last last;
  int64_t now = clock_unix_ms();
  uint64_t ms = now < 0 ? 0 : uint64_t(now) & 0xffffffffffffull;
  std::lock_guard lock(last.mu);
  uint64_t counter;
  if (last.any && ms <= last.ms) {
    ms = last.ms;
    counter = last.counter + 1;
    if (counter > kCounterMask) {
      ms = last.ms + 1;
      counter = fresh_counter();
    }
  } else {
    counter = fresh_counter();
  }
  last.ms = ms;
  last.counter = counter;
  last.any = true;
  return build_v7(ms, counter);
}

std::string to_text(const Uuid& u) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[u[i] >> 4]);
    s.push_back(kHex[u[i] & 15]);
  }
  return s;
}

std::optional<Uuid> parse(std::string_view t) {
  bool hyphens;
  if (t.size() == 32) {
    hyphens = false;
  } else if (t.size() == 36) {
    hyphens = true;
  } else if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    t = t.substr(1, 36);
    hyphens = true;
  } else if (t.size() == 45 && t.starts_with("urn:uuid:")) {
    t = t.substr(9);
    hyphens = true;
  } else {
    return std::nullopt;
  }
  Uuid u{};
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (t[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hex_value(t[pos]), lo = hex_value(t[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u[i] = uint8_t(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

int64_t timestamp_ms(const Uuid& u) {
  int64_t v = 0;
  for (int i = 0; i < 6; ++i) v = v << 8 | u[i];
  return v;
}

Result<Value> uuid4_str(std::span<const Value>) { return text_value(make_v4()); }
Result<Value> uuid4_blob(std::span<const Value>) { return blob_value(make_v4()); }

Result<Value> uuid7(std::span<const Value> args) {
  if (args.empty()) return blob_value(make_v7_now());
  if (!args[0].is_integer()) return Value::null();
  // Seconds to milliseconds wraps for times no UUID can hold; only the low 48 bits are kept anyway.
  return blob_value(make_v7_at(int64_t(uint64_t(args[0].as_integer()) * 1000u)));
}

Result<Value> uuid7_str(std::span<const Value> args) {
  if (args.empty()) return text_value(make_v7_now());
  const Value& a = args[0];
  int64_t secs;
  if (a.is_integer()) {
    secs = a.as_integer();
  } else if (a.is_text()) {
    std::optional<int64_t> v = parse_i64_exact(a.as_text());
    if (!v) return std::unexpected(NerthError::ExtensionError("Invalid Argument"));
    if (*v < 1) return std::unexpected(NerthError::ExtensionError("Invalid timestamp"));
    secs = *v;
  } else {
    return std::unexpected(NerthError::ExtensionError("Invalid Argument"));
  }
  return text_value(make_v7_at(int64_t(uint64_t(secs) * 1000u)));
}

Result<Value> uuid7_ts(std::span<const Value> args) {
  if (args.empty()) return std::unexpected(wrong_count("uuid7_timestamp_ms"));
  const Value& a = args[0];
  std::optional<Uuid> u;
  if (a.is_text()) {
    u = parse(a.as_text());
  } else if (a.is_blob() && a.as_blob().size() == 16) {
    u.emplace();
    std::copy_n(a.as_blob().begin(), 16, u->begin());
  }
  if (!u) return Value::null();
  return Value::integer(timestamp_ms(*u));
}

Result<Value> uuid_str(std::span<const Value> args) {
  if (args.empty()) return std::unexpected(wrong_count("uuid_str"));
  const Value& a = args[0];
  if (!a.is_blob() || a.as_blob().size() != 16) return Value::null();
  Uuid u;
  std::copy_n(a.as_blob().begin(), 16, u.begin());
  return text_value(u);
}

Result<Value> uuid_blob(std::span<const Value> args) {
  if (args.empty()) return std::unexpected(wrong_count("uuid_blob"));
  const Value& a = args[0];
  if (!a.is_text()) return Value::null();
  std::optional<Uuid> u = parse(a.as_text());
  if (!u) return Value::null();
  return blob_value(*u);
}

}  // namespace vantu::core::uuid
