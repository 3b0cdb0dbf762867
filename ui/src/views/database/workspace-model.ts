// The workspace model of a database window: what the window root builds from the session's
// bootstrap and saved queries, and what the workspace rebuilds after each schema listing. Also the
// sidebar's grouping and search of that model, and the texts its actions produce.
import type { SchemaDto } from "../../lib/wire";

export type SchemaIconKind = "table" | "view" | "materialized-view" | "index" | "unique-index" | "trigger" | "type" | "domain";

export interface WorkspaceConnection {
  id: string;
  displayName: string;
  databaseName: string;
  location: string;
  statusLabel: string;
}

export interface WorkspaceTable {
  id: string;
  name: string;
  schema: string;
  rowCountLabel: string;
  objectType: string;
  sql: string;
  readOnly?: boolean;
  metadataUnavailable?: boolean;
}

export type SchemaObjectKind = "indices" | "triggers" | "types" | "domains";

export interface WorkspaceSchemaObject {
  id: string;
  kind: SchemaObjectKind;
  name: string;
  detail: string;
  sql: string;
  unique?: boolean;
}

export type SchemaDefinitionKind = "table" | "view" | "materialized-view" | "index" | "trigger" | "type" | "domain";

export interface WorkspaceQuery {
  id: string;
  savedQueryId?: string;
  title: string;
  sql: string;
  statusLabel: string;
  unsaved: boolean;
  readOnly?: boolean;
  schemaDefinitionKind?: SchemaDefinitionKind;
  previewKind?: "cell-updates";
  dirty?: boolean;
  saving?: boolean;
  saveError?: string;
  runError?: string;
}

export interface WorkspaceStatus {
  rowCount: string;
  columnCount: string;
  range: string;
  timing: string;
  refreshed: string;
}

export interface WorkspaceTab {
  id: string;
  kind: "table" | "sql" | "health";
  title: string;
  subtitle: string;
  schemaIconKind?: SchemaDefinitionKind;
  closeable: boolean;
}

export interface WorkspaceModel {
  connection: WorkspaceConnection;
  tables: WorkspaceTable[];
  schemaObjects: WorkspaceSchemaObject[];
  queries: WorkspaceQuery[];
  tabs: WorkspaceTab[];
  status: WorkspaceStatus;
}

export interface SavedSqlQueryDto {
  id: string;
  title: string;
  sql: string;
  [other: string]: unknown;
}

export interface DatabaseWindowBootstrap {
  session: { session_id: string; database_name?: string | null; [other: string]: unknown };
  connection: { id: string; display_name: string; database_name?: string | null; local_path?: string | null; [other: string]: unknown };
  initial_schema: SchemaDto;
}

export const INITIAL_STATUS: WorkspaceStatus = {
  rowCount: "Rows unavailable",
  columnCount: "0 columns",
  range: "No table data loaded",
  timing: "0 ms",
  refreshed: "Schema loaded",
};

const nonBlank = (text: string | null | undefined): text is string => typeof text === "string" && text.trim() !== "";

/** A table's definition: its own SQL followed by the SQL of its indexes and triggers. */
export function tableDefinitionSql(schema: SchemaDto, table: SchemaDto["tables"][number]): string {
  const own = table.sql ?? "";
  if (table.table_type !== "table" || !nonBlank(own)) return own;
  const extra = [
    ...schema.indexes.filter((i) => i.table_name === table.name).map((i) => i.sql),
    ...schema.triggers.filter((t) => t.table_name === table.name).map((t) => t.sql),
  ].filter(nonBlank);
  if (extra.length === 0) return own;
  return [own, ...extra].map((s) => s.trim()).join("\n\n");
}

export function tablesFromSchema(schema: SchemaDto): WorkspaceTable[] {
  return schema.tables.map((t) => ({
    id: t.name,
    name: t.name,
    schema: schema.schema_name,
    rowCountLabel: t.table_type === "materialized-view" ? "materialized view" : t.table_type === "view" ? "view" : "table",
    objectType: t.table_type,
    sql: tableDefinitionSql(schema, t),
  }));
}

