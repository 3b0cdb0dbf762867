// Requests of every table command as the front end builds them, typed by the wire types. The same
// payloads are committed as fixtures/requests/table_commands.json, which the back end's tests decode.
import type { TableCommandArgs } from "./requests";

const orders = { schema: "main", name: "orders" };

export const tableCommandExamples: { [K in keyof TableCommandArgs]: TableCommandArgs[K][] } = {
  list_schema: [{ sessionId: "s1" }],
  get_table_metadata: [{ sessionId: "s1", table: orders }, { sessionId: "s1", table: { name: "orders" } }],
  get_table_page: [
    { request: { sessionId: "s1", table: orders, page: 1, pageSize: 50 } },
    {
      request: {
        sessionId: "s1",
        table: orders,
        filter: { column: "note", operator: "contains", value: { type: "text", value: "urgent" } },
        sort: [{ column: "id", direction: "desc" }],
        page: 2,
        pageSize: 500,
        visibleColumns: ["id", "note"],
      },
    },
    {
      request: {
        sessionId: "s1",
        table: orders,
        filter: { column: "note", operator: "is-null", value: null },
        page: 1,
        pageSize: 25,
        visibleColumns: null,
      },
    },
  ],
  count_table_rows: [
    { request: { sessionId: "s1", table: orders, filter: { column: "id", operator: "gte", value: { type: "integer", value: 10 } } } },
  ],
  export_table_page: [{ request: { sessionId: "s1", table: orders, page: 1, pageSize: 100, format: "csv" } }],
  lookup_referenced_row: [
    { request: { sessionId: "s1", table: orders, column: "customer_id", value: { type: "integer", value: 7 } } },
  ],
  search_referenced_rows: [
    { request: { sessionId: "s1", table: orders, column: "customer_id" } },
    {
      request: {
        sessionId: "s1",
        table: orders,
        column: "customer_id",
        searchText: "Ada",
        currentValue: { type: "null" },
        limit: 20,
      },
    },
  ],
  execute_sql: [
    { request: { sessionId: "s1", sql: "SELECT 1; SELECT 2", selectedText: "SELECT 2", selectedRange: { start: 10, end: 18 } } },
    { request: { sessionId: "s1", sql: "DELETE FROM log", executionMode: "script", maxRows: null } },
  ],
  export_query_result: [{ request: { sessionId: "s1", sql: "SELECT * FROM orders", format: "csv" } }],
  update_cell: [
    {
      request: {
        sessionId: "s1",
        table: orders,
        column: "note",
        rowIdentity: { type: "integer-primary-key", column: "id", value: 1 },
        newValue: { type: "text", value: "done" },
        expectedOldValue: { type: "null" },
      },
    },
  ],
  apply_cell_updates: [
    {
      request: {
        sessionId: "s1",
        table: orders,
        updates: [
          {
            clientChangeId: "c1",
            column: "tags",
            rowIdentity: { type: "row-id", value: 3 },
            newValue: {
              type: "typed-value",
              value: { type: "array", value: { items: [{ type: "scalar", value: { type: "text", value: "red" } }] } },
            },
          },
          {
            clientChangeId: "c2",
            column: "photo",
            rowIdentity: { type: "row-id", value: 3 },
            newValue: {
              type: "file-token",
              value: {
                token: "tok-1",
                display_name: "cat.webp",
                format_id: "webp",
                media_kind: "animated-image",
                mime_type: "image/webp",
                byte_length: 4096,
                expires_at_ms: 1765714200000,
              },
            },
            expectedOldValue: { type: "blob-preview", value: { byte_length: 10, preview_hex: "00", truncated: true } },
          },
        ],
      },
    },
  ],
  preview_cell_updates_sql: [
    {
      request: {
        sessionId: "s1",
        table: orders,
        updates: [
          {
            clientChangeId: "c1",
            column: "shape",
            rowIdentity: { type: "row-id", value: 1 },
            newValue: {
              type: "typed-value",
              value: {
                type: "union",
                value: {
                  variant: "point",
                  value: { type: "struct", value: { fields: [{ name: "x", value: { type: "json", value: "1.5" } }] } },
                },
              },
            },
          },
        ],
      },
    },
  ],
  validate_cell_updates: [
    {
      request: {
        sessionId: "s1",
        table: orders,
        updates: [
          {
            clientChangeId: "c1",
            column: "note",
            rowIdentity: { type: "row-id", value: 1 },
            newValue: { type: "literal-value", value: { type: "text", value: "x" } },
            expectedOldValue: null,
          },
        ],
      },
    },
  ],
  insert_row: [
    {
      request: {
        sessionId: "s1",
        table: orders,
        values: [
          { column: "id", value: { type: "default" } },
          { column: "note", value: { type: "null" } },
          { column: "customer_id", value: { type: "value", value: { type: "integer", value: 7 } } },
          { column: "tags", value: { type: "typed", value: { type: "null" } } },
        ],
        returnInsertedRow: true,
      },
    },
  ],
  delete_table_rows: [
    { request: { sessionId: "s1", table: orders, rowIdentities: [{ type: "row-id", value: 1 }, { type: "row-id", value: 2 }] } },
    { request: { sessionId: "s1", table: orders } },
  ],
  rename_table: [{ request: { sessionId: "s1", table: orders, newName: "purchases" } }],
  drop_table: [{ request: { sessionId: "s1", table: orders } }],
  preview_blob: [
    { request: { sessionId: "s1", table: orders, column: "photo", rowIdentity: { type: "row-id", value: 3 }, maxBytes: 4096 } },
  ],
  download_blob: [
    { request: { sessionId: "s1", table: orders, column: "photo", rowIdentity: { type: "row-id", value: 3 }, destinationPath: null } },
  ],
};
