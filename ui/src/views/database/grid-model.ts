// What the data grid computes without drawing anything: column widths and their CSS property
// names, the display and editor texts of cell values, row and cell labels, and the on-screen sort.
import type { DeclaredTypeDescriptorDto, TableValueDto } from "../../lib/wire";

/** Where a foreign-key cell's lookup of its referenced row stands. */
export type ReferenceLookupState = "idle" | "null" | "loading" | "prefetched" | "loaded" | "missing" | "error";

/** A foreign-key cell's lookup: its state, the referenced row once known, and its popup. */
export interface ReferenceCellState {
  status: ReferenceLookupState | string;
  rowJson?: Record<string, unknown>;
  errorMessage?: string;
  popupOpen: boolean;
}

export const CHECKBOX_COLUMN_WIDTH = 48;
export const ROW_ID_COLUMN_WIDTH = 56;
export const DEFAULT_COLUMN_WIDTH = 160;
export const MIN_COLUMN_WIDTH = 72;
export const MAX_COLUMN_WIDTH = 720;
export const DEFAULT_GRID_MIN_WIDTH = 820;

export interface GridColumn {
  id: string;
  name: string;
  type: string;
  primaryKey: boolean;
  nullable: boolean;
  generated?: boolean;
  generationKind?: "stored" | "virtual";
  foreignKey?: { table: string; column: string; composite: boolean; label?: string };
  typeDescriptor?: DeclaredTypeDescriptorDto;
  width?: number;
  sorted?: "asc" | "desc";
}

export interface GridRow {
  id: string;
  rowId?: string | null;
  values: Record<string, string | null>;
  rawValues: Record<string, TableValueDto>;
  pendingCells?: string[];
  referenceLookups?: Record<string, ReferenceCellState>;
}

export const clampColumnWidth = (width: number) => Math.min(MAX_COLUMN_WIDTH, Math.max(MIN_COLUMN_WIDTH, Math.round(width)));

export const columnWidth = (column: Pick<GridColumn, "width">) => clampColumnWidth(column.width ?? DEFAULT_COLUMN_WIDTH);

/** A starting width for a column from its name and declared type. */
export function estimateColumnWidth(name: string, type: string | null | undefined, primaryKey: boolean): number {
  const typeText = (type ?? "").trim() || "unknown";
  const typePart = primaryKey ? 48 : Math.min(112, Math.max(56, Math.ceil(7.2 * typeText.length) + 24));
  let width = Math.ceil(8.4 * name.length) + typePart + 42;
  const lower = typeText.toLowerCase();
  let floor = 150;
  if (lower.includes("text") || lower.includes("char")) floor = Math.max(floor, 220);
  if (lower.includes("blob")) floor = Math.max(floor, 240);
  width = Math.max(width, floor, 120);
  return Math.min(width, 420);
}

export const columnWidthProperty = (columnId: string) => `--data-grid-column-${columnId.replace(/[^A-Za-z0-9_-]/g, "_")}`;

export const TABLE_WIDTH_PROPERTY = "--data-grid-table-width";

/** The custom properties that carry the widths, for the grid's container. */
export function gridWidthStyle(
  columns: Array<Pick<GridColumn, "id" | "width">>,
  sizes: Record<string, number>,
  showRowId: boolean,
  minWidth = DEFAULT_GRID_MIN_WIDTH,
): Record<string, string> {
  const style: Record<string, string> = {};
  let total = CHECKBOX_COLUMN_WIDTH + (showRowId ? ROW_ID_COLUMN_WIDTH : 0);
  for (const column of columns) {
    const width = clampColumnWidth(sizes[column.id] ?? columnWidth(column));
    style[columnWidthProperty(column.id)] = `${width}px`;
    total += width;
  }
  style[TABLE_WIDTH_PROPERTY] = `${Math.max(minWidth, total)}px`;
  return style;
}

export const formatCount = (n: number) => n.toLocaleString();
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** The compact text of a value in a grid cell; null stands for SQL NULL. */
export function displayText(value: TableValueDto): string | null {
  switch (value.type) {
    case "null":
      return null;
    case "blob":
      return value.value === "" ? "" : `0x${value.value}`;
    case "blob-preview":
      return `BLOB · ${formatCount(value.value.byte_length)} bytes · 0x${value.value.preview_hex}${value.value.truncated ? "…" : ""}`;
    case "array":
      return `ARRAY · ${plural(value.value.total_items, "item", "items")}${value.value.truncated ? " · truncated" : ""}`;
    case "struct":
      return `STRUCT · ${plural(value.value.fields.length, "field", "fields")}${value.value.truncated ? " · truncated" : ""}`;
    case "union":
      return `UNION · ${value.value.variant}${value.value.truncated ? " · truncated" : ""}`;
    case "structured-error":
      return `${value.value.kind.toUpperCase()} · ${value.value.message}`;
    default:
      return String(value.value);
  }
}

type LogicalJson = null | boolean | number | string | LogicalJson[] | { [key: string]: LogicalJson };

