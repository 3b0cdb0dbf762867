// Every statement and query of the shared sqllogictest files parses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "parser/parser.hpp"

namespace vantu::parser {
namespace {

struct Record {
  std::string file;
  size_t line;
  std::string sql;
};

// The SQL of the `statement ok` and `query` records that apply to this engine (run as sqlite).
std::vector<Record> read_records(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<Record> out;
  std::string line;
  size_t lineno = 0;
  bool skip = false;
  while (std::getline(in, line)) {
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("skipif sqlite", 0) == 0 || (line.rfind("onlyif ", 0) == 0 && line != "onlyif sqlite")) {
      skip = true;
      continue;
    }
    if (line.rfind("halt", 0) == 0 && !skip) break;
    const bool stmt = line.rfind("statement ok", 0) == 0;
    const bool query = line.rfind("query ", 0) == 0;
    if (!stmt && !query) {
      if (line.empty()) skip = false;
      continue;
    }
    Record r{path.filename().string(), lineno, {}};
    while (std::getline(in, line)) {
      ++lineno;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || (query && line == "----")) break;
      r.sql += line;
      r.sql += '\n';
    }
    if (!skip) out.push_back(std::move(r));
    skip = false;
  }
  return out;
}

TEST(SqlLogicTest, EveryStatementParses) {
  const std::filesystem::path root = std::filesystem::path(VANTU_SHARED_DIR) / "sqllogictest";
  ASSERT_TRUE(std::filesystem::exists(root)) << root;
  size_t parsed = 0, failures = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".test") continue;
    for (const Record& r : read_records(entry.path())) {
      Parser p(r.sql);
      size_t cmds = 0;
      while (true) {
        auto cmd = p.next_cmd();
        if (!cmd) {
          if (++failures <= 20)
            ADD_FAILURE() << r.file << ":" << r.line << ": " << cmd.error().to_string() << "\n" << r.sql;
          break;
        }
        if (!*cmd) break;
        ++cmds;
      }
      parsed += cmds;
    }
  }
  EXPECT_EQ(failures, 0u);
  EXPECT_GT(parsed, 10000u);
}

}  // namespace
}  // namespace vantu::parser
