import { SettingsBridge } from "./settings-bridge";
import { ThemeProvider } from "./theme";
import { ViewRouter } from "./view-router";

export function App() {
  return (
    <ThemeProvider>
      <SettingsBridge>
        <ViewRouter />
      </SettingsBridge>
    </ThemeProvider>
  );
}
