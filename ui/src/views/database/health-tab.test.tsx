import { cleanup, fireEvent, render, screen, waitFor } from "@solidjs/testing-library";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { chinookDatabase, createFakeBackend, type FakeBackend } from "../../lib/fake-backend";
import { fakeHealthCommands } from "../../lib/fake-health";
import { createDatabaseClient } from "./client";
import { Workspace } from "./workspace";
import { buildWorkspaceModel, type DatabaseWindowBootstrap } from "./workspace-model";
import { giveElementsASize } from "./test-layout";
import { healthTab } from "./tab-state";

let fake: FakeBackend;
beforeAll(() => giveElementsASize());
afterEach(() => {
  cleanup();
  delete window.__VELDORN__;
});

async function mount(options: { withHealthTab?: boolean; sessionId?: string } = {}) {
  fake = createFakeBackend({ database: chinookDatabase(), health: fakeHealthCommands({ now: () => 1_700_000_000_000 }) });
  window.__VELDORN__ = fake;
  const bootstrap = (await fake.invoke("hydrate_database_window", { sessionId: "s-chinook" })) as DatabaseWindowBootstrap;
  const model = buildWorkspaceModel(bootstrap, []);
  if (options.withHealthTab) model.tabs = [healthTab()];
  render(() => <Workspace model={model} sessionId={options.sessionId ?? "s-chinook"} api={createDatabaseClient()} />);
  await screen.findByRole("button", { name: "Artist" });
  return { snapshots: () => fake.commandCalls("get_database_health_snapshot") };
}

async function openFromTools() {
  fireEvent.keyDown(screen.getByRole("button", { name: "Database tools" }), { key: "Enter" });
  fireEvent.keyDown(await screen.findByRole("menuitem", { name: "Database Health" }), { key: "Enter" });
}

describe("health tab", () => {
  it("loads nothing until opened; the tools menu opens one health tab with the panel and its snapshot", async () => {
    const t = await mount();
    expect(t.snapshots()).toHaveLength(0);
    await openFromTools();
    expect(await screen.findByRole("group", { name: /^Database file: 1\.5 MiB/ })).toBeTruthy();
    expect(screen.getByRole("tab", { name: "Database Health" }).getAttribute("aria-selected")).toBe("true");
    expect(t.snapshots()[0].args).toEqual({ sessionId: "s-chinook" });
    expect(t.snapshots()).toHaveLength(1);
    // Opening it again keeps one tab and refreshes the snapshot.
    fireEvent.click(screen.getByRole("button", { name: "Artist" }));
    await openFromTools();
    await waitFor(() => expect(t.snapshots()).toHaveLength(2));
    expect(document.querySelectorAll("[data-tab-id='database-health']")).toHaveLength(1);
    // Closing the tab leaves the workspace without it.
    fireEvent.click(screen.getByRole("button", { name: "Close Database Health", hidden: true }));
    expect(document.querySelector("#database-health-panel")).toBeNull();
    expect(document.querySelectorAll("[data-tab-id='database-health']")).toHaveLength(0);
  });

  it("a model that already holds the health tab shows the panel at once; checks go through the window's client", async () => {
    const t = await mount({ withHealthTab: true });
    await screen.findByRole("group", { name: /^Database file/ });
    expect(t.snapshots()).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Quick check" }));
    await waitFor(() => expect(fake.commandCalls("run_database_integrity_check")).toHaveLength(1));
    expect(fake.commandCalls("run_database_integrity_check")[0].args).toEqual({ request: { sessionId: "s-chinook", checkKind: "quick" } });
  });

  it("without a back end the tools menu offers no health tab", async () => {
    fake = createFakeBackend({ database: chinookDatabase() });
    const bootstrap = (await fake.invoke("hydrate_database_window", { sessionId: "s-chinook" })) as DatabaseWindowBootstrap;
    render(() => <Workspace model={buildWorkspaceModel(bootstrap, [])} />);
    await screen.findByRole("button", { name: "Artist" });
    expect(screen.queryByRole("button", { name: "Database tools" })).toBeNull();
  });
});
