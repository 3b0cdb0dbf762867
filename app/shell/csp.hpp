// Content-Security-Policy values: an ordered list of directives with their sources, and the
// header text sent with a page, with the page's script and style hashes added.
//
// Invariants:
//   1. The header names every directive of the policy once, in the policy's order.
//   2. When script hashes are added, "'self'" is among the script-src sources; style hashes go to
//      style-src the same way.
// Plain values; no shared state.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/shell/asset_set.hpp"

namespace veldorn::shell {

struct CspDirective {
  std::string name;
  std::string sources;  // space-separated
};
using CspPolicy = std::vector<CspDirective>;

// The header text: "name sources; name sources; ...", with the hashes appended to script-src and
// style-src by their kind.
std::string csp_header(const CspPolicy& policy, const std::vector<CspHash>& hashes);

}  // namespace veldorn::shell
