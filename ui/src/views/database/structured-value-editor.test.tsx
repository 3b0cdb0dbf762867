import { cleanup, fireEvent, render, screen, waitFor } from "@solidjs/testing-library";
import { createSignal } from "solid-js";
import { afterEach, describe, expect, it, vi } from "vitest";
import { arrayOf, capabilities, capability, domainOver, json, scalar, structOf, unionOf } from "../../lib/typed-values/fixtures";
import type { DeclaredTypeDescriptorDto, TypedMutationValueDto } from "../../lib/typed-values/types";
import { JsonTreeView, StructuredValueEditor } from "./structured-value-editor";
import {
  LEAF_CONTAINER_ERROR,
  LEAF_SYNTAX_ERROR,
  arrayWithItem,
  formCase,
  parseLeafText,
  sheetLimits,
  sheetState,
  structWithField,
  switchVariant,
} from "./structured-model";

afterEach(() => cleanup());

const int = scalar("integer", { declared_type: "INTEGER" });
const txt = scalar("text", { declared_type: "TEXT" });
const intValue = (value: number): TypedMutationValueDto => ({ type: "scalar", value: { type: "integer", value } });
const textValue = (value: string): TypedMutationValueDto => ({ type: "scalar", value: { type: "text", value } });
const caps = capabilities();

describe("structured editor decisions", () => {
  it.each([
    ["host reason first", int, intValue(1), { readOnlyReason: "Truncated arrays are read-only." }, { kind: "read-only", reason: "Truncated arrays are read-only." }],
    ["depth above the limit", int, intValue(1), { depth: 9 }, { kind: "read-only", reason: "The value exceeds the 8 level editor limit." }],
    ["not editable", scalar("blob"), intValue(1), {}, { kind: "read-only", reason: expect.stringContaining("legacy BLOB") }],
    ["null", arrayOf(int), { type: "null" }, {}, { kind: "null" }],
    ["json", json(), { type: "json", value: "1" }, {}, { kind: "json" }],
    ["json given a scalar", json(), intValue(1), {}, { kind: "wrong-shape", expected: "JSON" }],
    ["array", arrayOf(int), { type: "array", value: { items: [] } }, {}, { kind: "array" }],
    ["domain over array", domainOver(arrayOf(int)), { type: "array", value: { items: [] } }, {}, { kind: "array" }],
    ["struct given an array", structOf({ x: int }), { type: "array", value: { items: [] } }, {}, { kind: "wrong-shape", expected: "STRUCT" }],
    ["scalar", int, intValue(1), {}, { kind: "scalar" }],
    ["scalar given a union", int, { type: "union", value: { variant: "a", value: intValue(1) } }, {}, { kind: "wrong-shape", expected: "scalar" }],
  ] as const)("%s", (_, d, value, extra, expected) => {
    expect(formCase({ descriptor: d, value: value as TypedMutationValueDto, depth: 0, maxDepth: 8, tableStrict: true, capabilities: caps, ...extra })).toEqual(expected);
  });

  it("struct edits rebuild the fields in declared order with defaults for missing ones", () => {
    const point = structOf({ x: int, y: int, label: txt });
    const partial: TypedMutationValueDto = { type: "struct", value: { fields: [{ name: "label", value: textValue("p") }] } };
    expect(structWithField(point, partial, "y", intValue(7))).toEqual({
      type: "struct",
      value: { fields: [{ name: "x", value: textValue("") }, { name: "y", value: intValue(7) }, { name: "label", value: textValue("p") }] },
    });
  });

  it("switching a union variant away and back gives that variant's default, not what was typed", () => {
    const u = unionOf({ a: int, b: txt });
    const typed: TypedMutationValueDto = { type: "union", value: { variant: "a", value: intValue(42) } };
    const b = switchVariant(u, "b");
    expect(b).toEqual({ type: "union", value: { variant: "b", value: textValue("") } });
    expect(switchVariant(u, "a")).toEqual({ type: "union", value: { variant: "a", value: textValue("") } });
    expect(switchVariant(u, "a")).not.toEqual(typed);
    expect(switchVariant(u, "zzz")).toBeUndefined();
    expect(arrayWithItem(arrayOf(int), { type: "array", value: { items: [intValue(1)] } })).toEqual({
      type: "array",
      value: { items: [intValue(1), textValue("")] },
    });
  });

  it.each([
    ["array with capability", arrayOf(int), capabilities({ arrays: capability("supported", 10, 3) }), { maxDepth: 3, maxItems: 10 }],
    ["domain over array ignores it", domainOver(arrayOf(int)), capabilities({ arrays: capability("supported", 10, 3) }), { maxDepth: 8, maxItems: 256 }],
    ["no capabilities", structOf({ x: int }), undefined, { maxDepth: 8, maxItems: 256 }],
    ["never below 0", arrayOf(int), capabilities({ arrays: capability("supported", -5, -1) }), { maxDepth: 0, maxItems: 0 }],
  ])("sheet limits: %s", (_, d, c, expected) => {
    expect(sheetLimits(d, c)).toEqual(expected);
  });

  it.each([
    ["42", { ok: true, value: 42 }],
    [' "x" ', { ok: true, value: "x" }],
    ["null", { ok: true, value: null }],
    ["12x", { ok: false, error: LEAF_SYNTAX_ERROR }],
    ["[1]", { ok: false, error: LEAF_CONTAINER_ERROR }],
    ["{}", { ok: false, error: LEAF_CONTAINER_ERROR }],
  ])("leaf text %j", (text, expected) => {
    expect(parseLeafText(text)).toEqual(expected);
  });

  it.each([
    ["unchanged", intValue(1), intValue(1), undefined, "No draft changes", false],
    ["changed and valid", intValue(2), intValue(1), undefined, "Ready to stage", true],
    ["changed and invalid", textValue("x"), intValue(1), undefined, "Resolve validation errors before staging", false],
    ["read-only", intValue(2), intValue(1), "locked", "Inspection only", false],
  ])("sheet state: %s", (_, draft, original, reason, status, canStage) => {
    const s = sheetState({ descriptor: int, draft, originalValue: original, readOnlyReason: reason, tableStrict: true, capabilities: caps });
    expect([s.statusText, s.canStage]).toEqual([status, canStage]);
  });
});

