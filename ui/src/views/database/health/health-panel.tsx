// The health tab of a database window: the current state with integrity checks and checkpoints
// (Overview), and what the program recorded while the window was open (Observations): storage over
// time with its gaps, latency by operation family with bucketed percentiles, samples, events and the
// redacted diagnostics export. All data comes from the controller (lib/health.ts).
import { createEffect, createMemo, createSignal, For, on, Show, type JSX } from "solid-js";
import {
  BUCKETS,
  bucketedPercentile,
  familyLabel,
  formatBytes,
  formatInteger,
  formatTime,
  journalModeText,
  mergeGaps,
  mergeLatencyRows,
  metricText,
  seriesGaps,
  seriesSegments,
  storagePoints,
  type HealthController,
  type HealthHistory,
  type HealthSnapshot,
  type HistoryRange,
  type LatencyRow,
  type Metric,
} from "../../../lib/health";

const RANGES: HistoryRange[] = ["1h", "6h", "24h", "7d"];
const SECTIONS = ["overview", "observations"] as const;

function Alert(props: { title: string; destructive?: boolean; children?: JSX.Element }) {
  return (
    <div role="alert" class={props.destructive ? "health-alert health-alert-destructive" : "health-alert"}>
      <strong>{props.title}</strong>
      <div>{props.children}</div>
    </div>
  );
}

function Spinner() {
  return <span class="health-spinner" aria-hidden="true" />;
}

function HistoryWarning(props: { code: string | null; action: string }) {
  return (
    <Show when={props.code === "history-persist-failed"}>
      <Alert title="Completed result not saved to history">
        The {props.action} completed, but Vel Dorn could not save it to observation history. The result shown here is still
        authoritative. Do not repeat the {props.action} solely to create a history entry.
      </Alert>
    </Show>
  );
}

function MetricCard(props: { label: string; metric: Metric; text: string; note: string }) {
  const announced = () =>
    props.metric.state === "available" && props.metric.value !== null
      ? `${props.label}: ${props.text}, raw value ${props.metric.value}`
      : `${props.label}: ${props.text}`;
  return (
    <div class="health-card" aria-label={announced()} role="group">
      <div class="health-card-label">{props.label}</div>
      <div class="health-card-value">{props.text}</div>
      <div class="health-card-note">{props.note}</div>
    </div>
  );
}

function modeBadge(s: HealthSnapshot): string {
  if (s.mvcc_enabled) return "MVCC";
  if (s.multiprocess_wal_enabled) return "Multi-process WAL";
  return journalModeText(s.journal_mode).toUpperCase();
}

function CurrentState(props: { snapshot: HealthSnapshot }) {
  const s = () => props.snapshot;
  return (
    <section aria-labelledby="health-current-state">
      <h3 id="health-current-state">Current state</h3>
      <p>Values captured together at one point in time.</p>
      <span class="health-badge">{modeBadge(s())}</span>
      <div class="health-cards">
        <MetricCard label="Database file" metric={s().database_file_bytes} text={metricText(s().database_file_bytes)} note="Physical main-file bytes now" />
        <MetricCard label="WAL file" metric={s().wal_file_bytes} text={metricText(s().wal_file_bytes)} note="Physical sidecar bytes, not pending work" />
        <MetricCard
          label="Logical size"
          metric={s().logical_bytes}
          text={metricText(s().logical_bytes)}
          note={`${metricText(s().page_count, (v) => formatInteger(v))} pages × ${metricText(s().page_size)}`}
        />
        <MetricCard
          label="Reusable pages"
          metric={s().freelist_pages}
          text={metricText(s().freelist_pages, (v) => formatInteger(v))}
          note={`${metricText(s().reusable_bytes)} reusable inside database`}
        />
      </div>
    </section>
  );
}

