// Applies the stored settings to this window once (theme and zoom) and follows theme changes made
// in any window. Does nothing outside the desktop shell; never shows an error.
import { onCleanup, onMount, type JSX } from "solid-js";
import {
  BackendClient,
  currentWindowLabel,
  isInsideShell,
  subscribe,
  type AppSettingsDto,
} from "../lib/backend";
import { useTheme } from "./theme";

export function SettingsBridge(props: { children?: JSX.Element }) {
  const { setMode } = useTheme();
  let cancelled = false;
  const unsubscribers: Array<() => void> = [];

  onMount(() => {
    if (!isInsideShell()) return;
    void (async () => {
      try {
        const settings = await BackendClient.getSettings();
        if (cancelled) return;
        setMode(settings.theme);
        await BackendClient.setWindowZoom(currentWindowLabel(), settings.zoom_percent);
      } catch {
        // the window stays in "system" mode at the zoom last applied
      }
    })();
    void (async () => {
      const apply = (event: { payload: AppSettingsDto }) => setMode(event.payload.theme);
      try {
        const stopTheme = await subscribe<AppSettingsDto>("settings-theme-changed", apply);
        if (cancelled) return stopTheme();
        unsubscribers.push(stopTheme);
        const stopLanguage = await subscribe<AppSettingsDto>("settings-language-changed", apply);
        if (cancelled) return stopLanguage();
        unsubscribers.push(stopLanguage);
      } catch {
        // subscriptions are best effort
      }
    })();
  });

  onCleanup(() => {
    cancelled = true;
    for (const stop of unsubscribers.splice(0)) stop();
  });

  return <>{props.children}</>;
}
