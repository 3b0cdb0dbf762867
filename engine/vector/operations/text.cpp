// The text form of vectors ("[1,2.5,-0]"), conversions between element types (with the 8-bit
// quantisation and the 1-bit sign rule), slicing and joining.
//
//   1. Elements are read rounded once to their width and must be finite; they are written as the
//      shortest positional decimal that reads back to the same number at that width.
//   2. Every result is a new owned vector (or text); expansions of sparse and 1-bit vectors are
//      bounded by kMaxVectorBytes, so a short BLOB claiming billions of dimensions is TooBig.
// Pure functions; any thread.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/vector/vector_types.hpp"

namespace vantu::core::vector {

namespace {

NerthError invalid_value() { return NerthError::ConversionError("Invalid vector value"); }

bool is_unicode_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of a white-space character at the start of s (0 when there is none).
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = uint8_t(s[0]);
  if (c < 0x80) return is_unicode_white_space(c) ? 1 : 0;
  if ((c & 0xE0) == 0xC0 && s.size() >= 2) return is_unicode_white_space(((c & 0x1F) << 6) | (uint8_t(s[1]) & 0x3F)) ? 2 : 0;
  if ((c & 0xF0) == 0xE0 && s.size() >= 3)
    return is_unicode_white_space(((c & 0x0F) << 12) | ((uint8_t(s[1]) & 0x3F) << 6) | (uint8_t(s[2]) & 0x3F)) ? 3 : 0;
  return 0;
}

// Length of a white-space character at the end of s (0 when there is none).
size_t trailing_space(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto c = uint8_t(s[s.size() - k]);
    if (k == 1 && c < 0x80) return is_unicode_white_space(c) ? 1 : 0;
    if ((c & 0xC0) != 0x80) return leading_space(s.substr(s.size() - k)) == k ? k : 0;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t k = leading_space(s)) s.remove_prefix(k);
  while (size_t k = trailing_space(s)) s.remove_suffix(k);
  return s;
}

// One element: optional sign, then a decimal number or inf/infinity/nan; finite results only.
template <class F>
bool parse_element(std::string_view s, F& out) {
  if (s.empty()) return false;
  bool plus = false;
  if (s[0] == '+') {
    plus = true;
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  }
  (void)plus;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // Hexadecimal never reaches from_chars in general format, but "0x" would read its leading 0.
  auto [p, ec] = std::from_chars(b, e, out, std::chars_format::general);
  if (p != e) return false;
  if (ec == std::errc::result_out_of_range) {
    // Too large is refused; too small rounds to zero (or a subnormal) at the element width.
    double d = 0;
    auto [p2, ec2] = std::from_chars(b, e, d, std::chars_format::general);
    if (p2 != e || (ec2 == std::errc() && std::fabs(d) >= 1.0)) return false;
    if (ec2 == std::errc::result_out_of_range) {
      long double ld = std::strtold(std::string(s).c_str(), nullptr);
      if (std::fabs(ld) >= 1.0L) return false;
      d = double(ld);
    }
    out = F(d);
  } else if (ec != std::errc()) {
    return false;
  }
  return std::isfinite(out);
}

template <class F>
Result<std::vector<F>> parse_elements(std::string_view inner) {
  std::vector<F> out;
  size_t pos = 0;
  while (true) {
    size_t comma = inner.find(',', pos);
    std::string_view piece = inner.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    F x;
    if (!parse_element(trim(piece), x)) return make_error(invalid_value());
    if ((out.size() + 1) * sizeof(F) > kMaxVectorBytes) return make_error(NerthError::TooBig());
    out.push_back(x);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

Vector quantize_f8(std::span<const float> v) {
  if (v.empty()) return Vector::from_f8(0, {}, 0.0f, 0.0f);
  float mn = std::numeric_limits<float>::infinity();
  float mx = -std::numeric_limits<float>::infinity();
  for (float x : v) {
    if (std::isnan(x)) continue;
    if (x < mn) mn = x;
    if (x > mx) mx = x;
  }
  const float scale = (mx - mn) / 255.0f;
  std::vector<uint8_t> q(v.size(), 0);
  if (scale != 0.0f) {
    for (size_t i = 0; i < v.size(); ++i) {
      const float t = (v[i] - mn) / scale + 0.5f;
      if (std::isnan(t) || t < 0.0f) q[i] = 0;
      else if (t >= 255.0f) q[i] = 255;
      else q[i] = uint8_t(t);
    }
  }
  return Vector::from_f8(v.size(), q, scale, mn);
}

Vector bits_from(std::span<const float> v) {
  std::vector<uint8_t> bits((v.size() + 7) / 8, 0);
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] > 0) bits[i / 8] |= uint8_t(1u << (i % 8));
  return Vector::from_1bit(v.size(), std::move(bits));
}

