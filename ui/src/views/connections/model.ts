// What the connection manager shows and sends, as pure functions: saved-connection records turned
// into list items, the form's checks and the `input` record built from it.
//
// Paths: only absolute paths ("/...") are accepted. A relative path would be resolved against the
// program's working directory, which the user neither sees nor controls, so such a connection
// could silently open (or create) a different file from one start to the next.

import type { SaveConnectionInput, SavedConnectionDto } from "../../lib/backend";

export type { SaveConnectionInput, SavedConnectionDto };

export type ItemStatus = "ready" | "invalid" | "unknown" | "validating" | string;

export interface ConnectionItem {
  id: string;
  displayName: string;
  databaseName: string;
  location: string;
  kind: "local" | "legacy-remote";
  encryptionEnabled: boolean;
  cipher?: string;
  hasKey: boolean;
  mvcc: boolean;
  multiprocessWal: boolean;
  status: ItemStatus;
  lastOpened?: string;
  errorMessage?: string;
}

export interface Cipher {
  value: string;
  label: string;
  keyLength: number;
}

export const CIPHERS: readonly Cipher[] = [
  { value: "aes128gcm", label: "AES-128-GCM", keyLength: 32 },
  { value: "aes256gcm", label: "AES-256-GCM", keyLength: 64 },
  { value: "aegis128l", label: "AEGIS-128L", keyLength: 32 },
  { value: "aegis128x2", label: "AEGIS-128X2", keyLength: 32 },
  { value: "aegis128x4", label: "AEGIS-128X4", keyLength: 32 },
  { value: "aegis256", label: "AEGIS-256", keyLength: 64 },
  { value: "aegis256x2", label: "AEGIS-256X2", keyLength: 64 },
  { value: "aegis256x4", label: "AEGIS-256X4", keyLength: 64 },
];

export const DEFAULT_CIPHER = "aegis256";

export function cipherLabel(cipher: string | null | undefined): string {
  if (cipher === null || cipher === undefined || cipher === "") return "Unknown cipher";
  return CIPHERS.find((c) => c.value === cipher)?.label ?? cipher;
}

const absent = (value: string | null | undefined): value is null | undefined | "" =>
  value === null || value === undefined || value === "";

// The last non-empty part after splitting at slashes and backslashes; a path without one (such as
// "/") is its own last segment; an empty path has none.
export function lastPathSegment(path: string | null | undefined): string | undefined {
  if (absent(path)) return undefined;
  const parts = path.split(/[\\/]/).filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

export function formatLastOpened(text: string | null | undefined, locale?: string): string | undefined {
  if (absent(text)) return undefined;
  const time = Date.parse(text);
  if (Number.isNaN(time)) return text;
  try {
    return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(new Date(time));
  } catch {
    return text;
  }
}

export function validationMessage(text: string | null | undefined): string | undefined {
  if (absent(text)) return undefined;
  try {
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed === "object" && parsed !== null && typeof (parsed as { message?: unknown }).message === "string")
      return (parsed as { message: string }).message;
  } catch {
    // plain text
  }
  return text;
}

export function toItem(record: SavedConnectionDto, locale?: string): ConnectionItem {
  const databaseName = !absent(record.database_name)
    ? record.database_name
    : (lastPathSegment(record.local_path) ?? (!absent(record.database_url) ? record.database_url : record.display_name));
  const location = !absent(record.local_path)
    ? record.local_path
    : !absent(record.database_url)
      ? record.database_url
      : "";
  return {
    id: record.id,
    displayName: record.display_name,
    databaseName,
    location,
    kind: record.provider === "local-file" ? "local" : "legacy-remote",
    encryptionEnabled: record.encryption_enabled,
    cipher: absent(record.encryption_cipher) ? undefined : record.encryption_cipher,
    hasKey: record.has_encryption_key,
    mvcc: record.mvcc_enabled,
    multiprocessWal: record.multiprocess_wal_enabled,
    status: record.validation_status === "valid" ? "ready" : record.validation_status,
    lastOpened: formatLastOpened(record.last_opened_at, locale),
    errorMessage: validationMessage(record.validation_error),
  };
}

export const PATH_ERROR = "Use an absolute local path, such as /home/me/data.db. Relative paths and URLs are not supported.";

// A local database path the back end may open: an absolute path, never a URL.
export function isValidLocalPath(text: string): boolean {
  const path = text.trim();
  if (path === "") return false;
  if (/^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(path)) return false;
  return path.startsWith("/");
}

