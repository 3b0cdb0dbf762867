// Differential SQL fuzz: the input's bytes steer a generator that writes statements from the grammar
// over a small fixed schema (SELECTs with joins, subqueries, grouping, compounds and ordering, and
// INSERT/UPDATE/DELETE), runs each on our engine and on libsqlite3, and stops on any difference in
// rows, in change counts or in whether the statement failed. Error texts are not compared: the two
// engines word some errors differently on purpose.
//
// The generator leaves out what the engines do differently by design (round() with digits, blobs that
// are not UTF-8 read as text, BLOB operands of LIKE and GLOB, order-dependent aggregates such as group_concat, LIMIT without an ORDER BY
// that fixes every column), so every difference it reports is a fault. VANTU_SQL_FUZZ_PRINT=1 prints the
// statements of each input instead of only the failing one.
//
// It runs with ASan's stack-use-after-return detection off (fuzz/sql_diff.asan_options): the fake
// stack frames made every input about ten times slower.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/differential/engines.hpp"

namespace {

using vantu::testbench::Cell;
using vantu::testbench::Engine;
using vantu::testbench::Outcome;

// The fixed database both engines start from for every input.
constexpr const char* kSchema[] = {
    "CREATE TABLE t1(a INTEGER, b TEXT, c REAL, d)",
    "CREATE INDEX t1_a ON t1(a)",
    "CREATE INDEX t1_bc ON t1(b, c)",
    "CREATE TABLE t2(x INTEGER PRIMARY KEY, y TEXT COLLATE NOCASE, z INTEGER)",
    "CREATE INDEX t2_yz ON t2(y, z)",
    "CREATE TABLE t3(p TEXT, q INTEGER, UNIQUE(p))",
    ("INSERT INTO t1 VALUES (1, 'a', 1.5, NULL), (2, 'B', -2.0, 'x'), (NULL, 'c', NULL, 3), (3, NULL, 0.0, x'41'),"
     " (2, 'b', 2.5, 2.5), (-1, '10', 10.0, '10'), (7, 'a', 1.5, 7), (0, '', -0.5, '')"),
    "INSERT INTO t2 VALUES (1, 'A', 10), (2, 'b', NULL), (3, 'c', 30), (5, NULL, 7), (7, 'a', 1), (10, '10', 2)",
    "INSERT INTO t3 VALUES ('a', 1), ('b', 2), (NULL, 3), ('10', NULL)",
};

struct Table {
  const char* name;
  std::vector<const char*> columns;
};
const Table kTables[] = {
    {"t1", {"a", "b", "c", "d"}},
    {"t2", {"x", "y", "z"}},
    {"t3", {"p", "q"}},
};

const char* const kLiterals[] = {"NULL", "0",   "1",   "-1",  "2",    "3",     "7",   "10",  "2.5", "-0.5", "1.5",
                                 "'a'",  "'A'", "'b'", "'10'", "'2'", "''",    "'c'", "x'41'", "x'0102'",
                                 "9223372036854775807", "-9223372036854775808", "1e3"};
const char* const kBinary[] = {"+", "-", "*", "/", "%", "||", "=", "<>", "<", "<=", ">", ">=", "AND", "OR",
                               "IS", "IS NOT", "&", "|", "<<", ">>", "=="};
const char* const kUnary[] = {"-", "+", "NOT ", "~"};
struct Function {
  const char* name;
  int args;
};
const Function kFunctions[] = {{"abs", 1},    {"coalesce", 2}, {"ifnull", 2}, {"length", 1}, {"lower", 1},
                               {"upper", 1},  {"typeof", 1},   {"nullif", 2}, {"min", 2},    {"max", 2},
                               {"substr", 2}, {"substr", 3},   {"instr", 2},  {"round", 1},  {"hex", 1},
                               {"iif", 3},    {"trim", 1},     {"sign", 1},   {"quote", 1},  {"unicode", 1}};
const char* const kAggregates[] = {"count", "sum", "total", "min", "max", "avg", "count(DISTINCT"};
const char* const kCasts[] = {"INTEGER", "REAL", "TEXT", "NUMERIC"};
const char* const kCollations[] = {"BINARY", "NOCASE", "RTRIM"};

// The input, read a byte at a time; an exhausted input keeps answering 0 (the simplest choice).
class Bytes {
 public:
  Bytes(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  unsigned pick(unsigned choices) {
    if (choices <= 1) return 0;
    if (n_ == 0) return 0;
    --n_;
    return *p_++ % choices;
  }
  bool coin(unsigned one_in) { return pick(one_in) == 0; }
  bool empty() const { return n_ == 0; }

 private:
  const uint8_t* p_;
  size_t n_;
};

template <typename T, size_t N>
const T& choose(Bytes& in, const T (&items)[N]) {
  return items[in.pick(N)];
}

// The tables a SELECT reads, with the aliases expressions may name.
struct Scope {
  std::vector<std::pair<const Table*, std::string>> tables;
  const Scope* outer = nullptr;
};

class Generator {
 public:
  explicit Generator(Bytes& in) : in_(in) {}

