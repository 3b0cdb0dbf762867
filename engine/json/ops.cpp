// Bodies of the JSON SQL functions.
#include "engine/json/ops.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/json/edit.hpp"
#include "engine/json/path.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core::json {

namespace {

NerthError constraint(const char* msg) { return NerthError::Constraint(msg); }

Result<Jsonb> cached_doc(ValueRef v, JsonCacheCell& cache) {
  return cache.get_or_insert_with(v, curry_convert_dbtype_to_jsonb(JsonArgMode::Parse));
}

// The cached document itself, for a function that only reads it before the cache's next use.
Result<const Jsonb*> cached_doc_ref(ValueRef v, JsonCacheCell& cache) {
  return cache.get_or_insert_ref(v, curry_convert_dbtype_to_jsonb_into(JsonArgMode::Parse));
}

// A result must read back: JSON text nests at most as deep as the parser accepts, JSONB at most as
// deep as the validator accepts. Edits and embedding can build deeper values; they are refused.
Result<void> check_readable(const Jsonb& doc, bool as_jsonb) {
  size_t n = doc.container_nesting();
  if (n > (as_jsonb ? kMaxJsonbDepth + 1 : kMaxTextContainers)) return make_error(NerthError::ParseError("Too deep"));
  return {};
}

Result<Value> finish(const Jsonb& doc, bool as_jsonb) {
  TRY(check_readable(doc, as_jsonb));
  ElementType t = TRY(doc.element_type());
  return json_string_to_db_type(doc, t, as_jsonb ? JsonOutputKind::JsonbBlob : JsonOutputKind::JsonText);
}

Result<Value> build_array(Args args, bool as_jsonb) {
  Jsonb arr = Jsonb::make_empty_array(args.size() * 4 + 1);
  for (ValueRef a : args) {
    if (a.is_blob()) return make_error(constraint("JSON cannot hold BLOB values"));
    arr.append_jsonb_to_end(TRY(convert_ref_dbtype_to_jsonb(a, JsonArgMode::Embed)));
  }
  TRY(arr.finalize_unsafe(ElementType::Array));
  TRY(check_readable(arr, as_jsonb));
  if (as_jsonb) return Value::from_blob(arr.data());
  return json_string_to_db_type(arr, ElementType::Array, JsonOutputKind::SqlValue);
}

Result<Value> build_object(Args args, bool as_jsonb) {
  if (args.size() % 2 != 0) return make_error(constraint("json_object() requires an even number of arguments"));
  Jsonb obj = Jsonb::make_empty_obj(args.size() * 50 + 1);
  for (size_t i = 0; i < args.size(); i += 2) {
    if (!args[i].is_text()) return make_error(constraint("json_object() labels must be TEXT"));
    obj.append_jsonb_to_end(TRY(convert_ref_dbtype_to_jsonb(args[i], JsonArgMode::AsString)));
    obj.append_jsonb_to_end(TRY(convert_ref_dbtype_to_jsonb(args[i + 1], JsonArgMode::Embed)));
  }
  TRY(obj.finalize_unsafe(ElementType::Object));
  TRY(check_readable(obj, as_jsonb));
  if (as_jsonb) return Value::from_blob(obj.data());
  return Value::from_text(TRY(obj.to_string()), TextSubtype::Json);
}

// The element at one path of json_extract: the JSON null element for a NULL path or a path that
// is not found.
Result<std::pair<Jsonb, ElementType>> extract_internal(const Jsonb& doc, Args paths, PathCache& parsed) {
  // The JSON null answered for a path that leads nowhere (made only then: most calls find a value).
  const auto none = [] { return std::pair{Jsonb(std::vector<uint8_t>{0x00}), ElementType::Null}; };
  if (paths.size() == 1) {
    std::optional<path::JsonPath> own;
    const path::JsonPath* p = nullptr;
    if (paths[0].is_text()) {
      p = TRY(parsed.strict(paths[0].as_text()));
    } else {
      own = TRY(json_path_from_db_value(paths[0], true));
      if (own) p = &*own;
    }
    if (!p) return none();
    auto found = search_path(doc, *p);
    if (!found) return none();
    auto h = found->read_header(0);
    if (!h) return none();
    ElementType t = h->first.type;
    return std::pair{std::move(*found), t};
  }
  Jsonb arr = Jsonb::make_empty_array(doc.len() + 1);
  for (ValueRef pv : paths) {
    std::optional<path::JsonPath> own;
    const path::JsonPath* p = nullptr;
    if (pv.is_text()) {
      p = TRY(parsed.strict(pv.as_text()));
    } else {
      own = TRY(json_path_from_db_value(pv, true));
      if (own) p = &*own;
    }
    if (!p) return none();
    auto found = search_path(doc, *p);
    if (found) arr.append_jsonb_to_end(*found);
    else arr.data_mut().push_back(0x00);
  }
  TRY(arr.finalize_unsafe(ElementType::Array));
  return std::pair{std::move(arr), ElementType::Array};
}

// The element a lenient (arrow operator) path leads to, or none.
Result<std::optional<Jsonb>> arrow_lookup(ValueRef doc, ValueRef path, JsonCacheCell& cache) {
  if (doc.is_null()) return std::optional<Jsonb>();
  auto p = TRY(json_path_from_db_value(path, false));
  if (!p) return std::optional<Jsonb>();
  const Jsonb* j = TRY(cached_doc_ref(doc, cache));
  auto found = search_path(*j, *p);
  if (!found) return std::optional<Jsonb>();
  return std::optional(std::move(*found));
}

enum class EditKind { Set, Insert, Replace };

Result<Value> edit(Args args, JsonCacheCell& cache, EditKind kind, bool as_jsonb) {
  if (kind == EditKind::Set && args.size() % 2 == 0)
    return make_error(constraint("json_set() needs an odd number of arguments"));
  if (args.empty()) return Value::null();
  Jsonb doc = TRY(cached_doc(args[0], cache));
  NavMode mode = kind == EditKind::Set ? NavMode::Set : kind == EditKind::Insert ? NavMode::Insert : NavMode::Replace;
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    if (kind == EditKind::Set && !as_jsonb && args[i + 1].is_blob())
      return make_error(constraint("JSON cannot hold BLOB values"));
    auto p = TRY(json_path_from_db_value(args[i], true));
    if (!p) continue;
    Jsonb value = TRY(convert_ref_dbtype_to_jsonb(args[i + 1], JsonArgMode::Embed));
    (void)set_path(doc, *p, mode, value);  // not found / not editable in this mode: no effect
  }
  if (args[0].is_null() && doc.data() == std::vector<uint8_t>{0x00}) return Value::null();
  return finish(doc, as_jsonb);
}

