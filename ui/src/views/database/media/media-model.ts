// BLOB media in the front end: what a probe answers, the phases a cell or the viewer goes through
// with their labels, the keys that tie tasks and cached previews to one BLOB revision, and the
// bounded task queues and preview cache that keep a window's media work in check.
import type { BlobMediaFileTokenSourceDto, RowIdentityValue, TableRef, TableValueDto } from "../../../lib/wire";

export type MediaStatus = "ready" | "unknown" | "unsupported" | "not-blob" | "too-large" | "dimensions-too-large" | "failed";
export type MediaDelivery = "ipc-bytes" | "asset-cache" | "range-stream";

export interface BlobMediaProbeResult {
  status: MediaStatus;
  media_kind: "image" | "animated-image" | "video" | null;
  delivery: MediaDelivery | null;
  revision_token: string | null;
  mime_type: string | null;
  format_id: string | null;
  byte_length: number | null;
  error_code: string | null;
}

export interface BlobMediaMaterializeResult {
  status: "ready" | "too-large" | "content-changed" | "resource-expired" | "cache-capacity-exceeded" | "failed";
  resource_id?: string | null;
  asset_path?: string | null;
  error_code?: string | null;
  mime_type?: string | null;
  byte_length?: number | null;
}

export type BlobMediaReplacementSelection = BlobMediaFileTokenSourceDto;

export interface ExpectedRevision {
  byteLength: number;
  previewHex: string;
}

export type CellPhase =
  | "idle"
  | "queued"
  | "probing"
  | "loading-inline"
  | "loading-video-poster"
  | "ready-image"
  | "ready-animated-image"
  | "ready-video-poster"
  | "unknown"
  | "unsupported"
  | "too-large"
  | "dimensions-too-large"
  | "failed";
export type ViewerPhase = CellPhase | "materializing" | "stale" | "codec-unsupported" | "resource-expired" | "cache-capacity-exceeded";

const LABELS: Record<ViewerPhase, string> = {
  idle: "BLOB",
  queued: "Waiting to inspect",
  probing: "Inspecting media",
  "loading-inline": "Loading preview",
  "loading-video-poster": "Generating video preview",
  "ready-image": "Renderable image",
  "ready-animated-image": "Renderable image",
  "ready-video-poster": "Video · open detail to play",
  unknown: "Unknown format",
  unsupported: "Unsupported format",
  "too-large": "Too large to preview",
  "dimensions-too-large": "Image dimensions too large",
  stale: "Content changed",
  failed: "Preview failed",
  materializing: "Preparing media",
  "codec-unsupported": "Video codec is not supported here",
  "resource-expired": "Media resource expired · retry",
  "cache-capacity-exceeded": "Media cache is full · retry later",
};

export function phaseLabel(phase: ViewerPhase, errorCode?: string | null): string {
  if (phase === "failed" && errorCode) return `Preview failed · ${errorCode}`;
  return LABELS[phase];
}

export const BUSY_PHASES: ReadonlySet<ViewerPhase> = new Set(["queued", "probing", "loading-inline", "loading-video-poster", "materializing"]);

/** The phase a probe result puts a cell in. */
export function phaseOfProbe(probe: Pick<BlobMediaProbeResult, "status" | "media_kind">): CellPhase {
  if (probe.status === "ready")
    return probe.media_kind === "video" ? "ready-video-poster" : probe.media_kind === "animated-image" ? "ready-animated-image" : "ready-image";
  if (probe.status === "not-blob") return "idle";
  return probe.status;
}

