// Collating sequences and the locale collator registry (see collate.hpp).
#include "engine/translate/collate.hpp"
#include "engine/util/ascii.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/assert.hpp"

namespace vantu::core {

struct LocaleCollationRegistry::Collator {
  std::unique_ptr<icu::Collator> icu;
};

namespace {


std::string_view trim_trailing_spaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool is_region_code_number(std::string_view region) {
  return region.size() == 3 && std::all_of(region.begin(), region.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A collator for a locale identifier, or null when the name is not a locale the library knows: a
// name that does not parse, an unknown language (the library would fall back to its root collator
// and compare by code points), or an unknown region.
std::unique_ptr<icu::Collator> make_collator(std::string_view name) {
  if (name.empty()) return nullptr;
  std::string tag(name);
  std::replace(tag.begin(), tag.end(), '_', '-');
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())), status);
  if (U_FAILURE(status) || locale.isBogus()) return nullptr;
  if (std::string_view(locale.getLanguage()).empty() || std::string_view(locale.getISO3Language()).empty()) return nullptr;
  std::string_view region = locale.getCountry();
  if (!region.empty() && std::string_view(locale.getISO3Country()).empty() && !is_region_code_number(region))
    return nullptr;
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !collator) return nullptr;
  // The locale the collator's data came from: empty when the library used its root collator only
  // because it has nothing for this language.
  status = U_ZERO_ERROR;
  icu::Locale valid = collator->getLocale(ULOC_VALID_LOCALE, status);
  if (U_FAILURE(status) || std::string_view(valid.getName()).empty()) return nullptr;
  return collator;
}

}  // namespace

std::strong_ordering compare_binary(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

std::strong_ordering compare_nocase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = fold_ascii_byte(static_cast<uint8_t>(a[i]));
    uint8_t y = fold_ascii_byte(static_cast<uint8_t>(b[i]));
    if (x != y) return x <=> y;
    if (x == 0) break;
  }
  return a.size() <=> b.size();
}

std::strong_ordering compare_rtrim(std::string_view a, std::string_view b) {
  return compare_binary(trim_trailing_spaces(a), trim_trailing_spaces(b));
}

std::strong_ordering CollationSeq::compare_strings(std::string_view a, std::string_view b) const {
  switch (kind_) {
    case Kind::NoCase: return compare_nocase(a, b);
    case Kind::Rtrim: return compare_rtrim(a, b);
    case Kind::Locale: return LocaleCollationRegistry::global().compare(locale_id(), a, b);
    case Kind::Unset:
    case Kind::Binary:
    case Kind::Custom: break;
  }
  return compare_binary(a, b);
}

Result<CollationSeq> CollationSeq::new_(std::string_view name) {
  if (eq_ignore_ascii_case(name, "binary")) return Binary();
  if (eq_ignore_ascii_case(name, "nocase")) return NoCase();
  if (eq_ignore_ascii_case(name, "rtrim")) return Rtrim();
  LocaleCollationId id = TRY(LocaleCollationRegistry::global().get_or_register(name));
  return Locale(id);
}

Result<CollationSeq> CollationSeq::for_column(std::string_view name) {
  CollationSeq c = TRY(new_(name));
  if (c.kind() == Kind::Locale && c.locale_id() > kMaxColumnLocaleId)
    return make_error(NerthError::ParseError("too many locale collation sequences"));
  return c;
}

std::optional<CollationSeq> CollationSeq::known_custom(std::string_view) { return std::nullopt; }