export interface FormValues {
  displayName: string;
  location: string;
  encrypted: boolean;
  cipher: string;
  key: string;
  mvcc: boolean;
  multiprocessWal: boolean;
}

export function emptyForm(): FormValues {
  return { displayName: "", location: "", encrypted: false, cipher: DEFAULT_CIPHER, key: "", mvcc: false, multiprocessWal: false };
}

export function formFromItem(item: ConnectionItem): FormValues {
  return {
    displayName: item.displayName,
    location: item.location,
    encrypted: item.encryptionEnabled,
    cipher: item.cipher ?? DEFAULT_CIPHER,
    key: "",
    mvcc: item.mvcc,
    multiprocessWal: item.multiprocessWal,
  };
}

// Applies one field change with its coupling: MVCC and multi-process WAL exclude each other, and
// turning encryption off resets the cipher and empties the key.
export function changeField<K extends keyof FormValues>(form: FormValues, field: K, value: FormValues[K]): FormValues {
  const next = { ...form, [field]: value };
  if (field === "mvcc" && value === true) next.multiprocessWal = false;
  if (field === "multiprocessWal" && value === true) next.mvcc = false;
  if (field === "encrypted" && value === false) {
    next.cipher = DEFAULT_CIPHER;
    next.key = "";
  }
  return next;
}

// Whether an edit may leave the key empty and keep the stored one.
export function mayKeepStoredKey(form: FormValues, editing: ConnectionItem | undefined): boolean {
  return (
    editing !== undefined &&
    editing.encryptionEnabled &&
    editing.hasKey &&
    form.encrypted &&
    form.cipher === (editing.cipher ?? DEFAULT_CIPHER)
  );
}

export function keyError(cipher: string, key: string, mayKeep: boolean): string | undefined {
  if (key === "") return mayKeep ? undefined : "Enter the key when enabling encryption or changing the cipher.";
  if (!/^[0-9a-fA-F]+$/.test(key)) return "Use hexadecimal characters only (0-9 and A-F).";
  const entry = CIPHERS.find((c) => c.value === cipher);
  if (!entry) return "Select a supported encryption cipher.";
  if (key.length !== entry.keyLength)
    return `${entry.label} requires exactly ${entry.keyLength} hexadecimal characters (${entry.keyLength / 2} bytes).`;
  return undefined;
}

export interface FormErrors {
  displayName?: string;
  location?: string;
  key?: string;
}

export function formErrors(form: FormValues, editing: ConnectionItem | undefined): FormErrors {
  const errors: FormErrors = {};
  if (form.displayName.trim().length < 2) errors.displayName = "Enter at least two characters.";
  if (!isValidLocalPath(form.location)) errors.location = PATH_ERROR;
  if (form.encrypted) {
    const error = keyError(form.cipher, form.key, mayKeepStoredKey(form, editing));
    if (error) errors.key = error;
  }
  return errors;
}

export type BuildResult = { ok: true; input: SaveConnectionInput } | { ok: false; error: string };

// The `input` record of the create, update and test commands. The key travels only when one was
// typed; editing sends null so the back end keeps (or, encryption off, removes) the stored key.
export function buildInput(form: FormValues, mode: "create" | "edit"): BuildResult {
  const location = form.location.trim();
  if (!isValidLocalPath(location)) return { ok: false, error: "A valid local database path is required." };
  const input: SaveConnectionInput = {
    display_name: form.displayName.trim(),
    provider: "local-file",
    local_path: location,
    database_name: lastPathSegment(location) ?? location,
    mvcc_enabled: form.mvcc,
    multiprocess_wal_enabled: form.multiprocessWal,
    encryption_enabled: form.encrypted,
    encryption_cipher: form.encrypted ? form.cipher : null,
  };
  if (form.encrypted && form.key !== "") input.encryption_key = form.key;
  else if (mode === "edit") input.encryption_key = null;
  return { ok: true, input };
}

export function resultCountText(count: number): string {
  return `${count} ${count === 1 ? "result" : "results"}`;
}

export function statusText(item: { status: ItemStatus; errorMessage?: string }): string {
  switch (item.status) {
    case "invalid":
      return item.errorMessage ?? "Connection needs attention";
    case "ready":
      return "Ready";
    case "unknown":
      return "Not validated";
    case "validating":
      return "Validating connection";
    default:
      return item.status;
  }
}
