// Everything a ready database window shows: the schema sidebar and, beside it, the strip of open
// tabs over the active tab's content. The workspace owns the tabs, every table tab's state, the live
// schema, health sampling and the handling of the window's media suspend and resume; the views below
// it are given state and callbacks.
import X from "lucide-solid/icons/x";
import { For, Match, Show, Switch, createEffect, createMemo, createSignal, on, onCleanup, onMount, untrack } from "solid-js";
import { createStore, produce, reconcile } from "solid-js/store";
import { Button } from "../../components/ui/button";
import { SchemaObjectIcon } from "../../components/ui/schema-icon";
import { cn } from "../../components/ui/utils";
import { errorMessage, type SettingsTarget, type UpdateStatusDto } from "../../lib/backend";
import type { BlobDownloadResult, BlobPreviewResult, RowIdentityValue, SchemaDto, TableRef, TableSort } from "../../lib/wire";
import type { DatabaseClient } from "./client";
import { SchemaDefinitionTab } from "./schema-definition-tab";
import { SchemaSidebar, type ClipboardWriter, type CreateQueryOptions } from "./schema-sidebar";
import { SqlEditor } from "./sql-editor";
import type { ResultStatus } from "./sql-editor-model";
import {
  activateTab,
  activeTab,
  closeTab,
  initialTabState,
  isCloseTabShortcut,
  openTab,
  queryTab,
  removeDroppedTab,
  renameTableTab,
  stripScrollDelta,
  tabAfterKey,
  tableTab,
  tableTabId,
  type TabState,
} from "./tab-state";
import { elementWithData } from "./grid-model";
import { parseTableFilter } from "./table-filter";
import { TableTabView, freshTableState, isMediaCapable, type TableTabState } from "./table-tab";
import {
  newQueryText,
  schemaObjectsFromSchema,
  tablesFromSchema,
  type WorkspaceModel,
  type WorkspaceQuery,
  type WorkspaceTable,
} from "./workspace-model";

export interface BlobMediaWindowLifecycle {
  active: boolean;
  generation: number;
}

export interface WindowActions {
  closeCurrentWindow: () => void | Promise<void>;
}

export interface WorkspaceProps {
  model: WorkspaceModel;
  initialActiveTabId?: string;
  initialSearchQuery?: string;
  initialRenamingQueryId?: string;
  sessionId?: string;
  api?: DatabaseClient;
  updateStatus?: UpdateStatusDto | null;
  tablePageSize?: number;
  windowActions?: WindowActions;
  clipboardWriter?: ClipboardWriter;
  blobMediaWindowLifecycle?: BlobMediaWindowLifecycle;
  onOpenConnectionManager?: () => void;
  onOpenSettings?: (target?: SettingsTarget) => void;
}

export const FILTER_DEBOUNCE_MS = 350;
export const HEALTH_SAMPLE_MS = 60_000;

interface SqlTabState {
  text: string;
  executing: boolean;
  error?: string;
  columns: Array<{ name: string; dataType?: string | null }>;
  rows: unknown[][];
  status?: ResultStatus;
  writeResult?: { resultKind: string; affectedRowCount?: number | null; elapsedMs?: number | null } | null;
  shown: boolean;
}

