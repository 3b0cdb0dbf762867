import { describe, expect, it } from "vitest";
import { chinookDatabase, createFakeBackend } from "../../lib/fake-backend";
import type { SchemaDto } from "../../lib/wire";
import {
  buildWorkspaceModel,
  newQueryText,
  objectDefinitionRequest,
  sidebarGroups,
  tableDefinitionRequest,
  tablesFromSchema,
  type DatabaseWindowBootstrap,
  type WorkspaceTable,
} from "./workspace-model";

async function chinookBootstrap(): Promise<DatabaseWindowBootstrap> {
  const fake = createFakeBackend({ database: chinookDatabase() });
  return (await fake.invoke("hydrate_database_window", { sessionId: "s-chinook" })) as DatabaseWindowBootstrap;
}

const emptySchema = (over: Partial<SchemaDto> = {}): SchemaDto => ({
  schema_name: "main",
  tables: [],
  indexes: [],
  triggers: [],
  types: [],
  domains: [],
  ...over,
});

describe("workspace model from the bootstrap", () => {
  it("builds connection, tables, objects and queries", async () => {
    const model = buildWorkspaceModel(await chinookBootstrap(), [{ id: "q-1", title: "Long tracks", sql: "select 1" }]);
    expect(model.connection).toEqual({
      id: "c-chinook",
      displayName: "Chinook",
      databaseName: "chinook.db",
      location: "/srv/music/chinook.db",
      statusLabel: "Connected",
    });
    expect(model.tables.map((t) => [t.name, t.rowCountLabel])).toEqual([
      ["Artist", "table"],
      ["Album", "table"],
      ["Genre", "table"],
      ["Track", "table"],
      ["Employee", "table"],
      ["TrackDetails", "view"],
    ]);
    expect(model.schemaObjects.map((o) => [o.id, o.kind, o.detail])).toEqual([
      ["index:IFK_AlbumArtistId", "indices", "index · 1 column · on Album"],
      ["index:IFK_TrackAlbumId", "indices", "index · 1 column · on Track"],
      ["index:UX_TrackAlbumName", "indices", "unique · partial · 2 columns · on Track"],
      ["trigger:track_price_check", "triggers", "before · insert · on Track"],
      ["type:money", "types", "custom type"],
      ["domain:positive_int", "domains", "domain"],
    ]);
    expect(model.queries).toEqual([{ id: "q-1", savedQueryId: "q-1", title: "Long tracks", sql: "select 1", statusLabel: "Saved", unsaved: false }]);
    expect(model.tabs).toEqual([]);
    expect(model.status.refreshed).toBe("Schema loaded");
  });

  it.each([
    [{ database_name: "c.db", local_path: "/x/c.db" }, { database_name: "s.db" }, "c.db", "/x/c.db"],
    [{ database_name: null, local_path: null }, { database_name: "s.db" }, "s.db", "Local database"],
    [{ database_name: "", local_path: "" }, { database_name: null }, "Shown", "Local database"],
  ])("database name and location fall back (%j, %j)", (connection, session, name, location) => {
    const model = buildWorkspaceModel(
      { session: { session_id: "s", ...session }, connection: { id: "c", display_name: "Shown", ...connection }, initial_schema: emptySchema() },
      [],
    );
    expect([model.connection.databaseName, model.connection.location]).toEqual([name, location]);
  });

  it("joins a table's definition with its indexes and triggers, and leaves views alone", async () => {
    const tables = tablesFromSchema((await chinookBootstrap()).initial_schema);
    const track = tables.find((t) => t.name === "Track")!;
    expect(track.sql.split("\n\n").map((s) => s.slice(0, 26))).toEqual([
      "CREATE TABLE Track (TrackI",
      "CREATE INDEX IFK_TrackAlbu",
      "CREATE UNIQUE INDEX UX_Tra",
      "CREATE TRIGGER track_price",
    ]);
    expect(tables.find((t) => t.name === "Genre")!.sql).toBe("CREATE TABLE Genre (GenreId INTEGER PRIMARY KEY, Name NVARCHAR(120))");
    expect(tables.find((t) => t.name === "TrackDetails")!.sql.startsWith("CREATE VIEW")).toBe(true);
  });
});

