import { cleanup, fireEvent, render, screen, waitFor, within } from "@solidjs/testing-library";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { chinookDatabase, createFakeBackend, type FakeBackend } from "../lib/fake-backend";
import { DatabaseWindowView, urlWithSession } from "./database-window-view";
import { createDatabaseClient } from "./database/client";
import { giveElementsASize } from "./database/test-layout";

let fake: FakeBackend;
function install(options: Parameters<typeof createFakeBackend>[0] = {}) {
  fake = createFakeBackend({ database: chinookDatabase(), ...options });
  window.__VELDORN__ = fake;
  return fake;
}

// A clock that moves only when the view waits between recovery attempts.
function fakeClock() {
  let t = 0;
  return { now: () => t, sleep: async (ms: number) => void (t += ms) };
}

beforeAll(() => giveElementsASize());
afterEach(() => {
  cleanup();
  delete window.__VELDORN__;
  window.history.replaceState(null, "", "/");
});

const errorText = () => screen.getByTestId("database-session-error").textContent;

describe("database window root", () => {
  it("hydrates the session, loads saved queries and shows the workspace", async () => {
    install();
    render(() => <DatabaseWindowView sessionId=" s-chinook " />);
    expect(screen.getByText("Loading Session s-chinook...")).toBeTruthy();
    await screen.findByRole("region", { name: "Database view window" });
    expect(fake.commandCalls("hydrate_database_window")[0].args).toEqual({ sessionId: "s-chinook" });
    expect(fake.commandCalls("list_saved_sql_queries")[0].args).toEqual({ connectionId: "c-chinook" });
    expect(new URL(window.location.href).searchParams.get("session")).toBe("s-chinook");
    expect(new URL(window.location.href).searchParams.get("connection_id")).toBe("c-chinook");
    expect(screen.getByText("No open tabs")).toBeTruthy();
  });

  it("says when the URL has no session id, and Retry does nothing", async () => {
    install();
    render(() => <DatabaseWindowView />);
    expect(errorText()).toBe("This database window is missing its session id.");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(fake.calls).toHaveLength(1); // the update-status subscription only
  });

  it("shows the not-found message when the session is gone and the URL names no connection", async () => {
    install();
    render(() => <DatabaseWindowView sessionId="s-gone" />);
    await waitFor(() => expect(errorText()).toBe("database session not found"));
    expect(fake.commandCalls("recover_database_window_session")).toHaveLength(0);
  });

  it("Retry hydrates again after a failure", async () => {
    install();
    let failures = 1;
    fake.override("hydrate_database_window", (args) => {
      if (failures-- > 0) throw { code: "io", message: "disk I/O error" };
      fake.override("hydrate_database_window", undefined);
      return fake.invoke("hydrate_database_window", args);
    });
    render(() => <DatabaseWindowView sessionId="s-chinook" />);
    await waitFor(() => expect(errorText()).toBe("disk I/O error"));
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await screen.findByRole("region", { name: "Database view window" });
  });

  it("recovers only from not-found; any other hydration failure is final", async () => {
    install();
    fake.override("hydrate_database_window", () => {
      throw { code: "io", message: "disk I/O error" };
    });
    render(() => <DatabaseWindowView sessionId="s-chinook" connectionId="c-chinook" />);
    await waitFor(() => expect(errorText()).toBe("disk I/O error"));
    expect(fake.commandCalls("recover_database_window_session")).toHaveLength(0);
  });

  it("recovers a new session for the connection, then carries it in the URL", async () => {
    install();
    let attempts = 0;
    fake.override("recover_database_window_session", (args) => {
      attempts++;
      if (attempts < 3) throw { code: "busy", message: `attempt ${attempts} failed` };
      expect(args).toEqual({ connectionId: "c-chinook" });
      return fake.invoke("hydrate_database_window", { sessionId: "s-chinook" });
    });
    const clock = fakeClock();
    render(() => <DatabaseWindowView sessionId="s-old" connectionId="c-chinook" now={clock.now} sleep={clock.sleep} />);
    expect(screen.getByText("Loading Connection c-chinook...")).toBeTruthy();
    await screen.findByRole("region", { name: "Database view window" });
    expect(attempts).toBe(3);
    expect(new URL(window.location.href).searchParams.get("session")).toBe("s-chinook");
    expect(fake.commandCalls("hydrate_database_window").filter((c) => c.args.sessionId === "s-chinook")).toHaveLength(1);
  });

  it("gives up after five seconds with the last recovery error", async () => {
    install();
    let attempts = 0;
    fake.override("recover_database_window_session", () => {
      attempts++;
      throw { code: "validation-error", message: `attempt ${attempts}: Connection validation failed.` };
    });
    const clock = fakeClock();
    render(() => <DatabaseWindowView sessionId="s-old" connectionId="c-chinook" now={clock.now} sleep={clock.sleep} />);
    await waitFor(() => expect(errorText()).toMatch(/^attempt \d+: Connection validation failed\.$/));
    expect(attempts).toBe(Math.floor(5000 / 300) + 1);
    expect(errorText()).toBe(`attempt ${attempts}: Connection validation failed.`);
  });

  it("follows suspend and resume only for its own session", async () => {
    install();
    render(() => <DatabaseWindowView sessionId="s-chinook" />);
    await screen.findByRole("region", { name: "Database view window" });
    await waitFor(() => expect(fake.listenerCount("blob-media-window-resumed")).toBe(1));
    const samples = () => fake.commandCalls("record_database_health_sample").length;
    const before = samples();
    fake.emit("blob-media-window-suspended", { session_id: "s-other" });
    fake.emit("blob-media-window-suspended", { session_id: "  s-chinook " });
    // sampling stops while suspended; a resume within a minute of the last sample records none at
    // once, and one more than a minute later records at once
    fake.emit("blob-media-window-resumed", { session_id: "s-chinook" });
    await new Promise((r) => setTimeout(r, 20));
    expect(samples()).toBe(before);
    fake.emit("blob-media-window-suspended", { session_id: "s-chinook" });
    vi.setSystemTime(Date.now() + 61_000);
    fake.emit("blob-media-window-resumed", { session_id: "s-chinook" });
    await waitFor(() => expect(samples()).toBe(before + 1));
    vi.useRealTimers();
    cleanup();
    expect(fake.listenerCount("blob-media-window-suspended")).toBe(0);
    expect(fake.listenerCount("blob-media-window-resumed")).toBe(0);
  });

  it("closes its session once when the page is hidden and unloaded", async () => {
    install();
    render(() => <DatabaseWindowView sessionId="s-chinook" />);
    await screen.findByRole("region", { name: "Database view window" });
    window.dispatchEvent(new Event("pagehide"));
    window.dispatchEvent(new Event("beforeunload"));
    await waitFor(() => expect(fake.commandCalls("close_database_session")).toHaveLength(1));
    expect(fake.commandCalls("close_database_session")[0].args).toEqual({ sessionId: "s-chinook" });
  });

  it("tries the close again after a failure", async () => {
    install();
    let fail = true;
    fake.override("close_database_session", () => {
      if (fail) throw { code: "io", message: "nope" };
      return { closed: true };
    });
    render(() => <DatabaseWindowView sessionId="s-chinook" />);
    await screen.findByRole("region", { name: "Database view window" });
    window.dispatchEvent(new Event("pagehide"));
    await waitFor(() => expect(fake.commandCalls("close_database_session")).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 0));
    fail = false;
    window.dispatchEvent(new Event("beforeunload"));
    await waitFor(() => expect(fake.commandCalls("close_database_session")).toHaveLength(2));
  });

  it("an update event that arrives before the first answer wins over it", async () => {
    install({ updateStatus: { state: "current" } });
    let answer!: (v: unknown) => void;
    fake.override("get_update_status", () => new Promise((r) => (answer = r)));
    render(() => <DatabaseWindowView sessionId="s-chinook" />);
    await screen.findByRole("region", { name: "Database view window" });
    await waitFor(() => expect(fake.commandCalls("get_update_status")).toHaveLength(1));
    fake.emit("update-status-changed", { state: "downloaded", available_version: "0.7.0" });
    answer({ state: "current", available_version: null });
    await waitFor(() => expect(screen.getByRole("button", { name: "Update 0.7.0 ready to apply. Open Update settings." })).toBeTruthy());
  });

  it("outside the desktop shell every call fails with shell-unavailable", async () => {
    const client = createDatabaseClient();
    await expect(client.listSchema("s")).rejects.toMatchObject({ code: "shell-unavailable" });
    render(() => <DatabaseWindowView sessionId="s-1" />);
    await waitFor(() => expect(errorText()).toMatch(/not running inside the Vel Dorn desktop shell/));
  });

  it("rewrites only the session and connection in the URL", () => {
    expect(urlWithSession("http://h/index.html?view=database&session=a&connection=Name&x=1", "b", "c 1")).toBe(
      "http://h/index.html?view=database&session=b&connection=Name&x=1&connection_id=c+1",
    );
  });
});

