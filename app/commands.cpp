// Application information, settings and window commands.
#include "app/commands.hpp"

#include <algorithm>
#include <cctype>

#include "app/context.hpp"
#include "app/services/error.hpp"
#include "app/wire/command_args.hpp"

// Fixed when the program is built (see app/CMakeLists.txt).
#ifndef VELDORN_RELEASE_DATE
#error "VELDORN_RELEASE_DATE must be set by the build"
#endif
#ifndef VELDORN_BUILD_METADATA
#error "VELDORN_BUILD_METADATA must be set by the build"
#endif

namespace veldorn {

using shell::CallContext;
using shell::CommandResult;
using shell::Json;

shell::Json settings_json(const AppSettings& s) {
  return Json{{"theme", s.theme}, {"language", s.language}, {"zoom_percent", s.zoom_percent}};
}

shell::Json invalid_input(const std::string& message, const char* field) {
  return services::BackendCommandError::from(services::invalid_input(message, field)).into();
}

static std::string normalize_theme(std::string text) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

void register_shell_commands(shell::Dispatcher& d, AppWindows& windows, std::shared_ptr<ShellState> state) {
  d.register_command("get_app_info", [](const CallContext&, const Json&) -> CommandResult {
    AppIdentity id = read_app_identity(base_config_text());
    return Json{{"product_name", id.product_name},
                {"version", id.version},
                {"identifier", id.identifier},
                {"release_date", VELDORN_RELEASE_DATE},
                {"build_metadata", VELDORN_BUILD_METADATA}};
  });

  d.register_command("get_settings", [state](const CallContext&, const Json&) -> CommandResult {
    std::lock_guard lock(state->mutex);
    return settings_json(state->settings);
  });

  d.register_command("set_theme", [state, &windows](const CallContext&, const Json& args) -> CommandResult {
    auto in = wire::CommandArgs::open("set_theme", args);
    if (!in) return std::unexpected(in.error());
    auto theme = in->required("theme", wire::read_string);
    if (!theme) return std::unexpected(theme.error());
    std::string value = normalize_theme(*theme);
    if (value != "system" && value != "light" && value != "dark")
      return std::unexpected(invalid_input("Theme must be one of system, light, or dark."));
    Json record;
    {
      std::lock_guard lock(state->mutex);
      state->settings.theme = value;
      record = settings_json(state->settings);
    }
    windows.emit("settings-theme-changed", record);
    return record;
  });

  d.register_command("set_language", [state, &windows](const CallContext&, const Json& args) -> CommandResult {
    auto in = wire::CommandArgs::open("set_language", args);
    if (!in) return std::unexpected(in.error());
    auto language = in->required("language", wire::read_string);
    if (!language) return std::unexpected(language.error());
    if (*language != "en") return std::unexpected(invalid_input("Only English (en) is supported right now."));
    Json record;
    {
      std::lock_guard lock(state->mutex);
      state->settings.language = *language;
      record = settings_json(state->settings);
    }
    windows.emit("settings-language-changed", record);
    return record;
  });

  d.register_command("set_window_zoom", [state, &windows](const CallContext&, const Json& args) -> CommandResult {
    auto in = wire::CommandArgs::open("set_window_zoom", args);
    if (!in) return std::unexpected(in.error());
    auto label = in->required("windowLabel", wire::read_string);
    if (!label) return std::unexpected(label.error());
    // A whole number that fits 16 bits; the range of sensible zoom levels is the body's check.
    auto percent = in->required("zoomPercent", wire::read_integer<uint16_t>);
    if (!percent) return std::unexpected(percent.error());
    if (label->empty()) return std::unexpected(invalid_input("Window label is required."));
    if (*percent < 75 || *percent > 150) return std::unexpected(invalid_input("Window zoom must be between 75% and 150%."));
    {
      std::lock_guard lock(state->mutex);
      state->settings.zoom_percent = static_cast<int>(*percent);
    }
    std::vector<std::string> applied = windows.apply_zoom_to_all(static_cast<double>(*percent) / 100.0);
    Json result{{"window_label", *label},
                {"zoom_percent", *percent},
                {"applied", std::find(applied.begin(), applied.end(), *label) != applied.end()},
                {"applied_window_labels", applied}};
    windows.emit("settings-zoom-changed", result);
    return result;
  });

  d.register_command("take_settings_window_target", [state](const CallContext&, const Json&) -> CommandResult {
    std::lock_guard lock(state->mutex);
    std::optional<std::string> target = std::exchange(state->pending_settings_target, std::nullopt);
    return target ? Json(*target) : Json(nullptr);
  });

  d.register_command("open_settings_window", [state, &windows](const CallContext&, const Json& args) -> CommandResult {
    auto in = wire::CommandArgs::open("open_settings_window", args);
    if (!in) return std::unexpected(in.error());
    auto target = in->optional("target", wire::read_string);
    if (!target) return std::unexpected(target.error());
    if (*target && **target != "update") return std::unexpected(invalid_input("Unsupported settings target.", "target"));
    {
      std::lock_guard lock(state->mutex);
      state->pending_settings_target = *target;
    }
    std::string page = "index.html?view=settings";
    if (*target) page += "&target=" + **target;
    bool focused = windows.open_or_focus(kSettingsLabel, page, "Settings - Vel Dorn");
    if (focused && *target) windows.emit_to(kSettingsLabel, "settings-target-requested", Json{{"target", **target}});
    return Json{{"label", kSettingsLabel}, {"focused_existing", focused}};
  });

  d.register_command("open_connection_manager_window", [&windows](const CallContext&, const Json&) -> CommandResult {
    bool focused =
        windows.open_or_focus(kConnectionManagerLabel, "index.html?view=connections", "Connection Manager - Vel Dorn");
    return Json{{"label", kConnectionManagerLabel}, {"focused_existing", focused}};
  });
}

}  // namespace veldorn
