// The filter box of a table tab: one condition in a small expression language (id > 100,
// name = 'Ada', active = true, deleted_at is null), parsed into the structured filter of a page
// request. No SQL text is ever built here; the back end turns the filter into its WHERE clause.
import type { TableFilter, TableValueDto } from "../../lib/wire";

export type FilterParse = { ok: true; filter: TableFilter | null } | { ok: false; error: string };

export const FILTER_USAGE = "Use a simple filter such as id > 100, name = 'Ada', active = true, or deleted_at is null.";
export const FILTER_TEXT_OPERATOR_ERROR = "Text filter operators require a quoted or plain text value.";
export const FILTER_INCOMPLETE = "Filter value is incomplete.";

const COLUMN = "([A-Za-z_][A-Za-z0-9_]*)";
const NULL_TEST = new RegExp(`^${COLUMN}\\s+is(\\s+not)?\\s+null$`, "i");
const TEXT_TEST = new RegExp(`^${COLUMN}\\s+(contains|starts\\s+with|ends\\s+with)\\s+([\\s\\S]*)$`, "i");
const COMPARISON = new RegExp(`^${COLUMN}\\s*(!=|<>|>=|<=|=|>|<)\\s*([\\s\\S]*)$`);

const COMPARISON_OPERATORS: Record<string, TableFilter["operator"]> = {
  "=": "eq",
  "!=": "not-eq",
  "<>": "not-eq",
  ">": "gt",
  ">=": "gte",
  "<": "lt",
  "<=": "lte",
};

/** Reads a filter value; undefined when it does not read. */
export function readFilterValue(raw: string): TableValueDto | undefined {
  const text = raw.trim();
  if (text === "") return undefined;
  for (const quote of ["'", '"']) {
    if (text.startsWith(quote)) {
      if (text.length < 2 || !text.endsWith(quote)) return text === quote ? { type: "text", value: "" } : undefined;
      return { type: "text", value: text.slice(1, -1) };
    }
  }
  if (/^null$/i.test(text)) return { type: "null" };
  if (/^(true|false)$/i.test(text)) return { type: "boolean", value: text.toLowerCase() === "true" };
  if (/^-?\d+$/.test(text)) return { type: "integer", value: Number(text) };
  if (/^-?\d+\.\d+$/.test(text)) return { type: "real", value: Number(text) };
  return { type: "text", value: text };
}

export function parseTableFilter(expression: string): FilterParse {
  const text = expression.trim();
  if (text === "") return { ok: true, filter: null };

  const nullTest = NULL_TEST.exec(text);
  if (nullTest) return { ok: true, filter: { column: nullTest[1], operator: nullTest[2] ? "is-not-null" : "is-null" } };

  const textTest = TEXT_TEST.exec(text);
  if (textTest) {
    const value = readFilterValue(textTest[3]);
    if (!value || value.type !== "text") return { ok: false, error: FILTER_TEXT_OPERATOR_ERROR };
    const word = textTest[2].toLowerCase();
    const operator = word === "contains" ? "contains" : word.startsWith("starts") ? "starts-with" : "ends-with";
    return { ok: true, filter: { column: textTest[1], operator, value } };
  }

  const comparison = COMPARISON.exec(text);
  if (comparison) {
    const value = readFilterValue(comparison[3]);
    if (!value) return { ok: false, error: FILTER_INCOMPLETE };
    return { ok: true, filter: { column: comparison[1], operator: COMPARISON_OPERATORS[comparison[2]], value } };
  }
  return { ok: false, error: FILTER_USAGE };
}