function IntegritySection(props: { c: HealthController }) {
  const c = props.c;
  const kindText = (k: string) => (k === "quick" ? "quick check" : "full integrity check");
  return (
    <section aria-labelledby="health-integrity">
      <h3 id="health-integrity">Integrity checks</h3>
      <p>Explicit checks at one point in time. They do not repair the database.</p>
      <button type="button" disabled={c.integrityPending() !== null} onClick={() => void c.runIntegrityCheck("quick")}>
        <Show when={c.integrityPending() === "quick"}>
          <Spinner />
        </Show>
        Quick check
      </button>
      <button type="button" disabled={c.integrityPending() !== null} onClick={() => void c.runIntegrityCheck("full")}>
        <Show when={c.integrityPending() === "full"}>
          <Spinner />
        </Show>
        Full integrity check
      </button>
      <Show
        when={c.integrityPending()}
        fallback={
          <Show when={c.integrityError()} fallback={<IntegrityResultView c={c} />}>
            <Alert title="Integrity check failed" destructive>
              {c.integrityError()}
            </Alert>
          </Show>
        }
      >
        {(kind) => (
          <p role="status">
            Running {kindText(kind())}… It stops when you cancel it, when its time limit passes or when the window closes.{" "}
            <button type="button" onClick={() => void c.cancelIntegrityCheck()}>
              Cancel check
            </button>
          </p>
        )}
      </Show>
    </section>
  );
}

function IntegrityResultView(props: { c: HealthController }) {
  return (
    <Show when={props.c.integrityResult()} fallback={<p>Not checked</p>}>
      {(r) => (
        <div class="health-result">
          <strong>{r().status === "passed" ? "Passed" : r().status === "problems-found" ? "Problems found" : "Check failed"}</strong>{" "}
          <span class="health-badge">{r().check_kind === "quick" ? "Quick check" : "Full integrity check"}</span>
          <p>
            Completed {formatTime(r().completed_at_ms)} · {formatInteger(r().elapsed_ms)} ms
          </p>
          <HistoryWarning code={r().history_warning_code} action="integrity check" />
          <Show when={r().messages.length > 0}>
            <ul class="health-problems" aria-label="Integrity check messages">
              <For each={r().messages}>{(m) => <li>{m}</li>}</For>
            </ul>
          </Show>
          <Show when={r().truncated}>
            <p>Only the first 100 problem rows are shown.</p>
          </Show>
          <Show when={r().error_code}>
            <p>Error code: {r().error_code}</p>
          </Show>
        </div>
      )}
    </Show>
  );
}

