// GTK 3 + WebKitGTK 4.1 implementation of the desktop shell. See webview_app.hpp for the rules it
// keeps. All GTK and WebKit calls happen on the main thread; post() hands work to it.
#include "app/shell/webview_app.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "app/shell/bridge_script.hpp"

namespace veldorn::shell {

struct WebViewApp::Window {
  WebViewApp* app = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menu_bar = nullptr;
  WebKitWebView* view = nullptr;
  std::string page;         // loaded once the view exists
  uint32_t background = 0;  // 0xRRGGBB
  gulong first_draw_handler = 0;
  std::function<void(const std::string&, const std::string&)> on_menu;
  std::vector<std::unique_ptr<std::string>> menu_ids;
  bool closing = false;
};

namespace {

std::vector<ScopePattern> expanded_scope(const StaticContext& ctx, const std::string& app_cache) {
  std::vector<ScopePattern> out;
  if (!ctx.config.asset_protocol_enable) return out;
  for (const std::string& p : ctx.config.asset_protocol_scope) out.push_back(scope_pattern(p, app_cache));
  return out;
}

std::string cache_dir_for(const StaticContext& ctx) {
  return std::string(g_get_user_cache_dir()) + "/" + ctx.config.identifier;
}

// Answers `request` with `bytes` (a byte vector or a string, handed to the stream without a copy).
template <class Bytes>
void finish_with_bytes(WebKitURISchemeRequest* request, Bytes bytes, std::string_view content_type,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  auto* owned = new Bytes(std::move(bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
  gsize size = g_bytes_get_size(gbytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  g_bytes_unref(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Reads the request body, but never more than one byte past the dispatcher's limit: a longer body
// is refused there without being held whole.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[16384];
  while (body.size() <= kMaxBodyBytes) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

// A view with the program's settings from the start: no developer tools, no windows opened by
// script, and drawing without the GPU. The pages are forms and tables; the accelerated path loads
// the GL stack in both processes and compiles shaders before the first frame, which costs the
// first screen more than it ever gives back, and most of all where the GL is a software one.
WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* content) {
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(view);
  return view;
}

// Adds the IPC bridge for the window `label` to the pages of `content`.
void add_bridge_script(WebKitUserContentManager* content, const std::string& label) {
  BridgeSettings bridge;
  bridge.ipc_base = "ipc://localhost/";
  bridge.label = label;
  std::string script = bridge_script(bridge);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
}

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Answers an IPC request with its answer's body (ipc_answer_text).
void finish_ipc(WebKitURISchemeRequest* request, std::string body, const std::string& own_origin) {
  finish_with_bytes(request, std::move(body), "application/json",
                    {{"Access-Control-Allow-Origin", own_origin}, {"Cache-Control", "no-store"}});
}

}  // namespace

// An input stream that gives at most `remaining` bytes of the stream it wraps. Reads are plain
// blocking reads; the web view reads through the asynchronous interface, which runs them on GIO's
// worker threads, so a large file never occupies the main thread.
struct VeldornBoundedStream {
  GInputStream parent_instance;
  GInputStream* base;
  guint64 remaining;
};
struct VeldornBoundedStreamClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(VeldornBoundedStream, veldorn_bounded_stream, G_TYPE_INPUT_STREAM)

static gssize veldorn_bounded_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                          GError** error) {
  auto* self = reinterpret_cast<VeldornBoundedStream*>(stream);
  if (self->remaining == 0) return 0;
  gssize n = g_input_stream_read(self->base, buffer, static_cast<gsize>(std::min<guint64>(count, self->remaining)),
                                 cancellable, error);
  if (n > 0) self->remaining -= static_cast<guint64>(n);
  return n;
}

static gboolean veldorn_bounded_stream_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
  return g_input_stream_close(reinterpret_cast<VeldornBoundedStream*>(stream)->base, cancellable, error);
}

static void veldorn_bounded_stream_finalize(GObject* object) {
  g_object_unref(reinterpret_cast<VeldornBoundedStream*>(object)->base);
  G_OBJECT_CLASS(veldorn_bounded_stream_parent_class)->finalize(object);
}

static void veldorn_bounded_stream_class_init(VeldornBoundedStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = veldorn_bounded_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = veldorn_bounded_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = veldorn_bounded_stream_close;
}

static void veldorn_bounded_stream_init(VeldornBoundedStream*) {}

// Takes the reference to `base`.
static GInputStream* bounded_stream_new(GInputStream* base, guint64 length) {
  auto* self = static_cast<VeldornBoundedStream*>(g_object_new(veldorn_bounded_stream_get_type(), nullptr));
  self->base = base;
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

uint32_t themed_background(std::string_view theme) {
  // The front end's --background in its light and dark themes.
  constexpr uint32_t light = 0xffffff, dark = 0x0c090c;
  if (theme == "dark") return dark;
  if (theme == "light") return light;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme_name = name != nullptr ? name : "";
  g_free(name);
  const char* env = g_getenv("GTK_THEME");
  bool dark_name = theme_name.ends_with("-dark") || theme_name.ends_with("-Dark") ||
                   (env != nullptr && std::string_view(env).ends_with(":dark"));
  return prefer_dark || dark_name ? dark : light;
}

std::optional<ByteRange> parse_byte_range(std::string_view header, uint64_t size) {
  static constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return std::nullopt;
  header.remove_prefix(unit.size());
  if (header.find(',') != std::string_view::npos) return std::nullopt;  // one range only
  size_t dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view text) -> std::optional<uint64_t> {
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  std::string_view first = header.substr(0, dash), last = header.substr(dash + 1);
  if (first.empty()) {  // the last N bytes
    auto n = number(last);
    if (!n || *n == 0 || size == 0) return std::nullopt;
    uint64_t length = std::min(*n, size);
    return ByteRange{size - length, length};
  }
  auto start = number(first);
  if (!start || *start >= size) return std::nullopt;
  uint64_t end = size - 1;
  if (!last.empty()) {
    auto e = number(last);
    if (!e || *e < *start) return std::nullopt;
    end = std::min(*e, size - 1);
  }
  return ByteRange{*start, end - *start + 1};
}

WebViewApp::WebViewApp(const StaticContext& context, Dispatcher& dispatcher)
    : context_(context),
      dispatcher_(dispatcher),
      app_cache_dir_(cache_dir_for(context)),
      file_scope_(expanded_scope(context, app_cache_dir_)),
      main_thread_(std::this_thread::get_id()) {
  context_.assets.setup();
  dispatcher_.set_host(this);
  main_loop_ = g_main_loop_new(nullptr, FALSE);
}

WebKitWebContext* WebViewApp::web_context() {
  if (web_context_ != nullptr) return web_context_;
  web_context_ = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  for (const char* scheme : {"app", "ipc", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(web_context_, "app",
                                         reinterpret_cast<WebKitURISchemeRequestCallback>(&on_app_request), this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, "ipc",
                                         reinterpret_cast<WebKitURISchemeRequestCallback>(&on_ipc_request), this, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context_, "asset", reinterpret_cast<WebKitURISchemeRequestCallback>(&on_asset_request), this, nullptr);
  return web_context_;
}

void WebViewApp::prepare_first_view(const std::string& label, const std::string& page) {
  if (first_view_ != nullptr || !windows_.empty()) return;
  first_label_ = label;
  first_page_ = page;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_bridge_script(content, label);
  first_view_ = new_web_view(web_context(), content);
  g_object_unref(content);
  guard_navigation(first_view_);
  // The load starts the content process and the page with it; the page's IPC calls wait in
  // held_ipc_ until its window exists.
  webkit_web_view_load_uri(first_view_, page_url(page).c_str());
}

void WebViewApp::guard_navigation(WebKitWebView* view) {
  // Only the program's own pages may be shown; anything else is refused.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     auto* app = static_cast<WebViewApp*>(data);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                       WebKitURIRequest* req =
                           webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
                       const char* uri = webkit_uri_request_get_uri(req);
                       if (uri == nullptr || !app->is_own_page(uri)) {
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                       }
                     } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
}

void WebViewApp::release_held_ipc(bool answer) {
  std::vector<void*> held = std::move(held_ipc_);
  held_ipc_.clear();
  for (void* raw : held) {
    auto* request = static_cast<WebKitURISchemeRequest*>(raw);
    if (answer)
      on_ipc_request(request, this);
    else
      finish_with_error(request, "the page that made this call was replaced");
    g_object_unref(request);
  }
}

WebViewApp::~WebViewApp() {
  alive_.reset();
  {
    std::list<Task> running;
    {
      std::lock_guard lock(tasks_mutex_);
      running.swap(tasks_);
    }
    running.clear();  // joins
  }
  dispatcher_.set_host(nullptr);
  std::vector<GtkWidget*> widgets;
  for (auto& [label, w] : windows_) widgets.push_back(w->window);
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  windows_.clear();
  release_held_ipc(false);
  if (first_view_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(first_view_));
    g_object_unref(first_view_);
  }
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (main_loop_ != nullptr) g_main_loop_unref(static_cast<GMainLoop*>(main_loop_));
}

std::string WebViewApp::page_url(const std::string& page) const {
  std::string base = context_.development ? context_.config.dev_url : std::string(kOrigin) + "/";
  std::string rest = page;
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return base + rest;
}

bool WebViewApp::is_own_page(const std::string& uri) const {
  std::string base = context_.development ? context_.config.dev_url : std::string(kOrigin) + "/";
  return uri.starts_with(base);
}

bool WebViewApp::open_window(const WindowOptions& options) {
  if (has_window(options.label)) {
    focus_window(options.label);
    return false;
  }
  auto w = std::make_unique<Window>();
  w->app = this;
  w->label = options.label;
  w->page = options.page;
  w->background = options.background;

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0)
    gtk_widget_set_size_request(w->window, options.min_width, options.min_height);
  if (options.x && options.y) gtk_window_move(GTK_WINDOW(w->window), *options.x, *options.y);
  if (context_.default_window_icon && context_.default_window_icon->rgba.size() ==
                                          size_t{context_.default_window_icon->width} * context_.default_window_icon->height * 4) {
    const WindowIcon& icon = *context_.default_window_icon;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr,
                                                 nullptr);
    gtk_window_set_icon(GTK_WINDOW(w->window), pixbuf);
    g_object_unref(pixbuf);
  }
  {
    char css[64];
    g_snprintf(css, sizeof css, "window { background-color: #%06x; }", options.background & 0xffffffu);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);

  Window* raw = w.get();
  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     if (win->closing) return FALSE;
                     auto& handler = win->app->close_request_handler_;
                     return handler && !handler(win->label) ? TRUE : FALSE;
                   }),
                   raw);
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     win->app->window_destroyed(win->label);
                   }),
                   raw);
  // The view is made after the window's first frame, so the themed background shows at once.
  w->first_draw_handler = g_signal_connect_after(
      w->window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
        auto* win = static_cast<Window*>(data);
        g_signal_handler_disconnect(win->window, win->first_draw_handler);
        win->first_draw_handler = 0;
        struct Pending {
          WebViewApp* app;
          std::string label;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer p) -> gboolean {
              auto* pending = static_cast<Pending*>(p);
              auto it = pending->app->windows_.find(pending->label);
              if (it != pending->app->windows_.end() && !it->second->closing) pending->app->ensure_view(*it->second);
              return G_SOURCE_REMOVE;
            },
            new Pending{win->app, win->label}, [](gpointer p) { delete static_cast<Pending*>(p); });
        return FALSE;
      }),
      w.get());

  windows_[options.label] = std::move(w);
  gtk_widget_show_all(raw->window);
  return true;
}

