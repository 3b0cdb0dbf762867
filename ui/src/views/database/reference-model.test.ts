import { describe, expect, it } from "vitest";
import type { TableValueDto } from "../../lib/wire";
import { NON_UNIQUE_MESSAGE, keyAsValue, lookupFromAnswer, lookupsOfRow, openNeedsLookup, referencedRowFilter, shouldPrefetch } from "./reference-model";

describe("referenced-row filters", () => {
  it.each([
    ["customer_id", { type: "integer", value: 7 }, "customer_id = 7"],
    ["price", { type: "real", value: 1.5 }, "price = 1.5"],
    ["active", { type: "boolean", value: false }, "active = false"],
    ["code", { type: "text", value: "O'Brien" }, "code = 'O'Brien'"],
    ["hash", { type: "blob", value: "cafe" }, "hash = 'cafe'"],
    ["parent", { type: "null" }, "parent is null"],
    ["photo", { type: "blob-preview", value: { byte_length: 9, preview_hex: "00", truncated: true } }, undefined],
    ["my-col", { type: "integer", value: 1 }, undefined],
    ["1st", { type: "integer", value: 1 }, undefined],
  ] as Array<[string, TableValueDto, string | undefined]>)("%s with %j", (column, value, filter) => {
    expect(referencedRowFilter(column, value)).toBe(filter);
  });

  it("writes the display value as JSON when there is no raw value", () => {
    expect(referencedRowFilter("id", undefined, "7")).toBe('id = "7"');
    expect(referencedRowFilter("id", undefined, null)).toBe('id = ""');
  });
});

describe("lookup states", () => {
  it("prefetches once per cell, again after a failure, never for NULL", () => {
    const int: TableValueDto = { type: "integer", value: 1 };
    expect(shouldPrefetch(int, undefined)).toBe(true);
    expect(shouldPrefetch(int, { status: "loading", popupOpen: false })).toBe(false);
    expect(shouldPrefetch(int, { status: "error", popupOpen: false })).toBe(true);
    expect(shouldPrefetch({ type: "null" }, undefined)).toBe(false);
    expect(openNeedsLookup({ status: "prefetched", popupOpen: false })).toBe(false);
    expect(openNeedsLookup({ status: "error", popupOpen: false })).toBe(true);
  });

  it.each([
    [{ status: "loaded", row_json: { id: 1 } }, "prefetched", { status: "prefetched", rowJson: { id: 1 }, popupOpen: false }],
    [{ status: "non-unique", row_json: { id: 1 } }, "loaded", { status: "loaded", rowJson: { id: 1 }, errorMessage: NON_UNIQUE_MESSAGE, popupOpen: false }],
    [{ status: "missing" }, "loaded", { status: "missing", rowJson: undefined, popupOpen: false }],
  ] as const)("answer %j", (answer, found, state) => {
    expect(lookupFromAnswer(answer, found, false)).toEqual(state);
  });

  it("gives each row only its own cells' lookups", () => {
    const lookups = { "rowid-1.AlbumId": { status: "loaded", popupOpen: false }, "rowid-10.AlbumId": { status: "missing", popupOpen: false } };
    expect(lookupsOfRow("rowid-1", lookups)).toEqual({ AlbumId: { status: "loaded", popupOpen: false } });
  });
});

describe("chosen keys", () => {
  it.each([
    ["-12", { type: "integer", value: 1 }, { type: "integer", value: -12 }],
    ["1.5", { type: "real", value: 1 }, { type: "real", value: 1.5 }],
    ["1.", { type: "real", value: 1 }, { type: "text", value: "1." }],
    ["TRUE", { type: "boolean", value: false }, { type: "boolean", value: true }],
    ["0", { type: "boolean", value: true }, { type: "boolean", value: false }],
    ["12", { type: "text", value: "a" }, { type: "text", value: "12" }],
  ] as Array<[string, TableValueDto, TableValueDto]>)("%s read by %j", (key, original, value) => {
    expect(keyAsValue(key, original)).toEqual(value);
  });
});