Result<Value> remove(Args args, JsonCacheCell& cache, bool as_jsonb) {
  if (args.empty()) return Value::null();
  Jsonb doc = TRY(cached_doc(args[0], cache));
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].is_text() && args[i].as_text() == "$") return Value::null();
    auto p = TRY(json_path_from_db_value(args[i], true));
    if (!p) continue;
    (void)delete_path(doc, *p);  // not found: no effect
  }
  if (args[0].is_null() && doc.data() == std::vector<uint8_t>{0x00}) return Value::null();
  if (as_jsonb) {
    TRY(check_readable(doc, true));
    return Value::from_blob(doc.data());
  }
  return finish(doc, false);
}

Result<Value> do_patch(ValueRef target, ValueRef patch_v, JsonCacheCell& cache, bool as_jsonb) {
  if (target.is_null() || patch_v.is_null()) return Value::null();
  if (target.is_blob()) return make_error(constraint("blob is not supported!"));
  if (!as_jsonb && patch_v.is_text() && patch_v.as_text() == "null") return Value::from_text("null");
  if (patch_v.is_blob()) return make_error(constraint("blob is not supported!"));
  Jsonb t = TRY(cached_doc(target, cache));
  Jsonb p = TRY(cached_doc(patch_v, cache));
  auto [ph, phl] = TRY(p.read_header(0));
  if (ph.type == ElementType::Object) {
    auto [th, thl] = TRY(t.read_header(0));
    if (th.type != ElementType::Object) t = Jsonb(std::vector<uint8_t>{0x0C});
    TRY(patch(t, p));
  } else {
    t = std::move(p);
  }
  return finish(t, as_jsonb);
}

}  // namespace

