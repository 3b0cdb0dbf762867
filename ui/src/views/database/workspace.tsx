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
import type {
  BlobDownloadResult,
  BlobPreviewResult,
  CellUpdatesSqlPreview,
  CellUpdatesValidationResult,
  RowIdentityValue,
  SchemaDto,
  TableRef,
  TableSort,
  TypedMutationValueDto,
} from "../../lib/wire";
import type { DatabaseClient } from "./client";
import { createHealthController, createHealthSampler, type HealthApi } from "../../lib/health";
import { DatabaseHealthPanel } from "./health/health-panel";
import { BlobMediaViewer } from "./media/blob-media-viewer";
import type { ViewerContext } from "./media/blob-media-cell";
import { defaultMediaEffects, type MediaEffects } from "./media/effects";
import { BlobMediaScheduler, BlobPreviewCache, cellKey, expectedRevisionOf, type BlobMediaReplacementSelection } from "./media/media-model";
import { SchemaDefinitionTab } from "./schema-definition-tab";
import { SchemaSidebar, type ClipboardWriter, type CreateQueryOptions } from "./schema-sidebar";
import { SqlEditor } from "./sql-editor";
import { closedInsertSheet, initialDrafts, insertRequest, type InsertDraft } from "./insert-row-model";
import { keyAsValue, lookupFromAnswer, openNeedsLookup, referencedRowFilter, rowJsonText, shouldPrefetch } from "./reference-model";
import type { ReferenceContext } from "./data-grid";
import {
  initialSqlStates,
  isPreview as isPreviewQuery,
  newQuery,
  neighbourAfterRemoval,
  queryIsReadOnly,
  resultStatus,
  sameSidebarQueries,
  sidebarQueries,
  stateForQuery,
  withText,
  type OpenQueryOptions,
  type SqlExecutionResult,
  type SqlTabState,
} from "./sql-tabs-model";
import {
  ACKNOWLEDGE_NOTICE,
  batchRequest,
  stagedEditKey,
  stageFileToken,
  editsLeftAfterApply,
  previewText,
  stageEdit,
  validationBlock,
  validationNotice,
} from "./staged-edits";
import {
  activateTab,
  activeTab,
  closeTab,
  healthTab,
  initialTabState,
  isCloseTabShortcut,
  openTab,
  queryTab,
  queryTabId,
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
import { TableTabView, freshTableState, isMediaCapable, NO_STABLE_IDENTITY, type CellSelection, type TableTabState } from "./table-tab";
import { gridRowsFromPage, rowIdentityOf } from "./table-tab-model";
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
  mediaEffects?: MediaEffects;
  onOpenConnectionManager?: () => void;
  onOpenSettings?: (target?: SettingsTarget) => void;
}

