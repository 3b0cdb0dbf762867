// A real desktop window under a private Xvfb display: the page renders in light and dark theme, a
// command round trip over the IPC bridge works, an event reaches the page, a script outside the
// asset set does not run, and IPC calls from a page at another origin are refused.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "app/commands.hpp"
#include "app/persistence/block_on.hpp"
#include "app/persistence/connection_store.hpp"
#include "app/persistence/settings_store.hpp"
#include "app/persistence/test_support.hpp"
#include "app/context.hpp"
#include "app/shell/webview_app.hpp"
#include "app/shell/updater.hpp"
#include "app/shell_windows.hpp"
#include "app/update_service.hpp"
#include "app/services/media_runtime.hpp"
#include "tests/support/prerequisite.hpp"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace veldorn {
namespace {

namespace fs = std::filesystem;

pid_t g_xvfb = 0;

// Ends a child process: SIGTERM, then SIGKILL after five seconds.
void stop_child(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    int display = 90 + getpid() % 100;
    for (; display < 400; ++display)
      if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(display)) && !fs::exists("/tmp/.X" + std::to_string(display) + "-lock"))
        break;
    std::string name = ":" + std::to_string(display);
    g_xvfb = fork();
    if (g_xvfb == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1280x900x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    setenv("DISPLAY", name.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("XDG_CACHE_HOME", (fs::temp_directory_path() / ("veldorn-window-test-" + std::to_string(getpid()))).c_str(), 1);
  }
  void TearDown() override {
    if (g_xvfb > 0) stop_child(g_xvfb);
    std::error_code ignored;
    fs::remove_all(fs::temp_directory_path() / ("veldorn-window-test-" + std::to_string(getpid())), ignored);
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Runs the main loop until `done` holds or the deadline passes.
bool spin_until(const std::function<bool()>& done, int seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Calls an async JavaScript function body in the page and returns its result as text; none when no
// answer came within `seconds`. The answer's slot is shared with the callback and the call is
// cancelled on timeout, so an answer arriving after this returned writes into no finished frame.
std::optional<std::string> run_js(WebKitWebView* view, const std::string& body, int seconds = 30) {
  struct Out {
    bool done = false;
    std::optional<std::string> value;
  };
  auto out = std::make_shared<Out>();
  GCancellable* cancel = g_cancellable_new();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, cancel,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Out>> held(static_cast<std::shared_ptr<Out>*>(data));
        Out& o = **held;
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
        if (v != nullptr) {
          char* s = jsc_value_to_string(v);
          o.value = s;
          g_free(s);
          g_object_unref(v);
        } else {
          o.value = std::string("ERROR: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        o.done = true;
      },
      new std::shared_ptr<Out>(out));
  bool answered = spin_until([&] { return out->done; }, seconds);
  if (!answered) g_cancellable_cancel(cancel);
  g_object_unref(cancel);
  if (!answered) return std::nullopt;
  return out->value;
}

// Evaluates `body` until it answers `want` or `seconds` pass; the last answer. An evaluation that
// does not answer within five seconds (one made while the page was still being replaced can be
// dropped) is cancelled and made again.
std::string poll_js(WebKitWebView* view, const std::string& body, const std::string& want, int seconds = 30) {
  std::string last;
  spin_until(
      [&] {
        auto v = run_js(view, body, std::min(seconds, 5));
        last = v.value_or("<timeout>");
        return last == want;
      },
      seconds);
  return last;
}

struct Shot {
  int width = 0, height = 0;
  double mean_luma = 0;
  size_t distinct = 0;
};

Shot snapshot(WebKitWebView* view, const std::string& path) {
  // Shared with the callback, as in run_js: a snapshot answered after the wait gave up is dropped.
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    ~Out() {
      if (surface != nullptr) cairo_surface_destroy(surface);
    }
  };
  auto shared = std::make_shared<Out>();
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               [](GObject* src, GAsyncResult* res, gpointer data) {
                                 std::unique_ptr<std::shared_ptr<Out>> held(static_cast<std::shared_ptr<Out>*>(data));
                                 (*held)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                                 (*held)->done = true;
                               },
                               new std::shared_ptr<Out>(shared));
  Shot shot;
  if (!spin_until([&] { return shared->done; })) return shot;
  Out& out = *shared;
  if (out.surface == nullptr) return shot;
  cairo_surface_flush(out.surface);
  fs::create_directories(fs::path(path).parent_path());
  cairo_surface_write_to_png(out.surface, path.c_str());
  shot.width = cairo_image_surface_get_width(out.surface);
  shot.height = cairo_image_surface_get_height(out.surface);
  int stride = cairo_image_surface_get_stride(out.surface);
  const unsigned char* data = cairo_image_surface_get_data(out.surface);
  std::set<uint32_t> colours;
  double sum = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      uint32_t px = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
      colours.insert(px & 0xffffff);
      sum += 0.2126 * ((px >> 16) & 0xff) + 0.7152 * ((px >> 8) & 0xff) + 0.0722 * (px & 0xff);
    }
  shot.mean_luma = sum / (shot.width * shot.height);
  shot.distinct = colours.size();
  return shot;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTU_REQUIRE_PREREQUISITE(g_xvfb > 0, "Xvfb is not installed");
    VANTU_REQUIRE_PREREQUISITE(gtk_init_check(nullptr, nullptr), "no display");
  }
};

// The program's own window code (ShellWindows and the commands) over a real shell.
struct Harness {
  using UpdaterFor = std::function<std::shared_ptr<services::Updater>(shell::WebViewApp&)>;
  explicit Harness(shell::StaticContext& ctx, const UpdaterFor& updater = nullptr)
      : dispatcher(ctx.access_control),
        app(ctx, dispatcher),
        state(make_app_services(*open_app_db(data.dir / "app.db"),
                                updater ? updater(app) : std::make_shared<services::UnavailableUpdater>())),
        windows(shell_windows.emplace(app, state)) {
    app.set_exit_on_last_window_closed(false);
    register_shell_commands(dispatcher, windows, state);
  }
  // Tasks still waiting for the main loop give up, so the app's end does not wait for them. The
  // process's media runtime ends with the state it was made over; the next harness starts another.
  ~Harness() {
    windows.close();
    services::shutdown_media();
  }
  // Opens a test window, or focuses the open one (true).
  bool open_or_focus(const std::string& label, const std::string& page, const std::string& title) {
    if (app.has_window(label)) return app.focus_window(label), true;
    EXPECT_TRUE(windows.create_window(WindowRequest{label, page, title, 900, 600, 0, 0, std::nullopt}).has_value());
    return false;
  }
  // A command called the way a page calls it, answered on the main thread.
  shell::CommandResult call(const std::string& name, shell::Json args = shell::Json::object(),
                            const std::string& caller = "settings") {
    return dispatcher.invoke_json({caller}, name, args);
  }

  // A stored setting, as an earlier run of the program left it.
  void set_setting(const std::string& key, const shell::Json& value) {
    persistence::SettingsStore store(*state.app_db().connect());
    EXPECT_TRUE(persistence::block_on(store.set_setting(key, value)).has_value());
  }

  persistence::testing::TempDir data;
  shell::Dispatcher dispatcher;
  std::optional<ShellWindows> shell_windows;  // outlives the app, whose end waits for running tasks
  shell::WebViewApp app;
  services::AppServices state;
  ShellWindows& windows;
};