Result<Value> json_array(Args args) { return build_array(args, false); }
Result<Value> jsonb_array(Args args) { return build_array(args, true); }
Result<Value> json_object(Args args) { return build_object(args, false); }
Result<Value> jsonb_object(Args args) { return build_object(args, true); }

Result<Value> json_quote(ValueRef v) {
  if (v.is_null()) return Value::from_text("null");
  if (v.is_integer()) return Value::from_text(std::to_string(v.as_integer()));
  if (v.is_float()) {
    Jsonb j = TRY(convert_ref_dbtype_to_jsonb(v, JsonArgMode::Parse));
    return Value::from_text(TRY(j.to_string()));
  }
  if (v.is_blob()) return make_error(constraint("JSON cannot hold BLOB values"));
  if (v.subtype() == TextSubtype::Json) return Value::from_text(v.as_text(), TextSubtype::Json);
  return Value::from_text(quote_json_string(v.as_text()));
}

Result<void> json_group_array_step(std::vector<uint8_t>& acc, ValueRef value) {
  Jsonb v = TRY(convert_ref_dbtype_to_jsonb(value, JsonArgMode::Embed));
  if (acc.empty()) acc.push_back(0x0B);
  acc.insert(acc.end(), v.data().begin(), v.data().end());
  return {};
}

Result<void> json_group_object_step(std::vector<uint8_t>& acc, ValueRef label, ValueRef value) {
  // A key must be a string: NULL and BLOB labels would make an object no reader accepts.
  if (label.is_null() || label.is_blob()) return make_error(constraint("json_group_object() labels must be TEXT"));
  Jsonb k = TRY(convert_ref_dbtype_to_jsonb(label, JsonArgMode::AsString));
  Jsonb v = TRY(convert_ref_dbtype_to_jsonb(value, JsonArgMode::Embed));
  if (acc.empty()) acc.push_back(0x0C);
  acc.insert(acc.end(), k.data().begin(), k.data().end());
  acc.insert(acc.end(), v.data().begin(), v.data().end());
  return {};
}

Result<Value> json_from_raw_bytes_agg(std::span<const uint8_t> bytes, bool as_jsonb) {
  Jsonb j = Jsonb::from_bytes(bytes);
  ElementType t = TRY(j.element_type());
  TRY(j.write_element_header(0, t, j.len() - 1, true));
  TRY(check_readable(j, as_jsonb));
  if (as_jsonb) {
    if (t == ElementType::Null) return Value::null();
    return Value::from_blob(j.data());
  }
  return json_string_to_db_type(j, t, JsonOutputKind::SqlValue);
}

Result<Value> json_group_finish(std::span<const uint8_t> acc, bool object, bool as_jsonb) {
  if (acc.empty()) {
    if (as_jsonb) return Value::from_blob(std::vector<uint8_t>{static_cast<uint8_t>(object ? 0x0C : 0x0B)});
    return Value::from_text(object ? "{}" : "[]", TextSubtype::Json);
  }
  return json_from_raw_bytes_agg(acc, as_jsonb);
}

