import { describe, expect, it } from "vitest";
import { arrayOf, capabilities, json, scalar, structOf } from "../../lib/typed-values/fixtures";
import type { TableValueDto, TypedMutationValueDto } from "../../lib/typed-values/types";
import {
  applyCall,
  blobSizeText,
  candidateCells,
  clipboardText,
  deriveCell,
  hexPreview,
  highlightedCandidate,
  imageDataUrl,
  lineCountDescription,
  revertCall,
  structuredStageCall,
  structuredSummary,
  type CellInputs,
  type CellLocal,
} from "./cell-editor-model";

const int = scalar("integer", { declared_type: "INTEGER" });
const caps = capabilities();
const local = (l: Partial<CellLocal> = {}): CellLocal => ({ buffer: "", dirty: false, editMode: "raw", selectedKey: "", setFromNull: false, ...l });
const inputs = (i: Partial<CellInputs> = {}): CellInputs => ({ value: "", tableStrict: true, typeCapabilities: caps, ...i });
const intCell = (value: number): TableValueDto => ({ type: "integer", value });

describe("which editor a cell gets", () => {
  it.each([
    ["no descriptor: plain text", inputs({ value: "x" }), local(), "plain"],
    ["a BLOB summary", inputs({ blobValue: { byteLength: 3, previewHex: "010203", truncated: false } }), local(), "blob"],
    ["a composite type is never a BLOB", inputs({ typeDescriptor: arrayOf(int), blobValue: { byteLength: 3, previewHex: "00", truncated: false } }), local(), "structured"],
    ["reference mode", inputs({ hasReferenceChooser: true }), local({ editMode: "reference" }), "reference"],
    ["read-only typed", inputs({ typeDescriptor: scalar("money") }), local(), "read-only-typed"],
    ["typed NULL", inputs({ typeDescriptor: int, rawValue: { type: "null" } }), local(), "typed-null"],
    ["typed NULL after Set value", inputs({ typeDescriptor: int, rawValue: { type: "null" } }), local({ setFromNull: true }), "typed-scalar"],
    ["json", inputs({ typeDescriptor: json() }), local(), "json"],
    ["struct", inputs({ typeDescriptor: structOf({ x: int }) }), local(), "structured"],
    ["integer", inputs({ typeDescriptor: int, rawValue: intCell(1) }), local(), "typed-scalar"],
    ["domain outside STRICT", inputs({ typeDescriptor: scalar("d", { kind: "domain", base_type: int }), tableStrict: false }), local(), "read-only-typed"],
  ])("%s", (_, i, l, kind) => {
    expect(deriveCell(i, l).kind).toBe(kind);
  });
});

describe("dirty, apply and NULL", () => {
  it("a typed NULL integer: Set value fills an empty buffer; staging waits for a whole number", () => {
    const i = inputs({ typeDescriptor: int, rawValue: { type: "null" }, value: "", originalValue: "", nullable: true, valueIsNull: true });
    expect(deriveCell(i, local()).kind).toBe("typed-null");
    const afterSet = deriveCell(i, local({ setFromNull: true, dirty: true }));
    expect([afterSet.kind, afterSet.mayApply, afterSet.parseError, afterSet.maySetNull]).toEqual(["typed-scalar", false, "Enter a whole number.", false]);
    const typed = deriveCell(i, local({ setFromNull: true, dirty: true, buffer: "42" }));
    expect(typed.mayApply).toBe(true);
    expect(applyCall(typed, local({ buffer: "42" }))).toEqual({ text: "42", options: { typedValue: { type: "scalar", value: { type: "integer", value: 42 } } } });
  });

  it.each([
    ["unchanged", { value: "5", originalValue: "5" }, { buffer: "5" }, false, false],
    ["host says dirty although equal", { value: "5", originalValue: "5" }, { buffer: "5", dirty: true }, true, true],
    ["edited", { value: "5", originalValue: "5" }, { buffer: "6" }, true, true],
    ["edited but invalid", { value: "5", originalValue: "5" }, { buffer: "6.5" }, true, false],
    ["while writing", { value: "5", originalValue: "5", writePending: true }, { buffer: "6" }, true, false],
  ])("integer cell %s", (_, i, l, dirty, may) => {
    const d = deriveCell(inputs({ typeDescriptor: int, rawValue: intCell(5), ...i }), local(l));
    expect([d.shownDirty, d.mayApply]).toEqual([dirty, may]);
  });

  it("invalid JSON text keeps staging disabled and reports the syntax error", () => {
    const d = deriveCell(inputs({ typeDescriptor: json(), rawValue: { type: "text", value: "{" }, value: "{", originalValue: "{" }), local({ buffer: "{ oops", dirty: true }));
    expect([d.kind, d.mayApply, typeof d.parseError]).toEqual(["json", false, "string"]);
  });

  it("a structured editor never stages from the popover; revert returns the value as read", () => {
    const point = structOf({ x: int });
    const raw: TableValueDto = { type: "struct", value: { fields: [{ name: "x", value: intCell(1) }], byte_length: 4, truncated: false, revision: "r1" } };
    const d = deriveCell(inputs({ typeDescriptor: point, rawValue: raw, value: "STRUCT · 1 field" }), local({ buffer: "x", dirty: true }));
    expect([d.kind, d.mayApply]).toEqual(["structured", false]);
    const start: TypedMutationValueDto = { type: "struct", value: { fields: [{ name: "x", value: { type: "scalar", value: intCell(1) as never } }] } };
    expect(revertCall(d, "orig")).toEqual({ text: "", options: { typedValue: start } });
    expect(revertCall(deriveCell(inputs({ value: "v" }), local()), "orig")).toEqual({ text: "orig" });
    expect(structuredStageCall(start, point)).toEqual({ text: "STRUCT · 1 field", options: { typedValue: start } });
  });

  it("a nullable editable cell may be set to NULL unless it already is", () => {
    expect(deriveCell(inputs({ nullable: true }), local()).maySetNull).toBe(true);
    expect(deriveCell(inputs({ nullable: true, valueIsNull: true }), local()).maySetNull).toBe(false);
    expect(deriveCell(inputs({ nullable: false }), local()).maySetNull).toBe(false);
    expect(deriveCell(inputs({ nullable: true, typeDescriptor: scalar("money") }), local()).maySetNull).toBe(false);
  });
});

