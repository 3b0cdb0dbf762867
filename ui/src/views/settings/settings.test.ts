import { createRoot } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BackendClient, subscribe, type ThemeMode } from "../../lib/backend";
import { createFakeBackend, type FakeBackendOptions } from "../../lib/fake-backend";
import { createSettingsController } from "./controller";
import { buildInfo, canZoomDown, canZoomUp, rowStateOf, updateDetailLine, updateRow, zoomDown, zoomUp } from "./model";

describe("zoom steps", () => {
  it.each([
    [75, 75, 85, false, true],
    [85, 75, 95, true, true],
    [100, 90, 110, true, true],
    [145, 135, 150, true, true],
    [150, 140, 150, true, false],
  ])("at %i: down %i, up %i, can down %j, can up %j", (at, down, up, canDown, canUp) => {
    expect([zoomDown(at), zoomUp(at), canZoomDown(at), canZoomUp(at)]).toEqual([down, up, canDown, canUp]);
  });
});

describe("update row", () => {
  it.each([
    ["checking", "1.2", null, "Checking for updates", "Vel Dorn is checking the update service.", "Checking", "none", "secondary"],
    ["available", "1.2", null, "Update available", "Vel Dorn 1.2 is available to download.", "Download Update", "download", "outline"],
    ["available", null, null, "Update available", "A Vel Dorn update is available to download.", "Download Update", "download", "outline"],
    ["downloading", "1.2", null, "Downloading update", "Downloading Vel Dorn 1.2.", "Downloading", "none", "secondary"],
    ["downloading", "", null, "Downloading update", "Downloading the latest Vel Dorn update.", "Downloading", "none", "secondary"],
    ["downloaded", "1.2", null, "Update ready to apply", "Vel Dorn 1.2 is downloaded and waiting.", "Apply Update", "install", "outline"],
    ["downloaded", null, null, "Update ready to apply", "The latest Vel Dorn update is downloaded and waiting.", "Apply Update", "install", "outline"],
    ["installing", null, null, "Installing update", "The current database windows stay open until restart is required.", "Installing", "none", "secondary"],
    ["restart-required", null, "x", "Restart required", "The update is ready. Restart Vel Dorn when you are ready to relaunch.", "Restart Required", "none", "secondary"],
    ["current", null, "x", "Vel Dorn is up to date", "No update is available for this build.", "Check Again", "check", "secondary"],
    ["unavailable", null, "Not configured.", "Updates unavailable", "Not configured.", "Check Again", "check", "secondary"],
    ["unavailable", null, null, "Updates unavailable", "Vel Dorn updates are not configured for this build.", "Check Again", "check", "secondary"],
    ["error", null, "Boom.", "Update failed", "Boom.", "Check Again", "check", "outline"],
    ["error", null, "", "Update failed", "The updater could not complete the requested action.", "Check Again", "check", "outline"],
  ] as const)("%s (version %j, message %j)", (state, version, message, title, description, button, action, variant) => {
    const row = updateRow(state, version, message);
    expect([row.title, row.description, row.button, row.action, row.enabled, row.variant]).toEqual([
      title,
      description,
      button,
      action,
      action !== "none",
      variant,
    ]);
  });

  it("maps back-end states to row states", () => {
    expect(["failed", "restart-required", "installing", "unavailable", "weird"].map(rowStateOf)).toEqual([
      "error",
      "restart-required",
      "installing",
      "unavailable",
      "error",
    ]);
    expect(updateDetailLine({ pub_date: "2026-08-01", notes: "Fixes" })).toBe("2026-08-01 · Fixes");
    expect(updateDetailLine({ pub_date: null, notes: "Fixes" })).toBe("Fixes");
    expect(updateDetailLine({ pub_date: null, notes: null })).toBeUndefined();
  });
});

describe("version line", () => {
  it.each([
    [{ version: "0.6.0", release_date: "2026-07-28", build_metadata: "b" }, { version: "v0.6.0", release: "2026-07-28", unavailable: false }],
    [{ version: "v1.0", release_date: null, build_metadata: "nightly" }, { version: "v1.0", release: "nightly", unavailable: false }],
    [{ version: "1", release_date: null, build_metadata: null }, { version: "v1", release: "Build metadata unavailable", unavailable: true }],
  ])("%j", (info, expected) => {
    expect(buildInfo(info)).toEqual(expected);
  });
});