TEST_F(WindowTest, ShowsTheShellInLightAndDarkWithIpcAndEvents) {
  auto ctx = make_static_context(make_asset_set());
  ASSERT_TRUE(ctx.has_value());
  Harness h(*ctx);
  h.set_setting("theme", "light");
  h.set_setting("zoom_percent", 110);
  h.open_or_focus("settings", "index.html?view=settings", "Settings - Vel Dorn");
  WebKitWebView* view = h.app.web_view("settings");
  ASSERT_NE(view, nullptr);

  // The page rendered the view chosen by the query, and the app information came over the bridge.
  EXPECT_EQ(poll_js(view, "return document.querySelector('[data-view]')?.dataset.view ?? ''", "settings"), "settings");
  EXPECT_EQ(poll_js(view,
                    "return [...document.querySelectorAll('[data-testid=version-line] span')].map((s) => s.textContent).join(' ')",
                    "Vel Dorn v0.6.0 " VELDORN_RELEASE_DATE),
            "Vel Dorn v0.6.0 " VELDORN_RELEASE_DATE);
  EXPECT_EQ(poll_js(view, "return document.documentElement.classList.contains('dark') ? 'dark' : 'light'", "light"), "light");
  // The stored zoom was applied through set_window_zoom.
  ASSERT_TRUE(spin_until([&] { return h.app.zoom("settings").value_or(0) > 1.05; }, 10));
  EXPECT_DOUBLE_EQ(*h.app.zoom("settings"), 1.1);

  // A direct round trip from the page.
  EXPECT_EQ(run_js(view, "const r = await window.__VELDORN__.invoke('get_settings', {}); return r.theme + ':' + r.zoom_percent;"),
            "light:110");
  EXPECT_EQ(run_js(view, "try { await window.__VELDORN__.invoke('set_theme', {theme: 'blue'}); return 'resolved'; }"
                         " catch (e) { return e.code + ': ' + e.message; }"),
            "invalid-input: Theme must be one of system, light, or dark.");
  std::string dir = VELDORN_SCREENSHOT_DIR;
  spin_until([] { return false; }, 1);  // let fonts and layout settle
  Shot light = snapshot(view, dir + "/settings-light.png");
  EXPECT_GT(light.width, 100);
  EXPECT_GT(light.distinct, 8u) << "the light page looks blank";
  EXPECT_GT(light.mean_luma, 180);

  // A theme change made through a command reaches the page as an event.
  EXPECT_EQ(run_js(view, "const r = await window.__VELDORN__.invoke('set_theme', {theme: 'dark'}); return r.theme;"), "dark");
  EXPECT_EQ(poll_js(view, "return document.documentElement.classList.contains('dark') ? 'dark' : 'light'", "dark"), "dark");
  spin_until([] { return false; }, 1);
  Shot dark = snapshot(view, dir + "/settings-dark.png");
  EXPECT_GT(dark.distinct, 8u) << "the dark page looks blank";
  EXPECT_LT(dark.mean_luma, 80);

  // The connection manager window, a second window, gets the stored dark theme at start.
  h.open_or_focus("connection-manager", "index.html?view=connections", "Connection Manager - Vel Dorn");
  WebKitWebView* cm = h.app.web_view("connection-manager");
  EXPECT_EQ(poll_js(cm, "return document.querySelector('[data-view]')?.dataset.view ?? ''", "connections"), "connections");
  EXPECT_EQ(poll_js(cm, "return document.documentElement.classList.contains('dark') ? 'dark' : 'light'", "dark"), "dark");
  EXPECT_EQ(poll_js(cm, "return document.querySelector('[aria-label=\"Connection manager window\"]') ? 'yes' : 'no'", "yes"), "yes");
  spin_until([] { return false; }, 1);
  Shot cm_dark = snapshot(cm, dir + "/connections-dark.png");
  EXPECT_GT(cm_dark.distinct, 8u);

  // Closing through the bridge closes the calling window.
  EXPECT_EQ(run_js(cm, "window.__VELDORN__.invoke('window:close', {}); return 'sent';"), "sent");
  EXPECT_TRUE(spin_until([&] { return !h.app.has_window("connection-manager"); }, 10));
}

// A plugin that always finds release 0.7.0.
class FindsARelease final : public shell::UpdaterPlugin {
 public:
  std::expected<std::optional<shell::UpdateRecord>, std::string> check() override {
    shell::UpdateRecord r;
    r.current_version = "0.6.0";
    r.version = "0.7.0";
    return std::optional<shell::UpdateRecord>(r);
  }
  std::expected<std::vector<uint8_t>, std::string> download(const shell::UpdateRecord&, const shell::ChunkCallback&) override {
    return std::unexpected(std::string("offline"));
  }
  std::expected<void, std::string> install(const shell::UpdateRecord&, std::span<const uint8_t>) override {
    return std::unexpected(std::string("offline"));
  }
};

// The singleton windows open once and are focused after that, sessionless database windows are
// always new, one zoom reaches every window, and an update status reaches every open window's page.
TEST_F(WindowTest, ExitWaitsForTasksOnlyUntilItsDeadline) {
  auto ctx = make_static_context(make_asset_set());
  ASSERT_TRUE(ctx.has_value());
  Harness h(*ctx);
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  h.app.spawn_task([&] {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return go; });
  });
  EXPECT_FALSE(h.app.wait_for_tasks(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(h.app.wait_for_tasks(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST_F(WindowTest, ShellWindowsZoomAndEventsReachEveryWindow) {
  auto ctx = make_static_context(make_asset_set());
  ASSERT_TRUE(ctx.has_value());
  Harness h(*ctx, [](shell::WebViewApp& app) {
    return std::make_shared<ShellUpdater>(
        [] { return std::expected<std::shared_ptr<shell::UpdaterPlugin>, std::string>(std::make_shared<FindsARelease>()); },
        [&app](const std::string& event, const nlohmann::json& payload) { app.emit(event, payload); });
  });
  for (const char* command : {"open_connection_manager_window", "open_settings_window"}) {
    EXPECT_EQ(h.call(command).value()["focused_existing"], false) << command;
    EXPECT_EQ(h.call(command).value()["focused_existing"], true) << command;
  }
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(h.call("open_database_window", {{"connectionName", "Local"}, {"databaseName", "main"}}, "connection-manager").value(),
              nullptr);
  std::vector<std::string> labels = h.app.window_labels();
  ASSERT_EQ(labels.size(), 4u);
  EXPECT_EQ(labels[0], "connection-manager");
  EXPECT_TRUE(labels[1].starts_with("database-") && labels[2].starts_with("database-"));
  EXPECT_NE(labels[1], labels[2]);
  EXPECT_EQ(labels[3], "settings");

  // Every page listens for update statuses.
  for (const std::string& label : labels) {
    WebKitWebView* view = h.app.web_view(label);
    ASSERT_EQ(poll_js(view, "return document.querySelector('[data-view]') ? 'up' : ''", "up"), "up") << label;
    EXPECT_EQ(run_js(view, "window.__statuses = []; await window.__VELDORN__.listen('update-status-changed', "
                           "(e) => window.__statuses.push(e.payload.state + ' ' + e.payload.available_version)); return 'ok';"),
              "ok");
  }
  // The settings page asks for a check; the command runs as a task and the status reaches all pages.
  WebKitWebView* settings = h.app.web_view("settings");
  EXPECT_EQ(run_js(settings, "const s = await window.__VELDORN__.invoke('check_for_update', {}); return s.state;"),
            "available");
  for (const std::string& label : labels)
    EXPECT_EQ(poll_js(h.app.web_view(label), "return window.__statuses.includes('available 0.7.0') ? 'got' : '';", "got"),
              "got")
        << label;

  // One zoom for every window, answered sorted.
  std::string zoomed = run_js(settings, "const r = await window.__VELDORN__.invoke('set_window_zoom', "
                                        "{windowLabel: 'settings', zoomPercent: 125}); return r.applied_window_labels.join(',');")
                           .value_or("");
  EXPECT_EQ(zoomed, "connection-manager," + labels[1] + "," + labels[2] + ",settings");
  for (const std::string& label : labels) EXPECT_DOUBLE_EQ(h.app.zoom(label).value_or(0), 1.25) << label;

  // A closed singleton window is created again by the next open.
  EXPECT_EQ(run_js(settings, "window.__VELDORN__.invoke('window:close', {}); return 'sent';"), "sent");
  ASSERT_TRUE(spin_until([&] { return !h.app.has_window("settings"); }, 10));
  EXPECT_EQ(h.call("open_settings_window").value()["focused_existing"], false);
  EXPECT_EQ(h.app.window_labels().size(), 4u);
}

// The window shows its theme's background before the page paints: dark stays dark from the start.
TEST_F(WindowTest, TheThemedBackgroundIsPaintedAtOnce) {
  EXPECT_EQ(shell::themed_background("dark"), 0x0c090cu);
  EXPECT_EQ(shell::themed_background("light"), 0xffffffu);
  auto ctx = make_static_context(make_asset_set());
  ASSERT_TRUE(ctx.has_value());
  Harness h(*ctx);
  for (const char* theme : {"dark", "light"}) {
    h.set_setting("theme", theme);
    std::string label = std::string("themed-") + theme;
    h.open_or_focus(label, "index.html", "t");
    GdkRGBA colour{};
    webkit_web_view_get_background_color(h.app.web_view(label), &colour);
    uint32_t rgb = uint32_t(colour.red * 255 + 0.5) << 16 | uint32_t(colour.green * 255 + 0.5) << 8 |
                   uint32_t(colour.blue * 255 + 0.5);
    EXPECT_EQ(rgb, shell::themed_background(theme)) << theme;
  }
}

// The page loaded ahead of the first window: its calls made before the window exists are answered
// once the window takes the view, and a first window of another page loads its own page under its
// own label.
TEST_F(WindowTest, TheFirstViewIsTakenOverByTheFirstWindow) {
  auto ctx = make_static_context(make_asset_set());
  ASSERT_TRUE(ctx.has_value());
  struct Case {
    std::string label, page, title, ready_js, ready;
  };
  const Case cases[] = {
      {"connection-manager", "index.html?view=connections", "Connection Manager - Vel Dorn",
       "return document.querySelector('[role=listbox]')?.getAttribute('aria-busy') === 'false' && "
       "!document.body.textContent.includes('Could not load connections') ? "
       "document.querySelector('[data-testid=result-count]').textContent : ''",
       "0 results"},
      {"settings", "index.html?view=settings", "Settings - Vel Dorn",
       "return document.querySelector('[data-testid=version-line]') ? window.__VELDORN__.label : ''", "settings"},
  };
  for (const Case& c : cases) {
    Harness h(*ctx);
    h.app.prepare_first_view("connection-manager", "index.html?view=connections");
    // The page loads and makes its first calls while no window exists.
    spin_until([] { return false; }, 3);
    h.open_or_focus(c.label, c.page, c.title);
    WebKitWebView* view = h.app.web_view(c.label);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(poll_js(view, c.ready_js, c.ready), c.ready) << c.label;
    EXPECT_EQ(run_js(view, "const r = await window.__VELDORN__.invoke('get_settings', {}); return r.theme;"), "system")
        << c.label;
  }
}

TEST_F(WindowTest, ScriptsOutsideTheAssetSetDoNotRun) {
  auto ctx = make_static_context(make_asset_set());
  ASSERT_TRUE(ctx.has_value());
  Harness h(*ctx);
  h.open_or_focus("main", "index.html?view=connections", "t");
  WebKitWebView* view = h.app.web_view("main");
  EXPECT_EQ(poll_js(view, "return document.querySelector('[data-view]') ? 'up' : ''", "up"), "up");
  // An inline script and a script from a data: URL are both refused by the page's policy.
  std::string result = *run_js(view, R"(
    window.__ran = [];
    const inline = document.createElement('script');
    inline.textContent = 'window.__ran.push("inline")';
    document.body.appendChild(inline);
    const external = document.createElement('script');
    external.src = 'data:text/javascript,window.__ran.push("data")';
    const loaded = new Promise((resolve) => { external.onload = () => resolve('load'); external.onerror = () => resolve('error'); });
    document.body.appendChild(external);
    const outcome = await loaded;
    let evalResult = 'blocked';
    try { eval('1'); evalResult = 'ran'; } catch (e) {}
    return JSON.stringify({ran: window.__ran, outcome, evalResult});
  )");
  EXPECT_EQ(result, R"({"ran":[],"outcome":"error","evalResult":"blocked"})");
}

// The CSP source of an inline script: 'sha256-<base64 of the digest>'.
std::string script_hash_source(const std::string& script) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, length);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

TEST_F(WindowTest, IpcRefusesPagesOfAnotherOrigin) {
  // A script of another (opaque) origin inside one of our windows: a sandboxed frame showing a page of
  // the program whose inline script its policy lets run. Only the IPC handler's origin check stands
  // between that script and the dispatcher.
  const std::string frame_script =
      "fetch('ipc://localhost/probe',{method:'POST',body:'{}'}).then(r=>r.text())"
      ".then(t=>parent.postMessage('got '+t,'*'),()=>parent.postMessage('refused','*'))";
  const std::string frame_page = "<!doctype html><script>" + frame_script + "</script>";
  std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(frame_page.size()));
  size_t packed_size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, frame_page.size(),
                                    reinterpret_cast<const uint8_t*>(frame_page.data()), &packed_size, packed.data()));
  packed.resize(packed_size);
  shell::AssetSet real = make_asset_set();
  std::vector<shell::AssetEntry> entries = real.entries();
  entries.push_back({"/probe-frame.html", packed});
  auto ctx = make_static_context(shell::AssetSet(entries, real.hashes(), {}));
  ASSERT_TRUE(ctx.has_value());
  for (shell::CspDirective& d : ctx->config.csp) {
    if (d.name == "script-src") d.sources += " " + script_hash_source(frame_script);
    if (d.name == "frame-src") d.sources = "'self'";
  }
  Harness h(*ctx);
  int calls = 0;
  h.dispatcher.register_command("probe", [&](const shell::CallContext&, const shell::Json&) -> shell::CommandResult {
    ++calls;
    return shell::Json("reached");
  });
  // The probe is the test's own command, which no window may call under the program's access
  // table; only the origin check is under test here.
  h.dispatcher.set_caller_check({});
  h.open_or_focus("main", "index.html", "t");
  WebKitWebView* view = h.app.web_view("main");
  EXPECT_EQ(poll_js(view, "return document.querySelector('[data-view]') ? 'up' : ''", "up"), "up");
  EXPECT_EQ(run_js(view, "return await window.__VELDORN__.invoke('probe', {});"), "reached");
  ASSERT_EQ(calls, 1);
  // Another origin never gets into the window: the navigation is refused and the program's page stays.
  webkit_web_view_load_html(view, "<html><body>foreign</body></html>", "http://foreign.example/");
  spin_until([] { return false; }, 2);
  EXPECT_TRUE(std::string(webkit_web_view_get_uri(view)).starts_with("app://localhost/"));
  EXPECT_EQ(run_js(view, "return document.body.textContent.includes('foreign') ? 'foreign' : 'own';"), "own");
  // The frame's script runs (it reports back), and its call never reaches the dispatcher.
  std::string result = *run_js(view, R"(
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts';
    frame.src = '/probe-frame.html';
    const answer = new Promise((resolve) => { window.addEventListener('message', (e) => resolve(String(e.data)));
                                              setTimeout(() => resolve('no answer'), 5000); });
    document.body.appendChild(frame);
    return await answer;
  )");
  EXPECT_EQ(result, "refused");
  EXPECT_EQ(calls, 1) << "a call from another origin reached the dispatcher";
}