describe("database client", () => {
  it.each([
    ["hydrateDatabaseWindow", ["s"], "hydrate_database_window", { sessionId: "s" }],
    ["recoverDatabaseWindowSession", ["c"], "recover_database_window_session", { connectionId: "c" }],
    ["getTableMetadata", ["s", { schema: "main", name: "t" }], "get_table_metadata", { sessionId: "s", table: { schema: "main", name: "t" } }],
    ["listSavedSqlQueries", ["c"], "list_saved_sql_queries", { connectionId: "c" }],
    ["openConnectionManagerWindow", [], "open_connection_manager_window", {}],
    ["openSettingsWindow", [], "open_settings_window", {}],
    ["openSettingsWindow", ["update"], "open_settings_window", { target: "update" }],
    ["dropTable", [{ sessionId: "s", table: { name: "t" } }], "drop_table", { request: { sessionId: "s", table: { name: "t" } } }],
    ["recordDatabaseHealthSample", ["s"], "record_database_health_sample", { sessionId: "s" }],
  ] as const)("%s sends %s", async (method, args, command, body) => {
    const calls: Array<[string, unknown]> = [];
    window.__VELDORN__ = { label: "database-s", invoke: async (c, a) => void calls.push([c, a]), listen: async () => 1, unlisten: async () => undefined };
    const client = createDatabaseClient() as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>;
    await client[method](...args);
    expect(calls).toEqual([[command, body]]);
  });
});

