// The settings service (see settings.hpp).
#include "app/services/settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/services/text.hpp"

namespace veldorn::services {

namespace {

std::string trim_lower(std::string_view text) {
  std::string out(trim(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

BackendError zoom_range_error() {
  return invalid_input(fmt::format("Window zoom must be between {}% and {}%.", kMinZoomPercent, kMaxZoomPercent),
                       "zoom_percent");
}

}  // namespace

std::string_view to_text(AppTheme t) {
  switch (t) {
    case AppTheme::Light: return "light";
    case AppTheme::Dark: return "dark";
    default: return "system";
  }
}

std::expected<AppTheme, BackendError> parse_theme(std::string_view text) {
  const std::string t = trim_lower(text);
  if (t == "system") return AppTheme::System;
  if (t == "light") return AppTheme::Light;
  if (t == "dark") return AppTheme::Dark;
  return std::unexpected(invalid_input("Theme must be one of system, light, or dark.", "theme"));
}

std::expected<std::string, BackendError> validate_language(std::string_view text) {
  std::string t = trim_lower(text);
  if (t == "en") return t;
  return std::unexpected(invalid_input("Only English (en) is supported right now.", "language"));
}

nlohmann::ordered_json AppSettingsDto::to_json() const {
  nlohmann::ordered_json j;
  j["theme"] = std::string(services::to_text(theme));
  j["language"] = language;
  j["zoom_percent"] = zoom_percent;
  return j;
}

nlohmann::ordered_json WindowZoomResult::to_json() const {
  nlohmann::ordered_json j;
  j["window_label"] = window_label;
  j["zoom_percent"] = zoom_percent;
  j["applied"] = applied;
  j["applied_window_labels"] = applied_window_labels;
  return j;
}

BackendTask<AppSettingsDto> SettingsService::get_settings() const {
  AppSettingsDto out;
  auto theme = co_await store_.get_setting("theme");
  if (!theme) co_return std::unexpected(BackendError(std::move(theme).error()));
  if (*theme && (*theme)->is_string()) {
    auto t = parse_theme((*theme)->get<std::string>());
    if (!t) co_return std::unexpected(std::move(t).error());
    out.theme = *t;
  }
  auto language = co_await store_.get_setting("language");
  if (!language) co_return std::unexpected(BackendError(std::move(language).error()));
  if (*language && (*language)->is_string()) {
    auto l = validate_language((*language)->get<std::string>());
    if (!l) co_return std::unexpected(std::move(l).error());
    out.language = std::move(*l);
  }
  auto zoom = co_await store_.get_setting("zoom_percent");
  if (!zoom) co_return std::unexpected(BackendError(std::move(zoom).error()));
  // A whole number that fits 16 bits must be in range; any other value is the default.
  if (*zoom) {
    const nlohmann::json& z = **zoom;
    std::optional<uint64_t> whole;
    if (z.is_number_unsigned()) whole = z.get<uint64_t>();
    else if (z.is_number_integer() && z.get<int64_t>() >= 0) whole = static_cast<uint64_t>(z.get<int64_t>());
    if (whole && *whole <= 65535) {
      if (*whole < kMinZoomPercent || *whole > kMaxZoomPercent) co_return std::unexpected(zoom_range_error());
      out.zoom_percent = static_cast<uint16_t>(*whole);
    }
  }
  co_return out;
}

BackendTask<void> SettingsService::set_theme(std::string theme) const {
  auto t = parse_theme(theme);
  if (!t) co_return std::unexpected(std::move(t).error());
  auto r = co_await store_.set_setting("theme", std::string(to_text(*t)));
  if (!r) co_return std::unexpected(BackendError(std::move(r).error()));
  co_return std::expected<void, BackendError>();
}

BackendTask<void> SettingsService::set_language(std::string language) const {
  auto l = validate_language(language);
  if (!l) co_return std::unexpected(std::move(l).error());
  auto r = co_await store_.set_setting("language", *l);
  if (!r) co_return std::unexpected(BackendError(std::move(r).error()));
  co_return std::expected<void, BackendError>();
}

BackendTask<WindowZoomResult> SettingsService::set_window_zoom(WindowZoomController& windows, std::string window_label,
                                                               uint16_t zoom_percent) const {
  std::string label(trim(window_label));
  if (label.empty()) co_return std::unexpected(invalid_input("Window label is required.", "window_label"));
  if (zoom_percent < kMinZoomPercent || zoom_percent > kMaxZoomPercent) co_return std::unexpected(zoom_range_error());
  // The label names the window that asks; a label no open window carries is refused before
  // anything is stored, since the zoom would otherwise reach every other window.
  if (!windows.has_window(label))
    co_return std::unexpected(invalid_input("No open window is labelled \"" + label + "\".", "window_label"));
  auto stored = co_await store_.set_setting("zoom_percent", zoom_percent);
  if (!stored) co_return std::unexpected(BackendError(std::move(stored).error()));
  auto applied = windows.set_all_window_zoom(static_cast<double>(zoom_percent) / 100.0);
  if (!applied) co_return std::unexpected(std::move(applied).error());
  std::sort(applied->begin(), applied->end());
  WindowZoomResult out{std::move(label), zoom_percent, !applied->empty(), std::move(*applied)};
  co_return out;
}

}  // namespace veldorn::services
