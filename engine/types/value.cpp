// Owned and borrowed values: storage management, order, equality, text and debug forms, host and
// extension conversions. See value.hpp for the invariants.
#include "engine/types/value.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/ext/types.hpp"
#include "engine/numeric/float_format.hpp"
#include "engine/util/debug_text.hpp"

namespace vantu::core {

namespace {

// Owned byte storage is allocated at exactly the requested length; zero bytes own nothing.
uint8_t* alloc_bytes(size_t n) {
  if (n == 0) return nullptr;
  return std::make_unique_for_overwrite<uint8_t[]>(n).release();
}
void free_bytes(const uint8_t* p) { std::unique_ptr<const uint8_t[]> owner(p); }

uint8_t* copy_bytes(const void* src, size_t n) {
  uint8_t* p = alloc_bytes(n);
  if (n) std::memcpy(p, src, n);
  return p;
}

// A copy of the `n` bytes at `src` in a buffer that replaces one of `room` bytes they outgrow:
// twice as large, up to 4,096 bytes, and never smaller than the copy; `room` becomes its size. Out
// of line, so that the copy into a buffer that holds it keeps its few registers.
[[gnu::noinline]] uint8_t* grown_copy(const uint8_t* src, size_t n, size_t& room) {
  constexpr size_t kGrownRoomMax = 4096;
  room = std::max(n, std::min(2 * room, kGrownRoomMax));
  uint8_t* p = alloc_bytes(room);
  std::memcpy(p, src, n);
  return p;
}

std::string debug_byte_list(std::span<const uint8_t> b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); i++) {
    if (i) out += ", ";
    out += fmt::format("{}", b[i]);
  }
  out += ']';
  return out;
}

int rank(ValueRef v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: return 0;
    case ValueRef::Kind::Numeric: return 1;
    case ValueRef::Kind::Text: return 2;
    case ValueRef::Kind::Blob: return 3;
  }
  return 0;
}

std::strong_ordering cmp_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

}  // namespace

const char* value_type_name(ValueType t) {
  switch (t) {
    case ValueType::Null: return "NULL";
    case ValueType::Integer: return "INT";
    case ValueType::Float: return "REAL";
    case ValueType::Text: return "TEXT";
    case ValueType::Blob: return "BLOB";
    case ValueType::Error: return "ERROR";
  }
  return "ERROR";
}

const char* text_subtype_name(TextSubtype s) { return s == TextSubtype::Json ? "Json" : "Text"; }

// --- Text -------------------------------------------------------------------------------------

Text::Text(std::string_view s, TextSubtype subtype)
    : ptr_(reinterpret_cast<const char*>(copy_bytes(s.data(), s.size()))), len_(s.size()), owned_(true),
      subtype_(subtype) {}

Text Text::from_static(std::string_view s, TextSubtype subtype) {
  Text t;
  t.ptr_ = s.data();
  t.len_ = s.size();
  t.owned_ = false;
  t.subtype_ = subtype;
  return t;
}

Text::Text(const Text& o) : len_(o.len_), owned_(o.owned_), subtype_(o.subtype_) {
  ptr_ = o.owned_ ? reinterpret_cast<const char*>(copy_bytes(o.ptr_, o.len_)) : o.ptr_;
}

Text::Text(Text&& o) noexcept : ptr_(o.ptr_), len_(o.len_), owned_(o.owned_), subtype_(o.subtype_) {
  o.ptr_ = nullptr;
  o.len_ = 0;
  o.owned_ = false;
}

Text& Text::operator=(const Text& o) {
  if (this != &o) *this = Text(o);
  return *this;
}

Text& Text::operator=(Text&& o) noexcept {
  if (this != &o) {
    release();
    ptr_ = o.ptr_;
    len_ = o.len_;
    owned_ = o.owned_;
    subtype_ = o.subtype_;
    o.ptr_ = nullptr;
    o.len_ = 0;
    o.owned_ = false;
  }
  return *this;
}

Text::~Text() { release(); }

void Text::release() {
  if (owned_ && ptr_) free_bytes(reinterpret_cast<const uint8_t*>(ptr_));
  ptr_ = nullptr;
  len_ = 0;
  owned_ = false;
}

std::string Text::debug_string() const {
  std::string out = "Text { value: ";
  append_debug_quoted(out, as_str());
  out += ", subtype: ";
  out += text_subtype_name(subtype_);
  out += " }";
  return out;
}

// --- ValueRef ---------------------------------------------------------------------------------

ValueRef::Kind ValueRef::kind() const {
  switch (tag_) {
    case Tag::Null: return Kind::Null;
    case Tag::Integer:
    case Tag::Float: return Kind::Numeric;
    case Tag::Text: return Kind::Text;
    case Tag::Blob: return Kind::Blob;
  }
  return Kind::Null;
}

