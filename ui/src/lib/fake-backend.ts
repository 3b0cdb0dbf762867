// An in-memory stand-in for the back end, speaking the same command names, argument keys and JSON
// records as the real one, for tests of the views (unit tests and browser runs). It has no imports
// so that the browser tests can load it on their own. It keeps keys apart from the saved records,
// as the real store does, and a connection test never changes what it tests.

export interface FakeSavedConnection {
  id: string;
  display_name: string;
  provider: string;
  database_url: string | null;
  local_path: string | null;
  database_name: string | null;
  encryption_enabled: boolean;
  encryption_cipher: string | null;
  has_encryption_key: boolean;
  mvcc_enabled: boolean;
  multiprocess_wal_enabled: boolean;
  validation_status: string;
  validation_error: string | null;
  last_opened_at: string | null;
}

export interface FakeFile {
  // What opening the file with the given settings gives: null for success, else the failure text.
  failure?: string;
  cipher?: string;
  key?: string;
}

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
}

export interface FakeBackendOptions {
  label?: string;
  connections?: FakeSavedConnection[];
  keys?: Record<string, string>;
  files?: Record<string, FakeFile>;
  settings?: { theme: string; language: string; zoom_percent: number };
  appInfo?: Record<string, unknown>;
  updateStatus?: Record<string, unknown>;
  // Answers of `check_for_update`, `download_update`, `install_update` (last one repeats).
  checkResults?: Array<Record<string, unknown>>;
  downloadResult?: Record<string, unknown>;
  installResult?: Record<string, unknown>;
  pendingTarget?: string | null;
  now?: () => string;
}

type Handler = (event: { event: string; id: number; payload: unknown }) => void;
type Override = (args: Record<string, unknown>) => unknown | Promise<unknown>;

const invalid = (message: string, field?: string) =>
  field === undefined ? { code: "invalid-input", message } : { code: "invalid-input", message, field };

const HEX = /^[0-9a-fA-F]+$/;

