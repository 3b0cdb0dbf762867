// The root of a database window: turns the session id in the URL into a ready workspace (asking
// for the window's bootstrap, recovering a fresh session for the same saved connection when the old
// one is gone), closes the session when the page goes away, forwards the back end's suspend and
// resume of the window's media work, and keeps the update status for the sidebar.
import { Match, Show, Switch, createEffect, createSignal, on, onCleanup } from "solid-js";
import { Alert, AlertDescription, AlertTitle } from "../components/ui/alert";
import { Button } from "../components/ui/button";
import { Spinner } from "../components/ui/spinner";
import { BackendClient, closeWindow, errorMessage, subscribe, type SettingsTarget, type UpdateStatusDto } from "../lib/backend";
import { createDatabaseClient, type DatabaseClient } from "./database/client";
import { Workspace, type BlobMediaWindowLifecycle, type WindowActions } from "./database/workspace";
import type { MediaEffects } from "./database/media/effects";
import { buildWorkspaceModel, type DatabaseWindowBootstrap, type WorkspaceModel } from "./database/workspace-model";

export const RECOVERY_DEADLINE_MS = 5000;
export const RECOVERY_INTERVAL_MS = 300;

type Listen = <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;

const shellListen: Listen = (event, handler) => subscribe(event, (e) => handler(e.payload as never));