describe("workspace tabs", () => {
  async function ready() {
    install();
    render(() => <DatabaseWindowView sessionId="s-chinook" />);
    await screen.findByRole("button", { name: "Artist" });
  }
  const tabNames = () => screen.queryAllByRole("tab").map((t) => t.textContent);
  const activeName = () => screen.queryAllByRole("tab").find((t) => t.getAttribute("aria-selected") === "true")?.textContent;

  it("opens a table tab that loads its first page into the grid", async () => {
    await ready();
    fireEvent.click(screen.getByRole("button", { name: "Track" }));
    const grid = await screen.findByRole("grid", { name: "Track rows" });
    await screen.findByText("240 rows");
    expect(within(grid).getAllByRole("row").length).toBeGreaterThan(5);
    expect(screen.getByText("Page 1 of 3")).toBeTruthy();
    const request = fake.commandCalls("get_table_page")[0].args.request as Record<string, unknown>;
    expect(request).toMatchObject({ sessionId: "s-chinook", table: { schema: "main", name: "Track" }, filter: null, page: 1, pageSize: 100 });
  });

  it("sends a parsed filter after typing stops, and reports a bad one without a request", async () => {
    await ready();
    fireEvent.click(screen.getByRole("button", { name: "Artist" }));
    await screen.findByText("6 rows");
    const box = screen.getByRole("textbox", { name: "Table filter expression" });
    fireEvent.input(box, { target: { value: "Name contains 'ac'" } });
    fireEvent.input(box, { target: { value: "Name contains 'acc'" } });
    await screen.findByText("1 row", {}, { timeout: 3000 });
    expect(fake.commandCalls("get_table_page")).toHaveLength(2);
    expect((fake.commandCalls("get_table_page")[1].args.request as { filter: unknown }).filter).toEqual({
      column: "Name",
      operator: "contains",
      value: { type: "text", value: "acc" },
    });
    fireEvent.input(box, { target: { value: "Name = 'open" } });
    await waitFor(() => expect(screen.getAllByText("Filter value is incomplete.").length).toBeGreaterThan(0), { timeout: 3000 });
    expect(fake.commandCalls("get_table_page")).toHaveLength(2);
    expect(screen.getByText("Invalid")).toBeTruthy();
  });

  it("closes the active tab with Ctrl+W, moves with the arrow keys, and closes the window with no tab", async () => {
    const closeCurrentWindow = vi.fn();
    install();
    render(() => <DatabaseWindowView sessionId="s-chinook" windowActions={{ closeCurrentWindow }} />);
    await screen.findByRole("region", { name: "Database view window" });
    await screen.findByRole("button", { name: "Artist" });
    fireEvent.click(screen.getByRole("button", { name: "Artist" }));
    fireEvent.click(screen.getByRole("button", { name: "Album" }));
    fireEvent.click(screen.getByRole("button", { name: "Genre" }));
    expect(tabNames()).toEqual(["Artist", "Album", "Genre"]);
    expect(activeName()).toBe("Genre");
    fireEvent.keyDown(screen.getByRole("tab", { name: "Genre" }), { key: "ArrowLeft" });
    expect(activeName()).toBe("Album");
    expect(document.activeElement).toBe(screen.getByRole("tab", { name: "Album" }));
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    expect(activeName()).toBe("Genre");
    fireEvent.keyDown(window, { key: "W", ctrlKey: true, shiftKey: true });
    expect(tabNames()).toHaveLength(3);
    fireEvent.keyDown(window, { key: "w", ctrlKey: true });
    expect(tabNames()).toEqual(["Artist", "Album"]);
    expect(activeName()).toBe("Artist");
    fireEvent.click(screen.getByRole("button", { name: "Close Artist" }));
    fireEvent.keyDown(window, { key: "w", metaKey: true });
    expect(tabNames()).toEqual([]);
    expect(closeCurrentWindow).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: "w", ctrlKey: true });
    expect(closeCurrentWindow).toHaveBeenCalledTimes(1);
  });

  it("opens a definition tab from the sidebar", async () => {
    await ready();
    fireEvent.click(screen.getByRole("button", { name: /^Indexes/ }));
    fireEvent.click(screen.getByRole("button", { name: "Open SQL definition for index IFK_TrackAlbumId" }));
    expect(activeName()).toBe("Index: IFK_TrackAlbumId");
    const region = screen.getByRole("region", { name: "Index definition" });
    expect((within(region).getByRole("textbox") as HTMLTextAreaElement).value).toBe("CREATE INDEX IFK_TrackAlbumId ON Track (AlbumId);");
    fireEvent.click(screen.getByRole("button", { name: "Open SQL definition for index IFK_TrackAlbumId" }));
    expect(tabNames()).toHaveLength(1);
  });

  async function tableAction(table: string, ...path: string[]) {
    fireEvent.contextMenu(screen.getByRole("button", { name: table }));
    for (const name of path) {
      const item = await screen.findByRole("menuitem", { name, hidden: true });
      fireEvent.keyDown(item, { key: path.length > 1 && name === path[0] ? "ArrowRight" : "Enter" });
    }
  }

  it("renaming a table keeps its tab open and active under the new name", async () => {
    await ready();
    fireEvent.click(screen.getByRole("button", { name: "Genre" }));
    fireEvent.click(screen.getByRole("button", { name: "Artist" }));
    await screen.findByText("6 rows");
    await tableAction("Artist", "Rename");
    const field = await screen.findByLabelText("New table name");
    fireEvent.input(field, { target: { value: "  " } });
    fireEvent.submit(field.closest("form")!);
    expect(await screen.findByText("New table name is required.")).toBeTruthy();
    fireEvent.input(field, { target: { value: "Genre" } });
    fireEvent.submit(field.closest("form")!);
    expect(await screen.findByText("there is already another table or index with this name: Genre")).toBeTruthy();
    fireEvent.input(field, { target: { value: "Performer" } });
    fireEvent.submit(field.closest("form")!);
    await waitFor(() => expect(tabNames()).toEqual(["Genre", "Performer"]));
    expect(activeName()).toBe("Performer");
    expect(screen.getByText("6 rows")).toBeTruthy();
    expect(fake.commandCalls("rename_table")[1].args).toEqual({ request: { sessionId: "s-chinook", table: { schema: "main", name: "Artist" }, newName: "Performer" } });
    expect(screen.getByRole("button", { name: "Performer" })).toBeTruthy();
  });

  it("dropping the active middle tab's table activates the tab that moved into its place", async () => {
    await ready();
    for (const name of ["Artist", "Album", "Genre"]) fireEvent.click(screen.getByRole("button", { name }));
    fireEvent.click(screen.getByRole("tab", { name: "Album" }));
    await tableAction("Album", "Delete", "Drop");
    fireEvent.click(await screen.findByRole("button", { name: "Drop" }));
    await waitFor(() => expect(tabNames()).toEqual(["Artist", "Genre"]));
    expect(activeName()).toBe("Genre");
    expect(screen.queryByRole("button", { name: "Album" })).toBeNull();
  });

  it("a failed schema refresh keeps the lists and says so", async () => {
    await ready();
    fake.override("list_schema", () => {
      throw { code: "io", message: "disk I/O error" };
    });
    fireEvent.click(screen.getByRole("button", { name: "Refresh schema" }));
    expect(await screen.findByText("Schema refresh failed")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Track" })).toBeTruthy();
  });
});