WebKitWebView* WebViewApp::ensure_view(Window& window) {
  if (window.view != nullptr) return window.view;
  Window* w = &window;
  const std::string& label = w->label;
  // The view made ahead of the first window already runs its content process and, when it was
  // made for this window's page, has that page loaded or on its way.
  bool page_loaded = false;
  if (first_view_ != nullptr) {
    // Its reference passes to this window (the box below takes its own).
    w->view = std::exchange(first_view_, nullptr);
    page_loaded = label == first_label_ && w->page == first_page_;
    if (!page_loaded) {
      WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(w->view);
      webkit_user_content_manager_remove_all_scripts(content);
      add_bridge_script(content, label);
    }
  } else {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_bridge_script(content, label);
    w->view = new_web_view(web_context(), content);
    g_object_unref(content);
    guard_navigation(w->view);
  }
  // The theme's background at once, so the window never flashes another colour before the page.
  GdkRGBA background{((w->background >> 16) & 0xff) / 255.0, ((w->background >> 8) & 0xff) / 255.0,
                     (w->background & 0xff) / 255.0, 1.0};
  webkit_web_view_set_background_color(w->view, &background);

  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  g_object_unref(w->view);  // the box holds the view from here on
  Window* raw = w;
  g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     if (event == WEBKIT_LOAD_COMMITTED) win->app->dispatcher_.listeners().forget_window(win->label);
                   }),
                   raw);

  gtk_widget_show(GTK_WIDGET(w->view));
  // The calls the page made before its window existed are answered now, or refused when another
  // page replaces it.
  release_held_ipc(page_loaded);
  if (!page_loaded) webkit_web_view_load_uri(w->view, page_url(w->page).c_str());
  return w->view;
}

