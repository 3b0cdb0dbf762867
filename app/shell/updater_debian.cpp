// Writing the verified package and handing it to the package manager behind the user's authentication.
#include "app/shell/updater_debian.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

extern char** environ;

namespace veldorn::shell {

namespace {

std::expected<int, std::string> run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The program gets standard input, output and error and nothing else of this process, whatever a
  // library may have opened without close-on-exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(fmt::format("cannot wait for {}: {}", argv[0], std::strerror(errno)));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Keeps the characters a Debian version may hold; anything else becomes "_".
std::string file_safe(std::string_view version) {
  std::string out;
  for (char c : version)
    out += (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+' ||
                   c == '~'
               ? c
               : '_';
  return out;
}

std::expected<std::string, std::string> write_package(const std::string& dir, const UpdateRecord& record,
                                                      std::span<const uint8_t> package) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("Could not create {}: {}.", dir, ec.message()));
  if (chmod(dir.c_str(), 0700) != 0) return std::unexpected(fmt::format("Could not protect {}: {}.", dir, std::strerror(errno)));
  std::string path = (fs::path(dir) / ("vel-dorn_" + file_safe(record.version) + ".deb")).string();
  std::string partial = path + ".partial";
  unlink(partial.c_str());
  int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("Could not write {}: {}.", partial, std::strerror(errno)));
  size_t done = 0;
  while (done < package.size()) {
    ssize_t n = ::write(fd, package.data() + done, package.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::strerror(errno);
      close(fd);
      unlink(partial.c_str());
      return std::unexpected(fmt::format("Could not write {}: {}.", partial, why));
    }
    done += static_cast<size_t>(n);
  }
  bool synced = fsync(fd) == 0;
  close(fd);
  if (!synced || rename(partial.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    unlink(partial.c_str());
    return std::unexpected(fmt::format("Could not write {}: {}.", path, why));
  }
  return path;
}

}  // namespace

std::optional<std::string> find_pkexec() {
  for (const char* p : {"/usr/bin/pkexec", "/bin/pkexec"})
    if (access(p, X_OK) == 0) return std::string(p);
  return std::nullopt;
}

DebianInstaller::DebianInstaller(DebianInstallerConfig config) : config_(std::move(config)) {
  if (!config_.run) config_.run = run_program;
}

std::expected<void, std::string> DebianInstaller::install(const UpdateRecord& record, std::span<const uint8_t> package) {
  // A Debian binary package is an ar archive whose first member is "debian-binary".
  static constexpr std::string_view magic = "!<arch>\ndebian-binary";
  if (package.size() < magic.size() || std::memcmp(package.data(), magic.data(), magic.size()) != 0)
    return std::unexpected(std::string("The update package is not a Debian package."));
  auto path = write_package(config_.download_dir, record, package);
  if (!path) return std::unexpected(path.error());
  std::string manual = fmt::format("install it with \"sudo apt install {}\", then restart Vel Dorn.", *path);
  if (!config_.pkexec)
    return std::unexpected(fmt::format(
        "Vel Dorn cannot install system packages by itself. The verified update was saved to {}; {}", *path, manual));
  auto status = config_.run({*config_.pkexec, config_.package_manager, "install", "--yes", *path});
  if (!status)
    return std::unexpected(fmt::format("Could not ask for permission to install the update ({}). {}", status.error(),
                                       "Install the saved package yourself: " + manual));
  if (*status == 126 || *status == 127)
    return std::unexpected(fmt::format("Installing the update was not authorised. The verified update was saved to {}; {}",
                                       *path, manual));
  if (*status != 0)
    return std::unexpected(fmt::format("The package manager could not install the update (exit status {}). "
                                       "The verified update was saved to {}.",
                                       *status, *path));
  return {};
}

}  // namespace veldorn::shell
