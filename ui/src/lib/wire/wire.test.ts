// The JSON the back end writes (the fixtures its tests produce byte for byte) reads into the front
// end's wire types, and the requests the front end builds are the ones the back end's tests decode.
import { describe, expect, it } from "vitest";
import type { Decoder } from "./decode";
import { WireDecodeError } from "./decode";
import { decodeBackendCommandError, rejectionMessage } from "./error";
import { tableCommandExamples } from "./examples";
import * as results from "./results";
import { decodeTableValue } from "./values";
import requestFixture from "./fixtures/requests/table_commands.json";

const fixtures = import.meta.glob<unknown[]>("./fixtures/*.json", { eager: true, import: "default" });

const decoders: Record<string, Decoder<unknown>> = {
  "backend_command_error.json": decodeBackendCommandError,
  "table_value.json": decodeTableValue,
  "schema.json": results.decodeSchema,
  "table_metadata.json": results.decodeTableMetadata,
  "table_page_result.json": results.decodeTablePageResult,
  "table_count_result.json": results.decodeTableCountResult,
  "export_result.json": results.decodeExportResult,
  "blob_preview_result.json": results.decodeBlobPreviewResult,
  "blob_download_result.json": results.decodeBlobDownloadResult,
  "referenced_row_lookup_result.json": results.decodeReferencedRowLookupResult,
  "referenced_row_search_result.json": results.decodeReferencedRowSearchResult,
  "update_cell_result.json": results.decodeUpdateCellResult,
  "apply_cell_updates_result.json": results.decodeApplyCellUpdatesResult,
  "cell_updates_validation_result.json": results.decodeCellUpdatesValidationResult,
  "cell_updates_sql_preview.json": results.decodeCellUpdatesSqlPreview,
  "insert_row_result.json": results.decodeInsertRowResult,
  "delete_table_rows_result.json": results.decodeDeleteTableRowsResult,
  "rename_table_result.json": results.decodeRenameTableResult,
  "drop_table_result.json": results.decodeDropTableResult,
};

describe("back-end fixtures", () => {
  const names = Object.keys(fixtures).map((path) => path.replace("./fixtures/", ""));

  it("has a decoder for every fixture and a fixture for every decoder", () => {
    expect(names.sort()).toEqual(Object.keys(decoders).sort());
  });

  for (const [path, payloads] of Object.entries(fixtures)) {
    const name = path.replace("./fixtures/", "");
    it(`reads every payload of ${name}`, () => {
      expect(payloads.length).toBeGreaterThan(0);
      payloads.forEach((payload, i) => {
        const decoded = decoders[name](payload, `${name}[${i}]`);
        expect(decoded).toEqual(payload);
      });
    });
  }

  it("keeps optional keys out and nulls in where the back end says", () => {
    const [withRow, without] = fixtures["./fixtures/update_cell_result.json"] as results.UpdateCellResult[];
    expect(withRow.refreshed_row?.row_id).toBe("1");
    expect(without.refreshed_row).toBeNull();
    const [loaded, missing] = fixtures["./fixtures/referenced_row_lookup_result.json"] as results.ReferencedRowLookupResult[];
    expect(loaded.row_json).toEqual({ id: 7, name: "Ada" });
    expect("row_json" in missing).toBe(false);
    const values = fixtures["./fixtures/table_value.json"] as { type: string; value?: unknown }[];
    expect(values.map((v) => v.type)).toEqual([
      "null",
      "integer",
      "integer",
      "real",
      "real",
      "text",
      "blob",
      "blob-preview",
      "boolean",
      "array",
      "struct",
      "union",
      "structured-error",
    ]);
    expect("value" in values[0]).toBe(false);
    expect(values[4].value).toBeNull(); // a real that is not finite
  });
});

describe("decoders refuse payloads that drifted", () => {
  const table = { name: "t" };
  const cases: [string, Decoder<unknown>, unknown, string][] = [
    ["missing key", results.decodeTableCountResult, { table, total_rows: 1, elapsed_ms: 0 }, 'missing key "refreshed_at_ms"'],
    [
      "unknown key",
      results.decodeTableCountResult,
      { table, total_rows: 1, elapsed_ms: 0, refreshed_at_ms: 0, extra: 1 },
      'unexpected key "extra"',
    ],
    [
      "key order",
      results.decodeTableCountResult,
      { total_rows: 1, table, elapsed_ms: 0, refreshed_at_ms: 0 },
      "keys in order total_rows,table,elapsed_ms,refreshed_at_ms, expected table,total_rows,elapsed_ms,refreshed_at_ms",
    ],
    [
      "negative count",
      results.decodeTableCountResult,
      { table, total_rows: -1, elapsed_ms: 0, refreshed_at_ms: 0 },
      "expected an integer of at least 0, found -1",
    ],
    [
      "fraction",
      results.decodeTableCountResult,
      { table, total_rows: 1.5, elapsed_ms: 0, refreshed_at_ms: 0 },
      "expected an integer, found number 1.5",
    ],
    ["unknown tag", decodeTableValue, { type: "decimal", value: "1" }, 'unknown tag "decimal"'],
    ["null with a value", decodeTableValue, { type: "null", value: null }, 'unexpected key "value"'],
    ["optional written as null", decodeBackendCommandError, { code: "x", message: "m", field: null }, "expected a string, found null"],
  ];
  for (const [label, decode, payload, reason] of cases) {
    it(label, () => {
      try {
        decode(payload, "$");
        expect.unreachable();
      } catch (e) {
        expect(e).toBeInstanceOf(WireDecodeError);
        expect((e as WireDecodeError).reason).toBe(reason);
      }
    });
  }
});

describe("requests", () => {
  it("the typed request examples are the committed request fixture", () => {
    expect(JSON.parse(JSON.stringify(tableCommandExamples))).toEqual(requestFixture);
  });
});

describe("rejections", () => {
  it("shows the message of an error object and the shell's plain string alike", () => {
    expect(rejectionMessage({ code: "not-found", message: "database session not found: s" })).toBe(
      "database session not found: s",
    );
    expect(rejectionMessage("invalid args `request` for command `get_table_page`: missing field `page`")).toBe(
      "invalid args `request` for command `get_table_page`: missing field `page`",
    );
  });
});