Result<Value> json_extract(ValueRef doc, Args paths, JsonCacheCell& cache) {
  if (doc.is_null() || paths.empty()) return Value::null();
  // Only read: the cached document itself, not a copy.
  const Jsonb* j = TRY(cached_doc_ref(doc, cache));
  // One text path to a scalar that converts as it is stored: read where it lies in the document.
  if (paths.size() == 1 && paths[0].is_text()) {
    if (const path::JsonPath* p = TRY(cache.paths().strict(paths[0].as_text()))) {
      if (auto found = find_path(*j, *p)) {
        const auto [a, b] = *found;
        JsonbHeader h;
        size_t hl;
        if (JsonbHeader::peek(a, j->data(), h, hl) && a + hl + h.size == b) {
          const uint8_t* payload = j->data().data() + a + hl;
          const size_t n = h.size;
          switch (h.type) {
            case ElementType::Null: return Value::null();
            case ElementType::True: return Value::integer(1);
            case ElementType::False: return Value::integer(0);
            case ElementType::Int: {
              const char* c = reinterpret_cast<const char*>(payload);
              int64_t iv = 0;
              auto [e, ec] = std::from_chars(c, c + n, iv);
              if (n > 0 && ec == std::errc() && e == c + n) return Value::integer(iv);
              break;
            }
            case ElementType::Text:
            case ElementType::TextRaw:
              if (is_valid_utf8({payload, n}))
                return Value::from_text(std::string_view(reinterpret_cast<const char*>(payload), n));
              break;
            default: break;
          }
        }
      }
    }
  }
  auto [el, t] = TRY(extract_internal(*j, paths, cache.paths()));
  return json_string_to_db_type(el, t, JsonOutputKind::SqlValue);
}

Result<Value> jsonb_extract(ValueRef doc, Args paths, JsonCacheCell& cache) { return json_extract(doc, paths, cache); }

Result<Value> json_arrow_extract(ValueRef doc, ValueRef path, JsonCacheCell& cache) {
  auto el = TRY(arrow_lookup(doc, path, cache));
  if (!el) return Value::null();
  return Value::from_text(TRY(el->to_string()), TextSubtype::Json);
}

Result<Value> json_arrow_shift_extract(ValueRef doc, ValueRef path, JsonCacheCell& cache) {
  auto el = TRY(arrow_lookup(doc, path, cache));
  if (!el) return Value::null();
  auto h = el->read_header(0);
  if (!h) return Value::null();
  return json_string_to_db_type(*el, h->first.type, JsonOutputKind::SqlValue);
}

Result<Value> json_type(ValueRef doc, std::optional<ValueRef> path) {
  if (doc.is_null()) return Value::null();
  ElementType t;
  if (path) {
    auto p = TRY(json_path_from_db_value(*path, true));
    if (!p) return Value::null();
    Jsonb j = TRY(convert_ref_dbtype_to_jsonb(doc, JsonArgMode::Parse));
    auto found = find_path(j, *p);
    if (!found) return Value::null();
    t = TRY(j.read_header(found->first)).first.type;
  } else {
    Jsonb j = TRY(convert_ref_dbtype_to_jsonb(doc, JsonArgMode::Parse));
    t = TRY(j.element_type());
  }
  return Value::from_static_text(element_type_name(t));
}

Result<Value> json_array_length(ValueRef doc, std::optional<ValueRef> path, JsonCacheCell& cache) {
  if (doc.is_null()) return Value::null();
  const Jsonb* j = TRY(cached_doc_ref(doc, cache));
  if (!path) return Value::integer(static_cast<int64_t>(TRY(j->array_len())));
  auto p = TRY(json_path_from_db_value(*path, true));
  if (!p) return Value::null();
  auto found = search_path(*j, *p);
  if (!found) return Value::null();
  auto n = found->array_len();
  if (!n) return Value::null();
  return Value::integer(static_cast<int64_t>(*n));
}

Value is_json_valid(ValueRef v) {
  if (v.is_null()) return Value::null();
  if (v.is_numeric()) return Value::integer(1);
  if (v.is_text()) return Value::integer(Jsonb::parse(v.as_text()).has_value() ? 1 : 0);
  if (is_jsonb_blob(v.as_blob())) return Value::integer(0);
  return Value::integer(parse_as_json_text(v.as_blob(), JsonArgMode::Parse).has_value() ? 1 : 0);
}