function CheckpointSection(props: { c: HealthController }) {
  const c = props.c;
  const [acknowledged, setAcknowledged] = createSignal(false);
  createEffect(on(c.checkpointPreflight, () => setAcknowledged(false)));
  return (
    <section aria-labelledby="health-checkpoint">
      <h3 id="health-checkpoint">WAL checkpoint maintenance</h3>
      <p>
        {c.snapshot()?.mvcc_enabled
          ? "MVCC uses a confirmed TRUNCATE checkpoint that can pause readers and writers."
          : "WAL modes use a lower-impact PASSIVE checkpoint that may be partial."}
      </p>
      <button type="button" disabled={!c.snapshot() || c.checkpointPending()} onClick={() => void c.requestCheckpoint()}>
        <Show when={c.checkpointPending() && !c.checkpointPreflight()}>
          <Spinner />
        </Show>
        Checkpoint now
      </button>
      <Show when={c.checkpointError()}>
        <Alert title="Checkpoint failed" destructive>
          {c.checkpointError()}
        </Alert>
      </Show>
      <Show
        when={c.checkpointResult()}
        fallback={
          <p>Checkpoint results report engine frames exactly. WAL file size is a separate before/after observation and can grow again immediately.</p>
        }
      >
        {(r) => (
          <div class="health-result">
            <span class="health-badge">{r().outcome === "partial-busy" ? "Partial / busy" : "Completed"}</span>{" "}
            <span>{r().requested_mode.toUpperCase()} checkpoint</span> · <span>{formatInteger(r().elapsed_ms)} ms</span>
            <HistoryWarning code={r().history_warning_code} action="checkpoint" />
            <dl class="health-figures">
              <dt>Busy</dt>
              <dd>{formatInteger(r().busy)}</dd>
              <dt>Log frames</dt>
              <dd>{formatInteger(r().log)}</dd>
              <dt>Checkpointed</dt>
              <dd>{formatInteger(r().checkpointed)}</dd>
            </dl>
            <For each={[["Before", r().snapshot_before], ["After", r().snapshot_after]] as const}>
              {([label, s]) => (
                <div>
                  <strong>
                    {label} · {formatTime(s.captured_at_ms)}
                  </strong>
                  <p>
                    Database {metricText(s.database_file_bytes)} · WAL {metricText(s.wal_file_bytes)}
                  </p>
                </div>
              )}
            </For>
            <p>These are observations at the shown times, not a guarantee that the WAL remains this size.</p>
          </div>
        )}
      </Show>
      <Show when={c.checkpointPreflight()}>
        {(p) => (
          <div role="alertdialog" aria-modal="true" aria-labelledby="health-truncate-title" class="health-dialog"
            onKeyDown={(e) => {
              if (e.key === "Escape" && !c.checkpointPending()) c.dismissCheckpointConfirmation();
            }}>
            <h4 id="health-truncate-title">Run TRUNCATE checkpoint?</h4>
            <p>This MVCC checkpoint can pause readers and writers until it completes. It is not a promise that disk space will stay reclaimed.</p>
            <Show when={p().warning}>
              <Alert title="Blocking maintenance">{p().warning}</Alert>
            </Show>
            <label>
              <input
                type="checkbox"
                aria-label="Acknowledge that TRUNCATE can pause readers and writers"
                checked={acknowledged()}
                onChange={(e) => setAcknowledged(e.currentTarget.checked)}
              />
              I understand that TRUNCATE can pause readers and writers.
            </label>
            <button type="button" disabled={c.checkpointPending()} onClick={() => c.dismissCheckpointConfirmation()}>
              Cancel
            </button>
            <button type="button" disabled={!acknowledged() || c.checkpointPending()} onClick={() => c.confirmCheckpoint()}>
              <Show when={c.checkpointPending()}>
                <Spinner />
              </Show>
              Run TRUNCATE checkpoint
            </button>
          </div>
        )}
      </Show>
    </section>
  );
}

