// Test-only host: serves the embedded front end and the real command dispatcher over HTTP on
// 127.0.0.1, so that browser tests drive the same back-end code as the desktop windows.
//
// Windows behave as in the desktop shell: the host opens them (the connection manager at start, the
// others through commands or at the test driver's request), and a page speaks only for the window it
// was given. Each window has a random key that its bridge script carries; a call naming a window that
// is not open, or without that window's key, is refused.
//
// Routes: GET any path -> the asset resolution of the desktop shell, with the page's security
// policy; GET /__bridge.js?window=<label>&token=<token> -> opens window <label> (the test driver
// stands in for the back end here, proven by the token printed at start) and answers the page-side
// bridge script for it; POST /ipc/<command>?window=<label>&key=<key> -> the dispatcher;
// POST /ipc/__events?window=<label>&key=<key> -> the events queued for that window. IPC calls are
// answered only when their Origin is this host's own. Every answer closes its connection.
// Prints "listening <origin> <token>" on standard output once ready, then runs until killed.
// Single-threaded: everything runs on the GLib main loop.
#include <filesystem>
#include <glib.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/random.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <map>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/shell/bridge_script.hpp"

namespace {

using veldorn::shell::Json;

// Events waiting for a window's next poll: the oldest are dropped beyond these bounds.
constexpr size_t kMaxQueuedEvents = 256;
constexpr size_t kMaxQueuedBytes = 4u << 20;

std::string random_key() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

struct HostWindow {
  std::string key = random_key();
  std::deque<std::string> queue;  // JSON text of each event
  size_t queued_bytes = 0;
};

class TestHost final : public veldorn::shell::ShellHost, public veldorn::AppWindows {
 public:
  TestHost(const veldorn::shell::StaticContext& ctx) : context(ctx), dispatcher(ctx.access_control) {
    dispatcher.set_host(this);
    windows[veldorn::kConnectionManagerLabel];
  }

  const veldorn::shell::StaticContext& context;
  veldorn::shell::Dispatcher dispatcher;
  std::string origin;
  std::string token = random_key();
  std::map<std::string, HostWindow> windows;
  std::map<std::string, double> zoom;

  // ShellHost
  veldorn::shell::CommandResult close_window(const std::string& label) override {
    windows.erase(label);
    dispatcher.listeners().forget_window(label);
    return Json(nullptr);
  }
  veldorn::shell::CommandResult open_url(const std::string&) override { return Json(nullptr); }
  void emit(const std::string& event, const Json& payload) override {
    for (const auto& [label, w] : windows) emit_to(label, event, payload);
  }
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    auto ids = dispatcher.listeners().ids(label, event);
    if (ids.empty()) return;
    HostWindow& w = it->second;
    std::string text = Json{{"event", event}, {"payload", payload}, {"ids", ids}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > kMaxQueuedBytes) return;
    w.queued_bytes += text.size();
    w.queue.push_back(std::move(text));
    while (w.queue.size() > kMaxQueuedEvents || w.queued_bytes > kMaxQueuedBytes) {
      w.queued_bytes -= w.queue.front().size();
      w.queue.pop_front();
    }
  }
  // AppWindows
  bool has_window(const std::string& label) const override { return windows.contains(label); }
  std::expected<void, std::string> show_and_focus(const std::string& label) override {
    if (!windows.contains(label)) return std::unexpected("window not found: " + label);
    return {};
  }
  std::expected<void, std::string> create_window(const veldorn::WindowRequest& wanted) override {
    windows.try_emplace(wanted.label);
    return {};
  }
  std::expected<std::vector<std::string>, std::string> apply_zoom_to_all(double factor) override {
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows) {
      zoom[label] = factor;
      labels.push_back(label);
    }
    return labels;
  }
};

void respond(SoupServerMessage* msg, int status, const std::string& type, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  soup_server_message_set_status(msg, status, nullptr);
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  // The server keeps the descriptor of an idle keep-alive connection after its client went away;
  // closing every connection after its answer leaves nothing behind.
  soup_message_headers_replace(h, "Connection", "close");
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

std::string query_value(GHashTable* query, const char* key) {
  if (query == nullptr) return {};
  auto* v = static_cast<const char*>(g_hash_table_lookup(query, key));
  return v != nullptr ? v : "";
}

// Refuses an IPC body that is too long before it is read.
void early_handle(SoupServer*, SoupServerMessage* msg, const char* raw_path, GHashTable*, gpointer) {
  if (raw_path == nullptr || !std::string_view(raw_path).starts_with("/ipc/")) return;
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(headers) <= static_cast<goffset>(veldorn::shell::kMaxBodyBytes))
    return;
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_NONE) return;
  respond(msg, 413, "text/plain", "IPC bodies are limited to " + std::to_string(veldorn::shell::kMaxBodyBytes) + " bytes");
}

