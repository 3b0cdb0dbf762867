// An in-memory stand-in for the back end, speaking the same command names, argument keys and JSON
// records as the real one, for tests of the views (unit tests and browser runs). It imports only its
// own editing commands, so that the browser tests can load it with one bundling step. It keeps keys
// apart from the saved records, as the real store does, and a connection test never changes what it
// tests.

import { databaseEditCommands } from "./fake-database";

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
  // An open database session (the database window's commands).
  database?: FakeDatabase;
  // The health commands (fakeHealthCommands of fake-health.ts).
  health?: Record<string, Override>;
  // The BLOB media commands (fakeMediaCommands of fake-media.ts).
  media?: Record<string, Override>;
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

  if (options.database) Object.assign(commands, databaseCommands(options.database, invalid), databaseEditCommands(options.database, invalid));
  if (options.health) Object.assign(commands, options.health);
  if (options.media) Object.assign(commands, options.media);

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
    // Whether a call's session or saved connection is the fake database's (browser tests route such
    // calls here).
    owns: (args: Record<string, unknown>) => {
      const db = options.database;
      if (!db) return false;
      const request = args.request as Record<string, unknown> | undefined;
      const session = args.sessionId ?? request?.sessionId;
      const connection = args.connectionId ?? request?.connectionId;
      return session === db.sessionId || connection === db.connectionId;
    },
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

// --- A database session ---------------------------------------------------------------------------
// One open session on a database file with its schema listing, table metadata and rows, enough for
// the database window's views. Rows hold table wire values; pages apply the structured filter and
// sort of the request.

export interface FakeColumn {
  name: string;
  data_type: string;
  type_descriptor: Record<string, unknown>;
  nullable: boolean;
  primary_key_position: number;
  hidden: boolean;
  default_value: string | null;
  generated: boolean;
  generation_kind?: "virtual" | "stored";
  generation_expression?: string;
  generation_expression_truncated: boolean;
  insertable: boolean;
  foreign_key?: Record<string, unknown>;
}

export interface FakeTable {
  name: string;
  table_type: "table" | "view" | "materialized-view";
  sql: string;
  strict?: boolean;
  columns: FakeColumn[];
  rows: Array<{ row_id?: string; values: Array<Record<string, unknown>> }>;
}

export interface FakeDatabase {
  sessionId: string;
  connectionId: string;
  displayName: string;
  databaseName: string;
  localPath: string;
  tables: FakeTable[];
  indexes: Array<{ name: string; table_name: string; unique: boolean; partial: boolean; column_count: number; sql: string }>;
  triggers: Array<{ name: string; table_name: string; event: string | null; timing: string | null; sql: string }>;
  types: Array<{ name: string; sql: string }>;
  domains: Array<{ name: string; sql: string }>;
  savedQueries: Array<{ id: string; connection_id: string; title: string; sql: string; created_at: string; updated_at: string }>;
}

const CANONICAL: Record<string, string> = { int: "integer", int2: "integer", int8: "integer", tinyint: "integer", nvarchar: "text", clob: "text", character: "text", double: "real", float: "real", bool: "boolean" };
const STRICT_ONLY = new Set(["date", "time", "timestamp", "inet", "varchar", "uuid", "numeric", "bigint", "smallint", "bytea", "json", "jsonb"]);