export const FILTER_DEBOUNCE_MS = 350;
export const HEALTH_SAMPLE_MS = 60_000;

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
  const [sqlStates, setSqlStates] = createStore<Record<string, SqlTabState>>(initialSqlStates(props.model.queries));
  const generations = new Map<string, number>();
  const noticeSignatures = new Map<string, string>();
  const filterTimers = new Map<string, ReturnType<typeof setTimeout>>();
  let lastLifecycleGeneration = 0;

  // Media work of the window: bounded probe and transfer queues, decoded previews, and the viewer.
  const schedulers = { probes: new BlobMediaScheduler(4), inlineTransfers: new BlobMediaScheduler(2) };
  const mediaEffects = (): MediaEffects =>
    props.mediaEffects ??
    (defaultEffects ??= defaultMediaEffects({
      assetUrl: (path) => `asset://localhost${path.split("/").map(encodeURIComponent).join("/")}`,
      streamUrl: (sessionId, revisionToken) => props.api!.getBlobMediaStreamUrl(sessionId, revisionToken),
    }));
  let defaultEffects: MediaEffects | undefined;
  const posterCache = new BlobPreviewCache((url) => mediaEffects().revokeObjectUrl(url));
  const [viewer, setViewer] = createSignal<{ tabId: string; context: ViewerContext } | undefined>();
  const stopMedia = () => {
    schedulers.probes.cancelAll();
    schedulers.inlineTransfers.cancelAll();
    posterCache.clear();
    setViewer(undefined);
  };
  onCleanup(stopMedia);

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
        setSqlStates(reconcile(initialSqlStates(model.queries)));
        generations.clear();
        noticeSignatures.clear();
        for (const t of filterTimers.values()) clearTimeout(t);
        filterTimers.clear();
        lastLifecycleGeneration = 0;
        stopMedia();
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
      deleteRowsPending: overrides.deleteRowsPending ?? false,
      deleteRowsError: overrides.deleteRowsError,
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
      // The page does not wait for the metadata: both are asked for at once, and the rows show as
      // soon as the page is in; the metadata joins them when it arrives. The media preferences
      // follow the metadata and apply when they arrive (until then the preferences already known,
      // none for a new tab, stay).
      const pageRequest = props.api!.getTablePage({
        sessionId,
        table: ref,
        filter: parsed.filter,
        sort: next.sort,
        page: next.page,
        pageSize: pageSize(),
        visibleColumns: next.visibleColumns,
      });
      pageRequest.then(
        (page) => {
          if (!stillCurrent() || !tableStates[tabId]?.loading) return;
          setTableStates(
            tabId,
            produce((s) => {
              s.loading = false;
              s.pageResult = page;
            }),
          );
        },
        () => undefined,
      );
      const metadata = await props.api!.getTableMetadata(sessionId, ref);
      const preferences = isMediaCapable(metadata)
        ? props.api!.listBlobMediaPreferences({ sessionId, table: ref }).then(
            (r) => ({ ok: true as const, value: r }),
            (e) => ({ ok: false as const, error: errorMessage(e) }),
          )
        : undefined;
      const page = await pageRequest;
      if (!stillCurrent()) return;
      const names = new Set(metadata.columns.filter((c) => !c.hidden).map((c) => c.name));
      setTableStates(
        tabId,
        produce((s) => {
          s.loading = false;
          s.metadata = metadata;
          s.pageResult = page;
          s.columnSizing = Object.fromEntries(Object.entries(s.columnSizing).filter(([k]) => names.has(k)));
          if (Object.keys(s.insertRowSheet.draftsByColumn).length === 0)
            s.insertRowSheet.draftsByColumn = initialDrafts(metadata.columns, { tableStrict: metadata.strict, capabilities: metadata.type_capabilities });
        }),
      );
      if (!preferences) return;
      const answer = await preferences;
      if (!stillCurrent()) return;
      setTableStates(
        tabId,
        produce((s) => {
          if (answer.ok) s.mediaPreferences = mediaPreferencesFrom(answer.value);
          else s.mediaPreferenceErrors = Object.fromEntries([...names].map((n) => [n, answer.error]));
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

  // The state is made before the tab shows, so that the tab view never goes without one.
  const selectTable = (tableId: string) => {
    const table = tables().find((t) => t.id === tableId);
    if (!table) return;
    if (!tableStates[tableTabId(table.id)]) void loadTable(tableTabId(table.id), table);
    setTabs((s) => openTab(s, tableTab(table)));
  };

  // --- Queries ------------------------------------------------------------------------------------

  const openQuery = (query: WorkspaceQuery, text?: string, options: OpenQueryOptions = {}) => {
    const kind = options.schemaDefinitionKind ?? query.schemaDefinitionKind;
    const readOnly = queryIsReadOnly(query, options) || kind !== undefined;
    const entry: WorkspaceQuery = { ...query, schemaDefinitionKind: kind, readOnly: readOnly || undefined };
    if (!queries().some((q) => q.id === entry.id)) setQueries((qs) => [...qs, entry]);
    if (!sqlStates[entry.id]) setSqlStates(entry.id, stateForQuery(entry, text, { ...options, readOnly }));
    const listed = queries().find((q) => q.id === entry.id) ?? entry;
    setTabs((s) => openTab(s, queryTab({ ...listed, mutationPreview: isPreviewQuery(listed) })));
  };

  const createQuery = (sql?: string, title?: string, options: CreateQueryOptions & { previewKind?: "cell-updates" } = {}) => {
    const existing = options.queryId ? queries().find((q) => q.id === options.queryId) : undefined;
    if (existing) return openQuery(existing, sql, options);
    const made = newQuery(nextQueryNumber(), title, options);
    setNextQueryNumber(made.nextNumber);
    openQuery({ ...made.query, sql: sql ?? "" }, sql, options);
  };

  const selectQuery = (queryId: string) => {
    const query = queries().find((q) => q.id === queryId);
    if (query) openQuery(query);
  };

  const renameQuery = async (queryId: string, rawTitle: string) => {
    const title = rawTitle.trim();
    if (title === "") throw new Error("Query name is required.");
    const query = queries().find((q) => q.id === queryId);
    if (!query) return;
    if (query.savedQueryId) {
      if (!available()) throw unavailable();
      try {
        await props.api!.updateSavedSqlQuery({ id: query.savedQueryId, connectionId: props.model.connection.id, title });
      } catch (e) {
        throw failure(e);
      }
    }
    setQueries((qs) => qs.map((q) => (q.id === queryId ? { ...q, title } : q)));
    setTabs((s) => ({ ...s, tabs: s.tabs.map((t) => (t.id === queryTabId(queryId) ? { ...t, title } : t)) }));
    if (sqlStates[queryId]) setSqlStates(queryId, (st) => ({ title, unsaved: st.unsaved || st.savedQueryId === undefined }));
  };

  const deleteQuery = async (queryId: string) => {
    const query = queries().find((q) => q.id === queryId);
    if (!query) return;
    if (query.savedQueryId) {
      if (!available()) return;
      try {
        await props.api!.deleteSavedSqlQuery({ id: query.savedQueryId, connectionId: props.model.connection.id });
      } catch {
        return;
      }
    }
    setQueries((qs) => qs.filter((q) => q.id !== queryId));
    setSqlStates(produce((all) => delete all[queryId]));
    setTabs((s) => {
      const index = s.tabs.findIndex((t) => t.id === queryTabId(queryId));
      if (index < 0) return s;
      const tabs = s.tabs.filter((_, i) => i !== index);
      const wasActive = activeTab(s)?.id === queryTabId(queryId);
      return { tabs, activeId: wasActive ? (neighbourAfterRemoval(tabs, index)?.id ?? "") : s.activeId };
    });
  };

  const closeTabById = (id: string) => {
    setTabs((s) => closeTab(s, id));
    if (tableStates[id]) {
      cancelFileTokens(Object.values(tableStates[id].stagedCellUpdates));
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
    if (tableStates[tabId]) {
      noticeSignatures.delete(tabId);
      reload(tabId, { page: 1, stagedCellUpdates: {}, applyPending: false, applyError: undefined });
    }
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

  // --- Health ------------------------------------------------------------------------------------

  // The health controller of the current session; it loads nothing until the health tab was opened.
  const [healthOpened, setHealthOpened] = createSignal(props.model.tabs.some((t) => t.kind === "health"));
  const healthController = createMemo(() => {
    const sessionId = props.sessionId ?? "";
    const api = props.api;
    return api ? createHealthController({ sessionId: () => sessionId, api: healthApiOf(api) }) : undefined;
  });
  createEffect(on(() => props.model, (model) => setHealthOpened(model.tabs.some((t) => t.kind === "health")), { defer: true }));
  const openHealth = () => {
    // A first opening leaves the first snapshot to the panel; later ones refresh it.
    const controller = healthController();
    const refresh = controller !== undefined && controller.snapshotState() !== "idle";
    setHealthOpened(true);
    setTabs((s) => openTab(s, healthTab()));
    if (refresh) void controller.refreshSnapshot();
  };

  // Minute samples while the back end is reachable, the window's media are active and the page is
  // visible; a change of any of these restarts the timer (never sampling twice within a minute).
  const [visible, setVisible] = createSignal(typeof document === "undefined" || document.visibilityState !== "hidden");
  const onVisibility = () => setVisible(document.visibilityState !== "hidden");
  onMount(() => document.addEventListener("visibilitychange", onVisibility));
  onCleanup(() => document.removeEventListener("visibilitychange", onVisibility));
  createEffect(() => {
    if (!available()) return;
    const sessionId = props.sessionId!;
    const api = props.api!;
    const sampler = createHealthSampler({
      record: () => api.recordDatabaseHealthSample(sessionId),
      active: () => untrack(() => (props.blobMediaWindowLifecycle?.active ?? true) && visible()),
    });
    createEffect(() => {
      void (props.blobMediaWindowLifecycle?.active ?? true);
      void props.blobMediaWindowLifecycle?.generation;
      void visible();
      sampler.update();
    });
    onCleanup(() => sampler.stop());
  });

  // --- Media suspend and resume ---------------------------------------------------------------------

  createEffect(() => {
    const lifecycle = props.blobMediaWindowLifecycle;
    if (!lifecycle || lifecycle.generation <= 0 || lifecycle.generation === lastLifecycleGeneration || !available()) return;
    lastLifecycleGeneration = lifecycle.generation;
    untrack(() => {
      if (!lifecycle.active) {
        stopMedia();
        setTableStates(
          produce((all) => {
            for (const s of Object.values(all)) {
              s.mediaPreferencePending = [];
              s.mediaPreferenceErrors = {};
              // A suspended window's chosen media files are gone on the back end.
              for (const [key, edit] of Object.entries(s.stagedCellUpdates)) if (edit.newValue.type === "file-token") delete s.stagedCellUpdates[key];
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

  const sqlState = (queryId: string): SqlTabState => {
    const existing = sqlStates[queryId];
    if (existing) return existing;
    const query = queries().find((q) => q.id === queryId);
    return stateForQuery(query ?? { id: queryId, title: "SQL Query", sql: "", statusLabel: "Draft", unsaved: true });
  };
  const ensureSqlState = (queryId: string) => {
    if (!sqlStates[queryId]) setSqlStates(queryId, sqlState(queryId));
  };

  const onQueryText = (queryId: string, text: string, selection: { start: number; end: number }) => {
    ensureSqlState(queryId);
    setSqlStates(queryId, (st) => withText(st, text, selection));
  };

  const runQuery = async (queryId: string, request: { sql: string; selectedText: string | null }) => {
    const query = queries().find((q) => q.id === queryId);
    if (!available() || !query || isPreviewQuery(query) || sqlState(queryId).readOnly) return;
    ensureSqlState(queryId);
    setSqlStates(queryId, { executing: true, error: undefined, savedSinceRun: false });
    try {
      const result = (await props.api!.executeSql({
        sessionId: props.sessionId!,
        sql: request.sql,
        selectedText: request.selectedText,
        executionMode: "single-statement",
      })) as SqlExecutionResult;
      setSqlStates(queryId, { lastResult: result });
    } catch (e) {
      setSqlStates(queryId, { error: errorMessage(e) });
    } finally {
      setSqlStates(queryId, { executing: false });
    }
  };

  const saveQuery = async (queryId: string) => {
    const query = queries().find((q) => q.id === queryId);
    if (!available() || !query || isPreviewQuery(query) || sqlState(queryId).readOnly) return;
    ensureSqlState(queryId);
    const state = sqlState(queryId);
    setSqlStates(queryId, { saving: true, saveError: undefined });
    const connectionId = props.model.connection.id;
    try {
      const saved = state.savedQueryId
        ? await props.api!.updateSavedSqlQuery({ id: state.savedQueryId, connectionId, title: state.title, sql: state.text })
        : await props.api!.createSavedSqlQuery({ connectionId, title: state.title, sql: state.text });
      setQueries((qs) =>
        qs.map((q) => (q.id === queryId ? { ...q, savedQueryId: saved.id, title: saved.title, sql: saved.sql, statusLabel: "Saved", unsaved: false, saving: false } : q)),
      );
      setTabs((s) => ({ ...s, tabs: s.tabs.map((t) => (t.id === queryTabId(queryId) ? { ...t, title: saved.title } : t)) }));
      setSqlStates(queryId, {
        title: saved.title,
        savedQueryId: saved.id,
        text: saved.sql,
        lastSavedText: saved.sql,
        unsaved: false,
        saving: false,
        savedSinceRun: true,
      });
    } catch (e) {
      setSqlStates(queryId, { saving: false, saveError: errorMessage(e), unsaved: true });
    }
  };

  // Typing changes a tab's text on every key; the sidebar is rebuilt only when what it shows changes.
  const sidebarQueryList = createMemo(() => sidebarQueries(queries(), sqlStates), undefined, { equals: sameSidebarQueries });

  // --- Table editing --------------------------------------------------------------------------------

  const cancelFileTokens = (edits: Array<{ newValue: { type: string; value: unknown } }>) => {
    if (!available()) return;
    for (const edit of edits)
      if (edit.newValue.type === "file-token")
        void props.api!.cancelBlobMediaReplacement({ sessionId: props.sessionId, token: (edit.newValue.value as { token: string }).token }).catch(() => undefined);
  };

  const deleteSelectedRows = async (tabId: string) => {
    const state = tableStates[tabId];
    if (!available() || !state || state.selectedRowIds.length === 0) return;
    const rows = state.pageResult?.rows ?? [];
    const identities = state.selectedRowIds.map((id) => {
      const row = rows.find((r, i) => (r.row_id !== undefined ? `rowid-${r.row_id}` : `row-${(state.pageResult?.row_start ?? 0) + i}`) === id);
      return rowIdentityOf(row?.row_id ?? null, state.metadata);
    });
    if (identities.some((i) => i === undefined)) {
      setTableStates(tabId, { deleteRowsError: NO_STABLE_IDENTITY });
      return;
    }
    setTableStates(tabId, { deleteRowsPending: true, deleteRowsError: undefined });
    try {
      await props.api!.deleteTableRows({ sessionId: props.sessionId!, table: state.table, rowIdentities: identities as RowIdentityValue[] });
      setSelectedCells(tabId, undefined);
      reload(tabId, { selectedRowIds: [], deleteRowsPending: false, deleteRowsError: undefined });
    } catch (e) {
      setTableStates(tabId, { deleteRowsPending: false, deleteRowsError: errorMessage(e) });
    }
  };

  const insertContext = (state: TableTabState) => ({ tableStrict: state.metadata?.strict, capabilities: state.metadata?.type_capabilities });
  const freshDrafts = (state: TableTabState) => (state.metadata ? initialDrafts(state.metadata.columns, insertContext(state)) : {});

  const setInsertOpen = (tabId: string, open: boolean) => {
    const state = tableStates[tabId];
    if (!state) return;
    if (open) {
      const drafts = Object.keys(state.insertRowSheet.draftsByColumn).length > 0 ? state.insertRowSheet.draftsByColumn : freshDrafts(state);
      setTableStates(tabId, "insertRowSheet", { open: true, draftsByColumn: drafts, sheetError: undefined, successMessage: undefined });
    } else setTableStates(tabId, "insertRowSheet", { ...closedInsertSheet(), draftsByColumn: freshDrafts(state) });
  };
  const changeInsertDraft = (tabId: string, column: string, draft: InsertDraft) =>
    setTableStates(
      tabId,
      "insertRowSheet",
      produce((sheet) => {
        sheet.draftsByColumn[column] = draft;
        sheet.dirty = true;
        delete sheet.fieldErrors[column];
        sheet.successMessage = undefined;
      }),
    );
  const resetInsert = (tabId: string) => {
    const state = tableStates[tabId];
    if (state) setTableStates(tabId, "insertRowSheet", { dirty: false, draftsByColumn: freshDrafts(state), fieldErrors: {}, sheetError: undefined, successMessage: undefined });
  };
  const submitInsert = async (tabId: string, mode: "close" | "add-another") => {
    const state = tableStates[tabId];
    if (!available() || !state?.metadata || state.insertRowSheet.submitting) return;
    const request = insertRequest(props.sessionId!, state.table, state.metadata.columns, state.insertRowSheet.draftsByColumn, insertContext(state));
    setTableStates(tabId, "insertRowSheet", { submitting: true, modeAfterSuccess: mode, fieldErrors: {}, sheetError: undefined, successMessage: undefined });
    try {
      await props.api!.insertRow(request);
      const sheet = {
        ...closedInsertSheet(),
        open: mode === "add-another",
        modeAfterSuccess: mode,
        draftsByColumn: freshDrafts(state),
        successMessage: `Inserted row into ${state.table.name}.`,
      };
      reload(tabId, { insertRowSheet: sheet });
    } catch (e) {
      setTableStates(tabId, "insertRowSheet", { submitting: false, sheetError: errorMessage(e), successMessage: undefined });
    }
  };

  const stageCellEdit = (tabId: string, selection: CellSelection, text: string, options?: { typedValue?: TypedMutationValueDto; setNull?: boolean }) => {
    const state = tableStates[tabId];
    if (!state || state.applyPending) return;
    const typedValue = options?.typedValue && selection.typeDescriptor ? options.typedValue : undefined;
    setTableStates(tabId, {
      stagedCellUpdates: stageEdit(state.stagedCellUpdates, selection, text, { setNull: options?.setNull, typedValue }),
      applyError: undefined,
    });
    setSelectedCells(tabId, undefined);
  };

  // Validation of the whole batch: the blocking message, or the notice (if any) of an accepted answer.
  const validateBatch = async (tabId: string) => {
    const state = tableStates[tabId];
    const request = batchRequest(props.sessionId!, state.table, state.stagedCellUpdates);
    const answer = (await props.api!.validateCellUpdates(request)) as CellUpdatesValidationResult;
    const blocked = validationBlock(request, answer, Object.values(state.stagedCellUpdates));
    return { request, blocked, notice: blocked ? undefined : validationNotice(request, answer) };
  };

  const applyStaged = async (tabId: string) => {
    const state = tableStates[tabId];
    if (!available() || !state || Object.keys(state.stagedCellUpdates).length === 0) return;
    setTableStates(tabId, { applyPending: true, applyError: undefined });
    try {
      const { request, blocked, notice } = await validateBatch(tabId);
      if (blocked) {
        setTableStates(tabId, { applyPending: false, applyError: blocked });
        return;
      }
      if (notice && noticeSignatures.get(tabId) !== notice.signature) {
        noticeSignatures.set(tabId, notice.signature);
        setTableStates(tabId, { applyPending: false, applyError: notice.notice + ACKNOWLEDGE_NOTICE });
        return;
      }
      await props.api!.applyCellUpdates(request);
      noticeSignatures.delete(tabId);
      const before = tableStates[tabId].stagedCellUpdates;
      const left = editsLeftAfterApply(before, request.updates);
      setSelectedCells(tabId, undefined);
      const viewed = viewer();
      const viewedKey = viewed?.tabId === tabId ? viewerEditKey(viewed.context) : undefined;
      reload(tabId, { stagedCellUpdates: left, applyPending: false, applyError: undefined });
      if (viewedKey !== undefined && before[viewedKey] && !left[viewedKey]) setViewerRefresh({ tabId, generation: generations.get(tabId) ?? 0 });
    } catch (e) {
      setTableStates(tabId, { applyPending: false, applyError: errorMessage(e) });
    }
  };

  const previewStaged = async (tabId: string) => {
    const state = tableStates[tabId];
    if (!available() || !state || Object.keys(state.stagedCellUpdates).length === 0) return;
    try {
      const { request, blocked, notice } = await validateBatch(tabId);
      if (blocked) {
        setTableStates(tabId, { applyError: blocked });
        return;
      }
      const preview = (await props.api!.previewCellUpdatesSql(request)) as CellUpdatesSqlPreview;
      const n = nextQueryNumber();
      setNextQueryNumber(n + 1);
      openQuery(
        { id: `cell-update-preview-${n}`, title: `Preview: ${state.table.name}`, sql: "", statusLabel: "Preview", unsaved: false, readOnly: true, previewKind: "cell-updates" },
        previewText(state.table, preview),
      );
      if (notice) setTableStates(tabId, { applyError: notice.notice });
    } catch (e) {
      setTableStates(tabId, { applyError: `SQL preview failed: ${errorMessage(e)}` });
    }
  };

  const discardStaged = (tabId: string) => {
    const state = tableStates[tabId];
    if (!state) return;
    cancelFileTokens(Object.values(state.stagedCellUpdates));
    noticeSignatures.delete(tabId);
    setTableStates(tabId, { stagedCellUpdates: reconcile({}), applyError: undefined } as never);
    setSelectedCells(tabId, undefined);
  };

  // --- Media viewer -------------------------------------------------------------------------------

  const viewerEditKey = (context: ViewerContext) => stagedEditKey(context.table, context.rowIdentity, context.column);
  const viewerSelection = (): BlobMediaReplacementSelection | undefined => {
    const v = viewer();
    const edit = v && tableStates[v.tabId]?.stagedCellUpdates[viewerEditKey(v.context)];
    return edit?.newValue.type === "file-token" ? edit.newValue.value : undefined;
  };
  const stageReplacement = (selection: BlobMediaReplacementSelection, context: ViewerContext) => {
    const tabId = viewer()?.tabId;
    const state = tabId ? tableStates[tabId] : undefined;
    if (!tabId || !state?.pageResult || state.applyPending) return;
    const row = gridRowsFromPage(state.pageResult).find((r) => context.cellId === `${r.id}.${context.column}`);
    const rawValue = row?.rawValues[context.column];
    if (!rawValue) return;
    setTableStates(tabId, {
      stagedCellUpdates: stageFileToken(state.stagedCellUpdates, { table: state.table, cellId: context.cellId, column: context.column, rowIdentity: context.rowIdentity, rawValue }, selection),
      applyError: undefined,
    });
  };
  // A viewer open on a cell that an apply just wrote shows the cell as the reloaded page holds it:
  // its context takes the new revision and page generation, so it reads the new bytes.
  const [viewerRefresh, setViewerRefresh] = createSignal<{ tabId: string; generation: number } | undefined>();
  createEffect(() => {
    const want = viewerRefresh();
    if (!want) return;
    const state = tableStates[want.tabId];
    if (!state || state.loadGeneration !== want.generation || state.loading || !state.pageResult) return;
    untrack(() => {
      setViewerRefresh(undefined);
      const v = viewer();
      if (!v || v.tabId !== want.tabId) return;
      const row = gridRowsFromPage(state.pageResult!).find((r) => v.context.cellId === `${r.id}.${v.context.column}`);
      const expectedRevision = expectedRevisionOf(row?.rawValues[v.context.column]);
      if (!expectedRevision) return;
      const pageGeneration = state.loadGeneration;
      const { sessionId, table, rowIdentity, column } = v.context;
      setViewer({
        tabId: v.tabId,
        context: {
          ...v.context,
          expectedRevision,
          pageGeneration,
          cellKey: cellKey({ sessionId, table, rowIdentity, column, expectedRevision, pageGeneration }),
          probe: null,
          posterUrl: null,
        },
      });
    });
  });
  const discardReplacement = (context: ViewerContext) => {
    const tabId = viewer()?.tabId;
    if (!tabId || !tableStates[tabId]) return;
    setTableStates(tabId, "stagedCellUpdates", produce((edits) => void delete edits[viewerEditKey(context)]));
  };
  const mediaContext = (tabId: string) =>
    available()
      ? {
          api: props.api!,
          effects: mediaEffects(),
          schedulers,
          posterCache,
          sessionId: props.sessionId!,
          active: props.blobMediaWindowLifecycle?.active ?? true,
          onOpenDetail: (context: ViewerContext) => setViewer({ tabId, context }),
        }
      : undefined;

  // --- Foreign-key lookups -----------------------------------------------------------------------

  const lookup = async (tabId: string, ref: ReferenceContext, found: "prefetched" | "loaded", popupOpen: boolean) => {
    const state = tableStates[tabId];
    const value = ref.row.rawValues[ref.column.id];
    setTableStates(tabId, "referenceLookups", ref.cellId, { status: "loading", popupOpen, rowJson: undefined, errorMessage: undefined });
    const open = () => tableStates[tabId]?.referenceLookups[ref.cellId]?.popupOpen ?? popupOpen;
    try {
      const answer = (await props.api!.lookupReferencedRow({ sessionId: props.sessionId, table: state.table, column: ref.column.name, value })) as {
        status?: string;
        row_json?: Record<string, unknown>;
      };
      if (tableStates[tabId]) setTableStates(tabId, "referenceLookups", ref.cellId, lookupFromAnswer(answer, found, open()));
    } catch (e) {
      if (tableStates[tabId]) setTableStates(tabId, "referenceLookups", ref.cellId, { status: "error", errorMessage: errorMessage(e), popupOpen: open() });
    }
  };
  const prefetchReference = (tabId: string, ref: ReferenceContext) => {
    const state = tableStates[tabId];
    if (!available() || !state) return;
    if (!shouldPrefetch(ref.row.rawValues[ref.column.id], state.referenceLookups[ref.cellId])) return;
    void lookup(tabId, ref, "prefetched", false);
  };
  const openReference = (tabId: string, ref: ReferenceContext) => {
    const state = tableStates[tabId];
    if (!state) return;
    const existing = state.referenceLookups[ref.cellId];
    if (!openNeedsLookup(existing) || !available()) {
      setTableStates(tabId, "referenceLookups", ref.cellId, { ...(existing ?? { status: "null" }), popupOpen: true });
      return;
    }
    void lookup(tabId, ref, "loaded", true);
  };
  const closeReference = (tabId: string, ref: ReferenceContext) => {
    if (tableStates[tabId]?.referenceLookups[ref.cellId]?.popupOpen) setTableStates(tabId, "referenceLookups", ref.cellId, "popupOpen", false);
  };
  const copyReference = (tabId: string, ref: ReferenceContext) => {
    const row = tableStates[tabId]?.referenceLookups[ref.cellId]?.rowJson;
    const writer = props.clipboardWriter ?? (typeof navigator !== "undefined" ? navigator.clipboard : undefined);
    if (row === undefined || !writer) return;
    void writer.writeText(rowJsonText(row)).catch(() => undefined);
  };
  const openReferencedRow = (ref: Pick<ReferenceContext, "column" | "row"> & { cellId?: string }, fromTab?: string) => {
    // The popup closes before its tab gives way to the referenced table's.
    if (fromTab && ref.cellId) closeReference(fromTab, ref as ReferenceContext);
    const fk = ref.column.foreignKey;
    if (!fk) return;
    const table = tables().find((t) => t.name === fk.table);
    if (!table) return;
    const filter = referencedRowFilter(fk.column, ref.row.rawValues[ref.column.id], ref.row.values[ref.column.id]);
    if (filter === undefined) return;
    const tabId = tableTabId(table.id);
    cancelFileTokens(Object.values(tableStates[tabId]?.stagedCellUpdates ?? {}));
    noticeSignatures.delete(tabId);
    setSelectedCells(tabId, undefined);
    void loadTable(tabId, table, { filterText: filter, page: 1, stagedCellUpdates: {}, applyError: undefined, applyPending: false });
    setTabs((s) => openTab(s, tableTab(table)));
  };
  const searchReferences = async (tabId: string, column: string, text: string) => {
    const state = tableStates[tabId];
    if (!available() || !state) return;
    const previous = state.referenceSearches[column]?.candidates ?? [];
    setTableStates(tabId, "referenceSearches", column, { searchText: text, loading: true, candidates: previous, errorMessage: undefined });
    try {
      const answer = (await props.api!.searchReferencedRows({ sessionId: props.sessionId, table: state.table, column, searchText: text, limit: 25 })) as {
        candidates?: Array<{ key: string; row_json: Record<string, unknown> }>;
      };
      if (tableStates[tabId])
        setTableStates(tabId, "referenceSearches", column, { loading: false, candidates: (answer?.candidates ?? []).map((c) => ({ key: c.key, preview: c.row_json })) });
    } catch (e) {
      if (tableStates[tabId]) setTableStates(tabId, "referenceSearches", column, { loading: false, errorMessage: errorMessage(e) });
    }
  };
  const openReferenceKey = (selection: CellSelection, key: string) => {
    const value = keyAsValue(key, selection.rawValue);
    openReferencedRow({ column: selection.gridColumn, row: { ...selection.row, rawValues: { [selection.gridColumn.id]: value }, values: { [selection.gridColumn.id]: key } } });
  };

  // Selecting a cell of a foreign-key column searches its referenced rows once.
  const onSelectCell = (tabId: string, id: string | undefined) => {
    setSelectedCells(tabId, id);
    const state = tableStates[tabId];
    if (!id || !state?.metadata) return;
    const column = state.metadata.columns.find((c) => id.endsWith(`.${c.name}`) && c.foreign_key && !c.foreign_key.composite);
    if (column && !state.referenceSearches[column.name]) void searchReferences(tabId, column.name, "");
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


  return (
    <section aria-label="Database view window" data-slot="workspace" class="grid h-full min-h-0 grid-cols-[minmax(248px,296px)_1fr] max-[760px]:grid-cols-1 max-[760px]:grid-rows-[auto_1fr]">
      <SchemaSidebar
        connection={props.model.connection}
        tables={tables()}
        schemaObjects={schemaObjects()}
        queries={sidebarQueryList()}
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
        onRenameQuery={renameQuery}
        onDeleteQuery={(id) => void deleteQuery(id)}
        onRenameTable={renameTable}
        onDeleteTableRows={deleteRows}
        onDropTable={dropTable}
        onRefreshSchema={() => void refreshSchema()}
        onOpenDatabaseHealth={available() ? openHealth : undefined}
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
            <Match when={current()?.kind === "table" ? current()!.id : undefined} keyed>
              {(tabId) => (
                <Show when={tableStates[tabId]}>
                  {(state) => (
                    <TableTabView
                      state={state()}
                      media={mediaContext(tabId)}
                      selectedCell={selectedCells[tabId]}
                      clipboardWriter={props.clipboardWriter}
                      onFilterInput={(text) => onFilterInput(tabId, text)}
                      onRefresh={() => reload(tabId)}
                      onPageChange={(page) => reload(tabId, { page })}
                      onSort={(sort: TableSort | null) => reload(tabId, { sort: sort ? [sort] : [], page: 1 })}
                      onVisibleColumns={(names) => setTableStates(tabId, "visibleColumns", names)}
                      onColumnSizing={(sizing) => setTableStates(tabId, "columnSizing", reconcile(sizing))}
                      onSelectedRows={(ids) => setTableStates(tabId, { selectedRowIds: ids, deleteRowsError: undefined })}
                      onSelectCell={(id) => onSelectCell(tabId, id)}
                      onOpenSql={() => createQuery(newQueryText({ schema: state().table.schema ?? "", name: state().table.name }))}
                      onPresentationChange={(column, checked) => void onPresentationChange(tabId, column, checked)}
                      blobOperations={(column, rowIdentity) => blobOperations(state().table, column, rowIdentity)}
                      onDeleteSelectedRows={() => deleteSelectedRows(tabId)}
                      onInsertOpenChange={(open) => setInsertOpen(tabId, open)}
                      onInsertDraftChange={(column, draft) => changeInsertDraft(tabId, column, draft)}
                      onInsertReset={() => resetInsert(tabId)}
                      onInsertSubmit={(mode) => void submitInsert(tabId, mode)}
                      onStageEdit={(selection, text, options) => stageCellEdit(tabId, selection, text, options)}
                      onPreviewStaged={() => void previewStaged(tabId)}
                      onDiscardStaged={() => discardStaged(tabId)}
                      onApplyStaged={() => void applyStaged(tabId)}
                      onReferencePrefetch={(ref) => prefetchReference(tabId, ref)}
                      onReferenceLookupOpen={(ref) => openReference(tabId, ref)}
                      onReferenceLookupClose={(ref) => closeReference(tabId, ref)}
                      onCopyReferencedRow={(ref) => copyReference(tabId, ref)}
                      onOpenReferencedRow={(ref) => openReferencedRow(ref, tabId)}
                      onReferenceSearch={(column, text) => void searchReferences(tabId, column, text)}
                      onOpenReferenceKey={(selection, key) => openReferenceKey(selection, key)}
                    />
                  )}
                </Show>
              )}
            </Match>
            <Match when={current()?.kind === "health" && healthOpened() && healthController()}>
              {(controller) => (
                <div class="h-full overflow-auto">
                  <DatabaseHealthPanel controller={controller()} />
                </div>
              )}
            </Match>
            <Match when={current()?.kind === "sql" ? activeQueryId() : undefined} keyed>
              {(queryId) => {
                const query = () => queries().find((q) => q.id === queryId) ?? { id: queryId, title: "", sql: "", statusLabel: "", unsaved: false };
                return (
                <Show
                  when={query().schemaDefinitionKind}
                  fallback={
                    <div class="h-full p-3">
                      <SqlQueryPanel
                        query={query()}
                        state={sqlState(queryId)}
                        onText={(text, selection) => onQueryText(queryId, text, selection)}
                        onRun={(request) => void runQuery(queryId, request)}
                        onSave={() => void saveQuery(queryId)}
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
                        unique={schemaObjects().find((o) => `schema-definition:${o.id}` === queryId)?.unique}
                      />
                    </div>
                  )}
                </Show>
                );
              }}
            </Match>
          </Switch>
        </div>
      </div>
      <Show when={available()}>
        <BlobMediaViewer
          context={viewer()?.context}
          api={props.api!}
          effects={mediaEffects()}
          schedulers={schedulers}
          writable={(() => {
            const v = viewer();
            return v !== undefined && tableStates[v.tabId]?.metadata?.table_type === "table";
          })()}
          pendingSelection={viewerSelection()}
          applyPending={(() => {
            const v = viewer();
            return v ? tableStates[v.tabId]?.applyPending : false;
          })()}
          applyError={(() => {
            const v = viewer();
            return v ? tableStates[v.tabId]?.applyError : undefined;
          })()}
          onStageReplacement={stageReplacement}
          onDiscardReplacement={discardReplacement}
          onApplyPendingChanges={() => {
            const v = viewer();
            if (v) void applyStaged(v.tabId);
          }}
          onClose={() => setViewer(undefined)}
        />
      </Show>
    </section>
  );
}

const PREVIEW_READ_ONLY_MESSAGE =
  "Preview SQL is inspection-only. Copy is available; use Apply pending changes to run the backend-owned atomic mutation.";

/** A SQL tab's editor with its last result, or the read-only preview of staged edits. */
function SqlQueryPanel(props: {
  query: WorkspaceQuery;
  state: SqlTabState;
  onText: (text: string, selection: { start: number; end: number }) => void;
  onRun: (request: { sql: string; selectedText: string | null }) => void;
  onSave: () => void;
}) {
  const [now, setNow] = createSignal(Date.now());
  createEffect(on(() => props.state.lastResult, () => setNow(Date.now())));
  const preview = () => isPreviewQuery(props.query);
  const readOnly = () => preview() || props.state.readOnly;
  const result = () => props.state.lastResult;
  const rowSet = () => (result()?.resultKind === "row-set" ? result() : undefined);
  const resultRows = createMemo(() => rowSet()?.rows.map((r) => r.values) ?? []);
  return (
    <section id={`query-${props.query.id}-panel`} aria-label={preview() ? "Cell update SQL preview" : "SQL query"} class="h-full">
      <SqlEditor
        queryText={props.state.text}
        executing={props.state.executing}
        saving={props.state.saving}
        saveError={props.state.saveError}
        executionError={props.state.error}
        readOnly={readOnly()}
        readOnlyMessage={preview() ? PREVIEW_READ_ONLY_MESSAGE : undefined}
        showResults={result() !== undefined}
        resultColumns={rowSet()?.columns ?? []}
        resultRows={resultRows()}
        resultStatus={resultStatus(props.state, now())}
        writeResult={result()?.resultKind === "change" ? result() : null}
        onQueryTextChange={readOnly() ? undefined : props.onText}
        onRun={readOnly() ? undefined : props.onRun}
        onSave={readOnly() ? undefined : props.onSave}
      />
    </section>
  );
}

/** The health commands through the window's client. */
function healthApiOf(api: DatabaseClient): HealthApi {
  return {
    getSnapshot: (sessionId) => api.getDatabaseHealthSnapshot(sessionId) as never,
    recordSample: (sessionId) => api.recordDatabaseHealthSample(sessionId) as never,
    getHistory: (sessionId, range) => api.getDatabaseHealthHistory({ sessionId, range }) as never,
    runIntegrityCheck: (sessionId, checkKind) => api.runDatabaseIntegrityCheck({ sessionId, checkKind }) as never,
    cancelHealthJob: (sessionId) => api.cancelDatabaseHealthJob(sessionId) as never,
    preflightCheckpoint: (sessionId) => api.preflightDatabaseCheckpoint(sessionId) as never,
    runCheckpoint: (sessionId, confirmationToken) => api.runDatabaseCheckpoint({ sessionId, confirmationToken }) as never,
    exportDiagnostics: (sessionId, range, includeFullLocalPath) => api.exportDatabaseDiagnostics({ sessionId, range, includeFullLocalPath }) as never,
  };
}

function mediaPreferencesFrom(answer: unknown): Record<string, "auto" | "off"> {
  const list = (answer as { preferences?: Array<{ column: string; mode: string }> } | null)?.preferences ?? [];
  return Object.fromEntries(list.map((p) => [p.column, p.mode === "auto" ? ("auto" as const) : ("off" as const)]));
}
