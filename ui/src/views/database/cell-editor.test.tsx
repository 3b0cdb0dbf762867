import { cleanup, fireEvent, render, screen, waitFor } from "@solidjs/testing-library";
import { afterEach, describe, expect, it, vi } from "vitest";
import { capabilities, json, scalar } from "../../lib/typed-values/fixtures";
import { CellEditor, type CellEditorProps } from "./cell-editor";
import { widePanelBox } from "./cell-editor-model";

afterEach(() => cleanup());

const int = scalar("integer", { declared_type: "INTEGER" });
const stage = () => screen.getByText("Stage change").closest("button") as HTMLButtonElement;

function mount(props: Partial<CellEditorProps>) {
  const onApply = vi.fn();
  const anchor = document.createElement("button");
  document.body.appendChild(anchor);
  render(() => <CellEditor open value="" trigger={() => anchor} onApply={onApply} tableStrict typeCapabilities={capabilities()} {...props} />);
  return { onApply };
}

describe("cell editor", () => {
  it("a typed NULL integer shows the NULL box and stages only a whole number", async () => {
    const { onApply } = mount({ valueType: "integer", typeDescriptor: int, rawValue: { type: "null" }, nullable: true, valueIsNull: true, columnName: "qty" });
    expect(await screen.findByText("This cell currently contains SQL NULL.")).toBeTruthy();
    expect(screen.getByText("Edit qty")).toBeTruthy();
    fireEvent.click(screen.getByText("Set value"));
    const field = (await screen.findByLabelText("Cell value")) as HTMLInputElement;
    expect(field.value).toBe("");
    expect(stage().disabled).toBe(true);
    fireEvent.input(field, { target: { value: "4x" } });
    expect(screen.getByText("Enter a whole number.")).toBeTruthy();
    expect(stage().disabled).toBe(true);
    fireEvent.input(field, { target: { value: "42" } });
    await waitFor(() => expect(stage().disabled).toBe(false));
    expect(screen.getByText("Dirty")).toBeTruthy();
    fireEvent.click(stage());
    expect(onApply).toHaveBeenCalledWith("42", { typedValue: { type: "scalar", value: { type: "integer", value: 42 } } });
  });

  it("after a failed write the edited text stays and the field shows the write error", async () => {
    mount({ value: "edited text", originalValue: "old", writeFailed: true, writeError: "UNIQUE constraint failed: t.name" });
    const area = (await screen.findByLabelText("Cell value")) as HTMLTextAreaElement;
    expect(area.value).toBe("edited text");
    expect(screen.getByText("Write failed")).toBeTruthy();
    expect(screen.getAllByText("UNIQUE constraint failed: t.name").length).toBe(2);
  });

  it("invalid raw JSON keeps Stage change disabled and shows the JSON error", async () => {
    mount({ valueType: "json", typeDescriptor: json(), rawValue: { type: "text", value: '{"a":1}' }, value: '{"a":1}' });
    const area = (await screen.findByLabelText("Raw JSON")) as HTMLTextAreaElement;
    fireEvent.input(area, { target: { value: '{"a":' } });
    await waitFor(() => expect(screen.getByText(/JSON/, { selector: "[data-slot=field-error]" })).toBeTruthy());
    expect(stage().disabled).toBe(true);
    fireEvent.input(area, { target: { value: '{"a":2}' } });
    await waitFor(() => expect(stage().disabled).toBe(false));
  });

  it("a reference chooser without candidates says so and cannot open a row", async () => {
    const onSearchTextChange = vi.fn();
    mount({
      value: "7",
      referenceEditMode: "reference",
      referenceChooser: { referenceLabel: "users.id", searchText: "", loading: false, candidates: [], onSearchTextChange, onOpenRow: () => {} },
    });
    expect(await screen.findByText("No referenced rows match this search.")).toBeTruthy();
    expect((screen.getByText("Open row").closest("button") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.input(screen.getByLabelText("Search rows in users.id"), { target: { value: "ann" } });
    expect(onSearchTextChange).toHaveBeenCalledWith("ann");
    expect(screen.getByText("Use this reference")).toBeTruthy();
  });

  it("a BLOB cell shows its hex preview and loads the detail once", async () => {
    const loadDetail = vi.fn(async () => ({ byteLength: 4, previewHex: "89504e47", truncated: false, mimeType: "image/png" }));
    mount({ blobValue: { byteLength: 4, previewHex: "89504e47", truncated: false, loadDetail }, rowLabel: "Row 3" });
    expect(await screen.findByText("BLOB detail")).toBeTruthy();
    expect(screen.getByText("Row 3, 4 bytes")).toBeTruthy();
    expect(screen.getByText("0x89504e47")).toBeTruthy();
    fireEvent.click(screen.getByText("Open detail"));
    expect(await screen.findByAltText("BLOB image preview")).toBeTruthy();
    expect(loadDetail).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Stage change")).toBeNull();
  });

  it("an opened BLOB detail is a panel over the content area beside the sidebar, with a close button", async () => {
    // The window is 1240 × 780; the content area right of a 296-pixel sidebar starts under a 48-pixel bar.
    Object.assign(window, { innerWidth: 1240, innerHeight: 780 });
    const content = document.createElement("div");
    content.id = "workspace-content";
    content.getBoundingClientRect = () => DOMRect.fromRect({ x: 296, y: 48, width: 944, height: 732 });
    const anchor = document.createElement("button");
    anchor.getBoundingClientRect = () => DOMRect.fromRect({ x: 1100, y: 500, width: 120, height: 36 });
    content.appendChild(anchor);
    document.body.appendChild(content);
    const onOpenChange = vi.fn();
    const loadDetail = vi.fn(async () => ({ byteLength: 4, previewHex: "52494646", truncated: false, mimeType: "audio/wav" }));
    render(() => (
      <CellEditor open value="" trigger={() => anchor} onApply={() => {}} onOpenChange={onOpenChange} blobValue={{ byteLength: 4, previewHex: "52494646", truncated: false, loadDetail }} />
    ));
    const panel = () => screen.getByTestId("cell-editor").closest<HTMLElement>("[data-slot=popover-content]")!;
    await screen.findByText("BLOB detail");
    expect(screen.queryByRole("button", { name: "Close BLOB detail" })).toBeNull();
    fireEvent.click(screen.getByText("Open detail"));
    await waitFor(() => expect([panel().style.width, panel().style.height]).toEqual(["912px", "700px"]));
    fireEvent.click(screen.getByRole("button", { name: "Close BLOB detail" }));
    expect(onOpenChange).toHaveBeenLastCalledWith(false);
    const shown = panel();
    await waitFor(() => expect(shown.isConnected && !shown.hasAttribute("data-closed")).toBe(false));
    content.remove();
  });

  it.each([
    ["the content area beside the sidebar", { x: 296, y: 48, width: 944, height: 732 }, { x: 312, y: 64, width: 912, height: 700 }],
    ["an area running past the window's right and bottom edges", { x: 296, y: 48, width: 2000, height: 2000 }, { x: 312, y: 64, width: 912, height: 700 }],
    ["no content area: the window", undefined, { x: 16, y: 16, width: 1208, height: 748 }],
  ])("the grown editor's box over %s", (_, area, box) => {
    const cell = document.createElement("button");
    if (area) {
      const content = document.createElement("div");
      content.id = "workspace-content";
      content.getBoundingClientRect = () => DOMRect.fromRect(area);
      content.appendChild(cell);
    }
    expect(widePanelBox(cell, { innerWidth: 1240, innerHeight: 780 })).toEqual(box);
  });
});
