// Keeps the README honest: every `make` target it names exists in the Makefile, every file or folder
// it links to exists in the tree, every script or program it tells a reader to run is there, and every
// line of its SQL examples runs through the engine on a fresh database file.
//
// The README's path comes from the build (VANTU_SOURCE_DIR), so the test reads the file a reader of
// this checkout reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "tests/differential/engines.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path kRoot = VANTU_SOURCE_DIR;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Readme {
  std::string text;
  std::vector<std::string> code;        // fenced blocks other than SQL, and inline code spans
  std::vector<std::string> sql_lines;   // the lines of the ```sql blocks
};

Readme load(const fs::path& path) {
  Readme r;
  r.text = read_file(path);
  std::istringstream in(r.text);
  std::string line, fence, block;
  for (bool inside = false; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      if (!inside) {
        fence = line.substr(3);
        block.clear();
      } else if (fence != "sql") {
        r.code.push_back(block);
      }
      inside = !inside;
      continue;
    }
    if (inside) {
      if (fence == "sql" && !line.empty() && line.rfind("--", 0) != 0) r.sql_lines.push_back(line);
      else block += line + "\n";
      continue;
    }
    static const std::regex span("`([^`]+)`");
    for (std::sregex_iterator it(line.begin(), line.end(), span), end; it != end; ++it) r.code.push_back((*it)[1]);
  }
  return r;
}

std::set<std::string> makefile_targets() {
  std::set<std::string> out;
  std::istringstream in(read_file(kRoot / "Makefile"));
  static const std::regex rule(R"(^([A-Za-z0-9_-]+)\s*:([^=]|$))");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, rule)) out.insert(m[1]);
  return out;
}

TEST(Readme, MakeTargetsExist) {
  const Readme r = load(kRoot / "README.md");
  const std::set<std::string> targets = makefile_targets();
  static const std::regex make(R"((?:^|[\s;(&])make((?:[ \t]+[^\s;&|)#]+)+))");
  int seen = 0;
  for (const std::string& code : r.code) {
    for (std::sregex_iterator it(code.begin(), code.end(), make), end; it != end; ++it) {
      std::istringstream words((*it)[1].str());
      for (std::string w; words >> w;) {
        if (w.find('=') != std::string::npos || w.rfind('-', 0) == 0) continue;  // a variable or an option
        ++seen;
        EXPECT_TRUE(targets.count(w)) << "the README runs `make " << w << "`, which the Makefile does not define";
      }
    }
  }
  EXPECT_GE(seen, 2) << "the README shows no make command";
}

TEST(Readme, LinksAndNamedFilesExist) {
  for (const char* page : {"README.md", "docs/benchmarks.md", "docs/building.md"}) {
    ASSERT_TRUE(fs::exists(kRoot / page)) << page;
    const std::string text = read_file(kRoot / page);
    const fs::path dir = (kRoot / page).parent_path();
    static const std::regex link(R"(\]\(([^)\s#]+)(#[^)]*)?\))");
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
      const std::string target = (*it)[1];
      if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
      EXPECT_TRUE(fs::exists(dir / target)) << page << " links to " << target << ", which does not exist";
    }
  }
  // Scripts and programs of the tree that the README tells a reader to run.
  const Readme r = load(kRoot / "README.md");
  static const std::regex script(R"(((?:scripts|bench|ui/e2e|tests)/[A-Za-z0-9_./-]+\.(?:sh|py|mjs)))");
  for (const std::string& code : r.code)
    for (std::sregex_iterator it(code.begin(), code.end(), script), end; it != end; ++it)
      EXPECT_TRUE(fs::exists(kRoot / (*it)[1].str())) << "the README names " << (*it)[1] << ", which does not exist";
}

// The statements of one line, split where libsqlite3 sees a complete statement.
std::vector<std::string> statements_of(const std::string& line) {
  std::vector<std::string> out;
  size_t begin = 0;
  for (size_t semi = line.find(';'); semi != std::string::npos; semi = line.find(';', semi + 1)) {
    std::string piece = line.substr(begin, semi + 1 - begin);
    if (!sqlite3_complete(piece.c_str())) continue;
    out.push_back(piece.substr(piece.find_first_not_of(' ')));
    begin = semi + 1;
  }
  if (line.find_first_not_of(' ', begin) != std::string::npos) out.push_back(line.substr(begin));
  return out;
}

TEST(Readme, SqlExamplesRun) {
  const Readme r = load(kRoot / "README.md");
  ASSERT_FALSE(r.sql_lines.empty()) << "the README has no SQL examples";
  const fs::path dir = fs::temp_directory_path() / ("vantu-readme-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int n = 0;
  for (const std::string& line : r.sql_lines) {
    const fs::path file = dir / ("example" + std::to_string(n++) + ".db");
    auto engine = vantu::testbench::open_ours_at(file.string(), "views,custom_types,encryption,index_method");
    for (const std::string& statement : statements_of(line)) {
      const auto outcome = engine->run(statement);
      EXPECT_FALSE(outcome.error) << "README example `" << line << "`: " << statement << " fails: " << *outcome.error;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
