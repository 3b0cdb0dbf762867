// Cold start of the desktop program: the time from starting vel-dorn until its first window shows
// its first paint (the window is mapped and painted), and until the front end has painted its
// content. Two starts are measured, each on a fresh account under a private Xvfb display:
//   1. a first start: no saved connection, the Connection Manager opens; its content is painted when
//      the window shows more than a handful of colours;
//   2. a start that reopens the last opened database: app.db holds one saved connection to a copy of
//      ../shared/fixtures/chinook.sqlite, named by the last-opened setting, and the program opens that
//      database's window; its content is painted when the window shows the schema sidebar and the
//      workspace (many colours) and has not changed for a while (the loading spinner keeps changing
//      it until then): the time of the last change.
// Prints the median wall time with the lowest and highest over several starts (5 by default) and the
// load average at the start. It measures latency only: the program's CPU time is spread over
// processes it starts, which are not counted.
//
// Usage: veldorn_cold_start [runs]   (the program's and the fixture's paths are fixed at build time)
// Before Xlib, whose macros (None, Status, ...) would rename the engine's names.
#include "app/persistence/app_db.hpp"
#include "app/persistence/block_on.hpp"
#include "app/persistence/connection_store.hpp"
#include "app/persistence/settings_store.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kManagerTitle = "Connection Manager - Vel Dorn";
const std::string kFixture = std::string(VANTU_SHARED_DIR) + "/fixtures/chinook.sqlite";
constexpr const char* kConnectionName = "Chinook";
// The database window's title: the database's name (the file's), then the connection's.
constexpr const char* kDatabaseTitle = "chinook.sqlite - Chinook";
// A window whose pixels stay the same this long has settled.
constexpr double kSettledMs = 600;

