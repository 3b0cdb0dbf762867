// SettingsService: the theme, language and window zoom of the application, read from app_settings
// with their defaults, checked and stored, and the zoom applied to every open window.
//
// Invariants:
//   1. A stored value that is not of the key's JSON type reads as the default; a stored string or
//      integer zoom that breaks the rules is an invalid-input error, never silently replaced.
//   2. A set operation checks its input before anything is written.
// One service per command, over its own app.db connection; one task at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/persistence/settings_store.hpp"
#include "app/services/error.hpp"

namespace veldorn::services {

template <class T>
using BackendTask = asio::awaitable<std::expected<T, BackendError>>;

enum class AppTheme : uint8_t { System, Light, Dark };
std::string_view to_text(AppTheme t);
// Trimmed, ASCII letters lower-cased: "system", "light" or "dark".
std::expected<AppTheme, BackendError> parse_theme(std::string_view text);
// Trimmed and lower-cased like a theme: only "en".
std::expected<std::string, BackendError> validate_language(std::string_view text);

inline constexpr uint16_t kMinZoomPercent = 75;
inline constexpr uint16_t kMaxZoomPercent = 150;

struct AppSettingsDto {
  AppTheme theme = AppTheme::System;
  std::string language = "en";
  uint16_t zoom_percent = 100;
  // {"theme", "language", "zoom_percent"} in that order.
  nlohmann::ordered_json to_json() const;
};

struct WindowZoomResult {
  std::string window_label;
  uint16_t zoom_percent = 100;
  bool applied = false;
  std::vector<std::string> applied_window_labels;  // ascending
  nlohmann::ordered_json to_json() const;
};

class WindowZoomController {
 public:
  virtual ~WindowZoomController() = default;
  // Whether a window with this label is open.
  virtual bool has_window(const std::string& label) const = 0;
  // Applies the factor (1.0 for 100 percent) to every open window; the labels it reached.
  virtual std::expected<std::vector<std::string>, BackendError> set_all_window_zoom(double factor) = 0;
};

class SettingsService {
 public:
  explicit SettingsService(persistence::SettingsStore store) : store_(std::move(store)) {}

  BackendTask<AppSettingsDto> get_settings() const;
  BackendTask<void> set_theme(std::string theme) const;
  BackendTask<void> set_language(std::string language) const;
  BackendTask<WindowZoomResult> set_window_zoom(WindowZoomController& windows, std::string window_label,
                                                uint16_t zoom_percent) const;

 private:
  persistence::SettingsStore store_;
};

}  // namespace veldorn::services
