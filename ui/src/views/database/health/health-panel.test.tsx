import { cleanup, fireEvent, render, screen, waitFor } from "@solidjs/testing-library";
import { afterEach, describe, expect, it } from "vitest";
import { fakeHealthCommands, fakeSnapshot } from "../../../lib/fake-health";
import { createHealthController, type HealthApi } from "../../../lib/health";
import { DatabaseHealthPanel } from "./health-panel";

afterEach(() => cleanup());

const NOW = 1_700_000_000_000;

function setup(options: Parameters<typeof fakeHealthCommands>[0] = {}, overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const commands = { ...fakeHealthCommands({ now: () => NOW, ...options }), ...overrides };
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  const call = async <T,>(command: string, args: Record<string, unknown>) => {
    calls.push({ command, args });
    return commands[command](args) as T;
  };
  const api: HealthApi = {
    getSnapshot: (sessionId) => call("get_database_health_snapshot", { sessionId }),
    recordSample: (sessionId) => call("record_database_health_sample", { sessionId }),
    getHistory: (sessionId, range) => call("get_database_health_history", { request: { sessionId, range } }),
    runIntegrityCheck: (sessionId, checkKind) => call("run_database_integrity_check", { request: { sessionId, checkKind } }),
    cancelHealthJob: (sessionId) => call("cancel_database_health_job", { sessionId }),
    preflightCheckpoint: (sessionId) => call("preflight_database_checkpoint", { sessionId }),
    runCheckpoint: (sessionId, confirmationToken) => call("run_database_checkpoint", { request: { sessionId, confirmationToken } }),
    exportDiagnostics: (sessionId, range, includeFullLocalPath) =>
      call("export_database_diagnostics", { request: { sessionId, range, includeFullLocalPath } }),
  };
  render(() => <DatabaseHealthPanel controller={createHealthController({ sessionId: () => "s1", api, now: () => NOW })} />);
  return { calls, names: () => calls.map((c) => c.command) };
}

