import { describe, expect, it } from "vitest";
import {
  BlobMediaScheduler,
  BlobMediaTaskCancelledError,
  BlobPreviewCache,
  cacheKey,
  cellAriaLabel,
  cellKey,
  mediaSize,
  phaseLabel,
  phaseOfProbe,
  type BlobMediaProbeResult,
} from "./media-model";

const deferred = <T,>() => {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
};
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("media scheduler", () => {
  it("runs at most its concurrency, highest priority first, then in request order", async () => {
    const s = new BlobMediaScheduler(2);
    const started: string[] = [];
    const gates = new Map<string, ReturnType<typeof deferred<string>>>();
    const run = (key: string, priority = 0) => {
      gates.set(key, deferred<string>());
      return s.schedule(key, () => (started.push(key), gates.get(key)!.promise), priority).promise;
    };
    const results = ["a", "b", "c", "d"].map((k) => run(k));
    const viewer = run("v", 100);
    expect(started).toEqual(["a", "b"]);
    expect([s.activeCount, s.queuedCount]).toEqual([2, 3]);
    gates.get("a")!.resolve("A");
    await tick();
    expect(started).toEqual(["a", "b", "v"]);
    gates.get("b")!.resolve("B");
    await tick();
    expect(started).toEqual(["a", "b", "v", "c"]);
    for (const k of ["c", "d", "v"]) gates.get(k)!.resolve(k.toUpperCase());
    await tick();
    await tick();
    expect(await Promise.all([...results, viewer])).toEqual(["A", "B", "C", "D", "V"]);
  });

  it("cancelling a queued task rejects it at once; a running one keeps its slot and its outcome is discarded", async () => {
    const s = new BlobMediaScheduler(1);
    const gate = deferred<string>();
    let signal!: AbortSignal;
    const first = s.schedule("k1", (sig) => ((signal = sig), gate.promise)).promise;
    const second = s.schedule("k2", async () => "never");
    second.cancel();
    await expect(second.promise).rejects.toBeInstanceOf(BlobMediaTaskCancelledError);
    // Rescheduling a key cancels the older task of that key.
    const again = s.schedule("k1", async () => "new").promise;
    expect(signal.aborted).toBe(true);
    expect(s.activeCount).toBe(1);
    gate.resolve("old");
    await expect(first).rejects.toThrow("BLOB media task cancelled");
    await expect(again).resolves.toBe("new");
  });

  it("cancelMatching and cancelAll reach queued tasks; a bad concurrency is refused", async () => {
    const s = new BlobMediaScheduler(1);
    const gate = deferred<void>();
    const running = s.schedule("probe:x", () => gate.promise).promise.catch((e) => e);
    const queued = ["probe:a", "probe:b", "inline:a"].map((k) => s.schedule(k, async () => k).promise.catch((e) => e));
    s.cancelMatching((k) => k.endsWith(":a"));
    expect(s.queuedCount).toBe(1);
    s.cancelAll();
    gate.resolve();
    const outcomes = await Promise.all([running, ...queued]);
    expect(outcomes.every((o) => o instanceof BlobMediaTaskCancelledError)).toBe(true);
    for (const n of [0, -1, 1.5, Number.NaN]) expect(() => new BlobMediaScheduler(n)).toThrow("BLOB media scheduler concurrency must be a positive integer.");
  });
});

describe("preview cache", () => {
  const probe = { status: "ready" } as BlobMediaProbeResult;
  it("evicts the least recently viewed entry past its capacity and revokes what it drops", () => {
    const revoked: string[] = [];
    const cache = new BlobPreviewCache((u) => revoked.push(u), 3);
    for (const k of ["a", "b", "c"]) cache.set(k, { objectUrl: `blob:${k}`, probe, phase: "ready-image" });
    cache.get("a");
    cache.set("d", { objectUrl: "blob:d", probe, phase: "ready-image" });
    expect(revoked).toEqual(["blob:b"]);
    cache.set("a", { objectUrl: "blob:a", probe, phase: "ready-image" }); // same URL: no revoke
    cache.set("c", { objectUrl: "blob:c2", probe, phase: "ready-image" });
    expect(revoked).toEqual(["blob:b", "blob:c"]);
    cache.deleteMatching((_, k) => k === "d");
    cache.clear();
    expect(revoked.sort()).toEqual(["blob:a", "blob:b", "blob:c", "blob:c2", "blob:d"]);
    expect(cache.size).toBe(0);
    expect(() => new BlobPreviewCache(() => undefined, 0)).toThrow("BLOB media preview cache size must be a positive integer.");
  });

  it("the 65th preview of a default cache evicts the first", () => {
    const revoked: string[] = [];
    const cache = new BlobPreviewCache((u) => revoked.push(u));
    for (let i = 0; i < 65; i++) cache.set(`k${i}`, { objectUrl: `blob:${i}`, probe, phase: "ready-image" });
    expect([cache.size, revoked]).toEqual([64, ["blob:0"]]);
  });
});

describe("media texts and keys", () => {
  it.each([
    [{ status: "ready", media_kind: "image" }, "ready-image", "Renderable image"],
    [{ status: "ready", media_kind: "animated-image" }, "ready-animated-image", "Renderable image"],
    [{ status: "ready", media_kind: "video" }, "ready-video-poster", "Video · open detail to play"],
    [{ status: "not-blob", media_kind: null }, "idle", "BLOB"],
    [{ status: "too-large", media_kind: "image" }, "too-large", "Too large to preview"],
    [{ status: "dimensions-too-large", media_kind: "image" }, "dimensions-too-large", "Image dimensions too large"],
    [{ status: "unknown", media_kind: null }, "unknown", "Unknown format"],
  ] as const)("%o is %s", (probe, phase, label) => {
    expect(phaseOfProbe(probe)).toBe(phase);
    expect(phaseLabel(phaseOfProbe(probe))).toBe(label);
  });

  it("sizes, failure labels, keys and the cell's announcement", () => {
    expect([1023, 1024, 1536, 1024 ** 2 * 3, 1024 ** 3 * 2.25].map(mediaSize)).toEqual(["1,023 bytes", "1.0 KB", "1.5 KB", "3.0 MB", "2.3 GB"]);
    expect([phaseLabel("failed", "decode-failed"), phaseLabel("failed"), phaseLabel("stale")]).toEqual(["Preview failed · decode-failed", "Preview failed", "Content changed"]);
    const parts = {
      sessionId: "s",
      table: { name: "Cover" },
      rowIdentity: { type: "integer-primary-key" as const, column: "CoverId", value: 7 },
      column: "Image",
      expectedRevision: { byteLength: 138, previewHex: "89504e47" },
    };
    expect(cellKey({ ...parts, pageGeneration: 3 })).toBe("s:main.Cover:pk:CoverId:7:Image:3:138:89504e47");
    expect(cellKey({ ...parts, rowIdentity: { type: "row-id", value: 7 }, pageGeneration: 1 })).toBe("s:main.Cover:rowid:7:Image:1:138:89504e47");
    expect(cacheKey(parts)).toBe('["s","main","Cover","integer-primary-key","CoverId",7,"Image",138,"89504e47"]');
    expect(cellAriaLabel("Image", "rowid 7", 138, "png", "Renderable image")).toBe("Image media BLOB for rowid 7, 138 bytes, PNG, Renderable image. Open media detail.");
    expect(cellAriaLabel("Image", "rowid 7", 138, null, "BLOB")).toBe("Image media BLOB for rowid 7, 138 bytes, BLOB. Open media detail.");
  });
});
