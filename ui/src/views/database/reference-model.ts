// Foreign-key lookups of a table tab without drawing them: the per-cell lookup state and how
// answers change it, the filter that opens a referenced row in its own table tab, and how a key
// chosen in the reference chooser becomes a cell value.
import type { TableValueDto } from "../../lib/wire";
import type { ReferenceCellState } from "./grid-model";

export type ReferenceLookup = ReferenceCellState;

export interface ReferenceSearch {
  searchText: string;
  loading: boolean;
  candidates: Array<{ key: string; preview: Record<string, unknown> }>;
  errorMessage?: string;
}

export const NON_UNIQUE_MESSAGE = "Multiple referenced rows matched this value. Showing the first match.";

/** Whether hovering a cell sends a lookup: only once per cell, again after a failure. */
export const shouldPrefetch = (value: TableValueDto | undefined, existing: ReferenceLookup | undefined) =>
  value !== undefined && value.type !== "null" && (existing === undefined || existing.status === "error");

/** Whether opening the popup needs a lookup (nothing useful known yet). */
export const openNeedsLookup = (existing: ReferenceLookup | undefined) =>
  existing === undefined || existing.status === "idle" || existing.status === "error";

/** The lookup state made from an answer; `found` is the state a loaded row gets. */
export function lookupFromAnswer(
  answer: { status?: string; row_json?: Record<string, unknown> | null } | null | undefined,
  found: "prefetched" | "loaded",
  popupOpen: boolean,
): ReferenceLookup {
  const status = answer?.status ?? "missing";
  const rowJson = answer?.row_json ?? undefined;
  if (status === "loaded") return { status: found, rowJson, popupOpen };
  if (status === "non-unique") return { status: found, rowJson, errorMessage: NON_UNIQUE_MESSAGE, popupOpen };
  return { status, rowJson, popupOpen };
}

/** The lookups of one grid row's cells, by column (keys are cell ids: row id, a dot, column id). */
export function lookupsOfRow(rowId: string, lookups: Record<string, ReferenceLookup>): Record<string, ReferenceLookup> {
  const prefix = `${rowId}.`;
  const mine: Record<string, ReferenceLookup> = {};
  for (const [key, value] of Object.entries(lookups)) if (key.startsWith(prefix)) mine[key.slice(prefix.length)] = value;
  return mine;
}

const IDENTIFIER = /^[A-Za-z_][A-Za-z0-9_]*$/;

/** The filter text that selects the referenced row, or undefined when it cannot be written. */
export function referencedRowFilter(column: string, value: TableValueDto | undefined, displayValue?: string | null): string | undefined {
  if (!IDENTIFIER.test(column)) return undefined;
  if (value === undefined) return `${column} = ${JSON.stringify(displayValue ?? "")}`;
  switch (value.type) {
    case "null":
      return `${column} is null`;
    case "integer":
    case "real":
      return `${column} = ${value.value}`;
    case "boolean":
      return `${column} = ${value.value ? "true" : "false"}`;
    case "text":
    case "blob":
      // The filter language takes everything between the outer quotes as it is, so a quote inside
      // the key is carried unchanged and the tab finds exactly this key.
      return `${column} = '${value.value}'`;
    default:
      return undefined;
  }
}

/** A key chosen in the reference chooser as a value, read by the type of the cell's original value. */
export function keyAsValue(key: string, original: TableValueDto | undefined): TableValueDto {
  switch (original?.type) {
    case "integer":
      if (/^-?\d+$/.test(key)) return { type: "integer", value: Number(key) };
      break;
    case "real":
      if (/^-?(\d+(\.\d+)?|\.\d+)$/.test(key)) return { type: "real", value: Number(key) };
      break;
    case "boolean": {
      const t = key.toLowerCase();
      if (t === "true" || t === "1") return { type: "boolean", value: true };
      if (t === "false" || t === "0") return { type: "boolean", value: false };
      break;
    }
  }
  return { type: "text", value: key };
}

export const rowJsonText = (row: Record<string, unknown> | undefined) => (row === undefined ? "" : JSON.stringify(row, null, 2));
