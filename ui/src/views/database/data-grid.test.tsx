import { cleanup, fireEvent, render, screen, within } from "@solidjs/testing-library";
import { createSignal } from "solid-js";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { chinookDatabase, createFakeBackend } from "../../lib/fake-backend";
import type { TableMetadataDto, TablePageResult } from "../../lib/wire";
import { DataGrid, ResultStatusBar } from "./data-grid";
import type { GridRow } from "./grid-model";
import { giveElementsASize } from "./test-layout";
import { gridColumnsFromMetadata, gridRowsFromPage, pageStatus } from "./table-tab-model";

beforeAll(() => giveElementsASize());
afterEach(() => cleanup());

async function chinookTable(name: string, pageSize = 100) {
  const fake = createFakeBackend({ database: chinookDatabase() });
  const table = { schema: "main", name };
  const metadata = (await fake.invoke("get_table_metadata", { sessionId: "s-chinook", table })) as TableMetadataDto;
  const page = (await fake.invoke("get_table_page", { request: { sessionId: "s-chinook", table, page: 1, pageSize, sort: [], filter: null } })) as TablePageResult;
  return { columns: gridColumnsFromMetadata(metadata), rows: gridRowsFromPage(page), page };
}

const cellButton = (id: string) => document.querySelector<HTMLButtonElement>(`[data-cell-id="${id}"]`)!;

