// Theme mode and active theme of the page. The page root carries the class "dark" exactly when the
// active theme is dark; with mode "system" the active theme follows the operating system.
import { createContext, createEffect, createSignal, onCleanup, useContext, type JSX } from "solid-js";
import type { ThemeMode } from "../lib/backend";

export type ActiveTheme = "light" | "dark";

export interface ThemeContextValue {
  mode: () => ThemeMode;
  theme: () => ActiveTheme;
  setMode: (mode: ThemeMode) => void;
}

const ThemeContext = createContext<ThemeContextValue>();
const QUERY = "(prefers-color-scheme: dark)";

function isMode(value: unknown): value is ThemeMode {
  return value === "system" || value === "light" || value === "dark";
}

function systemPreference(): ActiveTheme {
  try {
    return window.matchMedia(QUERY).matches ? "dark" : "light";
  } catch {
    return "light";
  }
}

export function ThemeProvider(props: { storageKey?: string; children: JSX.Element }) {
  const initial = (): ThemeMode => {
    if (!props.storageKey) return "system";
    try {
      const stored = window.localStorage.getItem(props.storageKey);
      return isMode(stored) ? stored : "system";
    } catch {
      return "system";
    }
  };
  const [mode, setModeSignal] = createSignal<ThemeMode>(initial());
  const [system, setSystem] = createSignal<ActiveTheme>(systemPreference());

  let media: MediaQueryList | undefined;
  try {
    media = window.matchMedia(QUERY);
  } catch {
    media = undefined;
  }
  if (media) {
    const onChange = (e: MediaQueryListEvent) => setSystem(e.matches ? "dark" : "light");
    setSystem(media.matches ? "dark" : "light");
    media.addEventListener("change", onChange);
    onCleanup(() => media?.removeEventListener("change", onChange));
  }

  const theme = (): ActiveTheme => {
    const m = mode();
    return m === "system" ? system() : m;
  };
  createEffect(() => {
    document.documentElement.classList.toggle("dark", theme() === "dark");
  });

  const setMode = (next: ThemeMode) => {
    if (!isMode(next)) return;
    setModeSignal(next);
    if (props.storageKey) {
      try {
        window.localStorage.setItem(props.storageKey, next);
      } catch {
        // storage unavailable: the mode still applies to this page
      }
    }
  };

  return <ThemeContext.Provider value={{ mode, theme, setMode }}>{props.children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const ctx = useContext(ThemeContext);
  if (!ctx) throw new Error("useTheme must be used within ThemeProvider.");
  return ctx;
}
