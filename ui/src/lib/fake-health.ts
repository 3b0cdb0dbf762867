// The health commands of the in-memory back end: a session's snapshot, history, integrity check,
// checkpoint with its confirmation token, and the diagnostics export, speaking the real records.
// Hand the commands to createFakeBackend({ health: fakeHealthCommands(...) }).

type Command = (args: Record<string, unknown>) => unknown;

export interface FakeHealthOptions {
  mvcc?: boolean;
  now?: () => number;
  history?: Record<string, unknown>;
  integrity?: Record<string, unknown>;
  exportStatus?: "exported" | "cancelled";
}

const metric = (value: number | null, state = value === null ? "absent" : "available") => ({ state, value });

export function fakeSnapshot(sessionId: string, capturedAt: number, mvcc = false) {
  return {
    session_id: sessionId,
    captured_at_ms: capturedAt,
    database_file_bytes: metric(1_572_864),
    wal_file_bytes: metric(null),
    page_count: metric(384),
    page_size: metric(4096),
    logical_bytes: metric(1_572_864),
    freelist_pages: metric(3),
    reusable_bytes: metric(12_288),
    journal_mode: { state: "available", value: mvcc ? "mvcc" : "wal" },
    mvcc_enabled: mvcc,
    multiprocess_wal_enabled: false,
    partial_errors: [] as Array<{ field: string; code: string }>,
  };
}

export function fakeHealthCommands(options: FakeHealthOptions = {}): Record<string, Command> {
  const now = options.now ?? (() => Date.now());
  let token: string | null = null;
  const session = (args: Record<string, unknown>) => {
    const request = (args.request ?? args) as Record<string, unknown>;
    return String(request.sessionId ?? "");
  };
  return {
    get_database_health_snapshot: (args) => fakeSnapshot(session(args), now(), options.mvcc),
    record_database_health_sample: (args) => fakeSnapshot(session(args), now(), options.mvcc),
    get_database_health_history: (args) => {
      const range = String((args.request as Record<string, unknown>).range);
      const end = now();
      const length = { "1h": 3_600_000, "6h": 21_600_000, "24h": 86_400_000, "7d": 604_800_000 }[range] ?? 3_600_000;
      return {
        range,
        range_started_at_ms: end - length,
        range_ended_at_ms: end,
        samples: [fakeSnapshot(session(args), end - 120_000, options.mvcc), fakeSnapshot(session(args), end - 60_000, options.mvcc)],
        latency_buckets: [],
        integrity_events: [],
        maintenance_events: [],
        dropped_observation_count: 0,
        latency_recording: "recording",
        ...(options.history ?? {}),
      };
    },
    run_database_integrity_check: (args) => {
      const request = args.request as Record<string, unknown>;
      return {
        check_kind: request.checkKind,
        started_at_ms: now() - 5,
        completed_at_ms: now(),
        elapsed_ms: 5,
        status: "passed",
        messages: [],
        truncated: false,
        error_code: null,
        history_warning_code: null,
        ...(options.integrity ?? {}),
      };
    },
    cancel_database_health_job: () => ({ cancelled: false }),
    preflight_database_checkpoint: (args) => {
      token = options.mvcc ? "0b9f7c1e-6a53-4c55-9d1e-5d0b8a6c2f10" : null;
      return {
        session_id: session(args),
        active_journal_mode: options.mvcc ? "mvcc" : "wal",
        requested_mode: options.mvcc ? "truncate" : "passive",
        confirmation_required: Boolean(options.mvcc),
        confirmation_token: token,
        expires_at_ms: token ? now() + 60_000 : null,
        warning: token ? "An MVCC TRUNCATE checkpoint can block database readers and writers until maintenance completes." : null,
      };
    },
    run_database_checkpoint: (args) => {
      const request = args.request as Record<string, unknown>;
      if (options.mvcc) {
        if (!request.confirmationToken || request.confirmationToken !== token)
          throw { code: "invalid-input", message: "The MVCC checkpoint confirmation is missing or no longer current.", field: "confirmation_token" };
        token = null;
      }
      return {
        requested_mode: options.mvcc ? "truncate" : "passive",
        active_journal_mode: options.mvcc ? "mvcc" : "wal",
        started_at_ms: now() - 3,
        completed_at_ms: now(),
        elapsed_ms: 3,
        busy: 0,
        log: 12,
        checkpointed: 12,
        outcome: "completed",
        snapshot_before: fakeSnapshot(String(request.sessionId), now() - 3, options.mvcc),
        snapshot_after: fakeSnapshot(String(request.sessionId), now(), options.mvcc),
        history_warning_code: null,
      };
    },
    export_database_diagnostics: () =>
      options.exportStatus === "cancelled"
        ? { status: "cancelled" }
        : { status: "exported", display_name: "vel-dorn-diagnostics.json", byte_length: 2048, exported_at_ms: now() },
  };
}
