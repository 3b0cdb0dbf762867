import { describe, expect, it } from "vitest";
import type { TablePageResult } from "../../lib/wire";
import { pageStatus } from "./table-tab-model";

const page = (over: Partial<TablePageResult>): TablePageResult => ({
  table: { name: "t" },
  columns: [],
  rows: [],
  page: 1,
  page_size: 50,
  row_start: 1,
  row_end: 50,
  total_rows: 120,
  total_rows_exact: true,
  has_next_page: true,
  elapsed_ms: 4,
  refreshed_at_ms: 0,
  ...over,
});

describe("page status", () => {
  it.each([
    // The page's total names the rows; the page count follows it.
    [page({}), "120 rows", 3],
    [page({ total_rows: 1, row_end: 1, has_next_page: false }), "1 row", 1],
    [page({ total_rows: 1_000_000, row_end: 50 }), "1,000,000 rows", 20000],
    [page({ total_rows: 0, row_start: 0, row_end: 0, has_next_page: false }), "0 rows", 1],
  ])("%#: %s", (p, rowCount, pageCount) => {
    const status = pageStatus(p, 2, false, 0);
    expect(status.rowCount).toBe(rowCount);
    expect(status.pageCount).toBe(pageCount);
  });
});