bool WebViewApp::has_window(const std::string& label) const { return windows_.contains(label); }

std::vector<std::string> WebViewApp::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

bool WebViewApp::focus_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  gtk_window_present(GTK_WINDOW(it->second->window));
  return true;
}

bool WebViewApp::request_close(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  gtk_window_close(GTK_WINDOW(it->second->window));
  return true;
}

bool WebViewApp::set_zoom(const std::string& label, double factor) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  webkit_web_view_set_zoom_level(ensure_view(*it->second), factor);
  return true;
}

std::optional<double> WebViewApp::zoom(const std::string& label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second->view != nullptr ? webkit_web_view_get_zoom_level(it->second->view) : 1.0;
}

bool WebViewApp::set_size(const std::string& label, int width, int height) {
  auto it = windows_.find(label);
  if (it == windows_.end() || width <= 0 || height <= 0) return false;
  gtk_window_resize(GTK_WINDOW(it->second->window), width, height);
  return true;
}

bool WebViewApp::set_position(const std::string& label, int x, int y) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  gtk_window_move(GTK_WINDOW(it->second->window), x, y);
  return true;
}

std::optional<WindowGeometry> WebViewApp::geometry(const std::string& label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  WindowGeometry g;
  gtk_window_get_position(GTK_WINDOW(it->second->window), &g.x, &g.y);
  gtk_window_get_size(GTK_WINDOW(it->second->window), &g.width, &g.height);
  return g;
}

