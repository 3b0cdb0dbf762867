// The engine's values: the owned `Value` held by registers, functions and rows, the borrowed view
// `ValueRef` through which records and registers are read without copying, the text value `Text`
// with its subtype, and the kind names `ValueType`.
//
// Invariants:
//   1. A float inside a value is never NaN: every constructor from a double maps NaN to NULL.
//   2. An owned text or blob owns a buffer of at least `len` bytes (empty ones own nothing); a text
//      that refers to a constant owns nothing and is copied by reference. A NULL or a number may own
//      the buffer of the text or blob it held (`assign_null_keeping_buffer`,
//      `assign_number_keeping_buffer`): it reads as every NULL or number does, and its copies own
//      nothing.
//   3. Order and equality treat text as bytes and ignore the subtype; NULL < numbers < text < blob.
//   4. `ValueRef` is trivially copyable and valid only while what it borrows from lives.
// Values own their bytes and may move between threads; nothing here is shared or locked.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assert.hpp"
#include "engine/error.hpp"
#include "engine/numeric/numeric.hpp"

namespace vantu::ext::types {
class Value;
}

namespace vantu::core {

enum class TextSubtype : uint8_t { Text, Json };

// The kind of a value; `Error` is a kind no engine value has (it names extension error values).
enum class ValueType : uint8_t { Null, Integer, Float, Text, Blob, Error };
// "NULL", "INT", "REAL", "TEXT", "BLOB", "ERROR".
const char* value_type_name(ValueType t);

const char* text_subtype_name(TextSubtype s);

class Value;

// A text value: UTF-8 characters (not checked), owned or referring to a constant, and a subtype.
class Text {
 public:
  Text() = default;
  // Copies the characters.
  explicit Text(std::string_view s, TextSubtype subtype = TextSubtype::Text);
  // Refers to characters that live as long as the program; allocates nothing, nor do its copies.
  static Text from_static(std::string_view s, TextSubtype subtype = TextSubtype::Text);
  static Text json(std::string_view s) { return Text(s, TextSubtype::Json); }

  Text(const Text& o);
  Text(Text&& o) noexcept;
  Text& operator=(const Text& o);
  Text& operator=(Text&& o) noexcept;
  ~Text();

  std::string_view as_str() const { return {ptr_, len_}; }
  std::string_view value() const { return as_str(); }
  size_t len() const { return len_; }
  TextSubtype subtype() const { return subtype_; }
  void set_subtype(TextSubtype s) { subtype_ = s; }
  bool is_json() const { return subtype_ == TextSubtype::Json; }

  // The display form: the characters.
  std::string to_string() const { return std::string(as_str()); }
  // Text { value: "abc", subtype: Text }
  std::string debug_string() const;

  friend bool operator==(const Text& a, const Text& b) { return a.as_str() == b.as_str(); }

 private:
  friend class Value;
  void release();
  const char* ptr_ = nullptr;
  size_t len_ = 0;
  bool owned_ = false;
  TextSubtype subtype_ = TextSubtype::Text;
};

// A borrowed view of a value.
class ValueRef {
 public:
  enum class Kind : uint8_t { Null, Numeric, Text, Blob };

  constexpr ValueRef() = default;
  static constexpr ValueRef null() { return ValueRef(); }
  static ValueRef numeric(Numeric n) {
    ValueRef r;
    r.tag_ = n.is_integer() ? Tag::Integer : Tag::Float;
    if (n.is_integer()) r.i_ = n.as_integer(); else r.f_ = n.as_float_raw();
    return r;
  }
  static ValueRef integer(int64_t i) { return numeric(Numeric::Integer(i)); }
  static ValueRef real(NonNan f) { return numeric(Numeric::Float(f)); }
  // NaN gives NULL.
  static ValueRef from_f64(double f) { return std::isnan(f) ? null() : real(NonNan::unchecked(f)); }
  static ValueRef text(std::string_view s, TextSubtype subtype = TextSubtype::Text) {
    ValueRef r;
    r.tag_ = Tag::Text;
    r.subtype_ = subtype;
    r.ptr_ = reinterpret_cast<const uint8_t*>(s.data());
    r.len_ = s.size();
    return r;
  }
  static ValueRef blob(std::span<const uint8_t> b) {
    ValueRef r;
    r.tag_ = Tag::Blob;
    r.ptr_ = b.data();
    r.len_ = b.size();
    return r;
  }

