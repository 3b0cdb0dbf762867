// Conversions between SQL values and JSONB, and the json, json_pretty and jsonb functions.
#include "engine/json/mod.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace vantu::core::json {

namespace {

NerthError malformed() { return NerthError::ParseError("malformed JSON"); }

bool mod_is_ws(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20; }

std::string text_to_json_string_source(std::string_view t) {
  std::string q;
  q.reserve(t.size() + 2);
  q.push_back('"');
  for (char c : t) {
    if (c == '\\' || c == '"') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

Result<Jsonb> text_as_string(std::string_view t) {
  auto r = Jsonb::parse(text_to_json_string_source(t));
  if (!r) return make_error(malformed());
  return std::move(*r);
}

Result<Jsonb> text_parsed(std::string_view t) {
  auto r = Jsonb::parse(t);
  if (!r) return make_error(malformed());
  return std::move(*r);
}

// Renders "9.0e+999" number tokens as "9e999", leaving string contents alone.
std::string render_infinities(std::string s) {
  std::string out;
  out.reserve(s.size());
  bool in_str = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      out.push_back(c);
      if (c == '\\' && i + 1 < s.size()) out.push_back(s[++i]);
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    if (c == '9' && s.compare(i, 8, "9.0e+999") == 0) {
      out += "9e999";
      i += 7;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string json_real_text(double x) {
  if (std::isinf(x)) return x > 0 ? "9.0e+999" : "-9.0e+999";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int d = static_cast<int>(digits.size());
  int p = exp10 + 1;
  std::string out = neg ? "-" : "";
  if (p > -5 && p <= 16) {
    if (p <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-p), '0');
      out += digits;
    } else if (p >= d) {
      out += digits;
      out.append(static_cast<size_t>(p - d), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(p));
      out += '.';
      out += digits.substr(static_cast<size_t>(p));
    }
    return out;
  }
  out += digits.substr(0, 1);
  out += '.';
  out += d > 1 ? digits.substr(1) : "0";
  out += exp10 < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exp10));
  return out;
}

Result<Jsonb> parse_as_json_text(std::span<const uint8_t> bytes, JsonArgMode mode) {
  size_t n = 0;
  while (n < bytes.size() && bytes[n] != 0) ++n;
  auto text = bytes.first(n);
  if (!is_valid_utf8(text)) return make_error(malformed());
  std::string_view s(reinterpret_cast<const char*>(text.data()), text.size());
  if (mode == JsonArgMode::AsString) return text_as_string(s);
  auto r = Jsonb::parse(s);
  if (!r) return make_error(NerthError::ParseError(std::move(r.error().message)));
  return std::move(*r);
}

bool is_jsonb_blob(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size() && mod_is_ws(bytes[i])) ++i;
  auto rest = bytes.subspan(i);
  if (rest.empty()) return false;
  uint8_t f = rest[0];
  if (f == '"' || f == '-' || f == '0' || f == '1' || f == '2') return false;
  auto h = JsonbHeader::from_slice(0, rest);
  if (!h) return false;
  auto [hdr, hlen] = *h;
  if (hdr.size > rest.size() || hlen + hdr.size != rest.size()) return false;
  Jsonb j = Jsonb::from_bytes(rest);
  return j.validate().has_value();
}

Result<Jsonb> convert_ref_dbtype_to_jsonb(ValueRef v, JsonArgMode mode) {
  if (v.is_null()) return Jsonb(std::vector<uint8_t>{0x00});
  if (v.is_text()) {
    if (mode == JsonArgMode::Parse || (mode == JsonArgMode::Embed && v.subtype() == TextSubtype::Json))
      return text_parsed(v.as_text());
    return text_as_string(v.as_text());
  }
  if (v.is_numeric()) {
    std::string t;
    if (mode == JsonArgMode::AsString) return text_as_string(v.to_owned().to_string());
    t = v.is_integer() ? std::to_string(v.as_integer()) : json_real_text(v.as_float_raw());
    return text_parsed(t);
  }
  // BLOB: JSONB when it is exactly one well-formed element, else JSON text.
  auto bytes = v.as_blob();
  size_t i = 0;
  while (i < bytes.size() && mod_is_ws(bytes[i])) ++i;
  auto rest = bytes.subspan(i);
  if (!rest.empty()) {
    auto h = JsonbHeader::from_slice(0, rest);
    if (h && h->first.size > SIZE_MAX - h->second) return make_error(malformed());
  }
  // One copy of the bytes; they are used as JSONB only when they validate completely.
  Jsonb out = Jsonb::from_bytes(rest);
  bool is_jsonb = false;
  if (!rest.empty() && rest[0] != '"' && rest[0] != '-' && rest[0] != '0' && rest[0] != '1' && rest[0] != '2') {
    auto h = JsonbHeader::from_slice(0, rest);
    is_jsonb = h && h->first.size <= rest.size() && h->second + h->first.size == rest.size() && out.validate();
  }
  if (!is_jsonb) out = TRY(parse_as_json_text(bytes, mode));
  TRY(out.element_type());
  return out;
}

