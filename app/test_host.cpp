// Test-only host: serves the embedded front end and the real command dispatcher over HTTP on
// 127.0.0.1, so that browser tests drive the same back-end code as the desktop windows.
//
// Routes: GET any path -> the asset resolution of the desktop shell, with the page's security
// policy; POST /ipc/<command>?window=<label> -> the dispatcher; POST /ipc/__events?window=<label> ->
// the events queued for that window; GET /__bridge.js?window=<label> -> the page-side bridge script
// for the browser to inject. IPC calls are answered only when their Origin is this host's own.
// Prints "listening <origin>" on standard output once ready, then runs until killed.
// Single-threaded: everything runs on the GLib main loop.
#include <glib.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <map>
#include <set>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/shell/bridge_script.hpp"

namespace {

using veldorn::shell::Json;

class TestHost final : public veldorn::shell::ShellHost, public veldorn::AppWindows {
 public:
  TestHost(const veldorn::shell::StaticContext& ctx) : context(ctx), dispatcher(ctx.access_control) {
    dispatcher.set_host(this);
  }

  const veldorn::shell::StaticContext& context;
  veldorn::shell::Dispatcher dispatcher;
  std::string origin;
  std::set<std::string> labels{"connection-manager"};
  std::map<std::string, Json> queues;  // label -> array of events
  std::map<std::string, double> zoom;

  // ShellHost
  veldorn::shell::CommandResult close_window(const std::string& label) override {
    labels.erase(label);
    return Json(nullptr);
  }
  veldorn::shell::CommandResult open_url(const std::string&) override { return Json(nullptr); }
  void emit(const std::string& event, const Json& payload) override {
    for (const std::string& l : labels) emit_to(l, event, payload);
  }
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    auto ids = dispatcher.listeners().ids(label, event);
    if (ids.empty()) return;
    Json& q = queues[label];
    if (!q.is_array()) q = Json::array();
    q.push_back(Json{{"event", event}, {"payload", payload}, {"ids", ids}});
  }
  // AppWindows
  bool open_or_focus(const std::string& label, const std::string&, const std::string&) override {
    return !labels.insert(label).second;
  }
  std::vector<std::string> apply_zoom_to_all(double factor) override {
    for (const std::string& l : labels) zoom[l] = factor;
    return {labels.begin(), labels.end()};
  }
};

void respond(SoupServerMessage* msg, int status, const std::string& type, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  soup_server_message_set_status(msg, status, nullptr);
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

std::string query_value(GHashTable* query, const char* key) {
  if (query == nullptr) return {};
  auto* v = static_cast<const char*>(g_hash_table_lookup(query, key));
  return v != nullptr ? v : "";
}

void handle(SoupServer*, SoupServerMessage* msg, const char* raw_path, GHashTable* query, gpointer data) {
  auto* host = static_cast<TestHost*>(data);
  std::string path = raw_path != nullptr ? raw_path : "/";
  std::string method = soup_server_message_get_method(msg);
  std::string label = query_value(query, "window");
  if (label.empty()) label = "connection-manager";

  if (path == "/__bridge.js") {
    veldorn::shell::BridgeSettings s{"http://ipc.localhost/", label, true, "http://ipc.localhost/__events"};
    return respond(msg, 200, "text/javascript", veldorn::shell::bridge_script(s));
  }
  if (path.starts_with("/ipc/")) {
    const char* origin = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
    if (origin == nullptr || host->origin != origin)
      return respond(msg, 403, "text/plain", "IPC calls are accepted only from the program's own pages");
    if (method == "OPTIONS") return respond(msg, 403, "text/plain", "no preflight");
    if (method != "POST") return respond(msg, 405, "text/plain", "IPC calls must be POST requests");
    std::vector<std::pair<std::string, std::string>> cors{{"Access-Control-Allow-Origin", host->origin}};
    std::string name = veldorn::shell::percent_decode(path.substr(5));
    if (name == "__events") {
      Json list = host->queues[label].is_array() ? host->queues[label] : Json::array();
      host->queues.erase(label);
      return respond(msg, 200, "application/json", list.dump(), cors);
    }
    host->labels.insert(label);
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string args(text != nullptr ? text : "", size);
    g_bytes_unref(bytes);
    auto result = host->dispatcher.invoke({label}, name, args);
    Json envelope = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
    return respond(msg, 200, "application/json", envelope.dump(-1, ' ', false, Json::error_handler_t::replace), cors);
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
  auto state = std::make_shared<veldorn::ShellState>();
  veldorn::register_shell_commands(host.dispatcher, host, state);

  SoupServer* server = soup_server_new(nullptr, nullptr);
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
  std::printf("listening %s\n", host.origin.c_str());
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