  std::string statement() {
    switch (in_.pick(10)) {
      case 0: return insert();
      case 1: return update();
      case 2: return del();
      default: return select_statement();
    }
  }

 private:
  std::string column(const Scope& s) {
    // Mostly the innermost query's columns; sometimes an outer query's (a correlated reference).
    const Scope* scope = &s;
    if (s.outer && in_.coin(4)) scope = s.outer;
    if (scope->tables.empty()) return choose(in_, kLiterals);
    const auto& [table, alias] = scope->tables[in_.pick(static_cast<unsigned>(scope->tables.size()))];
    return fmt::format("{}.{}", alias, table->columns[in_.pick(static_cast<unsigned>(table->columns.size()))]);
  }

  std::string expr(const Scope& s, int depth) {
    if (depth <= 0 || in_.empty()) return in_.coin(2) ? column(s) : std::string(choose(in_, kLiterals));
    switch (in_.pick(16)) {
      case 0:
      case 1:
      case 2: return column(s);
      case 3: return choose(in_, kLiterals);
      case 4:
      case 5:
      case 6: return fmt::format("({} {} {})", expr(s, depth - 1), choose(in_, kBinary), expr(s, depth - 1));
      case 7: return fmt::format("({}{})", choose(in_, kUnary), expr(s, depth - 1));
      case 8: {
        const Function& f = choose(in_, kFunctions);
        std::string call = fmt::format("{}(", f.name);
        for (int i = 0; i < f.args; ++i) call += (i ? ", " : "") + expr(s, depth - 1);
        return call + ")";
      }
      case 9: {
        std::string c = "CASE";
        if (in_.coin(2)) c += " " + expr(s, depth - 1);
        for (unsigned i = 0, n = 1 + in_.pick(3); i < n; ++i)
          c += fmt::format(" WHEN {} THEN {}", expr(s, depth - 1), expr(s, depth - 1));
        if (in_.coin(2)) c += " ELSE " + expr(s, depth - 1);
        return c + " END";
      }
      case 10: {
        std::string list;
        for (unsigned i = 0, n = 1 + in_.pick(4); i < n; ++i) list += (i ? ", " : "") + expr(s, depth - 1);
        return fmt::format("({} {}IN ({}))", expr(s, depth - 1), in_.coin(3) ? "NOT " : "", list);
      }
      case 11:
        return fmt::format("({} {}BETWEEN {} AND {})", expr(s, depth - 1), in_.coin(3) ? "NOT " : "",
                           expr(s, depth - 1), expr(s, depth - 1));
      case 12:
        // Operands as text: libsqlite3 answers 0 for any BLOB operand of LIKE or GLOB, even NULL
        // patterns, where ours reads the BLOB's bytes as text.
        return fmt::format("(CAST({} AS TEXT) {} CAST({} AS TEXT))", expr(s, depth - 1), in_.coin(2) ? "LIKE" : "GLOB",
                           expr(s, depth - 1));
      case 13:
        if (in_.coin(2)) return fmt::format("CAST({} AS {})", expr(s, depth - 1), choose(in_, kCasts));
        return fmt::format("({} IS {}NULL)", expr(s, depth - 1), in_.coin(2) ? "NOT " : "");
      case 14: return fmt::format("({} COLLATE {})", expr(s, depth - 1), choose(in_, kCollations));
      default: return subquery_expr(s, depth - 1);
    }
  }