Result<Value> json_error_position(ValueRef v) {
  if (v.is_null()) return Value::null();
  if (v.is_numeric()) return Value::integer(0);
  if (v.is_blob()) return make_error(NerthError::ParseError("Unsupported"));
  auto r = Jsonb::parse(v.as_text());
  if (r) return Value::integer(0);
  if (!r.error().position) return make_error(NerthError::InternalError("failed to determine json error position"));
  return Value::integer(static_cast<int64_t>(*r.error().position) + 1);
}

Result<Value> json_set(Args args, JsonCacheCell& cache) { return edit(args, cache, EditKind::Set, false); }
Result<Value> jsonb_set(Args args, JsonCacheCell& cache) { return edit(args, cache, EditKind::Set, true); }
Result<Value> json_insert(Args args, JsonCacheCell& cache) { return edit(args, cache, EditKind::Insert, false); }
Result<Value> jsonb_insert(Args args, JsonCacheCell& cache) { return edit(args, cache, EditKind::Insert, true); }
Result<Value> json_replace(Args args, JsonCacheCell& cache) { return edit(args, cache, EditKind::Replace, false); }
Result<Value> jsonb_replace(Args args, JsonCacheCell& cache) { return edit(args, cache, EditKind::Replace, true); }
Result<Value> json_remove(Args args, JsonCacheCell& cache) { return remove(args, cache, false); }
Result<Value> jsonb_remove(Args args, JsonCacheCell& cache) { return remove(args, cache, true); }
Result<Value> json_patch(ValueRef target, ValueRef patch_v, JsonCacheCell& cache) {
  return do_patch(target, patch_v, cache, false);
}
Result<Value> jsonb_patch(ValueRef target, ValueRef patch_v, JsonCacheCell& cache) {
  return do_patch(target, patch_v, cache, true);
}

Result<Value> table_columns_json_array(std::span<const std::string> column_names) {
  Jsonb arr = Jsonb::make_empty_array(column_names.size() * 10 + 1);
  for (const auto& n : column_names)
    arr.append_jsonb_to_end(TRY(convert_ref_dbtype_to_jsonb(ValueRef::text(n), JsonArgMode::AsString)));
  TRY(arr.finalize_unsafe(ElementType::Array));
  return json_string_to_db_type(arr, ElementType::Array, JsonOutputKind::JsonText);
}

namespace {

// A record varint: at most nine bytes, the ninth contributing eight bits.
Result<std::pair<uint64_t, size_t>> record_varint(std::span<const uint8_t> b, size_t pos, size_t end) {
  uint64_t v = 0;
  for (size_t i = 0; i < 9; ++i) {
    if (pos + i >= end) return make_error(NerthError::Corrupt("Invalid varint"));
    uint8_t c = b[pos + i];
    if (i == 8) {
      v = (v << 8) | c;
      if (v < (uint64_t{1} << 56)) return make_error(NerthError::Corrupt("Invalid varint"));
      return std::pair{v, size_t{9}};
    }
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) return std::pair{v, i + 1};
  }
  return make_error(NerthError::Corrupt("Invalid varint"));
}

}  // namespace

Result<Value> bin_record_json_object(ValueRef names, ValueRef record) {
  const char* kTypes = "bin_record_json_object: function arguments must be of type TEXT and BLOB correspondingly";
  if (!names.is_text()) return make_error(NerthError::InvalidArgument(kTypes));
  if (record.is_null()) return Value::null();
  if (!record.is_blob()) return make_error(NerthError::InvalidArgument(kTypes));
  Jsonb name_list = TRY(Jsonb::from_str(names.as_text()));
  size_t n = TRY(name_list.array_len());
  auto rec = record.as_blob();
  auto [hsize, hlen] = TRY(record_varint(rec, 0, rec.size()));
  if (hsize < hlen || hsize > rec.size()) return make_error(NerthError::Corrupt("Payload too small for indicated header size"));
  size_t hpos = hlen, body = static_cast<size_t>(hsize);
  Jsonb obj = Jsonb::make_empty_obj(n + 1);
  for (size_t i = 0; i < n; ++i) {
    path::JsonPath p{{path::PathElement::root(), path::PathElement::locator(static_cast<int64_t>(i))}};
    obj.append_jsonb_to_end(TRY(search_path(name_list, p)));
    if (hpos >= hsize)
      return make_error(NerthError::InvalidArgument(
          "bin_record_json_object: binary record has fewer columns than specified in the columns argument"));
    auto [st, stlen] = TRY(record_varint(rec, hpos, static_cast<size_t>(hsize)));
    hpos += stlen;
    auto [val, used] = TRY(read_value_serial_type(rec.subspan(body), st));
    body += used;
    if (val.is_blob())
      return make_error(NerthError::InvalidArgument(
          "bin_record_json_object: formatting of BLOB values stored in binary record is not supported"));
    obj.append_jsonb_to_end(TRY(convert_ref_dbtype_to_jsonb(val, JsonArgMode::Embed)));
  }
  TRY(obj.finalize_unsafe(ElementType::Object));
  return json_string_to_db_type(obj, ElementType::Object, JsonOutputKind::JsonText);
}