function Host(props: { descriptor: DeclaredTypeDescriptorDto; start: TypedMutationValueDto; onStage?: (d: TypedMutationValueDto) => void; caps?: typeof caps }) {
  const [draft, setDraft] = createSignal(props.start);
  return (
    <StructuredValueEditor
      open
      descriptor={props.descriptor}
      draft={draft()}
      originalValue={props.start}
      columnName="tags"
      tableStrict
      typeCapabilities={props.caps ?? caps}
      onDraftChange={setDraft}
      onStageChange={(d) => props.onStage?.(d)}
      onOpenChange={() => {}}
    />
  );
}

describe("structured value sheet", () => {
  it("adds array items up to the capability's limit", async () => {
    render(() => <Host descriptor={arrayOf(int)} start={{ type: "array", value: { items: [] } }} caps={capabilities({ arrays: capability("supported", 10) })} />);
    expect(screen.getByText("Empty array")).toBeTruthy();
    expect(screen.getByTestId("structured-status").textContent).toBe("No draft changes");
    for (let i = 0; i < 10; i++) fireEvent.click(screen.getByText("Add item"));
    expect(screen.getByText("Item 10")).toBeTruthy();
    expect((screen.getByText("Add item").closest("button") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("This editor is limited to 10 items.")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Remove Item 10"));
    expect(screen.queryByText("This editor is limited to 10 items.")).toBeNull();
  });

  it("a 17-digit JSON integer cannot be shown as a tree or formatted", async () => {
    render(() => <Host descriptor={json()} start={{ type: "json", value: '{"id":12345678901234567}' }} />);
    expect(screen.getByText("Tree unavailable without precision loss")).toBeTruthy();
    fireEvent.click(screen.getByText("Format"));
    expect(await screen.findByText("JSON could not be formatted")).toBeTruthy();
    fireEvent.click(screen.getByText("Raw"));
    const area = screen.getByLabelText("JSON JSON") as HTMLTextAreaElement;
    expect(area.value).toBe('{"id":12345678901234567}');
  });

  it("stages an edited draft and keeps Stage change disabled while nothing changed", async () => {
    const onStage = vi.fn();
    render(() => <Host descriptor={json()} start={{ type: "json", value: '{"a":1}' }} onStage={onStage} />);
    const stage = () => screen.getByText("Stage change").closest("button") as HTMLButtonElement;
    expect(stage().disabled).toBe(true);
    fireEvent.input(screen.getByLabelText('Edit JSON value at $["a"]'), { target: { value: "2" } });
    await waitFor(() => expect(screen.getByTestId("structured-status").textContent).toBe("Ready to stage"));
    fireEvent.input(screen.getByLabelText('Edit JSON value at $["a"]'), { target: { value: "1" } });
    await waitFor(() => expect(screen.getByTestId("structured-status").textContent).toBe("No draft changes"));
    fireEvent.input(screen.getByLabelText('Edit JSON value at $["a"]'), { target: { value: "3" } });
    await waitFor(() => expect(stage().disabled).toBe(false));
    fireEvent.click(screen.getByText("Diff"));
    expect(screen.getByTestId("json-diff").textContent).toContain('{"a":3}');
    fireEvent.click(stage());
    expect(onStage).toHaveBeenCalledWith({ type: "json", value: '{"a":3}' });
  });
});

describe("JSON tree leaves", () => {
  it("typing 1, 12, 12x writes 1 and 12 and refuses 12x without changing the document", () => {
    const [source, setSource] = createSignal('{"n":0}');
    const changes: string[] = [];
    render(() => (
      <JsonTreeView
        source={source()}
        editable
        onSourceChange={(s) => {
          changes.push(s);
          setSource(s);
        }}
      />
    ));
    const leaf = () => screen.getByLabelText('Edit JSON value at $["n"]');
    fireEvent.input(leaf(), { target: { value: "1" } });
    fireEvent.input(leaf(), { target: { value: "12" } });
    fireEvent.input(leaf(), { target: { value: "12x" } });
    expect(changes).toEqual(['{"n":1}', '{"n":12}']);
    expect(source()).toBe('{"n":12}');
    expect(screen.getByText(LEAF_SYNTAX_ERROR)).toBeTruthy();
    fireEvent.keyDown(leaf(), { key: "Escape" });
    expect((leaf() as HTMLInputElement).value).toBe("12");
    expect(screen.queryByText(LEAF_SYNTAX_ERROR)).toBeNull();
  });

  it("shows only the first rows of a large tree", () => {
    render(() => <JsonTreeView source={JSON.stringify(Array.from({ length: 30 }, (_, i) => i))} maxRows={10} />);
    expect(screen.getAllByTestId("json-tree-row")).toHaveLength(10);
    expect(screen.getByText("Rendering the first 10 of 31 bounded tree rows.")).toBeTruthy();
    expect(screen.getByText("31 nodes")).toBeTruthy();
  });
});
