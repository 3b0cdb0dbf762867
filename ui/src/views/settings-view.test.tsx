import { cleanup, fireEvent, render, screen, waitFor } from "@solidjs/testing-library";
import { afterEach, describe, expect, it } from "vitest";
import { createFakeBackend, type FakeBackendOptions } from "../lib/fake-backend";
import { ThemeProvider } from "../shell/theme";
import { SettingsView } from "./settings-view";

window.matchMedia = (() => ({ matches: false, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;

function mount(options: FakeBackendOptions = {}, search = "?view=settings") {
  const fake = createFakeBackend({ label: "settings", ...options });
  window.__VELDORN__ = fake;
  const r = render(() => (
    <ThemeProvider>
      <SettingsView search={search} />
    </ThemeProvider>
  ));
  return { fake, ...r };
}

afterEach(() => {
  cleanup();
  delete window.__VELDORN__;
  document.documentElement.className = "";
});

describe("settings view", () => {
  it("shows the stored zoom and theme, and disables zoom buttons at the limits", async () => {
    const { fake } = mount({ settings: { theme: "dark", language: "en", zoom_percent: 140 } });
    await waitFor(() => expect(screen.getByTestId("current-zoom").textContent).toBe("140%"));
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(screen.getByLabelText("Dark appearance").getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByLabelText("Increase zoom"));
    await waitFor(() => expect(screen.getByTestId("current-zoom").textContent).toBe("150%"));
    expect((screen.getByLabelText("Increase zoom") as HTMLButtonElement).disabled).toBe(true);
    expect(fake.commandCalls("set_window_zoom").at(-1)?.args).toEqual({ windowLabel: "settings", zoomPercent: 150 });
    expect(screen.getByTestId("version-line").textContent).toBe("Vel Dornv0.6.02026-07-28");
  });

  it("choosing an appearance applies it at once and stores it", async () => {
    const { fake } = mount();
    await screen.findByText("Vel Dorn is up to date");
    fireEvent.click(screen.getByLabelText("Light appearance"));
    await waitFor(() => expect(fake.commandCalls("set_theme")).toEqual([{ command: "set_theme", args: { theme: "light" } }]));
    expect(screen.getByLabelText("Light appearance").getAttribute("aria-pressed")).toBe("true");
  });

  it("a target of update focuses the update row, and again on each request", async () => {
    const { fake } = mount({}, "?view=settings&target=update");
    const row = await screen.findByTestId("update-row");
    await waitFor(() => expect(document.activeElement).toBe(row));
    (document.activeElement as HTMLElement).blur();
    await waitFor(() => expect(fake.listenerCount("settings-target-requested")).toBe(1));
    fake.emit("settings-target-requested", { target: "update" });
    await waitFor(() => expect(document.activeElement).toBe(row));
  });

  it("a failed status record shows the failure with Check Again", async () => {
    mount({ updateStatus: { state: "downloaded" }, installResult: { state: "failed", version: null, message: "Disk full.", notes: null, pub_date: null } });
    fireEvent.click(await screen.findByText("Apply Update"));
    expect(await screen.findByText("Update failed")).toBeTruthy();
    expect(screen.getByText("Disk full.")).toBeTruthy();
    expect(screen.getByText("Install failed")).toBeTruthy();
    expect(screen.getByTestId("update-action").textContent).toBe("Check Again");
  });

  it("outside the shell it shows the load error and the unavailable version line", async () => {
    render(() => (
      <ThemeProvider>
        <SettingsView search="" />
      </ThemeProvider>
    ));
    expect(await screen.findByText("Settings failed to load")).toBeTruthy();
    expect(screen.getByTestId("version-line").textContent).toBe("Vel DornVersion unavailableBuild metadata unavailable");
    expect(await screen.findByText("Update failed")).toBeTruthy();
  });
});
