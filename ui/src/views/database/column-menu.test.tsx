import { cleanup, fireEvent, render, screen, waitFor } from "@solidjs/testing-library";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { arrayOf, descriptor, domainOver, scalar, structOf } from "../../lib/typed-values/fixtures";
import { chinookDatabase, createFakeBackend } from "../../lib/fake-backend";
import { DatabaseWindowView } from "../database-window-view";
import { ColumnMenu, columnMenuLabel, generatedBlobNote, presentationActions, type PresentationAction } from "./column-menu";
import type { GridColumn } from "./grid-model";
import { giveElementsASize } from "./test-layout";

beforeAll(() => giveElementsASize());
afterEach(() => {
  cleanup();
  delete window.__VELDORN__;
});

const blob = scalar("blob", { declared_type: "BLOB" });
const column = (type: string, typeDescriptor = blob): GridColumn => ({ id: "c", name: "c", type, primaryKey: false, nullable: true, typeDescriptor });

describe("presentation actions", () => {
  it.each([
    ["BLOB", blob, true],
    [" blob ", blob, true],
    ["BLOB", domainOver(structOf({ x: scalar("integer") })), false],
    ["BLOB", arrayOf(scalar("integer")), false],
    ["BYTEA", scalar("bytea"), false],
    ["TEXT", scalar("text"), false],
  ])("a %j column (%#) gets the media action: %s", (type, d, applies) => {
    expect(presentationActions({ column: column(type, d), pending: false, onPreferenceChange: () => undefined })).toHaveLength(applies ? 1 : 0);
  });

  it("is offered only with a preference handler, checked for auto", () => {
    expect(presentationActions({ column: column("BLOB"), pending: false })).toEqual([]);
    const [on] = presentationActions({ column: column("BLOB"), preference: "auto", pending: true, error: "x", onPreferenceChange: () => undefined });
    expect(on).toMatchObject({ id: "blob-media-presentation", label: "Render BLOB values as media", description: "Presentation only · this column", checked: true, pending: true, error: "x" });
    expect(columnMenuLabel("Photo", [on])).toBe("Photo column options, Render BLOB values as media enabled");
    expect(columnMenuLabel("Photo", [])).toBe("Photo column options");
  });

  it("describes BLOB values in the generated-value popover", () => {
    expect(generatedBlobNote({ type: "blob-preview", value: { byte_length: 4096, preview_hex: "00", truncated: true } })).toBe(
      "BLOB · 4,096 bytes · bounded preview. Preview is read-only and bounded by the table transport limits.",
    );
    expect(generatedBlobNote({ type: "blob", value: "abcd" })).toBe("BLOB · 2 bytes. Preview is read-only and bounded by the table transport limits.");
    expect(generatedBlobNote({ type: "integer", value: 1 })).toBeUndefined();
  });
});

describe("column menu", () => {
  function open(props: { sort?: "asc" | "desc"; canHide: boolean; actions?: PresentationAction[] }) {
    const handlers = { onSort: vi.fn(), onHide: vi.fn(), onCopyName: vi.fn(), onTypeDetails: vi.fn() };
    render(() => <ColumnMenu column={{ ...column("BLOB"), name: "Photo" }} forceOpen actions={props.actions ?? []} sort={props.sort} canHide={props.canHide} {...handlers} />);
    return handlers;
  }

  it("sorts, clears the sort of the sorted column, and never hides the last column", async () => {
    const h = open({ sort: "desc", canHide: false });
    expect(screen.getByRole("menuitemcheckbox", { name: "Sort descending" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByRole("menuitem", { name: "Hide column" }).getAttribute("aria-disabled")).toBe("true");
    fireEvent.keyDown(screen.getByRole("menuitem", { name: "Clear sort" }), { key: "Enter" });
    expect(h.onSort).toHaveBeenCalledWith(undefined);
  });

  it("has no Clear sort for an unsorted column", () => {
    open({ canHide: true });
    expect(screen.queryByRole("menuitem", { name: "Clear sort" })).toBeNull();
    expect(screen.getByRole("menuitem", { name: "Hide column" }).getAttribute("aria-disabled")).not.toBe("true");
  });

  it("shows a saving spinner instead of the enabled icon", () => {
    const [action] = presentationActions({ column: column("BLOB"), preference: "auto", pending: true, onPreferenceChange: () => undefined });
    open({ canHide: true, actions: [action] });
    expect(screen.getByLabelText("Render BLOB values as media preference is saving")).toBeTruthy();
    expect(screen.queryByLabelText("Render BLOB values as media enabled")).toBeNull();
  });
});

describe("media presentation toggle", () => {
  it("stores the preference, and a failure restores the previous mode with its error", async () => {
    const fake = createFakeBackend({ database: chinookDatabase() });
    window.__VELDORN__ = fake;
    let fail = false;
    fake.override("set_blob_media_preference", (args) => {
      if (fail) throw { code: "io", message: "preferences are read-only" };
      return { mode: (args.request as { mode: string }).mode };
    });
    render(() => <DatabaseWindowView sessionId="s-chinook" />);
    fireEvent.click(await screen.findByRole("button", { name: "Employee" }));
    await screen.findByText("3 rows");
    const trigger = () => screen.getByRole("button", { name: /^Photo column options/, hidden: true });
    const toggle = async () => {
      fireEvent.keyDown(trigger(), { key: "Enter" });
      fireEvent.keyDown(await screen.findByRole("menuitemcheckbox", { name: /Render BLOB values as media/ }), { key: "Enter" });
    };
    await toggle();
    await waitFor(() => expect(trigger().getAttribute("aria-label")).toBe("Photo column options, Render BLOB values as media enabled"));
    expect(fake.commandCalls("set_blob_media_preference")[0].args).toEqual({
      request: { sessionId: "s-chinook", table: { schema: "main", name: "Employee" }, column: "Photo", mode: "auto" },
    });
    fail = true;
    await toggle();
    await waitFor(() => expect(fake.commandCalls("set_blob_media_preference")).toHaveLength(2));
    await waitFor(() => expect(trigger().getAttribute("aria-label")).toBe("Photo column options, Render BLOB values as media enabled"));
    fireEvent.keyDown(trigger(), { key: "Enter" });
    expect(await screen.findByText("preferences are read-only")).toBeTruthy();
  });
});