  // A scalar, EXISTS or IN subquery, possibly correlated with the query around it.
  std::string subquery_expr(const Scope& s, int depth) {
    Scope inner;
    inner.outer = &s;
    const Table& t = choose(in_, kTables);
    inner.tables.push_back({&t, fmt::format("s{}", ++alias_counter_)});
    std::string from = fmt::format("{} AS {}", t.name, inner.tables.back().second);
    std::string where = in_.coin(3) ? "" : " WHERE " + expr(inner, depth);
    switch (in_.pick(3)) {
      case 0: {
        // One value: an aggregate, or the smallest of an ordered column with LIMIT 1.
        if (in_.coin(2))
          return fmt::format("(SELECT {}({}) FROM {}{})", in_.coin(2) ? "max" : "count", expr(inner, depth), from, where);
        std::string e = expr(inner, depth);
        return fmt::format("(SELECT {0} FROM {1}{2} ORDER BY 1 LIMIT 1)", e, from, where);
      }
      case 1: return fmt::format("({}EXISTS (SELECT 1 FROM {}{}))", in_.coin(3) ? "NOT " : "", from, where);
      default:
        return fmt::format("({} {}IN (SELECT {} FROM {}{}))", expr(s, depth), in_.coin(3) ? "NOT " : "",
                           expr(inner, depth), from, where);
    }
  }

  std::string from_clause(Scope& s) {
    const Table& first = choose(in_, kTables);
    s.tables.push_back({&first, fmt::format("a{}", ++alias_counter_)});
    std::string from = fmt::format("{} AS {}", first.name, s.tables.back().second);
    if (in_.coin(2)) return from;
    const Table& second = choose(in_, kTables);
    s.tables.push_back({&second, fmt::format("a{}", ++alias_counter_)});
    static const char* const kJoins[] = {" JOIN ", " LEFT JOIN ", " CROSS JOIN ", ", "};
    const char* join = choose(in_, kJoins);
    from += fmt::format("{}{} AS {}", join, second.name, s.tables.back().second);
    if (join[1] != ',' && join[1] != 'C') from += " ON " + expr(s, 2);
    return from;
  }

  // A SELECT of `width` columns (any width when 0), with its ORDER BY and LIMIT only when `ordered`.
  std::string select_core(size_t& width) {
    Scope s;
    std::string from = from_clause(s);
    std::string where = in_.coin(3) ? "" : " WHERE " + expr(s, 3);
    if (width == 0) width = 1 + in_.pick(3);
    std::vector<std::string> cols;
    std::string group;
    const bool grouped = in_.coin(4);
    if (grouped) {
      // Grouped queries show only their grouping terms and aggregates: a bare column would be read
      // from an arbitrary row of its group.
      std::string key = expr(s, 1);
      group = " GROUP BY " + key;
      for (size_t i = 0; i < width; ++i) {
        // A key over the NOCASE column shows whichever spelling its group met: not shown.
        if (i == 0 && in_.coin(2) && key.find(".y") == std::string::npos) {
          cols.push_back(key);
          continue;
        }
        const char* agg = choose(in_, kAggregates);
        std::string arg = expr(s, 1);
        cols.push_back(std::string(agg).ends_with("DISTINCT") ? fmt::format("{} {})", agg, arg)
                                                              : fmt::format("{}({})", agg, arg));
      }
      if (in_.coin(3)) group += fmt::format(" HAVING {}({}) {} {}", choose(in_, kAggregates) == kAggregates[0] ? "count" : "min",
                                            expr(s, 1), choose(in_, kBinary), choose(in_, kLiterals));
    } else {
      for (size_t i = 0; i < width; ++i) cols.push_back(expr(s, 2));
    }
    std::string list;
    for (size_t i = 0; i < cols.size(); ++i) list += (i ? ", " : "") + cols[i];
    return fmt::format("SELECT {}{} FROM {}{}{}", in_.coin(5) ? "DISTINCT " : "", list, from, where, group);
  }