// Depth-first search for a menu item with the given label text.
GtkWidget* find_menu_item(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_MENU_ITEM(widget)) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (text != nullptr && label == text) return widget;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
      if (GtkWidget* found = find_menu_item(sub, label)) return found;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* c = children; c != nullptr && found == nullptr; c = c->next)
      found = find_menu_item(GTK_WIDGET(c->data), label);
    g_list_free(children);
    return found;
  }
  return nullptr;
}

TEST_F(WindowTest, WindowManagementAndMenus) {
  auto ctx = make_static_context(make_asset_set());
  ASSERT_TRUE(ctx.has_value());
  Harness h(*ctx);
  std::vector<std::string> closing;
  h.app.set_close_request_handler([&](const std::string& label) {
    closing.push_back(label);
    return label != "settings";  // the settings window refuses to close
  });
  h.open_or_focus("settings", "index.html?view=settings", "Settings - Vel Dorn");
  h.open_or_focus("main", "index.html", "Main");
  EXPECT_TRUE(h.open_or_focus("settings", "index.html?view=settings", "again"));  // focused, not opened twice
  EXPECT_EQ(h.app.window_labels(), (std::vector<std::string>{"main", "settings"}));

  ASSERT_TRUE(h.app.set_size("main", 640, 480));
  ASSERT_TRUE(h.app.set_position("main", 20, 30));
  EXPECT_TRUE(spin_until([&] {
    auto g = h.app.geometry("main");
    return g && g->width == 640 && g->height == 480;
  }, 10));
  EXPECT_FALSE(h.app.set_size("nobody", 1, 1));

  std::vector<std::string> activated;
  ASSERT_TRUE(h.app.set_menu("main", {{"_File", {{"open", "_Open", "<Control>o"}, {"", "", ""}, {"quit", "_Quit", ""}}}},
                             [&](const std::string& label, const std::string& id) { activated.push_back(label + ":" + id); }));
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(h.app.web_view("main")));
  GtkWidget* open = find_menu_item(toplevel, "_Open");
  ASSERT_NE(open, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(open));
  EXPECT_EQ(activated, std::vector<std::string>{"main:open"});

  EXPECT_TRUE(h.app.request_close("settings"));
  EXPECT_TRUE(h.app.request_close("main"));
  spin_until([&] { return !h.app.has_window("main"); }, 10);
  EXPECT_EQ(closing, (std::vector<std::string>{"settings", "main"}));
  EXPECT_EQ(h.app.window_labels(), std::vector<std::string>{"settings"});
}

