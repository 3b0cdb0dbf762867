// The differential runner: runs SQL script files statement by statement through our engine and
// libsqlite3, each on a fresh in-memory database per file, and compares what every statement
// gives: whether it failed and with which message, its rows (as sorted multisets unless an ORDER BY
// outside parentheses fixes their order; the scripts order by unique keys where they order), and
// for INSERT, UPDATE and DELETE the changes() count.
//
//   vantu_differential [--dialect FILE] [--known-bad FILE] [--verbose] FILE...
//
// The dialect file lists the deliberate differences, one a line (lines starting with '#' give the
// reasons):
//   strip-prefix <text>        our error messages compare without this leading text
//   strip-suffix <text>        ... and without this trailing text
//   message <ours> => <libsqlite3's>   these two error messages count as the same
// The known-bad file lists statements that differ for now, "<script file name>:<line> <difference>
// -- <reason>": a difference whose report starts with <difference> is counted as known (any other
// difference of that statement still fails). A listed statement that agrees, or an entry naming no
// statement of the scripts run, fails the run, so the list always shows exactly what still differs.
// Exit status 0 when every statement agrees or is a listed difference, 1 otherwise.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/vdbe/hash_table.hpp"
#include "engine/vdbe/sorter/sorter.hpp"
#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

bool cell_less(const Cell& a, const Cell& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  switch (a.kind) {
    case Cell::Kind::Integer: return a.i < b.i;
    case Cell::Kind::Real: return a.r < b.r;
    case Cell::Kind::Text:
    case Cell::Kind::Blob: return a.s < b.s;
    default: return false;
  }
}

bool row_less(const std::vector<Cell>& a, const std::vector<Cell>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), cell_less);
}

// Reals agree when equal to 15 significant digits: both engines may sum in their own order.
bool cell_same(const Cell& a, const Cell& b) {
  if (a.kind != b.kind) return false;
  if (a.kind != Cell::Kind::Real) return a == b;
  if (a.r == b.r) return true;
  return std::fabs(a.r - b.r) <= 1e-15 * std::max(std::fabs(a.r), std::fabs(b.r));
}

// An ORDER BY at parenthesis depth 0, outside quotes and comments.
bool has_top_level_order_by(const std::string& sql) {
  std::string flat;
  int depth = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      const size_t e = sql.find(c, i + 1);
      if (e == std::string::npos) break;
      i = e;
      flat += ' ';
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      i = sql.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '(') ++depth;
    else if (c == ')') --depth;
    else if (depth == 0) flat += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::istringstream w(flat);
  std::string prev;
  for (std::string t; w >> t; prev = t)
    if (prev == "ORDER" && t == "BY") return true;
  return false;
}

std::string rows_text(const std::vector<std::vector<Cell>>& rows) {
  std::string s;
  for (size_t r = 0; r < rows.size() && r < 20; ++r) {
    s += "    (";
    for (size_t c = 0; c < rows[r].size(); ++c) s += (c ? ", " : "") + describe(rows[r][c]);
    s += ")\n";
  }
  if (rows.size() > 20) s += "    ... " + std::to_string(rows.size()) + " rows\n";
  return s;
}

struct Dialect {
  std::vector<std::string> prefixes, suffixes;
  std::map<std::string, std::string> messages;  // ours -> libsqlite3's

  std::string normalise(std::string m) const {
    for (const std::string& p : prefixes)
      if (m.starts_with(p)) m.erase(0, p.size());
    for (const std::string& x : suffixes)
      if (m.ends_with(x)) m.erase(m.size() - x.size());
    if (auto it = messages.find(m); it != messages.end()) return it->second;
    return m;
  }
};

bool read_dialect(const std::string& path, Dialect& d) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("strip-prefix ")) d.prefixes.push_back(line.substr(13));
    if (line.starts_with("strip-suffix ")) d.suffixes.push_back(line.substr(13));
    if (!line.starts_with("message ")) continue;
    const size_t arrow = line.find(" => ");
    if (arrow == std::string::npos) continue;
    d.messages[line.substr(8, arrow - 8)] = line.substr(arrow + 4);
  }
  return true;
}

// An empty text when the two outcomes agree, else what differs.
std::string compare(const ScriptStatement& st, Outcome& ours, Outcome& peer, const Dialect& dialect) {
  if (ours.error || peer.error) {
    if (!ours.error) return "libsqlite3 fails (" + *peer.error + "), ours succeeds";
    if (!peer.error) return "ours fails (" + *ours.error + "), libsqlite3 succeeds";
    if (dialect.normalise(*ours.error) == *peer.error) return "";
    return "error messages differ: ours \"" + *ours.error + "\", libsqlite3 \"" + *peer.error + "\"";
  }
  if (ours.changes != peer.changes)
    return "changes() differs: ours " + std::to_string(ours.changes) + ", libsqlite3 " + std::to_string(peer.changes);
  if (ours.columns != peer.columns)
    return "column counts differ: ours " + std::to_string(ours.columns) + ", libsqlite3 " + std::to_string(peer.columns);
  const bool ordered = has_top_level_order_by(st.sql);
  if (!ordered) {
    std::sort(ours.rows.begin(), ours.rows.end(), row_less);
    std::sort(peer.rows.begin(), peer.rows.end(), row_less);
  }
  bool same = ours.rows.size() == peer.rows.size();
  for (size_t r = 0; same && r < ours.rows.size(); ++r)
    same = std::equal(ours.rows[r].begin(), ours.rows[r].end(), peer.rows[r].begin(), peer.rows[r].end(), cell_same);
  if (same) return "";
  return std::string(ordered ? "ordered" : "sorted") + " rows differ:\n  ours:\n" + rows_text(ours.rows) + "  libsqlite3:\n" +
         rows_text(peer.rows);
}