// The storage chart: a 100 × 100 drawing stretched to its box.
export function StorageChart(props: { history: HealthHistory }) {
  const start = () => props.history.range_started_at_ms;
  const span = () => Math.max(props.history.range_ended_at_ms - start(), 1);
  const db = createMemo(() => storagePoints(props.history, "database_file_bytes"));
  const wal = createMemo(() => storagePoints(props.history, "wal_file_bytes"));
  const gaps = createMemo(() =>
    mergeGaps([
      ...seriesGaps(db(), start(), props.history.range_ended_at_ms),
      ...seriesGaps(wal(), start(), props.history.range_ended_at_ms),
    ]),
  );
  const largest = () => Math.max(1, ...db().map((p) => p.value), ...wal().map((p) => p.value));
  const x = (at: number) => ((at - start()) / span()) * 100;
  const y = (v: number) => 94 - (v / largest()) * 84;
  const series = [
    { name: "Database file", points: db, color: "var(--chart-1)" },
    { name: "WAL file", points: wal, color: "var(--chart-2)" },
  ];
  return (
    <section aria-labelledby="health-storage">
      <h4 id="health-storage">Storage observations</h4>
      <p class="health-legend">
        <span style={{ color: "var(--chart-1)" }}>— Database file</span> <span style={{ color: "var(--chart-2)" }}>— WAL file</span>
      </p>
      <Show when={db().length + wal().length > 0} fallback={<p>No storage samples in this range.</p>}>
        <svg
          viewBox="0 0 100 100"
          preserveAspectRatio="none"
          role="img"
          aria-label={`${new Set([...db(), ...wal()].map((p) => p.at)).size} storage samples with ${gaps().length} not observed intervals`}
          class="health-storage-chart"
        >
          <rect x="0" y="0" width="100" height="100" fill="currentColor" opacity="0.04" />
          <For each={gaps()}>
            {(g) => (
              <rect class="health-gap" x={x(g.start)} y="0" width={Math.max(x(g.end) - x(g.start), 0.6)} height="100" fill="currentColor" opacity="0.08" />
            )}
          </For>
          <For each={series}>
            {(s) => (
              <>
                <For each={seriesSegments(s.points())}>
                  {(segment) => (
                    <polyline
                      class="health-line"
                      fill="none"
                      stroke={s.color}
                      stroke-width="1.5"
                      vector-effect="non-scaling-stroke"
                      points={segment.map((p) => `${x(p.at)},${y(p.value)}`).join(" ")}
                    />
                  )}
                </For>
                <For each={s.points()}>
                  {(p) => (
                    <circle cx={x(p.at)} cy={y(p.value)} r="1.2" fill={s.color}>
                      <title>{`${formatTime(p.at)} — ${s.name}: ${formatBytes(p.value)} (${p.value} bytes raw)`}</title>
                    </circle>
                  )}
                </For>
              </>
            )}
          </For>
        </svg>
      </Show>
      <Show when={gaps().length > 0}>
        <p>
          Not observed: {gaps().length} {gaps().length === 1 ? "interval" : "intervals"}. Lines are not interpolated across gaps.
        </p>
      </Show>
    </section>
  );
}

export function LatencyDistribution(props: { row: LatencyRow }) {
  const counts = () => BUCKETS.map((b) => Math.max(0, props.row[b.key] ?? 0));
  const total = () => counts().reduce((a, b) => a + b, 0);
  const largest = () => Math.max(1, ...counts());
  const percent = (n: number) => (total() === 0 ? "0" : ((n / total()) * 100).toFixed(1));
  const title = () => `${familyLabel(props.row.operation_family)} · ${props.row.outcome}`;
  return (
    <figure class="health-distribution">
      <figcaption>
        {title()} distribution <span>{formatInteger(total())} retained samples</span>
      </figcaption>
      <svg viewBox="0 0 660 150" role="group" aria-label={`${title()} distribution`}>
        <line x1="18" y1="112" x2="646" y2="112" stroke="currentColor" opacity="0.4" />
        <For each={BUCKETS}>
          {(b, i) => {
            const n = () => counts()[i()];
            const h = () => (92 * n()) / largest();
            return (
              <g>
                <rect
                  class="health-bar"
                  tabindex="0"
                  role="img"
                  aria-label={`${b.label}: ${n()} samples, ${percent(n())} percent`}
                  x={24 + 57 * i()}
                  y={112 - h()}
                  width="38"
                  height={h()}
                  rx="2"
                  fill="var(--chart-3)"
                >
                  <title>{`${b.label}: ${n()} samples (${percent(n())}%)`}</title>
                </rect>
                <text x={24 + 57 * i() + 19} y="128" text-anchor="middle" font-size="10" fill="currentColor">
                  {b.label.replace(" ms", "").replace(",000", "k")}
                </text>
              </g>
            );
          }}
        </For>
        <text x="330" y="146" text-anchor="middle" font-size="10" fill="currentColor">
          Elapsed time bucket (ms)
        </text>
      </svg>
      <ul class="sr-only">
        <For each={BUCKETS}>{(b, i) => <li>{`${b.label}: ${counts()[i()]} samples`}</li>}</For>
      </ul>
      <p>Discrete fixed buckets; bars are not interpolated.</p>
    </figure>
  );
}