void handle(SoupServer*, SoupServerMessage* msg, const char* raw_path, GHashTable* query, gpointer data) {
  auto* host = static_cast<TestHost*>(data);
  std::string path = raw_path != nullptr ? raw_path : "/";
  std::string method = soup_server_message_get_method(msg);
  std::string label = query_value(query, "window");

  if (path == "/__bridge.js") {
    if (query_value(query, "token") != host->token || label.empty())
      return respond(msg, 403, "text/plain", "only the test driver opens windows");
    HostWindow& w = host->windows[label];
    veldorn::shell::BridgeSettings s{"http://ipc.localhost/", label, true, "http://ipc.localhost/__events", w.key};
    return respond(msg, 200, "text/javascript", veldorn::shell::bridge_script(s));
  }
  if (path.starts_with("/ipc/")) {
    const char* origin = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
    if (origin == nullptr || host->origin != origin)
      return respond(msg, 403, "text/plain", "IPC calls are accepted only from the program's own pages");
    if (method == "OPTIONS") return respond(msg, 403, "text/plain", "no preflight");
    if (method != "POST") return respond(msg, 405, "text/plain", "IPC calls must be POST requests");
    auto window = host->windows.find(label);
    if (window == host->windows.end() || query_value(query, "key") != window->second.key)
      return respond(msg, 403, "text/plain", "IPC calls are accepted only from the pages of open windows");
    std::vector<std::pair<std::string, std::string>> cors{{"Access-Control-Allow-Origin", host->origin}};
    std::string name = veldorn::shell::percent_decode(path.substr(5));
    if (name == "__events") {
      HostWindow& w = window->second;
      std::string list = "[";
      for (const std::string& e : w.queue) list += (list.size() > 1 ? "," : "") + e;
      list += "]";
      w.queue.clear();
      w.queued_bytes = 0;
      return respond(msg, 200, "application/json", list, cors);
    }
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string args(text != nullptr ? text : "", size);
    g_bytes_unref(bytes);
    return respond(msg, 200, "application/json",
                   veldorn::shell::ipc_answer_text(host->dispatcher.invoke_text({label}, name, args)), cors);
  }
  if (method != "GET" && method != "HEAD") return respond(msg, 405, "text/plain", "method not allowed");
  const auto& assets = host->context.assets;
  auto key = veldorn::shell::resolve_asset_key(assets, veldorn::shell::percent_decode(path));
  if (!key) return respond(msg, 404, "text/plain", "not found");
  auto bytes = assets.get(*key);
  if (!bytes || !*bytes) return respond(msg, 500, "text/plain", "asset cannot be read");
  std::vector<std::pair<std::string, std::string>> headers;
  if (key->ends_with(".html"))
    headers.emplace_back("Content-Security-Policy",
                         veldorn::shell::csp_header(host->context.config.csp, assets.csp_hashes(*key)));
  respond(msg, 200, std::string(veldorn::shell::content_type_for(*key)),
          std::string((*bytes)->begin(), (*bytes)->end()), headers);
}

}  // namespace

int main() {
  auto context = veldorn::make_static_context(veldorn::make_asset_set());
  if (!context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", context.error().c_str());
    return 101;
  }
  TestHost host(*context);
  // A metadata database of this run alone, removed at exit.
  static std::string data_dir = (std::filesystem::temp_directory_path() / "veldorn-test-host-XXXXXX").string();
  if (!::mkdtemp(data_dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::atexit([] { std::filesystem::remove_all(data_dir); });
  auto opened = veldorn::open_app_db(std::filesystem::path(data_dir) / "app.db");
  if (!opened) {
    std::fprintf(stderr, "cannot open app.db: %s\n", opened.error().c_str());
    return 1;
  }
  veldorn::register_shell_commands(
      host.dispatcher, host,
      veldorn::make_app_services(std::move(*opened), std::make_shared<veldorn::services::UnavailableUpdater>()));

  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_early_handler(server, nullptr, early_handle, &host, nullptr);
  soup_server_add_handler(server, nullptr, handle, &host, nullptr);
  GError* error = nullptr;
  GInetAddress* loopback = g_inet_address_new_from_string("127.0.0.1");
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  g_object_unref(loopback);
  if (!soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error)) {
    std::fprintf(stderr, "cannot listen: %s\n", error->message);
    return 1;
  }
  g_object_unref(address);
  GSList* uris = soup_server_get_uris(server);
  int port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  host.origin = "http://127.0.0.1:" + std::to_string(port);
  std::printf("listening %s %s\n", host.origin.c_str(), host.token.c_str());
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The browser tests end the host with SIGTERM (or SIGINT by hand): leave the loop so the exit
  // handler removes this run's metadata folder.
  for (int signal : {SIGTERM, SIGINT})
    g_unix_signal_add(signal, [](gpointer loop) {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop);
  g_main_loop_run(loop);
  return 0;
}