// The descriptor of a built-in declared type in a table that is not STRICT.
function scalarDescriptor(declared: string): Record<string, unknown> {
  const written = declared.replace(/\(.*$/, "").trim().toLowerCase() || "blob";
  const name = CANONICAL[written] ?? written;
  const transport = /int/.test(name) ? "integer" : /real|floa|doub|numeric/.test(name) ? "real" : /blob/.test(name) ? "blob" : "text";
  const params = /\((\d+)(?:,(\d+))?\)/.exec(declared);
  const parameters = !params ? [] : name === "numeric"
    ? [{ name: "precision", value: params[1] }, ...(params[2] ? [{ name: "scale", value: params[2] }] : [])]
    : [{ name: name === "varchar" ? "max_length" : "size", value: params[1] }];
  // Outside a STRICT table the dialect's own types are only the affinity they name.
  if (STRICT_ONLY.has(name) || !(name in CANONICAL || Object.values(CANONICAL).includes(name) || name === "blob")) {
    const affinity = /int/.test(written) ? "integer" : /char|clob|text/.test(written) ? "text" : /blob/.test(written) ? "blob" : /real|floa|doub/.test(written) ? "real" : "any";
    const label = affinity === "any" ? "NUMERIC" : affinity.toUpperCase();
    return {
      declared_type: declared,
      name: affinity,
      kind: "builtin",
      status: "resolved",
      editor_tier: "scalar",
      reason: `Outside a STRICT table the declared type ${declared} gives the column ${label} affinity.`,
      runtime_transport: affinity === "any" ? "unknown" : affinity,
      parameters: [],
      dimensions: 0,
      fields: [],
      variants: [],
      constraints: [],
    };
  }
  return {
    declared_type: declared,
    name,
    kind: "builtin",
    status: "resolved",
    editor_tier: "scalar",
    reason: null,
    runtime_transport: transport,
    parameters,
    dimensions: 0,
    fields: [],
    variants: [],
    constraints: [],
  };
}

export function fakeColumn(name: string, declared: string, extra: Partial<FakeColumn> = {}): FakeColumn {
  return {
    name,
    data_type: declared,
    type_descriptor: scalarDescriptor(declared),
    nullable: true,
    primary_key_position: 0,
    hidden: false,
    default_value: null,
    generated: false,
    generation_expression_truncated: false,
    insertable: true,
    ...extra,
  };
}

const fk = (table: string, column: string) => ({ constraint_id: 0, sequence: 0, table, column, on_update: "NO ACTION", on_delete: "NO ACTION", composite: false });
const int = (value: number) => ({ type: "integer", value });
const txt = (value: string) => ({ type: "text", value });
const real = (value: number) => ({ type: "real", value });
const NULL = { type: "null" };

/** A small database shaped like the well-known music store sample. */
export function chinookDatabase(overrides: Partial<FakeDatabase> = {}): FakeDatabase {
  const artists = ["AC/DC", "Accept", "Aerosmith", "Alanis Morissette", "<img src=x onerror=alert(1)>", "Antônio Carlos Jobim"];
  const genres = ["Rock", "Jazz", "Metal", "Alternative & Punk", "Blues"];
  const tracks = Array.from({ length: 240 }, (_, i) => ({
    row_id: String(i + 1),
    values: [
      int(i + 1),
      txt(i === 2 ? "A".repeat(300) : `Track ${i + 1}`),
      int((i % 8) + 1),
      int((i % 5) + 1),
      i % 7 === 0 ? NULL : txt(`Composer ${i % 13}`),
      int(180000 + i * 1000),
      real(0.99),
      real(Math.round(((180000 + i * 1000) / 60000) * 100) / 100),
    ],
  }));
  return {
    sessionId: "s-chinook",
    connectionId: "c-chinook",
    displayName: "Chinook",
    databaseName: "chinook.db",
    localPath: "/srv/music/chinook.db",
    tables: [
      {
        name: "Artist",
        table_type: "table",
        sql: "CREATE TABLE Artist (ArtistId INTEGER PRIMARY KEY, Name NVARCHAR(120))",
        columns: [fakeColumn("ArtistId", "INTEGER", { nullable: false, primary_key_position: 1 }), fakeColumn("Name", "NVARCHAR(120)")],
        rows: artists.map((name, i) => ({ row_id: String(i + 1), values: [int(i + 1), txt(name)] })),
      },
      {
        name: "Album",
        table_type: "table",
        sql: "CREATE TABLE Album (AlbumId INTEGER PRIMARY KEY, Title NVARCHAR(160) NOT NULL, ArtistId INTEGER NOT NULL REFERENCES Artist(ArtistId))",
        columns: [
          fakeColumn("AlbumId", "INTEGER", { nullable: false, primary_key_position: 1 }),
          fakeColumn("Title", "NVARCHAR(160)", { nullable: false }),
          fakeColumn("ArtistId", "INTEGER", { nullable: false, foreign_key: fk("Artist", "ArtistId") }),
        ],
        rows: Array.from({ length: 8 }, (_, i) => ({ row_id: String(i + 1), values: [int(i + 1), txt(`Album ${i + 1}`), int((i % 6) + 1)] })),
      },
      {
        name: "Genre",
        table_type: "table",
        sql: "CREATE TABLE Genre (GenreId INTEGER PRIMARY KEY, Name NVARCHAR(120))",
        columns: [fakeColumn("GenreId", "INTEGER", { nullable: false, primary_key_position: 1 }), fakeColumn("Name", "NVARCHAR(120)")],
        rows: genres.map((name, i) => ({ row_id: String(i + 1), values: [int(i + 1), txt(name)] })),
      },
      {
        name: "Track",
        table_type: "table",
        sql:
          "CREATE TABLE Track (TrackId INTEGER PRIMARY KEY, Name NVARCHAR(200) NOT NULL, AlbumId INTEGER REFERENCES Album(AlbumId), GenreId INTEGER REFERENCES Genre(GenreId), Composer NVARCHAR(220), Milliseconds INTEGER NOT NULL, UnitPrice NUMERIC(10,2) NOT NULL, Minutes REAL GENERATED ALWAYS AS (round(Milliseconds / 60000.0, 2)) VIRTUAL)",
        columns: [
          fakeColumn("TrackId", "INTEGER", { nullable: false, primary_key_position: 1 }),
          fakeColumn("Name", "NVARCHAR(200)", { nullable: false }),
          fakeColumn("AlbumId", "INTEGER", { foreign_key: fk("Album", "AlbumId") }),
          fakeColumn("GenreId", "INTEGER", { foreign_key: fk("Genre", "GenreId") }),
          fakeColumn("Composer", "NVARCHAR(220)"),
          fakeColumn("Milliseconds", "INTEGER", { nullable: false }),
          fakeColumn("UnitPrice", "NUMERIC(10,2)", { nullable: false }),
          fakeColumn("Minutes", "REAL", {
            generated: true,
            generation_kind: "virtual",
            generation_expression: "round(Milliseconds / 60000.0, 2)",
            insertable: false,
          }),
        ],
        rows: tracks,
      },
      {
        name: "Employee",
        table_type: "table",
        sql: "CREATE TABLE Employee (EmployeeId INTEGER PRIMARY KEY, LastName NVARCHAR(20) NOT NULL, Photo BLOB, Header BLOB GENERATED ALWAYS AS (substr(Photo, 1, 8)) STORED)",
        columns: [
          fakeColumn("EmployeeId", "INTEGER", { nullable: false, primary_key_position: 1 }),
          fakeColumn("LastName", "NVARCHAR(20)", { nullable: false }),
          fakeColumn("Photo", "BLOB"),
          fakeColumn("Header", "BLOB", { generated: true, generation_kind: "stored", generation_expression: "substr(Photo, 1, 8)", insertable: false }),
        ],
        rows: [
          {
            row_id: "1",
            values: [
              int(1),
              txt("Adams"),
              { type: "blob-preview", value: { byte_length: 1048576, preview_hex: "89504e470d0a1a0a", truncated: true } },
              { type: "blob-preview", value: { byte_length: 8, preview_hex: "89504e47", truncated: true } },
            ],
          },
          { row_id: "2", values: [int(2), txt("Edwards"), { type: "blob", value: "cafe" }, { type: "blob", value: "cafe" }] },
          { row_id: "3", values: [int(3), txt("Peacock"), NULL, NULL] },
        ],
      },
      {
        name: "TrackDetails",
        table_type: "view",
        sql: "CREATE VIEW TrackDetails AS SELECT t.Name, a.Title FROM Track t JOIN Album a ON a.AlbumId = t.AlbumId WHERE t.Milliseconds > 0 ORDER BY t.Name",
        columns: [fakeColumn("Name", "NVARCHAR(200)"), fakeColumn("Title", "NVARCHAR(160)")],
        rows: [],
      },
    ],
    indexes: [
      { name: "IFK_AlbumArtistId", table_name: "Album", unique: false, partial: false, column_count: 1, sql: "CREATE INDEX IFK_AlbumArtistId ON Album (ArtistId)" },
      { name: "IFK_TrackAlbumId", table_name: "Track", unique: false, partial: false, column_count: 1, sql: "CREATE INDEX IFK_TrackAlbumId ON Track (AlbumId)" },
      {
        name: "UX_TrackAlbumName",
        table_name: "Track",
        unique: true,
        partial: true,
        column_count: 2,
        sql: "CREATE UNIQUE INDEX UX_TrackAlbumName ON Track (AlbumId, Name) WHERE AlbumId IS NOT NULL",
      },
    ],
    triggers: [
      {
        name: "track_price_check",
        table_name: "Track",
        event: "INSERT",
        timing: "BEFORE",
        sql: "CREATE TRIGGER track_price_check BEFORE INSERT ON Track BEGIN SELECT CASE WHEN NEW.UnitPrice < 0 THEN RAISE(ABORT, 'negative price') END; END",
      },
    ],
    types: [{ name: "money", sql: "CREATE TYPE money(value integer) BASE integer" }],
    domains: [{ name: "positive_int", sql: "CREATE DOMAIN positive_int AS integer CHECK (value > 0)" }],
    savedQueries: [
      { id: "q-1", connection_id: "c-chinook", title: "Long tracks", sql: "select * from Track where Milliseconds > 300000;", created_at: "", updated_at: "" },
    ],
    ...overrides,
  };
}

function compareValues(a: Record<string, unknown>, b: Record<string, unknown>): number {
  const rank = (v: Record<string, unknown>) => (v.type === "null" ? 0 : typeof v.value === "number" ? 1 : 2);
  if (rank(a) !== rank(b)) return rank(a) - rank(b);
  if (rank(a) === 0) return 0;
  const x = a.value as number | string;
  const y = b.value as number | string;
  return x < y ? -1 : x > y ? 1 : 0;
}

function matches(value: Record<string, unknown>, filter: { operator: string; value?: Record<string, unknown> }): boolean {
  const op = filter.operator;
  if (op === "is-null") return value.type === "null";
  if (op === "is-not-null") return value.type !== "null";
  const want = filter.value ?? { type: "null" };
  if (value.type === "null" || want.type === "null") return false;
  const text = String(value.value);
  const needle = String(want.value);
  switch (op) {
    case "contains":
      return text.toLowerCase().includes(needle.toLowerCase());
    case "starts-with":
      return text.toLowerCase().startsWith(needle.toLowerCase());
    case "ends-with":
      return text.toLowerCase().endsWith(needle.toLowerCase());
  }
  const c = compareValues(value, want);
  return op === "eq" ? c === 0 : op === "not-eq" ? c !== 0 : op === "gt" ? c > 0 : op === "gte" ? c >= 0 : op === "lt" ? c < 0 : c <= 0;
}

export function databaseCommands(db: FakeDatabase, invalid: (message: string, field?: string) => unknown): Record<string, Override> {
  let open = true;
  const notFound = (subject: string) => ({ code: "not-found", message: `${subject} not found` });
  const checkSession = (args: Record<string, unknown>) => {
    const id = (args.sessionId ?? (args.request as Record<string, unknown> | undefined)?.sessionId) as string | undefined;
    if (!open || id !== db.sessionId) throw notFound("database session");
  };
  const schema = () => ({
    schema_name: "main",
    tables: db.tables.map((t) => ({ name: t.name, table_type: t.table_type, column_count: t.columns.length, sql: t.sql })),
    indexes: db.indexes,
    triggers: db.triggers,
    types: db.types,
    domains: db.domains,
  });
  const bootstrap = () => ({
    session: { session_id: db.sessionId, saved_connection_id: db.connectionId, display_name: db.displayName, database_name: db.databaseName },
    connection: { id: db.connectionId, display_name: db.displayName, database_name: db.databaseName, local_path: db.localPath },
    initial_schema: schema(),
  });
  const table = (ref: unknown) => {
    const name = (ref as { name?: string } | undefined)?.name ?? "";
    if (name.trim() === "") throw invalid("Table name is required.", "table");
    const t = db.tables.find((x) => x.name === name);
    if (!t) throw notFound(`table ${name}`);
    return t;
  };
  const metadata = (t: FakeTable) => {
    const pk = t.columns.filter((c) => c.primary_key_position > 0);
    const capability = { projection: { state: "supported" }, mutation: { state: "supported" }, max_depth: 8, max_items: 256 };
    return {
      table: { schema: "main", name: t.name },
      table_type: t.table_type,
      strict: t.strict ?? false,
      type_capabilities: { engine_version: "0.6.0", custom_types_enabled: true, arrays: capability, structs: capability, unions: capability },
      columns: t.columns,
      row_identity: t.table_type !== "table" ? { type: "unknown" } : pk.length === 1 && /^integer$/i.test(pk[0].data_type) ? { type: "integer-primary-key", column: pk[0].name } : { type: "row-id" },
    };
  };
  return {
    hydrate_database_window: (args) => {
      checkSession(args);
      return bootstrap();
    },
    recover_database_window_session: (args) => {
      if (String(args.connectionId ?? "").trim() === "") throw invalid("Saved connection id is required to recover the database session.");
      if (args.connectionId !== db.connectionId) throw notFound("saved connection");
      open = true;
      return bootstrap();
    },
    close_database_session: (args) => {
      const was = open && args.sessionId === db.sessionId;
      if (was) open = false;
      return { closed: was, session_id: args.sessionId, saved_connection_id: db.connectionId, window_label: null };
    },
    list_saved_sql_queries: () => db.savedQueries,
    list_schema: (args) => {
      checkSession(args);
      return schema();
    },
    get_table_metadata: (args) => {
      checkSession(args);
      return metadata(table(args.table));
    },
    get_table_page: (args) => {
      checkSession(args);
      const request = args.request as { table: unknown; page: number; pageSize: number; sort?: Array<{ column: string; direction: string }>; filter?: { column: string; operator: string; value?: Record<string, unknown> } | null };
      const t = table(request.table);
      let rows = t.rows;
      if (request.filter) {
        const index = t.columns.findIndex((c) => c.name === request.filter!.column);
        if (index < 0) throw invalid(`Unknown filter column ${request.filter.column}.`, "filter");
        rows = rows.filter((r) => matches(r.values[index], request.filter!));
      }
      for (const s of [...(request.sort ?? [])].reverse()) {
        const index = t.columns.findIndex((c) => c.name === s.column);
        rows = [...rows].sort((a, b) => compareValues(a.values[index], b.values[index]) * (s.direction === "desc" ? -1 : 1));
      }
      const size = Math.max(1, request.pageSize);
      const start = (Math.max(1, request.page) - 1) * size;
      const slice = rows.slice(start, start + size);
      return {
        table: { schema: "main", name: t.name },
        columns: t.columns,
        rows: slice,
        page: request.page,
        page_size: size,
        row_start: slice.length === 0 ? 0 : start + 1,
        row_end: start + slice.length,
        total_rows: rows.length,
        total_rows_exact: true,
        has_next_page: start + size < rows.length,
        elapsed_ms: 3,
        refreshed_at_ms: Date.now(),
      };
    },
    delete_table_rows: (args) => {
      checkSession(args);
      const t = table((args.request as Record<string, unknown>).table);
      const deleted = t.rows.length;
      t.rows = [];
      return { table: { schema: "main", name: t.name }, deleted_row_count: deleted, elapsed_ms: 1, deleted_at_ms: Date.now() };
    },
    rename_table: (args) => {
      checkSession(args);
      const request = args.request as { table: unknown; newName: string };
      const t = table(request.table);
      const newName = String(request.newName ?? "").trim();
      if (newName === "") throw invalid("New table name is required.", "new_name");
      if (db.tables.some((x) => x.name === newName)) throw { code: "sql-error", message: `there is already another table or index with this name: ${newName}` };
      const old = t.name;
      t.name = newName;
      for (const i of db.indexes) if (i.table_name === old) i.table_name = newName;
      for (const tr of db.triggers) if (tr.table_name === old) tr.table_name = newName;
      return { old_table: { schema: "main", name: old }, new_table: { schema: "main", name: newName }, schema: schema(), elapsed_ms: 1, renamed_at_ms: Date.now() };
    },
    drop_table: (args) => {
      checkSession(args);
      const t = table((args.request as Record<string, unknown>).table);
      db.tables = db.tables.filter((x) => x !== t);
      db.indexes = db.indexes.filter((i) => i.table_name !== t.name);
      db.triggers = db.triggers.filter((x) => x.table_name !== t.name);
      return { table: { schema: "main", name: t.name }, schema: schema(), elapsed_ms: 1, dropped_at_ms: Date.now() };
    },
    open_connection_manager_window: () => ({ label: "connection-manager", focused_existing: true }),
    record_database_health_sample: () => null,
    list_blob_media_preferences: () => ({ preferences: [] }),
  };
}