template <class F>
void append_number(std::string& out, F x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest digits that read back at this width, then laid out without an exponent.
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, size_t(p - buf));
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // digits = d0 d1 d2 ...; the value is 0.d0d1d2... x 10^(exp + 1).
  const int point = exp + 1;
  if (digits == "0") {
    out += '0';
  } else if (point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += digits;
  } else if (size_t(point) >= digits.size()) {
    out += digits;
    out.append(size_t(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(point));
    out += '.';
    out += digits.substr(size_t(point));
  }
}

// Refuses a buffer of `count` elements of `width` bytes that would pass the engine's length limit.
Result<void> check_size(uint64_t count, uint64_t width) {
  if (count > kMaxVectorBytes / width) return make_error(NerthError::TooBig());
  return {};
}

// Any vector's elements as binary32 (Float64Dense rounded), expanded to dims.
Result<std::vector<float>> to_f32_elements(const Vector& v) {
  TRY(check_size(v.dims, 4));
  std::vector<float> out;
  switch (v.vector_type) {
    case VectorType::Float32Dense: {
      auto s = v.as_f32_slice();
      out.assign(s.begin(), s.end());
      break;
    }
    case VectorType::Float64Dense:
      for (double d : v.as_f64_slice()) out.push_back(float(d));
      break;
    case VectorType::Float32Sparse: {
      out.assign(v.dims, 0.0f);
      auto sp = v.as_f32_sparse();
      for (size_t k = 0; k < sp.idx.size(); ++k)
        if (sp.idx[k] < v.dims) out[sp.idx[k]] = sp.values[k];
      break;
    }
    case VectorType::Float1Bit: {
      auto d = v.data();
      out.resize(v.dims);
      for (uint64_t i = 0; i < v.dims; ++i) out[i] = (d[i / 8] >> (i % 8)) & 1 ? 1.0f : -1.0f;
      break;
    }
    case VectorType::Float8: {
      auto f8 = v.as_f8_data();
      out.resize(v.dims);
      for (uint64_t i = 0; i < v.dims; ++i) out[i] = f8.shift + f8.scale * float(f8.quantized[i]);
      break;
    }
  }
  return out;
}

Vector sparse_from_f32(std::span<const float> v) {
  std::vector<float> values;
  std::vector<uint32_t> idx;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] != 0.0f) {
      values.push_back(v[i]);
      idx.push_back(uint32_t(i));
    }
  return Vector::from_f32_sparse(v.size(), values, idx);
}

}  // namespace

Result<Vector> vector_from_text(VectorType type, std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return make_error(invalid_value());
  std::string_view inner = trim(t.substr(1, t.size() - 2));
  if (inner.empty()) {
    switch (type) {
      case VectorType::Float1Bit: return make_error(NerthError::ConversionError("empty vector not supported for this type"));
      case VectorType::Float8: return Vector::from_f8(0, {}, 0.0f, 0.0f);
      case VectorType::Float32Dense: return Vector::from_f32({});
      case VectorType::Float64Dense: return Vector::from_f64({});
      case VectorType::Float32Sparse: return Vector::from_f32_sparse(0, {}, {});
    }
  }
  if (type == VectorType::Float64Dense) return Vector::from_f64(TRY(parse_elements<double>(inner)));
  auto xs = TRY(parse_elements<float>(inner));
  if (xs.size() > UINT32_MAX && type == VectorType::Float32Sparse) return make_error(NerthError::TooBig());
  switch (type) {
    case VectorType::Float32Dense: return Vector::from_f32(std::move(xs));
    case VectorType::Float32Sparse: return sparse_from_f32(xs);
    case VectorType::Float1Bit: return bits_from(xs);
    default: return quantize_f8(xs);
  }
}

