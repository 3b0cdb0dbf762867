import { cleanup, fireEvent, render, screen, waitFor, within } from "@solidjs/testing-library";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { chinookDatabase, createFakeBackend, type FakeBackend, type FakeDatabase } from "../../lib/fake-backend";
import { DatabaseWindowView } from "../database-window-view";
import { createDatabaseClient } from "./client";
import { Workspace } from "./workspace";
import { buildWorkspaceModel, type DatabaseWindowBootstrap } from "./workspace-model";
import { giveElementsASize } from "./test-layout";

let fake: FakeBackend;
let db: FakeDatabase;

beforeAll(() => giveElementsASize());
afterEach(() => {
  cleanup();
  delete window.__VELDORN__;
  window.history.replaceState(null, "", "/");
});

async function openTable(name: string, rowsText: string, change?: (db: FakeDatabase) => void) {
  db = chinookDatabase();
  change?.(db);
  fake = createFakeBackend({ database: db });
  window.__VELDORN__ = fake;
  render(() => <DatabaseWindowView sessionId="s-chinook" />);
  await screen.findByRole("button", { name: "Artist" });
  if (!screen.queryByRole("button", { name })) fireEvent.click(screen.getByRole("button", { name: /^Views/ }));
  fireEvent.click(await screen.findByRole("button", { name }));
  await screen.findByText(rowsText);
}

const cell = (id: string) => document.querySelector<HTMLButtonElement>(`[data-cell-id="${id}"]`)!;
const lastRequest = (command: string) => fake.commandCalls(command).at(-1)!.args.request as Record<string, unknown>;