describe("sidebar groups and search", () => {
  const view = (name: string): WorkspaceTable => ({ id: name, name, schema: "main", rowCountLabel: "view", objectType: "view", sql: "" });
  const table = (name: string): WorkspaceTable => ({ id: name, name, schema: "main", rowCountLabel: "table", objectType: "table", sql: "" });

  it("with only views hides Tables and keeps the always-shown groups", () => {
    const { groups } = sidebarGroups({ tables: [view("v1")], schemaObjects: [], queries: [], search: "" });
    expect(groups.map((g) => [g.id, g.items.length])).toEqual([
      ["views", 1],
      ["types", 13],
      ["indices", 0],
      ["triggers", 0],
      ["domains", 0],
      ["sql-queries", 0],
    ]);
  });

  it("lists schema types before the built-in ones, never twice", () => {
    const { groups } = sidebarGroups({
      tables: [],
      schemaObjects: [
        { id: "type:varchar(20)", kind: "types", name: "varchar(20)", detail: "custom type", sql: "x" },
        { id: "type:money", kind: "types", name: "money", detail: "custom type", sql: "y" },
      ],
      queries: [],
      search: "",
    });
    const types = groups.find((g) => g.id === "types")!.items.map((i) => (i.kind === "builtin-type" ? i.type.name : i.kind === "object" ? i.object.name : ""));
    expect(types.slice(0, 2)).toEqual(["money", "boolean"]);
    expect(types.filter((n) => n.startsWith("varchar"))).toEqual(["varchar(N)"]);
    expect(types).toHaveLength(14);
  });

  it("searches by group title and row-count label, and forces the groups open", () => {
    const tables = [view("v1"), view("v2"), table("orders")];
    const result = sidebarGroups({ tables, schemaObjects: [], queries: [], search: "  VIEW " });
    expect(result.forcedOpen).toBe(true);
    expect(result.groups[0]).toMatchObject({ id: "views" });
    expect(result.groups[0].items).toHaveLength(2);
    expect(result.resultCount).toBe(2);
    const indexes = sidebarGroups({
      tables,
      schemaObjects: [{ id: "index:i", kind: "indices", name: "i", detail: "index · 1 column · on t", sql: "" }],
      queries: [],
      search: "indexes",
    });
    expect(indexes.resultCount).toBe(1);
    expect(sidebarGroups({ tables, schemaObjects: [], queries: [], search: "" }).forcedOpen).toBe(false);
  });

  it("keeps read-only and definition queries out of SQL Queries", () => {
    const { groups } = sidebarGroups({
      tables: [],
      schemaObjects: [],
      queries: [
        { id: "a", title: "Mine", sql: "", statusLabel: "Saved", unsaved: false },
        { id: "b", title: "Table: t", sql: "", statusLabel: "", unsaved: false, readOnly: true, schemaDefinitionKind: "table" },
      ],
      search: "",
    });
    expect(groups.find((g) => g.id === "sql-queries")!.items).toHaveLength(1);
  });
});

describe("sidebar action texts", () => {
  it.each([
    ["main", "Track", 'select *\nfrom "main"."Track"\nlimit 100;'],
    ["", "Track", 'select *\nfrom "Track"\nlimit 100;'],
    ["main", 'we"ird', 'select *\nfrom "main"."we""ird"\nlimit 100;'],
  ])("new query on %s.%s", (schema, name, text) => {
    expect(newQueryText({ schema, name })).toBe(text);
  });

  it("names definition tabs by kind", () => {
    expect(tableDefinitionRequest({ id: "v", name: "v", schema: "", rowCountLabel: "view", objectType: "view", sql: "CREATE VIEW v AS SELECT 1" })).toEqual({
      sql: "CREATE VIEW v AS SELECT 1",
      title: "View: v",
      options: { queryId: "schema-definition:view:main:v", readOnly: true, schemaDefinitionKind: "view" },
    });
    expect(objectDefinitionRequest({ id: "index:i", name: "i", sql: "CREATE INDEX i ON t(a)", kind: "indices" })).toEqual({
      sql: "CREATE INDEX i ON t(a)",
      title: "Index: i",
      options: { queryId: "schema-definition:index:i", readOnly: true, schemaDefinitionKind: "index" },
    });
  });
});
