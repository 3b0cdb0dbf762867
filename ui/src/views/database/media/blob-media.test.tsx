import { cleanup, fireEvent, render, screen, waitFor, within } from "@solidjs/testing-library";
import { createSignal } from "solid-js";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { chinookDatabase, createFakeBackend, type FakeBackend } from "../../../lib/fake-backend";
import { fakeMediaCommands, withCoverTable, type FakeMediaItem } from "../../../lib/fake-media";
import type { TableValueDto } from "../../../lib/wire";
import { createDatabaseClient } from "../client";
import { giveElementsASize } from "../test-layout";
import { Workspace } from "../workspace";
import { buildWorkspaceModel, type DatabaseWindowBootstrap } from "../workspace-model";
import { BlobMediaCell, type ViewerContext } from "./blob-media-cell";
import { BlobMediaViewer } from "./blob-media-viewer";
import type { MediaEffects } from "./effects";
import { BlobMediaScheduler, BlobPreviewCache } from "./media-model";

beforeAll(() => giveElementsASize());
afterEach(() => {
  cleanup();
  delete window.__VELDORN__;
});

// Effects that record what they were asked; visibility is switched by the test.
function testEffects(options: { reducedMotion?: boolean; posterFails?: boolean } = {}) {
  const created: string[] = [];
  const revoked: string[] = [];
  const watchers = new Set<(v: boolean) => void>();
  let n = 0;
  const effects: MediaEffects = {
    observeVisibility: (_el, callback) => {
      watchers.add(callback);
      return () => watchers.delete(callback);
    },
    createObjectUrl: (bytes, mime) => {
      const url = `blob:${++n}:${mime}:${bytes.length}`;
      created.push(url);
      return url;
    },
    revokeObjectUrl: (url) => void revoked.push(url),
    createVideoPoster: async (url) => {
      if (options.posterFails) throw new Error("Video poster generation failed.");
      const poster = `blob:poster:${url}`;
      created.push(poster);
      return poster;
    },
    assetUrl: (path) => `asset://localhost${path}`,
    streamUrl: async (sessionId, token) => `http://127.0.0.1:7000/media/${sessionId}/${token}`,
    prefersReducedMotion: () => options.reducedMotion ?? false,
  };
  return { effects, created, revoked, show: (v = true) => watchers.forEach((w) => w(v)) };
}

function setup(items: FakeMediaItem[] | ((db: ReturnType<typeof chinookDatabase>) => FakeMediaItem[]), media: Partial<Parameters<typeof fakeMediaCommands>[0]> = {}) {
  const db = chinookDatabase();
  const list = typeof items === "function" ? items(db) : items;
  const fake = createFakeBackend({ database: db, media: fakeMediaCommands({ items: list, ...media }) });
  window.__VELDORN__ = fake;
  return { fake, db, items: list, api: createDatabaseClient() };
}

const schedulers = () => ({ probes: new BlobMediaScheduler(4), inlineTransfers: new BlobMediaScheduler(2) });
const blobValue = (item: FakeMediaItem): TableValueDto => ({
  type: "blob-preview",
  value: { byte_length: item.bytes.length, preview_hex: item.bytes.slice(0, 16).map((b) => b.toString(16).padStart(2, "0")).join(""), truncated: true },
});

function renderCell(t: ReturnType<typeof setup>, item: FakeMediaItem, e: ReturnType<typeof testEffects>, opened: ViewerContext[] = [], cache?: BlobPreviewCache) {
  const [generation, setGeneration] = createSignal(1);
  render(() => (
    <BlobMediaCell
      api={t.api}
      effects={e.effects}
      schedulers={schedulers()}
      posterCache={cache}
      sessionId="s-chinook"
      table={{ name: "Cover" }}
      column="Image"
      rowIdentity={{ type: "integer-primary-key", column: "CoverId", value: item.rowId }}
      value={blobValue(item)}
      pageGeneration={generation()}
      cellId={`rowid-${item.rowId}.Image`}
      rowLabel={`rowid ${item.rowId}`}
      onOpenDetail={(c) => opened.push(c)}
    />
  ));
  return { setGeneration, cell: () => document.querySelector<HTMLButtonElement>("[data-media-cell-state]")! };
}

