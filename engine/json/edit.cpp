// Navigation, edits and merge patch over JSONB offsets.
//
// The navigator keeps the offsets of the containers that enclose the current element, outermost
// first. Whenever it inserts bytes into a container (a new member, an appended placeholder) or an
// edit changes the target's length, every enclosing header is rewritten at once, innermost first,
// with the change carried outwards; a header that grows or shrinks shifts every offset after it, and
// the tracked offsets are moved with it. Before the first change the document is copied, and a
// failing path puts the copy back.
#include "engine/json/edit.hpp"

#include <deque>

#include <fmt/format.h>

namespace vantu::core::json {

namespace {

using path::JsonPath;
using path::PathElement;
using Kind = path::PathElement::Kind;

NerthError edit_perr(std::string msg) { return NerthError::ParseError(std::move(msg)); }

// Where the element at pos ends in d (past its header and payload); a payload running past the
// end of d is malformed.
Result<size_t> skip_element(std::span<const uint8_t> d, size_t pos) {
  auto [h, hl] = TRY(JsonbHeader::from_slice(pos, d));
  if (h.size > d.size() - std::min(d.size(), pos + hl)) return make_error(edit_perr("malformed JSON"));
  return pos + hl + h.size;
}

class Navigator {
 public:
  Navigator(Jsonb& doc, bool read_only) : doc_(doc), d_(doc.data_mut()), read_only_(read_only) {}
  ~Navigator() {
    if (!ok_ && backup_) d_ = std::move(*backup_);
  }

  Result<void> navigate(const JsonPath& p, NavMode last_mode) {
    const auto& e = p.elements;
    for (size_t i = 0; i < e.size(); ++i) {
      bool combined = i + 1 < e.size() && e[i + 1].kind == Kind::ArrayLocator &&
                      (e[i].kind == Kind::Root || e[i].kind == Kind::Key);
      size_t last = combined ? i + 1 : i;
      NavMode mode = read_only_ ? NavMode::Replace : (last + 1 == e.size() ? last_mode : NavMode::Set);
      if (combined) {
        if (e[i].kind == Kind::Root) TRY(root_then_locator(e[i + 1], mode));
        else TRY(key_then_locator(e[i], e[i + 1], mode));
        ++i;
      } else {
        switch (e[i].kind) {
          case Kind::Root:
            // The root always exists: insert never replaces it.
            if (mode == NavMode::Insert) return make_error(edit_perr("Cant replace"));
            break;
          case Kind::Key: TRY(key_step(e[i], mode)); break;
          case Kind::ArrayLocator: TRY(locator_step(e[i], mode)); break;
          case Kind::BracketKey: return make_error(edit_perr("Not found"));
        }
      }
    }
    return {};
  }

  Result<std::pair<size_t, size_t>> target() const {
    size_t end = TRY(skip(cur_));
    if (end > d_.size()) return make_error(edit_perr("malformed JSON"));
    return std::pair{cur_, end};
  }

  Result<void> replace_target(std::span<const uint8_t> value) {
    auto [a, b] = TRY(target());
    take_backup();
    d_.erase(d_.begin() + static_cast<ptrdiff_t>(a), d_.begin() + static_cast<ptrdiff_t>(b));
    d_.insert(d_.begin() + static_cast<ptrdiff_t>(a), value.begin(), value.end());
    TRY(fix_sizes(static_cast<int64_t>(value.size()) - static_cast<int64_t>(b - a)));
    return {};
  }

  Result<void> delete_target() {
    if (anc_.empty()) {
      take_backup();
      d_.assign(1, 0x00);
      return {};
    }
    auto [a, b] = TRY(target());
    if (key_ && *key_ < a) a = *key_;
    take_backup();
    d_.erase(d_.begin() + static_cast<ptrdiff_t>(a), d_.begin() + static_cast<ptrdiff_t>(b));
    TRY(fix_sizes(-static_cast<int64_t>(b - a)));
    return {};
  }

  void commit() { ok_ = true; }

 private:
  Result<std::pair<JsonbHeader, size_t>> header(size_t pos) const { return JsonbHeader::from_slice(pos, d_); }

  Result<size_t> skip(size_t pos) const { return skip_element(d_, pos); }

  // Payload [begin, end) of the container at pos.
  Result<std::pair<size_t, size_t>> payload(size_t pos) const {
    auto [h, hl] = TRY(header(pos));
    size_t end = TRY(skip(pos));
    return std::pair{pos + hl, end};
  }

