// json_each and json_tree cursors: the walk over a JSONB value and the columns of each row.
#include "engine/json/vtab.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/json/edit.hpp"
#include "engine/json/mod.hpp"
#include "engine/json/path.hpp"

namespace vantu::core::json {

namespace {

bool is_plain_identifier(std::string_view k) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (k.empty() || !alpha(k[0])) return false;
  for (char c : k)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace

const char* JsonVirtualTable::sql() {
  return "CREATE TABLE x(key ANY, value ANY, type TEXT, atom ANY, id INTEGER, parent INTEGER, fullkey TEXT, "
         "path TEXT, json JSON HIDDEN, root TEXT HIDDEN)";
}

Result<JsonIndexInfo> JsonVirtualTable::best_index(std::span<const JsonConstraint> constraints) const {
  bool json_offered = false, root_offered = false;
  std::optional<size_t> json_at, root_at;
  for (size_t i = 0; i < constraints.size(); ++i) {
    const auto& c = constraints[i];
    if (!c.is_eq) continue;
    if (c.column == kColumnJson) {
      json_offered = true;
      if (c.usable) json_at = i;
    } else if (c.column == kColumnRoot) {
      root_offered = true;
      if (c.usable) root_at = i;
    }
  }
  if ((json_offered && !json_at) || (root_offered && !root_at))
    return make_error(NerthError::ExtensionError("Constraint Violation"));
  JsonIndexInfo info;
  info.uses.resize(constraints.size());
  if (json_at) {
    info.uses[*json_at] = JsonIndexInfo::Use{1, true};
    if (root_at) info.uses[*root_at] = JsonIndexInfo::Use{2, true};
    info.estimated_cost = 1.0;
  } else {
    info.estimated_cost = std::numeric_limits<double>::max();
  }
  return info;
}

void JsonEachCursor::path_push(std::string_view s) {
  path_ += s;
  element_lengths_.push_back(s.size());
}

void JsonEachCursor::path_pop() {
  if (element_lengths_.empty()) return;
  size_t n = element_lengths_.back();
  if (n == 0 || path_.size() < n) return;
  element_lengths_.pop_back();
  path_.resize(path_.size() - n);
}

size_t JsonEachCursor::before_last_element() const {
  if (element_lengths_.size() <= 1) return path_.size();
  return path_.size() - element_lengths_.back();
}

void JsonEachCursor::push_state(IterKind kind, size_t pos, size_t end, size_t path_len) {
  int64_t parent = stack_.empty() ? 0 : stack_.back().last_id;
  int64_t last = kind == IterKind::Scalar ? parent : counter_;
  stack_.push_back(TraversalState{parent, last, kind, pos, end, 0, path_len});
}

Result<bool> JsonEachCursor::filter(std::span<const ValueRef> args) {
  stack_.clear();
  counter_ = 0;
  path_.clear();
  element_lengths_.clear();
  current_key_ = std::monostate{};
  if (args.size() >= 2 && recursive_ && args[1].is_text() && args[1].as_text().find("[#-") != std::string_view::npos)
    return make_error(NerthError::InvalidArgument("Json paths with negative indices in json_tree are not supported yet"));
  if (args.empty()) return false;
  value_ = TRY(convert_ref_dbtype_to_jsonb(args[0], JsonArgMode::Parse));
  std::string root_text = "$";
  if (args.size() >= 2) {
    if (!args[1].is_text()) return make_error(NerthError::InvalidArgument("root path should be text"));
    auto p = TRY(json_path_from_db_value(args[1], true));
    root_text = std::string(args[1].as_text());
    auto found = search_path(value_, *p);
    if (!found) return false;
    value_ = std::move(*found);
  }
  std::vector<size_t> starts;
  auto rp = TRY(path::json_path(root_text, &starts));
  for (size_t i = 0; i < starts.size(); ++i)
    path_push(std::string_view(root_text).substr(starts[i], (i + 1 < starts.size() ? starts[i + 1] : root_text.size()) - starts[i]));
  const auto& last = rp.elements.back();
  if (last.kind == path::PathElement::Kind::Key) current_key_ = last.name;
  else if (last.kind == path::PathElement::Kind::ArrayLocator && last.index && *last.index >= 0) current_key_ = *last.index;

  auto [hdr, hlen] = TRY(value_.read_header(0));
  size_t end = TRY(value_.skip_element(0));
  if (end > value_.len()) return make_error(NerthError::ParseError("malformed JSON"));
  if (!is_container(hdr.type)) {
    push_state(IterKind::Scalar, 0, end, recursive_ ? before_last_element() : path_.size());
    return next();
  }
  push_state(hdr.type == ElementType::Array ? IterKind::Array : IterKind::Object, hlen, end, path_.size());
  if (!recursive_) return next();
  row_parent_.reset();
  row_start_ = 0;
  row_end_ = end;
  row_fullkey_ = path_;
  row_path_ = path_.substr(0, before_last_element());
  row_key_ = current_key_;
  return true;
}

Result<bool> JsonEachCursor::next() {
  for (;;) {
    ++counter_;
    if (stack_.empty()) return false;
    TraversalState s = stack_.back();
    stack_.pop_back();
    row_parent_ = recursive_ ? std::optional<int64_t>(s.parent_id) : std::nullopt;
    if (s.kind == IterKind::Scalar) {
      row_parent_.reset();
      row_key_ = recursive_ ? current_key_ : Key{};
      row_start_ = s.pos;
      row_end_ = s.end;
      row_fullkey_ = path_;
      row_path_ = path_.substr(0, std::min(s.path_len, path_.size()));
      return true;
    }
    if (s.pos >= s.end) {
      path_pop();
      continue;
    }
    // The next child: for objects its key first.
    std::string key_text;
    size_t el = s.pos;
    if (s.kind == IterKind::Object) {
      auto [kh, khl] = TRY(value_.read_header(el));
      size_t kend = TRY(value_.skip_element(el));
      if (!is_text_type(kh.type) || kend >= s.end) return make_error(NerthError::ParseError("malformed JSON"));
      Jsonb key_el = Jsonb::from_bytes(std::span(value_.data()).subspan(el, kend - el));
      Value k = TRY(json_string_to_db_type(key_el, kh.type, JsonOutputKind::SqlValue));
      key_text = std::string(k.as_text());
      el = kend;
    }
    auto [h, hl] = TRY(value_.read_header(el));
    size_t el_end = TRY(value_.skip_element(el));
    if (el_end > s.end) return make_error(NerthError::ParseError("malformed JSON"));
    int64_t index = s.index;
    TraversalState advanced = s;
    advanced.pos = el_end;
    advanced.index = s.index + 1;
    advanced.parent_id = stack_.empty() ? 0 : stack_.back().last_id;
    advanced.last_id = counter_;
    advanced.path_len = path_.size();
    stack_.push_back(advanced);
    if (s.kind == IterKind::Array) {
      path_push("[" + std::to_string(index) + "]");
      current_key_ = index;
    } else {
      path_push(is_plain_identifier(key_text) ? "." + key_text : "." + quote_json_string(key_text));
      current_key_ = key_text;
    }
    bool child = recursive_ && is_container(h.type);
    if (child) push_state(h.type == ElementType::Array ? IterKind::Array : IterKind::Object, el + hl, el_end, path_.size());
    row_key_ = current_key_;
    row_start_ = el;
    row_end_ = el_end;
    row_fullkey_ = path_;
    row_path_ = path_.substr(0, std::min(s.path_len, path_.size()));
    if (!child) path_pop();
    return true;
  }
}

Result<Value> JsonEachCursor::atom() const {
  Jsonb el = Jsonb::from_bytes(std::span(value_.data()).subspan(row_start_, row_end_ - row_start_));
  auto [h, hl] = TRY(el.read_header(0));
  switch (h.type) {
    case ElementType::True: return Value::integer(1);
    case ElementType::False: return Value::integer(0);
    case ElementType::Null:
    case ElementType::Array:
    case ElementType::Object: return Value::null();
    case ElementType::Int:
    case ElementType::Int5:
    case ElementType::Float:
    case ElementType::Float5: {
      std::string s = TRY(el.to_string());
      if (h.type == ElementType::Int || h.type == ElementType::Int5) {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && p == s.data() + s.size()) return Value::integer(v);
      }
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (s.empty() || end != s.c_str() + s.size()) return make_error(NerthError::ParseFloatError(ParseFloatError::Invalid));
      return Value::from_f64(d);
    }
    default: return json_string_to_db_type(el, h.type, JsonOutputKind::SqlValue);
  }
}

Result<Value> JsonEachCursor::column(int idx) const {
  switch (idx) {
    case 0:
      if (auto* i = std::get_if<int64_t>(&row_key_)) return Value::integer(*i);
      if (auto* t = std::get_if<std::string>(&row_key_)) return Value::from_text(*t);
      return Value::null();
    case 1: {
      auto [h, hl] = TRY(value_.read_header(row_start_));
      if (is_container(h.type)) {
        Jsonb el = Jsonb::from_bytes(std::span(value_.data()).subspan(row_start_, row_end_ - row_start_));
        return json_string_to_db_type(el, h.type, JsonOutputKind::JsonText);
      }
      return atom();
    }
    case 2: return Value::from_static_text(element_type_name(TRY(value_.read_header(row_start_)).first.type));
    case 3: return atom();
    case 4: return Value::integer(counter_);
    case 5: return row_parent_ ? Value::integer(*row_parent_) : Value::null();
    case 6: return Value::from_text(row_fullkey_);
    case 7: return Value::from_text(row_path_);
    default: return Value::null();
  }
}

}  // namespace vantu::core::json
