// Fuzzes JSON text and JSONB input through the parser, the validator, the writer, path lookups,
// edits, merge patch, the SQL function bodies and the json_each/json_tree walk. The first byte picks
// how the rest is read (text or blob) and which paths are used. Every failure must come back as an
// error value; every JSONB we produce must pass validation; canonical text must parse back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/edit.hpp"
#include "engine/json/ops.hpp"
#include "engine/json/path.hpp"
#include "engine/json/vtab.hpp"

using namespace vantu::core;
using namespace vantu::core::json;

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

const char* const kPaths[] = {"$", "$.a", "$[0]", "$[#]", "$[#-1]", "$.a[0].b", "$.\"x y\"", "$[1][0]", "$.a.b.c",
                              "$[#-2]", "$.k[#]"};

void walk(bool recursive, ValueRef doc) {
  JsonEachCursor cur(recursive);
  std::vector<ValueRef> args = {doc};
  auto more = cur.filter(args);
  for (int n = 0; more && *more && n < 2000; ++n) {
    for (int c = 0; c < 8; ++c) (void)cur.column(c);
    more = cur.next();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  const bool as_blob = sel & 1;
  Value arg = as_blob ? Value::from_blob(rest) : Value::from_text(text);

  if (!as_blob) {
    auto parsed = Jsonb::parse(text);
    auto pos = json_error_position(arg.as_ref());
    check(pos.has_value() || text.empty());
    if (pos) check((pos->as_integer() == 0) == parsed.has_value());
    if (parsed) {
      check(parsed->validate().has_value());
      auto s = parsed->to_string();
      if (is_valid_utf8(rest)) {
        check(s.has_value());
        auto again = Jsonb::from_str(*s);
        check(again.has_value());
        check(again->to_string().value() == *s);
      }
    }
  } else {
    Jsonb raw = Jsonb::from_bytes(rest);
    if (raw.validate()) {
      (void)raw.to_string();
      (void)raw.to_string_pretty(std::nullopt);
      (void)raw.array_len();
    }
  }

  JsonCacheCell cache;
  auto doc = convert_ref_dbtype_to_jsonb(arg.as_ref(), JsonArgMode::Parse);
  if (!doc) return 0;
  check(doc->validate().has_value());
  (void)get_json(arg.as_ref(), std::nullopt);
  (void)is_json_valid(arg.as_ref());

  const Value value = Value::from_text("[1,{\"q\":\"r\"}]", TextSubtype::Json);
  for (size_t i = 0; i < std::size(kPaths); ++i) {
    if (!((sel >> 1) & (1u << (i % 7))) && i > 2) continue;
    auto p = path::json_path(kPaths[i]);
    check(p.has_value());
    const auto before = doc->data();
    (void)search_path(*doc, *p);
    check(doc->data() == before);
    for (NavMode mode : {NavMode::Replace, NavMode::Insert, NavMode::Set}) {
      Jsonb edited = *doc;
      auto r = set_path(edited, *p, mode, *Jsonb::from_str(value.as_text()));
      if (r) check(edited.validate().has_value() || edited.validate().error().text() == "Too deep");
      else check(edited.data() == doc->data());
    }
    Jsonb removed = *doc;
    if (delete_path(removed, *p)) check(removed.validate().has_value());
    else check(removed.data() == doc->data());
    std::vector<ValueRef> args = {arg.as_ref(), Value::from_static_text(kPaths[i]).as_ref(), value.as_ref()};
    (void)json_extract(args[0], std::span(args).subspan(1, 1), cache);
    (void)json_set(args, cache);
    (void)json_insert(args, cache);
    (void)json_remove(std::span(args).first(2), cache);
    (void)json_arrow_shift_extract(args[0], args[1], cache);
  }
  Jsonb target = *doc;
  if (patch(target, *doc)) check(target.validate().has_value() || target.validate().error().text() == "Too deep");
  Jsonb merged = *Jsonb::from_str("{\"a\":{\"b\":1},\"k\":[1]}");
  if (patch(merged, *doc)) check(merged.validate().has_value() || merged.validate().error().text() == "Too deep");
  walk(false, arg.as_ref());
  walk(true, arg.as_ref());
  return 0;
}
