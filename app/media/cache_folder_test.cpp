// Tests: the media cache folder's start-up sweep with other processes (forked children holding or
// dropping their leases, two processes initialising one base at once), its modes and what it never
// touches, and the containment check of the asset scheme.
#include "app/media/cache_folder.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/sessions/test_support.hpp"

namespace veldorn::media {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A child process that initialises a root under `base`, reports it through `pipe_fd`, then waits
// for a byte on `hold_fd` (or exits at once when it is -1) without cleaning up.
pid_t spawn_root(const fs::path& base, int report_fd, int hold_fd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  const fs::path root = new_cache_root(base);
  auto lease = initialize_process_cache(base, root);
  const std::string line = (lease ? root.string() : std::string("failed")) + "\n";
  (void)!::write(report_fd, line.data(), line.size());
  if (hold_fd >= 0) {
    char c;
    (void)!::read(hold_fd, &c, 1);
  }
  ::_exit(0);
}

std::string read_line(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

TEST(CacheFolder, SweepRemovesOnlyTheRootsOfEndedProcesses) {
  sessions::testing::TempDir dir;
  const fs::path base = dir.path() / "veldorn-media";
  int report[2], hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  // One process that is still running, one that ended without cleaning up (whose own sweep kept
  // the running one's root).
  pid_t running = spawn_root(base, report[1], hold[0]);
  const fs::path running_root = read_line(report[0]);
  pid_t ended = spawn_root(base, report[1], -1);
  const fs::path ended_root = read_line(report[0]);
  ::waitpid(ended, nullptr, 0);
  EXPECT_TRUE(fs::is_directory(ended_root));
  EXPECT_TRUE(fs::is_directory(running_root));
  // Left alone: a root without a lock file gets one and goes; a file, a link and other names stay.
  fs::create_directories(base / "process-1-nolock");
  std::ofstream(base / "process-file") << "x";
  fs::create_directory_symlink(dir.path(), base / "process-link");
  fs::create_directories(base / "veldorn-media-9-temp");

  const fs::path mine = new_cache_root(base);
  auto lease = initialize_process_cache(base, mine);
  if (!lease) (void)!::write(hold[1], "x", 1);
  ASSERT_TRUE(lease) << lease.error().display();
  EXPECT_FALSE(fs::exists(ended_root));
  EXPECT_FALSE(fs::exists(base / "process-1-nolock"));
  EXPECT_TRUE(fs::is_directory(running_root));
  EXPECT_TRUE(fs::is_directory(mine));
  EXPECT_TRUE(fs::exists(base / "process-file"));
  EXPECT_TRUE(fs::is_symlink(base / "process-link"));
  EXPECT_TRUE(fs::exists(dir.path()));
  EXPECT_TRUE(fs::is_directory(base / "veldorn-media-9-temp"));
  EXPECT_EQ(mode_of(base), 0700u);
  EXPECT_EQ(mode_of(mine), 0700u);
  EXPECT_EQ(mode_of(mine / ".lock"), 0600u);

  // Closing another descriptor of our own lock file does not drop the lock.
  int other = ::open((mine / ".lock").c_str(), O_RDONLY);
  ::close(other);
  int probe = ::open((mine / ".lock").c_str(), O_RDWR);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the lease is still held";
  ::close(probe);

  // Once the running process ends, the next start removes its root.
  (void)!::write(hold[1], "x", 1);
  ::waitpid(running, nullptr, 0);
  lease->release();
  const fs::path next = new_cache_root(base);
  ASSERT_TRUE(initialize_process_cache(base, next));
  EXPECT_FALSE(fs::exists(running_root));
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::is_directory(next));
  for (int fd : {report[0], report[1], hold[0], hold[1]}) ::close(fd);
}

TEST(CacheFolder, TwoProcessesStartingTogetherKeepTheirRoots) {
  sessions::testing::TempDir dir;
  const fs::path base = dir.path() / "veldorn-media";
  int report[2], hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < 4; ++i) pids.push_back(spawn_root(base, report[1], hold[0]));
  std::vector<fs::path> roots;
  for (int i = 0; i < 4; ++i) roots.push_back(read_line(report[0]));
  for (const auto& r : roots) EXPECT_TRUE(fs::is_directory(r)) << r;
  (void)!::write(hold[1], "xxxx", 4);
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  for (int fd : {report[0], report[1], hold[0], hold[1]}) ::close(fd);
}

TEST(CacheFolder, ContainmentOfServedFiles) {
  sessions::testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "s");
  std::ofstream(root / "s" / "a.png") << "x";
  std::ofstream(dir.path() / "secret") << "x";
  fs::create_symlink(dir.path() / "secret", root / "s" / "link.png");
  EXPECT_TRUE(is_inside_cache_root(root, root / "s" / "a.png"));
  EXPECT_FALSE(is_inside_cache_root(root, root / "s" / ".." / ".." / "secret"));
  EXPECT_FALSE(is_inside_cache_root(root, root / "s" / "link.png"));
  EXPECT_FALSE(is_inside_cache_root(root, root));
  EXPECT_FALSE(is_inside_cache_root(root, root / "missing"));
}

}  // namespace
}  // namespace veldorn::media
