// Database health in the front end: the wire records of the health commands, their formats, the
// bucketed latency percentiles, the storage series with their gaps, the controller that orders the
// health calls of one session and drops replies that no longer apply, and the minute sampler.
import { createSignal } from "solid-js";
import { errorMessage, invokeCommand } from "./backend";

export type MetricState = "available" | "absent" | "missing" | "permission-denied" | "io-error" | "overflow" | "unavailable" | "unsupported";
export interface Metric {
  state: MetricState | string;
  value: number | null;
}
export interface TextMetric {
  state: MetricState | string;
  value: string | null;
}
export interface HealthSnapshot {
  session_id?: string;
  captured_at_ms: number;
  database_file_bytes: Metric;
  wal_file_bytes: Metric;
  page_count: Metric;
  page_size: Metric;
  logical_bytes: Metric;
  freelist_pages: Metric;
  reusable_bytes: Metric;
  journal_mode: TextMetric;
  mvcc_enabled: boolean;
  multiprocess_wal_enabled: boolean;
  partial_errors: Array<{ field: string; code: string }>;
}
export type IntegrityKind = "quick" | "full";
export interface IntegrityResult {
  check_kind: IntegrityKind;
  started_at_ms: number;
  completed_at_ms: number;
  elapsed_ms: number;
  status: "passed" | "problems-found" | "failed";
  messages: string[];
  truncated: boolean;
  error_code: string | null;
  history_warning_code: string | null;
}
export interface CheckpointPreflight {
  session_id: string;
  active_journal_mode: string;
  requested_mode: "passive" | "truncate";
  confirmation_required: boolean;
  confirmation_token: string | null;
  expires_at_ms: number | null;
  warning: string | null;
}
export interface CheckpointResult {
  requested_mode: "passive" | "truncate";
  active_journal_mode: string;
  started_at_ms: number;
  completed_at_ms: number;
  elapsed_ms: number;
  busy: number;
  log: number;
  checkpointed: number;
  outcome: "completed" | "partial-busy";
  snapshot_before: HealthSnapshot;
  snapshot_after: HealthSnapshot;
  history_warning_code: string | null;
}
export const BUCKETS = [
  { key: "le_1", bound: 1, label: "≤1 ms" },
  { key: "le_2", bound: 2, label: "1–2 ms" },
  { key: "le_5", bound: 5, label: "2–5 ms" },
  { key: "le_10", bound: 10, label: "5–10 ms" },
  { key: "le_20", bound: 20, label: "10–20 ms" },
  { key: "le_50", bound: 50, label: "20–50 ms" },
  { key: "le_100", bound: 100, label: "50–100 ms" },
  { key: "le_250", bound: 250, label: "100–250 ms" },
  { key: "le_500", bound: 500, label: "250–500 ms" },
  { key: "le_1000", bound: 1000, label: "500–1,000 ms" },
  { key: "gt_1000", bound: null, label: ">1,000 ms" },
] as const;
export type BucketKey = (typeof BUCKETS)[number]["key"];
export type LatencyRow = {
  minute_started_at_ms?: number;
  operation_family: string;
  outcome: string;
  sample_count: number;
  elapsed_sum_ms: number;
  elapsed_max_ms: number;
  dropped_count: number;
} & Record<BucketKey, number>;
export interface IntegrityEvent {
  id: string | null;
  check_kind: IntegrityKind;
  started_at_ms: number;
  completed_at_ms: number;
  elapsed_ms: number;
  outcome: string;
  problem_count: number;
  truncated: boolean;
  error_code: string | null;
}
export interface MaintenanceEvent {
  id: string | null;
  requested_mode: string;
  outcome: string;
  started_at_ms: number;
  completed_at_ms: number;
  busy: number | null;
  log: number | null;
  checkpointed: number | null;
}
export type HistoryRange = "1h" | "6h" | "24h" | "7d";
export interface HealthHistory {
  range: HistoryRange;
  range_started_at_ms: number;
  range_ended_at_ms: number;
  samples: HealthSnapshot[];
  latency_buckets: LatencyRow[];
  integrity_events: IntegrityEvent[];
  maintenance_events: MaintenanceEvent[];
  dropped_observation_count: number;
  // "recording", or "connecting" / "reconnecting" while the recorder cannot store observations.
  latency_recording?: string;
}
export interface ExportResult {
  status: string;
  display_name?: string;
  byte_length?: number;
  exported_at_ms?: number;
}