int main_impl(int argc, char** argv) {
  Dialect dialect;
  std::map<std::string, std::string> known;  // "file:line" -> the start of the expected difference
  bool verbose = false;
  // Caps the memory of every hash table, so that hash joins and DISTINCT spill to disk; their
  // temporary files then go to a private directory that must be empty at the end.
  size_t hash_budget = 0;
  // Caps the memory of every sorter the same way, so that ORDER BY, GROUP BY and index builds
  // merge runs from disk.
  size_t sorter_budget = 0;
  std::vector<std::string> files;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--verbose") verbose = true;
    else if (arg == "--dialect" && a + 1 < argc) {
      if (!read_dialect(argv[++a], dialect)) {
        std::fprintf(stderr, "cannot read the dialect list %s\n", argv[a]);
        return 2;
      }
    } else if (arg == "--known-bad" && a + 1 < argc) {
      std::ifstream in(argv[++a]);
      if (!in) {
        std::fprintf(stderr, "cannot read the known-bad list %s\n", argv[a]);
        return 2;
      }
      for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t sp = line.find(' ');
        std::string what = sp == std::string::npos ? "" : line.substr(sp + 1);
        what = what.substr(0, what.find(" -- "));
        known[line.substr(0, sp)] = what;
      }
    } else if (arg == "--hash-budget" && a + 1 < argc) {
      hash_budget = std::strtoull(argv[++a], nullptr, 10);
    } else if (arg == "--sorter-budget" && a + 1 < argc) {
      sorter_budget = std::strtoull(argv[++a], nullptr, 10);
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr,
                   "usage: %s [--dialect FILE] [--known-bad FILE] [--hash-budget BYTES] [--sorter-budget BYTES] "
                   "[--verbose] FILE...\n",
                   argv[0]);
      return 2;
    } else files.push_back(arg);
  }
  if (files.empty()) {
    std::fprintf(stderr, "no script files given\n");
    return 2;
  }
  std::string spill_dir;
  if (hash_budget) core::set_hash_table_budget_cap_for_testing(hash_budget);
  if (sorter_budget) core::set_sorter_budget_cap_for_testing(sorter_budget);
  if (hash_budget || sorter_budget) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantu-diff-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::fprintf(stderr, "cannot create a temporary directory\n");
      return 2;
    }
    spill_dir = tmpl;
    ::setenv("TMPDIR", spill_dir.c_str(), 1);
  }
  size_t total_same = 0, total_diff = 0, total_known = 0, stale = 0;
  std::map<std::string, bool> known_seen;  // "file:line" of the listed statements met
  for (const std::string& f : files) {
    std::ifstream in(f);
    if (!in) {
      std::printf("%s: cannot read\n", f.c_str());
      ++total_diff;
      continue;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    auto ours = open_ours();
    auto peer = open_sqlite();
    const std::string base = f.substr(f.rfind('/') + 1);
    size_t same = 0, diff = 0, known_diff = 0;
    for (const ScriptStatement& st : split_statements(buf.str())) {
      Outcome a = ours->run(st.sql);
      Outcome b = peer->run(st.sql);
      const std::string why = compare(st, a, b, dialect);
      const auto entry = known.find(base + ":" + std::to_string(st.line));
      const bool listed = entry != known.end();
      if (listed) known_seen[entry->first] = true;
      if (why.empty()) {
        ++same;
        if (listed) {
          ++stale;
          std::printf("%s:%d: STALE: listed as known-bad but agrees\n", f.c_str(), st.line);
        }
        else if (verbose) std::printf("%s:%d: same\n", f.c_str(), st.line);
      } else if (listed && why.starts_with(entry->second)) {
        ++known_diff;
        if (verbose) std::printf("%s:%d: known difference: %s\n", f.c_str(), st.line, why.c_str());
      } else {
        ++diff;
        std::printf("%s:%d: DIFFERS: %s\n  %s\n", f.c_str(), st.line, why.c_str(), st.sql.c_str());
      }
    }
    std::printf("%s: %zu statements agree, %zu differ, %zu known differences\n", f.c_str(), same, diff, known_diff);
    total_same += same, total_diff += diff, total_known += known_diff;
  }
  // Entries of the scripts run that name no statement (the script changed under them).
  for (const auto& [key, what] : known) {
    const std::string script = key.substr(0, key.rfind(':'));
    const bool ran = std::any_of(files.begin(), files.end(), [&](const std::string& f) {
      return f.substr(f.rfind('/') + 1) == script;
    });
    if (ran && !known_seen.count(key)) {
      ++stale;
      std::printf("%s: STALE: listed as known-bad but names no statement\n", key.c_str());
    }
  }
  std::printf("total: %zu statements agree, %zu differ, %zu known differences, %zu stale known-bad entries\n", total_same,
              total_diff, total_known, stale);
  if (!spill_dir.empty()) {
    std::error_code ec;
    const bool empty = std::filesystem::is_empty(spill_dir, ec);
    if (!empty) std::printf("temporary files left behind in %s\n", spill_dir.c_str());
    else std::filesystem::remove(spill_dir, ec);
    if (!empty) return 1;
  }
  return total_diff || stale ? 1 : 0;
}

}  // namespace
}  // namespace vantu::testbench

int main(int argc, char** argv) { return vantu::testbench::main_impl(argc, argv); }