describe("media cell", () => {
  it("probes only once visible, reads inline bytes into an image and hands its context to the viewer", async () => {
    const t = setup((db) => withCoverTable(db));
    const e = testEffects();
    const opened: ViewerContext[] = [];
    const { cell } = renderCell(t, t.items[0], e, opened);
    expect(cell().getAttribute("data-media-cell-state")).toBe("idle");
    expect(t.fake.commandCalls("probe_blob_media")).toHaveLength(0);
    e.show();
    await waitFor(() => expect(cell().getAttribute("data-media-cell-state")).toBe("ready-image"));
    expect(t.fake.commandCalls("probe_blob_media")[0].args.request).toMatchObject({
      sessionId: "s-chinook",
      table: { name: "Cover" },
      column: "Image",
      rowIdentity: { type: "integer-primary-key", column: "CoverId", value: 1 },
      expectedRevision: { byteLength: 138, previewHex: "89504e470d0a1a0a0000000d49484452" },
    });
    expect(cell().querySelector("img")!.getAttribute("src")).toBe("blob:1:image/png:138");
    expect(cell().getAttribute("aria-label")).toBe("Image media BLOB for rowid 1, 138 bytes, PNG, Renderable image. Open media detail.");
    fireEvent.click(cell());
    expect(opened[0]).toMatchObject({ cellId: "rowid-1.Image", column: "Image", posterUrl: null, probe: { format_id: "png" } });
    // Leaving view releases the URL the cell owned.
    e.show(false);
    await waitFor(() => expect(cell().getAttribute("data-media-cell-state")).toBe("idle"));
    expect(e.revoked).toEqual(["blob:1:image/png:138"]);
  });

  it.each([
    ["a video on the stream gets a poster from the stream", { delivery: "range-stream" }, {}, "ready-video-poster", "blob:poster:http://127.0.0.1:7000/media/s-chinook/rev-1"],
    ["a video without a stream keeps its phase with no poster", { delivery: "ipc-bytes" }, {}, "ready-video-poster", null],
    ["a poster that fails leaves the video phase", { delivery: "range-stream" }, { posterFails: true }, "ready-video-poster", null],
    ["an animated image is not played for reduced motion", { media_kind: "animated-image", format_id: "gif" }, { reducedMotion: true }, "ready-animated-image", null],
    ["an image not delivered inline fails", { media_kind: "image", format_id: "png", delivery: "asset-cache" }, {}, "failed", null],
    ["a BLOB too large to preview says so", { status: "too-large" }, {}, "too-large", null],
  ] as const)("%s", async (_name, change, options, phase, image) => {
    const t = setup((db) => withCoverTable(db).map((i, n) => (n === 0 ? { ...i, media_kind: "video" as const, format_id: "mp4", mime_type: "video/mp4", ...change } : i)));
    const e = testEffects(options);
    const { cell } = renderCell(t, t.items[0], e);
    e.show();
    await waitFor(() => expect(cell().getAttribute("data-media-cell-state")).toBe(phase));
    expect(cell().querySelector("img")?.getAttribute("src") ?? null).toBe(image);
    expect(t.fake.commandCalls("read_inline_blob_media")).toHaveLength(0);
  });

  it("a cached preview survives a page reload without a second probe", async () => {
    const t = setup((db) => withCoverTable(db));
    const e = testEffects();
    const cache = new BlobPreviewCache(e.effects.revokeObjectUrl);
    const { cell, setGeneration } = renderCell(t, t.items[0], e, [], cache);
    e.show();
    await waitFor(() => expect(cell().getAttribute("data-media-cell-state")).toBe("ready-image"));
    setGeneration(2);
    await waitFor(() => expect(cell().getAttribute("data-media-cell-key")).toMatch(/:2:138:/));
    expect(cell().getAttribute("data-media-cell-state")).toBe("ready-image");
    expect(t.fake.commandCalls("probe_blob_media")).toHaveLength(1);
    expect(e.revoked).toEqual([]);
  });
});