  Kind kind() const;
  // The tags are listed in ValueType's order.
  VANTU_HOT ValueType value_type() const { return static_cast<ValueType>(tag_); }
  bool is_null() const { return tag_ == Tag::Null; }
  bool is_numeric() const { return tag_ == Tag::Integer || tag_ == Tag::Float; }
  bool is_integer() const { return tag_ == Tag::Integer; }
  bool is_float() const { return tag_ == Tag::Float; }
  bool is_text() const { return tag_ == Tag::Text; }
  bool is_blob() const { return tag_ == Tag::Blob; }

  // Payload accessors: calling one on the wrong kind is a programming error.
  Numeric as_numeric() const;
  int64_t as_integer() const { return i_; }
  double as_float_raw() const { return f_; }
  std::string_view as_text() const { return {reinterpret_cast<const char*>(ptr_), len_}; }
  TextSubtype subtype() const { return subtype_; }
  std::span<const uint8_t> as_blob() const { return {ptr_, len_}; }
  // The characters of a text or the bytes of a blob (empty for other kinds).
  std::span<const uint8_t> as_bytes() const {
    return (tag_ == Tag::Text || tag_ == Tag::Blob) ? std::span<const uint8_t>(ptr_, len_) : std::span<const uint8_t>();
  }

  // An owned copy: text and blob bytes copied into storage of exactly their length.
  Value to_owned() const;

  // Total order and equality of values.
  static std::strong_ordering cmp(ValueRef a, ValueRef b);
  friend std::strong_ordering operator<=>(ValueRef a, ValueRef b) { return cmp(a, b); }
  friend bool operator==(ValueRef a, ValueRef b) { return cmp(a, b) == 0; }

  // Borrowed display: "NULL", digits, shortest float with a point ("1.0", "1e16", "1.5e-5", "inf"),
  // text as is, blob as UTF-8 with replacement.
  std::string to_string() const;
  // Null, Integer(5), Float(2.5), Text { data: "..", truncated: false }, Blob { data: [..], truncated: false }
  std::string debug_string() const;

  ext::types::Value to_ffi() const;

 private:
  friend class Value;
  enum class Tag : uint8_t { Null, Integer, Float, Text, Blob };
  // Whether the content is a text or blob, whose bytes an owned buffer holds (a NULL's or a number's
  // owned buffer holds nothing of its value).
  bool holds_bytes() const { return tag_ == Tag::Text || tag_ == Tag::Blob; }
  static_assert(static_cast<int>(Tag::Blob) == static_cast<int>(ValueType::Blob) &&
                static_cast<int>(Tag::Text) == static_cast<int>(ValueType::Text) &&
                static_cast<int>(Tag::Float) == static_cast<int>(ValueType::Float) &&
                static_cast<int>(Tag::Integer) == static_cast<int>(ValueType::Integer));
  Tag tag_ = Tag::Null;
  TextSubtype subtype_ = TextSubtype::Text;
  union {
    int64_t i_ = 0;
    double f_;
    size_t len_;
  };
  const uint8_t* ptr_ = nullptr;
};

// An owned SQL value.
class Value {
 public:
  enum class Kind : uint8_t { Null, Numeric, Text, Blob };

