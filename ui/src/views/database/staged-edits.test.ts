import { describe, expect, it } from "vitest";
import type { CellUpdatesValidationResult, TableValueDto } from "../../lib/wire";
import {
  ACKNOWLEDGE_NOTICE,
  batchRequest,
  clean,
  convertEditedText,
  editsLeftAfterApply,
  overlayStagedEdits,
  previewText,
  stageEdit,
  stagedEditKey,
  validationBlock,
  validationNotice,
  type StageContext,
  type StagedEdits,
} from "./staged-edits";
import type { GridRow } from "./grid-model";

const table = { schema: "main", name: "Track" };
const ctx = (column: string, raw: TableValueDto, row = 7): StageContext => ({
  table,
  cellId: `rowid-${row}.${column}`,
  column,
  rowIdentity: { type: "integer-primary-key", column: "TrackId", value: row },
  rawValue: raw,
});
const int = (value: number) => ({ type: "integer" as const, value });
const txt = (value: string) => ({ type: "text" as const, value });
const fixed = () => 0.5;

describe("staging an edited text", () => {
  it.each([
    [int(1), "42abc", int(42)],
    [int(1), " -7 ", int(-7)],
    [int(1), "abc", txt("abc")],
    [{ type: "real", value: 1.5 } as TableValueDto, "2.25kg", { type: "real", value: 2.25 }],
    [{ type: "real", value: 1.5 } as TableValueDto, ".5", { type: "real", value: 0.5 }],
    [{ type: "boolean", value: true } as TableValueDto, " FALSE ", { type: "boolean", value: false }],
    [{ type: "boolean", value: true } as TableValueDto, "yes", txt("yes")],
    [{ type: "blob", value: "00" } as TableValueDto, "0xCAFE", { type: "blob", value: "CAFE" }],
    [{ type: "null" } as TableValueDto, " padded ", txt(" padded ")],
  ])("%j edited to %j stages %j", (original, text, expected) => {
    expect(convertEditedText(original, text)).toEqual(expected);
  });

  it("keeps one edit per cell with its first id, creation time and original value; editing back removes it", () => {
    let edits: StagedEdits = {};
    edits = stageEdit(edits, ctx("Milliseconds", int(1000)), "2000", {}, 100, fixed);
    const key = stagedEditKey(table, { type: "integer-primary-key", column: "TrackId", value: 7 }, "Milliseconds");
    expect(key).toBe("main.Track:integer-primary-key:TrackId:7:Milliseconds");
    const first = edits[key];
    expect(first.clientChangeId).toBe("cell-100-iiiiiiii");
    // The grid now shows the staged value as the cell's raw value; the original stays the page's.
    edits = stageEdit(edits, ctx("Milliseconds", int(2000)), "3000", {}, 200, fixed);
    expect(Object.keys(edits)).toEqual([key]);
    expect(edits[key]).toMatchObject({ clientChangeId: first.clientChangeId, createdAt: 100, updatedAt: 200, originalValue: int(1000), expectedOldValue: int(1000) });
    expect(edits[key].newValue).toEqual({ type: "literal-value", value: int(3000) });
    expect(stageEdit(edits, ctx("Milliseconds", int(3000)), "1000", {}, 300, fixed)).toEqual({});
    expect(stageEdit({}, ctx("Milliseconds", int(1000)), "1000", {}, 300, fixed)).toEqual({});
  });

  it("stages NULL with an empty editor text, and a typed value unless it equals the original", () => {
    const nulled = Object.values(stageEdit({}, ctx("Composer", txt("x")), "ignored", { setNull: true }, 1, fixed))[0];
    expect(nulled).toMatchObject({ newValue: { type: "literal-value", value: { type: "null" } }, editorText: "" });
    const descriptor = { kind: "builtin", name: "integer", status: "resolved", editor_tier: "scalar", declared_type: "INTEGER" } as never;
    const typed = { ...ctx("Milliseconds", int(5)), typeDescriptor: descriptor };
    expect(stageEdit({}, typed, "5", { typedValue: { type: "scalar", value: int(5) } }, 1, fixed)).toEqual({});
    const staged = Object.values(stageEdit({}, typed, "6", { typedValue: { type: "scalar", value: int(6) } }, 1, fixed))[0];
    expect(staged.newValue).toEqual({ type: "typed-value", value: { type: "scalar", value: int(6) } });
  });
});