  std::string select_statement() {
    size_t width = 0;
    std::string sql = select_core(width);
    if (in_.coin(5)) {
      static const char* const kCompounds[] = {" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "};
      const char* op = choose(in_, kCompounds);
      sql += op + select_core(width);
    }
    if (in_.coin(3)) {
      // Every column is ordered, so rows that tie are equal and LIMIT picks the same multiset.
      std::string order;
      for (size_t i = 1; i <= width; ++i)
        order += fmt::format("{}{}{}", i > 1 ? ", " : "", i, in_.coin(2) ? " DESC" : "");
      sql += " ORDER BY " + order;
      if (in_.coin(2)) sql += fmt::format(" LIMIT {} OFFSET {}", in_.pick(6), in_.pick(4));
    }
    return sql;
  }

  std::string insert() {
    Scope none;
    if (in_.coin(3)) {
      size_t width = 4;
      return "INSERT INTO t1 " + select_core(width);
    }
    std::string rows;
    for (unsigned r = 0, n = 1 + in_.pick(3); r < n; ++r) {
      rows += r ? ", (" : "(";
      for (int i = 0; i < 4; ++i) rows += (i ? ", " : "") + expr(none, 2);
      rows += ")";
    }
    return "INSERT INTO t1 VALUES " + rows;
  }

  std::string update() {
    Scope s;
    s.tables.push_back({&kTables[0], "t1"});
    std::string sets;
    for (unsigned i = 0, n = 1 + in_.pick(2); i < n; ++i)
      sets += fmt::format("{}{} = {}", i ? ", " : "", kTables[0].columns[in_.pick(4)], expr(s, 2));
    return fmt::format("UPDATE t1 SET {}{}", sets, in_.coin(4) ? "" : " WHERE " + expr(s, 3));
  }

  std::string del() {
    Scope s;
    s.tables.push_back({&kTables[0], "t1"});
    return fmt::format("DELETE FROM t1{}", in_.coin(5) ? "" : " WHERE " + expr(s, 3));
  }

  Bytes& in_;
  int alias_counter_ = 0;
};

// A total order over cells, for comparing results as multisets.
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

bool cells_match(const Cell& a, const Cell& b) {
  if (a.kind != b.kind) return false;
  if (a.kind != Cell::Kind::Real) return a == b;
  // Sums of reals may be added in another order.
  if (a.r == b.r) return true;
  return std::fabs(a.r - b.r) <= 1e-9 * std::max(std::fabs(a.r), std::fabs(b.r));
}

// Which of two equal values a compound SELECT keeps (1 or 1.0) is not fixed: for compounds, whole
// reals compare as the integers they equal.
void merge_equal_numbers(std::vector<std::vector<Cell>>& rows) {
  for (auto& row : rows)
    for (Cell& c : row)
      if (c.kind == Cell::Kind::Real && std::trunc(c.r) == c.r && std::fabs(c.r) < 9.0e18) {
        c.i = static_cast<int64_t>(c.r);
        c.kind = Cell::Kind::Integer;
      }
}

void sort_rows(std::vector<std::vector<Cell>>& rows) {
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), cell_less);
  });
}