const char* json_func_name(JsonFunc f) {
  static const char* const names[kJsonFuncCount] = {
      "json", "jsonb", "json_array", "jsonb_array", "json_array_length", "->", "->>", "json_extract",
      "jsonb_extract", "json_object", "jsonb_object", "json_type", "json_error_position", "json_valid",
      "json_patch", "jsonb_patch", "json_remove", "jsonb_remove", "json_replace", "jsonb_replace", "json_insert",
      "jsonb_insert", "json_pretty", "json_set", "jsonb_set", "json_quote"};
  return names[static_cast<int>(f)];
}

Result<Value> call_json_func(JsonFunc f, Args args, JsonCacheCell& cache) {
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : ValueRef::null(); };
  auto opt = [&](size_t i) { return i < args.size() ? std::optional<ValueRef>(args[i]) : std::nullopt; };
  switch (f) {
    case JsonFunc::Json: return get_json(arg(0), std::nullopt);
    case JsonFunc::Jsonb: return jsonb(arg(0), cache);
    case JsonFunc::JsonArray: return json_array(args);
    case JsonFunc::JsonbArray: return jsonb_array(args);
    case JsonFunc::JsonArrayLength: return json_array_length(arg(0), opt(1), cache);
    case JsonFunc::JsonArrowExtract: return json_arrow_extract(arg(0), arg(1), cache);
    case JsonFunc::JsonArrowShiftExtract: return json_arrow_shift_extract(arg(0), arg(1), cache);
    case JsonFunc::JsonExtract:
    case JsonFunc::JsonbExtract:
      if (args.empty()) return Value::null();
      return json_extract(args[0], args.subspan(1), cache);
    case JsonFunc::JsonObject: return json_object(args);
    case JsonFunc::JsonbObject: return jsonb_object(args);
    case JsonFunc::JsonType: return json_type(arg(0), opt(1));
    case JsonFunc::JsonErrorPosition: return json_error_position(arg(0));
    case JsonFunc::JsonValid: return is_json_valid(arg(0));
    case JsonFunc::JsonPatch: return json_patch(arg(0), arg(1), cache);
    case JsonFunc::JsonbPatch: return jsonb_patch(arg(0), arg(1), cache);
    case JsonFunc::JsonRemove: return json_remove(args, cache);
    case JsonFunc::JsonbRemove: return jsonb_remove(args, cache);
    case JsonFunc::JsonReplace: return json_replace(args, cache);
    case JsonFunc::JsonbReplace: return jsonb_replace(args, cache);
    case JsonFunc::JsonInsert: return json_insert(args, cache);
    case JsonFunc::JsonbInsert: return jsonb_insert(args, cache);
    case JsonFunc::JsonPretty: return get_json(arg(0), json_pretty_indent(opt(1)));
    case JsonFunc::JsonSet: return json_set(args, cache);
    case JsonFunc::JsonbSet: return jsonb_set(args, cache);
    case JsonFunc::JsonQuote: return json_quote(arg(0));
  }
  return make_error(NerthError::InternalError("unknown JSON function"));
}

}  // namespace vantu::core::json