function renderViewer(t: ReturnType<typeof setup>, e: ReturnType<typeof testEffects>, item: FakeMediaItem, extra: { pending?: boolean } = {}) {
  const staged: unknown[] = [];
  const [context, setContext] = createSignal<ViewerContext | undefined>({
    cellKey: `s-chinook:main.Cover:pk:CoverId:${item.rowId}:Image:1`,
    cellId: `rowid-${item.rowId}.Image`,
    rowLabel: `rowid ${item.rowId}`,
    sessionId: "s-chinook",
    table: { name: "Cover" },
    column: "Image",
    rowIdentity: { type: "integer-primary-key", column: "CoverId", value: item.rowId },
    expectedRevision: { byteLength: item.bytes.length, previewHex: "89504e47" },
    pageGeneration: 1,
    probe: null,
    posterUrl: null,
    sourceElement: null,
  });
  render(() => (
    <BlobMediaViewer
      context={context()}
      api={t.api}
      effects={e.effects}
      schedulers={schedulers()}
      writable
      pendingSelection={extra.pending ? (staged.at(-1) as never) : undefined}
      onStageReplacement={(selection) => staged.push(selection)}
      onDiscardReplacement={() => undefined}
      onApplyPendingChanges={() => undefined}
      onClose={() => setContext(undefined)}
    />
  ));
  return { staged, setContext, area: () => screen.getByTestId("media-area") };
}

describe("media viewer", () => {
  it.each([
    ["inline bytes", 0, "img", "blob:1:image/png:138", "materialize_blob_media", 0],
    ["the media cache", 1, "img", "asset://localhost/media-cache/Cover-2.png", "materialize_blob_media", 1],
    ["the loopback stream", 2, "video", "http://127.0.0.1:7000/media/s-chinook/rev-1", "read_inline_blob_media", 0],
  ] as const)("shows media from %s", async (_name, index, tag, src, command, calls) => {
    const t = setup((db) => withCoverTable(db));
    const e = testEffects();
    const v = renderViewer(t, e, t.items[index]);
    await waitFor(() => expect(v.area().querySelector(tag)?.getAttribute("src")).toBe(src));
    expect(t.fake.commandCalls(command)).toHaveLength(calls);
    expect(screen.getByText("Media BLOB")).toBeTruthy();
  });

  it("a BLOB changed since the page was read shows Content changed; Retry probes again; closing releases the cache lease", async () => {
    const t = setup((db) => withCoverTable(db));
    let changed = true;
    t.fake.override("materialize_blob_media", () =>
      changed ? { status: "content-changed", error_code: "content-changed" } : { status: "ready", resource_id: "res-1", asset_path: "/media-cache/Cover-2.png" },
    );
    const e = testEffects();
    const v = renderViewer(t, e, t.items[1]);
    await waitFor(() => expect(screen.getByTestId("media-status").textContent).toBe("Content changed"));
    changed = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(v.area().querySelector("img")).toBeTruthy());
    expect(t.fake.commandCalls("probe_blob_media")).toHaveLength(2);
    v.setContext(undefined);
    await waitFor(() => expect(t.fake.commandCalls("release_blob_media_resource")).toHaveLength(1));
  });

  it("a replacement chosen after the viewer moved to another cell is cancelled, not staged", async () => {
    const t = setup((db) => withCoverTable(db));
    const selection = { token: "tok-1", display_name: "new.png", byte_length: 10, mime_type: "image/png", media_kind: "image", format_id: "png", expires_at_ms: 1 };
    let answer!: (v: unknown) => void;
    t.fake.override("select_blob_media_replacement", () => new Promise((r) => (answer = r)));
    const e = testEffects();
    const v = renderViewer(t, e, t.items[0]);
    fireEvent.click(await screen.findByRole("button", { name: "Replace media…" }));
    await waitFor(() => expect(t.fake.commandCalls("select_blob_media_replacement")).toHaveLength(1));
    v.setContext({ cellKey: "other", cellId: "rowid-2.Image", rowLabel: "rowid 2", sessionId: "s-chinook", table: { name: "Cover" }, column: "Image", rowIdentity: { type: "integer-primary-key", column: "CoverId", value: 2 }, expectedRevision: { byteLength: 138, previewHex: "89" }, pageGeneration: 1, probe: null, posterUrl: null, sourceElement: null });
    answer({ status: "selected", selection });
    await waitFor(() => expect(t.fake.commandCalls("cancel_blob_media_replacement")).toHaveLength(1));
    expect(t.fake.commandCalls("cancel_blob_media_replacement")[0].args).toEqual({ request: { sessionId: "s-chinook", token: "tok-1" } });
    expect(v.staged).toEqual([]);
  });
});

