// regexp over RE2 (see regexp.hpp).
#include "engine/functions/regexp.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <optional>

namespace vantu::core::functions {

namespace {

// The text an argument gives: integers in decimal, REALs in their shortest round-trip form, texts
// as they are, BLOBs that are valid UTF-8; nothing for NULL and other BLOBs.
std::optional<std::string> argument_text(ValueRef v) {
  if (v.is_integer()) return fmt::format("{}", v.as_integer());
  if (v.is_float()) return fmt::format("{}", v.as_float_raw());
  if (v.is_text()) return std::string(v.as_text());
  if (v.is_blob()) {
    auto b = v.as_blob();
    if (!is_valid_utf8(b)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return std::nullopt;
}

}  // namespace

RegexpCache::RegexpCache() = default;
RegexpCache::~RegexpCache() = default;

Result<const re2::RE2*> RegexpCache::compile(std::string_view pattern) {
  std::string key(pattern);
  if (auto it = compiled_.find(key); it != compiled_.end()) return it->second.get();
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok())
    return make_error(NerthError::ExtensionError(fmt::format("invalid regular expression '{}': {}", key, re->error())));
  if (compiled_.size() >= kMaxPatterns) compiled_.clear();
  const re2::RE2* out = re.get();
  compiled_.emplace(std::move(key), std::move(re));
  return out;
}

Result<Value> exec_regexp(std::span<const ValueRef> args, RegexpCache& cache) {
  if (args.size() != 2) return make_error(NerthError::ExtensionError("wrong number of arguments to function regexp()"));
  auto pattern = argument_text(args[0]);
  auto text = argument_text(args[1]);
  if (!pattern || !text) return Value();
  const re2::RE2* re = TRY(cache.compile(*pattern));
  return Value::integer(RE2::PartialMatch(*text, *re) ? 1 : 0);
}

const std::shared_ptr<const ExternalFunc>& regexp_registration() {
  static const auto reg = std::make_shared<const ExternalFunc>(ExternalFunc{"regexp", false, false});
  return reg;
}

}  // namespace vantu::core::functions
