// Tests: The file-serving scope: path globs, and resolution of dot segments and links on a real folder tree.
#include "app/shell/file_scope.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace veldorn::shell {
namespace {

namespace fs = std::filesystem;

TEST(PathGlob, Table) {
  struct Case {
    std::string_view pattern, path;
    bool match;
  } cases[] = {
      {"/c/media/**/*", "/c/media/a", true},         {"/c/media/**/*", "/c/media/p/q/r", true},
      {"/c/media/**/*", "/c/media", false},          {"/c/media/**/*", "/c/other/a", false},
      {"/c/media/**/*", "/c/media-x/a", false},      {"/c/media/**/*", "/c/a", false},
      {"/c/*/x", "/c/y/x", true},                    {"/c/*/x", "/c/y/z/x", false},
      {"/c/media/**/*", "relative/media/a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_glob_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

class FileScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("veldorn-scope-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "cache/veldorn-media/process-1");
    fs::create_directories(root / "cache/other");
    write(root / "cache/veldorn-media/process-1/a.png");
    write(root / "cache/veldorn-media/top.bin");
    write(root / "cache/outside.txt");
    write(root / "cache/other/b.png");
    fs::create_symlink(root / "cache/outside.txt", root / "cache/veldorn-media/process-1/link-out");
    fs::create_symlink(root / "cache/veldorn-media/top.bin", root / "cache/veldorn-media/process-1/link-in");
  }
  void TearDown() override { fs::remove_all(root); }
  static void write(const fs::path& p) { std::ofstream(p) << "x"; }
  fs::path root;
};

TEST_F(FileScopeTest, ServesOnlyResolvedPathsInsideTheScope) {
  FileScope scope({scope_pattern("$APPCACHE/veldorn-media/**/*", (root / "cache").string())});
  std::string base = fs::canonical(root / "cache").string();
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {(root / "cache/veldorn-media/process-1/a.png").string(), true},
      {(root / "cache/veldorn-media/top.bin").string(), true},
      {(root / "cache/outside.txt").string(), false},
      {(root / "cache/other/b.png").string(), false},
      {(root / "cache/veldorn-media/../outside.txt").string(), false},
      {(root / "cache/veldorn-media/process-1/../../other/b.png").string(), false},
      {(root / "cache/veldorn-media/process-1/link-out").string(), false},
      {(root / "cache/veldorn-media/process-1/link-in").string(), true},
      {(root / "cache/veldorn-media/process-1").string(), false},
      {(root / "cache/veldorn-media/missing.png").string(), false},
      {"relative/a.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(scope.resolve(c.path).has_value(), c.allowed) << c.path;
  EXPECT_EQ(*scope.resolve((root / "cache/veldorn-media/process-1/link-in").string()), base + "/veldorn-media/top.bin");
}

TEST_F(FileScopeTest, LinkedCacheFolderStillConfinesFiles) {
  fs::create_symlink(root / "cache", root / "cache-link");
  FileScope scope({scope_pattern((root / "cache-link/veldorn-media/**/*").string(), "")});
  EXPECT_TRUE(scope.resolve((root / "cache/veldorn-media/process-1/a.png").string()).has_value());
  EXPECT_FALSE(scope.resolve((root / "cache-link/outside.txt").string()).has_value());
}

// The cache folder is literal text: "*", "?" and "[" in its name match only themselves.
TEST_F(FileScopeTest, WildcardsInTheCacheFolderAreLiteral) {
  for (const char* name : {"c*che", "c?che", "c[a]che"}) {
    fs::path wild = root / name, plain = root / "cXXXche", one = root / "cache";
    for (const fs::path& dir : {wild, plain}) {
      fs::create_directories(dir / "veldorn-media");
      write(dir / "veldorn-media/f.bin");
    }
    FileScope scope({scope_pattern("$APPCACHE/veldorn-media/**/*", wild.string())});
    EXPECT_TRUE(scope.resolve((wild / "veldorn-media/f.bin").string()).has_value()) << name;
    EXPECT_FALSE(scope.resolve((plain / "veldorn-media/f.bin").string()).has_value()) << name;
    EXPECT_FALSE(scope.resolve((one / "veldorn-media/process-1/a.png").string()).has_value()) << name;
    fs::remove_all(wild);
    fs::remove_all(plain);
  }
  auto p = scope_pattern("$APPCACHE/veldorn-media/**/*", "/x/c*che");
  EXPECT_EQ(p.base, "/x/c*che/veldorn-media");
  EXPECT_EQ(p.glob, "**/*");
  p = scope_pattern("/srv/*/media/*.png", "");
  EXPECT_EQ(p.base, "/srv");
  EXPECT_EQ(p.glob, "*/media/*.png");
}

}  // namespace
}  // namespace veldorn::shell
