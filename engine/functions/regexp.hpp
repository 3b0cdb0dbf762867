// regexp(pattern, text): whether a regular expression (RE2 syntax) matches anywhere in a text, the
// function behind the REGEXP operator, registered for every database.
//
// Invariants:
//   1. A statement compiles each distinct pattern once: compiled patterns stay in the statement's
//      RegexpCache (at most kMaxPatterns of them; a full cache starts over).
//   2. A pattern RE2 rejects is an error naming the pattern, never a silent NULL.
// A RegexpCache belongs to one statement and is used by the one thread running it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/error.hpp"
#include "engine/functions/catalogue.hpp"
#include "engine/types/value.hpp"

namespace re2 {
class RE2;
}

namespace vantu::core::functions {

class RegexpCache {
 public:
  static constexpr size_t kMaxPatterns = 64;
  RegexpCache();
  ~RegexpCache();
  // The compiled pattern, or ExtensionError naming the pattern and RE2's complaint.
  Result<const re2::RE2*> compile(std::string_view pattern);

 private:
  std::unordered_map<std::string, std::unique_ptr<re2::RE2>> compiled_;
};

// regexp(pattern, text): 1 or 0; NULL when either argument gives no text (NULL, a BLOB that is not
// UTF-8). Any argument count but 2 is ExtensionError "wrong number of arguments to function regexp()".
Result<Value> exec_regexp(std::span<const ValueRef> args, RegexpCache& cache);

// The registration the name "regexp" resolves to (any argument count, not deterministic).
const std::shared_ptr<const ExternalFunc>& regexp_registration();

}  // namespace vantu::core::functions