describe("DatabaseHealthPanel", () => {
  it("shows the current state with announced values and the absent WAL", async () => {
    setup();
    const card = await screen.findByRole("group", { name: "Database file: 1.5 MiB, raw value 1572864" });
    expect(card).toBeTruthy();
    expect(screen.getByRole("group", { name: "WAL file: Absent at capture time" })).toBeTruthy();
    expect(screen.getByText("384 pages × 4 KiB")).toBeTruthy();
    expect(screen.getByText("WAL")).toBeTruthy();
    expect(screen.getByRole("tabpanel", { name: "Database Health" }).getAttribute("aria-busy")).toBe("false");
  });

  it("moves between the sections with the keyboard and loads observations once", async () => {
    const t = setup();
    const overview = await screen.findByRole("tab", { name: "Overview" });
    expect(overview.getAttribute("tabindex")).toBe("0");
    fireEvent.keyDown(overview, { key: "End" });
    const observations = screen.getByRole("tab", { name: "Observations" });
    expect(observations.getAttribute("aria-selected")).toBe("true");
    expect(document.activeElement).toBe(observations);
    // Two samples a minute apart at the end of the range: one gap before them; the absent WAL is drawn at 0.
    const chart = await screen.findByRole("img", { name: "2 storage samples with 1 not observed intervals" });
    expect(chart.querySelectorAll("polyline")).toHaveLength(2);
    expect(chart.querySelectorAll("circle")).toHaveLength(4);
    expect(chart.querySelectorAll("rect.health-gap")).toHaveLength(1);
    expect([...chart.querySelectorAll("circle")].map((c) => c.getAttribute("cy"))).toEqual(["10", "10", "94", "94"]);
    fireEvent.keyDown(observations, { key: "ArrowLeft" });
    fireEvent.keyDown(screen.getByRole("tab", { name: "Overview" }), { key: "ArrowRight" });
    expect(t.names().filter((n) => n === "get_database_health_history")).toHaveLength(1);
  });

  it("runs a WAL checkpoint straight after the preflight", async () => {
    const t = setup();
    fireEvent.click(await screen.findByRole("button", { name: "Checkpoint now" }));
    await screen.findByText("PASSIVE checkpoint");
    expect(t.names().slice(-2)).toEqual(["preflight_database_checkpoint", "run_database_checkpoint"]);
    expect(t.calls.at(-1)?.args).toEqual({ request: { sessionId: "s1", confirmationToken: null } });
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("shows the WAL after the checkpoint, even when a snapshot asked for before it answers later", async () => {
    const withWal = (args: Record<string, unknown>, bytes: number, capturedAt: number) => ({
      ...fakeSnapshot(String(args.sessionId ?? (args.request as Record<string, unknown>).sessionId), capturedAt),
      wal_file_bytes: { state: "available", value: bytes },
    });
    let answerRefresh: (() => void) | undefined;
    let refreshes = 0;
    const checkpoint = fakeHealthCommands({ now: () => NOW }).run_database_checkpoint;
    setup(
      {},
      {
        get_database_health_snapshot: (args) => {
          refreshes += 1;
          if (refreshes === 1) return withWal(args, 4_194_304, NOW);
          return new Promise((resolve) => (answerRefresh = () => resolve(withWal(args, 4_194_304, NOW))));
        },
        run_database_checkpoint: (args) => ({
          ...(checkpoint(args) as Record<string, unknown>),
          snapshot_before: withWal(args, 4_194_304, NOW),
          snapshot_after: withWal(args, 0, NOW + 1),
        }),
      },
    );
    await screen.findByRole("group", { name: "WAL file: 4 MiB, raw value 4194304" });
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    fireEvent.click(screen.getByRole("button", { name: "Checkpoint now" }));
    await screen.findByRole("group", { name: "WAL file: 0 bytes, raw value 0" });
    answerRefresh!();
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.getByRole("group", { name: "WAL file: 0 bytes, raw value 0" })).toBeTruthy();
  });

  it("asks before an MVCC TRUNCATE checkpoint and runs it only once acknowledged", async () => {
    const t = setup({ mvcc: true });
    fireEvent.click(await screen.findByRole("button", { name: "Checkpoint now" }));
    const dialog = await screen.findByRole("alertdialog", { name: "Run TRUNCATE checkpoint?" });
    const run = screen.getByRole("button", { name: "Run TRUNCATE checkpoint" }) as HTMLButtonElement;
    expect(run.disabled).toBe(true);
    expect(t.names()).not.toContain("run_database_checkpoint");
    fireEvent.click(screen.getByRole("checkbox", { name: "Acknowledge that TRUNCATE can pause readers and writers" }));
    expect(run.disabled).toBe(false);
    fireEvent.click(run);
    await screen.findByText("TRUNCATE checkpoint");
    expect(t.calls.at(-1)?.args).toEqual({ request: { sessionId: "s1", confirmationToken: "0b9f7c1e-6a53-4c55-9d1e-5d0b8a6c2f10" } });
    expect(dialog.isConnected).toBe(false);
  });

  it("shows integrity problems and the history warning", async () => {
    setup({
      integrity: {
        status: "problems-found",
        messages: ["*** in database main ***\nPage 5: never used"],
        truncated: true,
        history_warning_code: "history-persist-failed",
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: "Full integrity check" }));
    await screen.findByText("Problems found");
    expect(screen.getByRole("list", { name: "Integrity check messages" }).textContent).toContain("Page 5: never used");
    expect(screen.getByText("Only the first 100 problem rows are shown.")).toBeTruthy();
    expect(screen.getByText("Completed result not saved to history")).toBeTruthy();
  });

  it("draws the latency distribution with bucketed percentiles and counts dropped observations", async () => {
    const bucket = { minute_started_at_ms: NOW - 60_000, operation_family: "table-read", outcome: "success", sample_count: 10, elapsed_sum_ms: 1_020, elapsed_max_ms: 1_005, dropped_count: 1, le_1: 9, le_2: 0, le_5: 0, le_10: 0, le_20: 0, le_50: 0, le_100: 0, le_250: 0, le_500: 0, le_1000: 0, gt_1000: 1 };
    setup({ history: { latency_buckets: [bucket], dropped_observation_count: 1, latency_recording: "reconnecting" } });
    fireEvent.click(await screen.findByRole("tab", { name: "Observations" }));
    const bar = await screen.findByRole("img", { name: "≤1 ms: 9 samples, 90.0 percent" });
    expect(bar.getAttribute("x")).toBe("24");
    expect(Number(bar.getAttribute("height"))).toBeCloseTo(92);
    expect(screen.getByRole("img", { name: ">1,000 ms: 1 samples, 10.0 percent" }).getAttribute("x")).toBe(String(24 + 57 * 10));
    expect(screen.getByTitle("p95 bucketed estimate: >1,000 ms").textContent).toBe(">1,000 ms");
    expect(screen.getByTitle("p50 bucketed estimate: ≤1 ms")).toBeTruthy();
    expect(screen.getByText(/observation was not retained/)).toBeTruthy();
    expect(screen.getByText("Latency recording is reconnecting")).toBeTruthy();
  });

  it("turns the full-path option off after every export", async () => {
    for (const exportStatus of ["exported", "cancelled"] as const) {
      const t = setup({ exportStatus });
      fireEvent.click(await screen.findByRole("tab", { name: "Observations" }));
      const box = (await screen.findByRole("checkbox", { name: "Include full local path in this diagnostic export" })) as HTMLInputElement;
      fireEvent.click(box);
      expect(box.checked).toBe(true);
      fireEvent.click(screen.getByRole("button", { name: "Export JSON…" }));
      await waitFor(() => expect(box.checked).toBe(false));
      expect(t.calls.at(-1)?.args).toEqual({ request: { sessionId: "s1", range: "24h", includeFullLocalPath: true } });
      await screen.findByText(exportStatus === "exported" ? "Diagnostics exported" : "Export cancelled. No file was written.");
      cleanup();
    }
  });
});
