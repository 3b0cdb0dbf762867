import { cleanup, fireEvent, render, screen, waitFor, within } from "@solidjs/testing-library";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { chinookDatabase, createFakeBackend, type FakeBackend } from "../../lib/fake-backend";
import { DatabaseWindowView } from "../database-window-view";
import { giveElementsASize } from "./test-layout";

let fake: FakeBackend;

beforeAll(() => giveElementsASize());
afterEach(() => {
  cleanup();
  delete window.__VELDORN__;
  window.history.replaceState(null, "", "/");
});

async function ready() {
  const db = chinookDatabase();
  // A short Track table keeps the saved query's result small: 4 tracks are longer than 300000 ms.
  db.tables.find((t) => t.name === "Track")!.rows.splice(125);
  fake = createFakeBackend({ database: db });
  window.__VELDORN__ = fake;
  render(() => <DatabaseWindowView sessionId="s-chinook" connectionId="c-chinook" />);
  await screen.findByRole("button", { name: "Artist" });
}

const sidebarQuery = (id: string) => document.querySelector<HTMLButtonElement>(`[data-query-id="${id}"]`)!;
const editor = () => screen.getByRole("textbox", { name: "SQL query text" }) as HTMLTextAreaElement;
const type = (text: string) => fireEvent.input(editor(), { target: { value: text } });
const tabNames = () => screen.queryAllByRole("tab").map((t) => t.textContent);