std::vector<uint8_t> CollationSeq::hash_key(std::string_view text) const {
  switch (kind_) {
    case Kind::NoCase: {
      std::vector<uint8_t> out(text.begin(), text.end());
      for (uint8_t& b : out) b = fold_ascii_byte(b);
      return out;
    }
    case Kind::Rtrim: {
      std::string_view t = trim_trailing_spaces(text);
      return std::vector<uint8_t>(t.begin(), t.end());
    }
    case Kind::Locale: return LocaleCollationRegistry::global().sort_key(locale_id(), text);
    case Kind::Unset:
    case Kind::Binary:
    case Kind::Custom: break;
  }
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string CollationSeq::name() const {
  switch (kind_) {
    case Kind::Unset: return "Unset";
    case Kind::Binary: return "Binary";
    case Kind::NoCase: return "NoCase";
    case Kind::Rtrim: return "RTrim";
    case Kind::Locale: return LocaleCollationRegistry::global().name(locale_id());
    case Kind::Custom: return fmt::format("collation_{}", id_);
  }
  return {};
}

std::string CollationSeq::debug_string() const {
  switch (kind_) {
    case Kind::Unset: return "Unset";
    case Kind::Binary: return "Binary";
    case Kind::NoCase: return "NoCase";
    case Kind::Rtrim: return "Rtrim";
    case Kind::Locale: return fmt::format("Locale(LocaleCollationId({}))", id_);
    case Kind::Custom: return fmt::format("Custom({})", id_);
  }
  return {};
}

LocaleCollationRegistry::LocaleCollationRegistry() = default;
LocaleCollationRegistry::~LocaleCollationRegistry() = default;

LocaleCollationRegistry& LocaleCollationRegistry::global() {
  static LocaleCollationRegistry registry;
  return registry;
}

std::optional<LocaleCollationId> LocaleCollationRegistry::find_locked(std::string_view name) const {
  for (size_t i = 0; i < entries_.size() && i < kMaxEntries; ++i)
    if (eq_ignore_ascii_case(entries_[i].name, name)) return static_cast<LocaleCollationId>(i);
  return std::nullopt;
}

Result<LocaleCollationId> LocaleCollationRegistry::get_or_register(std::string_view name) {
  {
    std::shared_lock guard(lock_);
    if (auto id = find_locked(name)) return *id;
  }
  std::unique_ptr<icu::Collator> made = make_collator(name);
  if (!made) return make_error(NerthError::ParseError(fmt::format("no such collation sequence: {}", name)));
  std::unique_lock guard(lock_);
  if (auto id = find_locked(name)) return *id;
  if (entries_.size() >= kMaxEntries) return make_error(NerthError::ParseError("too many locale collation sequences"));
  entries_.push_back(Entry{std::string(name), std::make_unique<Collator>(Collator{std::move(made)})});
  return static_cast<LocaleCollationId>(entries_.size() - 1);
}

std::string LocaleCollationRegistry::name(LocaleCollationId id) const {
  std::shared_lock guard(lock_);
  VANTU_ASSERT(id < entries_.size(), "locale collation id should be registered");
  return entries_[id].name;
}

std::strong_ordering LocaleCollationRegistry::compare(LocaleCollationId id, std::string_view a, std::string_view b) const {
  std::shared_lock guard(lock_);
  VANTU_ASSERT(id < entries_.size(), "locale collation id should be registered");
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = entries_[id].collator->icu->compareUTF8(
      icu::StringPiece(a.data(), static_cast<int32_t>(a.size())), icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (r == UCOL_LESS) return std::strong_ordering::less;
  if (r == UCOL_GREATER) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

std::vector<uint8_t> LocaleCollationRegistry::sort_key(LocaleCollationId id, std::string_view text) const {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::shared_lock guard(lock_);
  VANTU_ASSERT(id < entries_.size(), "locale collation id should be registered");
  const icu::Collator& coll = *entries_[id].collator->icu;
  std::vector<uint8_t> key(u.length() * 4 + 16);
  int32_t n = coll.getSortKey(u, key.data(), static_cast<int32_t>(key.size()));
  if (n > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<size_t>(n));
    n = coll.getSortKey(u, key.data(), static_cast<int32_t>(key.size()));
  }
  // The key ends with a NUL terminator, which is not part of it.
  key.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return key;
}

size_t LocaleCollationRegistry::size() const {
  std::shared_lock guard(lock_);
  return entries_.size();
}

}  // namespace vantu::core
