// The settings window's state and actions: theme, language and zoom (stored and propagated by the
// back end), the update row and the "update" target that other windows can ask for.
import { batch, createSignal, onCleanup } from "solid-js";
import {
  errorMessage,
  type BackendClient,
  type SettingsTarget,
  type ThemeMode,
  type UpdateStatusDto,
} from "../../lib/backend";
import type { ShellEvent } from "../../lib/ipc";
import { buildInfo, rowStateOf, zoomDown, zoomUp, type RowState } from "./model";

export type SettingsClient = Pick<
  BackendClient,
  | "getSettings"
  | "getAppInfo"
  | "setTheme"
  | "setLanguage"
  | "setWindowZoom"
  | "getUpdateStatus"
  | "checkForUpdate"
  | "downloadUpdate"
  | "installUpdate"
  | "takeSettingsWindowTarget"
>;

export const DOWNLOAD_POLL_MS = 250;

export interface SettingsControllerOptions {
  client: SettingsClient;
  setThemeMode: (mode: ThemeMode) => void;
  subscribe: <T>(event: string, handler: (event: ShellEvent<T>) => void) => Promise<() => void>;
  windowLabel: () => string;
  initialTarget: SettingsTarget | null;
}

export function createSettingsController(options: SettingsControllerOptions) {
  const { client } = options;
  const [language, setLanguageShown] = createSignal("en");
  const [zoom, setZoom] = createSignal(100);
  const [version, setVersion] = createSignal("");
  const [release, setRelease] = createSignal("");
  const [buildUnavailable, setBuildUnavailable] = createSignal(true);
  const [rowState, setRowState] = createSignal<RowState>("checking");
  const [updateMessage, setUpdateMessage] = createSignal<string | undefined>();
  const [currentStatus, setCurrentStatus] = createSignal<UpdateStatusDto>();
  const [target, setTarget] = createSignal<SettingsTarget | null>(options.initialTarget);
  const [targetRequests, setTargetRequests] = createSignal(0);
  const [loadError, setLoadError] = createSignal<string>();
  const [appearanceError, setAppearanceError] = createSignal<string>();
  const [languageError, setLanguageError] = createSignal<string>();
  const [zoomError, setZoomError] = createSignal<string>();

  let closed = false;
  const stops: Array<() => void> = [];
  let stopPolling: (() => void) | undefined;
  onCleanup(() => {
    closed = true;
    for (const stop of stops.splice(0)) stop();
    stopPolling?.();
  });

  const takeOver = (status: UpdateStatusDto) =>
    batch(() => {
      setCurrentStatus(status);
      setRowState(rowStateOf(status.state));
      setUpdateMessage(status.message ?? undefined);
    });

  const fail = (failure: unknown) =>
    batch(() => {
      setRowState("error");
      setUpdateMessage(errorMessage(failure));
    });

  const check = async () => {
    batch(() => {
      setRowState("checking");
      setUpdateMessage(undefined);
    });
    try {
      takeOver(await client.checkForUpdate());
    } catch (failure) {
      fail(failure);
    }
  };

  const download = async () => {
    batch(() => {
      setRowState("downloading");
      setUpdateMessage(undefined);
    });
    let polling = true;
    const timer = setInterval(() => {
      void client.getUpdateStatus().then(
        (status) => {
          if (polling) takeOver(status);
        },
        () => undefined,
      );
    }, DOWNLOAD_POLL_MS);
    stopPolling = () => {
      polling = false;
      clearInterval(timer);
    };
    try {
      const status = await client.downloadUpdate();
      stopPolling();
      takeOver(status);
    } catch (failure) {
      stopPolling();
      fail(failure);
    } finally {
      stopPolling = undefined;
    }
  };

  const install = async () => {
    batch(() => {
      setRowState("installing");
      setUpdateMessage(undefined);
    });
    try {
      const result = await client.installUpdate();
      batch(() => {
        setRowState(rowStateOf(result.state));
        setUpdateMessage(result.message ?? undefined);
        const current = currentStatus();
        if (current) {
          setCurrentStatus({
            ...current,
            state: result.state,
            message: result.message,
            available_version: result.version ?? current.available_version,
            notes: result.notes ?? current.notes,
            pub_date: result.pub_date ?? current.pub_date,
          });
        }
      });
    } catch (failure) {
      fail(failure);
    }
  };

  const runUpdateAction = (action: "none" | "download" | "install" | "check") => {
    if (action === "download") return download();
    if (action === "install") return install();
    if (action === "check") return check();
    return Promise.resolve();
  };

  const chooseTheme = async (theme: ThemeMode) => {
    setAppearanceError(undefined);
    options.setThemeMode(theme);
    try {
      const settings = await client.setTheme(theme);
      batch(() => {
        options.setThemeMode(settings.theme);
        setLanguageShown(settings.language);
      });
    } catch (failure) {
      setAppearanceError(errorMessage(failure));
    }
  };

  const chooseLanguage = async (code: string) => {
    setLanguageError(undefined);
    try {
      setLanguageShown((await client.setLanguage(code)).language);
    } catch (failure) {
      setLanguageError(errorMessage(failure));
    }
  };

  const applyZoom = async (percent: number) => {
    batch(() => {
      setZoomError(undefined);
      setZoom(percent);
    });
    try {
      setZoom((await client.setWindowZoom(options.windowLabel(), percent)).zoom_percent);
    } catch (failure) {
      setZoomError(errorMessage(failure));
    }
  };
  const decreaseZoom = () => applyZoom(zoomDown(zoom()));
  const increaseZoom = () => applyZoom(zoomUp(zoom()));

  const requestTarget = () =>
    batch(() => {
      setTarget("update");
      setTargetRequests(targetRequests() + 1);
    });

  const keep = (stop: () => void) => {
    if (closed) stop();
    else stops.push(stop);
  };

  const start = async () => {
    const events = (async () => {
      try {
        keep(await options.subscribe<UpdateStatusDto>("update-status-changed", (e) => takeOver(e.payload)));
      } catch {
        // best effort
      }
      try {
        keep(
          await options.subscribe<{ target?: unknown }>("settings-target-requested", (e) => {
            if (e.payload?.target !== "update") return;
            requestTarget();
            void client.takeSettingsWindowTarget().catch(() => undefined);
          }),
        );
      } catch {
        // best effort
      }
      try {
        if ((await client.takeSettingsWindowTarget()) === "update" && !closed) requestTarget();
      } catch {
        // best effort
      }
    })();

    setLoadError(undefined);
    try {
      const [settings, info] = await Promise.all([client.getSettings(), client.getAppInfo()]);
      if (!closed) {
        const build = buildInfo(info);
        batch(() => {
          options.setThemeMode(settings.theme);
          setLanguageShown(settings.language);
          setZoom(settings.zoom_percent);
          setVersion(build.version);
          setRelease(build.release);
          setBuildUnavailable(build.unavailable);
        });
      }
    } catch (failure) {
      setLoadError(errorMessage(failure));
    }
    let status: UpdateStatusDto | undefined;
    try {
      status = await client.getUpdateStatus();
      takeOver(status);
    } catch {
      status = undefined;
    }
    if (!status || !["downloaded", "installing", "restart-required"].includes(status.state)) await check();
    await events;
  };

  return {
    language,
    zoom,
    version,
    release,
    buildUnavailable,
    rowState,
    updateMessage,
    currentStatus,
    target,
    targetRequests,
    loadError,
    appearanceError,
    languageError,
    zoomError,
    start,
    check,
    download,
    install,
    runUpdateAction,
    chooseTheme,
    chooseLanguage,
    decreaseZoom,
    increaseZoom,
  };
}

export type SettingsController = ReturnType<typeof createSettingsController>;