export function indexDetail(index: { unique: boolean; partial: boolean; column_count: number; table_name: string }): string {
  return [
    index.unique ? "unique" : "index",
    index.partial ? "partial" : "",
    index.column_count === 1 ? "1 column" : `${index.column_count} columns`,
    `on ${index.table_name}`,
  ]
    .filter((p) => p !== "")
    .join(" · ");
}

export function schemaObjectsFromSchema(schema: SchemaDto): WorkspaceSchemaObject[] {
  return [
    ...schema.indexes.map((i) => ({
      id: `index:${i.name}`,
      kind: "indices" as const,
      name: i.name,
      detail: indexDetail(i),
      sql: i.sql,
      unique: i.unique,
    })),
    ...schema.triggers.map((t) => ({
      id: `trigger:${t.name}`,
      kind: "triggers" as const,
      name: t.name,
      detail: [(t.timing ?? "").toLowerCase(), (t.event ?? "").toLowerCase(), `on ${t.table_name}`].filter((p) => p !== "").join(" · "),
      sql: t.sql,
    })),
    ...schema.types.map((t) => ({ id: `type:${t.name}`, kind: "types" as const, name: t.name, detail: "custom type", sql: t.sql })),
    ...schema.domains.map((d) => ({ id: `domain:${d.name}`, kind: "domains" as const, name: d.name, detail: "domain", sql: d.sql })),
  ];
}

export function buildWorkspaceModel(bootstrap: DatabaseWindowBootstrap, savedQueries: SavedSqlQueryDto[]): WorkspaceModel {
  const c = bootstrap.connection;
  const schema = bootstrap.initial_schema;
  return {
    connection: {
      id: c.id,
      displayName: c.display_name,
      databaseName: nonBlank(c.database_name) ? c.database_name : nonBlank(bootstrap.session.database_name) ? bootstrap.session.database_name : c.display_name,
      location: nonBlank(c.local_path) ? c.local_path : "Local database",
      statusLabel: "Connected",
    },
    tables: tablesFromSchema(schema),
    schemaObjects: schemaObjectsFromSchema(schema),
    queries: savedQueries.map((q) => ({ id: q.id, savedQueryId: q.id, title: q.title, sql: q.sql, statusLabel: "Saved", unsaved: false })),
    tabs: [],
    status: { ...INITIAL_STATUS },
  };
}

// --- Sidebar groups -------------------------------------------------------------------------------

export type SidebarGroupId = "tables" | "views" | "materialized-views" | "indices" | "triggers" | "types" | "domains" | "sql-queries";

export const SIDEBAR_GROUPS: Array<{ id: SidebarGroupId; title: string }> = [
  { id: "tables", title: "Tables" },
  { id: "views", title: "Views" },
  { id: "materialized-views", title: "Materialized Views" },
  { id: "indices", title: "Indexes" },
  { id: "triggers", title: "Triggers" },
  { id: "types", title: "Types" },
  { id: "domains", title: "Domains" },
  { id: "sql-queries", title: "SQL Queries" },
];

const ALWAYS_SHOWN = new Set<SidebarGroupId>(["types", "sql-queries", "indices", "triggers", "domains"]);

export interface BuiltinType {
  id: string;
  name: string;
  detail: string;
  sql: string;
}

const builtin = (name: string, detail: string, sql: string): BuiltinType => ({ id: `type-${baseTypeName(name)}`, name, detail, sql });