describe("the batch and the validation answer", () => {
  let edits: StagedEdits = {};
  edits = stageEdit(edits, ctx("Name", txt("a"), 2), "b", {}, 20, fixed);
  edits = stageEdit(edits, ctx("Milliseconds", int(1), 1), "2", {}, 10, () => 0.9);
  const request = batchRequest("s-1", table, edits);
  const [older, newer] = request.updates;
  const answer = (updates: Array<Partial<CellUpdatesValidationResult["updates"][number]> & { client_change_id: string }>, name = "Track") =>
    ({
      table: { schema: "main", name },
      updates: updates.map((u) => ({ status: "valid", conversion_detected: false, unexpected_null: false, ...u })),
      validated_at_ms: 1,
    }) as CellUpdatesValidationResult;
  const ok = (id: string, extra = {}) => ({ client_change_id: id, normalized_value: txt("v"), ...extra });

  it("sends the edits oldest first in the request form", () => {
    expect(request.updates.map((u) => u.column)).toEqual(["Milliseconds", "Name"]);
    expect(older).toEqual({
      clientChangeId: older.clientChangeId,
      column: "Milliseconds",
      rowIdentity: { type: "integer-primary-key", column: "TrackId", value: 1 },
      newValue: { type: "literal-value", value: int(2) },
      expectedOldValue: int(1),
    });
  });

  it.each([
    ["another table", answer([ok(older.clientChangeId), ok(newer.clientChangeId)], "Album"), "Validation returned results for a different table; nothing was applied."],
    ["a duplicate", answer([ok(older.clientChangeId), ok(older.clientChangeId)]), `Validation returned a duplicate result for ${older.clientChangeId}; nothing was applied.`],
    ["an unknown id", answer([ok(older.clientChangeId), ok("cell-x")]), "Validation returned an unexpected edit result for cell-x; nothing was applied."],
    ["a missing answer", answer([ok(older.clientChangeId)]), "Validation returned no result for 1 staged edit; nothing was applied."],
    [
      "a rejection",
      answer([ok(older.clientChangeId, { status: "rejected", message: "NOT NULL constraint failed" }), ok(newer.clientChangeId, { status: "not-run" })]),
      "Validation blocked 2 staged edits. NOT NULL constraint failed",
    ],
    ["a NULL conversion", answer([ok(older.clientChangeId, { normalized_value: { type: "null" } }), ok(newer.clientChangeId)]), "Validation blocked 1 staged edit. The database converted a non-NULL input to NULL."],
    ["a probe that did not run", answer([ok(older.clientChangeId, { status: "not-run" }), ok(newer.clientChangeId)]), "Validation blocked 1 staged edit. The validation probe did not run for this edit."],
    ["an accepted answer", answer([ok(older.clientChangeId), ok(newer.clientChangeId)]), undefined],
  ])("%s", (_, result, message) => {
    expect(validationBlock(request, result, Object.values(edits))).toBe(message);
  });

  it("gives a notice for conversions and unprobed values whose signature follows the batch and the answers", () => {
    const normalized = answer([ok(older.clientChangeId, { status: "normalized", conversion_detected: true }), ok(newer.clientChangeId, { status: "unsupported" })]);
    const notice = validationNotice(request, normalized)!;
    expect(notice.notice).toBe(
      "Validation notice: Database validation normalized 1 staged value; side-effect-free conversion probing was unavailable for 1 staged value; Preview SQL and Apply use the same backend mutation plan.",
    );
    expect(validationNotice(request, answer([ok(older.clientChangeId), ok(newer.clientChangeId)]))).toBeUndefined();
    expect(validationNotice(request, normalized)!.signature).toBe(notice.signature);
    const changed = batchRequest("s-1", table, stageEdit(edits, ctx("Name", txt("a"), 2), "c", {}, 30, fixed));
    expect(validationNotice(changed, normalized)!.signature).not.toBe(notice.signature);
    expect(ACKNOWLEDGE_NOTICE).toBe(" Select Apply again to acknowledge this validation notice and continue.");
  });

  it("keeps after an apply only the edits not sent or changed since", () => {
    const later = stageEdit(edits, ctx("Name", txt("a"), 2), "changed while applying", {}, 40, fixed);
    const withNew = stageEdit(later, ctx("Composer", txt("a"), 3), "new", {}, 50, fixed);
    const left = editsLeftAfterApply(withNew, request.updates);
    expect(Object.values(left).map((e) => e.column).sort()).toEqual(["Composer", "Name"]);
    expect(editsLeftAfterApply(edits, request.updates)).toEqual({});
  });
});