function setup(options: FakeBackendOptions = {}, initialTarget: "update" | null = null) {
  const fake = createFakeBackend({ label: "settings", ...options });
  window.__VELDORN__ = fake;
  const modes: ThemeMode[] = [];
  let dispose!: () => void;
  const c = createRoot((d) => {
    dispose = d;
    return createSettingsController({
      client: BackendClient,
      setThemeMode: (m) => modes.push(m),
      subscribe,
      windowLabel: () => "settings",
      initialTarget,
    });
  });
  return { fake, c, modes, dispose: () => dispose() };
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(0);
};

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__VELDORN__;
});

describe("settings controller", () => {
  it("starts from the stored settings, checks for updates and subscribes in order", async () => {
    const { c, fake, modes } = setup({
      settings: { theme: "dark", language: "en", zoom_percent: 120 },
      checkResults: [{ state: "available", available_version: "0.7.0" }],
    });
    await c.start();
    expect(modes).toEqual(["dark"]);
    expect([c.zoom(), c.version(), c.release(), c.buildUnavailable()]).toEqual([120, "v0.6.0", "2026-07-28", false]);
    expect(c.rowState()).toBe("available");
    const names = fake.calls.map((x) => (x.command === "listen" ? `listen ${x.args.event}` : x.command));
    const events = ["listen update-status-changed", "listen settings-target-requested", "take_settings_window_target"];
    expect(names.filter((n) => events.includes(n))).toEqual(events);
    expect(names.filter((n) => !events.includes(n))).toEqual(["get_settings", "get_app_info", "get_update_status", "check_for_update"]);
  });

  it.each([
    ["downloaded", false, "Apply Update"],
    ["installing", false, "Installing"],
    ["restart-required", false, "Restart Required"],
    ["current", true, "Check Again"],
  ])("a %s status at start checks for updates: %j", async (state, checks, button) => {
    const { c, fake } = setup({ updateStatus: { state } });
    await c.start();
    expect(fake.commandCalls("check_for_update").length > 0).toBe(checks);
    expect(updateRow(c.rowState(), null, c.updateMessage()).button).toBe(button);
  });

  it("an unreadable status and a failed load still check, keeping the defaults", async () => {
    const { c, fake } = setup();
    fake.override("get_update_status", () => {
      throw { code: "io-error", message: "nope" };
    });
    fake.override("get_app_info", () => {
      throw { code: "io-error", message: "Settings store is unreadable." };
    });
    await c.start();
    expect([c.loadError(), c.zoom(), c.language(), c.buildUnavailable()]).toEqual(["Settings store is unreadable.", 100, "en", true]);
    expect(fake.commandCalls("check_for_update")).toHaveLength(1);
  });

  it("a failed theme change keeps the chosen theme on this page and shows the error", async () => {
    const { c, fake, modes } = setup();
    await c.chooseTheme("light");
    expect([modes, c.appearanceError(), fake.settings.theme]).toEqual([["light", "light"], undefined, "light"]);
    fake.override("set_theme", () => {
      throw { code: "persistence-error", message: "read-only store" };
    });
    await c.chooseTheme("dark");
    expect([modes.at(-1), c.appearanceError()]).toEqual(["dark", "read-only store"]);
  });

  it.each([
    [145, "up", 150, undefined],
    [85, "down", 75, undefined],
    [100, "up", 110, "Window zoom must be between 75% and 150%."],
  ] as const)("zoom from %i %s asks for %i", async (start, direction, asked, error) => {
    const { c, fake } = setup({ settings: { theme: "system", language: "en", zoom_percent: start } });
    await c.start();
    if (error) fake.override("set_window_zoom", () => { throw { code: "invalid-input", message: error }; });
    await (direction === "up" ? c.increaseZoom() : c.decreaseZoom());
    expect(fake.commandCalls("set_window_zoom").at(-1)?.args).toEqual({ windowLabel: "settings", zoomPercent: asked });
    expect([c.zoom(), c.zoomError()]).toEqual([asked, error]);
  });

  it("downloads with periodic status reads that stop when the download ends, then installs", async () => {
    const { c, fake } = setup({ updateStatus: { state: "available", available_version: "0.7.0" } });
    let finish!: (v: unknown) => void;
    fake.override("download_update", () => new Promise((r) => (finish = r)));
    fake.override("get_update_status", () => ({ ...fake.updateStatus, state: "downloading", progress_percent: 40 }));
    const done = c.download();
    expect(c.rowState()).toBe("downloading");
    await vi.advanceTimersByTimeAsync(760);
    expect(fake.commandCalls("get_update_status")).toHaveLength(3);
    expect(c.currentStatus()?.progress_percent).toBe(40);
    finish({ ...fake.updateStatus, state: "downloaded", progress_percent: 100 });
    await done;
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.commandCalls("get_update_status")).toHaveLength(3);
    expect(c.rowState()).toBe("downloaded");
    fake.override("install_update", () => ({ state: "restart-required", version: "0.7.0", message: "Update installed. Restart Vel Dorn to finish.", notes: "n", pub_date: null }));
    await c.install();
    expect([c.rowState(), c.updateMessage(), c.currentStatus()?.state, c.currentStatus()?.notes]).toEqual([
      "restart-required",
      "Update installed. Restart Vel Dorn to finish.",
      "restart-required",
      "n",
    ]);
  });

  it("a status read still in flight when the download ends does not move the row back", async () => {
    const { c, fake } = setup({ updateStatus: { state: "available" } });
    let finish!: (v: unknown) => void;
    let answerPoll!: (v: unknown) => void;
    fake.override("download_update", () => new Promise((r) => (finish = r)));
    fake.override("get_update_status", () => new Promise((r) => (answerPoll = r)));
    const done = c.download();
    await vi.advanceTimersByTimeAsync(260);
    finish({ ...fake.updateStatus, state: "downloaded" });
    await done;
    answerPoll({ ...fake.updateStatus, state: "downloading", progress_percent: 10 });
    await settle();
    expect(c.rowState()).toBe("downloaded");
  });

  it.each([
    ["install without a download fails with the back end's message", {}, "error", "Download an update before applying it."],
    ["an unavailable install result shows unavailable", { installResult: { state: "unavailable", version: null, message: "The updater is not configured.", notes: null, pub_date: null } }, "unavailable", "The updater is not configured."],
  ])("%s", async (_, options, state, message) => {
    const { c } = setup({ updateStatus: { state: "current" }, ...options });
    await c.install();
    expect([c.rowState(), c.updateMessage()]).toEqual([state, message]);
    expect(updateRow(c.rowState(), null, c.updateMessage()).button).toBe("Check Again");
  });

  it("status events move the row; target requests count each time and clear the pending target", async () => {
    const { c, fake } = setup({ pendingTarget: "update" });
    await c.start();
    expect([c.target(), c.targetRequests()]).toEqual(["update", 1]);
    fake.emit("update-status-changed", { ...fake.updateStatus, state: "failed", message: "Signature mismatch." });
    expect([c.rowState(), c.updateMessage()]).toEqual(["error", "Signature mismatch."]);
    const takes = fake.commandCalls("take_settings_window_target").length;
    fake.emit("settings-target-requested", { target: "update" });
    fake.emit("settings-target-requested", { target: "update" });
    fake.emit("settings-target-requested", { target: "elsewhere" });
    expect(c.targetRequests()).toBe(3);
    expect(fake.commandCalls("take_settings_window_target")).toHaveLength(takes + 2);
  });

  it("ends its subscriptions when the page closes, also those that complete afterwards", async () => {
    const { c, fake, dispose } = setup();
    await c.start();
    expect(fake.listenerCount("update-status-changed")).toBe(1);
    dispose();
    expect(fake.listenerCount("update-status-changed") + fake.listenerCount("settings-target-requested")).toBe(0);
    const late = setup();
    const started = late.c.start();
    late.dispose();
    await started;
    expect(late.fake.listenerCount("update-status-changed") + late.fake.listenerCount("settings-target-requested")).toBe(0);
  });
});
