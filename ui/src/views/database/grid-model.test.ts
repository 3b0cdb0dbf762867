import { describe, expect, it } from "vitest";
import type { TableValueDto } from "../../lib/wire";
import {
  cellLabel,
  columnWidthProperty,
  displayText,
  editorText,
  estimateColumnWidth,
  gridWidthStyle,
  keepPresentIds,
  keyboardResize,
  nextScreenSort,
  pageTarget,
  pagingState,
  rowLabel,
} from "./grid-model";

const rev = "r1";
const struct3: TableValueDto = {
  type: "struct",
  value: {
    fields: [
      { name: "a", value: { type: "integer", value: 1 } },
      { name: "b", value: { type: "null" } },
      { name: "c", value: { type: "text", value: "x" } },
    ],
    truncated: true,
    byte_length: 30,
    revision: rev,
  },
};

describe("column widths", () => {
  it.each([
    ["id", "INTEGER", true, 150],
    ["Name", "NVARCHAR(120)", false, 220],
    ["a_very_long_blob_column_name_for_pictures_and_more", "BLOB", false, 420],
    ["Photo", "blob", false, 240],
    ["UnitPrice", "NUMERIC(10,2)", false, 230],
    ["x", "", false, 150],
  ])("%s %s (pk %s) is estimated at %i px", (name, type, pk, width) => {
    expect(estimateColumnWidth(name, type, pk)).toBe(width);
  });

  it("names custom properties with unsafe characters replaced", () => {
    expect(columnWidthProperty("total (cents)")).toBe("--data-grid-column-total__cents_");
    expect(columnWidthProperty("a-b_C9")).toBe("--data-grid-column-a-b_C9");
  });

  it("clamps widths and makes the table at least the minimum width", () => {
    const style = gridWidthStyle([{ id: "a", width: 10 }, { id: "b", width: 5000 }, { id: "c" }], {}, true);
    expect(style["--data-grid-column-a"]).toBe("72px");
    expect(style["--data-grid-column-b"]).toBe("720px");
    expect(style["--data-grid-column-c"]).toBe("160px");
    expect(style["--data-grid-table-width"]).toBe(`${48 + 56 + 72 + 720 + 160}px`);
    expect(gridWidthStyle([{ id: "a" }], { a: 100 }, false)["--data-grid-table-width"]).toBe("820px");
  });

  it.each([
    ["ArrowRight", false, 168],
    ["ArrowLeft", true, 136],
    ["Home", false, 150],
    ["Enter", false, undefined],
  ])("key %s (shift %s) on a 160 px column gives %s", (key, shift, width) => {
    expect(keyboardResize(key, shift, 160, 150)).toBe(width);
  });
  it("keyboard resizing stays within the limits", () => {
    expect(keyboardResize("ArrowLeft", true, 80, 150)).toBe(72);
    expect(keyboardResize("ArrowRight", true, 710, 150)).toBe(720);
  });
});

describe("value texts", () => {
  const cases: Array<[string, TableValueDto, string | null, string]> = [
    ["null", { type: "null" }, null, ""],
    ["integer", { type: "integer", value: 42 }, "42", "42"],
    ["real", { type: "real", value: 0.99 }, "0.99", "0.99"],
    ["boolean", { type: "boolean", value: false }, "false", "false"],
    ["markup stays text", { type: "text", value: "<img src=x onerror=alert(1)>" }, "<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"],
    ["blob", { type: "blob", value: "cafe" }, "0xcafe", "cafe"],
    ["empty blob", { type: "blob", value: "" }, "", ""],
    ["truncated preview", { type: "blob-preview", value: { byte_length: 123456, preview_hex: "89504e47", truncated: true } }, "BLOB · 123,456 bytes · 0x89504e47…", "89504e47"],
    ["whole preview", { type: "blob-preview", value: { byte_length: 2, preview_hex: "abcd", truncated: false } }, "BLOB · 2 bytes · 0xabcd", "abcd"],
    [
      "array",
      { type: "array", value: { items: [{ type: "integer", value: 1 }], total_items: 1, dimensions: 1, truncated: false, byte_length: 9, revision: rev } },
      "ARRAY · 1 item",
      "[\n  1\n]",
    ],
    ["struct", struct3, "STRUCT · 3 fields · truncated", '{\n  "a": 1,\n  "b": null,\n  "c": "x"\n}'],
    [
      "union",
      { type: "union", value: { variant: "num", value: { type: "blob", value: "00ff00" }, truncated: false, byte_length: 3, revision: rev } },
      "UNION · num",
      '{\n  "variant": "num",\n  "value": {\n    "blob": true,\n    "byte_length": 3\n  }\n}',
    ],
    [
      "structured error",
      { type: "structured-error", value: { kind: "array", code: "decode", message: "bad", byte_length: 1, revision: rev, read_only: true } },
      "ARRAY · bad",
      "",
    ],
  ];
  it.each(cases)("%s", (_, value, display, editor) => {
    expect(displayText(value)).toBe(display);
    expect(editorText(value)).toBe(editor);
  });
});

describe("labels, sort, paging and selection", () => {
  it("labels rows by rowid, else by position, and cells by what clicking does", () => {
    expect(rowLabel({ rowId: "17" }, 0)).toBe("rowid 17");
    expect(rowLabel({ rowId: null }, 2)).toBe("row 3");
    const col = { name: "Photo", generated: false };
    expect(cellLabel(col, { type: "null" }, "row 1")).toBe("Edit Photo value for row 1, SQL NULL");
    expect(cellLabel(col, { type: "blob-preview", value: { byte_length: 1, preview_hex: "00", truncated: false } }, "row 1")).toBe(
      "View Photo value for row 1, bounded BLOB preview",
    );
    expect(cellLabel({ name: "Total", generated: true }, { type: "real", value: 1 }, "rowid 2")).toBe("Inspect generated Total value for rowid 2");
  });

  it("sorts ascending first, then flips, and never returns to page order", () => {
    let sort = nextScreenSort([], "a");
    expect(sort).toEqual([{ id: "a", desc: false }]);
    sort = nextScreenSort(sort, "a");
    expect(sort).toEqual([{ id: "a", desc: true }]);
    sort = nextScreenSort(sort, "a");
    expect(sort).toEqual([{ id: "a", desc: false }]);
    expect(nextScreenSort(sort, "b")).toEqual([{ id: "b", desc: false }]);
  });

  it.each([
    [1, 1, false, { back: false, forward: false }],
    [1, 3, false, { back: false, forward: true }],
    [3, 3, false, { back: true, forward: false }],
    [2, 3, true, { back: false, forward: false }],
  ])("page %i of %i (blocked %s)", (page, count, blocked, state) => {
    expect(pagingState(page, count, blocked)).toEqual(state);
  });

  it("page targets stay within the pages", () => {
    expect([pageTarget("first", 3, 5), pageTarget("previous", 1, 5), pageTarget("next", 5, 5), pageTarget("last", 2, 5)]).toEqual([1, 1, 5, 5]);
  });

  it("an uncontrolled selection forgets rows no longer on the page", () => {
    expect(keepPresentIds(["1", "2", "3"], [{ id: "3" }, { id: "4" }])).toEqual(["3"]);
  });
});
