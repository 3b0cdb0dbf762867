// Builds the Content-Security-Policy header of a page from a policy and the page's hashes.
#include "app/shell/csp.hpp"

#include <sstream>

namespace veldorn::shell {

static bool has_source(const std::string& sources, std::string_view source) {
  std::istringstream in(sources);
  std::string token;
  while (in >> token)
    if (token == source) return true;
  return false;
}

static void add_hashes(std::string& sources, const std::vector<CspHash>& hashes, CspHashKind kind) {
  bool any = false;
  for (const CspHash& h : hashes) any = any || h.kind == kind;
  if (!any) return;
  if (!has_source(sources, "'self'")) sources = sources.empty() ? "'self'" : "'self' " + sources;
  for (const CspHash& h : hashes) {
    if (h.kind != kind) continue;
    if (!sources.empty()) sources += ' ';
    sources += h.text;
  }
}

std::string csp_header(const CspPolicy& policy, const std::vector<CspHash>& hashes) {
  CspPolicy out = policy;
  bool has_script = false, has_style = false;
  for (CspDirective& d : out) {
    if (d.name == "script-src") add_hashes(d.sources, hashes, CspHashKind::Script), has_script = true;
    if (d.name == "style-src") add_hashes(d.sources, hashes, CspHashKind::Style), has_style = true;
  }
  if (!has_script) {
    CspDirective d{"script-src", ""};
    add_hashes(d.sources, hashes, CspHashKind::Script);
    if (!d.sources.empty()) out.push_back(d);
  }
  if (!has_style) {
    CspDirective d{"style-src", ""};
    add_hashes(d.sources, hashes, CspHashKind::Style);
    if (!d.sources.empty()) out.push_back(d);
  }
  std::string header;
  for (const CspDirective& d : out) {
    if (!header.empty()) header += "; ";
    header += d.name;
    if (!d.sources.empty()) header += ' ' + d.sources;
  }
  return header;
}

}  // namespace veldorn::shell