std::string describe_rows(const Outcome& o) {
  if (o.error) return "error: " + *o.error;
  std::string s = fmt::format("{} rows, {} changes", o.rows.size(), o.changes);
  for (size_t i = 0; i < o.rows.size() && i < 12; ++i) {
    s += "\n   ";
    for (const Cell& c : o.rows[i]) s += " " + vantu::testbench::describe(c);
  }
  return s;
}

[[noreturn]] void report(const std::vector<std::string>& done, const std::string& sql, const Outcome& ours,
                         const Outcome& lite) {
  std::fprintf(stderr, "sql_diff: the engines disagree\n");
  for (const std::string& d : done) std::fprintf(stderr, "  %s;\n", d.c_str());
  std::fprintf(stderr, "  %s;\nours:   %s\nsqlite: %s\n", sql.c_str(), describe_rows(ours).c_str(),
               describe_rows(lite).c_str());
  std::abort();
}

// Statements our engine refuses on purpose where libsqlite3 runs them. Such a refusal ends the input:
// the two databases may differ from then on.
constexpr const char* kDeliberateRefusals[] = {
    // A bare COLLATE as a whole condition.
    "Collate in WHERE clause is not supported",
    // An aggregate over columns of an enclosing query only.
    "misuse of aggregate",
};

bool deliberate_refusal(const Outcome& ours, const Outcome& lite) {
  if (!ours.error || lite.error) return false;
  return std::any_of(std::begin(kDeliberateRefusals), std::end(kDeliberateRefusals),
                     [&](const char* m) { return ours.error->find(m) != std::string::npos; });
}

// Whether the input goes on: false after a deliberate refusal.
bool compare(const std::vector<std::string>& done, const std::string& sql, Outcome ours, Outcome lite) {
  if (deliberate_refusal(ours, lite)) return false;
  if (ours.error.has_value() != lite.error.has_value()) report(done, sql, ours, lite);
  if (ours.error) return true;
  if (ours.changes != lite.changes || ours.rows.size() != lite.rows.size() || ours.columns != lite.columns)
    report(done, sql, ours, lite);
  if (sql.find(" UNION ") != std::string::npos || sql.find(" INTERSECT ") != std::string::npos ||
      sql.find(" EXCEPT ") != std::string::npos) {
    merge_equal_numbers(ours.rows);
    merge_equal_numbers(lite.rows);
  }
  sort_rows(ours.rows);
  sort_rows(lite.rows);
  for (size_t r = 0; r < ours.rows.size(); ++r)
    for (size_t c = 0; c < ours.rows[r].size(); ++c)
      if (!cells_match(ours.rows[r][c], lite.rows[r][c])) report(done, sql, ours, lite);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool print = std::getenv("VANTU_SQL_FUZZ_PRINT") != nullptr;
  auto ours = vantu::testbench::open_ours();
  auto lite = vantu::testbench::open_sqlite();
  for (const char* sql : kSchema) {
    Outcome a = ours->run(sql), b = lite->run(sql);
    if (a.error || b.error) {
      std::fprintf(stderr, "sql_diff: the schema failed: %s\n", (a.error ? *a.error : *b.error).c_str());
      std::abort();
    }
  }
  Bytes in(data, size);
  Generator gen(in);
  std::vector<std::string> done;
  for (int i = 0; i < 4 && !in.empty(); ++i) {
    std::string sql = gen.statement();
    if (print) std::fprintf(stderr, "%s;\n", sql.c_str());
    if (!compare(done, sql, ours->run(sql), lite->run(sql))) break;
    done.push_back(sql);
    if (!sql.starts_with("SELECT")) {
      // A write is judged by the table it leaves behind, too. Rowids are left out: INSERT … SELECT
      // without ORDER BY numbers its rows in whatever order the SELECT reads them.
      const std::string check = "SELECT a, b, c, d FROM t1";
      compare(done, check, ours->run(check), lite->run(check));
    }
  }
  return 0;
}