export function createFakeBackend(options: FakeBackendOptions = {}) {
  const connections: FakeSavedConnection[] = (options.connections ?? []).map((c) => ({ ...c }));
  const keys = new Map<string, string>(Object.entries(options.keys ?? {}));
  const files: Record<string, FakeFile> = { ...(options.files ?? {}) };
  const settings = { ...(options.settings ?? { theme: "system", language: "en", zoom_percent: 100 }) };
  let updateStatus: Record<string, unknown> = {
    state: "current",
    current_version: "0.6.0",
    available_version: null,
    notes: null,
    pub_date: null,
    content_length: null,
    downloaded_bytes: null,
    progress_percent: null,
    message: null,
    ...(options.updateStatus ?? {}),
  };
  const checkResults = [...(options.checkResults ?? [])];
  let pendingTarget: string | null = options.pendingTarget ?? null;
  const calls: FakeCall[] = [];
  const overrides = new Map<string, Override>();
  const handlers = new Map<number, { event: string; handler: Handler }>();
  let nextHandler = 1;
  let nextId = connections.length + 1;
  const now = options.now ?? (() => new Date().toISOString());

  const find = (id: unknown) => {
    const c = connections.find((x) => x.id === id);
    if (!c) throw { code: "not-found", message: `saved connection not found: ${String(id)}` };
    return c;
  };

  function emit(event: string, payload: unknown) {
    for (const [id, entry] of handlers) if (entry.event === event) entry.handler({ event, id, payload });
  }

  // Checks and normalises a `SaveConnectionInput` (the messages are the back end's).
  function checkInput(input: Record<string, unknown> | undefined, existing?: FakeSavedConnection) {
    if (!input || typeof input !== "object") throw invalid("Connection input is required.", "input");
    const name = String(input.display_name ?? "").trim();
    if (name === "") throw invalid("Connection display name is required.");
    const path = String(input.local_path ?? "").trim();
    if (/^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(path)) throw invalid("Database URLs are not supported. Choose a local database file path.");
    if (path === "") throw invalid("Local file connections require a local path.");
    if (input.mvcc_enabled && input.multiprocess_wal_enabled) throw invalid("MVCC and multi-process WAL cannot be enabled together.");
    const encrypted = input.encryption_enabled === true;
    const cipher = (input.encryption_cipher as string | null | undefined) ?? null;
    const key = (input.encryption_key as string | null | undefined) ?? null;
    if (!encrypted && (cipher !== null || key !== null)) throw invalid("Enable encrypted database before supplying a cipher or key.");
    if (encrypted && key !== null && !HEX.test(key)) throw invalid("Enter the hexadecimal encryption key.");
    if (encrypted && key === null) {
      if (!existing) throw invalid("Enter the hexadecimal encryption key.");
      if (!existing.encryption_enabled || existing.encryption_cipher !== cipher)
        throw invalid("Enter the encryption key when enabling encryption or changing the cipher.");
      if (!keys.has(existing.id)) throw invalid("The saved local database encryption key is missing. Enter the key again.");
    }
    return { name, path, encrypted, cipher, key };
  }

  // Opening a file: an unknown path fails; an encrypted file needs its cipher and key. Never
  // changes the file or the saved record.
  function tryOpen(path: string, encrypted: boolean, cipher: string | null, key: string | null): string | null {
    const file = files[path];
    if (!file) return "unable to open database file";
    if (file.failure) return file.failure;
    if (file.cipher !== undefined) {
      if (!encrypted) return "file is encrypted or is not a database";
      if (file.cipher !== cipher || file.key !== key) return "decryption failed: wrong cipher or key";
    } else if (encrypted) {
      return "file is not encrypted";
    }
    return null;
  }

  function validateSaved(c: FakeSavedConnection) {
    const failure = c.provider !== "local-file" ? "Remote connections are not supported." :
      tryOpen(c.local_path ?? "", c.encryption_enabled, c.encryption_cipher, keys.get(c.id) ?? null);
    c.validation_status = failure === null ? "valid" : "invalid";
    c.validation_error = failure === null ? null : JSON.stringify({ code: "validation-error", message: failure });
    return failure;
  }

  const lastSegment = (p: string) => p.split(/[\\/]/).filter((x) => x !== "").pop() ?? p;
  const ordered = () =>
    [...connections].sort((a, b) =>
      (b.last_opened_at ?? "").localeCompare(a.last_opened_at ?? "") || a.display_name.localeCompare(b.display_name),
    );
  const copy = <T,>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

  const commands: Record<string, Override> = {
    list_connections: () => ordered(),
    search_connections: (args) => {
      const q = String(args.query ?? "").toLowerCase();
      return ordered().filter((c) =>
        [c.display_name, c.database_url, c.local_path, c.database_name].some((v) => (v ?? "").toLowerCase().includes(q)),
      );
    },
    create_connection: (args) => {
      const input = args.input as Record<string, unknown>;
      const { name, path, encrypted, cipher, key } = checkInput(input);
      const record: FakeSavedConnection = {
        id: `conn-${nextId++}`,
        display_name: name,
        provider: "local-file",
        database_url: null,
        local_path: path,
        database_name: String(input.database_name ?? lastSegment(path)),
        encryption_enabled: encrypted,
        encryption_cipher: cipher,
        has_encryption_key: key !== null,
        mvcc_enabled: input.mvcc_enabled === true,
        multiprocess_wal_enabled: input.multiprocess_wal_enabled === true,
        validation_status: "unknown",
        validation_error: null,
        last_opened_at: null,
      };
      if (key !== null) keys.set(record.id, key);
      connections.push(record);
      return record;
    },
    update_connection: (args) => {
      const existing = find(args.id);
      const input = args.input as Record<string, unknown>;
      const { name, path, encrypted, cipher, key } = checkInput(input, existing);
      if (!encrypted) keys.delete(existing.id);
      else if (key !== null) keys.set(existing.id, key);
      Object.assign(existing, {
        display_name: name,
        local_path: path,
        database_name: String(input.database_name ?? lastSegment(path)),
        encryption_enabled: encrypted,
        encryption_cipher: cipher,
        has_encryption_key: keys.has(existing.id),
        mvcc_enabled: input.mvcc_enabled === true,
        multiprocess_wal_enabled: input.multiprocess_wal_enabled === true,
        validation_status: "unknown",
        validation_error: null,
      });
      return existing;
    },
    delete_connection: (args) => {
      const index = connections.findIndex((c) => c.id === args.id);
      if (index < 0) return { deleted: false };
      const [gone] = connections.splice(index, 1);
      keys.delete(gone.id);
      return { deleted: true };
    },
    validate_connection: (args) => {
      const c = find(args.id);
      const failure = validateSaved(c);
      return {
        connection: c,
        status: c.validation_status,
        failure: failure === null ? null : { code: "validation-error", message: failure },
      };
    },
    validate_connection_input: (args) => {
      const existing = args.id === undefined ? undefined : find(args.id);
      const { path, encrypted, cipher, key } = checkInput(args.input as Record<string, unknown>, existing);
      const failure = tryOpen(path, encrypted, cipher, key ?? (existing ? (keys.get(existing.id) ?? null) : null));
      return {
        status: failure === null ? "valid" : "invalid",
        failure: failure === null ? null : { code: "validation-error", message: failure },
      };
    },
    open_saved_connection: (args) => {
      const c = find(args.id);
      if (validateSaved(c) !== null) throw { code: "validation-error", message: "Connection validation failed." };
      c.last_opened_at = now();
      return { window: { label: `database-s-${c.id}`, focused_existing: false }, session: { id: `s-${c.id}` }, connection: c, database_name: c.database_name };
    },
    get_settings: () => settings,
    set_theme: (args) => {
      const theme = String(args.theme ?? "").trim().toLowerCase();
      if (!["system", "light", "dark"].includes(theme)) throw invalid("Theme must be one of system, light, or dark.");
      settings.theme = theme;
      emit("settings-theme-changed", copy(settings));
      return settings;
    },
    set_language: (args) => {
      if (args.language !== "en") throw invalid("Only English (en) is supported right now.");
      settings.language = "en";
      emit("settings-language-changed", copy(settings));
      return settings;
    },
    set_window_zoom: (args) => {
      const label = String(args.windowLabel ?? "");
      const zoom = Number(args.zoomPercent);
      if (label === "") throw invalid("Window label is required.");
      if (!(zoom >= 75 && zoom <= 150)) throw invalid("Window zoom must be between 75% and 150%.");
      settings.zoom_percent = zoom;
      return { window_label: label, zoom_percent: zoom, applied: true, applied_window_labels: [label] };
    },
    get_app_info: () =>
      options.appInfo ?? {
        product_name: "Vel Dorn",
        version: "0.6.0",
        identifier: "dev.veldorn.app",
        release_date: "2026-07-28",
        build_metadata: "vel-dorn desktop build",
      },
    get_update_status: () => updateStatus,
    check_for_update: () => {
      const next = checkResults.length > 1 ? checkResults.shift() : checkResults[0];
      if (next) updateStatus = { ...updateStatus, ...next };
      emit("update-status-changed", copy(updateStatus));
      return updateStatus;
    },
    download_update: () => {
      updateStatus = { ...updateStatus, ...(options.downloadResult ?? { state: "downloaded", progress_percent: 100 }) };
      emit("update-status-changed", copy(updateStatus));
      return updateStatus;
    },
    install_update: () => {
      if (options.installResult) return options.installResult;
      if (updateStatus.state !== "downloaded")
        return { state: "failed", version: null, message: "Download an update before applying it.", notes: null, pub_date: null };
      updateStatus = { ...updateStatus, state: "restart-required", message: "Update installed. Restart Vel Dorn to finish." };
      return { state: "restart-required", version: updateStatus.available_version ?? null, message: updateStatus.message, notes: null, pub_date: null };
    },
    take_settings_window_target: () => {
      const target = pendingTarget;
      pendingTarget = null;
      return target;
    },
    open_settings_window: (args) => {
      if (args.target !== undefined && args.target !== "update") throw invalid("Unsupported settings target.");
      if (args.target !== undefined) pendingTarget = "update";
      return { label: "settings", focused_existing: false };
    },
  };

  const handles = (command: string) => overrides.has(command) || command in commands;

  async function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    calls.push({ command, args: copy(args) });
    const run = overrides.get(command) ?? commands[command];
    if (!run) throw `Unknown command ${command}`;
    const result = await run(args);
    return result === undefined ? null : copy(result);
  }

  return {
    label: options.label ?? "connection-manager",
    calls,
    connections,
    keys,
    files,
    settings,
    handles,
    emit,
    get updateStatus() {
      return updateStatus;
    },
    set updateStatus(value: Record<string, unknown>) {
      updateStatus = value;
    },
    set pendingTarget(value: string | null) {
      pendingTarget = value;
    },
    // Replaces a command's answer (for failures and held answers); `undefined` restores it.
    override(command: string, answer: Override | undefined) {
      if (answer) overrides.set(command, answer);
      else overrides.delete(command);
    },
    invoke,
    async listen(event: string, handler: Handler): Promise<number> {
      calls.push({ command: "listen", args: { event } });
      const id = nextHandler++;
      handlers.set(id, { event, handler });
      return id;
    },
    async unlisten(_event: string, id: number): Promise<void> {
      handlers.delete(id);
    },
    listenerCount(event: string) {
      return [...handlers.values()].filter((h) => h.event === event).length;
    },
    commandCalls(command: string) {
      return calls.filter((c) => c.command === command);
    },
  };
}

export type FakeBackend = ReturnType<typeof createFakeBackend>;

export function sampleConnection(overrides: Partial<FakeSavedConnection> & { id: string }): FakeSavedConnection {
  return {
    display_name: `Connection ${overrides.id}`,
    provider: "local-file",
    database_url: null,
    local_path: `/data/${overrides.id}.db`,
    database_name: `${overrides.id}.db`,
    encryption_enabled: false,
    encryption_cipher: null,
    has_encryption_key: false,
    mvcc_enabled: false,
    multiprocess_wal_enabled: false,
    validation_status: "unknown",
    validation_error: null,
    last_opened_at: null,
    ...overrides,
  };
}