/** A value as plain JSON data, the way editors and the copy action present composite values. */
export function logicalJson(value: TableValueDto): LogicalJson {
  switch (value.type) {
    case "null":
      return null;
    case "blob":
      return { blob: true, byte_length: Math.ceil(value.value.length / 2) };
    case "blob-preview":
      return { blob: true, byte_length: value.value.byte_length, truncated: value.value.truncated };
    case "array":
      return value.value.items.map(logicalJson);
    case "struct":
      return Object.fromEntries(value.value.fields.map((f) => [f.name, logicalJson(f.value)]));
    case "union":
      return { variant: value.value.variant, value: logicalJson(value.value.value) };
    case "structured-error":
      return { unavailable: true, kind: value.value.kind, code: value.value.code, message: value.value.message };
    default:
      return value.value;
  }
}

/** The text an editor starts from. */
export function editorText(value: TableValueDto): string {
  switch (value.type) {
    case "null":
    case "structured-error":
      return "";
    case "blob":
      return value.value;
    case "blob-preview":
      return value.value.preview_hex;
    case "array":
    case "struct":
    case "union":
      return JSON.stringify(logicalJson(value), null, 2);
    default:
      return String(value.value);
  }
}

export const rowLabel = (row: Pick<GridRow, "rowId">, index: number) =>
  row.rowId !== undefined && row.rowId !== null && row.rowId !== "" ? `rowid ${row.rowId}` : `row ${index + 1}`;

export const cellId = (rowId: string, columnId: string) => `${rowId}.${columnId}`;

/** The accessible label of a data cell's button. */
export function cellLabel(column: Pick<GridColumn, "name" | "generated">, value: TableValueDto | undefined, label: string): string {
  const verb = column.generated ? "Inspect generated" : value?.type === "blob-preview" ? "View" : "Edit";
  const suffix = !value || value.type === "null" ? ", SQL NULL" : value.type === "blob-preview" ? ", bounded BLOB preview" : "";
  return `${verb} ${column.name} value for ${label}${suffix}`;
}

export interface ScreenSort {
  id: string;
  desc: boolean;
}

/** The next on-screen sort after a click on a column's header: ascending first, then it flips. */
export function nextScreenSort(current: ScreenSort[], columnId: string): ScreenSort[] {
  const entry = current.find((s) => s.id === columnId);
  return [{ id: columnId, desc: entry ? !entry.desc : false }];
}

/** New width after a key on a resize handle; undefined for keys the handle ignores. */
export function keyboardResize(key: string, shift: boolean, width: number, defaultWidth: number): number | undefined {
  if (key === "ArrowLeft") return clampColumnWidth(width - (shift ? 24 : 8));
  if (key === "ArrowRight") return clampColumnWidth(width + (shift ? 24 : 8));
  if (key === "Home") return clampColumnWidth(defaultWidth);
  return undefined;
}

export interface ResultStatus {
  rowCount: string;
  columnCount: string;
  range: string;
  timing: string;
  refreshed: string;
  page: number;
  pageCount: number;
  loading?: boolean;
}

/** Which paging buttons are usable. */
export function pagingState(page: number, pageCount: number, blocked: boolean) {
  return {
    back: !blocked && page > 1,
    forward: !blocked && page < pageCount,
  };
}

export function pageTarget(action: "first" | "previous" | "next" | "last", page: number, pageCount: number): number {
  switch (action) {
    case "first":
      return 1;
    case "previous":
      return Math.max(1, page - 1);
    case "next":
      return Math.min(pageCount, page + 1);
    case "last":
      return pageCount;
  }
}

/** An uncontrolled selection keeps only the ids still on the page. */
export const keepPresentIds = (selected: string[], rows: Array<Pick<GridRow, "id">>) => {
  const present = new Set(rows.map((r) => r.id));
  return selected.filter((id) => present.has(id));
};

/** Longest text drawn in a cell; longer texts show their beginning and their length. */
export const CELL_TEXT_LIMIT = 200;

export function cellPreviewText(text: string): { text: string; length?: number } {
  const chars = [...text.slice(0, CELL_TEXT_LIMIT * 2 + 2)];
  if (chars.length <= CELL_TEXT_LIMIT) return { text };
  return { text: `${chars.slice(0, CELL_TEXT_LIMIT).join("")}…`, length: [...text].length };
}

const SORT_RANK: Record<string, number> = { null: 0, integer: 1, real: 1, boolean: 1, text: 2, blob: 3, "blob-preview": 3 };

/** The order of two cell values for the on-screen sort: NULL first, numbers, texts, then the rest. */
export function compareCellValues(a: TableValueDto | undefined, b: TableValueDto | undefined): number {
  const ra = SORT_RANK[a?.type ?? "null"] ?? 4;
  const rb = SORT_RANK[b?.type ?? "null"] ?? 4;
  if (ra !== rb) return ra - rb;
  if (!a || !b || ra === 0) return 0;
  const x = ra === 1 ? Number((a as { value: unknown }).value) : (displayText(a) ?? "");
  const y = rb === 1 ? Number((b as { value: unknown }).value) : (displayText(b) ?? "");
  return x < y ? -1 : x > y ? 1 : 0;
}

/** The first element under `root` whose data attribute has exactly this value (any characters). */
export function elementWithData(root: ParentNode, attribute: string, value: string): HTMLElement | undefined {
  for (const element of root.querySelectorAll<HTMLElement>(`[${attribute}]`)) if (element.getAttribute(attribute) === value) return element;
  return undefined;
}