  void take_backup() {
    if (!backup_) backup_ = d_;
  }

  // Inserts bytes at `at`, inside the innermost tracked container, and settles the sizes.
  Result<void> insert_at(size_t at, std::span<const uint8_t> bytes) {
    take_backup();
    d_.insert(d_.begin() + static_cast<ptrdiff_t>(at), bytes.begin(), bytes.end());
    cur_ = at;
    return fix_sizes(static_cast<int64_t>(bytes.size()));
  }

  // Rewrites every enclosing header, innermost first, with its size changed by delta (plus the
  // growth of the headers inside it).
  Result<void> fix_sizes(int64_t delta) {
    for (size_t k = anc_.size(); k-- > 0;) {
      size_t a = anc_[k];
      auto [h, hl] = TRY(header(a));
      int64_t ns = static_cast<int64_t>(h.size) + delta;
      if (ns < 0) return make_error(edit_perr("malformed JSON"));
      size_t nl = TRY(doc_.write_element_header(a, h.type, static_cast<uint64_t>(ns), true));
      int64_t g = static_cast<int64_t>(nl) - static_cast<int64_t>(hl);
      if (g != 0) {
        for (size_t j = k + 1; j < anc_.size(); ++j) anc_[j] = static_cast<size_t>(static_cast<int64_t>(anc_[j]) + g);
        cur_ = static_cast<size_t>(static_cast<int64_t>(cur_) + g);
        if (key_) key_ = static_cast<size_t>(static_cast<int64_t>(*key_) + g);
        delta += g;
      }
    }
    return {};
  }