export function Workspace(props: WorkspaceProps) {
  const available = () => Boolean(props.sessionId && props.api);
  const pageSize = () => props.tablePageSize ?? 100;

  const [tables, setTables] = createSignal<WorkspaceTable[]>(props.model.tables);
  const [schemaObjects, setSchemaObjects] = createSignal(props.model.schemaObjects);
  const [schemaLoading, setSchemaLoading] = createSignal(false);
  const [schemaError, setSchemaError] = createSignal<string | undefined>();
  const [queries, setQueries] = createSignal<WorkspaceQuery[]>(props.model.queries);
  const [nextQueryNumber, setNextQueryNumber] = createSignal(props.model.queries.length + 1);
  const [tabs, setTabs] = createSignal<TabState>(initialTabState(props.model.tabs, props.initialActiveTabId));
  const [tableStates, setTableStates] = createStore<Record<string, TableTabState>>({});
  const [selectedCells, setSelectedCells] = createStore<Record<string, string | undefined>>({});
  const [sqlStates, setSqlStates] = createStore<Record<string, SqlTabState>>({});
  const generations = new Map<string, number>();
  const filterTimers = new Map<string, ReturnType<typeof setTimeout>>();
  let lastLifecycleGeneration = 0;

  // A new model (new session, schema or tabs from the root) starts the workspace over.
  createEffect(
    on(
      () => [props.model, props.sessionId] as const,
      ([model]) => {
        setTables(model.tables);
        setSchemaObjects(model.schemaObjects);
        setQueries(model.queries);
        setNextQueryNumber(model.queries.length + 1);
        setTabs(initialTabState(model.tabs, props.initialActiveTabId));
        setTableStates(reconcile({}));
        setSelectedCells(reconcile({}));
        setSqlStates(reconcile({}));
        generations.clear();
        for (const t of filterTimers.values()) clearTimeout(t);
        filterTimers.clear();
        lastLifecycleGeneration = 0;
      },
      { defer: true },
    ),
  );

  const applySchema = (schema: SchemaDto) => {
    setTables(tablesFromSchema(schema));
    setSchemaObjects(schemaObjectsFromSchema(schema));
  };

  const refreshSchema = async () => {
    if (!available()) return;
    setSchemaLoading(true);
    setSchemaError(undefined);
    try {
      applySchema(await props.api!.listSchema(props.sessionId!));
    } catch (failure) {
      setSchemaError(errorMessage(failure));
    } finally {
      setSchemaLoading(false);
    }
  };
  onMount(() => void refreshSchema());

  const current = () => activeTab(tabs());
  const activeTableId = () => {
    const tab = current();
    return tab?.kind === "table" ? tables().find((t) => tableTabId(t.id) === tab.id)?.id : undefined;
  };
  const activeQueryId = () => {
    const tab = current();
    return tab?.kind === "sql" ? queries().find((q) => `query-${q.id}` === tab.id)?.id : undefined;
  };

  // --- Table loads ------------------------------------------------------------------------------

  const loadTable = async (tabId: string, table: WorkspaceTable | TableRef & { id?: string }, overrides: Partial<TableTabState> = {}) => {
    if (!available()) return;
    setSelectedCells(tabId, undefined);
    const old = untrack(() => tableStates[tabId]);
    const ref: TableRef = { schema: ("schema" in table && table.schema) || "main", name: table.name };
    const generation = (generations.get(tabId) ?? old?.loadGeneration ?? 0) + 1;
    generations.set(tabId, generation);
    const base = old ?? freshTableState("id" in table && table.id ? table.id : table.name, ref);
    const next: TableTabState = {
      ...base,
      ...overrides,
      table: ref,
      loading: true,
      loadError: undefined,
      filterError: undefined,
      selectedRowIds: overrides.selectedRowIds ?? [],
      loadGeneration: generation,
    };
    const parsed = parseTableFilter(next.filterText);
    if (!parsed.ok) {
      setTableStates(tabId, { ...next, loading: false, filterError: parsed.error });
      return;
    }
    setTableStates(tabId, next);
    const sessionId = props.sessionId!;
    const stillCurrent = () => generations.get(tabId) === generation && props.sessionId === sessionId;
    try {
      const metadata = await props.api!.getTableMetadata(sessionId, ref);
      const [page, preferences] = await Promise.all([
        props.api!.getTablePage({
          sessionId,
          table: ref,
          filter: parsed.filter,
          sort: next.sort,
          page: next.page,
          pageSize: pageSize(),
          visibleColumns: next.visibleColumns,
        }),
        isMediaCapable(metadata)
          ? props.api!.listBlobMediaPreferences({ sessionId, table: ref }).then(
              (r) => ({ ok: true as const, value: r }),
              (e) => ({ ok: false as const, error: errorMessage(e) }),
            )
          : Promise.resolve(undefined),
      ]);
      if (!stillCurrent()) return;
      const names = new Set(metadata.columns.filter((c) => !c.hidden).map((c) => c.name));
      setTableStates(
        tabId,
        produce((s) => {
          s.loading = false;
          s.metadata = metadata;
          s.pageResult = page;
          s.columnSizing = Object.fromEntries(Object.entries(s.columnSizing).filter(([k]) => names.has(k)));
          if (preferences?.ok) s.mediaPreferences = mediaPreferencesFrom(preferences.value);
          if (preferences && !preferences.ok) s.mediaPreferenceErrors = Object.fromEntries([...names].map((n) => [n, preferences.error]));
        }),
      );
    } catch (failure) {
      if (!stillCurrent()) return;
      setTableStates(tabId, { loading: false, loadError: errorMessage(failure) });
    }
  };

  const tableOfTab = (tabId: string) => tables().find((t) => tableTabId(t.id) === tabId);
  const reload = (tabId: string, overrides: Partial<TableTabState> = {}) => {
    const state = tableStates[tabId];
    const table = tableOfTab(tabId) ?? (state ? { ...state.table, id: state.tableId } : undefined);
    if (table) void loadTable(tabId, table, overrides);
  };

  // A table tab that becomes active without state is loaded.
  createEffect(() => {
    const tab = current();
    if (tab?.kind !== "table" || untrack(() => tableStates[tab.id])) return;
    const table = tableOfTab(tab.id);
    if (table) void loadTable(tab.id, table);
  });

  const onFilterInput = (tabId: string, text: string) => {
    setTableStates(tabId, { filterText: text, filterError: undefined, loadError: undefined, page: 1 });
    setSelectedCells(tabId, undefined);
    clearTimeout(filterTimers.get(tabId));
    filterTimers.set(
      tabId,
      setTimeout(() => {
        filterTimers.delete(tabId);
        reload(tabId, { filterText: text, page: 1 });
      }, FILTER_DEBOUNCE_MS),
    );
  };

  const onPresentationChange = async (tabId: string, column: string, checked: boolean) => {
    const state = tableStates[tabId];
    if (!available() || !state || !isMediaCapable(state.metadata)) return;
    const mode = checked ? "auto" : "off";
    const previous = state.mediaPreferences[column] ?? "off";
    const generation = props.blobMediaWindowLifecycle?.generation ?? 0;
    setTableStates(
      tabId,
      produce((s) => {
        s.mediaPreferences[column] = mode;
        if (!s.mediaPreferencePending.includes(column)) s.mediaPreferencePending.push(column);
        delete s.mediaPreferenceErrors[column];
      }),
    );
    const same = () => (props.blobMediaWindowLifecycle?.active ?? true) && (props.blobMediaWindowLifecycle?.generation ?? 0) === generation;
    try {
      const answer = await props.api!.setBlobMediaPreference({ sessionId: props.sessionId, table: state.table, column, mode });
      if (!same()) return;
      setTableStates(
        tabId,
        produce((s) => {
          s.mediaPreferences[column] = answer?.mode === "auto" ? "auto" : answer?.mode === "off" ? "off" : mode;
          s.mediaPreferencePending = s.mediaPreferencePending.filter((c) => c !== column);
        }),
      );
    } catch (failure) {
      if (!same()) return;
      setTableStates(
        tabId,
        produce((s) => {
          s.mediaPreferences[column] = previous;
          s.mediaPreferencePending = s.mediaPreferencePending.filter((c) => c !== column);
          s.mediaPreferenceErrors[column] = errorMessage(failure);
        }),
      );
    }
  };

  // --- Tabs ---------------------------------------------------------------------------------------

  const selectTable = (tableId: string) => {
    const table = tables().find((t) => t.id === tableId);
    if (table) setTabs((s) => openTab(s, tableTab(table)));
  };

  const createQuery = (sql?: string, title?: string, options: CreateQueryOptions = {}) => {
    const existing = options.queryId ? queries().find((q) => q.id === options.queryId) : undefined;
    let query = existing;
    if (!query) {
      const n = nextQueryNumber();
      setNextQueryNumber(n + 1);
      query = {
        id: options.queryId ?? `new-query-${n}`,
        title: title ?? `Query ${n}`,
        sql: sql ?? "",
        statusLabel: options.readOnly ? "Read-only" : "Unsaved",
        unsaved: !options.readOnly,
        readOnly: options.readOnly,
        schemaDefinitionKind: options.schemaDefinitionKind,
      };
      setQueries((qs) => [...qs, query!]);
    }
    setTabs((s) => openTab(s, queryTab(query!)));
  };

  const selectQuery = (queryId: string) => {
    const query = queries().find((q) => q.id === queryId);
    if (query) setTabs((s) => openTab(s, queryTab(query)));
  };

  const closeTabById = (id: string) => {
    setTabs((s) => closeTab(s, id));
    if (tableStates[id]) {
      clearTimeout(filterTimers.get(id));
      filterTimers.delete(id);
      generations.delete(id);
      setTableStates(produce((s) => delete s[id]));
      setSelectedCells(produce((s) => delete s[id]));
    }
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (!isCloseTabShortcut(event)) return;
    event.preventDefault();
    const tab = current();
    if (tab) closeTabById(tab.id);
    else void props.windowActions?.closeCurrentWindow();
  };
  onMount(() => window.addEventListener("keydown", onKeyDown));
  onCleanup(() => window.removeEventListener("keydown", onKeyDown));

  // --- Table operations from the sidebar ----------------------------------------------------------

  const unavailable = () => new Error("The database backend is unavailable.");
  const failure = (e: unknown) => new Error(errorMessage(e));

  const renameTable = async (table: WorkspaceTable, newName: string) => {
    if (!available()) throw unavailable();
    let result;
    try {
      result = await props.api!.renameTable({ sessionId: props.sessionId!, table: { schema: table.schema || "main", name: table.name }, newName });
    } catch (e) {
      throw failure(e);
    }
    applySchema(result.schema);
    const oldTab = tableTabId(table.id);
    const newTab = tableTabId(result.new_table.name);
    setTabs((s) => renameTableTab(s, table.id, result.new_table.name, result.new_table.schema));
    const state = tableStates[oldTab];
    if (state && oldTab !== newTab) {
      const moved: TableTabState = {
        ...state,
        tableId: result.new_table.name,
        table: result.new_table,
        metadata: state.metadata ? { ...state.metadata, table: result.new_table } : undefined,
        pageResult: state.pageResult ? { ...state.pageResult, table: result.new_table } : undefined,
        loadError: undefined,
      };
      const cell = selectedCells[oldTab];
      generations.set(newTab, generations.get(oldTab) ?? state.loadGeneration);
      generations.delete(oldTab);
      setTableStates(
        produce((s) => {
          delete s[oldTab];
          s[newTab] = moved;
        }),
      );
      setSelectedCells(
        produce((s) => {
          delete s[oldTab];
          s[newTab] = cell;
        }),
      );
    }
  };

  const deleteRows = async (table: WorkspaceTable) => {
    if (!available()) throw unavailable();
    try {
      await props.api!.deleteTableRows({ sessionId: props.sessionId!, table: { schema: table.schema || "main", name: table.name } });
    } catch (e) {
      throw failure(e);
    }
    const tabId = tableTabId(table.id);
    if (tableStates[tabId]) reload(tabId, { page: 1 });
  };

  const dropTable = async (table: WorkspaceTable) => {
    if (!available()) throw unavailable();
    let result;
    try {
      result = await props.api!.dropTable({ sessionId: props.sessionId!, table: { schema: table.schema || "main", name: table.name } });
    } catch (e) {
      throw failure(e);
    }
    applySchema(result.schema);
    const tabId = tableTabId(table.id);
    setTabs((s) => removeDroppedTab(s, tabId));
    generations.delete(tabId);
    setTableStates(produce((s) => delete s[tabId]));
    setSelectedCells(produce((s) => delete s[tabId]));
  };

  // --- Health sampling ----------------------------------------------------------------------------

  const [visible, setVisible] = createSignal(typeof document === "undefined" || document.visibilityState !== "hidden");
  const onVisibility = () => setVisible(document.visibilityState !== "hidden");
  onMount(() => document.addEventListener("visibilitychange", onVisibility));
  onCleanup(() => document.removeEventListener("visibilitychange", onVisibility));
  createEffect(() => {
    const open = available() && (props.blobMediaWindowLifecycle?.active ?? true) && visible();
    if (!open) return;
    const sample = () => void props.api!.recordDatabaseHealthSample(props.sessionId!).catch(() => undefined);
    sample();
    const timer = setInterval(sample, HEALTH_SAMPLE_MS);
    onCleanup(() => clearInterval(timer));
  });

  // --- Media suspend and resume ---------------------------------------------------------------------

  createEffect(() => {
    const lifecycle = props.blobMediaWindowLifecycle;
    if (!lifecycle || lifecycle.generation <= 0 || lifecycle.generation === lastLifecycleGeneration || !available()) return;
    lastLifecycleGeneration = lifecycle.generation;
    untrack(() => {
      if (!lifecycle.active) {
        setTableStates(
          produce((all) => {
            for (const s of Object.values(all)) {
              s.mediaPreferencePending = [];
              s.mediaPreferenceErrors = {};
            }
          }),
        );
        return;
      }
      for (const [tabId, state] of Object.entries(tableStates)) {
        if (!state.metadata || !state.pageResult) {
          reload(tabId, { selectedRowIds: state.selectedRowIds });
          continue;
        }
        if (!isMediaCapable(state.metadata)) continue;
        const columns = state.metadata.columns.map((c) => c.name);
        setTableStates(tabId, "mediaPreferencePending", columns);
        const generation = lifecycle.generation;
        const tableName = state.table.name;
        const still = () =>
          (props.blobMediaWindowLifecycle?.active ?? false) && props.blobMediaWindowLifecycle?.generation === generation && tableStates[tabId]?.table.name === tableName;
        props.api!.listBlobMediaPreferences({ sessionId: props.sessionId, table: state.table }).then(
          (answer) => still() && setTableStates(tabId, { mediaPreferences: mediaPreferencesFrom(answer), mediaPreferencePending: [], mediaPreferenceErrors: {} }),
          (e) =>
            still() &&
            setTableStates(tabId, {
              mediaPreferences: {},
              mediaPreferencePending: [],
              mediaPreferenceErrors: Object.fromEntries(columns.map((c) => [c, errorMessage(e)])),
            }),
        );
      }
    });
  });

  onCleanup(() => {
    for (const t of filterTimers.values()) clearTimeout(t);
  });

  // The bounded BLOB detail (at most 1 MiB) and the download of one cell.
  const blobOperations = (table: TableRef, column: string, rowIdentity: RowIdentityValue) => ({
    loadDetail: async () => {
      if (!available()) throw unavailable();
      const r = (await props.api!.previewBlob({ sessionId: props.sessionId, table, column, rowIdentity, maxBytes: 1048576 })) as BlobPreviewResult;
      return { hex: r.preview_hex, truncated: r.truncated };
    },
    download: async () => {
      if (!available()) throw unavailable();
      const r = (await props.api!.downloadBlob({ sessionId: props.sessionId, table, column, rowIdentity })) as BlobDownloadResult;
      return { byteLength: r.byte_length };
    },
  });

  // --- SQL tabs -----------------------------------------------------------------------------------

  const sqlState = (queryId: string): SqlTabState => sqlStates[queryId] ?? { text: queries().find((q) => q.id === queryId)?.sql ?? "", executing: false, columns: [], rows: [], shown: false };
  const runQuery = async (queryId: string, request: { sql: string; selectedText: string | null }) => {
    if (!available()) return;
    setSqlStates(queryId, { ...sqlState(queryId), executing: true, error: undefined });
    try {
      const result = (await props.api!.executeSql({
        sessionId: props.sessionId!,
        sql: request.sql,
        selectedText: request.selectedText,
        executionMode: "single-statement",
      })) as {
        resultKind: string;
        columns: Array<{ name: string; dataType?: string | null }>;
        rows: Array<{ values: unknown[] }>;
        rowCount: number;
        affectedRowCount?: number;
        elapsedMs: number;
      };
      const count = result.rows.length;
      setSqlStates(queryId, {
        executing: false,
        columns: result.columns,
        rows: result.rows.map((r) => r.values),
        writeResult: { resultKind: result.resultKind, affectedRowCount: result.affectedRowCount, elapsedMs: result.elapsedMs },
        shown: true,
        status: {
          rowCount: `${result.rowCount.toLocaleString()} ${result.rowCount === 1 ? "row" : "rows"}`,
          columnCount: `${result.columns.length} columns`,
          range: count > 0 ? `Rows 1-${count.toLocaleString()}` : "No rows",
          timing: `${result.elapsedMs} ms`,
          refreshed: "Updated now",
          page: 1,
          pageCount: 1,
        },
      });
    } catch (e) {
      setSqlStates(queryId, { executing: false, error: errorMessage(e) });
    }
  };

  // --- Tab strip ----------------------------------------------------------------------------------

  let strip!: HTMLDivElement;
  createEffect(
    on(
      () => [tabs().activeId, tabs().tabs.length] as const,
      () => {
        const id = current()?.id;
        if (!id || !strip) return;
        const element = elementWithData(strip, "data-tab-id", id);
        if (!element) return;
        const a = strip.getBoundingClientRect();
        const b = element.getBoundingClientRect();
        const delta = stripScrollDelta({ left: a.left, right: a.right }, { left: b.left, right: b.right }, strip.scrollLeft);
        if (delta !== 0) strip.scrollBy?.({ left: delta, behavior: "smooth" });
      },
    ),
  );

  const onStripKey = (event: KeyboardEvent) => {
    const id = tabAfterKey(tabs(), event.key);
    if (id === undefined) return;
    event.preventDefault();
    setTabs((s) => activateTab(s, id));
    elementWithData(strip, "data-tab-button", id)?.focus();
  };

  const activeQuery = createMemo(() => {
    const id = activeQueryId();
    return id ? queries().find((q) => q.id === id) : undefined;
  });

  return (
    <section aria-label="Database view window" data-slot="workspace" class="grid h-full min-h-0 grid-cols-[minmax(248px,296px)_1fr] max-[760px]:grid-cols-1 max-[760px]:grid-rows-[auto_1fr]">
      <SchemaSidebar
        connection={props.model.connection}
        tables={tables()}
        schemaObjects={schemaObjects()}
        queries={queries()}
        activeTableId={activeTableId()}
        activeQueryId={activeQueryId()}
        initialSearchQuery={props.initialSearchQuery}
        schemaLoading={schemaLoading()}
        schemaError={schemaError()}
        updateStatus={props.updateStatus}
        initialRenamingQueryId={props.initialRenamingQueryId}
        clipboardWriter={props.clipboardWriter}
        onSelectTable={selectTable}
        onSelectQuery={selectQuery}
        onCreateQuery={createQuery}
        onRenameTable={renameTable}
        onDeleteTableRows={deleteRows}
        onDropTable={dropTable}
        onRefreshSchema={() => void refreshSchema()}
        onOpenConnectionManager={props.onOpenConnectionManager}
        onOpenSettings={props.onOpenSettings}
      />
      <div class="flex min-h-0 min-w-0 flex-col">
        <div ref={strip} class="flex min-h-10 shrink-0 items-end gap-0.5 overflow-x-auto border-b bg-muted/30 px-1 pt-1" data-testid="tab-strip">
          <Show when={tabs().tabs.length > 0} fallback={<span class="self-center px-2 text-sm text-muted-foreground">No open tabs</span>}>
            <div role="tablist" aria-label="Open workspace tabs" class="flex items-end gap-0.5" onKeyDown={onStripKey}>
              <For each={tabs().tabs}>
                {(tab) => {
                  const isActive = () => current()?.id === tab.id;
                  return (
                    <div
                      data-tab-id={tab.id}
                      data-active={isActive() ? "" : undefined}
                      class={cn(
                        "group/tab flex max-w-60 items-center gap-1 rounded-t-md border border-b-0 px-2 py-1 text-sm",
                        isActive() ? "bg-background font-medium" : "border-transparent text-muted-foreground hover:bg-muted",
                      )}
                    >
                      <button
                        type="button"
                        role="tab"
                        id={`tab-${tab.id}`}
                        data-tab-button={tab.id}
                        aria-selected={isActive()}
                        aria-controls="workspace-content"
                        tabIndex={isActive() ? 0 : -1}
                        title={tab.subtitle}
                        class="flex min-w-0 items-center gap-1.5 rounded-sm outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
                        onClick={() => setTabs((s) => activateTab(s, tab.id))}
                      >
                        <SchemaObjectIcon kind={tab.schemaIconKind ?? (tab.kind === "sql" ? "sql" : tab.kind)} class="size-3.5" />
                        <span class="truncate">{tab.title}</span>
                      </button>
                      <Show when={tab.closeable}>
                        <Button variant="ghost" size="icon-xs" class="size-5" tabIndex={-1} aria-label={`Close ${tab.title}`} onClick={() => closeTabById(tab.id)}>
                          <X class="size-3" />
                        </Button>
                      </Show>
                    </div>
                  );
                }}
              </For>
            </div>
          </Show>
        </div>
        <div id="workspace-content" role="tabpanel" aria-label="Workspace content" class="min-h-0 flex-1 overflow-hidden">
          <Switch
            fallback={
              <div class="flex h-full flex-col items-center justify-center gap-2 p-6 text-center">
                <p class="font-medium">No open workspace tabs</p>
                <p class="text-sm text-muted-foreground">Select a table or create a SQL query from the sidebar.</p>
                <Button size="sm" onClick={() => createQuery()}>
                  New SQL Query
                </Button>
              </div>
            }
          >
            <Match when={current()?.kind === "table" && current()}>
              {(tab) => (
                <Show when={tableStates[tab().id]}>
                  {(state) => (
                    <TableTabView
                      state={state()}
                      selectedCell={selectedCells[tab().id]}
                      clipboardWriter={props.clipboardWriter}
                      onFilterInput={(text) => onFilterInput(tab().id, text)}
                      onRefresh={() => reload(tab().id)}
                      onPageChange={(page) => reload(tab().id, { page })}
                      onSort={(sort: TableSort | null) => reload(tab().id, { sort: sort ? [sort] : [], page: 1 })}
                      onVisibleColumns={(names) => setTableStates(tab().id, "visibleColumns", names)}
                      onColumnSizing={(sizing) => setTableStates(tab().id, "columnSizing", reconcile(sizing))}
                      onSelectedRows={(ids) => setTableStates(tab().id, "selectedRowIds", ids)}
                      onSelectCell={(id) => setSelectedCells(tab().id, id)}
                      onOpenSql={() => createQuery(newQueryText({ schema: state().table.schema ?? "", name: state().table.name }))}
                      onPresentationChange={(column, checked) => void onPresentationChange(tab().id, column, checked)}
                      blobOperations={(column, rowIdentity) => blobOperations(state().table, column, rowIdentity)}
                    />
                  )}
                </Show>
              )}
            </Match>
            <Match when={current()?.kind === "sql" && activeQuery()}>
              {(query) => (
                <Show
                  when={query().schemaDefinitionKind}
                  fallback={
                    <div class="h-full p-3">
                      <SqlEditor
                        queryText={sqlState(query().id).text}
                        executing={sqlState(query().id).executing}
                        executionError={sqlState(query().id).error}
                        showResults={sqlState(query().id).shown}
                        resultColumns={sqlState(query().id).columns}
                        resultRows={sqlState(query().id).rows}
                        resultStatus={sqlState(query().id).status}
                        writeResult={sqlState(query().id).writeResult}
                        onQueryTextChange={(text) => setSqlStates(query().id, { ...sqlState(query().id), text })}
                        onRun={(request) => void runQuery(query().id, request)}
                      />
                    </div>
                  }
                >
                  {(kind) => (
                    <div class="h-full p-3">
                      <SchemaDefinitionTab
                        kind={kind()}
                        title={query().title.replace(/^[^:]*: /, "")}
                        sql={query().sql}
                        unique={schemaObjects().find((o) => `schema-definition:${o.id}` === query().id)?.unique}
                      />
                    </div>
                  )}
                </Show>
              )}
            </Match>
          </Switch>
        </div>
      </div>
    </section>
  );
}

function mediaPreferencesFrom(answer: unknown): Record<string, "auto" | "off"> {
  const list = (answer as { preferences?: Array<{ column: string; mode: string }> } | null)?.preferences ?? [];
  return Object.fromEntries(list.map((p) => [p.column, p.mode === "auto" ? ("auto" as const) : ("off" as const)]));
}