TEST_F(WindowTest, FileSchemeServesOnlyTheMediaFolder) {
  auto ctx = make_static_context(make_asset_set());
  ASSERT_TRUE(ctx.has_value());
  Harness h(*ctx);
  fs::path cache = h.app.app_cache_dir();
  fs::create_directories(cache / "veldorn-media/process-1");
  GdkPixbuf* pixel = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  gdk_pixbuf_fill(pixel, 0xc2620aff);
  for (fs::path p : {cache / "veldorn-media/process-1/in.png", cache / "outside.png"})
    ASSERT_TRUE(gdk_pixbuf_save(pixel, p.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixel);
  fs::create_symlink(cache / "outside.png", cache / "veldorn-media/process-1/link.png");

  h.open_or_focus("main", "index.html", "t");
  WebKitWebView* view = h.app.web_view("main");
  EXPECT_EQ(poll_js(view, "return document.querySelector('[data-view]') ? 'up' : ''", "up"), "up");
  auto load = [&](const fs::path& p) {
    std::string url = "asset://localhost" + std::regex_replace(p.string(), std::regex(R"(\.\.)"), "%2E%2E");
    return run_js(view, "const img = new Image(); img.src = " + shell::Json(url).dump() +
                            "; return await new Promise((resolve) => { img.onload = () => resolve(img.naturalWidth + 'x' +"
                            " img.naturalHeight); img.onerror = () => resolve('refused'); });")
        .value_or("<timeout>");
  };
  EXPECT_EQ(load(cache / "veldorn-media/process-1/in.png"), "3x2");
  EXPECT_EQ(load(cache / "outside.png"), "refused");
  EXPECT_EQ(load(cache / "veldorn-media/process-1/../../outside.png"), "refused");
  EXPECT_EQ(load(cache / "veldorn-media/process-1/link.png"), "refused");
  fs::remove_all(cache);
}

TEST(ByteRange, Table) {
  struct Case {
    std::string_view header;
    uint64_t size;
    std::optional<std::pair<uint64_t, uint64_t>> range;  // offset, length
  } cases[] = {
      {"bytes=0-99", 1000, {{0, 100}}},    {"bytes=10-", 1000, {{10, 990}}},  {"bytes=-100", 1000, {{900, 100}}},
      {"bytes=990-5000", 1000, {{990, 10}}}, {"bytes=-5000", 1000, {{0, 1000}}}, {"bytes=1000-", 1000, std::nullopt},
      {"bytes=5-4", 1000, std::nullopt},   {"bytes=0-1,5-6", 1000, std::nullopt}, {"items=0-1", 1000, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},    {"bytes=a-b", 1000, std::nullopt}, {"bytes=0-0", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = shell::parse_byte_range(c.header, c.size);
    ASSERT_EQ(r.has_value(), c.range.has_value()) << c.header;
    if (r) {
      EXPECT_EQ(std::make_pair(r->offset, r->length), *c.range) << c.header;
    }
  }
}

// Files on the asset scheme are streamed: a range gives just its bytes, and while a large file
// streams the window keeps answering IPC calls.
TEST_F(WindowTest, FileSchemeStreamsRangesAndLargeFiles) {
  auto ctx = make_static_context(make_asset_set());
  ASSERT_TRUE(ctx.has_value());
  // The page reads the files with fetch here, so its policy must let it connect to the scheme.
  for (shell::CspDirective& d : ctx->config.csp)
    if (d.name == "connect-src") d.sources += " asset:";
  Harness h(*ctx);
  fs::path dir = fs::path(h.app.app_cache_dir()) / "veldorn-media/process-2";
  fs::create_directories(dir);
  const uint64_t size = 16u << 20;
  {
    std::ofstream out(dir / "big.bin", std::ios::binary);
    out << "0123456789abcdefghij";
    out.seekp(static_cast<std::streamoff>(size - 4));
    out << "tail";
  }
  ASSERT_EQ(fs::file_size(dir / "big.bin"), size);
  h.open_or_focus("main", "index.html", "t");
  WebKitWebView* view = h.app.web_view("main");
  EXPECT_EQ(poll_js(view, "return document.querySelector('[data-view]') ? 'up' : ''", "up"), "up");
  std::string url = shell::Json("asset://localhost" + (dir / "big.bin").string()).dump();
  auto ranged = [&](const std::string& range) {
    return run_js(view, "const r = await fetch(" + url + ", {headers: {Range: '" + range +
                            "'}}); return r.status + ' ' + r.headers.get('Content-Range') + ' ' + await r.text();")
        .value_or("<timeout>");
  };
  EXPECT_EQ(ranged("bytes=10-19"), "206 bytes 10-19/16777216 abcdefghij");
  EXPECT_EQ(ranged("bytes=-4"), "206 bytes 16777212-16777215/16777216 tail");
  EXPECT_EQ(ranged("bytes=16777216-"), "416 bytes */16777216 ");
  std::string streamed = run_js(view, R"(
    const order = [];
    const r = await fetch()" + url + R"();
    const reader = r.body.getReader();
    let total = 0, asked = null;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (!asked) asked = window.__VELDORN__.invoke('get_settings', {}).then(() => order.push('ipc'));
    }
    order.push('end');
    await asked;
    return r.status + ' ' + total + ' ' + order.join(',');
  )").value_or("<timeout>");
  EXPECT_EQ(streamed, "200 16777216 ipc,end");
  fs::remove_all(dir);
}

// Finds a top-level X window by its exact title, or (with `suffix`) by the end of its title.
std::optional<::Window> find_window(Display* display, ::Window root, const std::string& title, bool suffix = false) {
  ::Window parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<::Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (suffix ? std::string_view(name).ends_with(title) : title == name) found = children[i];
      XFree(name);
    }
    if (!found) found = find_window(display, children[i], title, suffix);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Ends a child process on every path out of a test: SIGTERM, then SIGKILL after five seconds.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    if (pid > 0) stop_child(pid);
  }
};

// Starts the program; with `data_home` (and `cache_home`), as a user whose application data (and
// cache) live there.
pid_t spawn(const char* program, const fs::path& data_home = {}, const fs::path& cache_home = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!data_home.empty()) setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    if (!cache_home.empty()) setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl(program, program, nullptr);
    _exit(127);
  }
  return pid;
}

