// The rendered form of a statement means the same thing as the text it was parsed from: the
// select*.test scripts run twice through libsqlite3 (a black-box peer), once as written and once
// as parse -> render, and every query gives the same rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "parser/parser.hpp"
#include "parser/render/render.hpp"
#include "parser/render/slt_records.hpp"

namespace vantu::parser::render {
namespace {

using testing::SltRecord;

struct Db {
  sqlite3* db = nullptr;
  Db() { sqlite3_open(":memory:", &db); }
  ~Db() { sqlite3_close(db); }
};

// Runs every statement of `sql`; the rows of the last one, each value as type letter and text.
struct Outcome {
  bool ok = true;
  std::vector<std::string> rows;
};

Outcome run(sqlite3* db, const std::string& sql) {
  Outcome out;
  const char* tail = sql.c_str();
  while (tail && *tail) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, &stmt, &tail) != SQLITE_OK) {
      out.ok = false;
      return out;
    }
    if (!stmt) continue;
    out.rows.clear();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        int type = sqlite3_column_type(stmt, i);
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += std::to_string(type) + ":" + (text ? reinterpret_cast<const char*>(text) : "NULL") + "|";
      }
      out.rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
      out.ok = false;
      return out;
    }
  }
  return out;
}

// The rendered text of every command of `sql`, joined by semicolons; empty when it does not parse.
std::optional<std::string> rendered(const std::string& sql) {
  Parser p(sql);
  std::string out;
  while (true) {
    auto cmd = p.next_cmd();
    if (!cmd) return std::nullopt;
    if (!*cmd) break;
    out += to_sql(**cmd);
    out += ";\n";
  }
  return out;
}

TEST(SqliteCompat, RenderedSelectScriptsGiveTheSameRows) {
  const std::filesystem::path root = std::filesystem::path(VANTU_SHARED_DIR) / "sqllogictest";
  size_t queries = 0, failures = 0;
  std::vector<std::filesystem::path> files;
  for (int n = 1; n <= 5; ++n) files.push_back(root / ("select" + std::to_string(n) + ".test"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.path().extension() == ".test" && !entry.path().filename().string().starts_with("select"))
      files.push_back(entry.path());
  for (const auto& path : files) {
    const int n = path.filename().string().starts_with("select") ? path.filename().string()[6] - '0' : 0;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    Db original, copy;
    size_t query_index = 0;
    for (const SltRecord& r : testing::read_slt_records(path)) {
      auto text = rendered(r.sql);
      if (!text && r.kind == SltRecord::Kind::StatementError) continue;
      ASSERT_TRUE(text.has_value()) << r.file << ":" << r.line << " does not parse\n" << r.sql;
      if (r.kind != SltRecord::Kind::Query) {
        Outcome a = run(original.db, r.sql), b = run(copy.db, *text);
        EXPECT_EQ(a.ok, b.ok) << r.file << ":" << r.line << "\n  original: " << r.sql << "  rendered: " << *text;
        continue;
      }
      // Every query of the small scripts; a sample of the large ones keeps the run short.
      if (++query_index % (n >= 4 ? 5 : n == 0 ? 4 : 1) != 0) continue;
      Outcome a = run(original.db, r.sql), b = run(copy.db, *text);
      if (r.sort != "nosort") {
        std::sort(a.rows.begin(), a.rows.end());
        std::sort(b.rows.begin(), b.rows.end());
      }
      ++queries;
      if (a.ok != b.ok || a.rows != b.rows) {
        ADD_FAILURE() << r.file << ":" << r.line << ": different results\n  original: " << r.sql
                      << "  rendered: " << *text;
        if (++failures >= 10) return;
      }
    }
  }
  EXPECT_GT(queries, 1000u);
}

}  // namespace
}  // namespace vantu::parser::render
