import { afterEach, describe, expect, it, vi } from "vitest";
import {
  BackendClient,
  closeWindow,
  currentWindowLabel,
  errorMessage,
  invokeCommand,
  openExternalLink,
  openSettings,
  settingsTargetFromQuery,
  subscribe,
  updateNeedsAttention,
  type UpdateStatusDto,
} from "./backend";

type Call = { command: string; args: Record<string, unknown> };

function installBridge(answer: (call: Call) => unknown) {
  const calls: Call[] = [];
  window.__VELDORN__ = {
    label: "database-42",
    invoke: async (command: string, args?: Record<string, unknown>) => {
      const call = { command, args: args ?? {} };
      calls.push(call);
      return answer(call);
    },
    listen: async (event: string) => {
      calls.push({ command: "listen", args: { event } });
      return 7;
    },
    unlisten: async (event: string, id: number) => {
      calls.push({ command: "unlisten", args: { event, id } });
    },
  };
  return calls;
}

afterEach(() => {
  delete window.__VELDORN__;
  vi.restoreAllMocks();
});

describe("errorMessage", () => {
  it.each([
    [{ code: "x", message: "Bad theme" }, "Bad theme"],
    [{ message: "" }, ""],
    [new Error("boom"), "boom"],
    ["plain string", "The backend command failed."],
    [{ message: 3 }, "The backend command failed."],
    [null, "The backend command failed."],
    [undefined, "The backend command failed."],
  ])("%j -> %j", (failure, message) => {
    expect(errorMessage(failure)).toBe(message);
  });
});

describe("outside the desktop shell", () => {
  it("rejects every client operation with the shell-unavailable error and sends nothing", async () => {
    const failure = await BackendClient.getSettings().catch((e: unknown) => e);
    expect(failure).not.toBeInstanceOf(Error);
    expect(failure).toMatchObject({ code: "shell-unavailable" });
    expect(errorMessage(failure)).toMatch(/not running inside the Vel Dorn desktop shell/);
    await expect(subscribe("settings-theme-changed", () => {})).rejects.toMatchObject({ code: "shell-unavailable" });
  });

  it("opens settings as false, closes nothing, and opens links in a new browsing context", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    expect(await openSettings("update")).toBe(false);
    await expect(closeWindow()).resolves.toBeUndefined();
    expect(await openExternalLink("https://example.org")).toBe(false);
    expect(open).toHaveBeenCalledWith("https://example.org", "_blank", "noopener,noreferrer");
    expect(currentWindowLabel()).toBe("settings");
  });
});

describe("inside the desktop shell", () => {
  it("sends camel-case arguments and leaves absent values out", async () => {
    const calls = installBridge(() => ({ ok: true }));
    await BackendClient.setWindowZoom("settings", 125);
    await invokeCommand("x", { a: 1, b: undefined, c: null });
    await openSettings();
    await openSettings("update");
    expect(calls).toEqual([
      { command: "set_window_zoom", args: { windowLabel: "settings", zoomPercent: 125 } },
      { command: "x", args: { a: 1, c: null } },
      { command: "open_settings_window", args: {} },
      { command: "open_settings_window", args: { target: "update" } },
    ]);
    expect(currentWindowLabel()).toBe("database-42");
  });

  it("treats any pending target other than update as none", async () => {
    for (const [answer, expected] of [
      ["update", "update"],
      ["other", null],
      [null, null],
      [42, null],
    ] as const) {
      installBridge(() => answer);
      expect(await BackendClient.takeSettingsWindowTarget()).toBe(expected);
    }
  });

  it("passes a command's error object through unchanged", async () => {
    const error = { code: "invalid-input", message: "Theme must be one of system, light, or dark.", field: "theme" };
    installBridge(() => {
      throw error;
    });
    await expect(BackendClient.setTheme("dark")).rejects.toBe(error);
  });

  it("closes through the window module and opens links through the opener module", async () => {
    const calls = installBridge(() => null);
    await closeWindow();
    expect(await openExternalLink("mailto:a@b.c")).toBe(true);
    expect(calls).toEqual([
      { command: "window:close", args: {} },
      { command: "opener:open_url", args: { url: "mailto:a@b.c" } },
    ]);
  });

  it("subscribes and stops listening", async () => {
    const calls = installBridge(() => null);
    const stop = await subscribe("update-status-changed", () => {});
    stop();
    await Promise.resolve();
    expect(calls).toEqual([
      { command: "listen", args: { event: "update-status-changed" } },
      { command: "unlisten", args: { event: "update-status-changed", id: 7 } },
    ]);
  });
});

describe("query and status helpers", () => {
  it.each([
    ["?view=settings&target=update", "update"],
    ["?target=Update", null],
    ["?view=settings", null],
    ["", null],
  ])("settings target of %j is %j", (search, target) => {
    expect(settingsTargetFromQuery(search)).toBe(target);
  });

  it("needs attention only for available, downloaded and restart-required", () => {
    const states = ["unavailable", "current", "available", "downloading", "downloaded", "installing", "failed", "restart-required"];
    const needs = states.filter((state) => updateNeedsAttention({ state } as UpdateStatusDto));
    expect(needs).toEqual(["available", "downloaded", "restart-required"]);
    expect(updateNeedsAttention(null)).toBe(false);
    expect(updateNeedsAttention(undefined)).toBe(false);
  });
});