Result<std::string> vector_to_text(const Vector& v) {
  // Every element takes at least one character and a separator.
  TRY(check_size(v.dims, 2));
  std::string out = "[";
  auto sep = [&](uint64_t i) {
    if (i) out += ',';
  };
  switch (v.vector_type) {
    case VectorType::Float64Dense: {
      auto s = v.as_f64_slice();
      for (size_t i = 0; i < s.size(); ++i) {
        sep(i), append_number(out, s[i]);
        if (out.size() > kMaxVectorBytes) return make_error(NerthError::TooBig());
      }
      break;
    }
    case VectorType::Float1Bit: {
      auto d = v.data();
      for (uint64_t i = 0; i < v.dims; ++i) {
        sep(i), out += (d[i / 8] >> (i % 8)) & 1 ? "1" : "-1";
        if (out.size() > kMaxVectorBytes) return make_error(NerthError::TooBig());
      }
      break;
    }
    case VectorType::Float32Sparse: {
      // Written straight from the entries (sorted by index, the last stored one winning), so the
      // only large buffer is the text itself.
      auto sp = v.as_f32_sparse();
      std::vector<std::pair<uint32_t, uint32_t>> order;  // (index, entry)
      order.reserve(sp.idx.size());
      for (size_t k = 0; k < sp.idx.size(); ++k) order.emplace_back(sp.idx[k], uint32_t(k));
      std::sort(order.begin(), order.end());
      size_t next = 0;
      for (uint64_t i = 0; i < v.dims; ++i) {
        sep(i);
        float x = 0.0f;
        while (next < order.size() && order[next].first == i) x = sp.values[order[next++].second];
        append_number(out, x);
        if (out.size() > kMaxVectorBytes) return make_error(NerthError::TooBig());
      }
      break;
    }
    default: {
      auto xs = TRY(to_f32_elements(v));
      for (size_t i = 0; i < xs.size(); ++i) {
        sep(i);
        append_number(out, xs[i]);
        if (out.size() > kMaxVectorBytes) return make_error(NerthError::TooBig());
      }
      break;
    }
  }
  out += ']';
  if (out.size() > kMaxVectorBytes) return make_error(NerthError::TooBig());
  return out;
}

Result<Vector> vector_convert(Vector v, VectorType target) {
  if (v.vector_type == target) return v;
  if (v.vector_type == VectorType::Float64Dense) {
    auto s = v.as_f64_slice();
    switch (target) {
      case VectorType::Float32Sparse: {
        std::vector<float> values;
        std::vector<uint32_t> idx;
        for (size_t i = 0; i < s.size(); ++i)
          if (s[i] != 0.0) {
            values.push_back(float(s[i]));
            idx.push_back(uint32_t(i));
          }
        if (v.dims > UINT32_MAX) return make_error(NerthError::TooBig());
        return Vector::from_f32_sparse(v.dims, values, idx);
      }
      case VectorType::Float1Bit: {
        std::vector<uint8_t> bits((s.size() + 7) / 8, 0);
        for (size_t i = 0; i < s.size(); ++i)
          if (s[i] > 0) bits[i / 8] |= uint8_t(1u << (i % 8));
        return Vector::from_1bit(v.dims, std::move(bits));
      }
      default: break;  // Float32Dense and Float8: through binary32 below
    }
  }
  if (target == VectorType::Float64Dense) {
    TRY(check_size(v.dims, 8));
    std::vector<double> out;
    if (v.vector_type == VectorType::Float8) {
      auto f8 = v.as_f8_data();
      const double scale = f8.scale, shift = f8.shift;
      out.resize(v.dims);
      for (uint64_t i = 0; i < v.dims; ++i) out[i] = scale * double(f8.quantized[i]) + shift;
    } else {
      auto xs = TRY(to_f32_elements(v));
      out.assign(xs.begin(), xs.end());
    }
    return Vector::from_f64(std::move(out));
  }
  auto xs = TRY(to_f32_elements(v));
  switch (target) {
    case VectorType::Float32Dense: return Vector::from_f32(std::move(xs));
    case VectorType::Float32Sparse:
      if (xs.size() > UINT32_MAX) return make_error(NerthError::TooBig());
      return sparse_from_f32(xs);
    case VectorType::Float1Bit: return bits_from(xs);
    case VectorType::Float8: return quantize_f8(xs);
    case VectorType::Float64Dense: break;
  }
  return make_error(NerthError::InternalError("unreachable vector conversion"));
}