describe("table tab: sorting, hiding, paging", () => {
  it("asks for the first page and shows its rows without waiting for the table's metadata", async () => {
    db = chinookDatabase();
    fake = createFakeBackend({ database: db });
    window.__VELDORN__ = fake;
    const bootstrap = (await fake.invoke("hydrate_database_window", { sessionId: "s-chinook" })) as DatabaseWindowBootstrap;
    const model = buildWorkspaceModel(bootstrap, []);
    const client = createDatabaseClient();
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const api = {
      ...client,
      getTableMetadata: async (...args: Parameters<typeof client.getTableMetadata>) => {
        await held;
        return client.getTableMetadata(...args);
      },
    };
    render(() => <Workspace model={model} sessionId="s-chinook" api={api} tablePageSize={2} />);
    fireEvent.click(await screen.findByRole("button", { name: "Artist" }));
    await waitFor(() => expect(fake.commandCalls("get_table_page")).toHaveLength(1));
    expect(fake.commandCalls("get_table_metadata")).toHaveLength(0);
    expect(await screen.findByText("AC/DC")).toBeTruthy();
    expect(screen.queryByText("Loading table rows")).toBeNull();
    expect(screen.getByRole("region", { name: "main.Artist table view" }).getAttribute("aria-busy")).toBe("false");
    release();
    await screen.findByText("Page 1 of 3");
  });

  it("shows the first page's rows without waiting for the table's media preferences", async () => {
    db = chinookDatabase();
    fake = createFakeBackend({ database: db });
    window.__VELDORN__ = fake;
    const bootstrap = (await fake.invoke("hydrate_database_window", { sessionId: "s-chinook" })) as DatabaseWindowBootstrap;
    const model = buildWorkspaceModel(bootstrap, []);
    const client = createDatabaseClient();
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    let asked = 0;
    const api = {
      ...client,
      listBlobMediaPreferences: async (...args: Parameters<typeof client.listBlobMediaPreferences>) => {
        asked += 1;
        await held;
        return client.listBlobMediaPreferences(...args);
      },
    };
    render(() => <Workspace model={model} sessionId="s-chinook" api={api} tablePageSize={2} />);
    fireEvent.click(await screen.findByRole("button", { name: "Artist" }));
    await screen.findByText("Page 1 of 3");
    expect(screen.getByText("AC/DC")).toBeTruthy();
    expect(asked).toBe(1);
    expect(screen.getByRole("region", { name: "main.Artist table view" }).getAttribute("aria-busy")).toBe("false");
    release();
  });

  it("a sort from the toolbar reloads page 1; a hidden column is left out of the next page request", async () => {
    db = chinookDatabase();
    fake = createFakeBackend({ database: db });
    window.__VELDORN__ = fake;
    const bootstrap = (await fake.invoke("hydrate_database_window", { sessionId: "s-chinook" })) as DatabaseWindowBootstrap;
    const model = buildWorkspaceModel(bootstrap, []);
    render(() => <Workspace model={model} sessionId="s-chinook" api={createDatabaseClient()} tablePageSize={2} />);
    fireEvent.click(await screen.findByRole("button", { name: "Artist" }));
    await screen.findByText("Page 1 of 3");
    fireEvent.click(screen.getByRole("button", { name: "Next page" }));
    await screen.findByText("Page 2 of 3");
    fireEvent.keyDown(screen.getByRole("button", { name: "Sort rows" }), { key: "Enter" });
    const item = await screen.findByRole("menuitemradio", { name: "Name descending" });
    fireEvent.keyDown(item, { key: "Enter" });
    fireEvent.keyDown(item, { key: "Escape" });
    await waitFor(() => expect(lastRequest("get_table_page")).toMatchObject({ page: 1, pageSize: 2, sort: [{ column: "Name", direction: "desc" }] }));
    await screen.findByText("Page 1 of 3");
    await waitFor(() => expect(cell("rowid-6.Name")).toBeTruthy());

    fireEvent.keyDown(screen.getByRole("button", { name: "Column visibility" }), { key: "Enter" });
    const name = await screen.findByRole("menuitemcheckbox", { name: /^Name/ });
    fireEvent.keyDown(name, { key: "Enter" });
    fireEvent.keyDown(name, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Next page" }));
    await screen.findByText("Page 2 of 3");
    const request = lastRequest("get_table_page");
    expect(request.visibleColumns).toEqual(["ArtistId"]);
    expect(request.sort).toEqual([{ column: "Name", direction: "desc" }]);
    expect(screen.getByText("Rows 3-4")).toBeTruthy();
  });
});

describe("table tab: the header of the sorted column", () => {
  it("shows the direction of the table's sort with an arrow and to assistive technology", async () => {
    await openTable("Genre", "5 rows");
    const header = (name: string) => screen.getAllByRole("columnheader").find((h) => within(h).queryByRole("button", { name }))!;
    const arrows = (name: string) => [...header(name).querySelectorAll("svg")].map((icon) => icon.getAttribute("class")!.match(/lucide-arrow-(up|down)\b/)?.[1]).filter(Boolean);
    for (const [choice, sort, arrow] of [
      ["Name ascending", "ascending", "up"],
      ["Name descending", "descending", "down"],
    ] as const) {
      fireEvent.keyDown(screen.getByRole("button", { name: "Sort rows" }), { key: "Enter" });
      const item = await screen.findByRole("menuitemradio", { name: choice });
      fireEvent.keyDown(item, { key: "Enter" });
      fireEvent.keyDown(item, { key: "Escape" });
      await waitFor(() => expect(header("Name").getAttribute("aria-sort")).toBe(sort));
      expect(arrows("Name")).toEqual([arrow]);
      expect(header("GenreId").getAttribute("aria-sort")).toBeNull();
      expect(arrows("GenreId")).toEqual([]);
    }
  });
});

describe("table tab: deleting selected rows", () => {
  it("the selected-rows bar takes a strip under the grid instead of lying over its last rows", async () => {
    await openTable("Genre", "5 rows");
    fireEvent.click(screen.getByRole("checkbox", { name: "Select rowid 5" }));
    const bar = screen.getByTestId("selected-rows-bar");
    const grid = screen.getByRole("grid", { name: "Genre rows" }).closest<HTMLElement>("[data-slot=data-grid]")!;
    expect(grid.compareDocumentPosition(bar) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    // Nothing between the bar and the element it shares with the grid is taken out of the flow.
    const shared = [...document.querySelectorAll<HTMLElement>("div")].filter((d) => d.contains(grid) && d.contains(bar)).at(-1)!;
    for (let e: HTMLElement | null = bar; e && e !== shared; e = e.parentElement) expect(e.className).not.toMatch(/\b(absolute|fixed)\b/);
    expect(shared.className).toMatch(/\bflex-col\b/);
  });

  it("asks first, then sends the identities of exactly the selected rows and reloads", async () => {
    await openTable("Genre", "5 rows");
    fireEvent.click(screen.getByRole("checkbox", { name: "Select rowid 2" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Select rowid 4" }));
    const bar = screen.getByTestId("selected-rows-bar");
    expect(within(bar).getByText("2 selected rows")).toBeTruthy();
    expect(within(bar).getByText("Ready to delete")).toBeTruthy();
    fireEvent.click(within(bar).getByRole("button", { name: "Delete" }));
    expect(await screen.findByText("Delete selected rows?")).toBeTruthy();
    expect(
      screen.getByText("This permanently removes 2 selected rows from the table data. The table schema, columns, indexes, and open tab stay in place."),
    ).toBeTruthy();
    expect(fake.commandCalls("delete_table_rows")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Delete 2 rows" }));
    await screen.findByText("3 rows");
    expect(fake.commandCalls("delete_table_rows").map((c) => c.args)).toEqual([
      {
        request: {
          sessionId: "s-chinook",
          table: { schema: "main", name: "Genre" },
          rowIdentities: [
            { type: "integer-primary-key", column: "GenreId", value: 2 },
            { type: "integer-primary-key", column: "GenreId", value: 4 },
          ],
        },
      },
    ]);
    expect(db.tables.find((t) => t.name === "Genre")!.rows.map((r) => r.row_id)).toEqual(["1", "3", "5"]);
    expect(screen.queryByTestId("selected-rows-bar")).toBeNull();
  });

  it("Cancel sends nothing; a failure stays in the bar with the selection", async () => {
    await openTable("Genre", "5 rows");
    fireEvent.click(screen.getByRole("checkbox", { name: "Select rowid 1" }));
    fireEvent.click(within(screen.getByTestId("selected-rows-bar")).getByRole("button", { name: "Delete" }));
    fireEvent.click(await screen.findByText("Cancel"));
    expect(fake.commandCalls("delete_table_rows")).toHaveLength(0);
    fake.override("delete_table_rows", () => {
      throw { code: "sql-error", message: "FOREIGN KEY constraint failed" };
    });
    fireEvent.click(within(screen.getByTestId("selected-rows-bar")).getByRole("button", { name: "Delete" }));
    fireEvent.click(await screen.findByRole("button", { name: "Delete 1 row" }));
    expect(await within(screen.getByTestId("selected-rows-bar")).findByText("FOREIGN KEY constraint failed")).toBeTruthy();
    expect(screen.getByText("5 rows")).toBeTruthy();
    // Changing the selection clears the failure.
    fireEvent.click(screen.getByRole("checkbox", { name: "Select rowid 2" }));
    expect(within(screen.getByTestId("selected-rows-bar")).getByText("Ready to delete")).toBeTruthy();
  });

  it("rows of a view have no stable identity: nothing is sent", async () => {
    await openTable("TrackDetails", "2 rows", (d) => {
      d.tables.find((t) => t.name === "TrackDetails")!.rows = [
        { values: [{ type: "text", value: "a" }, { type: "text", value: "b" }] },
        { values: [{ type: "text", value: "c" }, { type: "text", value: "d" }] },
      ];
    });
    fireEvent.click(screen.getByRole("checkbox", { name: "Select row 1" }));
    fireEvent.click(within(screen.getByTestId("selected-rows-bar")).getByRole("button", { name: "Delete" }));
    fireEvent.click(await screen.findByRole("button", { name: "Delete 1 row" }));
    expect(
      await screen.findByText("Selected rows cannot be deleted because this table does not expose a stable row identity."),
    ).toBeTruthy();
    expect(fake.commandCalls("delete_table_rows")).toHaveLength(0);
  });
});

async function stage(cellId: string, text: string) {
  fireEvent.click(cell(cellId));
  const field = (await screen.findByLabelText("Cell value")) as HTMLInputElement;
  fireEvent.input(field, { target: { value: text } });
  const button = screen.getByText("Stage change").closest("button") as HTMLButtonElement;
  await waitFor(() => expect(button.disabled).toBe(false));
  fireEvent.click(button);
  await waitFor(() => expect(screen.queryByTestId("cell-editor")).toBeNull());
}

describe("table tab: staged edits", () => {
  it("stages two cells, previews their SQL in a read-only tab and applies them in one call", async () => {
    await openTable("Artist", "6 rows");
    await stage("rowid-1.Name", "AC-DC");
    await stage("rowid-2.Name", "Accept!");
    const bar = screen.getByTestId("staged-edits-bar");
    expect(within(bar).getByText("2 staged edits")).toBeTruthy();
    expect(cell("rowid-1.Name").dataset.pending).toBe("");
    expect(cell("rowid-1.Name").textContent).toContain("AC-DC");
    expect(db.tables.find((t) => t.name === "Artist")!.rows[0].values[1]).toEqual({ type: "text", value: "AC/DC" });

    fireEvent.click(within(bar).getByRole("button", { name: "Preview staged SQL" }));
    const preview = await screen.findByRole("region", { name: "Cell update SQL preview" });
    const text = (within(preview).getByRole("textbox") as HTMLTextAreaElement).value;
    expect(text.split("\n").slice(0, 2)).toEqual([
      "-- Read-only Preview SQL for staged cell updates on main.Artist.",
      "-- Preview only. Inspect or copy this redacted plan; use Apply pending changes to execute the backend-owned atomic mutation.",
    ]);
    expect(text).toContain("-- Parameter 1: 'AC-DC'");
    expect(text).toContain('UPDATE "Artist" SET "Name" = ?1 WHERE "ArtistId" = ?2;');
    expect(screen.getByRole("tab", { name: "Preview: Artist" })).toBeTruthy();
    expect(fake.commandCalls("apply_cell_updates")).toHaveLength(0);

    fireEvent.click(screen.getByRole("tab", { name: "Artist" }));
    fireEvent.click(within(await screen.findByTestId("staged-edits-bar")).getByRole("button", { name: "Apply" }));
    await waitFor(() => expect(screen.queryByTestId("staged-edits-bar")).toBeNull());
    const calls = fake.commandCalls("apply_cell_updates");
    expect(calls).toHaveLength(1);
    const updates = (calls[0].args.request as { updates: Array<Record<string, unknown>> }).updates;
    expect(updates.map((u) => [u.column, u.rowIdentity, u.expectedOldValue])).toEqual([
      ["Name", { type: "integer-primary-key", column: "ArtistId", value: 1 }, { type: "text", value: "AC/DC" }],
      ["Name", { type: "integer-primary-key", column: "ArtistId", value: 2 }, { type: "text", value: "Accept" }],
    ]);
    expect(db.tables.find((t) => t.name === "Artist")!.rows.slice(0, 2).map((r) => r.values[1])).toEqual([
      { type: "text", value: "AC-DC" },
      { type: "text", value: "Accept!" },
    ]);
  });

  it("a rejected edit blocks the apply and keeps every staged edit; Discard empties them", async () => {
    await openTable("Artist", "6 rows");
    await stage("rowid-1.Name", "changed");
    // The row changes under the staged edit: the dry run rejects it.
    db.tables.find((t) => t.name === "Artist")!.rows[0].values[1] = { type: "text", value: "someone else" };
    fireEvent.click(within(screen.getByTestId("staged-edits-bar")).getByRole("button", { name: "Apply" }));
    expect(await screen.findByText("Validation blocked 1 staged edit. The cell changed since it was loaded.")).toBeTruthy();
    expect(fake.commandCalls("apply_cell_updates")).toHaveLength(0);
    expect(within(screen.getByTestId("staged-edits-bar")).getByText("1 staged edit")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Discard staged changes" }));
    await waitFor(() => expect(screen.queryByTestId("staged-edits-bar")).toBeNull());
  });

  it("a normalised value is applied only on the second press", async () => {
    await openTable("Artist", "6 rows");
    fake.override("validate_cell_updates", async (args) => {
      const request = args.request as { updates: Array<{ clientChangeId: string }> };
      return {
        table: { schema: "main", name: "Artist" },
        updates: request.updates.map((u) => ({ client_change_id: u.clientChangeId, status: "normalized", conversion_detected: true, unexpected_null: false, normalized_value: { type: "text", value: "x" } })),
        validated_at_ms: 1,
      };
    });
    await stage("rowid-3.Name", "Aero");
    const apply = () => fireEvent.click(within(screen.getByTestId("staged-edits-bar")).getByRole("button", { name: "Apply" }));
    apply();
    expect(await screen.findByText(/^Validation notice: Database validation normalized 1 staged value;.* Select Apply again to acknowledge/)).toBeTruthy();
    expect(fake.commandCalls("apply_cell_updates")).toHaveLength(0);
    apply();
    await waitFor(() => expect(fake.commandCalls("apply_cell_updates")).toHaveLength(1));
  });
});

describe("table tab: inserting a row", () => {
  it("starts with the key generated and the required name blocking, then inserts and reloads", async () => {
    await openTable("Genre", "5 rows");
    fireEvent.click(screen.getByRole("button", { name: "Insert Row" }));
    const sheet = await screen.findByTestId("insert-row-fields");
    expect(within(sheet).getByText("The database will generate the key.")).toBeTruthy();
    expect(within(screen.getByTestId("insert-field-GenreId")).getByText("Auto")).toBeTruthy();
    expect(within(screen.getByTestId("insert-field-Name")).getByText("This column will be inserted as SQL NULL.")).toBeTruthy();
    fireEvent.click(within(screen.getByTestId("insert-field-Name")).getByText("Value"));
    const field = within(screen.getByTestId("insert-field-Name")).getByLabelText("Name value") as HTMLInputElement;
    fireEvent.input(field, { target: { value: "Bossa Nova" } });
    fireEvent.click(screen.getByRole("button", { name: "Insert Row" }));
    await screen.findByText("6 rows");
    expect(lastRequest("insert_row")).toEqual({
      sessionId: "s-chinook",
      table: { schema: "main", name: "Genre" },
      values: [
        { column: "GenreId", value: { type: "default" } },
        { column: "Name", value: { type: "typed", value: { type: "scalar", value: { type: "text", value: "Bossa Nova" } } } },
      ],
      returnInsertedRow: true,
    });
    expect(db.tables.find((t) => t.name === "Genre")!.rows.at(-1)!.values[1]).toEqual({ type: "text", value: "Bossa Nova" });
    // Closed (it stays in the page only until its closing transition ends).
    await waitFor(() => expect(document.querySelector("[data-slot=sheet-content]")?.hasAttribute("data-closed") ?? true).toBe(true));
  });

  it("a failed insert keeps the values and shows the back end's message", async () => {
    await openTable("Genre", "5 rows");
    fake.override("insert_row", () => {
      throw { code: "sql-error", message: "UNIQUE constraint failed: Genre.Name" };
    });
    fireEvent.click(screen.getByRole("button", { name: "Insert Row" }));
    await screen.findByTestId("insert-row-fields");
    fireEvent.click(within(screen.getByTestId("insert-field-Name")).getByText("Value"));
    fireEvent.input(within(screen.getByTestId("insert-field-Name")).getByLabelText("Name value"), { target: { value: "Rock" } });
    fireEvent.click(screen.getByRole("button", { name: "Insert & Add Another" }));
    expect((await screen.findByTestId("insert-sheet-error")).textContent).toBe("UNIQUE constraint failed: Genre.Name");
    expect((within(screen.getByTestId("insert-field-Name")).getByLabelText("Name value") as HTMLInputElement).value).toBe("Rock");
  });
});

describe("table tab: foreign keys", () => {
  it("hovering a cell twice looks the row up once; Open row opens the referenced table filtered to it", async () => {
    await openTable("Album", "8 rows");
    const target = cell("rowid-3.ArtistId").closest("[data-slot=reference-cell]")!;
    fireEvent.pointerEnter(target);
    fireEvent.pointerEnter(target);
    await waitFor(() => expect(target.getAttribute("data-reference-state")).toBe("prefetched"));
    expect(fake.commandCalls("lookup_referenced_row").map((c) => c.args)).toEqual([
      { request: { sessionId: "s-chinook", table: { schema: "main", name: "Album" }, column: "ArtistId", value: { type: "integer", value: 3 } } },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Inspect referenced row for ArtistId value 3 in rowid 3" }));
    const popup = await screen.findByTestId("referenced-row-popup");
    expect(JSON.parse(screen.getByTestId("referenced-row-json").textContent!)).toEqual({ ArtistId: 3, Name: "Aerosmith" });
    expect(within(popup).getByText("ArtistId references Artist.ArtistId")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open row" }));
    await screen.findByText("1 row");
    expect(screen.getByRole("tab", { name: "Artist", selected: true })).toBeTruthy();
    expect((screen.getByRole("textbox", { name: "Table filter expression" }) as HTMLInputElement).value).toBe("ArtistId = 3");
    expect(lastRequest("get_table_page")).toMatchObject({ page: 1, filter: { column: "ArtistId", operator: "eq", value: { type: "integer", value: 3 } } });
  });

  it("a reference cell's hint is made when the pointer reaches the cell and shows on the inspect button", async () => {
    await openTable("Album", "8 rows");
    const cells = document.querySelectorAll("[data-slot=reference-cell]");
    expect(cells.length).toBeGreaterThan(1);
    expect(document.querySelectorAll("[data-slot=reference-cell] [data-slot=tooltip-trigger]")).toHaveLength(0);
    const target = cell("rowid-3.ArtistId").closest("[data-slot=reference-cell]")!;
    fireEvent.pointerEnter(target);
    const inspect = screen.getByRole("button", { name: "Inspect referenced row for ArtistId value 3 in rowid 3" });
    expect(inspect.getAttribute("data-slot")).toBe("tooltip-trigger");
    expect(document.querySelectorAll("[data-slot=reference-cell] [data-slot=tooltip-trigger]")).toHaveLength(1);
    fireEvent.pointerEnter(inspect);
    fireEvent.pointerMove(inspect);
    expect((await screen.findByText("Inspect Artist.ArtistId")).closest("[data-slot=tooltip-content]")).toBeTruthy();
  });

  it("a NULL reference cannot be inspected; a failed lookup may be retried", async () => {
    await openTable("Track", "240 rows", (d) => {
      d.tables.find((t) => t.name === "Track")!.rows[0].values[2] = { type: "null" };
    });
    const nullButton = screen.getByRole("button", { name: "Inspect referenced row for AlbumId value NULL in rowid 1" }) as HTMLButtonElement;
    expect(nullButton.disabled).toBe(true);
    fireEvent.pointerEnter(cell("rowid-1.AlbumId").closest("[data-slot=reference-cell]")!);
    expect(fake.commandCalls("lookup_referenced_row")).toHaveLength(0);
    fake.override("lookup_referenced_row", () => {
      throw { code: "io", message: "disk I/O error" };
    });
    const target = cell("rowid-2.AlbumId").closest("[data-slot=reference-cell]")!;
    fireEvent.pointerEnter(target);
    await waitFor(() => expect(target.getAttribute("data-reference-state")).toBe("error"));
    fake.override("lookup_referenced_row", undefined);
    fireEvent.pointerEnter(target);
    await waitFor(() => expect(target.getAttribute("data-reference-state")).toBe("prefetched"));
    expect(fake.commandCalls("lookup_referenced_row")).toHaveLength(2);
  });
});
