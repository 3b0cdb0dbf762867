import { cleanup, render, screen } from "@solidjs/testing-library";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "./app";
import { pickView } from "./view-router";

window.matchMedia = (() => ({ matches: false, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;

describe("pickView", () => {
  it.each([
    ["", { view: "connections" }],
    ["?view=unknown", { view: "connections" }],
    ["?view=connections", { view: "connections" }],
    ["?view=settings&target=update", { view: "settings" }],
    ["?view=database&session_id=s1&connection=c1", { view: "database", sessionId: "s1", connectionId: "c1" }],
    ["?view=database&sessionId=b&session=a", { view: "database", sessionId: "a", connectionId: undefined }],
    ["?view=database&connection=z&connectionId=y&connection_id=x", { view: "database", sessionId: undefined, connectionId: "x" }],
    ["?view=database&session=a%20b", { view: "database", sessionId: "a b", connectionId: undefined }],
    ["?view=database", { view: "database", sessionId: undefined, connectionId: undefined }],
  ])("%j", (search, expected) => {
    expect(pickView(search)).toEqual(expected);
  });
});

describe("the page's view", () => {
  afterEach(() => {
    cleanup();
    window.history.replaceState(null, "", "/");
  });

  // The views other than the connection manager arrive with their own script; each must still
  // show in its window.
  it.each([
    ["?view=connections", "Connection manager window"],
    ["?view=settings", "Settings window"],
    ["?view=database&session=s1&connection=c1", "Database session status"],
  ])("%s shows its view", async (search, label) => {
    window.history.replaceState(null, "", `/index.html${search}`);
    render(() => App());
    expect(await screen.findByRole("region", { name: label }, { timeout: 10000 })).toBeTruthy();
  });
});
