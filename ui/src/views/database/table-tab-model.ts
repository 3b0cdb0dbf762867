// A table tab's grid input and status texts, derived from the table's metadata and current page.
import type { RowIdentityValue, TableMetadataDto, TablePageResult } from "../../lib/wire";
import { displayText, estimateColumnWidth, formatCount, type GridColumn, type GridRow, type ResultStatus } from "./grid-model";

// The grid's columns from the table's metadata, or, until it arrives, from the columns a page
// answered with.
export function gridColumnsFromMetadata(
  metadata: Pick<TableMetadataDto, "columns">,
): Array<GridColumn & { generationExpression?: string }> {
  return metadata.columns
    .filter((c) => !c.hidden)
    .map((c) => {
      const type = c.data_type || "unknown";
      const primaryKey = c.primary_key_position > 0;
      return {
        id: c.name,
        name: c.name,
        type,
        primaryKey,
        nullable: c.nullable,
        generated: c.generated,
        generationKind: c.generation_kind,
        generationExpression: c.generation_expression,
        width: estimateColumnWidth(c.name, type, primaryKey),
        typeDescriptor: c.type_descriptor,
        foreignKey: c.foreign_key ? { table: c.foreign_key.table, column: c.foreign_key.column, composite: c.foreign_key.composite } : undefined,
      };
    });
}

export function gridRowsFromPage(page: TablePageResult): GridRow[] {
  const names = page.columns.map((c) => c.name);
  return page.rows.map((row, index) => {
    const values: GridRow["values"] = {};
    const rawValues: GridRow["rawValues"] = {};
    names.forEach((name, i) => {
      const value = row.values[i] ?? { type: "null" };
      rawValues[name] = value;
      values[name] = displayText(value);
    });
    return {
      id: row.row_id !== undefined ? `rowid-${row.row_id}` : `row-${page.row_start + index}`,
      rowId: row.row_id ?? null,
      values,
      rawValues,
    };
  });
}

export function refreshAge(refreshedAtMs: number, nowMs: number): string {
  const age = nowMs - refreshedAtMs;
  if (!Number.isFinite(age) || age < 1000) return "Updated now";
  if (age < 60_000) return `Updated ${Math.floor(age / 1000)}s ago`;
  if (age < 3_600_000) return `Updated ${Math.floor(age / 60_000)}m ago`;
  return `Updated ${Math.floor(age / 3_600_000)}h ago`;
}

const counted = (n: number, one: string, many: string) => `${formatCount(n)} ${n === 1 ? one : many}`;

export function pageStatus(page: TablePageResult | undefined, columnCount: number, loading: boolean, nowMs: number): ResultStatus {
  if (!page)
    return {
      rowCount: "Rows unavailable",
      columnCount: counted(columnCount, "column", "columns"),
      range: "No table data loaded",
      timing: "0 ms",
      refreshed: "Not loaded",
      page: 1,
      pageCount: 1,
      loading,
    };
  return {
    rowCount: counted(page.total_rows, "row", "rows"),
    columnCount: counted(columnCount, "column", "columns"),
    range: page.row_start > 0 ? `Rows ${formatCount(page.row_start)}-${formatCount(page.row_end)}` : "No rows",
    timing: `${page.elapsed_ms} ms`,
    refreshed: refreshAge(page.refreshed_at_ms, nowMs),
    page: page.page,
    pageCount: Math.max(1, Math.ceil(page.total_rows / Math.max(1, page.page_size))),
    loading,
  };
}

/** Whether a table can show a row-id column and media presentations (it has a stable row identity). */
export const hasStableRowIdentity = (metadata: TableMetadataDto | undefined) =>
  metadata !== undefined &&
  metadata.table_type === "table" &&
  (metadata.row_identity.type === "integer-primary-key" || metadata.row_identity.type === "row-id");

/** The identity of a grid row for commands that address one row, or undefined when it has none. */
export function rowIdentityOf(rowId: string | null | undefined, metadata: TableMetadataDto | undefined): RowIdentityValue | undefined {
  if (!rowId || !/^-?\d+$/.test(rowId) || !metadata) return undefined;
  const value = Number(rowId);
  const identity = metadata.row_identity;
  if (identity.type === "integer-primary-key") return { type: "integer-primary-key", column: identity.column, value };
  if (identity.type === "row-id") return { type: "row-id", value };
  return undefined;
}