  static bool key_matches(std::span<const uint8_t> payload, ElementType t, const PathElement& k) {
    std::string_view p(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (k.quoted) return unescape_string(p) == unescape_string(k.name);
    if (t == ElementType::Text || t == ElementType::TextRaw) return p == k.name;
    return unescape_string(p) == k.name;
  }

  // Finds the member named k in the object at cur_: (key offset, value offset), or none.
  Result<std::optional<std::pair<size_t, size_t>>> find_member(const PathElement& k) const {
    auto [b, e] = TRY(payload(cur_));
    size_t pos = b;
    while (pos < e) {
      auto [kh, khl] = TRY(header(pos));
      if (!is_text_type(kh.type)) return make_error(edit_perr("Key should be string"));
      size_t vpos = TRY(skip(pos));
      if (vpos >= e) return make_error(edit_perr("malformed JSON"));
      if (key_matches(std::span(d_).subspan(pos + khl, kh.size), kh.type, k))
        return std::optional(std::pair{pos, vpos});
      pos = TRY(skip(vpos));
    }
    return std::optional<std::pair<size_t, size_t>>();
  }

  static Result<std::vector<uint8_t>> key_element(const PathElement& k) {
    std::string name = k.quoted ? unescape_string(k.name) : k.name;
    auto bytes = TRY(JsonbHeader::into_bytes(name.size(), k.quoted ? ElementType::TextRaw : ElementType::Text));
    bytes.insert(bytes.end(), name.begin(), name.end());
    return bytes;
  }

  // Descends into the container at cur_: it becomes the innermost enclosing container.
  void enter() {
    anc_.push_back(cur_);
    key_.reset();
  }

  Result<void> key_step(const PathElement& k, NavMode mode) {
    auto [h, hl] = TRY(header(cur_));
    if (h.type != ElementType::Object) return make_error(edit_perr("Looks like this is noop"));
    auto m = TRY(find_member(k));
    if (m) {
      if (mode == NavMode::Insert) return make_error(edit_perr("Cant replace"));
      enter();
      key_ = m->first;
      cur_ = m->second;
      return {};
    }
    if (mode == NavMode::Replace) return make_error(edit_perr("Mode does not allow insert cannot create new key!"));
    auto bytes = TRY(key_element(k));
    size_t klen = bytes.size();
    bytes.push_back(0x0C);
    size_t end = TRY(skip(cur_));
    enter();
    TRY(insert_at(end, bytes));
    key_ = cur_;
    cur_ += klen;
    return {};
  }

  Result<void> root_then_locator(const PathElement& loc, NavMode mode) {
    auto [h, hl] = TRY(header(cur_));
    if (h.type != ElementType::Array) return make_error(edit_perr("Root is not an array"));
    return position(loc, mode, false);
  }

  Result<void> key_then_locator(const PathElement& k, const PathElement& loc, NavMode mode) {
    auto [h, hl] = TRY(header(cur_));
    if (h.type != ElementType::Object) return make_error(edit_perr("Not an object"));
    auto m = TRY(find_member(k));
    if (!m) {
      if (mode == NavMode::Replace) return make_error(edit_perr("Not found"));
      if (loc.index && *loc.index != 0) return make_error(edit_perr("cant create new arr with idx"));
      auto bytes = TRY(key_element(k));
      size_t klen = bytes.size();
      bytes.push_back(0x1B);
      bytes.push_back(0x0C);
      size_t end = TRY(skip(cur_));
      enter();
      TRY(insert_at(end, bytes));
      size_t key_at = cur_;
      cur_ = key_at + klen;  // the new array
      enter();
      cur_ += 1;  // its placeholder
      (void)key_at;
      return {};
    }
    auto [vh, vhl] = TRY(header(m->second));
    if (vh.type != ElementType::Array) return make_error(edit_perr("Should be array"));
    enter();
    key_ = m->first;
    cur_ = m->second;
    return position(loc, mode, true);
  }

  Result<void> locator_step(const PathElement& loc, NavMode mode) {
    auto [h, hl] = TRY(header(cur_));
    if (h.type == ElementType::Object && h.size == 0 && hl == 1 && mode != NavMode::Replace && (!loc.index || *loc.index == 0)) {
      // An empty object (a placeholder made by the previous step) becomes an array of one placeholder.
      take_backup();
      size_t at = cur_;
      d_[at] = 0x0B;
      enter();
      const uint8_t ph = 0x0C;
      TRY(insert_at(at + 1, std::span(&ph, 1)));
      return {};
    }
    if (h.type != ElementType::Array) return make_error(edit_perr("Root is not an array"));
    return position(loc, mode, false);
  }

  // The position rules inside the array at cur_.
  Result<void> position(const PathElement& loc, NavMode mode, bool after_key) {
    auto [b, e] = TRY(payload(cur_));
    if (!loc.index) {
      if (mode == NavMode::Replace) return make_error(edit_perr("Cant insert"));
      enter();
      const uint8_t ph = 0x0C;
      return insert_at(e, std::span(&ph, 1));
    }
    int64_t want = *loc.index;
    if (want < 0) {
      std::vector<size_t> offsets;
      offsets.reserve(100);
      for (size_t pos = b; pos < e; pos = TRY(skip(pos))) offsets.push_back(pos);
      int64_t count = static_cast<int64_t>(offsets.size());
      if (want < -count) {
        if (after_key)
          return make_error(edit_perr(fmt::format("!ERROR: Element at negative index {} not found", count + want)));
        return make_error(edit_perr("Element with negative index not found"));
      }
      // Insert never replaces an element, whichever way its position is written.
      if (mode == NavMode::Insert) return make_error(edit_perr("Not found!"));
      enter();
      cur_ = offsets[static_cast<size_t>(count + want)];
      return {};
    }
    size_t pos = b;
    int64_t i = 0;
    while (pos < e && i < want) {
      pos = TRY(skip(pos));
      ++i;
    }
    if (pos > e) return make_error(edit_perr("malformed JSON"));
    if (pos < e) {
      if (mode == NavMode::Insert) return make_error(edit_perr("Not found!"));
      enter();
      cur_ = pos;
      return {};
    }
    if (i == want && mode != NavMode::Replace) {
      enter();
      const uint8_t ph = 0x0C;
      return insert_at(e, std::span(&ph, 1));
    }
    return make_error(edit_perr("Not found!"));
  }

  Jsonb& doc_;
  std::vector<uint8_t>& d_;
  bool read_only_;
  bool ok_ = false;
  std::optional<std::vector<uint8_t>> backup_;
  std::vector<size_t> anc_;
  size_t cur_ = 0;
  std::optional<size_t> key_;
};

}  // namespace

namespace {

// The read-only walk of find_path: the navigator's steps in the must-exist mode, with its errors,
// over offsets only (no enclosing containers kept, nothing allocated on the way to a found element).
class Lookup {
 public:
  explicit Lookup(std::span<const uint8_t> d) : d_(d) {}

