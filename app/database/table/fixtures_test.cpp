// Tests: the shared fixtures of the front end's wire types hold exactly what the back end writes.
// Run with VELDORN_UPDATE_WIRE_FIXTURES=1 to write them anew after a deliberate change of a form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/database/command_args.hpp"
#include "app/database/table/examples.hpp"

namespace veldorn::database::table {
namespace {

const std::filesystem::path kDir = std::filesystem::path(VANTU_SOURCE_DIR) / "ui/src/lib/wire/fixtures";

TEST(WireFixtures, FixturesMatchTheWritersByteForByte) {
  bool update = std::getenv("VELDORN_UPDATE_WIRE_FIXTURES") != nullptr;
  std::vector<ExampleSet> sets = wire_examples();
  for (const ExampleSet& set : sets) {
    std::string text = fixture_text(set);
    std::filesystem::path path = kDir / set.file;
    if (update) {
      std::filesystem::create_directories(kDir);
      std::ofstream(path, std::ios::binary) << text;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path << " is missing; run this test with VELDORN_UPDATE_WIRE_FIXTURES=1";
    std::stringstream stored;
    stored << in.rdbuf();
    EXPECT_EQ(stored.str(), text) << path;
  }
  // No stale fixture is left behind for a type the back end no longer writes.
  for (const auto& entry : std::filesystem::directory_iterator(kDir)) {
    if (entry.is_directory()) continue;
    std::string name = entry.path().filename().string();
    bool known = false;
    for (const ExampleSet& set : sets) known = known || set.file == name;
    EXPECT_TRUE(known) << name;
  }
}

// The requests the front end builds with its wire types decode for every table command.
TEST(WireFixtures, FrontEndRequestsDecode) {
  std::ifstream in(kDir / "requests/table_commands.json", std::ios::binary);
  ASSERT_TRUE(in);
  Json all = Json::parse(in);
  size_t decoded = 0;
  for (const auto& [command, calls] : all.items()) {
    EXPECT_TRUE(is_table_command(command)) << command;
    for (const Json& args : calls) {
      auto r = decode_table_command(command, args);
      EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error().dump());
      ++decoded;
    }
  }
  EXPECT_EQ(all.size(), 19u);  // every table command
  EXPECT_GE(decoded, all.size());
}

}  // namespace
}  // namespace veldorn::database::table