export const SAMPLE_INTERVAL_MS = 60000;
export const GAP_MS = 90000;

// --- Formats ---------------------------------------------------------------------------------------

const safe = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;

export function formatBytes(value: number | null | undefined, locale?: string): string {
  if (!safe(value)) return "Unavailable";
  if (value < 1024) return `${value} ${value === 1 ? "byte" : "bytes"}`;
  const units = ["KiB", "MiB", "GiB", "TiB", "PiB"];
  let x = value / 1024;
  let unit = 0;
  while (x >= 1024 && unit < units.length - 1) {
    x /= 1024;
    unit += 1;
  }
  const digits = x >= 100 ? 0 : x >= 10 ? 1 : 2;
  return `${new Intl.NumberFormat(locale, { maximumFractionDigits: digits }).format(x)} ${units[unit]}`;
}

export function formatInteger(value: number | null | undefined, locale?: string): string {
  return safe(value) ? new Intl.NumberFormat(locale).format(value) : "Unavailable";
}

export function formatTime(ms: number | null | undefined, locale?: string): string {
  if (typeof ms !== "number") return "Unknown time";
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "medium" }).format(new Date(ms));
}

const STATE_TEXT: Record<string, string> = {
  absent: "Absent at capture time",
  missing: "Missing",
  "permission-denied": "Permission denied",
  unsupported: "Unsupported",
  "io-error": "I/O error",
  overflow: "Value overflow",
};

export function metricText(metric: Metric | undefined, format: (v: number) => string = (v) => formatBytes(v)): string {
  if (!metric) return "Unavailable";
  if (metric.state === "available" && metric.value !== null) return format(metric.value);
  return STATE_TEXT[metric.state] ?? "Unavailable";
}

export function journalModeText(metric: TextMetric | undefined): string {
  if (metric && metric.state === "available" && metric.value && metric.value.trim() !== "") return metric.value;
  return STATE_TEXT[metric?.state ?? ""] ?? "Unavailable";
}

export function familyLabel(family: string): string {
  return family
    .split("-")
    .map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w))
    .join(" ");
}

// --- Latency -------------------------------------------------------------------------------------

export function bucketedPercentile(row: LatencyRow, q: number): string {
  if (!(q > 0 && q <= 1) || !(row.sample_count > 0)) return "No samples";
  const target = Math.ceil(row.sample_count * q);
  let sum = 0;
  for (const b of BUCKETS) {
    const n = row[b.key];
    if (safe(n) && n > 0) sum += n;
    if (sum >= target) return b.bound === null ? ">1,000 ms" : `≤${b.bound} ms`;
  }
  return ">1,000 ms";
}

export function mergeLatencyRows(rows: LatencyRow[]): LatencyRow[] {
  const merged = new Map<string, LatencyRow>();
  for (const r of rows) {
    const key = `${r.operation_family}:${r.outcome}`;
    const m = merged.get(key);
    if (!m) {
      const copy = { ...r };
      delete copy.minute_started_at_ms;
      merged.set(key, copy);
      continue;
    }
    m.sample_count += r.sample_count;
    m.elapsed_sum_ms += r.elapsed_sum_ms;
    m.dropped_count += r.dropped_count;
    m.elapsed_max_ms = Math.max(m.elapsed_max_ms, r.elapsed_max_ms);
    for (const b of BUCKETS) m[b.key] += r[b.key];
  }
  return [...merged.values()];
}

// --- Storage series ------------------------------------------------------------------------------

export interface SeriesPoint {
  at: number;
  value: number;
}
export interface Gap {
  start: number;
  end: number;
}

export function storagePoints(history: HealthHistory, field: "database_file_bytes" | "wal_file_bytes"): SeriesPoint[] {
  const out: SeriesPoint[] = [];
  for (const s of history.samples) {
    if (s.captured_at_ms < history.range_started_at_ms || s.captured_at_ms > history.range_ended_at_ms) continue;
    const m = s[field];
    if (m.state === "absent") out.push({ at: s.captured_at_ms, value: 0 });
    else if (m.state === "available" && safe(m.value)) out.push({ at: s.captured_at_ms, value: m.value });
  }
  return out.sort((a, b) => a.at - b.at);
}