Result<Jsonb> convert_ref_dbtype_to_jsonb(ValueRef v, JsonArgMode mode, std::vector<uint8_t> buffer) {
  if (v.is_text() && mode == JsonArgMode::Parse) {
    auto r = Jsonb::parse(v.as_text(), std::move(buffer));
    if (!r) return make_error(malformed());
    return std::move(*r);
  }
  return convert_ref_dbtype_to_jsonb(v, mode);
}

Result<std::vector<uint8_t>> convert_dbtype_to_raw_jsonb(const Value& v, JsonArgMode mode) {
  Jsonb j = TRY(convert_ref_dbtype_to_jsonb(v.as_ref(), mode));
  return std::move(j).take();
}

Result<Value> json_string_to_db_type(const Jsonb& j, ElementType type, JsonOutputKind kind) {
  if (kind == JsonOutputKind::JsonbBlob) return Value::from_blob(j.data());
  if (type == ElementType::Null && kind == JsonOutputKind::SqlValue) return Value::null();
  if (kind == JsonOutputKind::JsonText || is_container(type)) {
    std::string s = TRY(j.to_string());
    return Value::from_text(s, TextSubtype::Json);
  }
  switch (type) {
    case ElementType::True: return Value::integer(1);
    case ElementType::False: return Value::integer(0);
    case ElementType::Int:
    case ElementType::Int5:
    case ElementType::Float:
    case ElementType::Float5: {
      // A plain integer, read where it lies; the other numbers go through their written form. A
      // number beyond the range of a real (1e400, or Infinity written as 9.0e+999) is the real
      // infinity of its sign.
      if (type == ElementType::Int) {
        if (auto h = j.read_header(0); h && h->second + h->first.size == j.len()) {
          const char* p = reinterpret_cast<const char*>(j.data().data()) + h->second;
          int64_t iv = 0;
          auto [e, ec] = std::from_chars(p, p + h->first.size, iv);
          if (ec == std::errc() && e == p + h->first.size && h->first.size > 0) return Value::integer(iv);
        }
      }
      std::string s = TRY(j.to_string());
      if (type == ElementType::Int || type == ElementType::Int5) {
        int64_t iv = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), iv);
        if (ec == std::errc() && p == s.data() + s.size()) return Value::integer(iv);
      }
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (s.empty() || end != s.c_str() + s.size()) return make_error(NerthError::Constraint("malformed JSON"));
      return Value::from_f64(d);
    }
    default: {
      auto [hdr, hlen] = TRY(j.read_header(0));
      if (hlen + hdr.size > j.len()) return make_error(NerthError::Constraint("malformed JSON"));
      std::string_view p(reinterpret_cast<const char*>(j.data().data()) + hlen, hdr.size);
      if (!is_valid_utf8({j.data().data() + hlen, hdr.size})) return make_error(NerthError::ParseError("Failed to serialize string!"));
      if (type == ElementType::Text || type == ElementType::TextRaw) return Value::from_text(p);
      return Value::from_text(unescape_string(p));
    }
  }
}

Result<Value> get_json(ValueRef v, std::optional<std::string_view> indent) {
  if (v.is_null()) return Value::null();
  if (v.is_text() && v.subtype() == TextSubtype::Json && !indent) return Value::from_text(v.as_text(), TextSubtype::Json);
  Jsonb j = TRY(convert_ref_dbtype_to_jsonb(v, JsonArgMode::Parse));
  std::string s = indent ? TRY(j.to_string_pretty(*indent)) : TRY(j.to_string());
  return Value::from_text(render_infinities(std::move(s)), TextSubtype::Json);
}

std::string json_pretty_indent(std::optional<ValueRef> arg) {
  if (!arg || arg->is_null()) return "    ";
  if (arg->is_text()) return std::string(arg->as_text());
  if (arg->is_blob()) return utf8_lossy(arg->as_blob());
  return arg->to_string();
}

Result<Value> jsonb(ValueRef v, JsonCacheCell& cache) {
  auto r = cache.get_or_insert_with(v, curry_convert_dbtype_to_jsonb(JsonArgMode::Parse));
  if (!r) return make_error(malformed());
  return Value::from_blob(r->data());
}

}  // namespace vantu::core::json