function LatencySummary(props: { history: HealthHistory }) {
  const rows = createMemo(() => mergeLatencyRows(props.history.latency_buckets));
  const [chosen, setChosen] = createSignal<string | null>(null);
  const key = (r: LatencyRow) => `${r.operation_family}:${r.outcome}`;
  const current = () => rows().find((r) => key(r) === chosen()) ?? rows()[0];
  return (
    <section aria-labelledby="health-latency">
      <h4 id="health-latency">Statements executed in this workspace only</h4>
      <p>p50 and p95 are bucketed estimates, not exact query samples.</p>
      <Show when={props.history.latency_recording && props.history.latency_recording !== "recording"}>
        <Alert title="Latency recording is reconnecting">
          Vel Dorn cannot store latency observations right now; counts in this range may be incomplete.
        </Alert>
      </Show>
      <Show when={rows().length > 0} fallback={<p>No Vel Dorn operation latency was observed in this range.</p>}>
        <label>
          Distribution scope{" "}
          <select aria-label="Distribution scope" value={current() ? key(current()) : ""} onChange={(e) => setChosen(e.currentTarget.value)}>
            <For each={rows()}>{(r) => <option value={key(r)}>{`${familyLabel(r.operation_family)} · ${r.outcome}`}</option>}</For>
          </select>
        </label>
        <Show when={current()}>{(r) => <LatencyDistribution row={r()} />}</Show>
        <table>
          <caption class="sr-only">Exact retained latency summary by operation family and outcome.</caption>
          <thead>
            <tr>
              <th>Operation</th>
              <th>Outcome</th>
              <th>Count</th>
              <th>Mean</th>
              <th>p50</th>
              <th>p95</th>
              <th>Max</th>
            </tr>
          </thead>
          <tbody>
            <For each={rows()}>
              {(r) => (
                <tr>
                  <td>{familyLabel(r.operation_family)}</td>
                  <td>{r.outcome}</td>
                  <td>{formatInteger(r.sample_count)}</td>
                  <td>{r.sample_count > 0 ? `${formatInteger(Math.round(r.elapsed_sum_ms / r.sample_count))} ms` : "—"}</td>
                  <td title={`p50 bucketed estimate: ${bucketedPercentile(r, 0.5)}`}>{bucketedPercentile(r, 0.5)}</td>
                  <td title={`p95 bucketed estimate: ${bucketedPercentile(r, 0.95)}`}>{bucketedPercentile(r, 0.95)}</td>
                  <td>{formatInteger(r.elapsed_max_ms)} ms</td>
                </tr>
              )}
            </For>
          </tbody>
        </table>
      </Show>
    </section>
  );
}

