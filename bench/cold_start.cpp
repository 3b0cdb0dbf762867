// Cold start of the desktop program: the time from starting vel-dorn until its first window shows
// its first paint (the window is mapped and painted), and until the front end has painted its page
// (more than a handful of colours in the window). Runs under a private Xvfb display; prints the
// median wall time with the lowest and highest over several starts (5 by default). It measures
// latency only: the program's CPU time is spread over processes it starts, which are not counted.
//
// Usage: veldorn_cold_start [runs]   (the program path is fixed at build time)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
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

constexpr const char* kTitle = "Connection Manager - Vel Dorn";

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

std::optional<Window> find_window(Display* d, Window root) {
  Window parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name != nullptr) {
      if (std::string(name) == kTitle) found = children[i];
      XFree(name);
    }
    if (!found) found = find_window(d, children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Distinct colours of a sample of the window's pixels as they are on screen; 0 when not viewable.
size_t colours(Display* d, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width < 8 || a.height < 8) return 0;
  int x = 0, y = 0;
  Window ignored;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &ignored);
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(a.width),
                            static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  std::set<unsigned long> seen;
  for (int r = 0; r < a.height; r += 4)
    for (int c = 0; c < a.width; c += 4) seen.insert(XGetPixel(image, c, r));
  XDestroyImage(image);
  return seen.size();
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Run {
  double first_paint_ms = -1, page_ms = -1;
};

Run one_start(Display* d, const std::string& display, const fs::path& home) {
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("DISPLAY", display.c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  Run run;
  auto start = Clock::now();
  pid_t pid = spawn({VELDORN_PROGRAM}, true);
  auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  std::optional<Window> window;
  while (ms() < 30000) {
    if (!window) window = find_window(d, DefaultRootWindow(d));
    if (window) {
      size_t n = colours(d, *window);
      if (n >= 1 && run.first_paint_ms < 0) run.first_paint_ms = ms();
      if (n > 8) {
        run.page_ms = ms();
        break;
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
  std::vector<double> paint, page;
  one_start(d, display, home);  // warms the file cache: a cold process, not a cold disk
  for (int i = 0; i < runs; ++i) {
    Run r = one_start(d, display, home);
    std::printf("run %d: first paint %.0f ms, page painted %.0f ms\n", i + 1, r.first_paint_ms, r.page_ms);
    if (r.first_paint_ms >= 0) paint.push_back(r.first_paint_ms);
    if (r.page_ms >= 0) page.push_back(r.page_ms);
  }
  XCloseDisplay(d);
  stop(xvfb);
  fs::remove_all(home);
  std::printf("cold start over %d runs, median [lowest-highest]: first paint %s; page painted %s\n", runs,
              spread(paint).c_str(), spread(page).c_str());
  return paint.size() == static_cast<size_t>(runs) && page.size() == static_cast<size_t>(runs) ? 0 : 1;
}
