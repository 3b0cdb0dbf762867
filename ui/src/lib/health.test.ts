import { createRoot } from "solid-js";
import { describe, expect, it } from "vitest";
import {
  BUCKETS,
  bucketedPercentile,
  createHealthController,
  createHealthSampler,
  familyLabel,
  formatBytes,
  mergeGaps,
  mergeLatencyRows,
  metricText,
  seriesGaps,
  seriesSegments,
  type HealthApi,
  type HealthHistory,
  type LatencyRow,
} from "./health";

const row = (counts: Partial<Record<string, number>>, extra: Partial<LatencyRow> = {}): LatencyRow => {
  const r = { operation_family: "table-read", outcome: "success", sample_count: 0, elapsed_sum_ms: 0, elapsed_max_ms: 0, dropped_count: 0 } as LatencyRow;
  for (const b of BUCKETS) r[b.key] = counts[b.key] ?? 0;
  r.sample_count = BUCKETS.reduce((n, b) => n + r[b.key], 0);
  return { ...r, ...extra };
};

describe("bucketed percentiles", () => {
  it.each([
    [{ le_1: 9, gt_1000: 1 }, 0.5, "≤1 ms"],
    [{ le_1: 9, gt_1000: 1 }, 0.95, ">1,000 ms"],
    [{ le_2: 1, le_50: 1 }, 0.5, "≤2 ms"],
    [{ le_2: 1, le_50: 1 }, 0.51, "≤50 ms"],
    [{}, 0.5, "No samples"],
    [{ le_5: 1 }, 0, "No samples"],
    [{ le_5: 1 }, 1.5, "No samples"],
  ])("%j at %d is %s", (counts, q, expected) => {
    expect(bucketedPercentile(row(counts), q)).toBe(expected);
  });

  it("merges rows of one family and outcome", () => {
    const merged = mergeLatencyRows([
      row({ le_1: 2 }, { elapsed_max_ms: 1, elapsed_sum_ms: 2, dropped_count: 1, minute_started_at_ms: 0 }),
      row({ le_5: 1 }, { operation_family: "schema", outcome: "failure" }),
      row({ le_10: 3 }, { elapsed_max_ms: 9, elapsed_sum_ms: 20, minute_started_at_ms: 60000 }),
    ]);
    expect(merged.map((r) => [r.operation_family, r.outcome, r.sample_count, r.elapsed_sum_ms, r.elapsed_max_ms, r.dropped_count, r.le_1, r.le_10])).toEqual([
      ["table-read", "success", 5, 22, 9, 1, 2, 3],
      ["schema", "failure", 1, 0, 0, 0, 0, 0],
    ]);
  });
});

describe("storage series", () => {
  it("splits lines and marks gaps of more than 90 seconds", () => {
    const points = [0, 60, 200].map((s) => ({ at: s * 1000, value: 1 }));
    expect(seriesSegments(points).map((s) => s.length)).toEqual([2, 1]);
    expect(seriesGaps(points, 0, 300_000)).toEqual([
      { start: 120_000, end: 200_000 },
      { start: 260_000, end: 300_000 },
    ]);
    expect(seriesGaps([], 0, 300_000)).toEqual([{ start: 0, end: 300_000 }]);
    expect(seriesGaps([{ at: 100_000, value: 1 }], 0, 150_000)).toEqual([{ start: 0, end: 100_000 }]);
    expect(mergeGaps([{ start: 50, end: 90 }, { start: 0, end: 60 }, { start: 95, end: 99 }])).toEqual([
      { start: 0, end: 90 },
      { start: 95, end: 99 },
    ]);
  });
});

describe("formats", () => {
  it.each([
    [0, "0 bytes"],
    [1, "1 byte"],
    [1023, "1023 bytes"],
    [1536, "1.5 KiB"],
    [10 * 1024 * 1024 + 512 * 1024, "10.5 MiB"],
    [150 * 1024 ** 3, "150 GiB"],
    [-1, "Unavailable"],
    [2 ** 53, "Unavailable"],
  ])("%d bytes read %s", (n, text) => {
    expect(formatBytes(n, "en-US")).toBe(text);
  });

  it("names states and families", () => {
    expect(metricText({ state: "absent", value: null })).toBe("Absent at capture time");
    expect(metricText({ state: "overflow", value: null })).toBe("Value overflow");
    expect(metricText({ state: "weird", value: null })).toBe("Unavailable");
    expect(familyLabel("sql-statement")).toBe("Sql Statement");
  });
});

describe("minute sampler", () => {
  it("samples at once, then each minute, and not again when visibility toggles within the minute", () => {
    let t = 0;
    let active = true;
    const timers: Array<{ f: () => void; at: number } | null> = [];
    const recorded: number[] = [];
    const sampler = createHealthSampler({
      record: async () => recorded.push(t),
      active: () => active,
      now: () => t,
      setTimer: (f, ms) => timers.push({ f, at: t + ms }) - 1,
      clearTimer: (i) => (timers[i as number] = null),
    });
    const advance = (ms: number) => {
      t += ms;
      for (const timer of [...timers]) if (timer && timer.at <= t) (timers[timers.indexOf(timer)] = null), timer.f();
    };
    sampler.update();
    expect(recorded).toEqual([0]);
    advance(10_000);
    active = false;
    sampler.update();
    active = true;
    sampler.update();
    expect(recorded).toEqual([0]);
    advance(50_000);
    expect(recorded).toEqual([0, 60_000]);
    active = false;
    sampler.update();
    advance(200_000);
    expect(recorded).toEqual([0, 60_000]);
    active = true;
    sampler.update();
    expect(recorded).toEqual([0, 60_000, 260_000]);
  });
});

describe("controller", () => {
  it("keeps only the reply of the newest range and marks a snapshot older than the request stale", async () => {
    const pending: Array<(h: HealthHistory) => void> = [];
    const api = {
      getHistory: (_s: string, range: string) =>
        new Promise<HealthHistory>((resolve) => pending.push((h) => resolve({ ...h, range } as HealthHistory))),
      getSnapshot: async () => ({ captured_at_ms: 1_000 }),
    } as unknown as HealthApi;
    await createRoot(async (dispose) => {
      const c = createHealthController({ sessionId: () => "s", api, now: () => 10_000 });
      c.setSection("observations");
      c.setHistoryRange("1h");
      const base = { samples: [], latency_buckets: [], integrity_events: [], maintenance_events: [], dropped_observation_count: 0 } as unknown as HealthHistory;
      pending[1](base);
      await Promise.resolve();
      pending[0](base);
      await Promise.resolve();
      expect(c.history()?.range).toBe("1h");
      await c.refreshSnapshot();
      expect(c.snapshotStale()).toBe(true);
      dispose();
    });
  });
});