Numeric ValueRef::as_numeric() const {
  VANTU_ASSERT(is_numeric(), "value is not a number");
  return tag_ == Tag::Integer ? Numeric::Integer(i_) : Numeric::Float(NonNan::unchecked(f_));
}

Value ValueRef::to_owned() const {
  switch (tag_) {
    case Tag::Null: return Value();
    case Tag::Integer: return Value::integer(i_);
    case Tag::Float: return Value::real(NonNan::unchecked(f_));
    case Tag::Text: return Value::from_text(as_text(), subtype_);
    case Tag::Blob: return Value::from_blob(as_blob());
  }
  return Value();
}

std::strong_ordering ValueRef::cmp(ValueRef a, ValueRef b) {
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra <=> rb;
  switch (ra) {
    case 0: return std::strong_ordering::equal;
    case 1: return Numeric::cmp(a.as_numeric(), b.as_numeric());
    default: return cmp_bytes(a.as_bytes(), b.as_bytes());
  }
}

std::string ValueRef::to_string() const {
  switch (tag_) {
    case Tag::Null: return "NULL";
    case Tag::Integer: return fmt::format("{}", i_);
    case Tag::Float: return format_float_shortest(f_);
    case Tag::Text: return std::string(as_text());
    case Tag::Blob: return utf8_lossy(as_blob());
  }
  return {};
}

std::string ValueRef::debug_string() const {
  switch (tag_) {
    case Tag::Null: return "Null";
    case Tag::Integer: return fmt::format("Integer({})", i_);
    case Tag::Float: return fmt::format("Float({})", format_float_shortest(f_));
    case Tag::Text: {
      std::string_view s = as_text();
      bool truncated = s.size() > 256;
      if (truncated) {
        size_t cut = 256;
        // Never split a UTF-8 sequence: back up over continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
        s = s.substr(0, cut);
      }
      std::string out = "Text { data: ";
      append_debug_quoted(out, s);
      out += fmt::format(", truncated: {} }}", truncated);
      return out;
    }
    case Tag::Blob: {
      auto b = as_blob();
      bool truncated = b.size() > 32;
      return fmt::format("Blob {{ data: {}, truncated: {} }}", debug_byte_list(b.first(std::min<size_t>(b.size(), 32))),
                         truncated);
    }
  }
  return {};
}

ext::types::Value ValueRef::to_ffi() const {
  switch (tag_) {
    case Tag::Null: return ext::types::Value::null();
    case Tag::Integer: return ext::types::Value::from_integer(i_);
    case Tag::Float: return ext::types::Value::from_float(f_);
    case Tag::Text: return ext::types::Value::from_text(std::string(as_text()));
    case Tag::Blob:
      return ext::types::Value::from_blob(std::string_view(reinterpret_cast<const char*>(ptr_), len_));
  }
  return ext::types::Value::null();
}

// --- Value ------------------------------------------------------------------------------------

void Value::free_owned() {
  if (ptr_) free_bytes(ptr_);
}

void Value::copy_owned_from(const Value& o) {
  // The buffer a NULL or a number keeps stays with it: the copy is a NULL or number of its own.
  if (!o.holds_bytes()) {
    ptr_ = nullptr;
    return;
  }
  ptr_ = copy_bytes(o.ptr_, o.len_);
  owned_ = true;
  spare_ = room_of(o.len_);
}

void Value::set_owned_bytes(Tag tag, std::span<const uint8_t> b) {
  uint8_t* p = copy_bytes(b.data(), b.size());  // may throw before anything changes
  release();
  tag_ = tag;
  ptr_ = p;
  len_ = b.size();
  owned_ = p != nullptr;
  spare_ = room_of(b.size());
}