bool WebViewApp::set_title(const std::string& label, const std::string& title) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  gtk_window_set_title(GTK_WINDOW(it->second->window), title.c_str());
  return true;
}

bool WebViewApp::set_menu(const std::string& label, const std::vector<Menu>& menus,
                          std::function<void(const std::string&, const std::string&)> on_activate) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  Window* w = it->second.get();
  if (w->menu_bar != nullptr) gtk_widget_destroy(w->menu_bar);
  w->menu_ids.clear();
  w->on_menu = std::move(on_activate);
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w->window), accel);
  w->menu_bar = gtk_menu_bar_new();
  for (const Menu& menu : menus) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(menu.title.c_str());
    GtkWidget* sub = gtk_menu_new();
    for (const MenuItem& item : menu.items) {
      if (item.id.empty()) {
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* entry = gtk_menu_item_new_with_mnemonic(item.label.c_str());
      if (!item.accelerator.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(item.accelerator.c_str(), &key, &mods);
        if (key != 0) gtk_widget_add_accelerator(entry, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
      w->menu_ids.push_back(std::make_unique<std::string>(item.id));
      g_object_set_data(G_OBJECT(entry), "veldorn-window", w);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer id) {
                         auto* win = static_cast<Window*>(g_object_get_data(G_OBJECT(mi), "veldorn-window"));
                         if (win->on_menu) win->on_menu(win->label, *static_cast<std::string*>(id));
                       }),
                       w->menu_ids.back().get());
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(w->menu_bar), top);
  }
  g_object_unref(accel);
  gtk_box_pack_start(GTK_BOX(w->box), w->menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(w->menu_bar);
  return true;
}

void WebViewApp::set_close_request_handler(std::function<bool(const std::string&)> handler) {
  close_request_handler_ = std::move(handler);
}

void WebViewApp::set_window_closed_handler(std::function<void(const std::string&)> handler) {
  window_closed_handler_ = std::move(handler);
}

void WebViewApp::post(std::function<void()> task) {
  if (std::this_thread::get_id() == main_thread_) {
    task();
    return;
  }
  // Always queued for the main thread: g_main_context_invoke would run the task right here on this
  // thread whenever the main loop is not holding the context at that moment.
  auto* owned = new std::function<void()>(std::move(task));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void WebViewApp::spawn_task(std::function<void()> task) {
  std::lock_guard lock(tasks_mutex_);
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        }),
                        done});
}