export const BUILTIN_TYPES: BuiltinType[] = [
  builtin("boolean", "integer", "CREATE TYPE boolean(value any) BASE integer ENCODE boolean_to_int(value) DECODE CASE WHEN value THEN 1 ELSE 0 END OPERATOR '<'"),
  builtin("smallint", "integer", "CREATE TYPE smallint(value integer) BASE integer ENCODE CASE WHEN value BETWEEN -32768 AND 32767 THEN value ELSE RAISE(ABORT, 'integer out of range for smallint') END DECODE value OPERATOR '<'"),
  builtin("bigint", "integer", "CREATE TYPE bigint(value integer) BASE integer"),
  builtin("varchar(N)", "text", "CREATE TYPE varchar(value text, maxlen integer) BASE text ENCODE CASE WHEN length(value) <= maxlen THEN value ELSE RAISE(ABORT, 'value too long for varchar') END DECODE value OPERATOR '<'"),
  builtin("date", "text", "CREATE TYPE date(value text) BASE text ENCODE CASE WHEN value IS NULL THEN NULL WHEN date(value) IS NULL THEN RAISE(ABORT, 'invalid date value') ELSE date(value) END DECODE value OPERATOR '<'"),
  builtin("time", "text", "CREATE TYPE time(value text) BASE text ENCODE CASE WHEN value IS NULL THEN NULL WHEN time(value) IS NULL THEN RAISE(ABORT, 'invalid time value') ELSE time(value) END DECODE value OPERATOR '<'"),
  builtin("timestamp", "text", "CREATE TYPE timestamp(value text) BASE text ENCODE CASE WHEN value IS NULL THEN NULL WHEN datetime(value) IS NULL THEN RAISE(ABORT, 'invalid timestamp value') ELSE datetime(value) END DECODE value OPERATOR '<'"),
  builtin("numeric(P,S)", "blob", "CREATE TYPE numeric(value any, precision integer, scale integer) BASE blob ENCODE numeric_encode(value, precision, scale) DECODE numeric_decode(value) OPERATOR '+' numeric_add OPERATOR '-' numeric_sub OPERATOR '*' numeric_mul OPERATOR '/' numeric_div OPERATOR '<' numeric_lt OPERATOR '=' numeric_eq"),
  builtin("uuid", "blob", "CREATE TYPE uuid(value text) BASE blob ENCODE uuid_blob(value) DECODE uuid_str(value) DEFAULT uuid4_str() OPERATOR '<'"),
  builtin("inet", "text", "CREATE TYPE inet(value text) BASE text ENCODE validate_ipaddr(value) DECODE value"),
  builtin("bytea", "blob", "CREATE TYPE bytea(value blob) BASE blob OPERATOR '<'"),
  builtin("json", "text", "CREATE TYPE json(value text) BASE text ENCODE json(value) DECODE value"),
  builtin("jsonb", "blob", "CREATE TYPE jsonb(value text) BASE blob ENCODE jsonb(value) DECODE json(value)"),
];

export function baseTypeName(name: string): string {
  const cut = name.indexOf("(");
  return (cut < 0 ? name : name.slice(0, cut)).trim().toLowerCase();
}

const BUILTIN_NAMES = new Set(BUILTIN_TYPES.map((t) => baseTypeName(t.name)));

export type SidebarItem =
  | { kind: "table"; group: SidebarGroupId; table: WorkspaceTable; search: string }
  | { kind: "object"; group: SidebarGroupId; object: WorkspaceSchemaObject; search: string }
  | { kind: "builtin-type"; group: "types"; type: BuiltinType; search: string }
  | { kind: "query"; group: "sql-queries"; query: WorkspaceQuery; search: string };

export interface SidebarGroup {
  id: SidebarGroupId;
  title: string;
  items: SidebarItem[];
}

export function tableGroup(table: Pick<WorkspaceTable, "objectType" | "rowCountLabel">): SidebarGroupId {
  const label = table.rowCountLabel.toLowerCase();
  if (table.objectType === "view" || label === "view") return "views";
  if (table.objectType === "materialized-view" || label === "materialized view") return "materialized-views";
  return "tables";
}

const searchText = (...parts: string[]) => parts.join(" ").toLowerCase();

