import { render, waitFor } from "@solidjs/testing-library";
import { afterEach, describe, expect, it } from "vitest";
import type { ShellEvent } from "../lib/ipc";
import { SettingsBridge } from "./settings-bridge";
import { ThemeProvider, useTheme, type ThemeContextValue } from "./theme";

window.matchMedia = (() => ({ matches: false, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;

function installBridge(options: { settings?: unknown; failListen?: boolean }) {
  const calls: Array<[string, unknown]> = [];
  const handlers = new Map<number, (e: ShellEvent) => void>();
  let next = 1;
  window.__VELDORN__ = {
    label: "settings",
    invoke: async (command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      if (command === "get_settings") {
        if (options.settings === undefined) throw { code: "persistence-error", message: "x" };
        return options.settings;
      }
      return {};
    },
    listen: async (event: string, handler: (e: ShellEvent) => void) => {
      calls.push(["listen", event]);
      if (options.failListen) throw "no";
      const id = next++;
      handlers.set(id, handler);
      return id;
    },
    unlisten: async (event: string, id: number) => {
      calls.push(["unlisten", event]);
      handlers.delete(id);
    },
  };
  return { calls, handlers };
}

function mount() {
  let ctx!: ThemeContextValue;
  const Probe = () => {
    ctx = useTheme();
    return null;
  };
  const r = render(() => (
    <ThemeProvider>
      <SettingsBridge>
        <Probe />
      </SettingsBridge>
    </ThemeProvider>
  ));
  return { ctx: () => ctx, ...r };
}

afterEach(() => {
  delete window.__VELDORN__;
  document.documentElement.className = "";
});

describe("SettingsBridge", () => {
  it("applies the stored theme, asks for the stored zoom, and follows theme and language events", async () => {
    const { calls, handlers } = installBridge({ settings: { theme: "dark", language: "en", zoom_percent: 125 } });
    const { ctx, unmount } = mount();
    await waitFor(() => expect(calls).toContainEqual(["set_window_zoom", { windowLabel: "settings", zoomPercent: 125 }]));
    expect(ctx().mode()).toBe("dark");
    await waitFor(() => expect(handlers.size).toBe(2));
    expect(calls.filter((c) => c[0] === "listen")).toEqual([
      ["listen", "settings-theme-changed"],
      ["listen", "settings-language-changed"],
    ]);
    for (const handler of handlers.values()) {
      handler({ event: "settings-language-changed", id: 2, payload: { theme: "light", language: "en", zoom_percent: 100 } });
      break;
    }
    expect(ctx().mode()).toBe("light");
    [...handlers.values()][1]({ event: "settings-language-changed", id: 2, payload: { theme: "dark", language: "en", zoom_percent: 100 } });
    expect(ctx().mode()).toBe("dark");
    unmount();
    await waitFor(() => expect(handlers.size).toBe(0));
  });

  it("leaves the window in system mode when settings cannot be read, and stops after a failed subscription", async () => {
    const { calls } = installBridge({ failListen: true });
    const { ctx } = mount();
    await waitFor(() => expect(calls.map((c) => c[0])).toContain("listen"));
    await new Promise((r) => setTimeout(r, 10));
    expect(ctx().mode()).toBe("system");
    expect(calls.filter((c) => c[0] === "listen")).toEqual([["listen", "settings-theme-changed"]]);
    expect(calls.map((c) => c[0])).not.toContain("set_window_zoom");
  });

  it("does nothing outside the shell", () => {
    const { ctx } = mount();
    expect(ctx().mode()).toBe("system");
  });
});
