// Tests: the shared fixtures of the front end's wire types hold exactly what the back end writes.
// Run with VELDORN_UPDATE_WIRE_FIXTURES=1 to write them anew after a deliberate change of a form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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
    std::string name = entry.path().filename().string();
    bool known = false;
    for (const ExampleSet& set : sets) known = known || set.file == name;
    EXPECT_TRUE(known) << name;
  }
}

}  // namespace
}  // namespace veldorn::database::table
