import { cleanup, fireEvent, render, screen, waitFor, within } from "@solidjs/testing-library";
import { afterEach, describe, expect, it, vi } from "vitest";
import { chinookDatabase, createFakeBackend } from "../../lib/fake-backend";
import { SchemaDefinitionTab } from "./schema-definition-tab";
import { SchemaSidebar, type SchemaSidebarProps } from "./schema-sidebar";
import { buildWorkspaceModel, type DatabaseWindowBootstrap, type WorkspaceModel } from "./workspace-model";

afterEach(() => cleanup());

async function chinookModel(): Promise<WorkspaceModel> {
  const fake = createFakeBackend({ database: chinookDatabase() });
  const bootstrap = (await fake.invoke("hydrate_database_window", { sessionId: "s-chinook" })) as DatabaseWindowBootstrap;
  return buildWorkspaceModel(bootstrap, [{ id: "q-1", title: "Long tracks", sql: "select 1" }]);
}

async function renderSidebar(extra: Partial<SchemaSidebarProps> = {}) {
  const model = await chinookModel();
  const handlers = { onSelectTable: vi.fn(), onCreateQuery: vi.fn(), onRefreshSchema: vi.fn(), onOpenSettings: vi.fn(), onRenameQuery: vi.fn(async () => undefined) };
  render(() => <SchemaSidebar connection={model.connection} tables={model.tables} schemaObjects={model.schemaObjects} queries={model.queries} {...handlers} {...extra} />);
  return { model, ...handlers };
}

const groupHeader = (title: string) => screen.getByRole("button", { name: new RegExp(`^${title}\\s*\\d+$`) });
const groupTitles = () => [...document.querySelectorAll("section[data-group]")].map((s) => s.getAttribute("data-group"));