export function seriesGaps(points: SeriesPoint[], start: number, end: number): Gap[] {
  if (points.length === 0) return end > start ? [{ start, end }] : [];
  const gaps: Gap[] = [];
  if (points[0].at - start > GAP_MS) gaps.push({ start, end: points[0].at });
  for (let i = 1; i < points.length; i++)
    if (points[i].at - points[i - 1].at > GAP_MS) gaps.push({ start: points[i - 1].at + SAMPLE_INTERVAL_MS, end: points[i].at });
  const last = points[points.length - 1].at;
  if (end - last > GAP_MS) gaps.push({ start: last + SAMPLE_INTERVAL_MS, end });
  return gaps;
}

export function seriesSegments(points: SeriesPoint[]): SeriesPoint[][] {
  const segments: SeriesPoint[][] = [];
  for (const p of points) {
    const current = segments[segments.length - 1];
    if (current && p.at - current[current.length - 1].at <= GAP_MS) current.push(p);
    else segments.push([p]);
  }
  return segments;
}

export function mergeGaps(gaps: Gap[]): Gap[] {
  const sorted = [...gaps].sort((a, b) => a.start - b.start);
  const out: Gap[] = [];
  for (const g of sorted) {
    const prev = out[out.length - 1];
    if (prev && g.start <= prev.end) prev.end = Math.max(prev.end, g.end);
    else out.push({ ...g });
  }
  return out;
}

// --- Back end ------------------------------------------------------------------------------------

export interface HealthApi {
  getSnapshot(sessionId: string): Promise<HealthSnapshot>;
  recordSample(sessionId: string): Promise<HealthSnapshot | null>;
  getHistory(sessionId: string, range: HistoryRange): Promise<HealthHistory>;
  runIntegrityCheck(sessionId: string, checkKind: IntegrityKind): Promise<IntegrityResult>;
  cancelHealthJob(sessionId: string): Promise<{ cancelled: boolean }>;
  preflightCheckpoint(sessionId: string): Promise<CheckpointPreflight>;
  runCheckpoint(sessionId: string, confirmationToken: string | null): Promise<CheckpointResult>;
  exportDiagnostics(sessionId: string, range: HistoryRange, includeFullLocalPath: boolean): Promise<ExportResult>;
}

export function createHealthApi(): HealthApi {
  return {
    getSnapshot: (sessionId) => invokeCommand("get_database_health_snapshot", { sessionId }),
    recordSample: (sessionId) => invokeCommand("record_database_health_sample", { sessionId }),
    getHistory: (sessionId, range) => invokeCommand("get_database_health_history", { request: { sessionId, range } }),
    runIntegrityCheck: (sessionId, checkKind) => invokeCommand("run_database_integrity_check", { request: { sessionId, checkKind } }),
    cancelHealthJob: (sessionId) => invokeCommand("cancel_database_health_job", { sessionId }),
    preflightCheckpoint: (sessionId) => invokeCommand("preflight_database_checkpoint", { sessionId }),
    runCheckpoint: (sessionId, confirmationToken) =>
      invokeCommand("run_database_checkpoint", { request: { sessionId, confirmationToken } }),
    exportDiagnostics: (sessionId, range, includeFullLocalPath) =>
      invokeCommand("export_database_diagnostics", { request: { sessionId, range, includeFullLocalPath } }),
  };
}

// --- Controller ----------------------------------------------------------------------------------

type Load = "idle" | "loading" | "ready" | "error";