function HistoryView(props: { history: HealthHistory }) {
  const h = () => props.history;
  const newest = () => [...h().samples].sort((a, b) => b.captured_at_ms - a.captured_at_ms);
  return (
    <div>
      <Show when={h().dropped_observation_count > 0}>
        <Alert title="Some latency observations were dropped">
          {formatInteger(h().dropped_observation_count)} workspace operation{" "}
          {h().dropped_observation_count === 1 ? "observation was" : "observations were"} not retained because the bounded
          recorder was busy. Stored counts remain exact for the observations shown.
        </Alert>
      </Show>
      <StorageChart history={h()} />
      <LatencySummary history={h()} />
      <section aria-labelledby="health-samples">
        <h4 id="health-samples">Sample history</h4>
        <Show when={h().samples.length > 0} fallback={<p>No samples were captured in this range.</p>}>
          <div class="health-scroll">
            <table>
              <thead>
                <tr>
                  <th>Captured</th>
                  <th>Database file</th>
                  <th>WAL file</th>
                  <th>Logical</th>
                  <th>Reusable pages</th>
                  <th>Mode</th>
                </tr>
              </thead>
              <tbody>
                <For each={newest()}>
                  {(s) => (
                    <tr>
                      <td>{formatTime(s.captured_at_ms)}</td>
                      <td>{metricText(s.database_file_bytes)}</td>
                      <td>{metricText(s.wal_file_bytes)}</td>
                      <td>{metricText(s.logical_bytes)}</td>
                      <td>{metricText(s.freelist_pages, (v) => formatInteger(v))}</td>
                      <td>{modeBadge(s)}</td>
                    </tr>
                  )}
                </For>
              </tbody>
            </table>
          </div>
        </Show>
      </section>
      <Show when={h().integrity_events.length > 0}>
        <section aria-labelledby="health-integrity-history">
          <h4 id="health-integrity-history">Integrity check history</h4>
          <p>Only checks explicitly requested in Vel Dorn are included.</p>
          <ul>
            <For each={h().integrity_events}>
              {(e) => (
                <li>
                  <span class="health-badge">{e.check_kind === "quick" ? "Quick check" : "Full check"}</span> {e.outcome}{" "}
                  {formatTime(e.completed_at_ms)}
                  <div>
                    {e.truncated ? "At least " : ""}
                    {formatInteger(e.problem_count)} {e.problem_count === 1 ? "problem" : "problems"} · {formatInteger(e.elapsed_ms)} ms
                    {e.truncated ? " · result truncated" : ""}
                  </div>
                  <Show when={e.error_code}>
                    <div>Error code: {e.error_code}</div>
                  </Show>
                </li>
              )}
            </For>
          </ul>
        </section>
      </Show>
      <Show when={h().maintenance_events.length > 0}>
        <section aria-labelledby="health-maintenance-history">
          <h4 id="health-maintenance-history">Vel Dorn maintenance history</h4>
          <p>Only checkpoint actions requested by Vel Dorn are included.</p>
          <ul>
            <For each={h().maintenance_events}>
              {(e) => (
                <li>
                  <span class="health-badge">{e.requested_mode.toUpperCase()}</span> {e.outcome} {formatTime(e.completed_at_ms)}
                  <div>
                    busy {formatInteger(e.busy)} · log {formatInteger(e.log)} · checkpointed {formatInteger(e.checkpointed)}
                  </div>
                </li>
              )}
            </For>
          </ul>
        </section>
      </Show>
    </div>
  );
}

function ExportSection(props: { c: HealthController }) {
  const c = props.c;
  return (
    <section aria-labelledby="health-export">
      <h4 id="health-export">Redacted diagnostics</h4>
      <p>
        Exports app/engine metadata, numeric health observations, and structured outcomes. SQL, row data, credentials, and paths are
        excluded by default.
      </p>
      <button type="button" disabled={c.exportState() === "exporting"} onClick={() => void c.exportDiagnostics()}>
        <Show when={c.exportState() === "exporting"}>
          <Spinner />
        </Show>
        Export JSON…
      </button>
      <label>
        <input
          type="checkbox"
          aria-label="Include full local path in this diagnostic export"
          checked={c.includeFullLocalPath()}
          onChange={(e) => c.setIncludeFullLocalPath(e.currentTarget.checked)}
        />
        Include full local path
      </label>
      <p>Off by default. Applies to this export only and is never persisted.</p>
      <Show when={c.exportState() === "exported"}>
        <Alert title="Diagnostics exported">{c.exportResult()?.display_name ?? "The redacted JSON report was saved."}</Alert>
      </Show>
      <Show when={c.exportState() === "cancelled"}>
        <p role="status">Export cancelled. No file was written.</p>
      </Show>
      <Show when={c.exportState() === "error"}>
        <Alert title="Export failed" destructive>
          {c.exportError()}
        </Alert>
      </Show>
    </section>
  );
}