bool WebViewApp::wait_for_tasks(std::chrono::steady_clock::time_point until) {
  for (;;) {
    {
      std::lock_guard lock(tasks_mutex_);
      if (std::ranges::all_of(tasks_, [](const Task& t) { return t.done->load(); })) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void WebViewApp::run() { g_main_loop_run(static_cast<GMainLoop*>(main_loop_)); }

void WebViewApp::quit() { g_main_loop_quit(static_cast<GMainLoop*>(main_loop_)); }

void WebViewApp::window_destroyed(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  dispatcher_.listeners().forget_window(label);
  // The Window record is used by signal handlers still on the stack; free it on the next turn.
  Window* released = it->second.release();
  windows_.erase(it);
  g_idle_add(
      [](gpointer p) -> gboolean {
        delete static_cast<Window*>(p);
        return G_SOURCE_REMOVE;
      },
      released);
  if (window_closed_handler_) window_closed_handler_(label);
  if (windows_.empty() && exit_on_last_window_) quit();
}

CommandResult WebViewApp::close_window(const std::string& label) {
  if (!has_window(label)) return std::unexpected(Json("window not found: " + label));
  // The call is answered first; the window goes on a later turn of the loop.
  struct Job {
    WebViewApp* app;
    std::string label;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        auto it = job->app->windows_.find(job->label);
        if (it != job->app->windows_.end()) {
          it->second->closing = true;
          gtk_widget_destroy(it->second->window);
        }
        return G_SOURCE_REMOVE;
      },
      new Job{this, label}, [](gpointer data) { delete static_cast<Job*>(data); });
  return Json(nullptr);
}

CommandResult WebViewApp::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "cannot open the URL";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(Json(message));
  }
  return Json(nullptr);
}

void WebViewApp::emit(const std::string& event, const Json& payload) {
  if (!valid_event_name(event)) return;
  if (std::this_thread::get_id() != main_thread_) {
    post([this, event, payload] { emit(event, payload); });
    return;
  }
  for (const std::string& label : window_labels()) deliver(label, event, payload);
}

void WebViewApp::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  if (!valid_event_name(event)) return;
  if (std::this_thread::get_id() != main_thread_) {
    post([this, label, event, payload] { emit_to(label, event, payload); });
    return;
  }
  deliver(label, event, payload);
}