export interface DatabaseWindowViewProps {
  sessionId?: string;
  connectionId?: string;
  api?: DatabaseClient;
  updateApi?: { getUpdateStatus: () => Promise<UpdateStatusDto> };
  listenToUpdateStatus?: Listen;
  listenToBlobMediaWindowLifecycle?: Listen;
  windowActions?: WindowActions;
  mediaEffects?: MediaEffects;
  className?: string;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

type Load = { status: "loading" | "ready" | "error"; model?: WorkspaceModel; error?: string };

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function contextLabel(sessionId: string | undefined, connectionId: string | undefined): string {
  if (connectionId) return `Connection ${connectionId}`;
  if (sessionId) return `Session ${sessionId}`;
  return "Database session";
}

/** The page URL with the new session and connection ids, everything else kept. */
export function urlWithSession(href: string, sessionId: string, connectionId: string): string {
  const url = new URL(href);
  url.searchParams.set("session", sessionId);
  url.searchParams.set("connection_id", connectionId);
  return url.toString();
}

export function DatabaseWindowView(props: DatabaseWindowViewProps) {
  const api = () => props.api ?? defaultClient();
  const listenLifecycle = () => props.listenToBlobMediaWindowLifecycle ?? shellListen;
  const listenUpdate = () => props.listenToUpdateStatus ?? shellListen;
  const windowActions = (): WindowActions => props.windowActions ?? { closeCurrentWindow: () => closeWindow() };
  const sleep = (ms: number) => (props.sleep ?? wait)(ms);
  const now = () => (props.now ?? Date.now)();

  const [load, setLoad] = createSignal<Load>({ status: "loading" });
  const [sessionId, setSessionId] = createSignal((props.sessionId ?? "").trim());
  const [lifecycle, setLifecycle] = createSignal<BlobMediaWindowLifecycle>({ active: true, generation: 0 });
  const [updateStatus, setUpdateStatus] = createSignal<UpdateStatusDto | null>(null);
  const [retries, setRetries] = createSignal(0);
  let closeRequested = false;
  let switchedTo = "";

  createEffect(
    on(
      () => props.sessionId,
      (id) => {
        setSessionId((id ?? "").trim());
        closeRequested = false;
      },
      { defer: true },
    ),
  );

  const recover = async (connectionId: string, firstError: unknown, cancelled: () => boolean) => {
    const deadline = now() + RECOVERY_DEADLINE_MS;
    let last = firstError;
    while (now() <= deadline && !cancelled()) {
      try {
        return await api().recoverDatabaseWindowSession(connectionId);
      } catch (failure) {
        last = failure;
        await sleep(RECOVERY_INTERVAL_MS);
      }
    }
    throw last;
  };

  // Hydration: again whenever the session id, the connection id or the client change, and on Retry.
  createEffect(
    on(
      () => [sessionId(), props.connectionId, api(), retries()] as const,
      ([id, connectionId, client]) => {
        let cancelled = false;
        onCleanup(() => (cancelled = true));
        if (id === "") {
          setLoad({ status: "error", error: "This database window is missing its session id." });
          return;
        }
        // The run that follows our own switch to a recovered session's id changes nothing.
        if (switchedTo === id) {
          switchedTo = "";
          return;
        }
        setLoad({ status: "loading" });
        void (async () => {
          try {
            let bootstrap: DatabaseWindowBootstrap;
            try {
              bootstrap = await client.hydrateDatabaseWindow(id);
            } catch (failure) {
              const notFound = typeof failure === "object" && failure !== null && (failure as { code?: unknown }).code === "not-found";
              if (!connectionId || !notFound) throw failure;
              bootstrap = await recover(connectionId, failure, () => cancelled);
            }
            if (cancelled) return;
            const saved = await client.listSavedSqlQueries(bootstrap.connection.id);
            if (cancelled) return;
            const model = buildWorkspaceModel(bootstrap, saved);
            const newId = bootstrap.session.session_id;
            try {
              window.history.replaceState(window.history.state, "", urlWithSession(window.location.href, newId, bootstrap.connection.id));
            } catch {
              // a page whose URL cannot be rewritten keeps its old one
            }
            setLoad({ status: "ready", model });
            if (newId !== id) {
              switchedTo = newId;
              setSessionId(newId);
            }
          } catch (failure) {
            if (!cancelled) setLoad({ status: "error", error: errorMessage(failure) });
          }
        })();
      },
    ),
  );

  // The window's media work is suspended and resumed by the back end; only this session's events count.
  createEffect(
    on(sessionId, (id) => {
      setLifecycle({ active: true, generation: 0 });
      if (id === "") return;
      let cancelled = false;
      const stops: Array<() => void> = [];
      const handle = (active: boolean) => (payload: { session_id?: string } | null) => {
        if ((payload?.session_id ?? "").trim() !== id) return;
        setLifecycle((l) => ({ active, generation: l.generation + 1 }));
      };
      const add = (event: string, active: boolean) =>
        listenLifecycle()(event, handle(active)).then(
          (stop) => (cancelled ? stop() : stops.push(stop)),
          () => undefined,
        );
      void add("blob-media-window-suspended", false).then(() => add("blob-media-window-resumed", true));
      onCleanup(() => {
        cancelled = true;
        for (const stop of stops.splice(0)) stop();
      });
    }),
  );

  // Update status: an event that arrives before the first answer wins over it.
  {
    let cancelled = false;
    let stop: (() => void) | undefined;
    let events = 0;
    void listenUpdate()<UpdateStatusDto>("update-status-changed", (payload) => {
      events++;
      setUpdateStatus(payload);
    })
      .then(
        (s) => (cancelled ? s() : (stop = s)),
        () => undefined,
      )
      .then(() => {
        const seen = events;
        return (props.updateApi ?? BackendClient).getUpdateStatus().then(
          (status) => !cancelled && events === seen && setUpdateStatus(status),
          () => undefined,
        );
      });
    onCleanup(() => {
      cancelled = true;
      stop?.();
    });
  }

  // The page closes its session itself when it is hidden or unloaded.
  const closeSession = () => {
    const id = sessionId();
    if (id === "" || closeRequested) return;
    closeRequested = true;
    api()
      .closeDatabaseSession(id)
      .catch(() => {
        closeRequested = false;
      });
  };
  window.addEventListener("pagehide", closeSession);
  window.addEventListener("beforeunload", closeSession);
  onCleanup(() => {
    window.removeEventListener("pagehide", closeSession);
    window.removeEventListener("beforeunload", closeSession);
  });

  const openConnectionManager = () => void api().openConnectionManagerWindow().catch(() => undefined);
  const openSettings = (target?: SettingsTarget) => void api().openSettingsWindow(target).catch(() => undefined);

  return (
    <div class={`h-full ${props.className ?? ""}`} data-slot="database-window">
      <Switch>
        <Match when={load().status === "ready" && load().model}>
          {(model) => (
            <Workspace
              model={model()}
              sessionId={sessionId()}
              api={api()}
              updateStatus={updateStatus()}
              windowActions={windowActions()}
              blobMediaWindowLifecycle={lifecycle()}
              mediaEffects={props.mediaEffects}
              onOpenConnectionManager={openConnectionManager}
              onOpenSettings={openSettings}
            />
          )}
        </Match>
        <Match when={true}>
          <section aria-label="Database session status" aria-busy={load().status === "loading" ? "true" : "false"} class="flex h-full items-center justify-center p-6">
            <Show
              when={load().status === "error"}
              fallback={
                <p role="status" class="flex items-center gap-2 text-sm text-muted-foreground">
                  <Spinner />
                  Loading {contextLabel(props.sessionId?.trim(), props.connectionId)}...
                </p>
              }
            >
              <Alert variant="destructive" class="max-w-md">
                <AlertTitle>Database session unavailable</AlertTitle>
                <AlertDescription>
                  <span data-testid="database-session-error">{load().error}</span>
                  <div class="mt-2 flex gap-2">
                    <Button size="sm" variant="outline" onClick={() => sessionId() !== "" && setRetries((n) => n + 1)}>
                      Retry
                    </Button>
                    <Button size="sm" variant="outline" onClick={openConnectionManager}>
                      Open Connections
                    </Button>
                  </div>
                </AlertDescription>
              </Alert>
            </Show>
          </section>
        </Match>
      </Switch>
    </div>
  );
}

let sharedClient: DatabaseClient | undefined;
function defaultClient(): DatabaseClient {
  sharedClient ??= createDatabaseClient();
  return sharedClient;
}