  Result<std::pair<size_t, size_t>> run(const JsonPath& p) {
    const auto& e = p.elements;
    for (size_t i = 0; i < e.size(); ++i) {
      const bool combined = i + 1 < e.size() && e[i + 1].kind == Kind::ArrayLocator &&
                            (e[i].kind == Kind::Root || e[i].kind == Kind::Key);
      if (combined) {
        if (e[i].kind == Kind::Root) {
          if (TRY(header(cur_)).first.type != ElementType::Array) return make_error(edit_perr("Root is not an array"));
          TRY(position(e[i + 1], false));
        } else {
          if (TRY(header(cur_)).first.type != ElementType::Object) return make_error(edit_perr("Not an object"));
          auto v = TRY(find_member(e[i]));
          if (!v) return make_error(edit_perr("Not found"));
          if (TRY(header(*v)).first.type != ElementType::Array) return make_error(edit_perr("Should be array"));
          cur_ = *v;
          TRY(position(e[i + 1], true));
        }
        ++i;
        continue;
      }
      switch (e[i].kind) {
        case Kind::Root: break;
        case Kind::Key: {
          if (TRY(header(cur_)).first.type != ElementType::Object)
            return make_error(edit_perr("Looks like this is noop"));
          auto v = TRY(find_member(e[i]));
          if (!v) return make_error(edit_perr("Mode does not allow insert cannot create new key!"));
          cur_ = *v;
          break;
        }
        case Kind::ArrayLocator:
          if (TRY(header(cur_)).first.type != ElementType::Array) return make_error(edit_perr("Root is not an array"));
          TRY(position(e[i], false));
          break;
        case Kind::BracketKey: return make_error(edit_perr("Not found"));
      }
    }
    const size_t end = TRY(skip(cur_));
    if (end > d_.size()) return make_error(edit_perr("malformed JSON"));
    return std::pair{cur_, end};
  }

 private:
  // A header that decodes is read in place; the full decoder runs only to give the error.
  Result<std::pair<JsonbHeader, size_t>> header(size_t pos) const {
    JsonbHeader h;
    size_t hl;
    if (JsonbHeader::peek(pos, d_, h, hl)) return std::pair{h, hl};
    return JsonbHeader::from_slice(pos, d_);
  }

  Result<size_t> skip(size_t pos) const {
    JsonbHeader h;
    size_t hl;
    if (JsonbHeader::peek(pos, d_, h, hl) && h.size <= d_.size() - (pos + hl)) return pos + hl + h.size;
    return skip_element(d_, pos);
  }

  static bool key_matches(std::span<const uint8_t> payload, ElementType t, const PathElement& k) {
    std::string_view p(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!k.quoted && (t == ElementType::Text || t == ElementType::TextRaw)) return p == k.name;
    // A key without escapes reads as it is written.
    const bool plain_key = p.find('\\') == std::string_view::npos;
    if (k.quoted) {
      if (plain_key && k.name.find('\\') == std::string::npos) return p == k.name;
      return unescape_string(p) == unescape_string(k.name);
    }
    return plain_key ? p == k.name : unescape_string(p) == k.name;
  }

  // The value offset of the member named k in the object at cur_, or none.
  Result<std::optional<size_t>> find_member(const PathElement& k) const {
    const size_t hl = TRY(header(cur_)).second;
    const size_t e = TRY(skip(cur_));
    size_t pos = cur_ + hl;
    while (pos < e) {
      auto [kh, khl] = TRY(header(pos));
      if (!is_text_type(kh.type)) return make_error(edit_perr("Key should be string"));
      const size_t vpos = TRY(skip(pos));
      if (vpos >= e) return make_error(edit_perr("malformed JSON"));
      if (key_matches(d_.subspan(pos + khl, kh.size), kh.type, k)) return std::optional<size_t>(vpos);
      pos = TRY(skip(vpos));
    }
    return std::optional<size_t>();
  }

