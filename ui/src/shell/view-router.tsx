// Picks the window's view from the page's query string, once. The connection manager, the view a
// start usually shows first, comes with the page's first script; the database window and the
// settings view are loaded when a window shows them, so the first screen waits for less script.
import { Match, Switch, lazy } from "solid-js";
import { BackendClient, closeWindow, openSettings } from "../lib/backend";
import { ConnectionsView } from "../views/connections-view";

const DatabaseWindowView = lazy(() =>
  import("../views/database-window-view").then((m) => ({ default: m.DatabaseWindowView })),
);
const SettingsView = lazy(() => import("../views/settings-view").then((m) => ({ default: m.SettingsView })));

export type ViewChoice =
  | { view: "settings" }
  | { view: "connections" }
  | { view: "database"; sessionId?: string; connectionId?: string };

function firstPresent(params: URLSearchParams, keys: string[]): string | undefined {
  for (const key of keys) {
    const value = params.get(key);
    if (value !== null) return value;
  }
  return undefined;
}

export function pickView(search: string): ViewChoice {
  const params = new URLSearchParams(search);
  switch (params.get("view")) {
    case "settings":
      return { view: "settings" };
    case "database":
      return {
        view: "database",
        sessionId: firstPresent(params, ["session", "session_id", "sessionId"]),
        connectionId: firstPresent(params, ["connection_id", "connectionId", "connection"]),
      };
    default:
      return { view: "connections" };
  }
}

export function ViewRouter() {
  const choice = pickView(window.location.search);
  return (
    <div class="h-full" data-view={choice.view}>
      <Switch>
        <Match when={choice.view === "settings"}>
          <SettingsView />
        </Match>
        <Match when={choice.view === "database" && choice}>
          {(c) => {
            const db = c() as Extract<ViewChoice, { view: "database" }>;
            return <DatabaseWindowView sessionId={db.sessionId} connectionId={db.connectionId} />;
          }}
        </Match>
        <Match when={choice.view === "connections"}>
          <ConnectionsView
            client={BackendClient}
            onOpenSettings={() => void openSettings().catch(() => undefined)}
            onCloseWindow={() => closeWindow()}
          />
        </Match>
      </Switch>
    </div>
  );
}
