import { describe, expect, it } from "vitest";
import { fakeColumn } from "../../lib/fake-backend";
import type { TableColumnDto } from "../../lib/wire";
import {
  availableModes,
  draftError,
  evaluateValueText,
  hasBlockingError,
  initialDraft,
  initialDrafts,
  insertRequest,
  modeLabel,
  sheetDescription,
  switchMode,
} from "./insert-row-model";

const col = (name: string, declared: string, extra: Partial<TableColumnDto> = {}) => fakeColumn(name, declared, extra as never) as unknown as TableColumnDto;
const noType = (name: string, declared: string, extra: Partial<TableColumnDto> = {}) => ({ ...col(name, declared, extra), type_descriptor: undefined }) as unknown as TableColumnDto;
const context = { tableStrict: false };

const id = col("GenreId", "INTEGER", { nullable: false, primary_key_position: 1 });
const name = col("Name", "NVARCHAR(120)", { nullable: false });
const note = col("Note", "TEXT");
const flag = col("Flag", "INTEGER", { nullable: false, default_value: "0" });
const photo = noType("Photo", "BLOB");
const minutes = col("Minutes", "REAL", { generated: true, insertable: false });
const price = col("Price", "NUMERIC(10,2)", { nullable: false });

describe("column facts and first drafts", () => {
  it.each([
    [id, "auto", { mode: "default", rawText: "" }, { default: true, null: false, value: true }],
    [name, "required", { mode: "value", rawText: "", clientError: "Value is required." }, { default: false, null: false, value: true }],
    [note, "nullable", { mode: "null", rawText: "" }, { default: true, null: true, value: true }],
    [flag, "default", { mode: "default", rawText: "" }, { default: true, null: false, value: true }],
  ])("%s", (column, label, draft, modes) => {
    expect(modeLabel(column)).toBe(label);
    expect(initialDraft(column, context)).toEqual(draft);
    expect(availableModes(column, context)).toEqual(modes);
  });

  it("gives drafts only to insertable columns and counts generated ones in the description", () => {
    expect(Object.keys(initialDrafts([id, name, minutes], context))).toEqual(["GenreId", "Name"]);
    expect(sheetDescription([id, minutes])).toBe(
      "Set column values for one new row. Defaults and generated values are resolved by the database. 1 generated column is omitted and computed automatically.",
    );
  });
});

describe("entered values", () => {
  it.each([
    [photo, "0aff", { parsedValue: { type: "blob", value: "0aff" } }],
    [photo, "", { parsedValue: { type: "blob", value: "" } }],
    [photo, "abc", { clientError: "Enter hex bytes with an even number of characters." }],
    [note, "  spaced  ", { typedValue: { type: "scalar", value: { type: "text", value: "  spaced  " } } }],
    [noType("Note", "NVARCHAR"), "  spaced  ", { parsedValue: { type: "text", value: "  spaced  " } }],
    [noType("Title", "NVARCHAR", { nullable: false }), "", { clientError: "Value is required." }],
    [id, "12", { typedValue: { type: "scalar", value: { type: "integer", value: 12 } } }],
    [id, "x1", { clientError: expect.any(String) }],
    // Types of an ordinary table written by another program take any text; the column's affinity converts it.
    [price, "1.50", { typedValue: { type: "scalar", value: { type: "text", value: "1.50" } } }],
    [col("InvoiceDate", "DATETIME", { nullable: false }), "2009-01-01 00:00:00", { typedValue: { type: "scalar", value: { type: "text", value: "2009-01-01 00:00:00" } } }],
    [col("Total", "BIGINT", { nullable: false }), "12", { typedValue: { type: "scalar", value: { type: "integer", value: 12 } } }],
  ])("%s given %j", (column, text, expected) => {
    const draft = evaluateValueText(column, text, context);
    expect(draft).toMatchObject({ mode: "value", rawText: text, ...expected });
    if (!("clientError" in expected)) expect(draft.clientError).toBeUndefined();
  });

  it("blocks on NULL in a NOT NULL column, a default without one, and value errors", () => {
    expect(draftError(name, { mode: "null", rawText: "" })).toBe("This column cannot be NULL.");
    expect(draftError(name, { mode: "default", rawText: "" })).toBe("This column does not have a default.");
    const drafts = initialDrafts([id, name, note], context);
    expect(hasBlockingError([id, name, note], drafts)).toBe(true);
    drafts.Name = evaluateValueText(name, "Rock", context);
    expect(hasBlockingError([id, name, note], drafts)).toBe(false);
  });

  it("keeps the text across mode switches and checks it again in value mode", () => {
    const typed = evaluateValueText(noType("Title", "NVARCHAR", { nullable: false }), "", context);
    const asNull = switchMode(note, { ...typed, rawText: "kept" }, "null", context);
    expect(asNull).toMatchObject({ mode: "null", rawText: "kept", clientError: undefined });
    expect(switchMode(photo, { mode: "null", rawText: "zz" }, "value", context).clientError).toBe("Enter hex bytes with an even number of characters.");
  });
});

describe("the request", () => {
  it("sends one value per insertable column in metadata order", () => {
    const columns = [id, name, note, photo, minutes];
    const drafts = initialDrafts(columns, context);
    drafts.Name = evaluateValueText(name, "Rock", context);
    drafts.Photo = evaluateValueText(photo, "cafe", context);
    expect(insertRequest("s-1", { schema: "main", name: "Genre" }, columns, drafts, context)).toEqual({
      sessionId: "s-1",
      table: { schema: "main", name: "Genre" },
      values: [
        { column: "GenreId", value: { type: "default" } },
        { column: "Name", value: { type: "typed", value: { type: "scalar", value: { type: "text", value: "Rock" } } } },
        { column: "Note", value: { type: "null" } },
        { column: "Photo", value: { type: "value", value: { type: "blob", value: "cafe" } } },
      ],
      returnInsertedRow: true,
    });
  });
});
