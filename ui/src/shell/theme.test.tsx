import { render } from "@solidjs/testing-library";
import { afterEach, describe, expect, it } from "vitest";
import { ThemeProvider, useTheme, type ThemeContextValue } from "./theme";

function fakeMedia(initial: boolean) {
  const listeners = new Set<(e: MediaQueryListEvent) => void>();
  const media = {
    matches: initial,
    addEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
  };
  window.matchMedia = (() => media) as unknown as typeof window.matchMedia;
  return {
    set(dark: boolean) {
      media.matches = dark;
      for (const l of listeners) l({ matches: dark } as MediaQueryListEvent);
    },
    listeners,
  };
}

function mount(storageKey?: string) {
  let ctx!: ThemeContextValue;
  const Probe = () => {
    ctx = useTheme();
    return null;
  };
  const result = render(() => (
    <ThemeProvider storageKey={storageKey}>
      <Probe />
    </ThemeProvider>
  ));
  return { ctx, ...result };
}

afterEach(() => {
  document.documentElement.className = "";
  localStorage.clear();
});

describe("ThemeProvider", () => {
  it("follows the system preference in system mode without any back-end call", () => {
    const media = fakeMedia(false);
    const { ctx, unmount } = mount();
    expect(ctx.mode()).toBe("system");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    media.set(true);
    expect(ctx.theme()).toBe("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    unmount();
    expect(media.listeners.size).toBe(0);
  });

  it("an explicit mode wins over the system preference", () => {
    const media = fakeMedia(true);
    const { ctx } = mount();
    ctx.setMode("light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    media.set(false);
    ctx.setMode("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    ctx.setMode("system");
    expect(ctx.theme()).toBe("light");
  });

  it("reads and writes local storage only with a storage key", () => {
    fakeMedia(false);
    localStorage.setItem("k", "dark");
    const keyed = mount("k");
    expect(keyed.ctx.mode()).toBe("dark");
    keyed.ctx.setMode("light");
    expect(localStorage.getItem("k")).toBe("light");
    keyed.unmount();
    localStorage.setItem("k", "purple");
    expect(mount("k").ctx.mode()).toBe("system");
    const plain = mount();
    plain.ctx.setMode("dark");
    expect(localStorage.length).toBe(1);
  });

  it("refuses the context outside the provider", () => {
    const Probe = () => {
      useTheme();
      return null;
    };
    expect(() => render(() => <Probe />)).toThrow("useTheme must be used within ThemeProvider.");
  });
});