describe("data grid", () => {
  it("draws typed values as text, never as markup", async () => {
    const artist = await chinookTable("Artist");
    render(() => <DataGrid aria-label="Artist rows" columns={artist.columns} rows={artist.rows} />);
    const grid = screen.getByRole("grid", { name: "Artist rows" });
    expect(grid.querySelector("img")).toBeNull();
    expect(cellButton("rowid-5.Name").textContent).toBe("<img src=x onerror=alert(1)>");
    expect(cellButton("rowid-5.Name").getAttribute("aria-label")).toBe("Edit Name value for rowid 5");
    expect(within(grid).getByText("PK")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Resize Name column" })).toBeTruthy();
  });

  it("shows NULL chips, BLOB previews with their size, generated and foreign-key badges, and cuts long text", async () => {
    const employee = await chinookTable("Employee");
    render(() => <DataGrid columns={employee.columns} rows={employee.rows} />);
    expect(cellButton("rowid-1.Photo").textContent).toBe("BLOB1,048,576 bytes · 0x89504e470d0a1a0a…");
    expect(cellButton("rowid-1.Photo").getAttribute("aria-label")).toBe("View Photo value for rowid 1, bounded BLOB preview");
    expect(cellButton("rowid-3.Photo").textContent).toBe("NULL");
    expect(cellButton("rowid-3.Photo").getAttribute("aria-label")).toBe("Edit Photo value for rowid 3, SQL NULL");
    cleanup();

    const track = await chinookTable("Track");
    render(() => <DataGrid columns={track.columns} rows={track.rows} />);
    expect(screen.getByLabelText("Virtual generated column").textContent).toBe("VIRTUAL");
    expect(screen.getAllByText("Album.AlbumId")).toHaveLength(1);
    const long = cellButton("rowid-3.Name");
    expect(long.textContent).toBe(`${"A".repeat(200)}…300 chars`);
    expect(cellButton("rowid-1.Minutes").getAttribute("aria-label")).toBe("Inspect generated Minutes value for rowid 1");
  });

  it("renders only a window of a long page", async () => {
    const track = await chinookTable("Track", 240);
    render(() => <DataGrid columns={track.columns} rows={track.rows} />);
    const rendered = document.querySelectorAll("tbody tr[data-row-id]").length;
    expect(rendered).toBeGreaterThan(5);
    expect(rendered).toBeLessThan(80);
    expect(screen.getByRole("grid").getAttribute("aria-rowcount")).toBe("241");
  });

  it("publishes column widths as custom properties and resizes from the keyboard", async () => {
    const artist = await chinookTable("Artist");
    const onSizing = vi.fn();
    render(() => <DataGrid columns={artist.columns} rows={artist.rows} onColumnSizingChange={onSizing} />);
    const container = document.querySelector<HTMLElement>("[data-slot=data-grid]")!;
    expect(container.style.getPropertyValue("--data-grid-column-ArtistId")).toBe("158px");
    expect(container.style.getPropertyValue("--data-grid-column-Name")).toBe("220px");
    expect(container.style.getPropertyValue("--data-grid-table-width")).toBe("820px");
    fireEvent.keyDown(screen.getByRole("button", { name: "Resize Name column" }), { key: "ArrowRight", shiftKey: true });
    expect(onSizing).toHaveBeenLastCalledWith({ Name: 244 });
    expect(container.style.getPropertyValue("--data-grid-column-Name")).toBe("244px");
  });

  it("sorts the page on screen: ascending, then descending, never back", async () => {
    const genre = await chinookTable("Genre");
    const onSort = vi.fn();
    render(() => <DataGrid columns={genre.columns} rows={genre.rows} onSortInteraction={onSort} />);
    const header = () => document.querySelector<HTMLElement>('th[data-column-id="Name"]')!;
    const names = () => [...document.querySelectorAll('[data-col-index="1"]')].map((b) => b.textContent);
    const sortButton = within(header()).getByRole("button", { name: "Name" });
    fireEvent.click(sortButton);
    expect(header().getAttribute("aria-sort")).toBe("ascending");
    expect(names()).toEqual(["Alternative & Punk", "Blues", "Jazz", "Metal", "Rock"]);
    fireEvent.click(sortButton);
    expect(header().getAttribute("aria-sort")).toBe("descending");
    expect(names()[0]).toBe("Rock");
    fireEvent.click(sortButton);
    expect(header().getAttribute("aria-sort")).toBe("ascending");
    expect(onSort).toHaveBeenCalledTimes(3);
  });

  it("moves between cells with the arrow keys and selects with Enter", async () => {
    const genre = await chinookTable("Genre");
    const onSelect = vi.fn();
    render(() => <DataGrid columns={genre.columns} rows={genre.rows} onSelectCell={onSelect} />);
    const first = cellButton("rowid-1.GenreId");
    expect(first.tabIndex).toBe(0);
    first.focus();
    fireEvent.keyDown(first, { key: "ArrowRight" });
    expect(document.activeElement).toBe(cellButton("rowid-1.Name"));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement).toBe(cellButton("rowid-2.Name"));
    fireEvent.keyDown(document.activeElement!, { key: "End", ctrlKey: true });
    expect(document.activeElement).toBe(cellButton("rowid-5.Name"));
    fireEvent.keyDown(document.activeElement!, { key: "Home" });
    expect(document.activeElement).toBe(cellButton("rowid-5.GenreId"));
    expect(cellButton("rowid-5.GenreId").tabIndex).toBe(0);
    expect(cellButton("rowid-1.GenreId").tabIndex).toBe(-1);
    fireEvent.click(document.activeElement!);
    expect(onSelect).toHaveBeenCalledWith("rowid-5.GenreId");
  });

  it("forgets selected rows that leave the page", async () => {
    const genre = await chinookTable("Genre");
    const [rows, setRows] = createSignal<GridRow[]>(genre.rows);
    const onChange = vi.fn();
    render(() => <DataGrid columns={genre.columns} rows={rows()} onSelectedRowIdsChange={onChange} />);
    fireEvent.click(screen.getByRole("checkbox", { name: "Select all rows" }));
    expect(onChange).toHaveBeenLastCalledWith(genre.rows.map((r) => r.id), genre.rows);
    setRows(genre.rows.slice(3));
    expect([...document.querySelectorAll("tr[data-selected]")].map((r) => r.getAttribute("data-row-id"))).toEqual(["rowid-4", "rowid-5"]);
    setRows(genre.rows);
    expect(document.querySelectorAll("tr[data-selected]")).toHaveLength(2);
  });

  it("shows a skeleton while loading and the empty text without rows", async () => {
    const genre = await chinookTable("Genre");
    const [loading, setLoading] = createSignal(true);
    render(() => <DataGrid columns={genre.columns} rows={loading() ? genre.rows : []} loading={loading()} />);
    expect(screen.getByText("Loading table rows")).toBeTruthy();
    setLoading(false);
    expect(screen.getByText("No rows")).toBeTruthy();
    expect(screen.getByText("There are no rows to display.")).toBeTruthy();
  });
});

describe("result status bar", () => {
  it("pages within the page count and disables what cannot move", async () => {
    const track = await chinookTable("Track", 100);
    const onPage = vi.fn();
    const status = pageStatus({ ...track.page, page: 2 }, 8, false, track.page.refreshed_at_ms + 5000);
    expect(status).toMatchObject({ rowCount: "240 rows", columnCount: "8 columns", range: "Rows 1-100", timing: "3 ms", refreshed: "Updated 5s ago", pageCount: 3 });
    render(() => <ResultStatusBar status={status} onPageChange={onPage} />);
    const group = screen.getByRole("group", { name: "Pagination" });
    for (const name of ["First page", "Previous page", "Next page", "Last page"]) fireEvent.click(within(group).getByRole("button", { name }));
    expect(onPage.mock.calls.map((c) => c[0])).toEqual([1, 1, 3, 3]);
    expect(screen.getByText("Page 2 of 3")).toBeTruthy();
    cleanup();
    render(() => <ResultStatusBar status={{ ...status, page: 1, pageCount: 1 }} />);
    for (const name of ["First page", "Previous page", "Next page", "Last page"]) expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(true);
  });
});
