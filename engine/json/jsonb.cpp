// JSONB element headers, validation of untrusted bytes, container iteration and building.
//
// Validation walks the element with an explicit stack of open containers (end offset, child count,
// object flag), so a blob nested a million levels deep costs no stack and fails with "Too deep".
#include "engine/json/jsonb.hpp"

#include <fmt/format.h>

#include "engine/types/value.hpp"

namespace vantu::core::json {

namespace {

NerthError perr(std::string msg) { return NerthError::ParseError(std::move(msg)); }

}  // namespace

const char* element_type_debug_name(ElementType t) {
  static const char* const names[] = {"NULL", "TRUE", "FALSE", "INT", "INT5", "FLOAT", "FLOAT5",
                                      "TEXT", "TEXTJ", "TEXT5", "TEXTRAW", "ARRAY", "OBJECT"};
  return names[static_cast<int>(t)];
}

const char* element_type_name(ElementType t) {
  switch (t) {
    case ElementType::Null: return "null";
    case ElementType::True: return "true";
    case ElementType::False: return "false";
    case ElementType::Int:
    case ElementType::Int5: return "integer";
    case ElementType::Float:
    case ElementType::Float5: return "real";
    case ElementType::Array: return "array";
    case ElementType::Object: return "object";
    default: return "text";
  }
}

Result<ElementType> element_type_try_from(uint64_t byte) {
  if (byte <= 12) return static_cast<ElementType>(byte);
  if (byte <= 15) return make_error(perr(fmt::format("Invalid element type: {}", byte)));
  return make_error(perr("Failed to recognize jsonvalue type"));
}

Result<std::pair<JsonbHeader, size_t>> JsonbHeader::from_slice(size_t pos, std::span<const uint8_t> bytes) {
  if (pos >= bytes.size()) return make_error(perr("Failed to read header byte"));
  uint8_t b = bytes[pos];
  ElementType type = TRY(element_type_try_from(b & 0x0F));
  uint8_t code = b >> 4;
  if (code <= 11) return std::pair{JsonbHeader{type, code}, size_t{1}};
  if (code == 12) {
    if (pos + 1 >= bytes.size()) return make_error(perr("Failed to read 1-byte size"));
    return std::pair{JsonbHeader{type, bytes[pos + 1]}, size_t{2}};
  }
  size_t n = code == 13 ? 2 : code == 14 ? 4 : 8;
  if (bytes.size() - pos < n + 1) return make_error(perr("Failed to read header size"));
  uint64_t size = 0;
  for (size_t i = 0; i < n; ++i) size = (size << 8) | bytes[pos + 1 + i];
  return std::pair{JsonbHeader{type, size}, n + 1};
}

size_t encode_element_header(uint64_t size, ElementType type, uint8_t* out) {
  const uint8_t t = static_cast<uint8_t>(type);
  if (size <= 11) {
    out[0] = static_cast<uint8_t>(t | (size << 4));
    return 1;
  }
  if (size <= 0xFF) {
    out[0] = static_cast<uint8_t>(t | 0xC0);
    out[1] = static_cast<uint8_t>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    out[0] = static_cast<uint8_t>(t | 0xD0);
    out[1] = static_cast<uint8_t>(size >> 8);
    out[2] = static_cast<uint8_t>(size);
    return 3;
  }
  if (size <= 0xFFFFFFFFull) {
    out[0] = static_cast<uint8_t>(t | 0xE0);
    out[1] = static_cast<uint8_t>(size >> 24);
    out[2] = static_cast<uint8_t>(size >> 16);
    out[3] = static_cast<uint8_t>(size >> 8);
    out[4] = static_cast<uint8_t>(size);
    return 5;
  }
  return 0;
}

Result<std::vector<uint8_t>> JsonbHeader::into_bytes(uint64_t size, ElementType type) {
  uint8_t b[5];
  const size_t n = encode_element_header(size, type, b);
  if (n == 0) return make_error(perr("Payload size too large for encoding"));
  return std::vector<uint8_t>(b, b + n);
}

Result<ElementType> Jsonb::element_type() const {
  auto h = read_header(0);
  if (!h) return make_error(perr("malformed JSON"));
  auto [hdr, hlen] = *h;
  if (hdr.size > data_.size() || hlen + hdr.size > data_.size()) return make_error(perr("malformed JSON"));
  return hdr.type;
}

Result<size_t> Jsonb::skip_element(size_t pos) const {
  auto [hdr, hlen] = TRY(read_header(pos));
  size_t a = pos + hlen;
  if (hdr.size > SIZE_MAX - a) return make_error(perr("malformed JSON"));
  return a + hdr.size;
}

Result<size_t> Jsonb::write_element_header(size_t cursor, ElementType type, uint64_t size, bool size_may_change) {
  if (size <= 11 && !size_may_change) {
    uint8_t b = static_cast<uint8_t>(static_cast<uint8_t>(type) | (size << 4));
    if (cursor == data_.size()) data_.push_back(b); else data_[cursor] = b;
    return size_t{1};
  }
  uint8_t hdr[5];
  const size_t n = encode_element_header(size, type, hdr);
  if (n == 0) return make_error(perr("Payload size too large for encoding"));
  if (cursor == data_.size()) {
    data_.insert(data_.end(), hdr, hdr + n);
    return n;
  }
  size_t old_len = 1;
  if (size_may_change) old_len = TRY(read_header(cursor)).second;
  if (n > old_len)
    data_.insert(data_.begin() + static_cast<ptrdiff_t>(cursor + old_len), n - old_len, uint8_t{0});
  else if (n < old_len)
    data_.erase(data_.begin() + static_cast<ptrdiff_t>(cursor + n), data_.begin() + static_cast<ptrdiff_t>(cursor + old_len));
  std::copy(hdr, hdr + n, data_.begin() + static_cast<ptrdiff_t>(cursor));
  return n;
}

Result<void> Jsonb::validate_element(size_t start, size_t end, size_t depth) const {
  struct Open { size_t end; size_t children; bool object; };
  std::vector<Open> stack;
  size_t pos = start;
  size_t elem_end = end;
  // One element at a time: validate [pos, elem_end) at depth depth + stack.size().
  for (;;) {
    size_t d = depth + stack.size();
    if (d > kMaxJsonbDepth) return make_error(perr("Too deep"));
    if (pos >= elem_end) return make_error(perr("Empty element"));
    auto [hdr, hlen] = TRY(read_header(pos));
    if (hdr.size > elem_end - pos || hlen > elem_end - pos - hdr.size || pos + hlen + hdr.size != elem_end)
      return make_error(perr("Size mismatch"));
    if (elem_end > data_.size()) return make_error(perr("Payload extends beyond data"));
    size_t payload = pos + hlen;
    switch (hdr.type) {
      case ElementType::Null:
      case ElementType::True:
      case ElementType::False:
        if (hdr.size != 0) return make_error(perr("Invalid payload for primitive"));
        break;
      case ElementType::Int:
      case ElementType::Int5:
      case ElementType::Float:
      case ElementType::Float5:
        if (hdr.size == 0) return make_error(perr("Empty number payload"));
        break;
      case ElementType::Text:
      case ElementType::TextJ:
      case ElementType::Text5:
      case ElementType::TextRaw:
        if (!is_valid_utf8(std::span(data_).subspan(payload, hdr.size)))
          return make_error(perr("Invalid UTF-8 in text payload"));
        break;
      case ElementType::Array:
      case ElementType::Object:
        stack.push_back(Open{elem_end, 0, hdr.type == ElementType::Object});
        pos = payload;
        break;
      default: return make_error(perr("Invalid element type"));
    }
    if (!is_container(hdr.type)) pos = elem_end;
    // Close finished containers and find the next child.
    for (;;) {
      if (stack.empty()) return {};
      Open& top = stack.back();
      if (pos == top.end) {
        if (top.object && top.children % 2 != 0)
          return make_error(perr("Object must have even number of elements"));
        stack.pop_back();
        continue;
      }
      auto [ch, chlen] = TRY(read_header(pos));
      if (top.object && top.children % 2 == 0 && !is_text_type(ch.type))
        return make_error(perr("Object key must be text"));
      if (chlen > top.end - pos || ch.size > top.end - pos - chlen)
        return make_error(perr(top.object ? "Object element exceeds bounds" : "Array element exceeds bounds"));
      elem_end = pos + chlen + ch.size;
      ++top.children;
      break;
    }
  }
}

size_t Jsonb::container_nesting() const {
  std::vector<size_t> ends;
  size_t best = 0;
  size_t pos = 0;
  while (pos < data_.size()) {
    while (!ends.empty() && pos >= ends.back()) ends.pop_back();
    auto h = read_header(pos);
    if (!h) break;
    auto [hdr, hlen] = *h;
    if (hdr.size > data_.size() - pos - std::min(data_.size() - pos, hlen)) break;
    if (is_container(hdr.type)) {
      ends.push_back(pos + hlen + hdr.size);
      best = std::max(best, ends.size());
      pos += hlen;
    } else {
      pos += hlen + hdr.size;
    }
  }
  return best;
}

Result<ArrayIteratorState> Jsonb::array_iterator() const {
  auto [hdr, hlen] = TRY(read_header(0));
  if (hdr.type != ElementType::Array) return make_error(perr("jsonb.array_iterator(): not an array"));
  return ArrayIteratorState{hlen, std::min<uint64_t>(hlen + hdr.size, data_.size()), 0};
}

std::optional<ArrayItem> Jsonb::array_iterator_next(const ArrayIteratorState& st) const {
  if (st.position >= st.end) return std::nullopt;
  auto h = read_header(st.position);
  if (!h) return std::nullopt;
  auto [hdr, hlen] = *h;
  if (hdr.size > st.end - st.position || hlen > st.end - st.position - hdr.size) return std::nullopt;
  size_t e = st.position + hlen + hdr.size;
  Jsonb el(std::vector<uint8_t>(data_.begin() + static_cast<ptrdiff_t>(st.position),
                                data_.begin() + static_cast<ptrdiff_t>(e)));
  return ArrayItem{st.index, std::move(el), ArrayIteratorState{e, st.end, st.index + 1}};
}

Result<ObjectIteratorState> Jsonb::object_iterator() const {
  auto [hdr, hlen] = TRY(read_header(0));
  if (hdr.type != ElementType::Object) return make_error(perr("jsonb.object_iterator(): not an object"));
  return ObjectIteratorState{hlen, std::min<uint64_t>(hlen + hdr.size, data_.size()), 0};
}

std::optional<ObjectItem> Jsonb::object_iterator_next(const ObjectIteratorState& st) const {
  if (st.position >= st.end) return std::nullopt;
  auto kh = read_header(st.position);
  if (!kh || !is_text_type(kh->first.type)) return std::nullopt;
  auto [khdr, khlen] = *kh;
  if (khdr.size > st.end - st.position || khlen > st.end - st.position - khdr.size) return std::nullopt;
  size_t vpos = st.position + khlen + khdr.size;
  auto vh = read_header(vpos);
  if (!vh) return std::nullopt;
  auto [vhdr, vhlen] = *vh;
  if (vhdr.size > st.end - vpos || vhlen > st.end - vpos - vhdr.size) return std::nullopt;
  size_t e = vpos + vhlen + vhdr.size;
  auto slice = [&](size_t a, size_t b) {
    return Jsonb(std::vector<uint8_t>(data_.begin() + static_cast<ptrdiff_t>(a), data_.begin() + static_cast<ptrdiff_t>(b)));
  };
  return ObjectItem{st.index, slice(st.position, vpos), slice(vpos, e), ObjectIteratorState{e, st.end, st.index + 1}};
}

std::optional<ArrayIteratorState> Jsonb::container_property_iterator(const ArrayIteratorState& st, bool object) const {
  size_t pos = st.position;
  if (object) {
    auto k = skip_element(pos);
    if (!k || *k > st.end) return std::nullopt;
    pos = *k;
  }
  auto h = read_header(pos);
  if (!h || !is_container(h->first.type)) return std::nullopt;
  auto [hdr, hlen] = *h;
  if (hdr.size > st.end - pos || hlen > st.end - pos - hdr.size) return std::nullopt;
  return ArrayIteratorState{pos + hlen, pos + hlen + hdr.size, 0};
}

Result<size_t> Jsonb::array_len() const {
  auto [hdr, hlen] = TRY(read_header(0));
  if (hdr.type != ElementType::Array) return size_t{0};
  size_t end = hlen + std::min<uint64_t>(hdr.size, data_.size() - hlen);
  size_t pos = hlen, n = 0;
  while (pos < end) {
    pos = TRY(skip_element(pos));
    ++n;
  }
  return n;
}

Jsonb Jsonb::make_empty_array(size_t capacity) {
  Jsonb j;
  j.data_.reserve(std::max<size_t>(capacity, 1));
  j.data_.push_back(0x0B);
  return j;
}

Jsonb Jsonb::make_empty_obj(size_t capacity) {
  Jsonb j;
  j.data_.reserve(std::max<size_t>(capacity, 1));
  j.data_.push_back(0x0C);
  return j;
}

Result<void> Jsonb::finalize_unsafe(ElementType type) {
  TRY(write_element_header(0, type, data_.size() - 1, false));
  return {};
}

}  // namespace vantu::core::json