// Without any display the program says so and exits with the start-up failure status; no abort.
TEST(Program, WithoutADisplayExitsWithAMessage) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11,wayland", 1);
    execl(VELDORN_PROGRAM, VELDORN_PROGRAM, nullptr);
    _exit(127);
  }
  close(err[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_NE(text.find("cannot open the display"), std::string::npos) << text;
}

TEST_F(WindowTest, TheProgramOpensItsConnectionManagerWindow) {
  // A user without any application data: the folder and app.db are made and migrated.
  persistence::testing::TempDir home;
  ChildGuard child{spawn(VELDORN_PROGRAM, home.dir)};
  ASSERT_GT(child.pid, 0);
  Display* display = gdk_x11_get_default_xdisplay();
  // Windows come and go while the tree is walked; their errors are expected and ignored.
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  std::optional<::Window> window;
  spin_until([&] { return (window = find_window(display, DefaultRootWindow(display), "Connection Manager - Vel Dorn")).has_value(); }, 30);
  XWindowAttributes attrs{};
  int x = 0, y = 0;
  if (window) {
    XGetWindowAttributes(display, *window, &attrs);
    ::Window ignored;
    XTranslateCoordinates(display, *window, DefaultRootWindow(display), 0, 0, &x, &y, &ignored);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  ASSERT_TRUE(window.has_value()) << "no window titled \"Connection Manager - Vel Dorn\"";
  EXPECT_EQ(attrs.width, 960);
  EXPECT_EQ(attrs.height, 640);
  // Wait until the page has painted something besides the empty background, then keep a screenshot.
  GdkWindow* root = gdk_get_default_root_window();
  size_t distinct = 0;
  GdkPixbuf* shot = nullptr;
  spin_until(
      [&] {
        if (shot != nullptr) g_object_unref(shot);
        shot = gdk_pixbuf_get_from_window(root, x, y, attrs.width, attrs.height);
        if (shot == nullptr) return false;
        std::set<uint32_t> colours;
        const guchar* px = gdk_pixbuf_read_pixels(shot);
        int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
        for (int r = 0; r < attrs.height; r += 2)
          for (int c = 0; c < attrs.width; c += 2) {
            const guchar* p = px + r * stride + c * n;
            colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
          }
        distinct = colours.size();
        return distinct > 8;
      },
      30);
  ASSERT_NE(shot, nullptr);
  // The page is up; give its first back-end answers a moment to show, then keep the picture.
  spin_until([] { return false; }, 2);
  g_object_unref(shot);
  shot = gdk_pixbuf_get_from_window(root, x, y, attrs.width, attrs.height);
  ASSERT_NE(shot, nullptr);
  std::string dir = VELDORN_SCREENSHOT_DIR;
  fs::create_directories(dir);
  gdk_pixbuf_save(shot, (dir + "/vel-dorn-window.png").c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  EXPECT_GT(distinct, 8u) << "the program's window looks blank";
  EXPECT_TRUE(fs::exists(home.dir / app_identifier() / "app.db"));
}

// The whole program over a prepared application-data folder: the remembered connection's window
// opens when its database opens, the connection manager when its file is gone (the reason recorded
// for it to show), and SIGTERM ends the program with its databases closed and sound.
TEST_F(WindowTest, TheProgramStartsWhereTheUserLeftOff) {
  persistence::testing::TempDir home;
  const fs::path app_db = home.dir / app_identifier() / "app.db";
  const fs::path user_db = home.dir / "users.db";
  {
    sqlite3* db = nullptr;
    fs::create_directories(home.dir);
    ASSERT_EQ(sqlite3_open(user_db.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (a); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  std::string id;
  {
    auto opened = open_app_db(app_db);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    persistence::ConnectionStore connections(*opened->connect());
    id = *persistence::block_on(connections.new_connection_id());
    persistence::NewSavedConnection c;
    c.display_name = "Users";
    c.local_path = user_db.string();
    ASSERT_TRUE(persistence::block_on(connections.create_connection_with_id(id, c)).has_value());
    persistence::SettingsStore settings(*opened->connect());
    ASSERT_TRUE(persistence::block_on(settings.set_last_opened_connection_id(id)).has_value());
  }
  Display* display = gdk_x11_get_default_xdisplay();
  auto wait_for = [&](const std::string& title, bool suffix) {
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    std::optional<::Window> found;
    spin_until([&] { return (found = find_window(display, DefaultRootWindow(display), title, suffix)).has_value(); }, 60);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    return found.has_value();
  };
  auto end = [](ChildGuard& child) {
    kill(child.pid, SIGTERM);
    int status = -1;
    EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
    child.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  };
  auto saved = [&] {
    auto opened = open_app_db(app_db);
    EXPECT_TRUE(opened.has_value());
    persistence::ConnectionStore connections(*opened->connect());
    auto c = persistence::block_on(connections.get_connection(id));
    EXPECT_TRUE(c.has_value() && c->has_value());
    EXPECT_EQ(persistence::testing::rows_of(*opened->connect(), "PRAGMA integrity_check"),
              std::vector<std::string>{"Text(\"ok\")"});
    return c && *c ? **c : persistence::SavedConnection{};
  };
  {
    ChildGuard child{spawn(VELDORN_PROGRAM, home.dir)};
    EXPECT_TRUE(wait_for(" - Users", true)) << "no database window for the remembered connection";
    EXPECT_FALSE(find_window(display, DefaultRootWindow(display), "Connection Manager - Vel Dorn").has_value());
    end(child);
  }
  // Closed cleanly: libsqlite3 finds the user's database sound, and the opening was recorded.
  EXPECT_EQ(persistence::testing::sqlite_rows(user_db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(saved().last_opened_at.has_value());

  fs::remove(user_db);
  {
    ChildGuard child{spawn(VELDORN_PROGRAM, home.dir)};
    EXPECT_TRUE(wait_for("Connection Manager - Vel Dorn", false));
    end(child);
  }
  const auto after = saved();
  EXPECT_EQ(after.validation_status, persistence::ValidationStatus::Invalid);
  EXPECT_NE(after.validation_error.value_or("").find("local-path-missing"), std::string::npos)
      << after.validation_error.value_or("");
}

// A metadata database that cannot be opened: a clear message and the start-up failure status.
TEST_F(WindowTest, TheProgramReportsASetupFailure) {
  persistence::testing::TempDir home;
  fs::create_directories(home.dir / app_identifier() / "app.db");  // a folder where the file should be
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    setenv("XDG_DATA_HOME", home.dir.c_str(), 1);
    execl(VELDORN_PROGRAM, VELDORN_PROGRAM, nullptr);
    _exit(127);
  }
  close(err[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_TRUE(text.starts_with("Failed to setup app: ")) << text;
}

}  // namespace
}  // namespace veldorn

namespace veldorn {
namespace {

// Helpers the flows below install in a page: waiting for a condition, finding elements by role and
// name, and pointer clicks, hovers and typing delivered as the page's own events.
constexpr const char* kPageDriver = R"JS(
window.__drive = (() => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const visible = (e) => !!e && e.isConnected && e.getClientRects().length > 0;
  const text = (e) => (e?.textContent ?? "").replace(/\s+/g, " ").trim();
  const name = (e) => e.getAttribute("aria-label") ??
      (e.getAttribute("aria-labelledby") ? e.getAttribute("aria-labelledby").split(" ").map((id) => text(document.getElementById(id))).join(" ")
                                         : e.labels?.length ? text(e.labels[0]) : text(e));
  const roles = { button: "button,[role=button]", textbox: "input,textarea,[role=textbox]", tab: "[role=tab]",
                  option: "[role=option]", menuitem: "[role=menuitem]", menuitemradio: "[role=menuitemradio]" };
  async function until(fn, what, ms = 20000) {
    const end = Date.now() + ms;
    for (;;) {
      let v;
      try { v = fn(); } catch { v = undefined; }
      if (v) return v;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await sleep(20);
    }
  }
  const q = (s, root = document) => root.querySelector(s);
  const role = (r, n, root = document) => [...root.querySelectorAll(roles[r])].find((e) => visible(e) && name(e) === n);
  // Digit grouping follows the page's locale: compared without it.
  const ungrouped = (t) => t.replace(/(\d)[,.\u00a0\u202f](?=\d{3})/g, "$1");
  const has = (s, t) => ungrouped(text(q(s))).includes(ungrouped(t));
  function pointer(el, type) {
    const b = el.getBoundingClientRect();
    const init = { bubbles: true, cancelable: true, composed: true, view: window, button: 0, buttons: type.endsWith("down") ? 1 : 0,
                   pointerType: "mouse", pointerId: 1, isPrimary: true, clientX: b.left + b.width / 2, clientY: b.top + b.height / 2 };
    return type.startsWith("pointer") ? new PointerEvent(type, init) : new MouseEvent(type, init);
  }
  function hover(el) {
    el.scrollIntoView({ block: "nearest", inline: "nearest" });
    for (const t of ["pointerover", "pointerenter", "mouseover", "mouseenter", "pointermove", "mousemove"]) el.dispatchEvent(pointer(el, t));
  }
  function click(el) {
    hover(el);
    for (const t of ["pointerdown", "mousedown"]) el.dispatchEvent(pointer(el, t));
    el.focus?.();
    for (const t of ["pointerup", "mouseup"]) el.dispatchEvent(pointer(el, t));
    if (el.isConnected) el.click();
  }
  function fill(el, value) {
    el.focus();
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value").set.call(el, value);
    el.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: value }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  }
  function key(k) {
    const target = document.activeElement ?? document.body;
    for (const t of ["keydown", "keyup"]) target.dispatchEvent(new KeyboardEvent(t, { key: k, bubbles: true, cancelable: true }));
  }
  return { until, q, role, has, text, click, hover, fill, key, sleep };
})();
return "ok";
)JS";

// Runs one step of a flow (an async function body with the driver's names in scope): "ok" or the
// step's error.
// The step runs detached in the page and its outcome is polled with short calls: one call held open
// for the whole step (a video played to its end under a loaded machine) was sometimes answered by
// the web view's bridge with "Unsupported result type" instead of the step's value. A poll the
// bridge fails the same way is asked again: the step's own answer comes marked, so a failed call
// is never taken for it.
std::string drive(WebKitWebView* view, const std::string& body, int seconds = 120) {
  auto started = run_js(view, "window.__stepResult = undefined;\n"
                              "(async () => { const {until, q, role, has, text, click, hover, fill, key, sleep} = window.__drive;\n"
                              "try {\n" + body + "\nreturn 'ok'; } catch (e) { return 'ERROR: ' + e.message; } })()"
                              ".then((r) => { window.__stepResult = r; });\nreturn 'started';");
  if (started != "started") return started.value_or("<no answer>");
  static constexpr std::string_view kMark = "step:";
  std::string last;
  const bool answered = spin_until(
      [&] {
        last = run_js(view, "return window.__stepResult === undefined ? '' : 'step:' + window.__stepResult;").value_or("");
        if (last.starts_with(kMark)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      },
      seconds);
  return answered ? last.substr(kMark.size()) : "<no answer> " + last;
}

// Every row of every table of a SQLite file, as libsqlite3 reads it: "table|col1|col2|…".
std::multiset<std::string> all_rows(const fs::path& file) {
  std::multiset<std::string> rows;
  for (const std::string& table : persistence::testing::sqlite_rows(file, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"))
    for (std::string& row : persistence::testing::sqlite_rows(file, "SELECT * FROM \"" + table + "\""))
      rows.insert(table + "|" + row);
  return rows;
}

// The rows of `a` that `b` lacks.
std::vector<std::string> rows_missing(const std::multiset<std::string>& a, const std::multiset<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The visible GTK file chooser dialog of this process (the native dialog's fallback), if one is up.
GtkWidget* open_file_chooser() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
  g_list_free(windows);
  return found;
}

// The whole database window on a copy of the Chinook sample: opened from the connection manager,
// then a table browsed, sorted, filtered and paged, two cell edits staged, previewed and applied, a
// row inserted and deleted, a saved query run, a result cut at the row limit marked, a foreign key
// followed, and the health panel shown in both themes with its report saved through the native
// save dialog. libsqlite3 then finds the file sound and changed in exactly the two edited names.
TEST_F(WindowTest, TheDatabaseWindowOnChinookFromTheConnectionManager) {
  const fs::path fixture = fs::path(VANTU_SHARED_DIR) / "fixtures/chinook.sqlite";
  ASSERT_TRUE(fs::exists(fixture)) << fixture;
  auto ctx = make_static_context(make_asset_set());
  ASSERT_TRUE(ctx.has_value());
  Harness h(*ctx);
  const fs::path file = h.data.dir / "chinook-window.sqlite";
  fs::copy_file(fixture, file);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  std::string connection_id;
  {
    persistence::ConnectionStore connections(*h.state.app_db().connect());
    connection_id = *persistence::block_on(connections.new_connection_id());
    persistence::NewSavedConnection c;
    c.display_name = "Chinook";
    c.local_path = file.string();
    c.database_name = "chinook.sqlite";
    ASSERT_TRUE(persistence::block_on(connections.create_connection_with_id(connection_id, c)).has_value());
  }
  // A query saved before: only the connection's own database window may save one over the bridge.
  auto queries = h.state.saved_sql_query_service();
  ASSERT_TRUE(queries.has_value());
  auto saved = persistence::block_on(queries->create_saved_sql_query(
      {connection_id, "Long tracks", "select * from Track where Milliseconds > 400000;"}));
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  const std::string saved_id = saved->id;

  const std::string dir = std::string(VELDORN_SCREENSHOT_DIR) + "/chinook";
  std::printf("screenshots: %s\n", dir.c_str());
  // The connection manager opens the saved connection in a database window of its own.
  h.open_or_focus("connection-manager", "index.html?view=connections", "Connection Manager - Vel Dorn");
  WebKitWebView* cm = h.app.web_view("connection-manager");
  ASSERT_EQ(poll_js(cm, "return document.querySelector('[data-view]')?.dataset.view ?? ''", "connections"), "connections");
  ASSERT_EQ(run_js(cm, kPageDriver), "ok");
  ASSERT_EQ(drive(cm, R"~(
    click(await until(() => [...document.querySelectorAll("[role=option]")].find((e) => text(e).includes("Chinook")), "the saved connection"));
    const open = await until(() => { const b = q("[data-testid=open-button]"); return b && !b.disabled && b; }, "the open button");
    setTimeout(() => click(open), 0);  // the connection manager may close once the database window is up
  )~"), "ok");
  std::string label;
  ASSERT_TRUE(spin_until([&] {
    for (const std::string& l : h.app.window_labels())
      if (l.starts_with("database-") && l != "database-seed") label = l;
    return !label.empty();
  })) << "no database window opened";
  WebKitWebView* view = h.app.web_view(label);
  const bool up = poll_js(view, "return document.querySelector(\"[data-table-id='Track']\") ? 'up' : ''", "up") == "up";
  snapshot(view, dir + "/opened.png");
  ASSERT_TRUE(up) << "the database window shows no tables; " << run_js(view, "return location.href + ' ' + document.body.innerText.slice(0, 400)").value_or("");
  ASSERT_EQ(run_js(view, kPageDriver), "ok");

  const std::string bar = "[data-slot=result-status-bar]";
  struct Step {
    std::string name;
    std::string body;
  };
  const std::vector<Step> steps = {
      {"browse", R"~(
        click(q("[data-table-id='Track']"));
        await until(() => has(")~" + bar + R"~(", "3,503 rows"), "3,503 track rows");
        if (text(q("[data-testid=result-page]")) !== "Page 1 of 36") throw new Error(text(q("[data-testid=result-page]")));)~"},
      {"sorted", R"~(
        click(await until(() => role("button", "Sort rows"), "Sort rows"));
        click(await until(() => role("menuitemradio", "Milliseconds descending"), "the sort choice"));
        key("Escape");
        await until(() => q("[data-cell-id='rowid-2820.TrackId']"), "the longest track first");)~"},
      {"filtered", R"~(
        fill(role("textbox", "Table filter expression"), "Milliseconds > 400000");
        await until(() => has(")~" + bar + R"~(", "475 rows"), "475 filtered rows");)~"},
      {"paged", R"~(
        fill(role("textbox", "Table filter expression"), "");
        await until(() => has(")~" + bar + R"~(", "3,503 rows"), "all rows again");
        click(await until(() => role("button", "Next page"), "Next page"));
        await until(() => text(q("[data-testid=result-page]")) === "Page 2 of 36", "page 2");
        if (text(q("[data-testid=result-range]")) !== "Rows 101-200") throw new Error(text(q("[data-testid=result-range]")));
        if (document.querySelectorAll("tbody tr[data-row-id]").length >= 100) throw new Error("the whole page is drawn at once");)~"},
      {"staged", R"~(
        click(q("[data-table-id='Artist']"));
        await until(() => has(")~" + bar + R"~(", "275 rows"), "275 artists");
        for (const [row, value] of [["1", "AC/DC (edited)"], ["2", "Accept (edited)"]]) {
          click(await until(() => q(`[data-cell-id='rowid-${row}.Name']`), "artist " + row));
          fill(await until(() => role("textbox", "Cell value"), "the cell editor"), value);
          click(await until(() => role("button", "Stage change"), "Stage change"));
          await until(() => !q("[data-testid=cell-editor]"), "the editor to close");
        }
        await until(() => has("[data-testid=staged-edits-bar]", "2 staged edits"), "two staged edits");)~"},
      {"preview", R"~(
        click(await until(() => role("button", "Preview staged SQL"), "Preview staged SQL"));
        await until(() => q("[aria-label='Cell update SQL preview']"), "the preview tab");
        const sql = (await until(() => q("[aria-label='SQL query text']"), "the preview text")).value;
        if (!/^-- Read-only Preview SQL for staged cell updates on main\.Artist\./.test(sql)) throw new Error(sql);
        if ((sql.match(/^-- Change \d+:/gm) ?? []).length !== 2 || !sql.includes("'AC/DC (edited)'")) throw new Error(sql);)~"},
      {"applied", R"~(
        click(await until(() => role("tab", "Artist"), "Artist"));
        click(await until(() => role("button", "Apply"), "the apply button"));
        await until(() => !q("[data-testid=staged-edits-bar]"), "the staged edits to go");
        await until(() => has("[data-cell-id='rowid-1.Name']", "AC/DC (edited)"), "the applied name");)~"},
      {"insert", R"~(
        click(q("[data-table-id='Genre']"));
        await until(() => has(")~" + bar + R"~(", "25 rows"), "25 genres");
        click(await until(() => role("button", "Insert Row"), "Insert Row"));
        const sheet = await until(() => q("[data-slot=sheet-content]"), "the insert sheet");
        click(await until(() => [...q("[data-testid=insert-field-Name]").querySelectorAll("*")].find((e) => e.children.length === 0 && text(e) === "Value"), "the value choice"));
        fill(await until(() => role("textbox", "Name value", sheet), "the name field"), "Bossa Nova");)~"},
      {"delete-confirm", R"~(
        click(await until(() => role("button", "Insert Row", q("[data-slot=sheet-content]")), "Insert Row"));
        await until(() => has(")~" + bar + R"~(", "26 rows"), "26 genres");
        await until(() => has("[data-cell-id='rowid-26.Name']", "Bossa Nova"), "the new genre");
        click(q("tr[data-row-id='rowid-26'] [data-slot=checkbox-control]"));
        click(await until(() => role("button", "Delete", q("[data-testid=selected-rows-bar]")), "the delete button"));
        await until(() => document.body.textContent.includes("Delete selected row?"), "the confirmation");)~"},
      {"deleted", R"~(
        click(await until(() => role("button", "Delete 1 row"), "Delete 1 row"));
        await until(() => has(")~" + bar + R"~(", "25 rows"), "25 genres again");)~"},
      {"saved-query", R"~(
        click(q("[data-query-id=')~" + saved_id + R"~(']"));
        click(await until(() => role("button", "Run"), "the run button"));
        await until(() => document.body.textContent.includes("Rows 1-475"), "the saved query's rows");)~"},
      {"truncated-result", R"~(
        fill(role("textbox", "SQL query text"), "select * from Track;");
        click(await until(() => role("button", "Run"), "Run"));
        await until(() => document.body.textContent.includes("First 500 rows (truncated)"), "the truncation sign");)~"},
      {"foreign-key", R"~(
        click(q("[data-table-id='Album']"));
        await until(() => has(")~" + bar + R"~(", "347 rows"), "347 albums");
        hover(q("[data-cell-id='rowid-1.ArtistId']"));
        await until(() => q("[data-reference-state=prefetched]"), "the prefetched reference");
        const inspect = () => role("button", "Inspect referenced row for ArtistId value 1 in rowid 1");
        click(await until(inspect, "the inspect button"));
        // The hover above puts the button's tooltip in its place; a synthetic click that lands while
        // that settles can go unseen (a pointer moving onto the button first cannot): click once more.
        if (!(await until(() => q("[data-testid=referenced-row-popup]"), "the popup", 3000).catch(() => null))) click(await until(inspect, "the inspect button"));
        const json = JSON.parse(text(await until(() => q("[data-testid=referenced-row-json]"), "the referenced row")));
        if (JSON.stringify(json) !== JSON.stringify({ ArtistId: 1, Name: "AC/DC (edited)" })) throw new Error(JSON.stringify(json));)~"},
      {"referenced-row", R"~(
        click(await until(() => role("button", "Open row"), "Open row"));
        await until(() => has(")~" + bar + R"~(", "1 row"), "the one referenced row");
        if (role("textbox", "Table filter expression").value !== "ArtistId = 1") throw new Error("filter");)~"},
  };
  for (const Step& step : steps) {
    std::string outcome = drive(view, step.body);
    // Let the page paint what the step changed.
    spin_until([] { return false; }, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    spin_until([] { return false; }, 0);
    snapshot(view, dir + "/" + step.name + ".png");
    ASSERT_EQ(outcome, "ok") << "step " << step.name << " (screenshot in " << dir << ")";
  }

  // The health panel: opened from the tools menu, a quick check, both views in both themes.
  auto theme = [&](const std::string& t) {
    return drive(view, "await window.__VELDORN__.invoke('set_theme', {theme: '" + t +
                           "'}); await until(() => document.documentElement.classList.contains('dark') === " +
                           (t == "dark" ? "true" : "false") + ", 'the theme');");
  };
  ASSERT_EQ(drive(view, R"~(
    click(role("button", "Database tools"));
    click(await until(() => role("menuitem", "Database Health"), "the health menu item"));
    await until(() => q("#database-health-panel [role=group][aria-label^='Database file: ']"), "the health panel");
    click(await until(() => role("button", "Quick check"), "the quick check"));
    await until(() => has("#database-health-panel .health-result", "Passed"), "a passed check");
  )~"), "ok");
  for (const char* tab : {"Overview", "Observations"}) {
    ASSERT_EQ(drive(view, std::string("click(role('tab', '") + tab + "'));" +
                              (std::string(tab) == "Observations" ? "await until(() => q('#observed-by-vel-dorn'), 'the observations');" : "")),
              "ok");
    for (const char* t : {"light", "dark"}) {
      ASSERT_EQ(theme(t), "ok");
      spin_until([] { return false; }, 1);
      Shot shot = snapshot(view, dir + "/health-" + tab + "-" + t + ".png");
      EXPECT_GT(shot.distinct, 8u) << tab << " " << t;
      if (std::string(t) == "dark") EXPECT_LT(shot.mean_luma, 100) << tab;
      else EXPECT_GT(shot.mean_luma, 150) << tab;
    }
  }
  ASSERT_EQ(theme("light"), "ok");

  // The diagnostics report goes where the user chose in the native save dialog.
  ASSERT_EQ(drive(view, "click(role('tab', 'Observations')); click(await until(() => role('button', 'Export JSON…'), 'the export button'));"), "ok");
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(spin_until([&] { return (chooser = open_file_chooser()) != nullptr; }, 20)) << "no save dialog";
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SAVE);
  char* proposed = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  EXPECT_STREQ(proposed, "vel-dorn-diagnostics.json");
  g_free(proposed);
  const fs::path report = h.data.dir / "report.json";
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), h.data.dir.c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "report.json");
  spin_until([] { return false; }, 1);  // the dialog reads the folder it was moved to
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(run_js(view, "return await window.__drive.until(() => { const t = document.querySelector('[aria-labelledby=health-export]')?.textContent ?? '';"
                         " return ['Diagnostics exported', 'Export failed', 'Export cancelled'].some((w) => t.includes(w)) && t; }, 'the export')"
                         ".then((t) => t.includes('Diagnostics exported') ? 'ok' : t, (e) => e.message);"),
            "ok");
  ASSERT_TRUE(fs::exists(report));
  EXPECT_EQ(fs::status(report).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  {
    std::ifstream in(report);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body.find(file.string()), std::string::npos) << "the report names the file's path";
  }
  spin_until([] { return false; }, 1);
  snapshot(view, dir + "/health-exported.png");

  // The window closes; its session is closed and libsqlite3 reads the file.
  h.app.request_close(label);
  ASSERT_TRUE(spin_until([&] { return !h.app.has_window(label); }, 10));
  (void)h.call("close_database_session", {{"sessionId", label.substr(9)}}, label);
  // The session's last users (its background workers) let go of the file shortly after the close.
  std::vector<std::string> check;
  spin_until([&] {
    check = persistence::testing::sqlite_rows(file, "PRAGMA integrity_check");
    return check != std::vector<std::string>{"error: database is locked"};
  }, 10);
  EXPECT_EQ(check, std::vector<std::string>{"ok"});
  const auto before = all_rows(fixture), after = all_rows(file);
  EXPECT_EQ(rows_missing(before, after), (std::vector<std::string>{"Artist|1|AC/DC", "Artist|2|Accept"}));
  EXPECT_EQ(rows_missing(after, before), (std::vector<std::string>{"Artist|1|AC/DC (edited)", "Artist|2|Accept (edited)"}));
}

}  // namespace
}  // namespace veldorn

namespace veldorn {
namespace {

// The native dialogs open from a task's thread, show while the main loop keeps turning, and hand
// the user's answer back: a chosen file, a save destination, or nothing when dismissed.
TEST_F(WindowTest, NativeFileDialogsAnswerTheWaitingTask) {
  auto ctx = make_static_context(make_asset_set());
  ASSERT_TRUE(ctx.has_value());
  Harness h(*ctx);
  const fs::path picked = h.data.dir / "picked.png";
  std::ofstream(picked) << "x";
  struct Case {
    FileDialogRequest request;
    std::function<void(GtkFileChooser*)> user;  // what the user does in the dialog
    int response;
    std::optional<fs::path> answer;
  } cases[] = {
      {FileDialogRequest{}, [&](GtkFileChooser* c) { gtk_file_chooser_set_filename(c, picked.c_str()); },
       GTK_RESPONSE_ACCEPT, picked},
      {FileDialogRequest{true, "vel-dorn-diagnostics.json", "JSON", {"json"}},
       [&](GtkFileChooser* c) {
         gtk_file_chooser_set_current_folder(c, h.data.dir.c_str());
         gtk_file_chooser_set_current_name(c, "out.json");
       },
       GTK_RESPONSE_ACCEPT, h.data.dir / "out.json"},
      {FileDialogRequest{}, [](GtkFileChooser*) {}, GTK_RESPONSE_CANCEL, std::nullopt},
  };
  for (const Case& c : cases) {
    std::atomic<bool> done{false};
    std::expected<std::optional<fs::path>, std::string> answer;
    std::thread task([&] {
      answer = h.windows.choose_file(c.request);
      done = true;
    });
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(spin_until([&] { return (chooser = open_file_chooser()) != nullptr; }, 20)) << "no dialog";
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    EXPECT_EQ(gtk_file_chooser_get_action(fc), c.request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN);
    if (c.request.save) {
      char* proposed = gtk_file_chooser_get_current_name(fc);
      EXPECT_STREQ(proposed, c.request.proposed_name.c_str());
      g_free(proposed);
    }
    c.user(fc);
    spin_until([] { return false; }, 1);
    gtk_dialog_response(GTK_DIALOG(chooser), c.response);
    const bool answered = spin_until([&] { return done.load(); }, 10);
    if (!answered) h.windows.close();  // lets the task give up
    task.join();
    ASSERT_TRUE(answered) << "the task never got the answer";
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, c.answer);
  }
}

}  // namespace
}  // namespace veldorn

namespace veldorn {
namespace {

// Runs a command line; true when it exits with status 0.
bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Media stored in a database, shown in the real window: short MP4, WebM and MOV clips made here
// play to their end and seek through the loopback stream server, and a PNG shows in the viewer.
TEST_F(WindowTest, StoredVideosPlayAndSeekAndImagesShowInTheViewer) {
  VANTU_REQUIRE_PREREQUISITE(access("/usr/bin/ffmpeg", X_OK) == 0, "ffmpeg is not installed");
  auto ctx = make_static_context(make_asset_set());
  ASSERT_TRUE(ctx.has_value());
  Harness h(*ctx);
  struct Clip {
    std::string name, args;
  };
  const std::vector<Clip> clips = {
      {"clip.mp4", "-c:v libx264 -pix_fmt yuv420p -movflags +faststart"},
      {"clip.webm", "-c:v libvpx -b:v 300k"},
      {"clip.mov", "-c:v libx264 -pix_fmt yuv420p"},
  };
  const fs::path db_file = h.data.dir / "media.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE Clip (ClipId INTEGER PRIMARY KEY, Name TEXT, Data BLOB)", nullptr, nullptr, nullptr), SQLITE_OK);
  auto insert = [&](int id, const std::string& name, const std::vector<uint8_t>& bytes) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO Clip VALUES (?, ?, ?)", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int(st, 1, id);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  };
  for (size_t i = 0; i < clips.size(); ++i) {
    const fs::path out = h.data.dir / clips[i].name;
    ASSERT_TRUE(run_quietly("ffmpeg -nostdin -y -f lavfi -i testsrc=size=160x120:rate=10 -t 2 " + clips[i].args + " " +
                            out.string()))
        << clips[i].name;
    insert(static_cast<int>(i + 1), clips[i].name, read_file(out));
  }
  {
    GdkPixbuf* pixel = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 40);
    gdk_pixbuf_fill(pixel, 0x2a7fc2ff);
    ASSERT_TRUE(gdk_pixbuf_save(pixel, (h.data.dir / "cover.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(pixel);
    insert(4, "cover.png", read_file(h.data.dir / "cover.png"));
  }
  sqlite3_close(db);

  std::string connection_id;
  {
    persistence::ConnectionStore connections(*h.state.app_db().connect());
    connection_id = *persistence::block_on(connections.new_connection_id());
    persistence::NewSavedConnection c;
    c.display_name = "Media";
    c.local_path = db_file.string();
    c.database_name = "media.sqlite";
    ASSERT_TRUE(persistence::block_on(connections.create_connection_with_id(connection_id, c)).has_value());
  }
  auto opened = h.call("open_saved_connection", {{"id", connection_id}}, "connection-manager");
  ASSERT_TRUE(opened.has_value()) << opened.error().dump();
  const std::string label = (*opened)["window"]["label"].get<std::string>();
  const std::string session = label.substr(9);
  auto preference = h.call("set_blob_media_preference",
                           {{"request", {{"sessionId", session}, {"table", {{"schema", "main"}, {"name", "Clip"}}},
                                         {"column", "Data"}, {"mode", "auto"}}}},
                           label);
  ASSERT_TRUE(preference.has_value()) << preference.error().dump();
  WebKitWebView* view = h.app.web_view(label);
  ASSERT_EQ(poll_js(view, "return document.querySelector(\"[data-table-id='Clip']\") ? 'up' : ''", "up"), "up");
  ASSERT_EQ(run_js(view, kPageDriver), "ok");
  const std::string dir = std::string(VELDORN_SCREENSHOT_DIR) + "/media";
  std::printf("screenshots: %s\n", dir.c_str());
  ASSERT_EQ(drive(view, R"~(
    click(q("[data-table-id='Clip']"));
    await until(() => q("[data-cell-id='rowid-1.Data']"), "the clips");
  )~"), "ok");

  for (size_t i = 0; i < clips.size(); ++i) {
    const std::string cell = "[data-cell-id='rowid-" + std::to_string(i + 1) + ".Data']";
    std::string outcome = drive(view, R"~(
      if (q("[data-slot=sheet-content]")) { key("Escape"); await until(() => !q("[data-slot=sheet-content]"), "the viewer to close"); }
      // A click that lands while the grid redraws the cell opens nothing: it is given again.
      let sheet = null;
      for (let tries = 0; !sheet && tries < 3; ++tries) {
        click(await until(() => q(")~" + cell + R"~("), "the cell"));
        sheet = await until(() => q("[data-slot=sheet-content]"), "the viewer", 5000).catch(() => null);
      }
      if (!sheet) throw new Error("the viewer did not open");
      const v = await until(() => q("[data-slot=sheet-content] [data-testid=media-area] video"), "the video element", 60000)
          .catch((e) => { throw new Error(e.message + " (status: " + text(q("[data-testid=media-status]")) + ")"); });
      v.muted = true;
      await until(() => v.error || (v.readyState >= 1 && v.duration > 0), "the video's metadata", 60000);
      if (v.error) throw new Error("media error " + v.error.code + " loading " + v.currentSrc);
      if (Math.abs(v.duration - 2) > 0.3) throw new Error("duration " + v.duration);
      const state = () => JSON.stringify({ t: v.currentTime, ready: v.readyState, network: v.networkState, paused: v.paused, seeking: v.seeking });
      // Seek into the middle first, then play from there to the end.
      v.currentTime = 1;
      await until(() => !v.seeking && v.readyState >= 2, "the seek").catch((e) => { throw new Error(e.message + " " + state()); });
      if (Math.abs(v.currentTime - 1) > 0.5) throw new Error("seeked to " + v.currentTime);
      await v.play();
      await until(() => v.error || v.ended, "the end of the video", 15000).catch((e) => { throw new Error(e.message + " " + state()); });
      if (v.error) throw new Error("media error " + v.error.code + " " + v.error.message);
      if (Math.abs(v.currentTime - v.duration) > 0.2) throw new Error("ended at " + v.currentTime);
    )~");
    spin_until([] { return false; }, 1);
    snapshot(view, dir + "/" + clips[i].name + ".png");
    EXPECT_EQ(outcome, "ok") << clips[i].name;
  }
  std::string image = drive(view, R"~(
    key("Escape");
    await until(() => !q("[data-slot=sheet-content]"), "the viewer to close");
    click(q("[data-cell-id='rowid-4.Data']"));
    const img = await until(() => q("[data-slot=sheet-content] [data-testid=media-area] img"), "the image");
    await until(() => img.complete && img.naturalWidth > 0, "the image to load");
    if (img.naturalWidth !== 64 || img.naturalHeight !== 40) throw new Error(img.naturalWidth + "x" + img.naturalHeight);
    if (text(q("[data-testid=media-status]")) !== "Renderable image") throw new Error(text(q("[data-testid=media-status]")));
  )~");
  spin_until([] { return false; }, 1);
  snapshot(view, dir + "/cover.png.png");
  EXPECT_EQ(image, "ok");

  // Replacing the image: the file is chosen in the native open dialog and staged, then written
  // when the staged edit is applied.
  const fs::path replacement = h.data.dir / "replacement.png";
  {
    GdkPixbuf* pixel = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 32, 20);
    gdk_pixbuf_fill(pixel, 0xc2620aff);
    ASSERT_TRUE(gdk_pixbuf_save(pixel, replacement.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixel);
  }
  ASSERT_EQ(drive(view, "click(await until(() => role('button', 'Replace media…'), 'the replace button'));"), "ok");
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(spin_until([&] { return (chooser = open_file_chooser()) != nullptr; }, 20)) << "no open dialog";
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_OPEN);
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), replacement.c_str());
  spin_until([] { return false; }, 1);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  std::string staged = drive(view, R"~(
    const pending = await until(() => q("[aria-label='Staged media replacement']"), "the staged replacement");
    if (!text(pending).includes("replacement.png")) throw new Error(text(pending));
    key("Escape");
    await until(() => !q("[data-slot=sheet-content]"), "the viewer to close");
    await until(() => has("[data-testid=staged-edits-bar]", "1 staged edit"), "the staged edit");
  )~");
  spin_until([] { return false; }, 1);
  snapshot(view, dir + "/replaced.png");
  EXPECT_EQ(staged, "ok");
  // Applying the staged edit writes the chosen file's bytes, and the viewer then shows the new image.
  std::string applied = drive(view, R"~(
    const bar = q("[data-testid=staged-edits-bar]");
    click([...bar.querySelectorAll("button")].find((b) => text(b) === "Apply"));
    await until(() => !q("[data-testid=staged-edits-bar]") || q("[data-testid=staged-edits-error]"), "the apply to end");
    if (q("[data-testid=staged-edits-error]")) throw new Error(text(q("[data-testid=staged-edits-error]")));
    click(await until(() => q("[data-cell-id='rowid-4.Data']"), "the reloaded cell"));
    const img = await until(() => q("[data-slot=sheet-content] [data-testid=media-area] img"), "the image");
    await until(() => img.complete && img.naturalWidth === 32, "the replaced image to load");
    if (img.naturalHeight !== 20) throw new Error(img.naturalWidth + "x" + img.naturalHeight);
  )~");
  spin_until([] { return false; }, 1);
  snapshot(view, dir + "/replacement-applied.png");
  EXPECT_EQ(applied, "ok");
  h.app.request_close(label);
  ASSERT_TRUE(spin_until([&] { return !h.app.has_window(label); }, 10));
  std::vector<uint8_t> bytes = read_file(replacement);
  std::string hex;
  for (uint8_t b : bytes) hex += fmt::format("{:02X}", b);
  EXPECT_EQ(persistence::testing::sqlite_rows(db_file, "SELECT hex(Data) FROM Clip WHERE ClipId = 4"), std::vector<std::string>{hex});
  EXPECT_EQ(persistence::testing::sqlite_rows(db_file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace veldorn

namespace veldorn {
namespace {

// The program as a user with their own data and cache folders.
pid_t spawn_with_cache(const fs::path& data_home, const fs::path& cache_home) {
  return spawn(VELDORN_PROGRAM, data_home, cache_home);
}

// The media cache root of a process, once it has made one.
std::optional<fs::path> cache_root_of(const fs::path& base, pid_t pid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec))
    if (entry.path().filename().string().starts_with("process-" + std::to_string(pid) + "-")) return entry.path();
  return std::nullopt;
}

// Two programs share one cache folder: each keeps its own media root while it runs, the root of a
// killed one is swept by the next program to start, and a program that ends normally removes its own.
TEST_F(WindowTest, TheNextProgramSweepsTheMediaRootOfAKilledOne) {
  persistence::testing::TempDir home;
  const fs::path cache = home.dir / "cache";
  const fs::path base = cache / app_identifier() / "veldorn-media";
  auto wait_root = [&](pid_t pid) {
    std::optional<fs::path> root;
    spin_until([&] { return (root = cache_root_of(base, pid)).has_value(); }, 60);
    return root;
  };
  ChildGuard killed{spawn_with_cache(home.dir, cache)};
  auto killed_root = wait_root(killed.pid);
  ASSERT_TRUE(killed_root) << "the first program made no media root";
  ChildGuard alive{spawn_with_cache(home.dir, cache)};
  auto alive_root = wait_root(alive.pid);
  ASSERT_TRUE(alive_root);
  EXPECT_TRUE(fs::exists(*killed_root)) << "a running program's root was swept";
  std::ofstream(*killed_root / "left-behind.bin") << "cache bytes";

  kill(killed.pid, SIGKILL);
  ASSERT_EQ(waitpid(killed.pid, nullptr, 0), killed.pid);
  killed.pid = 0;
  EXPECT_TRUE(fs::exists(*killed_root));
  ChildGuard next{spawn_with_cache(home.dir, cache)};
  ASSERT_TRUE(wait_root(next.pid));
  EXPECT_TRUE(spin_until([&] { return !fs::exists(*killed_root); }, 30)) << "the killed program's root stayed";
  EXPECT_TRUE(fs::exists(*alive_root));

  // A program told to end removes its own root on the way out.
  for (ChildGuard* child : {&alive, &next}) {
    kill(child->pid, SIGTERM);
    int status = -1;
    ASSERT_EQ(waitpid(child->pid, &status, 0), child->pid);
    child->pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_FALSE(fs::exists(*alive_root));
}

}  // namespace
}  // namespace veldorn
