// What the settings window shows, as pure functions: the update row by state, the version line and
// the zoom steps.
import type { AppInfoDto, UpdateInstallResult, UpdateStatusDto } from "../../lib/backend";

export const ZOOM_MIN = 75;
export const ZOOM_MAX = 150;
export const ZOOM_STEP = 10;

export const zoomDown = (current: number) => Math.max(ZOOM_MIN, current - ZOOM_STEP);
export const zoomUp = (current: number) => Math.min(ZOOM_MAX, current + ZOOM_STEP);
export const canZoomDown = (current: number) => current > ZOOM_MIN;
export const canZoomUp = (current: number) => current < ZOOM_MAX;

export type RowState =
  | "checking"
  | "available"
  | "downloading"
  | "downloaded"
  | "installing"
  | "restart-required"
  | "current"
  | "unavailable"
  | "error";

export function rowStateOf(state: UpdateStatusDto["state"] | UpdateInstallResult["state"] | string): RowState {
  switch (state) {
    case "failed":
      return "error";
    case "available":
    case "downloading":
    case "downloaded":
    case "installing":
    case "restart-required":
    case "current":
    case "unavailable":
      return state;
    default:
      return "error";
  }
}

export type RowIcon = "spinner" | "refresh" | "check" | "alert";
export type RowAction = "none" | "download" | "install" | "check";

export interface UpdateRowView {
  icon: RowIcon;
  title: string;
  description: string;
  button: string;
  enabled: boolean;
  action: RowAction;
  variant: "outline" | "secondary";
  buttonIcon: "spinner" | "refresh";
}

export function updateRow(state: RowState, availableVersion: string | null | undefined, message: string | null | undefined): UpdateRowView {
  const v = availableVersion ? availableVersion : undefined;
  const base = (icon: RowIcon, title: string, description: string, button: string, action: RowAction): UpdateRowView => ({
    icon,
    title,
    description,
    button,
    enabled: action !== "none",
    action,
    variant: state === "available" || state === "downloaded" || state === "error" ? "outline" : "secondary",
    buttonIcon: state === "downloading" || state === "installing" ? "spinner" : "refresh",
  });
  switch (state) {
    case "checking":
      return base("spinner", "Checking for updates", "Vel Dorn is checking the update service.", "Checking", "none");
    case "available":
      return base(
        "refresh",
        "Update available",
        v ? `Vel Dorn ${v} is available to download.` : "A Vel Dorn update is available to download.",
        "Download Update",
        "download",
      );
    case "downloading":
      return base(
        "spinner",
        "Downloading update",
        v ? `Downloading Vel Dorn ${v}.` : "Downloading the latest Vel Dorn update.",
        "Downloading",
        "none",
      );
    case "downloaded":
      return base(
        "refresh",
        "Update ready to apply",
        v ? `Vel Dorn ${v} is downloaded and waiting.` : "The latest Vel Dorn update is downloaded and waiting.",
        "Apply Update",
        "install",
      );
    case "installing":
      return base("spinner", "Installing update", "The current database windows stay open until restart is required.", "Installing", "none");
    case "restart-required":
      return base("check", "Restart required", "The update is ready. Restart Vel Dorn when you are ready to relaunch.", "Restart Required", "none");
    case "current":
      return base("check", "Vel Dorn is up to date", "No update is available for this build.", "Check Again", "check");
    case "unavailable":
      return base("alert", "Updates unavailable", message || "Vel Dorn updates are not configured for this build.", "Check Again", "check");
    case "error":
      return base("alert", "Update failed", message || "The updater could not complete the requested action.", "Check Again", "check");
  }
}

export interface BuildInfo {
  version: string;
  release: string;
  unavailable: boolean;
}

export function buildInfo(info: Pick<AppInfoDto, "version" | "release_date" | "build_metadata">): BuildInfo {
  const version = info.version.startsWith("v") ? info.version : `v${info.version}`;
  const unavailable = info.release_date === null && info.build_metadata === null;
  return {
    version,
    release: info.release_date ?? info.build_metadata ?? "Build metadata unavailable",
    unavailable,
  };
}

export function languageLabel(code: string): string {
  return code === "en" ? "English" : code;
}

// The small line under the update row: publication date and notes, those present, date first.
export function updateDetailLine(status: Pick<UpdateStatusDto, "pub_date" | "notes"> | undefined): string | undefined {
  if (!status) return undefined;
  const parts = [status.pub_date, status.notes].filter((p): p is string => typeof p === "string" && p !== "");
  return parts.length > 0 ? parts.join(" · ") : undefined;
}
