// The program's static context, built from constants and the generated asset table.
#include "app/context.hpp"

#include <nlohmann/json.hpp>

#include "app/generated_assets.hpp"

#ifndef VELDORN_APP_IDENTIFIER
#define VELDORN_APP_IDENTIFIER "dev.veldorn.app"
#endif
#ifndef VELDORN_UPDATE_ENDPOINT
#define VELDORN_UPDATE_ENDPOINT "https://releases.veldorn.dev/vel-dorn/stable/latest.json"
#endif
#ifndef VELDORN_UPDATE_PUBKEY
#define VELDORN_UPDATE_PUBKEY ""
#endif
#ifndef VELDORN_AUTHORS
#define VELDORN_AUTHORS "Vel Dorn developers"
#endif

namespace veldorn {

std::string_view app_identifier() { return VELDORN_APP_IDENTIFIER; }

std::string_view base_config_text() {
  return std::string_view(generated::kBaseConfigText, generated::kBaseConfigTextSize);
}

shell::AssetSet make_asset_set() {
  std::vector<shell::AssetEntry> entries;
  for (size_t i = 0; i < generated::kAssetFileCount; ++i) {
    const auto& f = generated::kAssetFiles[i];
    entries.push_back({f.key, std::span<const uint8_t>(f.data, f.size)});
  }
  std::vector<shell::CspHash> hashes;
  for (size_t i = 0; i < generated::kScriptHashCount; ++i)
    hashes.push_back({shell::CspHashKind::Script, generated::kScriptHashes[i]});
  std::map<std::string, std::vector<shell::CspHash>, std::less<>> pages;
  for (size_t i = 0; i < generated::kPageCount; ++i) pages[generated::kPages[i]] = {};
  return shell::AssetSet(std::move(entries), std::move(hashes), std::move(pages));
}

shell::AccessControl make_access_control() {
  // The shell modules' default sets, the window module's close operation and the opener's defaults.
  static constexpr std::string_view granted[] = {
      // application
      "app:version", "app:name", "app:identifier", "app:bundle_type", "app:shell_version",
      "app:supports_multiple_windows", "app:register_listener", "app:remove_listener",
      // event
      "event:emit", "event:emit_to", "event:listen", "event:unlisten",
      // image
      "image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size",
      // menu
      "menu:new", "menu:append", "menu:prepend", "menu:insert", "menu:remove", "menu:remove_at", "menu:items",
      "menu:get", "menu:popup", "menu:create_default", "menu:set_as_app_menu", "menu:set_as_window_menu",
      "menu:text", "menu:set_text", "menu:is_enabled", "menu:set_enabled", "menu:set_accelerator",
      "menu:set_as_windows_menu", "menu:set_as_help_menu", "menu:is_checked", "menu:set_checked", "menu:set_icon",
      // URL opener
      "opener:open_url", "opener:reveal_item_in_dir",
      // path
      "path:basename", "path:dirname", "path:extname", "path:is_absolute", "path:join", "path:normalize",
      "path:resolve", "path:resolve_directory",
      // resources
      "resources:close",
      // tray
      "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_icon_as_template",
      "tray:set_menu", "tray:set_title", "tray:set_tooltip", "tray:set_visible", "tray:set_show_menu_on_left_click",
      "tray:set_temp_dir_path", "tray:set_icon_with_as_template",
      // web view
      "webview:get_all_webviews", "webview:webview_position", "webview:webview_size",
      "webview:internal_toggle_devtools",
      // window
      "window:get_all_windows", "window:title", "window:theme", "window:inner_size", "window:outer_size",
      "window:inner_position", "window:outer_position", "window:scale_factor", "window:current_monitor",
      "window:primary_monitor", "window:available_monitors", "window:monitor_from_point", "window:cursor_position",
      "window:activity_name", "window:scene_identifier", "window:is_always_on_top", "window:is_closable",
      "window:is_decorated", "window:is_enabled", "window:is_focused", "window:is_fullscreen",
      "window:is_maximizable", "window:is_maximized", "window:is_minimizable", "window:is_minimized",
      "window:is_resizable", "window:is_visible", "window:internal_toggle_maximize", "window:close",
  };
  shell::AccessControl acl;
  shell::Grant grant{shell::ExecutionContext::Local, {"connection-manager", "database-*", "main", "settings"}, {}};
  for (std::string_view op : granted) acl.allowed[std::string(op)].push_back(grant);
  acl.opener_allowed_urls = {"mailto:*", "tel:*", "http://*", "https://*"};
  return acl;
}

shell::ShellConfig make_config() {
  shell::ShellConfig c;
  c.product_name = "Vel Dorn";
  c.version = "0.6.0";
  c.identifier = std::string(app_identifier());
  c.csp = {
      {"default-src", "'self'"},
      {"script-src", "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data: blob: asset: http://asset.localhost"},
      {"font-src", "'self'"},
      {"connect-src", "ipc: http://ipc.localhost"},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"worker-src", "'self'"},
      {"media-src", "'self' blob: http://127.0.0.1:*"},
      {"manifest-src", "'self'"},
  };
  // The development policy: the development server added to every directive that is not 'none',
  // with the extra sources a development server needs.
  const std::string dev = "http://localhost:1420";
  for (const shell::CspDirective& d : c.csp) {
    std::string sources = d.sources;
    if (sources != "'none'") {
      if (d.name == "script-src") sources = "'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval'";
      if (d.name == "font-src") sources += " data:";
      if (d.name == "worker-src") sources += " blob:";
      sources += " " + dev;
      if (d.name == "connect-src") sources += " ws://localhost:1420";
    }
    c.dev_csp.push_back({d.name, sources});
  }
  c.asset_protocol_enable = true;
  c.asset_protocol_scope = {"$APPCACHE/veldorn-media/**/*"};
  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  c.bundle_active = true;
  c.bundle_targets = "all";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.plugins["updater"] = nlohmann::json{{"endpoints", {VELDORN_UPDATE_ENDPOINT}}, {"pubkey", VELDORN_UPDATE_PUBKEY}};
  return c;
}