/** "{n} bytes" below 1 KiB, else KB, MB or GB with one decimal. */
export function mediaSize(bytes: number): string {
  if (bytes < 1024) return `${bytes.toLocaleString()} bytes`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

/** The revision a cell was read with: only a bounded BLOB preview has one. */
export function expectedRevisionOf(value: TableValueDto | undefined): ExpectedRevision | undefined {
  if (value?.type !== "blob-preview") return undefined;
  return { byteLength: value.value.byte_length, previewHex: value.value.preview_hex };
}

const identityText = (identity: RowIdentityValue) =>
  identity.type === "integer-primary-key" ? `pk:${identity.column}:${identity.value}` : `rowid:${identity.value}`;

export interface CellKeyParts {
  sessionId: string;
  table: TableRef;
  rowIdentity: RowIdentityValue;
  column: string;
  expectedRevision: ExpectedRevision;
}

/** The key of one cell's media on one page load; task keys add a prefix to it. */
export const cellKey = (p: CellKeyParts & { pageGeneration: number }) =>
  `${p.sessionId}:${p.table.schema || "main"}.${p.table.name}:${identityText(p.rowIdentity)}:${p.column}:${p.pageGeneration}:${p.expectedRevision.byteLength}:${p.expectedRevision.previewHex}`;

/** The preview cache's key: the cell's revision without the page generation, so reloads reuse it. */
export const cacheKey = (p: CellKeyParts) =>
  JSON.stringify([
    p.sessionId,
    p.table.schema || "main",
    p.table.name,
    p.rowIdentity.type,
    p.rowIdentity.type === "integer-primary-key" ? p.rowIdentity.column : "rowid",
    p.rowIdentity.value,
    p.column,
    p.expectedRevision.byteLength,
    p.expectedRevision.previewHex,
  ]);

/** "{column} media BLOB for {row}, {size}, {FORMAT}, {label}. Open media detail." */
export function cellAriaLabel(column: string, rowLabel: string, bytes: number, format: string | null | undefined, label: string): string {
  const f = format ? `, ${format.toUpperCase()}` : "";
  return `${column} media BLOB for ${rowLabel}, ${mediaSize(bytes)}${f}, ${label}. Open media detail.`;
}

/** The code of a failure: a string `code` when it has one. */
export const failureCode = (e: unknown, fallback: string) => {
  const code = (e as { code?: unknown } | null)?.code;
  return typeof code === "string" && code !== "" ? code : fallback;
};

// --- Task queues ---------------------------------------------------------------------------------

export class BlobMediaTaskCancelledError extends Error {
  constructor() {
    super("BLOB media task cancelled");
    this.name = "BlobMediaTaskCancelledError";
  }
}
export const isCancelled = (e: unknown) => e instanceof BlobMediaTaskCancelledError;

interface Entry {
  key: string;
  sequence: number;
  priority: number;
  controller: AbortController;
  run: (signal: AbortSignal) => Promise<unknown>;
  running: boolean;
  cancelled: boolean;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

/** A keyed priority queue running at most `concurrency` tasks at a time. */
export class BlobMediaScheduler {
  private queue: Entry[] = [];
  private byKey = new Map<string, Entry>();
  private running = 0;
  private sequence = 0;

  constructor(private readonly concurrency: number) {
    if (!Number.isInteger(concurrency) || concurrency <= 0) throw new Error("BLOB media scheduler concurrency must be a positive integer.");
  }

  schedule<T>(key: string, run: (signal: AbortSignal) => Promise<T>, priority = 0): { promise: Promise<T>; cancel: () => void } {
    this.cancel(key);
    let resolve!: (v: unknown) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((res, rej) => {
      resolve = res as (v: unknown) => void;
      reject = rej;
    });
    const entry: Entry = { key, sequence: ++this.sequence, priority, controller: new AbortController(), run, running: false, cancelled: false, resolve, reject };
    this.byKey.set(key, entry);
    this.queue.push(entry);
    this.queue.sort((a, b) => b.priority - a.priority || a.sequence - b.sequence);
    this.drain();
    return { promise, cancel: () => this.cancelEntry(entry) };
  }

  cancel(key: string) {
    const entry = this.byKey.get(key);
    if (entry) this.cancelEntry(entry);
  }

  cancelMatching(predicate: (key: string) => boolean) {
    for (const entry of [...this.byKey.values()]) if (predicate(entry.key)) this.cancelEntry(entry);
  }

  cancelAll() {
    this.cancelMatching(() => true);
  }

  get activeCount() {
    return this.running;
  }

  get queuedCount() {
    return this.queue.filter((e) => !e.cancelled).length;
  }

  private cancelEntry(entry: Entry) {
    if (entry.cancelled) return;
    entry.cancelled = true;
    entry.controller.abort();
    if (entry.running) return; // it keeps its slot until its run settles
    this.queue = this.queue.filter((e) => e !== entry);
    if (this.byKey.get(entry.key) === entry) this.byKey.delete(entry.key);
    entry.reject(new BlobMediaTaskCancelledError());
  }

  private drain() {
    while (this.running < this.concurrency && this.queue.length > 0) {
      const entry = this.queue.shift()!;
      if (entry.cancelled) continue;
      entry.running = true;
      this.running++;
      let outcome: Promise<unknown>;
      try {
        outcome = Promise.resolve(entry.run(entry.controller.signal));
      } catch (e) {
        outcome = Promise.reject(e);
      }
      outcome
        .then(
          (v) => (entry.cancelled ? entry.reject(new BlobMediaTaskCancelledError()) : entry.resolve(v)),
          (e) => entry.reject(entry.cancelled ? new BlobMediaTaskCancelledError() : e),
        )
        .finally(() => {
          this.running--;
          if (this.byKey.get(entry.key) === entry) this.byKey.delete(entry.key);
          this.drain();
        });
    }
  }
}

// --- Preview cache -------------------------------------------------------------------------------

export interface PreviewEntry {
  objectUrl: string;
  probe: BlobMediaProbeResult;
  phase: CellPhase;
}

/** The decoded previews of a window, least recently used first out; it owns their object URLs. */
export class BlobPreviewCache {
  private entries = new Map<string, PreviewEntry>();

  constructor(
    private readonly revoke: (url: string) => void,
    private readonly capacity = 64,
  ) {
    if (!Number.isInteger(capacity) || capacity <= 0) throw new Error("BLOB media preview cache size must be a positive integer.");
  }

  get(key: string): PreviewEntry | undefined {
    const entry = this.entries.get(key);
    if (entry) {
      this.entries.delete(key);
      this.entries.set(key, entry);
    }
    return entry;
  }

  set(key: string, entry: PreviewEntry) {
    const previous = this.entries.get(key);
    this.entries.delete(key);
    if (previous && previous.objectUrl !== entry.objectUrl) this.revoke(previous.objectUrl);
    this.entries.set(key, previous && previous.objectUrl === entry.objectUrl ? { ...previous, ...entry } : entry);
    while (this.entries.size > this.capacity) {
      const [oldest, value] = this.entries.entries().next().value as [string, PreviewEntry];
      this.entries.delete(oldest);
      this.revoke(value.objectUrl);
    }
  }

  delete(key: string) {
    const entry = this.entries.get(key);
    if (!entry) return;
    this.entries.delete(key);
    this.revoke(entry.objectUrl);
  }

  deleteMatching(predicate: (entry: PreviewEntry, key: string) => boolean) {
    for (const [key, entry] of [...this.entries]) if (predicate(entry, key)) this.delete(key);
  }

  clear() {
    this.deleteMatching(() => true);
  }

  get size() {
    return this.entries.size;
  }
}