void WebViewApp::deliver(const std::string& label, const std::string& event, const Json& payload) {
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->view == nullptr) return;
  std::vector<uint64_t> ids = dispatcher_.listeners().ids(label, event);
  if (ids.empty()) return;
  std::string script = "window.__VELDORN__ && window.__VELDORN__.deliver(" + json_text(Json(event)) + ", " +
                       json_text(payload) + ", " + json_text(Json(ids)) + ");";
  webkit_web_view_evaluate_javascript(it->second->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

WebKitWebView* WebViewApp::web_view(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : ensure_view(*it->second);
}

void WebViewApp::on_app_request(void* raw_request, void* raw_self) {
  auto* request = static_cast<WebKitURISchemeRequest*>(raw_request);
  auto* self = static_cast<WebViewApp*>(raw_self);
  const AssetSet& assets = self->context_.assets;
  std::string path = url_path(webkit_uri_scheme_request_get_uri(request));
  std::optional<std::string> key = resolve_asset_key(assets, path);
  if (!key) return finish_with_error(request, "asset not found: " + path);
  auto bytes = assets.get(*key);
  if (!bytes || !*bytes) return finish_with_error(request, "asset cannot be read: " + *key);
  std::vector<std::pair<std::string, std::string>> headers;
  if (key->ends_with(".html")) {
    const CspPolicy& policy = self->context_.development ? self->context_.config.dev_csp : self->context_.config.csp;
    headers.emplace_back("Content-Security-Policy", csp_header(policy, assets.csp_hashes(*key)));
  }
  finish_with_bytes(request, std::move(**bytes), content_type_for(*key), headers);
}

void WebViewApp::on_ipc_request(void* raw_request, void* raw_self) {
  auto* request = static_cast<WebKitURISchemeRequest*>(raw_request);
  auto* self = static_cast<WebViewApp*>(raw_self);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const Window* window = nullptr;
  for (const auto& [label, w] : self->windows_)
    if (w->view == view) window = w.get();
  if (window == nullptr && view != nullptr && view == self->first_view_) {
    // The page loading ahead of its window: the call waits for the window.
    self->held_ipc_.push_back(g_object_ref(request));
    return;
  }
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  std::string own_origin = self->context_.development ? self->context_.config.dev_url : std::string(kOrigin);
  while (own_origin.ends_with('/')) own_origin.pop_back();
  const char* origin = nullptr;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
    origin = soup_message_headers_get_one(headers, "Origin");
  if (window == nullptr || page == nullptr || !ipc_caller_allowed(page, origin, own_origin))
    return finish_with_error(request, "IPC calls are accepted only from the program's own pages");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST")
    return finish_with_error(request, "IPC calls must be POST requests");
  std::string name = url_path(webkit_uri_scheme_request_get_uri(request));
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  std::string body = read_body(request);
  if (self->dispatcher_.is_task_command(name)) {
    // Answered later, from the main loop; the request is kept alive until then.
    g_object_ref(request);
    std::weak_ptr<int> alive = self->alive_;
    self->spawn_task([self, alive, request, label = window->label, name, body = std::move(body), own_origin] {
      std::string answer = ipc_answer_text(self->dispatcher_.invoke_text(CallContext{label}, name, body));
      self->post([alive, request, answer = std::move(answer), own_origin]() mutable {
        if (alive.lock()) finish_ipc(request, std::move(answer), own_origin);
        g_object_unref(request);
      });
    });
    return;
  }
  finish_ipc(request, ipc_answer_text(self->dispatcher_.invoke_text(CallContext{window->label}, name, body)), own_origin);
}

void WebViewApp::on_asset_request(void* raw_request, void* raw_self) {
  auto* request = static_cast<WebKitURISchemeRequest*>(raw_request);
  auto* self = static_cast<WebViewApp*>(raw_self);
  std::string path = url_path(webkit_uri_scheme_request_get_uri(request));
  std::optional<std::string> resolved = self->file_scope_.resolve(path);
  if (!resolved) return finish_with_error(request, "path not allowed on the configured scope: " + path);
  // Opening and measuring the file is quick; its bytes are read later, off the main thread.
  GFile* file = g_file_new_for_path(resolved->c_str());
  GFileInputStream* input = g_file_read(file, nullptr, nullptr);
  g_object_unref(file);
  if (input == nullptr) return finish_with_error(request, "cannot read " + *resolved);
  GFileInfo* info = g_file_input_stream_query_info(input, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr);
  uint64_t size = info != nullptr ? static_cast<uint64_t>(g_file_info_get_size(info)) : 0;
  if (info != nullptr) g_object_unref(info);

  std::vector<std::pair<std::string, std::string>> headers{{"Access-Control-Allow-Origin", std::string(kOrigin)},
                                                           {"Accept-Ranges", "bytes"},
                                                           {"Access-Control-Expose-Headers", "Content-Range"}};
  const char* range_header = nullptr;
  if (SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request))
    range_header = soup_message_headers_get_one(request_headers, "Range");
  uint64_t offset = 0, length = size;
  int status = 200;
  if (range_header != nullptr) {
    std::optional<ByteRange> range = parse_byte_range(range_header, size);
    GError* seek_error = nullptr;
    if (!range || !g_seekable_seek(G_SEEKABLE(input), static_cast<goffset>(range->offset), G_SEEK_SET, nullptr,
                                   &seek_error)) {
      if (seek_error != nullptr) g_error_free(seek_error);
      g_object_unref(input);
      headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      GInputStream* empty = g_memory_input_stream_new();
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
      g_object_unref(empty);
      webkit_uri_scheme_response_set_status(response, 416, "Range Not Satisfiable");
      SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
      webkit_uri_scheme_response_set_http_headers(response, soup_headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      return;
    }
    offset = range->offset;
    length = range->length;
    status = 206;
    headers.emplace_back("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) +
                                              "/" + std::to_string(size));
  }
  GInputStream* bounded = bounded_stream_new(G_INPUT_STREAM(input), length);
  // Large reads on the worker threads; the web view's small reads are served from the buffer.
  GInputStream* stream = g_buffered_input_stream_new_sized(bounded, 1u << 20);
  g_object_unref(bounded);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  if (status != 200) webkit_uri_scheme_response_set_status(response, status, "Partial Content");
  std::string type(content_type_for(*resolved));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace veldorn::shell