std::expected<shell::StaticContext, std::string> make_static_context(shell::AssetSet assets) {
  shell::ShellConfig config = make_config();
  if (!config.dev_url.starts_with("http://") && !config.dev_url.starts_with("https://"))
    return std::unexpected("invalid development URL " + config.dev_url);
  std::optional<shell::SemVer> version = shell::parse_semver(config.version);
  if (!version) return std::unexpected("invalid version " + config.version);
  shell::PackageInfo package{"Vel Dorn", *version, VELDORN_AUTHORS, "Native desktop database client for Vantu Database.",
                             "vel-dorn"};
  shell::WindowIcon icon{generated::kWindowIconWidth, generated::kWindowIconHeight,
                        std::span<const uint8_t>(generated::kWindowIconRgba,
                                                 size_t{generated::kWindowIconWidth} * generated::kWindowIconHeight * 4)};
  return shell::StaticContext{std::move(config), std::move(assets), std::move(package), std::nullopt, icon,
                              make_access_control(), false};
}

bool has_updater_plugin_config(const shell::ShellConfig& config) {
  auto it = config.plugins.find("updater");
  return it != config.plugins.end() && it->second.is_object();
}

bool updater_configured(const shell::ShellConfig& config) {
  if (!has_updater_plugin_config(config)) return false;
  auto key = config.plugins.at("updater").find("pubkey");
  return key != config.plugins.at("updater").end() && key->is_string() && !key->get_ref<const std::string&>().empty();
}

AppIdentity read_app_identity(std::string_view config_text) {
  nlohmann::json doc = nlohmann::json::parse(config_text, nullptr, false);
  if (doc.is_discarded()) doc = nullptr;
  auto text_or = [&](const char* key, std::string fallback) {
    if (doc.is_object()) {
      auto it = doc.find(key);
      if (it != doc.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
  };
  return {text_or("productName", "Vel Dorn"), text_or("version", "0.6.0"),
          text_or("identifier", std::string(app_identifier()))};
}

}  // namespace veldorn