  Value() = default;
  static Value null() { return Value(); }
  static Value numeric(Numeric n) {
    Value v;
    v.tag_ = n.is_integer() ? Tag::Integer : Tag::Float;
    if (n.is_integer()) v.i_ = n.as_integer(); else v.f_ = n.as_float_raw();
    return v;
  }
  static Value integer(int64_t i) { return numeric(Numeric::Integer(i)); }
  static Value real(NonNan f) { return numeric(Numeric::Float(f)); }
  // NaN gives NULL.
  static Value from_f64(double f) { return std::isnan(f) ? Value() : real(NonNan::unchecked(f)); }
  // Copies the characters.
  static Value from_text(std::string_view s, TextSubtype subtype = TextSubtype::Text);
  // Takes the text's storage (or its constant reference).
  static Value from_text(Text t);
  // Refers to characters that live as long as the program.
  static Value from_static_text(std::string_view s, TextSubtype subtype = TextSubtype::Text);
  static Value from_blob(std::span<const uint8_t> b);
  // A blob of n zero bytes, to be filled through blob_mut().
  static Value zero_blob(size_t n);
  // As from_text/from_blob, but an allocation failure is OutOfMemory instead of ending the process.
  static Result<Value> try_from_text(std::string_view s, TextSubtype subtype = TextSubtype::Text);
  static Result<Value> try_from_blob(std::span<const uint8_t> b);