namespace operations::slice {

Result<Vector> vector_slice(const Vector& v, uint64_t start, uint64_t end) {
  if (end < start) return make_error(NerthError::InvalidArgument("start index must not be greater than end index"));
  if (end > v.dims) return make_error(NerthError::ConversionError("vector_slice range out of bounds"));
  switch (v.vector_type) {
    case VectorType::Float1Bit:
    case VectorType::Float8:
      return make_error(NerthError::ConversionError("vector_slice is not supported for float1bit/float8 vectors"));
    case VectorType::Float32Dense: {
      auto s = v.as_f32_slice();
      return Vector::from_f32(std::vector<float>(s.begin() + start, s.begin() + end));
    }
    case VectorType::Float64Dense: {
      auto s = v.as_f64_slice();
      return Vector::from_f64(std::vector<double>(s.begin() + start, s.begin() + end));
    }
    case VectorType::Float32Sparse: {
      auto sp = v.as_f32_sparse();
      std::vector<float> values;
      std::vector<uint32_t> idx;
      for (size_t k = 0; k < sp.idx.size(); ++k)
        if (sp.idx[k] >= start && sp.idx[k] < end) {
          values.push_back(sp.values[k]);
          idx.push_back(uint32_t(sp.idx[k] - start));
        }
      return Vector::from_f32_sparse(end - start, values, idx);
    }
  }
  return make_error(NerthError::InternalError("unreachable vector slice"));
}

}  // namespace operations::slice

namespace operations::concat {

Result<Vector> vector_concat(const Vector& a, const Vector& b) {
  if (a.vector_type != b.vector_type) return make_error(NerthError::ConversionError("Mismatched vector types"));
  switch (a.vector_type) {
    case VectorType::Float1Bit:
    case VectorType::Float8:
      return make_error(NerthError::ConversionError("vector_concat is not supported for float1bit/float8 vectors"));
    case VectorType::Float32Dense:
    case VectorType::Float64Dense: {
      auto da = a.data(), db = b.data();
      if (da.size() + db.size() > kMaxVectorBytes) return make_error(NerthError::TooBig());
      std::vector<uint8_t> out(da.begin(), da.end());
      out.insert(out.end(), db.begin(), db.end());
      Vector r;
      r.vector_type = a.vector_type;
      r.dims = a.dims + b.dims;
      r.owned = std::move(out);
      return r;
    }
    case VectorType::Float32Sparse: {
      // Indices are 32-bit: a sum past 2^32 - 1 dimensions cannot be stored.
      if (a.dims + b.dims > UINT32_MAX)
        return make_error(NerthError::ConversionError(
            fmt::format("vector_concat result of {} dimensions exceeds the sparse limit of {}", a.dims + b.dims,
                        uint64_t(UINT32_MAX))));
      auto sa = a.as_f32_sparse(), sb = b.as_f32_sparse();
      if ((sa.idx.size() + sb.idx.size()) * 8 + 5 > kMaxVectorBytes) return make_error(NerthError::TooBig());
      std::vector<float> values(sa.values.begin(), sa.values.end());
      values.insert(values.end(), sb.values.begin(), sb.values.end());
      std::vector<uint32_t> idx(sa.idx.begin(), sa.idx.end());
      for (uint32_t i : sb.idx) idx.push_back(uint32_t(i + a.dims));
      return Vector::from_f32_sparse(a.dims + b.dims, values, idx);
    }
  }
  return make_error(NerthError::InternalError("unreachable vector concat"));
}

}  // namespace operations::concat

}  // namespace vantu::core::vector
