// Test helper: the records of a sqllogictest file that apply to this engine (run as sqlite).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantu::parser::render::testing {

struct SltRecord {
  enum class Kind { StatementOk, StatementError, Query };
  Kind kind;
  std::string file;
  size_t line = 0;
  std::string sql;
  std::string types;  // the column type letters of a query
  std::string sort;   // nosort, rowsort or valuesort
};

inline std::vector<SltRecord> read_slt_records(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<SltRecord> out;
  std::string line;
  size_t lineno = 0;
  bool skip = false;
  auto next = [&](std::string& l) {
    if (!std::getline(in, l)) return false;
    ++lineno;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return true;
  };
  while (next(line)) {
    if (line.rfind("skipif sqlite", 0) == 0 || (line.rfind("onlyif ", 0) == 0 && line != "onlyif sqlite")) {
      skip = true;
      continue;
    }
    if (line.rfind("halt", 0) == 0 && !skip) break;
    SltRecord r{SltRecord::Kind::StatementOk, path.filename().string(), lineno, {}, {}, {}};
    if (line.rfind("statement ok", 0) == 0) {
      r.kind = SltRecord::Kind::StatementOk;
    } else if (line.rfind("statement error", 0) == 0) {
      r.kind = SltRecord::Kind::StatementError;
    } else if (line.rfind("query ", 0) == 0) {
      r.kind = SltRecord::Kind::Query;
      size_t sp = line.find(' ', 6);
      r.types = line.substr(6, sp == std::string::npos ? std::string::npos : sp - 6);
      if (sp != std::string::npos) {
        size_t end = line.find(' ', sp + 1);
        r.sort = line.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
      }
    } else {
      if (line.empty()) skip = false;
      continue;
    }
    while (next(line)) {
      if (line.empty() || (r.kind == SltRecord::Kind::Query && line == "----")) break;
      r.sql += line;
      r.sql += '\n';
    }
    if (!skip) out.push_back(std::move(r));
    skip = false;
  }
  return out;
}

}  // namespace vantu::parser::render::testing