  // NULLs, numbers and constant texts copy as plain fields; only owned bytes go out of line.
  VANTU_HOT Value(const Value& o) : tag_(o.tag_), subtype_(o.subtype_), owned_(false), i_(o.i_), ptr_(o.ptr_) {
    if (o.owned_) copy_owned_from(o);
  }
  VANTU_HOT Value(Value&& o) noexcept
      : tag_(o.tag_), subtype_(o.subtype_), owned_(o.owned_), spare_(o.spare_), i_(o.i_), ptr_(o.ptr_) {
    o.tag_ = Tag::Null;
    o.owned_ = false;
    o.ptr_ = nullptr;
    o.i_ = 0;
  }
  VANTU_HOT Value& operator=(const Value& o) {
    if (!owned_ && !o.owned_) {
      tag_ = o.tag_;
      subtype_ = o.subtype_;
      i_ = o.i_;
      ptr_ = o.ptr_;
      return *this;
    }
    return assign_owned(o);
  }
  VANTU_HOT Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      tag_ = o.tag_;
      subtype_ = o.subtype_;
      owned_ = o.owned_;
      spare_ = o.spare_;
      i_ = o.i_;
      ptr_ = o.ptr_;
      o.tag_ = Tag::Null;
      o.owned_ = false;
      o.ptr_ = nullptr;
      o.i_ = 0;
    }
    return *this;
  }
  VANTU_HOT ~Value() { release(); }

  // Replace the content with a text or blob copy, reusing this value's own buffer when it is owned
  // and at least as long; an allocation failure leaves NULL and reports OutOfMemory. The reuse is
  // inline: it is every column read of a text or blob into a register that read one before.
  VANTU_HOT Result<void> assign_text(std::string_view s, TextSubtype subtype = TextSubtype::Text) {
    if (own_buffer_fits(s.size())) [[likely]] {
      std::memmove(const_cast<uint8_t*>(ptr_), s.data(), s.size());
      tag_ = Tag::Text;
      len_ = s.size();
      subtype_ = subtype;
      return {};
    }
    return assign_text_allocating(s, subtype);
  }
  // Replace the content with the text `a` followed by `b`. They are written into this value's own
  // buffer when it holds them and neither lies in it (but `a` standing at its start, left as it
  // is); otherwise into a new buffer with room for the text to grow, so that a register given a
  // slightly longer text on each row allocates now and then, not each time. An allocation failure
  // leaves NULL and reports OutOfMemory.
  Result<void> assign_text_concat(std::string_view a, std::string_view b, TextSubtype subtype = TextSubtype::Text);
  VANTU_HOT Result<void> assign_blob(std::span<const uint8_t> b) {
    if (own_buffer_fits(b.size())) [[likely]] {
      std::memmove(const_cast<uint8_t*>(ptr_), b.data(), b.size());
      tag_ = Tag::Blob;
      len_ = b.size();
      subtype_ = TextSubtype::Text;
      return {};
    }
    return assign_blob_allocating(b);
  }
  // Replace the content with a copy of `v`, a text or blob into this value's own buffer when it is
  // long enough (so a value given a column row after row does not allocate for each row); an
  // allocation failure leaves NULL and reports OutOfMemory.
  VANTU_HOT Result<void> assign_copy(const ValueRef& v) {
    if (v.is_text()) return assign_text(v.as_text(), v.subtype());
    if (v.is_blob()) return assign_blob(v.as_blob());
    if (v.is_integer()) assign_integer(v.as_integer());
    else if (v.is_float()) assign_f64(v.as_float_raw());
    else assign_null();
    return {};
  }
  // Replace the content in place with a number or NULL, as assigning `Value::integer(i)`,
  // `Value::from_f64(f)` (NaN gives NULL) or `Value()` would, without building a temporary: the
  // per-row register writes of the bytecode machine. An owned buffer is freed.
  VANTU_HOT void assign_integer(int64_t i) {
    release();
    tag_ = Tag::Integer;
    subtype_ = TextSubtype::Text;
    i_ = i;
  }
  VANTU_HOT void assign_f64(double f) {
    release();
    subtype_ = TextSubtype::Text;
    if (std::isnan(f)) [[unlikely]] {
      tag_ = Tag::Null;
      i_ = 0;
      return;
    }
    tag_ = Tag::Float;
    f_ = f;
  }
  // The integer of an integer value, to be read or overwritten in place (an integer owns no
  // bytes); null for any other kind.
  VANTU_HOT int64_t* integer_slot() { return tag_ == Tag::Integer ? &i_ : nullptr; }
  VANTU_HOT void assign_null() {
    release();
    tag_ = Tag::Null;
    subtype_ = TextSubtype::Text;
    i_ = 0;
  }
  // As assign_null, but an owned text or blob whose buffer holds at most `max_kept` bytes leaves it with
  // the NULL, for the next assign_text/assign_blob to write into: a register emptied between two
  // runs of a statement takes the next run's text without allocating. A NULL that already keeps a
  // buffer keeps it.
  VANTU_HOT void assign_null_keeping_buffer(size_t max_kept) {
    if (owned_ && (tag_ == Tag::Null || spare_ <= max_kept)) {
      tag_ = Tag::Null;
      subtype_ = TextSubtype::Text;
      i_ = 0;
      return;
    }
    assign_null();
  }

  // As assigning the number (or NULL) `n`, but an owned buffer of at most `max_kept` bytes stays
  // with this value for the next assign_text/assign_blob to write into: a register whose text is
  // turned into a number in place row after row (CAST) takes the next row's text without
  // allocating. A buffer `n` keeps is not taken.
  VANTU_HOT void assign_number_keeping_buffer(const Value& n, size_t max_kept) {
    VANTU_ASSERT(!n.holds_bytes(), "a number or NULL must be given");
    if (!owned_ || spare_ > max_kept) release();
    tag_ = n.tag_;
    subtype_ = TextSubtype::Text;
    i_ = n.i_;
  }

  Kind kind() const;
  ValueType value_type() const;
  bool is_null() const { return tag_ == Tag::Null; }
  bool is_numeric() const { return tag_ == Tag::Integer || tag_ == Tag::Float; }
  bool is_integer() const { return tag_ == Tag::Integer; }
  bool is_float() const { return tag_ == Tag::Float; }
  bool is_text() const { return tag_ == Tag::Text; }
  bool is_blob() const { return tag_ == Tag::Blob; }

  // Payload accessors: calling one on the wrong kind is a programming error.
  Numeric as_numeric() const;
  int64_t as_integer() const { return i_; }
  double as_float_raw() const { return f_; }
  // The number of a Numeric value as a double; fatal for any other kind.
  double as_float() const;
  std::string_view as_text() const { return {reinterpret_cast<const char*>(ptr_), len_}; }
  TextSubtype subtype() const { return subtype_; }
  void set_subtype(TextSubtype s) { subtype_ = s; }
  std::span<const uint8_t> as_blob() const { return {ptr_, len_}; }
  // Writable bytes of an owned blob or text (empty for a constant text or another kind).
  std::span<uint8_t> bytes_mut();
  std::span<const uint8_t> as_bytes() const { return as_ref().as_bytes(); }
  // The text as a Text (copying owned characters, referring to constants).
  Text to_text() const;

  VANTU_HOT ValueRef as_ref() const {
    ValueRef r;
    r.tag_ = static_cast<ValueRef::Tag>(tag_);
    r.subtype_ = subtype_;
    r.i_ = i_;
    r.ptr_ = ptr_;
    return r;
  }

  static std::strong_ordering cmp(const Value& a, const Value& b) { return ValueRef::cmp(a.as_ref(), b.as_ref()); }
  friend std::strong_ordering operator<=>(const Value& a, const Value& b) { return cmp(a, b); }
  friend bool operator==(const Value& a, const Value& b) { return cmp(a, b) == 0; }

  // Owned display: "" for NULL, digits, format_float text for floats, text as is, blob as UTF-8
  // with replacement.
  std::string to_string() const;
  // Null, Numeric(Integer(5)), Text(Text { value: "a", subtype: Text }), Blob([1, 2])
  std::string debug_string() const;

  ext::types::Value to_ffi() const;
  // A value from a borrowed extension value; an extension error becomes ExtensionError.
  static Result<Value> from_ffi_ref(const ext::types::Value& v);

 private:
  enum class Tag : uint8_t { Null, Integer, Float, Text, Blob };
  // Whether the content is a text or blob, whose bytes an owned buffer holds (a NULL's or a number's
  // owned buffer holds nothing of its value).
  bool holds_bytes() const { return tag_ == Tag::Text || tag_ == Tag::Blob; }
  // Whether this value owns a buffer (a text's, a blob's or one a NULL kept) that `n` bytes (n > 0) fit in.
  VANTU_HOT bool own_buffer_fits(size_t n) const {
    return owned_ && owned_room() >= n && n != 0;
  }
  Result<void> assign_text_allocating(std::string_view s, TextSubtype subtype);
  Result<void> assign_blob_allocating(std::span<const uint8_t> b);
  static uint32_t room_of(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }
  VANTU_HOT void release() {
    if (owned_) free_owned();
    owned_ = false;
    ptr_ = nullptr;
  }
  void free_owned();
  void copy_owned_from(const Value& o);
  Value& assign_owned(const Value& o);
  void set_owned_bytes(Tag tag, std::span<const uint8_t> b);
  // The bytes an owned value's buffer holds for a new text or blob written in place.
  size_t owned_room() const { return spare_; }
  Tag tag_ = Tag::Null;
  TextSubtype subtype_ = TextSubtype::Text;
  bool owned_ = false;
  // The size of the owned buffer (owned_ set), of a text's, a blob's or one a NULL kept: a text
  // written in place into a longer buffer keeps the whole buffer's room. Capped at UINT32_MAX (the
  // buffer then holds more); meaningless when nothing is owned. It sits in what would be padding:
  // the value stays 24 bytes.
  uint32_t spare_ = 0;
  union {
    int64_t i_ = 0;
    double f_;
    size_t len_;
  };
  const uint8_t* ptr_ = nullptr;
};

static_assert(sizeof(Value) == 24, "a value is three words");

// "(3, Numeric(Integer(1)))": the debug form of an index and a value.
std::string debug_string(size_t index, const Value& v);

// Reading host values out of values; the value is consumed.
//   int64_t: an integer; NULL gives NullValue, anything else InvalidColumnType.
//   std::string: the characters of a text; NULL gives NullValue, anything else InvalidColumnType.
template <class T>
struct FromValue;
template <>
struct FromValue<int64_t> {
  static Result<int64_t> from_sql(Value v);
};
template <>
struct FromValue<std::string> {
  static Result<std::string> from_sql(Value v);
};

// Bytes read as UTF-8 with each invalid sequence replaced by U+FFFD (the input when it is valid).
std::string utf8_lossy(std::span<const uint8_t> bytes);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::span<const uint8_t> bytes);

}  // namespace vantu::core