Value Value::from_text(std::string_view s, TextSubtype subtype) {
  Value v;
  v.set_owned_bytes(Tag::Text, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  v.subtype_ = subtype;
  return v;
}

Value Value::from_text(Text t) {
  Value v;
  v.tag_ = Tag::Text;
  v.subtype_ = t.subtype_;
  v.ptr_ = reinterpret_cast<const uint8_t*>(t.ptr_);
  v.len_ = t.len_;
  v.owned_ = t.owned_ && t.ptr_ != nullptr;
  v.spare_ = room_of(t.len_);
  t.ptr_ = nullptr;
  t.len_ = 0;
  t.owned_ = false;
  return v;
}

Value Value::from_static_text(std::string_view s, TextSubtype subtype) {
  Value v;
  v.tag_ = Tag::Text;
  v.subtype_ = subtype;
  v.ptr_ = reinterpret_cast<const uint8_t*>(s.data());
  v.len_ = s.size();
  v.owned_ = false;
  return v;
}

Value Value::from_blob(std::span<const uint8_t> b) {
  Value v;
  v.set_owned_bytes(Tag::Blob, b);
  return v;
}

Value Value::zero_blob(size_t n) {
  Value v;
  v.tag_ = Tag::Blob;
  if (n) {
    auto p = std::make_unique<uint8_t[]>(n);
    v.ptr_ = p.release();
    v.owned_ = true;
    v.spare_ = room_of(n);
  }
  v.len_ = n;
  return v;
}

Result<Value> Value::try_from_text(std::string_view s, TextSubtype subtype) {
  try {
    return from_text(s, subtype);
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
}

Result<Value> Value::try_from_blob(std::span<const uint8_t> b) {
  try {
    return from_blob(b);
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
}

Value& Value::assign_owned(const Value& o) {
  if (this == &o) return *this;
  // An owned buffer at least as long takes the copy in place: a register copied into on every row
  // allocates once, not per row.
  if (o.owned_ && owned_ && o.holds_bytes() && owned_room() >= o.len_ && o.len_ > 0) {
    std::memcpy(const_cast<uint8_t*>(ptr_), o.ptr_, o.len_);
    tag_ = o.tag_;
    subtype_ = o.subtype_;
    len_ = o.len_;
    return *this;
  }
  // One it outgrows is replaced by one of twice its room, up to a page's worth (and never less than
  // the copy): a register copied into with slightly longer values row after row allocates now
  // and then, not for each row.
  if (o.owned_ && owned_ && o.holds_bytes() && o.len_ > owned_room()) {
    size_t room = owned_room();
    uint8_t* p = grown_copy(o.ptr_, o.len_, room);  // may throw before anything changes
    free_owned();
    ptr_ = p;
    spare_ = room_of(room);
    tag_ = o.tag_;
    subtype_ = o.subtype_;
    len_ = o.len_;
    return *this;
  }
  *this = Value(o);
  return *this;
}

Result<void> Value::assign_text_allocating(std::string_view s, TextSubtype subtype) {
  try {
    set_owned_bytes(Tag::Text, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    subtype_ = subtype;
    return {};
  } catch (const std::bad_alloc&) {
    release();
    tag_ = Tag::Null;
    return make_error(NerthError::OutOfMemory());
  }
}

Result<void> Value::assign_text_concat(std::string_view a, std::string_view b, TextSubtype subtype) {
  const size_t total = a.size() + b.size();
  const auto lies_in = [](std::string_view part, const uint8_t* buf, size_t room) {
    const auto p = reinterpret_cast<uintptr_t>(part.data());
    const auto start = reinterpret_cast<uintptr_t>(buf);
    return !part.empty() && p < start + room && p + part.size() > start;
  };
  if (own_buffer_fits(total)) {
    auto* buf = const_cast<uint8_t*>(ptr_);
    const size_t room = owned_room();
    const bool a_at_start = !a.empty() && reinterpret_cast<const uint8_t*>(a.data()) == buf;
    if ((a_at_start || !lies_in(a, buf, room)) && !lies_in(b, buf, room)) {
      if (!a_at_start && !a.empty()) std::memcpy(buf, a.data(), a.size());
      if (!b.empty()) std::memcpy(buf + a.size(), b.data(), b.size());
      tag_ = Tag::Text;
      len_ = total;
      subtype_ = subtype;
      return {};
    }
  }
  if (total == 0) return assign_text(std::string_view(), subtype);
  // A quarter more, at least 16 bytes more, in whole 16-byte steps.
  const size_t room = total > (SIZE_MAX >> 2) ? total : (total + std::max<size_t>(total / 4, 16) + 15) & ~size_t{15};
  uint8_t* p = nullptr;
  try {
    p = alloc_bytes(room);
  } catch (const std::bad_alloc&) {
    release();
    tag_ = Tag::Null;
    return make_error(NerthError::OutOfMemory());
  }
  if (!a.empty()) std::memcpy(p, a.data(), a.size());
  if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
  release();
  tag_ = Tag::Text;
  subtype_ = subtype;
  ptr_ = p;
  len_ = total;
  owned_ = true;
  spare_ = room_of(room);
  return {};
}

Result<void> Value::assign_blob_allocating(std::span<const uint8_t> b) {
  try {
    set_owned_bytes(Tag::Blob, b);
    subtype_ = TextSubtype::Text;
    return {};
  } catch (const std::bad_alloc&) {
    release();
    tag_ = Tag::Null;
    return make_error(NerthError::OutOfMemory());
  }
}

Value::Kind Value::kind() const { return static_cast<Kind>(as_ref().kind()); }
ValueType Value::value_type() const { return as_ref().value_type(); }
Numeric Value::as_numeric() const { return as_ref().as_numeric(); }

double Value::as_float() const {
  VANTU_ASSERT(is_numeric(), "as_float must be called only for Value::Numeric");
  return tag_ == Tag::Integer ? static_cast<double>(i_) : f_;
}

std::span<uint8_t> Value::bytes_mut() {
  if ((tag_ == Tag::Text || tag_ == Tag::Blob) && owned_) return {const_cast<uint8_t*>(ptr_), len_};
  return {};
}

Text Value::to_text() const {
  VANTU_ASSERT(tag_ == Tag::Text, "value is not a text");
  if (!owned_) return Text::from_static(as_text(), subtype_);
  return Text(as_text(), subtype_);
}

std::string Value::to_string() const {
  switch (tag_) {
    case Tag::Null: return {};
    case Tag::Float: return format_float(f_);
    default: return as_ref().to_string();
  }
}

std::string Value::debug_string() const {
  switch (tag_) {
    case Tag::Null: return "Null";
    case Tag::Integer:
    case Tag::Float: return "Numeric(" + as_numeric().debug_string() + ")";
    case Tag::Text: return "Text(" + to_text().debug_string() + ")";
    case Tag::Blob: return "Blob(" + debug_byte_list(as_blob()) + ")";
  }
  return {};
}

ext::types::Value Value::to_ffi() const { return as_ref().to_ffi(); }

Result<Value> Value::from_ffi_ref(const ext::types::Value& v) {
  using K = ext::types::ValueType;
  switch (v.value_type) {
    case K::Null: return Value();
    case K::Integer: {
      auto i = v.to_integer();
      return i ? Value::integer(*i) : Value();
    }
    case K::Float: {
      auto f = v.to_float();
      return f ? Value::from_f64(*f) : Value();
    }
    case K::Text: {
      const ext::types::TextValue* t = v.text_record();
      if (!t) return Value();
      TextSubtype st = t->subtype != 0 ? TextSubtype::Json : TextSubtype::Text;
      if (!t->text || t->len == 0) return Value::from_text(std::string_view(), st);
      return Value::from_text(std::string_view(t->text, t->len), st);
    }
    case K::Blob: {
      auto b = v.to_blob();
      return b ? Value::from_blob(*b) : Value();
    }
    case K::Error: {
      auto d = v.to_error_details();
      if (!d) return Value();
      if (d->second) return make_error(NerthError::ExtensionError(*d->second));
      const char* text = ext::types::result_code_text(d->first);
      return make_error(NerthError::ExtensionError(text ? text : "Unknown"));
    }
  }
  return Value();
}

std::string debug_string(size_t index, const Value& v) { return fmt::format("({}, {})", index, v.debug_string()); }

Result<int64_t> FromValue<int64_t>::from_sql(Value v) {
  if (v.is_null()) return make_error(NerthError::NullValue());
  if (v.is_integer()) return v.as_integer();
  return make_error(NerthError::InvalidColumnType());
}

Result<std::string> FromValue<std::string>::from_sql(Value v) {
  if (v.is_null()) return make_error(NerthError::NullValue());
  if (v.is_text()) return std::string(v.as_text());
  return make_error(NerthError::InvalidColumnType());
}

// UTF-8 validation follows the table of well-formed byte sequences. Returns the length of the
// well-formed sequence at b[i], or 0 with *bad set to the length of its maximal invalid subpart.
namespace {
size_t utf8_sequence(std::span<const uint8_t> b, size_t i, size_t* bad) {
  uint8_t c = b[i];
  if (c < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) { need = 2; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) { need = 3; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) { need = 3; hi = 0x8F; }
  else {
    *bad = 1;
    return 0;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; k++, j++) {
    uint8_t lim_lo = k == 0 ? lo : 0x80, lim_hi = k == 0 ? hi : 0xBF;
    if (j >= b.size() || b[j] < lim_lo || b[j] > lim_hi) {
      *bad = j - i;
      return 0;
    }
  }
  return need + 1;
}
}  // namespace

bool is_valid_utf8(std::span<const uint8_t> b) {
  size_t i = 0, bad = 0;
  while (i < b.size()) {
    size_t n = utf8_sequence(b, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0, bad = 0;
  while (i < b.size()) {
    size_t n = utf8_sequence(b, i, &bad);
    if (n) {
      out.append(reinterpret_cast<const char*>(b.data() + i), n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

}  // namespace vantu::core