describe("SQL tabs and saved queries", () => {
  it("runs a saved query and shows its row count in the tab and the sidebar", async () => {
    await ready();
    fireEvent.click(sidebarQuery("q-1"));
    expect(tabNames()).toEqual(["Long tracks"]);
    expect(editor().value).toBe("select * from Track where Milliseconds > 300000;");
    fireEvent.click(screen.getByRole("button", { name: "Run" }));
    await screen.findByText("Rows 1-4");
    await waitFor(() => expect(sidebarQuery("q-1").textContent).toContain("4 rows"));
    expect(document.querySelector("[data-slot=result-status-bar]")!.textContent).toContain("8 columns");
    // Leaving the tab with its result for a table opens the table.
    fireEvent.click(screen.getByRole("button", { name: "Album" }));
    await screen.findByText("8 rows");
    expect(tabNames()).toEqual(["Long tracks", "Album"]);
    expect(fake.commandCalls("execute_sql")[0].args).toEqual({
      request: { sessionId: "s-chinook", sql: "select * from Track where Milliseconds > 300000;", selectedText: null, executionMode: "single-statement" },
    });
  });

  it("a failed run shows the error in the editor and marks the query in the sidebar", async () => {
    await ready();
    fireEvent.click(screen.getByRole("button", { name: "New SQL query" }));
    type("delete from Track");
    fireEvent.click(screen.getByRole("button", { name: "Run" }));
    expect(await screen.findByText("The fake back end runs only SELECT * FROM a table with one numeric comparison.")).toBeTruthy();
    expect(sidebarQuery("scratch-2").getAttribute("aria-invalid")).toBe("true");
  });

  it("a save after a run shows the saved state, and a failed run marks the result left on show as earlier", async () => {
    await ready();
    fireEvent.click(sidebarQuery("q-1"));
    fireEvent.click(screen.getByRole("button", { name: "Run" }));
    await waitFor(() => expect(sidebarQuery("q-1").textContent).toContain("4 rows"));
    type("select * from Track where Milliseconds > 300000 ;");
    fireEvent.click(screen.getByRole("button", { name: "Save SQL query" }));
    await waitFor(() => expect(fake.commandCalls("update_saved_sql_query")).toHaveLength(1));
    await waitFor(() => expect(sidebarQuery("q-1").textContent).toContain("Saved"));
    expect(sidebarQuery("q-1").textContent).not.toContain("4 rows");
    const status = () => document.querySelector("[data-slot=result-status-bar]")!.textContent;
    expect(status()).not.toContain("earlier run");
    type("delete from Track");
    fireEvent.click(screen.getByRole("button", { name: "Run" }));
    await waitFor(() => expect(sidebarQuery("q-1").getAttribute("aria-invalid")).toBe("true"));
    expect(screen.getByText("Rows 1-4")).toBeTruthy();
    expect(status()).toMatch(/From an earlier run, updated (now|\d+s ago)/);
  });

  it("numbers new queries, creates a saved query on the first save and updates it afterwards", async () => {
    await ready();
    fireEvent.click(screen.getByRole("button", { name: "New SQL query" }));
    fireEvent.click(screen.getByRole("button", { name: "New SQL query" }));
    expect(tabNames()).toEqual(["SQL Query 2", "SQL Query 3"]);
    expect(within(sidebarQuery("scratch-3")).getByText("Unsaved")).toBeTruthy();
    type("select * from Genre");
    fireEvent.click(screen.getByRole("button", { name: "Save SQL query" }));
    await waitFor(() => expect(sidebarQuery("scratch-3").textContent).toContain("Saved"));
    expect(fake.commandCalls("create_saved_sql_query")[0].args).toEqual({ request: { connectionId: "c-chinook", title: "SQL Query 3", sql: "select * from Genre" } });
    type("select * from Genre limit 2");
    expect(within(sidebarQuery("scratch-3")).getByText("Unsaved")).toBeTruthy();
    type("select * from Genre");
    expect(within(sidebarQuery("scratch-3")).queryByText("Unsaved")).toBeNull();
    type("select * from Album");
    fireEvent.click(screen.getByRole("button", { name: "Save SQL query" }));
    await waitFor(() => expect(fake.commandCalls("update_saved_sql_query")).toHaveLength(1));
    const saved = fake.commandCalls("create_saved_sql_query").length;
    expect(saved).toBe(1);
    expect(fake.commandCalls("update_saved_sql_query")[0].args.request).toMatchObject({ connectionId: "c-chinook", title: "SQL Query 3", sql: "select * from Album" });
  });

  it("renames a saved query without its text, and deleting it closes its tab", async () => {
    await ready();
    fireEvent.click(sidebarQuery("q-1"));
    fireEvent.click(screen.getByRole("button", { name: "New SQL query" }));
    fireEvent.contextMenu(sidebarQuery("q-1"));
    fireEvent.keyDown(await screen.findByRole("menuitem", { name: "Rename", hidden: true }), { key: "Enter" });
    const name = await screen.findByLabelText("Query name");
    fireEvent.input(name, { target: { value: "  Longest  " } });
    fireEvent.keyDown(name, { key: "Enter" });
    await waitFor(() => expect(tabNames()).toEqual(["Longest", "SQL Query 2"]));
    expect(fake.commandCalls("update_saved_sql_query")[0].args).toEqual({ request: { id: "q-1", connectionId: "c-chinook", title: "Longest" } });
    fireEvent.click(screen.getByRole("tab", { name: "Longest" }));
    fireEvent.contextMenu(sidebarQuery("q-1"));
    fireEvent.keyDown(await screen.findByRole("menuitem", { name: "Delete", hidden: true }), { key: "Enter" });
    await waitFor(() => expect(tabNames()).toEqual(["SQL Query 2"]));
    expect(fake.commandCalls("delete_saved_sql_query")[0].args).toEqual({ request: { id: "q-1", connectionId: "c-chinook" } });
    expect(screen.getByRole("tab", { name: "SQL Query 2", selected: true })).toBeTruthy();
  });

  it("a failed delete leaves the query and its tab in place", async () => {
    await ready();
    fake.override("delete_saved_sql_query", () => {
      throw { code: "io", message: "disk I/O error" };
    });
    fireEvent.click(sidebarQuery("q-1"));
    expect(tabNames()).toEqual(["Long tracks"]);
    fireEvent.contextMenu(sidebarQuery("q-1"));
    fireEvent.keyDown(await screen.findByRole("menuitem", { name: "Delete", hidden: true }), { key: "Enter" });
    await waitFor(() => expect(fake.commandCalls("delete_saved_sql_query")).toHaveLength(1));
    // (the tabs are hidden from assistive technology while the context menu is open)
    await waitFor(() => expect(tabNames()).toEqual(["Long tracks"]));
    expect(sidebarQuery("q-1")).toBeTruthy();
  });

  it("typing rebuilds nothing in the sidebar, and Run sends the text typed so far", async () => {
    await ready();
    fireEvent.click(screen.getByRole("button", { name: "New SQL query" }));
    type("s");
    const entry = sidebarQuery("scratch-2");
    const sql = "select * from Track where Milliseconds > 300000;";
    for (let i = 2; i <= sql.length; i++) type(sql.slice(0, i));
    expect(sidebarQuery("scratch-2")).toBe(entry);
    fireEvent.click(screen.getByRole("button", { name: "Run" }));
    await screen.findByText("Rows 1-4");
    expect(fake.commandCalls("execute_sql")[0].args).toEqual({
      request: { sessionId: "s-chinook", sql, selectedText: null, executionMode: "single-statement" },
    });
  });
});
