// Test helper: which open descriptors of this process a program it starts would inherit. A child is
// spawned now (like the web view's helper processes or the package manager) and lists its own
// descriptors; the targets are compared as /proc shows them ("socket:[123]", "/path/file", ...).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

extern char** environ;

namespace veldorn::shell::testing {

// This process's open descriptors and their targets.
inline std::map<int, std::string> own_descriptors() {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec) out[std::stoi(entry.path().filename().string())] = target.string();
  }
  return out;
}

// The targets of the descriptors a child spawned now holds (its own listing aside).
inline std::set<std::string> descriptors_a_child_inherits() {
  std::set<std::string> out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char arg0[] = "ls", arg1[] = "-l", arg2[] = "/proc/self/fd/";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/ls", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
  close(fds[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (const size_t arrow = line.find(" -> "); arrow != std::string::npos) out.insert(line.substr(arrow + 4));
  return out;
}

}  // namespace veldorn::shell::testing
