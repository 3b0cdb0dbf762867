// The desktop shell: native GTK windows that each host a WebKit web view, the custom schemes that
// serve the embedded front end ("app"), the IPC bridge ("ipc") and files of the permitted folder
// ("asset"), events pushed to the pages, window management and native menus.
//
// Invariants:
//   1. Every page is loaded from the "app" scheme; a top-level navigation anywhere else is refused
//      and pages cannot open new web views.
//   2. An IPC call is answered only for a web view of one of our windows whose current page is one
//      of the program's own pages, and whose request (when it names an origin) comes from that
//      origin; any other call is refused without reaching the dispatcher. The page loaded ahead of
//      the first window has its calls held until that window takes its view.
//   3. Every ".html" response carries the production security policy with the asset set's hashes
//      (the development policy only in a development build).
//   4. The "asset" scheme serves a file only when its resolved path lies in the configured scope, as a
//      stream read off the main thread, whole or the one byte range the request asks for.
//   5. Window labels are unique; a window's listeners are forgotten when its page changes or it closes.
//   6. A task command is answered from a worker thread's result on the main thread; the app joins its
//      workers before it goes away, and an answer that arrives after it has gone is dropped.
// Owned by the program's start routine. Every method must be called on the GTK main thread, except
// post(), spawn_task(), emit() and emit_to(), which may be called from any thread.
#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "app/shell/file_scope.hpp"
#include "app/shell/ipc.hpp"
#include "app/shell/static_context.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GtkWidget GtkWidget;

namespace veldorn::shell {

struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // path and query below the program's origin
  std::string title;
  int width = 1200;
  int height = 800;
  std::optional<int> x, y;
  int min_width = 0, min_height = 0;
  // Painted by the window and its web view before the page has painted anything (0xRRGGBB).
  uint32_t background = 0xffffff;
};

// The background of the front end's theme: "dark", "light", or "system" (the desktop's preference).
// GTK must be initialised.
uint32_t themed_background(std::string_view theme);

struct MenuItem {
  std::string id;     // reported to the menu handler; empty for a separator
  std::string label;  // with "_" before the mnemonic letter
  std::string accelerator;  // GTK accelerator text such as "<Control>comma", may be empty
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// One range of a "Range: bytes=..." request header.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The single byte range a Range header asks of a file of `size` bytes, clamped to the file; nothing
// when the header is malformed, names several ranges or none that the file can satisfy.
std::optional<ByteRange> parse_byte_range(std::string_view header, uint64_t size);

class WebViewApp final : public ShellHost {
 public:
  // The program's origin as pages see it.
  static constexpr const char* kOrigin = "app://localhost";

  // gtk_init must have run. The context and the dispatcher outlive the app.
  WebViewApp(const StaticContext& context, Dispatcher& dispatcher);
  ~WebViewApp() override;
  WebViewApp(const WebViewApp&) = delete;
  WebViewApp& operator=(const WebViewApp&) = delete;

  // Makes a web view for the first window ahead of it and starts loading `page` into it for the
  // window `label`, so that the web content process and the page get ready while the rest of the
  // start-up runs. The first view a window needs is this one: a window with that label and page
  // keeps the page, any other loads its own. IPC calls of the page wait until its window exists.
  // Does nothing once a view exists.
  void prepare_first_view(const std::string& label, const std::string& page);
  // Opens a window; when one with that label exists it is focused instead and false is returned.
  bool open_window(const WindowOptions& options);
  bool has_window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  bool focus_window(const std::string& label);
  // Asks the window to close as if the user had clicked its close button (the close-request
  // handler may keep it open).
  bool request_close(const std::string& label);
  bool set_zoom(const std::string& label, double factor);
  std::optional<double> zoom(const std::string& label) const;
  bool set_size(const std::string& label, int width, int height);
  bool set_position(const std::string& label, int x, int y);
  std::optional<WindowGeometry> geometry(const std::string& label) const;
  bool set_title(const std::string& label, const std::string& title);
  // A menu bar above the window's page; `on_activate` receives the window label and the item id.
  bool set_menu(const std::string& label, const std::vector<Menu>& menus,
                std::function<void(const std::string&, const std::string&)> on_activate);

  // Called when the user asks to close a window; returning false keeps it open.
  void set_close_request_handler(std::function<bool(const std::string&)> handler);
  // Called after a window has been destroyed.
  void set_window_closed_handler(std::function<void(const std::string&)> handler);
  // Ends run() when the last window closes (the default).
  void set_exit_on_last_window_closed(bool value) { exit_on_last_window_ = value; }

  // Runs `task` on the main loop: at once when called on the main thread, else on its next turn.
  // Callable from any thread.
  void post(std::function<void()> task);
  // Runs `task` on a worker thread of the app; the app waits for running tasks when it is destroyed.
  void spawn_task(std::function<void()> task);
  // Waits until every task has ended or `until` has come; false when tasks are still running.
  bool wait_for_tasks(std::chrono::steady_clock::time_point until);
  // Runs the main loop until quit() or the last window closes.
  void run();
  void quit();

  // ShellHost
  CommandResult close_window(const std::string& label) override;
  CommandResult open_url(const std::string& url) override;
  void emit(const std::string& event, const Json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override;

  // The window's web view, made now if the window has not painted yet.
  WebKitWebView* web_view(const std::string& label);
  const std::string& app_cache_dir() const { return app_cache_dir_; }

  struct Window;

 private:
  void deliver(const std::string& label, const std::string& event, const Json& payload);
  void window_destroyed(const std::string& label);

  static void on_app_request(void* request, void* self);
  static void on_ipc_request(void* request, void* self);
  static void on_asset_request(void* request, void* self);

  // The web context is made when the first web view needs it.
  WebKitWebContext* web_context();
  // Creates the window's web view and starts loading its page, unless it has one already. A window
  // shows its themed background first; its view follows once that has painted, or at once when
  // anything asks for the view.
  WebKitWebView* ensure_view(Window& w);

  // Refuses navigation away from the program's pages and new web views.
  void guard_navigation(WebKitWebView* view);
  // Answers (or, when `answer` is false, refuses) the IPC calls held for the first view.
  void release_held_ipc(bool answer);
  std::string page_url(const std::string& page) const;
  bool is_own_page(const std::string& uri) const;

  const StaticContext& context_;
  Dispatcher& dispatcher_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* first_view_ = nullptr;  // made by prepare_first_view, owned until a window takes it
  std::string first_label_, first_page_;  // what first_view_ was made for
  std::vector<void*> held_ipc_;           // WebKitURISchemeRequest*, each with a reference
  std::string app_cache_dir_;
  FileScope file_scope_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::function<bool(const std::string&)> close_request_handler_;
  std::function<void(const std::string&)> window_closed_handler_;
  bool exit_on_last_window_ = true;
  std::thread::id main_thread_;
  void* main_loop_ = nullptr;  // GMainLoop*
  // Work posted back by tasks checks this before touching the app.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mutex_;
  std::list<Task> tasks_;
};

}  // namespace veldorn::shell
