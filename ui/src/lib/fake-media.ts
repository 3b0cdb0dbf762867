// The BLOB media commands of the in-memory back end: preferences per column, probes of the media
// it was given, inline bytes, media-cache materialization, replacement files and the stream
// address, speaking the real records. Hand the commands to createFakeBackend({ media: ... }).
import { fakeColumn, type FakeDatabase } from "./fake-backend";

type Command = (args: Record<string, unknown>) => unknown;

export interface FakeMediaItem {
  table: string;
  column: string;
  rowId: number;
  bytes: number[];
  format_id: string;
  media_kind: "image" | "animated-image" | "video";
  mime_type: string;
  delivery: "ipc-bytes" | "asset-cache" | "range-stream";
  status?: string;
}

/** A 64 × 40 PNG of four coloured blocks. */
export const SAMPLE_PNG_BASE64 =
  "iVBORw0KGgoAAAANSUhEUgAAAEAAAAAoCAIAAADBrGu+AAAAUUlEQVR42u3PMQ0AIAwAsMlBBCJQghJubuSgAAnowAPJviY10Di9pCpzpAoBAQEBAQEBAQEBAQEBgc9ArSvV3S2VgICAgICAgICAgICAgMCnB0tEftPBwyg9AAAAAElFTkSuQmCC";

export function base64Bytes(text: string): number[] {
  const binary = atob(text);
  return Array.from(binary, (c) => c.charCodeAt(0));
}

const hex = (bytes: number[]) => bytes.map((b) => b.toString(16).padStart(2, "0")).join("");

/** The value a page shows for media bytes: a bounded preview of the first 16 bytes. */
export function blobPreviewOf(bytes: number[]) {
  return { type: "blob-preview" as const, value: { byte_length: bytes.length, preview_hex: hex(bytes.slice(0, 16)), truncated: bytes.length > 16 } };
}

/** A table "Cover" of album covers, two PNG images and one video, added to a fake database. */
export function withCoverTable(db: FakeDatabase): FakeMediaItem[] {
  const png = base64Bytes(SAMPLE_PNG_BASE64);
  const video = [0, 0, 0, 0x18, 0x66, 0x74, 0x79, 0x70, 0x69, 0x73, 0x6f, 0x6d, 0, 0, 2, 0, 0x69, 0x73, 0x6f, 0x6d];
  const items: FakeMediaItem[] = [
    { table: "Cover", column: "Image", rowId: 1, bytes: png, format_id: "png", media_kind: "image", mime_type: "image/png", delivery: "ipc-bytes" },
    { table: "Cover", column: "Image", rowId: 2, bytes: png, format_id: "png", media_kind: "image", mime_type: "image/png", delivery: "asset-cache" },
    { table: "Cover", column: "Image", rowId: 3, bytes: video, format_id: "mp4", media_kind: "video", mime_type: "video/mp4", delivery: "range-stream" },
  ];
  db.tables.push({
    name: "Cover",
    table_type: "table",
    sql: "CREATE TABLE Cover (CoverId INTEGER PRIMARY KEY, Title TEXT, Image BLOB)",
    columns: [fakeColumn("CoverId", "INTEGER", { nullable: false, primary_key_position: 1 }), fakeColumn("Title", "TEXT"), fakeColumn("Image", "BLOB")],
    rows: items.map((item, i) => ({ row_id: String(item.rowId), values: [{ type: "integer", value: item.rowId }, { type: "text", value: `Cover ${i + 1}` }, blobPreviewOf(item.bytes)] })),
  });
  return items;
}

export interface FakeMediaOptions {
  items: FakeMediaItem[];
  preferences?: Record<string, "auto" | "off">;
  selection?: Record<string, unknown>;
  streamBase?: string;
}

export function fakeMediaCommands(options: FakeMediaOptions): Record<string, Command> {
  const preferences: Record<string, "auto" | "off"> = { ...(options.preferences ?? {}) };
  const tokens = new Map<string, FakeMediaItem>();
  let nextToken = 1;
  let nextResource = 1;
  const request = (args: Record<string, unknown>) => (args.request ?? args) as Record<string, unknown>;
  const tableName = (r: Record<string, unknown>) => String((r.table as { name?: unknown } | undefined)?.name ?? "");
  const find = (r: Record<string, unknown>) => {
    const identity = r.rowIdentity as { value?: number } | undefined;
    return options.items.find((i) => i.table === tableName(r) && i.column === r.column && i.rowId === identity?.value);
  };
  const fail = (code: string, message: string) => {
    throw { code, message };
  };
  return {
    list_blob_media_preferences: (args) => {
      const r = request(args);
      const t = tableName(r);
      const prefs = Object.entries(preferences)
        .filter(([k]) => k.startsWith(`${t}.`))
        .map(([k, mode]) => ({ column: k.slice(t.length + 1), mode }));
      return { table: r.table, preferences: prefs };
    },
    set_blob_media_preference: (args) => {
      const r = request(args);
      preferences[`${tableName(r)}.${String(r.column)}`] = r.mode === "auto" ? "auto" : "off";
      return { column: r.column, mode: r.mode };
    },
    probe_blob_media: (args) => {
      const r = request(args);
      const item = find(r);
      const expected = r.expectedRevision as { byteLength?: number; previewHex?: string } | undefined;
      if (!expected || typeof expected.previewHex !== "string") fail("validation-error", "The expected BLOB revision must contain the exact bounded preview hex.");
      if (!item) return { status: "not-blob", format_id: null, media_kind: null, mime_type: null, byte_length: null, delivery: null, revision_token: null, error_code: null };
      const token = `rev-${nextToken++}`;
      tokens.set(token, item);
      return {
        table: r.table,
        column: r.column,
        row_identity: r.rowIdentity,
        status: item.status ?? "ready",
        format_id: item.format_id,
        media_kind: item.media_kind,
        mime_type: item.mime_type,
        byte_length: item.bytes.length,
        delivery: item.delivery,
        revision_token: token,
        error_code: null,
      };
    },
    read_inline_blob_media: (args) => {
      const item = tokens.get(String(request(args).revisionToken));
      if (!item) fail("resource-expired", "The BLOB media resource is no longer available.");
      return item!.bytes;
    },
    materialize_blob_media: (args) => {
      const r = request(args);
      const item = tokens.get(String(r.revisionToken));
      if (!item) return { status: "resource-expired", error_code: "resource-expired" };
      return {
        status: "ready",
        byte_length: item.bytes.length,
        mime_type: item.mime_type,
        resource_id: `res-${nextResource++}`,
        asset_path: `/media-cache/${item.table}-${item.rowId}.${item.format_id}`,
        expires_at_ms: Date.now() + 600_000,
        error_code: null,
      };
    },
    release_blob_media_resource: (args) => ({ released: true, resource_id: request(args).resourceId }),
    select_blob_media_replacement: () =>
      options.selection
        ? { status: "selected", selection: options.selection }
        : { status: "cancelled" },
    cancel_blob_media_replacement: (args) => ({ token: request(args).token, cancelled: true }),
    get_blob_media_stream_url: (args) => `${options.streamBase ?? "http://127.0.0.1:9/media"}/${String(args.sessionId)}/${String(args.revisionToken)}`,
    download_blob: (args) => {
      const item = find(request(args));
      return { table: request(args).table, column: request(args).column, byte_length: item?.bytes.length ?? 0, saved_path: "/home/user/Downloads/blob.bin", downloaded_at_ms: Date.now() };
    },
  };
}