describe("summaries and copies", () => {
  const declared = arrayOf(int);
  it.each([
    [{ type: "array", value: { items: [], total_items: 5000, dimensions: 1, byte_length: 10, truncated: true } }, "INTEGER[]: 5,000 items (truncated)"],
    [{ type: "structured-error", value: { message: "bad bytes" } }, "INTEGER[]: bad bytes"],
    [{ type: "text", value: "?" }, "INTEGER[]: logical value unavailable"],
  ] as const)("summary of an undecodable %j", (raw, summary) => {
    const d = deriveCell(inputs({ typeDescriptor: declared, rawValue: raw as TableValueDto }), local());
    expect(structuredSummary(d, declared, raw as TableValueDto)).toBe(summary);
  });

  it("truncated arrays are read-only with their own message", () => {
    const raw: TableValueDto = { type: "array", value: { items: [], total_items: 5000, dimensions: 1, byte_length: 10, truncated: true, revision: "r1" } };
    expect(deriveCell(inputs({ typeDescriptor: declared, rawValue: raw }), local()).decoded).toEqual({ ok: false, error: "Truncated arrays are read-only." });
  });

  it.each([
    [{ type: "null" }, "NULL"],
    [{ type: "json", value: '{"a":1}' }, '{"a":1}'],
    [{ type: "scalar", value: { type: "boolean", value: true } }, "true"],
    [{ type: "array", value: { items: [{ type: "scalar", value: { type: "integer", value: 1 } }, { type: "json", value: "[2]" }] } }, "[\n  1,\n  [\n    2\n  ]\n]"],
    [{ type: "union", value: { variant: "a", value: { type: "null" } } }, '{\n  "variant": "a",\n  "value": null\n}'],
    [{ type: "struct", value: { fields: [{ name: "j", value: { type: "json", value: "{bad" } }] } }, '{\n  "j": "{bad"\n}'],
  ] as const)("clipboard text of %j", (value, text) => {
    expect(clipboardText(value as TypedMutationValueDto)).toBe(text);
  });

  it("sizes, hex, images and line counts", () => {
    expect([blobSizeText(1023), blobSizeText(1536), blobSizeText(5 * 1024 ** 2), blobSizeText(3 * 1024 ** 3)]).toEqual(["1,023 bytes", "1.5 KB", "5.0 MB", "3.0 GB"]);
    expect(hexPreview("00ff", false)).toBe("0x00ff");
    expect(hexPreview("00ff", true)).toBe("0x00ff…");
    expect(hexPreview("a".repeat(9000), false)).toBe(`0x${"a".repeat(8192)}…`);
    expect(imageDataUrl("89504e47", "image/png")).toBe("data:image/png;base64,iVBORw==");
    expect([lineCountDescription("a"), lineCountDescription("a\nb")]).toEqual(["1 line in the current edit buffer.", "2 lines in the current edit buffer."]);
  });

  it("reference candidates", () => {
    const c = [
      { key: "1", preview: { id: 1, name: "Ann" } },
      { key: "2", preview: { plan: { tier: "gold" } } },
      { key: "3", preview: {} },
    ];
    expect(highlightedCandidate(c, "2")?.key).toBe("2");
    expect(highlightedCandidate(c, "zz")?.key).toBe("1");
    expect(highlightedCandidate([], "1")).toBeUndefined();
    expect(c.map(candidateCells)).toEqual([
      { name: "Ann", preview: "1" },
      { name: "", preview: '{"tier":"gold"}' },
      { name: "", preview: "" },
    ]);
  });
});
