// The settings service over a real app.db: defaults, checks, stored forms and the zoom applied to
// every window through the controller.
#include "app/services/settings.hpp"

#include "app/persistence/test_support.hpp"

namespace veldorn::services {
namespace {

using persistence::block_on;
using persistence::testing::FreshDb;
using persistence::testing::rows_of;
using persistence::testing::exec;

struct Windows : WindowZoomController {
  std::vector<std::string> open;
  std::optional<std::string> refuse;
  std::vector<double> factors;
  bool has_window(const std::string& label) const override {
    return std::find(open.begin(), open.end(), label) != open.end();
  }
  std::expected<std::vector<std::string>, BackendError> set_all_window_zoom(double factor) override {
    factors.push_back(factor);
    if (refuse) return std::unexpected(BackendError::Window{*refuse});
    return open;
  }
};

SettingsService service(const FreshDb& f) { return SettingsService(persistence::SettingsStore(f.connect())); }

std::string failure(const std::expected<void, BackendError>& r) {
  if (r) return "ok";
  auto e = BackendCommandError::from(r.error());
  return e.code + " " + e.field.value_or("-") + " " + e.message;
}

TEST(SettingsService, DefaultsAndStoredValues) {
  FreshDb f;
  auto s = service(f);
  EXPECT_EQ(block_on(s.get_settings())->to_json().dump(), R"({"theme":"system","language":"en","zoom_percent":100})");
  struct Case {
    const char* stored_zoom;
    const char* want;  // the answer, or the error
  } cases[] = {
      {"110", R"({"theme":"dark","language":"en","zoom_percent":110})"},
      {"\"110\"", R"({"theme":"dark","language":"en","zoom_percent":100})"},
      {"110.5", R"({"theme":"dark","language":"en","zoom_percent":100})"},
      {"-3", R"({"theme":"dark","language":"en","zoom_percent":100})"},
      {"70000", R"({"theme":"dark","language":"en","zoom_percent":100})"},
      {"null", R"({"theme":"dark","language":"en","zoom_percent":100})"},
      {"200", "invalid-input zoom_percent Window zoom must be between 75% and 150%."},
      {"74", "invalid-input zoom_percent Window zoom must be between 75% and 150%."},
  };
  ASSERT_EQ(failure(block_on(s.set_theme(" Dark "))), "ok");
  EXPECT_EQ(rows_of(f.connect(), "SELECT value FROM app_settings WHERE key = 'theme'"),
            std::vector<std::string>{"Text(\"\\\"dark\\\"\")"});
  for (auto c : cases) {
    ASSERT_EQ(exec(f.connect(), std::string("INSERT INTO app_settings (key, value) VALUES ('zoom_percent', '") +
                                    c.stored_zoom + "') ON CONFLICT(key) DO UPDATE SET value = excluded.value"),
              "ok");
    auto got = block_on(s.get_settings());
    std::string text = got ? got->to_json().dump() : failure(std::unexpected(got.error()));
    EXPECT_EQ(text, c.want) << c.stored_zoom;
  }
}

TEST(SettingsService, RefusedInputStoresNothing) {
  FreshDb f;
  auto s = service(f);
  Windows w;
  struct Case {
    std::function<std::expected<void, BackendError>()> run;
    const char* want;
  } cases[] = {
      {[&] { return block_on(s.set_theme("blue")); }, "invalid-input theme Theme must be one of system, light, or dark."},
      {[&] { return block_on(s.set_language("fr")); }, "invalid-input language Only English (en) is supported right now."},
      {[&] { return block_on(s.set_language(" EN ")); }, "ok"},
      {[&] {
         auto r = block_on(s.set_window_zoom(w, " \t", 100));
         return r ? std::expected<void, BackendError>() : std::unexpected(r.error());
       },
       "invalid-input window_label Window label is required."},
      {[&] {
         auto r = block_on(s.set_window_zoom(w, "settings", 151));
         return r ? std::expected<void, BackendError>() : std::unexpected(r.error());
       },
       "invalid-input zoom_percent Window zoom must be between 75% and 150%."},
  };
  for (auto& c : cases) EXPECT_EQ(failure(c.run()), c.want);
  EXPECT_EQ(rows_of(f.connect(), "SELECT key, value FROM app_settings ORDER BY key"),
            std::vector<std::string>{"Text(\"language\")|Text(\"\\\"en\\\"\")"});
  EXPECT_TRUE(w.factors.empty());
}

TEST(SettingsService, ZoomGoesToEveryWindow) {
  FreshDb f;
  auto s = service(f);
  Windows w;
  w.open = {"settings", "connection-manager"};
  auto r = block_on(s.set_window_zoom(w, " settings ", 75));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->to_json().dump(),
            R"({"window_label":"settings","zoom_percent":75,"applied":true,"applied_window_labels":["connection-manager","settings"]})");
  EXPECT_EQ(w.factors, std::vector<double>{0.75});
  // A label no open window carries is refused: nothing stored, no window zoomed; so too when no
  // window is open at all.
  for (auto open : {std::vector<std::string>{"settings", "connection-manager"}, std::vector<std::string>{}}) {
    w.open = open;
    auto unknown = block_on(s.set_window_zoom(w, " x ", 150));
    EXPECT_EQ(failure(unknown ? std::expected<void, BackendError>() : std::unexpected(unknown.error())),
              "invalid-input window_label No open window is labelled \"x\".");
    EXPECT_EQ(block_on(s.get_settings())->zoom_percent, 75);
    EXPECT_EQ(w.factors, std::vector<double>{0.75});
  }
  // A window that refuses the zoom fails the call; the value is stored all the same.
  w.open = {"x"};
  w.refuse = "no such window";
  auto refused = block_on(s.set_window_zoom(w, "x", 120));
  EXPECT_EQ(failure(refused ? std::expected<void, BackendError>() : std::unexpected(refused.error())),
            "window-error - no such window");
  EXPECT_EQ(block_on(s.get_settings())->zoom_percent, 120);
}

}  // namespace
}  // namespace veldorn::services