  // The element the locator names inside the array at cur_.
  Result<void> position(const PathElement& loc, bool after_key) {
    const size_t b = cur_ + TRY(header(cur_)).second;
    const size_t e = TRY(skip(cur_));
    if (!loc.index) return make_error(edit_perr("Cant insert"));
    const int64_t want = *loc.index;
    if (want < 0) {
      int64_t count = 0;
      for (size_t pos = b; pos < e; pos = TRY(skip(pos))) ++count;
      if (want < -count) {
        if (after_key)
          return make_error(edit_perr(fmt::format("!ERROR: Element at negative index {} not found", count + want)));
        return make_error(edit_perr("Element with negative index not found"));
      }
      size_t pos = b;
      for (int64_t i = 0; i < count + want; ++i) pos = TRY(skip(pos));
      cur_ = pos;
      return {};
    }
    size_t pos = b;
    for (int64_t i = 0; pos < e && i < want; ++i) pos = TRY(skip(pos));
    if (pos > e) return make_error(edit_perr("malformed JSON"));
    if (pos < e) {
      cur_ = pos;
      return {};
    }
    return make_error(edit_perr("Not found!"));
  }

  std::span<const uint8_t> d_;
  size_t cur_ = 0;
};

}  // namespace

Result<std::pair<size_t, size_t>> find_path(const Jsonb& doc, const path::JsonPath& p) {
  return Lookup(doc.data()).run(p);
}

Result<Jsonb> search_path(const Jsonb& doc, const path::JsonPath& p) {
  auto [a, b] = TRY(find_path(doc, p));
  return Jsonb::from_bytes(std::span(doc.data()).subspan(a, b - a));
}

Result<void> set_path(Jsonb& doc, const path::JsonPath& p, NavMode mode, const Jsonb& value) {
  Navigator nav(doc, false);
  TRY(nav.navigate(p, mode));
  TRY(nav.replace_target(value.data()));
  nav.commit();
  return {};
}

Result<void> delete_path(Jsonb& doc, const path::JsonPath& p) {
  Navigator nav(doc, false);
  TRY(nav.navigate(p, NavMode::Replace));
  TRY(nav.delete_target());
  nav.commit();
  return {};
}

Result<void> patch(Jsonb& target, const Jsonb& patch_doc) {
  auto [root, root_len] = TRY(patch_doc.read_header(0));
  if (root.type != ElementType::Object) {
    target = patch_doc;
    return {};
  }
  struct Item { JsonPath path; size_t offset; };
  std::deque<Item> queue;
  queue.push_back(Item{JsonPath{{PathElement::root()}}, 0});
  const auto& pd = patch_doc.data();
  while (!queue.empty()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    auto [h, hl] = TRY(patch_doc.read_header(item.offset));
    if (h.type != ElementType::Object) continue;
    size_t end = TRY(patch_doc.skip_element(item.offset));
    if (end > pd.size()) return make_error(edit_perr("malformed JSON"));
    struct Member { std::string key; size_t value; ElementType type; };
    std::vector<Member> members;
    for (size_t pos = item.offset + hl; pos < end;) {
      auto [kh, khl] = TRY(patch_doc.read_header(pos));
      if (!is_text_type(kh.type)) return make_error(edit_perr("Invalid key type"));
      size_t vpos = TRY(patch_doc.skip_element(pos));
      if (vpos >= end) return make_error(edit_perr("malformed JSON"));
      std::string_view raw(reinterpret_cast<const char*>(pd.data()) + pos + khl, kh.size);
      auto [vh, vhl] = TRY(patch_doc.read_header(vpos));
      members.push_back(Member{kh.type == ElementType::Text ? std::string(raw) : unescape_string(raw), vpos, vh.type});
      pos = TRY(patch_doc.skip_element(vpos));
      if (pos > end) return make_error(edit_perr("malformed JSON"));
    }
    for (auto& m : members) {
      JsonPath q = item.path;
      q.elements.push_back(PathElement::key(m.key, false));
      size_t vend = TRY(patch_doc.skip_element(m.value));
      Jsonb v = Jsonb::from_bytes(std::span(pd).subspan(m.value, vend - m.value));
      if (m.type == ElementType::Null) {
        (void)delete_path(target, q);
      } else if (m.type == ElementType::Object) {
        auto found = find_path(target, q);
        if (found) {
          auto [fh, fhl] = TRY(target.read_header(found->first));
          if (fh.type != ElementType::Object) TRY(set_path(target, q, NavMode::Replace, v));
          queue.push_back(Item{std::move(q), m.value});
        } else if (set_path(target, q, NavMode::Set, Jsonb(std::vector<uint8_t>{0x0C}))) {
          queue.push_back(Item{std::move(q), m.value});
        }
      } else {
        (void)set_path(target, q, NavMode::Set, v);
      }
    }
  }
  return {};
}

}  // namespace vantu::core::json