describe("media in the table tab", () => {
  it("an auto column draws media cells; a cell opens the viewer, and a chosen file is staged as a pending edit", async () => {
    const selection = { token: "tok-9", display_name: "cover.png", byte_length: 138, mime_type: "image/png", media_kind: "image", format_id: "png", expires_at_ms: 1 };
    const t = setup((db) => withCoverTable(db), { preferences: { "Cover.Image": "auto" }, selection });
    const e = testEffects();
    const bootstrap = (await t.fake.invoke("hydrate_database_window", { sessionId: "s-chinook" })) as DatabaseWindowBootstrap;
    render(() => <Workspace model={buildWorkspaceModel(bootstrap, [])} sessionId="s-chinook" api={t.api} mediaEffects={e.effects} />);
    fireEvent.click(await screen.findByRole("button", { name: "Cover" }));
    await waitFor(() => expect(document.querySelectorAll("[data-media-cell-state]")).toHaveLength(3));
    e.show();
    const first = () => document.querySelector<HTMLButtonElement>("[data-cell-id='rowid-1.Image']")!;
    await waitFor(() => expect(first().getAttribute("data-media-cell-state")).toBe("ready-image"));
    // Focusing the cell (as a pointer press does) keeps the same button, so the click lands on it.
    const pressed = first();
    fireEvent.focus(pressed);
    expect(first()).toBe(pressed);
    fireEvent.click(first());
    await waitFor(() => expect(document.querySelector("[data-slot=sheet-content]")).toBeTruthy());
    const dialog = document.querySelector<HTMLElement>("[data-slot=sheet-content]")!;
    await waitFor(() => expect(within(dialog).getByRole("img", { name: "Focused BLOB media preview" })).toBeTruthy());
    fireEvent.click(within(dialog).getByRole("button", { name: "Replace media…" }));
    await within(dialog).findByRole("region", { name: "Staged media replacement" });
    expect(within(dialog).getByText("cover.png")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Close media detail" }));
    await waitFor(() => expect(screen.getByText("1 staged edit")).toBeTruthy());
    expect(first().querySelector("[class*='absolute right-1']")!.textContent).toContain("Pending");
  });

  it("suspending the window's media closes the viewer, frees every preview and drops staged files; resuming draws them again", async () => {
    const selection = { token: "tok-9", display_name: "cover.png", byte_length: 138, mime_type: "image/png", media_kind: "image", format_id: "png", expires_at_ms: 1 };
    const t = setup((db) => withCoverTable(db), { preferences: { "Cover.Image": "auto" }, selection });
    const e = testEffects();
    const [lifecycle, setLifecycle] = createSignal({ active: true, generation: 0 });
    const bootstrap = (await t.fake.invoke("hydrate_database_window", { sessionId: "s-chinook" })) as DatabaseWindowBootstrap;
    render(() => <Workspace model={buildWorkspaceModel(bootstrap, [])} sessionId="s-chinook" api={t.api} mediaEffects={e.effects} blobMediaWindowLifecycle={lifecycle()} />);
    fireEvent.click(await screen.findByRole("button", { name: "Cover" }));
    const first = () => document.querySelector<HTMLButtonElement>("[data-cell-id='rowid-1.Image']");
    // The rows may show before the column's preferences make its cells media cells.
    await waitFor(() => expect(first()?.hasAttribute("data-media-cell-state")).toBe(true));
    e.show();
    await waitFor(() => expect(first()!.getAttribute("data-media-cell-state")).toBe("ready-image"));
    fireEvent.click(first()!);
    await waitFor(() => expect(document.querySelector("[data-slot=sheet-content]")).toBeTruthy());
    fireEvent.click(await screen.findByRole("button", { name: "Replace media…" }));
    await screen.findByRole("region", { name: "Staged media replacement" });
    setLifecycle({ active: false, generation: 1 });
    await waitFor(() => expect(screen.queryByRole("region", { name: "Staged media replacement" })).toBeNull());
    // The viewer lets its context go (jsdom never ends the sheet's closing transition).
    expect(screen.getByText("Focused media value.")).toBeTruthy();
    expect(screen.queryByText("1 staged edit")).toBeNull();
    expect(e.revoked).toContain("blob:1:image/png:138");
    // Suspended: the column's BLOBs are plain cells again.
    expect(first()?.hasAttribute("data-media-cell-state") ?? false).toBe(false);
    setLifecycle({ active: true, generation: 2 });
    await waitFor(() => expect(first()?.getAttribute("data-media-cell-state")).toBeTruthy());
    expect(t.fake.commandCalls("list_blob_media_preferences").length).toBeGreaterThanOrEqual(2);
  });
});