describe("schema sidebar", () => {
  it("lists the chinook schema in its groups, with only Tables and SQL Queries expanded", async () => {
    const { onSelectTable } = await renderSidebar();
    expect(screen.getByTestId("sidebar-connection-name").textContent).toBe("Chinook");
    expect(screen.getByText("chinook.db").getAttribute("title")).toBe("/srv/music/chinook.db");
    expect(groupTitles()).toEqual(["tables", "views", "indices", "triggers", "types", "domains", "sql-queries"]);
    expect(groupHeader("Tables").getAttribute("aria-expanded")).toBe("true");
    expect(groupHeader("Indexes").getAttribute("aria-expanded")).toBe("false");
    expect([...document.querySelectorAll("[data-table-id]")].map((b) => b.textContent)).toEqual(["Artist", "Album", "Genre", "Track", "Employee"]);
    expect(screen.getByRole("button", { name: /^Long tracks/ })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Track" }));
    expect(onSelectTable).toHaveBeenCalledWith("Track");
    expect(screen.getByTestId("sidebar-result-count").textContent).toBe(String(5 + 1 + 3 + 1 + 14 + 1 + 1));
  });

  it("opens definitions with their titles and ids", async () => {
    const { onCreateQuery } = await renderSidebar();
    fireEvent.click(groupHeader("Indexes"));
    fireEvent.click(screen.getByRole("button", { name: "Open SQL definition for index UX_TrackAlbumName" }));
    expect(onCreateQuery).toHaveBeenLastCalledWith(
      "CREATE UNIQUE INDEX UX_TrackAlbumName ON Track (AlbumId, Name) WHERE AlbumId IS NOT NULL",
      "Index: UX_TrackAlbumName",
      { queryId: "schema-definition:index:UX_TrackAlbumName", readOnly: true, schemaDefinitionKind: "index" },
    );
    expect(screen.getByText("unique · partial · 2 columns · on Track")).toBeTruthy();
    fireEvent.click(groupHeader("Types"));
    fireEvent.click(screen.getByRole("button", { name: "Open SQL definition for type varchar(N)" }));
    expect(onCreateQuery.mock.lastCall?.[1]).toBe("Type: varchar(N)");
    expect(onCreateQuery.mock.lastCall?.[2]).toEqual({ queryId: "schema-definition:type-varchar", readOnly: true, schemaDefinitionKind: "type" });
  });

  it("searches across groups, expands them, and restores the collapsed state when cleared", async () => {
    await renderSidebar();
    const search = screen.getByRole("searchbox", { name: "Search database schema" });
    fireEvent.input(search, { target: { value: "track" } });
    expect(groupTitles().slice(0, 4)).toEqual(["tables", "views", "indices", "triggers"]);
    expect(groupHeader("Indexes").getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByTestId("sidebar-result-count").textContent).toBe(String(1 + 1 + 2 + 1 + 1));
    fireEvent.input(search, { target: { value: "zzz" } });
    expect(screen.getByText("No schema objects or SQL queries match the current search.")).toBeTruthy();
    fireEvent.input(search, { target: { value: "" } });
    expect(groupHeader("Indexes").getAttribute("aria-expanded")).toBe("false");
  });

  it("says when a group is empty and when the schema is loading or failed", async () => {
    const model = await chinookModel();
    const [{ createSignal }] = await Promise.all([import("solid-js")]);
    const [loading, setLoading] = createSignal(true);
    render(() => (
      <SchemaSidebar connection={model.connection} tables={[]} schemaObjects={[]} queries={[]} schemaLoading={loading()} schemaError={loading() ? undefined : "boom"} />
    ));
    expect(screen.getByText("Loading schema metadata...")).toBeTruthy();
    setLoading(false);
    expect(screen.getByText("Schema refresh failed")).toBeTruthy();
    fireEvent.click(groupHeader("Triggers"));
    expect(screen.getByText("No triggers are open.")).toBeTruthy();
  });

  it("renames a saved query inline; Escape cancels without a call", async () => {
    const { onRenameQuery } = await renderSidebar({ initialRenamingQueryId: "q-1" });
    let input = screen.getByRole("textbox", { name: "Query name" }) as HTMLInputElement;
    fireEvent.input(input, { target: { value: "  " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(screen.getByRole("alert").textContent).toBe("Query name is required.");
    fireEvent.keyDown(input, { key: "Escape" });
    fireEvent.blur(input);
    expect(onRenameQuery).not.toHaveBeenCalled();
    expect(screen.queryByRole("textbox", { name: "Query name" })).toBeNull();
    cleanup();
    const second = await renderSidebar({ initialRenamingQueryId: "q-1" });
    input = screen.getByRole("textbox", { name: "Query name" }) as HTMLInputElement;
    fireEvent.input(input, { target: { value: " Longest tracks " } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(second.onRenameQuery).toHaveBeenCalledWith("q-1", "Longest tracks"));
  });

  it("offers the update in the footer", async () => {
    const { onOpenSettings } = await renderSidebar({
      updateStatus: { state: "available", available_version: "0.7.0", current_version: "0.6.0", notes: null, pub_date: null, content_length: null, downloaded_bytes: null, progress_percent: null, message: null },
    });
    fireEvent.click(screen.getByRole("button", { name: "Update 0.7.0 available. Open Update settings." }));
    expect(onOpenSettings).toHaveBeenCalledWith("update");
    fireEvent.click(screen.getByRole("button", { name: "Open settings and status" }));
    expect(onOpenSettings).toHaveBeenLastCalledWith();
  });
});

describe("schema definition view", () => {
  it("shows the table with its indexes and trigger as formatted, read-only statements", async () => {
    const model = await chinookModel();
    const track = model.tables.find((t) => t.name === "Track")!;
    render(() => <SchemaDefinitionTab kind="table" title="Track" sql={track.sql} />);
    const region = screen.getByRole("region", { name: "Table definition" });
    const text = within(region).getByRole("textbox", { name: "Table definition SQL" }) as HTMLTextAreaElement;
    expect(text.readOnly).toBe(true);
    expect(text.getAttribute("data-scroll-region")).toBe("schema-definition-sql-textarea");
    const statements = text.value.split("\n\n");
    expect(statements).toHaveLength(4);
    expect(statements.every((s) => s.endsWith(";"))).toBe(true);
    expect(statements[0].split("\n").slice(0, 3)).toEqual(["CREATE TABLE Track (", "  TrackId INTEGER PRIMARY KEY,", "  Name NVARCHAR(200) NOT NULL,"]);
    expect(statements[3]).toContain("\nBEGIN\n SELECT CASE\n  WHEN NEW.UnitPrice < 0\n    THEN RAISE (");
    expect(statements[3].endsWith("\nEND;\nEND;")).toBe(true);
    expect(screen.getByTestId("definition-line-count").textContent).toBe(`${text.value.split("\n").length} lines`);
    expect(screen.getByText("Read-only")).toBeTruthy();
    await waitFor(() => expect(screen.getByTestId("definition-highlight").innerHTML).toContain("CREATE"));
    expect(screen.queryByText("Creation SQL unavailable")).toBeNull();
  });

  it("says so when the object has no creation SQL", () => {
    render(() => <SchemaDefinitionTab kind="view" sql="  " />);
    expect(screen.getByRole("region", { name: "View definition" })).toBeTruthy();
    expect(screen.getByText("View definition")).toBeTruthy();
    expect(screen.getByText("Creation SQL unavailable")).toBeTruthy();
    expect(screen.getByTestId("definition-line-count").textContent).toBe("1 line");
  });
});