/** The sidebar's groups after the search; `forcedOpen` says every group shows expanded. */
export function sidebarGroups(input: {
  tables: WorkspaceTable[];
  schemaObjects: WorkspaceSchemaObject[];
  queries: WorkspaceQuery[];
  search: string;
}): { groups: SidebarGroup[]; resultCount: number; forcedOpen: boolean } {
  const title = (id: SidebarGroupId) => SIDEBAR_GROUPS.find((g) => g.id === id)!.title;
  const items = new Map<SidebarGroupId, SidebarItem[]>(SIDEBAR_GROUPS.map((g) => [g.id, []]));
  for (const table of input.tables) {
    const group = tableGroup(table);
    items.get(group)!.push({ kind: "table", group, table, search: searchText(title(group), table.name, table.schema, table.rowCountLabel) });
  }
  for (const object of input.schemaObjects) {
    if (object.kind === "types" && BUILTIN_NAMES.has(baseTypeName(object.name))) continue;
    items.get(object.kind)!.push({ kind: "object", group: object.kind, object, search: searchText(title(object.kind), object.name, object.detail) });
  }
  for (const type of BUILTIN_TYPES)
    items.get("types")!.push({ kind: "builtin-type", group: "types", type, search: searchText("Types", type.name, type.detail) });
  for (const query of input.queries) {
    if (query.readOnly || query.schemaDefinitionKind) continue;
    items.get("sql-queries")!.push({ kind: "query", group: "sql-queries", query, search: searchText("SQL Queries", query.title, query.statusLabel) });
  }

  const needle = input.search.trim().toLowerCase();
  let groups = SIDEBAR_GROUPS.map((g) => ({
    id: g.id,
    title: g.title,
    items: needle === "" ? items.get(g.id)! : items.get(g.id)!.filter((i) => i.search.includes(needle)),
  })).filter((g) => g.items.length > 0 || ALWAYS_SHOWN.has(g.id));
  // Groups with items first; the fixed order holds otherwise (the sort is stable).
  groups = [...groups].sort((a, b) => Number(a.items.length === 0) - Number(b.items.length === 0));
  return { groups, resultCount: groups.reduce((n, g) => n + g.items.length, 0), forcedOpen: needle !== "" };
}

export const INITIALLY_EXPANDED = new Set<SidebarGroupId>(["tables", "sql-queries"]);

// --- Texts of the sidebar's actions ---------------------------------------------------------------

const quoteIdentifier = (name: string) => `"${name.replace(/"/g, '""')}"`;

export function newQueryText(table: Pick<WorkspaceTable, "schema" | "name">): string {
  const prefix = table.schema !== "" ? `${quoteIdentifier(table.schema)}.` : "";
  return `select *\nfrom ${prefix}${quoteIdentifier(table.name)}\nlimit 100;`;
}

export function tableDefinitionKind(table: Pick<WorkspaceTable, "objectType" | "rowCountLabel">): "table" | "view" | "materialized-view" {
  const group = tableGroup(table);
  return group === "views" ? "view" : group === "materialized-views" ? "materialized-view" : "table";
}

export interface DefinitionRequest {
  sql: string;
  title: string;
  options: { queryId: string; readOnly: true; schemaDefinitionKind: SchemaDefinitionKind };
}

const KIND_TITLES: Record<SchemaDefinitionKind, string> = {
  table: "Table",
  view: "View",
  "materialized-view": "Materialized View",
  index: "Index",
  trigger: "Trigger",
  type: "Type",
  domain: "Domain",
};

export function tableDefinitionRequest(table: WorkspaceTable): DefinitionRequest {
  const kind = tableDefinitionKind(table);
  return {
    sql: table.sql ?? "",
    title: `${KIND_TITLES[kind]}: ${table.name}`,
    options: { queryId: `schema-definition:${kind}:${table.schema || "main"}:${table.name}`, readOnly: true, schemaDefinitionKind: kind },
  };
}

const OBJECT_KINDS: Record<SchemaObjectKind, SchemaDefinitionKind> = { indices: "index", triggers: "trigger", types: "type", domains: "domain" };

export function objectDefinitionRequest(item: { id: string; name: string; sql: string; kind: SchemaObjectKind }): DefinitionRequest {
  const kind = OBJECT_KINDS[item.kind];
  return {
    sql: item.sql,
    title: `${KIND_TITLES[kind]}: ${item.name}`,
    options: { queryId: `schema-definition:${item.id}`, readOnly: true, schemaDefinitionKind: kind },
  };
}

export const definitionSubtitle = (kind: SchemaDefinitionKind) => `${KIND_TITLES[kind]} Definition`;

export function updateLabel(status: { state: string; available_version: string | null } | null | undefined): string | undefined {
  if (!status) return undefined;
  const version = status.available_version ? ` ${status.available_version}` : "";
  switch (status.state) {
    case "restart-required":
      return "Restart to finish update";
    case "downloaded":
      return `Update${version} ready to apply`;
    case "available":
      return `Update${version} available`;
    default:
      return undefined;
  }
}