export function createHealthController(options: { sessionId: () => string; api: HealthApi; now?: () => number }) {
  const now = options.now ?? (() => Date.now());
  const [section, setSectionSignal] = createSignal<"overview" | "observations">("overview");
  const [snapshotState, setSnapshotState] = createSignal<Load>("idle");
  const [snapshot, setSnapshot] = createSignal<HealthSnapshot | null>(null);
  const [snapshotStale, setSnapshotStale] = createSignal(false);
  const [snapshotError, setSnapshotError] = createSignal<string | null>(null);
  const [integrityPending, setIntegrityPending] = createSignal<IntegrityKind | null>(null);
  const [integrityResult, setIntegrityResult] = createSignal<IntegrityResult | null>(null);
  const [integrityError, setIntegrityError] = createSignal<string | null>(null);
  const [historyRange, setHistoryRangeSignal] = createSignal<HistoryRange>("24h");
  const [historyState, setHistoryState] = createSignal<Load>("idle");
  const [history, setHistory] = createSignal<HealthHistory | null>(null);
  const [historyError, setHistoryError] = createSignal<string | null>(null);
  const [checkpointPending, setCheckpointPending] = createSignal(false);
  const [checkpointPreflight, setCheckpointPreflight] = createSignal<CheckpointPreflight | null>(null);
  const [checkpointResult, setCheckpointResult] = createSignal<CheckpointResult | null>(null);
  const [checkpointError, setCheckpointError] = createSignal<string | null>(null);
  const [includeFullLocalPath, setIncludeFullLocalPath] = createSignal(false);
  const [exportState, setExportState] = createSignal<"idle" | "exporting" | "exported" | "cancelled" | "error">("idle");
  const [exportResult, setExportResult] = createSignal<ExportResult | null>(null);
  const [exportError, setExportError] = createSignal<string | null>(null);

  const counters = { snapshot: 0, history: 0, integrity: 0, checkpoint: 0, export: 0 };
  type Op = keyof typeof counters;
  // A ticket of one call: its reply applies only while it is the newest of its kind for the same session.
  const ticket = (op: Op) => {
    const n = ++counters[op];
    const session = options.sessionId();
    return () => counters[op] === n && options.sessionId() === session;
  };

  async function refreshSnapshot() {
    const live = ticket("snapshot");
    const askedAt = now();
    setSnapshotState("loading");
    setSnapshotError(null);
    try {
      const s = await options.api.getSnapshot(options.sessionId());
      if (!live()) return;
      setSnapshot(s);
      // A snapshot taken before the request stands in while another health job holds the database.
      setSnapshotStale(s.captured_at_ms < askedAt - 1000);
      setSnapshotState("ready");
    } catch (e) {
      if (!live()) return;
      setSnapshotError(errorMessage(e));
      setSnapshotState("error");
    }
  }

  async function loadHistory() {
    const live = ticket("history");
    setHistoryState("loading");
    setHistoryError(null);
    try {
      const h = await options.api.getHistory(options.sessionId(), historyRange());
      if (!live()) return;
      setHistory(h);
      setHistoryState("ready");
    } catch (e) {
      if (!live()) return;
      setHistoryError(errorMessage(e));
      setHistoryState("error");
    }
  }

  async function runIntegrityCheck(kind: IntegrityKind) {
    if (integrityPending()) return;
    const live = ticket("integrity");
    setIntegrityPending(kind);
    setIntegrityError(null);
    try {
      const r = await options.api.runIntegrityCheck(options.sessionId(), kind);
      if (!live()) return;
      setIntegrityResult(r);
      void refreshSnapshot();
    } catch (e) {
      if (live()) setIntegrityError(errorMessage(e));
    } finally {
      if (live()) setIntegrityPending(null);
    }
  }

  async function cancelIntegrityCheck() {
    if (!integrityPending()) return;
    try {
      await options.api.cancelHealthJob(options.sessionId());
    } catch {
      // The check ends by itself; its answer says how.
    }
  }

  async function runCheckpoint(token: string | null) {
    const live = ticket("checkpoint");
    setCheckpointPending(true);
    setCheckpointError(null);
    try {
      const r = await options.api.runCheckpoint(options.sessionId(), token);
      if (!live()) return;
      setCheckpointResult(r);
      setCheckpointPreflight(null);
      // The state after the checkpoint is the newest snapshot: one asked for before it ends is void.
      ticket("snapshot");
      setSnapshot(r.snapshot_after);
      setSnapshotStale(false);
      setSnapshotState("ready");
      if (historyState() !== "idle") void loadHistory();
    } catch (e) {
      if (!live()) return;
      setCheckpointError(errorMessage(e));
      setCheckpointPreflight(null);
      void refreshSnapshot();
    } finally {
      if (live()) setCheckpointPending(false);
    }
  }

  async function requestCheckpoint() {
    if (checkpointPending()) return;
    const live = ticket("checkpoint");
    setCheckpointPending(true);
    setCheckpointError(null);
    try {
      const p = await options.api.preflightCheckpoint(options.sessionId());
      if (!live()) return;
      setCheckpointPending(false);
      if (p.confirmation_required) setCheckpointPreflight(p);
      else await runCheckpoint(null);
    } catch (e) {
      if (!live()) return;
      setCheckpointError(errorMessage(e));
      setCheckpointPending(false);
      void refreshSnapshot();
    }
  }

  async function exportDiagnostics() {
    if (exportState() === "exporting") return;
    const live = ticket("export");
    setExportState("exporting");
    setExportError(null);
    setExportResult(null);
    try {
      const r = await options.api.exportDiagnostics(options.sessionId(), historyRange(), includeFullLocalPath());
      if (!live()) return;
      setExportResult(r);
      setExportState(r.status === "cancelled" ? "cancelled" : "exported");
    } catch (e) {
      if (!live()) return;
      setExportError(errorMessage(e));
      setExportState("error");
    } finally {
      setIncludeFullLocalPath(false);
    }
  }

  return {
    section,
    snapshotState,
    snapshot,
    snapshotStale,
    snapshotError,
    integrityPending,
    integrityResult,
    integrityError,
    historyRange,
    historyState,
    history,
    historyError,
    checkpointPending,
    checkpointPreflight,
    checkpointResult,
    checkpointError,
    includeFullLocalPath,
    exportState,
    exportResult,
    exportError,
    setSection(next: "overview" | "observations") {
      setSectionSignal(next);
      if (next === "observations" && historyState() === "idle") void loadHistory();
    },
    setHistoryRange(range: HistoryRange) {
      setHistoryRangeSignal(range);
      void loadHistory();
    },
    setIncludeFullLocalPath,
    refreshSnapshot,
    runIntegrityCheck,
    cancelIntegrityCheck,
    requestCheckpoint,
    confirmCheckpoint() {
      const p = checkpointPreflight();
      if (p?.confirmation_token) void runCheckpoint(p.confirmation_token);
    },
    dismissCheckpointConfirmation() {
      counters.checkpoint += 1;
      setCheckpointPending(false);
      setCheckpointPreflight(null);
    },
    exportDiagnostics,
  };
}
export type HealthController = ReturnType<typeof createHealthController>;

