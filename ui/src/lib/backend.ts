// The front end's one client for the back end's commands, plus the shared operations every view
// uses: event subscription, the error-message rule, the window actions and small query helpers.
import * as ipc from "./ipc";
import type { BackendCommandError } from "./wire/error";

export type ThemeMode = "system" | "light" | "dark";

export interface AppSettingsDto {
  theme: ThemeMode;
  language: string;
  zoom_percent: number;
}

export interface AppInfoDto {
  product_name: string;
  version: string;
  identifier: string;
  release_date: string | null;
  build_metadata: string | null;
}

export type UpdateState =
  | "unavailable"
  | "current"
  | "available"
  | "downloading"
  | "downloaded"
  | "installing"
  | "failed"
  | "restart-required";

export interface UpdateStatusDto {
  state: UpdateState;
  current_version: string;
  available_version: string | null;
  notes: string | null;
  pub_date: string | null;
  content_length: number | null;
  downloaded_bytes: number | null;
  progress_percent: number | null;
  message: string | null;
}

export interface UpdateInstallResult {
  state: "unavailable" | "installing" | "failed" | "restart-required";
  version: string | null;
  message: string | null;
  notes: string | null;
  pub_date: string | null;
}

export interface WindowZoomResult {
  window_label: string;
  zoom_percent: number;
  applied: boolean;
  applied_window_labels: string[];
}

export interface WindowResult {
  label: string;
  focused_existing: boolean;
}

export type { BackendCommandError } from "./wire/error";

// Saved connections (local database files of the embedded engine). The records never carry a key.
export interface SavedConnectionDto {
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
  validation_status: "unknown" | "valid" | "invalid" | string;
  validation_error: string | null;
  last_opened_at: string | null;
}

export interface SaveConnectionInput {
  display_name: string;
  provider: "local-file";
  local_path: string;
  database_name: string;
  mvcc_enabled: boolean;
  multiprocess_wal_enabled: boolean;
  encryption_enabled: boolean;
  encryption_cipher: string | null;
  encryption_key?: string | null;
}

export interface ConnectionFailure {
  code: string;
  message: string;
}

export interface ValidateConnectionResult {
  connection: SavedConnectionDto;
  status: string;
  failure: ConnectionFailure | null;
}

export interface ValidateConnectionInputResult {
  status: string;
  failure: ConnectionFailure | null;
}

export interface OpenSavedConnectionResult {
  connection: SavedConnectionDto;
  [other: string]: unknown;
}

export type SettingsTarget = "update";

export const SHELL_UNAVAILABLE_CODE = "shell-unavailable";

export function shellUnavailableError(): BackendCommandError {
  return {
    code: SHELL_UNAVAILABLE_CODE,
    message: "The backend cannot be reached because this page is not running inside the Vel Dorn desktop shell.",
  };
}

export const isInsideShell = ipc.isInsideShell;

// Calls a command with one object of arguments; absent (undefined) values are left out.
export function invokeCommand<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!ipc.isInsideShell()) return Promise.reject(shellUnavailableError());
  const clean: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) clean[key] = value;
  return ipc.invoke<T>(command, clean);
}

export const BackendClient = {
  getSettings: () => invokeCommand<AppSettingsDto>("get_settings"),
  setTheme: (theme: ThemeMode) => invokeCommand<AppSettingsDto>("set_theme", { theme }),
  setLanguage: (language: string) => invokeCommand<AppSettingsDto>("set_language", { language }),
  setWindowZoom: (windowLabel: string, zoomPercent: number) =>
    invokeCommand<WindowZoomResult>("set_window_zoom", { windowLabel, zoomPercent }),
  getAppInfo: () => invokeCommand<AppInfoDto>("get_app_info"),
  getUpdateStatus: () => invokeCommand<UpdateStatusDto>("get_update_status"),
  checkForUpdate: () => invokeCommand<UpdateStatusDto>("check_for_update"),
  downloadUpdate: () => invokeCommand<UpdateStatusDto>("download_update"),
  installUpdate: () => invokeCommand<UpdateInstallResult>("install_update"),
  takeSettingsWindowTarget: async (): Promise<SettingsTarget | null> => {
    const target = await invokeCommand<unknown>("take_settings_window_target");
    return target === "update" ? "update" : null;
  },
  listConnections: () => invokeCommand<SavedConnectionDto[]>("list_connections"),
  searchConnections: (query: string) => invokeCommand<SavedConnectionDto[]>("search_connections", { query }),
  createConnection: (input: SaveConnectionInput) => invokeCommand<SavedConnectionDto>("create_connection", { input }),
  updateConnection: (id: string, input: SaveConnectionInput) =>
    invokeCommand<SavedConnectionDto>("update_connection", { id, input }),
  deleteConnection: (id: string) => invokeCommand<{ deleted: boolean }>("delete_connection", { id }),
  validateConnection: (id: string) => invokeCommand<ValidateConnectionResult>("validate_connection", { id }),
  validateConnectionInput: (input: SaveConnectionInput, id?: string) =>
    invokeCommand<ValidateConnectionInputResult>("validate_connection_input", { id, input }),
  openSavedConnection: (id: string) => invokeCommand<OpenSavedConnectionResult>("open_saved_connection", { id }),
};
export type BackendClient = typeof BackendClient;

// The label the desktop shell gave this window; "settings" outside the shell.
export function currentWindowLabel(): string {
  return ipc.currentWindowLabel() ?? "settings";
}

export async function subscribe<T>(event: string, handler: (event: ipc.ShellEvent<T>) => void): Promise<() => void> {
  if (!ipc.isInsideShell()) throw shellUnavailableError();
  return ipc.listen<T>(event, handler);
}

export async function openSettings(target?: SettingsTarget): Promise<WindowResult | false> {
  if (!ipc.isInsideShell()) return false;
  return invokeCommand<WindowResult>("open_settings_window", target === undefined ? {} : { target });
}

export async function closeWindow(): Promise<void> {
  if (!ipc.isInsideShell()) return;
  await ipc.closeCurrentWindow();
}

export async function openExternalLink(url: string): Promise<boolean> {
  if (!ipc.isInsideShell()) {
    window.open(url, "_blank", "noopener,noreferrer");
    return false;
  }
  const opener = await import("./opener");
  await opener.openUrl(url);
  return true;
}

export function errorMessage(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "object" && failure !== null && typeof (failure as { message?: unknown }).message === "string")
    return (failure as { message: string }).message;
  return "The backend command failed.";
}

export function settingsTargetFromQuery(search: string): SettingsTarget | null {
  return new URLSearchParams(search).get("target") === "update" ? "update" : null;
}

export function updateNeedsAttention(status: UpdateStatusDto | null | undefined): boolean {
  if (!status) return false;
  return status.state === "available" || status.state === "downloaded" || status.state === "restart-required";
}