// Starts `argv` as the leader of a process group of its own, so that stop() also ends the processes
// it starts.
pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (quiet) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Ends the process and then whatever is left of its group (helper processes it started), so that
// nothing of one start runs on into the next measurement.
void stop(pid_t pid) {
  kill(pid, SIGTERM);
  bool reaped = false;
  for (int i = 0; i < 300 && !reaped; ++i) {
    reaped = waitpid(pid, nullptr, WNOHANG) == pid;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  kill(-pid, SIGTERM);
  for (int i = 0; i < 300 && kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(-pid, SIGKILL);
}

std::optional<Window> find_window(Display* d, Window root, const std::string& title) {
  Window parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name != nullptr) {
      if (name == title) found = children[i];
      XFree(name);
    }
    if (!found) found = find_window(d, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// A sample of the window's pixels as they are on screen; empty when not viewable.
std::vector<unsigned long> sample(Display* d, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width < 8 || a.height < 8) return {};
  int x = 0, y = 0;
  Window ignored;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &ignored);
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(a.width),
                            static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  std::vector<unsigned long> pixels;
  for (int r = 0; r < a.height; r += 4)
    for (int c = 0; c < a.width; c += 4) pixels.push_back(XGetPixel(image, c, r));
  XDestroyImage(image);
  return pixels;
}

size_t colours(const std::vector<unsigned long>& pixels) { return std::set<unsigned long>(pixels.begin(), pixels.end()).size(); }

int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Run {
  double first_paint_ms = -1, content_ms = -1;
};

// The last-opened setting names a saved connection to a copy of the fixture. Written through the
// program's own stores, before the program starts; the engine releases app.db when `db` goes.
bool prepare_last_opened(const fs::path& home) {
  const fs::path copy = home / "chinook.sqlite";
  std::error_code ec;
  fs::copy_file(kFixture, copy, ec);
  if (ec) {
    std::fprintf(stderr, "cold start: cannot copy %s: %s\n", kFixture.c_str(), ec.message().c_str());
    return false;
  }
  using namespace veldorn::persistence;
  auto path = app_db_path(VELDORN_APP_IDENTIFIER);
  if (!path) return false;
  auto db = block_on(AppDb::open_at_path(*path));
  if (!db) {
    std::fprintf(stderr, "cold start: cannot make app.db: %s\n", db.error().display().c_str());
    return false;
  }
  auto conn = db->connect();
  if (!conn) return false;
  ConnectionStore connections(*conn);
  SettingsStore settings(*conn);
  auto id = block_on(connections.new_connection_id());
  if (!id) return false;
  NewSavedConnection row;
  row.display_name = kConnectionName;
  row.local_path = copy.string();
  if (!block_on(connections.create_connection_with_id(*id, row))) return false;
  return block_on(settings.set_last_opened_connection_id(*id)).has_value();
}

// One start on a fresh account; `reopen` marks a saved connection as last opened first.
Run one_start(Display* d, const std::string& display, const fs::path& home, bool reopen) {
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("DISPLAY", display.c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  Run run;
  if (reopen && !prepare_last_opened(home)) return run;
  const std::string title = reopen ? kDatabaseTitle : kManagerTitle;
  auto start = Clock::now();
  pid_t pid = spawn({VELDORN_PROGRAM}, true);
  auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  std::optional<Window> window;
  std::vector<unsigned long> last;
  double changed_ms = -1;
  while (ms() < 30000) {
    if (!window) window = find_window(d, DefaultRootWindow(d), title);
    if (window) {
      std::vector<unsigned long> pixels = sample(d, *window);
      const size_t n = colours(pixels);
      if (n >= 1 && run.first_paint_ms < 0) run.first_paint_ms = ms();
      if (!reopen && n > 8) {
        run.content_ms = ms();
        break;
      }
      if (reopen) {
        if (pixels != last) {
          changed_ms = ms();
          last = std::move(pixels);
        } else if (n > 64 && ms() - changed_ms >= kSettledMs) {
          run.content_ms = changed_ms;
          break;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop(pid);
  return run;
}

// "median ms [lowest-highest]", or "-" when no start got there.
std::string spread(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double mid = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%.0f ms [%.0f-%.0f]", mid, v.front(), v.back());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (access("/usr/bin/Xvfb", X_OK) != 0) {
    std::fprintf(stderr, "cold start: Xvfb is not installed (make setup-test installs it)\n");
    return 1;
  }
  if (!fs::exists(kFixture)) {
    std::fprintf(stderr, "cold start: %s is missing\n", kFixture.c_str());
    return 1;
  }
  int number = 150 + getpid() % 100;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  std::string display = ":" + std::to_string(number);
  pid_t xvfb = spawn({"/usr/bin/Xvfb", display, "-screen", "0", "1280x900x24", "-nolisten", "tcp"}, true);
  for (int i = 0; i < 400 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(number)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) {
    std::fprintf(stderr, "cold start: cannot open the Xvfb display %s\n", display.c_str());
    stop(xvfb);
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  fs::path home = fs::temp_directory_path() / ("veldorn-cold-start-" + std::to_string(getpid()));
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  bool all = true;
  std::string summary;
  for (bool reopen : {false, true}) {
    const char* what = reopen ? "last-opened database window" : "Connection Manager";
    std::vector<double> paint, content;
    one_start(d, display, home, reopen);  // warms the file cache: a cold process, not a cold disk
    for (int i = 0; i < runs; ++i) {
      Run r = one_start(d, display, home, reopen);
      std::printf("%s, run %d: first paint %.0f ms, content painted %.0f ms\n", what, i + 1, r.first_paint_ms,
                  r.content_ms);
      if (r.first_paint_ms >= 0) paint.push_back(r.first_paint_ms);
      if (r.content_ms >= 0) content.push_back(r.content_ms);
    }
    all = all && paint.size() == static_cast<size_t>(runs) && content.size() == static_cast<size_t>(runs);
    summary += std::string("  ") + what + ": first paint " + spread(paint) + "; content painted " + spread(content) + "\n";
  }
  XCloseDisplay(d);
  stop(xvfb);
  fs::remove_all(home);
  std::printf("cold start over %d runs each, load average %.1f at the start, median [lowest-highest]:\n%s", runs, load[0],
              summary.c_str());
  return all ? 0 : 1;
}