// --- Minute sampling -----------------------------------------------------------------------------

// Records one sample at once and then one a minute while `active()` holds; a call of `update()` (on
// a visibility or lifecycle change) restarts the timer, but never records again within a minute of
// the last sample. Failures are ignored. Returns the function to call on changes and a stopper.
export function createHealthSampler(options: {
  record: () => Promise<unknown>;
  active: () => boolean;
  now?: () => number;
  setTimer?: (f: () => void, ms: number) => unknown;
  clearTimer?: (t: unknown) => void;
}) {
  const now = options.now ?? (() => Date.now());
  const setTimer = options.setTimer ?? ((f, ms) => setTimeout(f, ms));
  const clearTimer = options.clearTimer ?? ((t) => clearTimeout(t as ReturnType<typeof setTimeout>));
  let timer: unknown = null;
  let last: number | null = null;
  const sample = () => {
    last = now();
    options.record().catch(() => undefined);
  };
  const schedule = (ms: number) => {
    timer = setTimer(() => {
      timer = null;
      if (!options.active()) return;
      sample();
      schedule(SAMPLE_INTERVAL_MS);
    }, ms);
  };
  const stop = () => {
    if (timer !== null) clearTimer(timer);
    timer = null;
  };
  const update = () => {
    stop();
    if (!options.active()) return;
    const since = last === null ? Infinity : now() - last;
    if (since >= SAMPLE_INTERVAL_MS) {
      sample();
      schedule(SAMPLE_INTERVAL_MS);
    } else {
      schedule(SAMPLE_INTERVAL_MS - since);
    }
  };
  return { update, stop };
}
