// The workspace's list of open tabs and its active tab, changed only through these functions.
import type { SchemaDefinitionKind, WorkspaceQuery, WorkspaceTab, WorkspaceTable } from "./workspace-model";
import { definitionSubtitle } from "./workspace-model";

export interface TabState {
  tabs: WorkspaceTab[];
  activeId: string;
}

export const HEALTH_TAB_ID = "database-health";

export const tableTabId = (tableId: string) => `table-${tableId}`;
export const queryTabId = (queryId: string) => `query-${queryId}`;

export function tableTab(table: Pick<WorkspaceTable, "id" | "name" | "schema" | "objectType">): WorkspaceTab {
  const kind = (["table", "view", "materialized-view"].includes(table.objectType) ? table.objectType : "table") as SchemaDefinitionKind;
  return { id: tableTabId(table.id), kind: "table", title: table.name, subtitle: table.schema, schemaIconKind: kind, closeable: true };
}

export function queryTab(query: Pick<WorkspaceQuery, "id" | "title" | "schemaDefinitionKind"> & { mutationPreview?: boolean }): WorkspaceTab {
  const subtitle = query.schemaDefinitionKind
    ? definitionSubtitle(query.schemaDefinitionKind)
    : query.mutationPreview
      ? "Mutation Preview"
      : "SQL Query";
  return { id: queryTabId(query.id), kind: "sql", title: query.title, subtitle, schemaIconKind: query.schemaDefinitionKind, closeable: true };
}

export const healthTab = (): WorkspaceTab => ({
  id: HEALTH_TAB_ID,
  kind: "health",
  title: "Database Health",
  subtitle: "Current state and observations",
  closeable: true,
});

export function initialTabState(tabs: WorkspaceTab[], initialActiveTabId?: string): TabState {
  return { tabs: [...tabs], activeId: initialActiveTabId ?? tabs[0]?.id ?? "" };
}

/** The active tab: the one with the active id, else the first. */
export const activeTab = (state: TabState) => state.tabs.find((t) => t.id === state.activeId) ?? state.tabs[0];

/** Adds the tab at the end when absent, and activates it. */
export function openTab(state: TabState, tab: WorkspaceTab): TabState {
  const present = state.tabs.some((t) => t.id === tab.id);
  return { tabs: present ? state.tabs : [...state.tabs, tab], activeId: tab.id };
}

export const activateTab = (state: TabState, id: string): TabState =>
  state.tabs.some((t) => t.id === id) ? { ...state, activeId: id } : state;

/** Closing a tab: when it was active, the first remaining tab becomes active. */
export function closeTab(state: TabState, id: string): TabState {
  const tabs = state.tabs.filter((t) => t.id !== id);
  if (tabs.length === state.tabs.length) return state;
  const wasActive = activeTab(state)?.id === id;
  return { tabs, activeId: wasActive ? (tabs[0]?.id ?? "") : state.activeId };
}

/** A dropped table's tab goes; when it was active, the tab now at its place, else the one before. */
export function removeDroppedTab(state: TabState, id: string): TabState {
  const index = state.tabs.findIndex((t) => t.id === id);
  if (index < 0) return state;
  const tabs = state.tabs.filter((t) => t.id !== id);
  if (activeTab(state)?.id !== id) return { tabs, activeId: state.activeId };
  const next = tabs[index] ?? tabs[index - 1] ?? tabs[0];
  return { tabs, activeId: next?.id ?? "" };
}

/** A renamed table keeps its tab (and its place and activity) under the new name. */
export function renameTableTab(state: TabState, oldTableId: string, newName: string, newSchema: string | undefined): TabState {
  const oldId = tableTabId(oldTableId);
  const newId = tableTabId(newName);
  return {
    tabs: state.tabs.map((t) => (t.id === oldId ? { ...t, id: newId, title: newName, subtitle: newSchema ?? t.subtitle } : t)),
    activeId: state.activeId === oldId ? newId : state.activeId,
  };
}

/** Whether a key press is the close-tab shortcut (Control or Meta with W, no Alt, no Shift). */
export const isCloseTabShortcut = (e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">) =>
  e.key.toLowerCase() === "w" && (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey;

/** Arrow-key movement inside the tab strip, wrapping around; Home and End go to the ends. */
export function tabAfterKey(state: TabState, key: string): string | undefined {
  const n = state.tabs.length;
  if (n === 0) return undefined;
  const index = Math.max(0, state.tabs.findIndex((t) => t.id === activeTab(state)?.id));
  switch (key) {
    case "ArrowRight":
      return state.tabs[(index + 1) % n].id;
    case "ArrowLeft":
      return state.tabs[(index - 1 + n) % n].id;
    case "Home":
      return state.tabs[0].id;
    case "End":
      return state.tabs[n - 1].id;
    default:
      return undefined;
  }
}

/** How far the strip scrolls so that the active tab is fully visible (0 when it already is). */
export function stripScrollDelta(strip: { left: number; right: number }, tab: { left: number; right: number }, scrollLeft: number): number {
  if (tab.left < strip.left) return -Math.min(scrollLeft, strip.left - tab.left);
  if (tab.right > strip.right) return tab.right - strip.right;
  return 0;
}