describe("the preview text", () => {
  it("numbers changes and parameters, writes literals and cleans what it copies", () => {
    const text = previewText(table, {
      statements: [
        {
          client_change_id: "cell-1",
          sql: 'UPDATE "Track" SET "Name" = ?1 WHERE "TrackId" = ?2   ',
          params: [txt("it's\nbad */ text"), int(7)],
        },
        {
          client_change_id: "cell-2",
          sql: 'UPDATE "Track" SET "Photo" = ?1 WHERE "TrackId" = ?2;',
          params: [
            { type: "blob-file-token", value: { display_name: "cat\u0007.png", format_id: "png", media_kind: "image", mime_type: "image/png", byte_length: 12 } },
            { type: "blob", value: "CAFE" },
            { type: "boolean", value: true },
            { type: "null" },
          ],
        },
      ],
    });
    expect(text.split("\n")).toEqual([
      "-- Read-only Preview SQL for staged cell updates on main.Track.",
      "-- Preview only. Inspect or copy this redacted plan; use Apply pending changes to execute the backend-owned atomic mutation.",
      "-- Selected media stays backend-bound and is written only by Apply.",
      "",
      "-- Change 1: cell-1",
      "-- Parameter 1: 'it''s bad * / text'",
      "-- Parameter 2: 7",
      'UPDATE "Track" SET "Name" = ?1 WHERE "TrackId" = ?2;',
      "",
      "-- Change 2: cell-2",
      '-- Parameter 1: selected media name="cat .png", format=png, kind=image, MIME=image/png, bytes=12',
      "-- Parameter 2: X'CAFE'",
      "-- Parameter 3: 1",
      "-- Parameter 4: NULL",
      'UPDATE "Track" SET "Photo" = ?1 WHERE "TrackId" = ?2;',
      "",
    ]);
  });

  it("cuts a cleaned text at 180 characters", () => {
    expect(clean(`  ${"x".repeat(200)}  `)).toHaveLength(180);
    expect(clean("a\t\tb */")).toBe("a b * /");
  });
});

describe("the grid overlay", () => {
  it("shows staged values and marks their cells", () => {
    const rows: GridRow[] = [
      { id: "rowid-7", rowId: "7", values: { Name: "old", Composer: "c" }, rawValues: { Name: txt("old"), Composer: txt("c") } },
      { id: "rowid-70", rowId: "70", values: { Name: "other" }, rawValues: { Name: txt("other") } },
    ];
    let edits = stageEdit({}, ctx("Name", txt("old")), "new", {}, 1, fixed);
    edits = stageEdit(edits, ctx("Composer", txt("c")), "", { setNull: true }, 2, fixed);
    const [row, other] = overlayStagedEdits(rows, edits);
    expect(row.values).toEqual({ Name: "new", Composer: null });
    expect(row.rawValues.Composer).toEqual({ type: "null" });
    expect(row.pendingCells?.sort()).toEqual(["Composer", "Name"]);
    expect(other).toBe(rows[1]);
  });
});