export function DatabaseHealthPanel(props: { controller: HealthController }) {
  const c = props.controller;
  if (c.snapshotState() === "idle") void c.refreshSnapshot();
  const tabs: Record<string, HTMLButtonElement | undefined> = {};
  const select = (s: (typeof SECTIONS)[number]) => {
    c.setSection(s);
    tabs[s]?.focus();
  };
  const onTabKey = (e: KeyboardEvent) => {
    const other = c.section() === "overview" ? "observations" : "overview";
    if (e.key === "Home") select("overview");
    else if (e.key === "End") select("observations");
    else if (e.key === "ArrowLeft" || e.key === "ArrowRight") select(other);
    else return;
    e.preventDefault();
  };
  const busy = () => c.snapshotState() === "loading" || c.integrityPending() !== null || c.checkpointPending();
  return (
    <div id="database-health-panel" role="tabpanel" aria-label="Database Health" aria-busy={busy()} class="health-panel">
      <header>
        <h2>Database Health</h2>
        <p>Current local state and observations captured by Vel Dorn.</p>
        <Show when={c.snapshot()}>
          {(s) => (
            <p>
              Captured {formatTime(s().captured_at_ms)}
              <Show when={c.snapshotStale()}>
                {" "}
                <span class="health-badge" title="Another health job holds the database; this is the last snapshot taken.">
                  Stale
                </span>
              </Show>
            </p>
          )}
        </Show>
        <button type="button" disabled={c.snapshotState() === "loading"} onClick={() => void c.refreshSnapshot()}>
          <Show when={c.snapshotState() === "loading"}>
            <Spinner />
          </Show>
          Refresh
        </button>
      </header>
      <div role="tablist" aria-label="Database health sections">
        <For each={SECTIONS}>
          {(s) => (
            <button
              type="button"
              role="tab"
              ref={(el) => (tabs[s] = el)}
              id={`database-health-${s}-tab`}
              aria-controls={`database-health-${s}-panel`}
              aria-selected={c.section() === s}
              tabindex={c.section() === s ? 0 : -1}
              onClick={() => c.setSection(s)}
              onKeyDown={onTabKey}
            >
              {s === "overview" ? "Overview" : "Observations"}
            </button>
          )}
        </For>
      </div>
      <Show when={c.section() === "overview"}>
        <div id="database-health-overview-panel" role="tabpanel" tabindex="0" aria-labelledby="database-health-overview-tab">
          <Show when={c.snapshotError()}>
            <Alert title="Current health unavailable" destructive>
              {c.snapshotError()}
            </Alert>
          </Show>
          <Show when={(c.snapshot()?.partial_errors.length ?? 0) > 0}>
            <Alert title="Snapshot is partial">
              <ul>
                <For each={c.snapshot()?.partial_errors}>{(e) => <li>{`${e.field}: ${e.code}`}</li>}</For>
              </ul>
            </Alert>
          </Show>
          <Show when={c.snapshot()} fallback={<Show when={c.snapshotState() === "loading"}><p>Reading current database health…</p></Show>}>
            {(s) => <CurrentState snapshot={s()} />}
          </Show>
          <IntegritySection c={c} />
          <CheckpointSection c={c} />
        </div>
      </Show>
      <Show when={c.section() === "observations"}>
        <div id="database-health-observations-panel" role="tabpanel" tabindex="0" aria-labelledby="database-health-observations-tab">
          <h3 id="observed-by-vel-dorn">Observed by Vel Dorn</h3>
          <p>Only while this workspace was open and visible. Missing intervals remain gaps.</p>
          <div role="group" aria-label="Observation range">
            <For each={RANGES}>
              {(r) => (
                <button type="button" aria-pressed={c.historyRange() === r} onClick={() => c.setHistoryRange(r)}>
                  {r}
                </button>
              )}
            </For>
          </div>
          <Show when={c.historyState() === "loading"}>
            <p>Loading Vel Dorn observations…</p>
          </Show>
          <Show when={c.historyState() === "error"}>
            <Alert title="Observations unavailable" destructive>
              {c.historyError()}
            </Alert>
          </Show>
          <Show when={c.historyState() !== "loading" && c.history()} fallback={<Show when={c.historyState() === "idle"}><p>No observations have been loaded.</p></Show>}>
            {(h) => <HistoryView history={h()} />}
          </Show>
          <ExportSection c={c} />
        </div>
      </Show>
    </div>
  );
}
