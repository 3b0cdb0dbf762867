// The content of a table tab: the filter box and toolbar over the grid of the current page and its
// status bar. The workspace owns the state and loads pages; this view only draws it and reports.
import ArrowDownUp from "lucide-solid/icons/arrow-down-up";
import Code from "lucide-solid/icons/code";
import Columns3 from "lucide-solid/icons/columns-3";
import Eye from "lucide-solid/icons/eye";
import FileCode from "lucide-solid/icons/file-code";
import Plus from "lucide-solid/icons/plus";
import RefreshCw from "lucide-solid/icons/refresh-cw";
import Rows3 from "lucide-solid/icons/rows-3";
import Trash2 from "lucide-solid/icons/trash-2";
import Undo2 from "lucide-solid/icons/undo-2";
import { For, Show, createMemo, createSignal, type JSX } from "solid-js";
import { unwrap } from "solid-js/store";
import { Alert, AlertDescription, AlertTitle } from "../../components/ui/alert";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../components/ui/alert-dialog";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import {
  DropdownMenu,
  DropdownMenuCheckboxItem,
  DropdownMenuContent,
  DropdownMenuGroup,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "../../components/ui/dropdown-menu";
import { Input } from "../../components/ui/input";
import { Spinner } from "../../components/ui/spinner";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../components/ui/tooltip";
import { cn } from "../../components/ui/utils";
import { conversionNotes } from "../../lib/typed-values/model";
import type { RowIdentityValue, TableMetadataDto, TablePageResult, TableRef, TableSort, TableValueDto, TypedMutationValueDto } from "../../lib/wire";
import { CellEditor, type ReferenceChooserData } from "./cell-editor";
import { ColumnMenu, GeneratedValuePopover, presentationActions, type BlobCellOperations } from "./column-menu";
import { DataGrid, type GridCellContext, type ReferenceContext } from "./data-grid";
import { BlobMediaCell, type MediaApi, type MediaSchedulers, type ViewerContext } from "./media/blob-media-cell";
import type { MediaEffects } from "./media/effects";
import type { BlobPreviewCache } from "./media/media-model";
import { isCompositeType } from "../../lib/typed-values/model";
import { ResultStatusBar } from "./data-grid";
import { cellId, editorText, elementWithData, rowLabel, type GridColumn, type GridRow } from "./grid-model";
import { closedInsertSheet, type InsertDraft, type InsertSheetState } from "./insert-row-model";
import { InsertRowSheet } from "./insert-row-sheet";
import { lookupsOfRow, type ReferenceLookup, type ReferenceSearch } from "./reference-model";
import type { ClipboardWriter } from "./schema-sidebar";
import { overlayStagedEdits, stagedCountText, stagedEditKey, type StageContext, type StagedEdits } from "./staged-edits";
import { gridColumnsFromMetadata, gridRowsFromPage, hasStableRowIdentity, pageStatus, rowIdentityOf } from "./table-tab-model";
import { TypeDetailsSheet } from "./type-details-sheet";

export interface TableTabState {
  tableId: string;
  table: TableRef;
  metadata?: TableMetadataDto;
  pageResult?: TablePageResult;
  loading: boolean;
  loadError?: string;
  filterText: string;
  filterError?: string;
  page: number;
  sort: TableSort[];
  visibleColumns: string[] | null;
  columnSizing: Record<string, number>;
  selectedRowIds: string[];
  mediaPreferences: Record<string, "auto" | "off">;
  mediaPreferencePending: string[];
  mediaPreferenceErrors: Record<string, string>;
  loadGeneration: number;
  stagedCellUpdates: StagedEdits;
  applyPending: boolean;
  applyError?: string;
  deleteRowsPending: boolean;
  deleteRowsError?: string;
  insertRowSheet: InsertSheetState;
  referenceLookups: Record<string, ReferenceLookup>;
  referenceSearches: Record<string, ReferenceSearch>;
}

export const freshTableState = (tableId: string, table: TableRef): TableTabState => ({
  tableId,
  table,
  loading: false,
  filterText: "",
  page: 1,
  sort: [],
  visibleColumns: null,
  columnSizing: {},
  selectedRowIds: [],
  mediaPreferences: {},
  mediaPreferencePending: [],
  mediaPreferenceErrors: {},
  loadGeneration: 0,
  stagedCellUpdates: {},
  applyPending: false,
  deleteRowsPending: false,
  insertRowSheet: closedInsertSheet(),
  referenceLookups: {},
  referenceSearches: {},
});

/** What the cell editor of a selected cell works on: the cell as the page has it. */
export interface CellSelection extends StageContext {
  row: GridRow;
  gridColumn: GridColumn;
}

export const NO_STABLE_IDENTITY = "Selected rows cannot be deleted because this table does not expose a stable row identity.";
const rowsWord = (n: number) => (n === 1 ? "row" : "rows");

export const isMediaCapable = (metadata: TableMetadataDto | undefined) => hasStableRowIdentity(metadata);

/** What media cells of a table tab need from the workspace. */
export interface TableMediaContext {
  api: MediaApi;
  effects: MediaEffects;
  schedulers: MediaSchedulers;
  posterCache: BlobPreviewCache;
  sessionId: string;
  /** The window's media work runs (not suspended). */
  active: boolean;
  onOpenDetail: (context: ViewerContext) => void;
}

/** Whether a column's BLOB cells show as media: preference "auto", settled, media work running. */
export const mediaCellsApply = (state: Pick<TableTabState, "mediaPreferences" | "mediaPreferencePending">, column: string, active: boolean) =>
  active && state.mediaPreferences[column] === "auto" && !state.mediaPreferencePending.includes(column);

export const MEDIA_ROW_HEIGHT = 92;

export interface TableTabViewProps {
  state: TableTabState;
  media?: TableMediaContext;
  selectedCell?: string;
  clipboardWriter?: ClipboardWriter;
  onFilterInput: (text: string) => void;
  onRefresh: () => void;
  onPageChange: (page: number) => void;
  onSort: (sort: TableSort | null) => void;
  onVisibleColumns: (names: string[]) => void;
  onColumnSizing: (sizing: Record<string, number>) => void;
  onSelectedRows: (ids: string[]) => void;
  onSelectCell: (cellId: string | undefined) => void;
  onOpenSql: () => void;
  onPresentationChange?: (column: string, checked: boolean) => void;
  blobOperations?: (column: string, rowIdentity: RowIdentityValue) => BlobCellOperations;
  onDeleteSelectedRows?: () => Promise<unknown> | void;
  onInsertOpenChange?: (open: boolean) => void;
  onInsertDraftChange?: (column: string, draft: InsertDraft) => void;
  onInsertReset?: () => void;
  onInsertSubmit?: (mode: "close" | "add-another") => void;
  onStageEdit?: (selection: CellSelection, text: string, options?: { typedValue?: TypedMutationValueDto; setNull?: boolean }) => void;
  onPreviewStaged?: () => void;
  onDiscardStaged?: () => void;
  onApplyStaged?: () => void;
  onReferencePrefetch?: (context: ReferenceContext) => void;
  onReferenceLookupOpen?: (context: ReferenceContext) => void;
  onReferenceLookupClose?: (context: ReferenceContext) => void;
  onCopyReferencedRow?: (context: ReferenceContext) => void;
  onOpenReferencedRow?: (context: ReferenceContext) => void;
  onReferenceSearch?: (column: string, text: string) => void;
  onOpenReferenceKey?: (selection: CellSelection, key: string) => void;
}

export function TableTabView(props: TableTabViewProps) {
  const [announcement, setAnnouncement] = createSignal("");
  const [details, setDetails] = createSignal<{ column: GridColumn & { generationExpression?: string }; focus: () => HTMLElement | undefined } | undefined>();
  const [menuOpenFor, setMenuOpenFor] = createSignal<string | undefined>();
  const [density, setDensity] = createSignal<"comfortable" | "compact">("comfortable");
  const [confirmDelete, setConfirmDelete] = createSignal(false);

  const metadata = () => props.state.metadata;
  // Until the metadata arrives, the columns of the page drawn (which may come first).
  const allColumns = createMemo(() => {
    const source = metadata() ?? props.state.pageResult;
    return source ? gridColumnsFromMetadata(source) : [];
  });
  const columns = createMemo(() =>
    allColumns().map((c) => {
      const sort = props.state.sort.find((s) => s.column === c.name);
      return { ...c, sorted: sort?.direction };
    }),
  );
  const visibility = () => {
    const names = props.state.visibleColumns;
    if (!names) return undefined;
    return Object.fromEntries(allColumns().map((c) => [c.id, names.includes(c.name)]));
  };
  const visibleNames = () => props.state.visibleColumns ?? allColumns().map((c) => c.name);
  const visibleCount = () => visibleNames().length;
  // The page is replaced whole, never changed in place: its rows are read from the plain object
  // under the store, since reading a wide page through the store's proxies (one tracked read per
  // value) cost seconds for a table of a few hundred columns.
  const pageRows = createMemo(() => {
    const page = props.state.pageResult;
    return page ? gridRowsFromPage(unwrap(page)) : [];
  });
  const rows = createMemo(() =>
    overlayStagedEdits(pageRows(), props.state.stagedCellUpdates).map((row) => {
      const lookups = lookupsOfRow(row.id, props.state.referenceLookups);
      return Object.keys(lookups).length === 0 ? row : { ...row, referenceLookups: lookups };
    }),
  );
  const status = () => pageStatus(props.state.pageResult, visibleCount(), props.state.loading, Date.now());
  const filterValid = () => props.state.filterError === undefined;
  const clipboard = () => props.clipboardWriter ?? (typeof navigator !== "undefined" ? navigator.clipboard : undefined);
  const isTable = () => metadata()?.table_type === "table";
  const schemaName = () => props.state.table.schema || "main";
  const selectedCount = () => props.state.selectedRowIds.length;
  const stagedCount = () => Object.keys(props.state.stagedCellUpdates).length;

  const copyName = (name: string) => {
    const writer = clipboard();
    if (!writer) {
      setAnnouncement(`Could not copy ${name} column name.`);
      return;
    }
    writer.writeText(name).then(
      () => setAnnouncement(`Copied ${name} column name.`),
      () => setAnnouncement(`Could not copy ${name} column name.`),
    );
  };

  const headerActions = (column: GridColumn) => (
    <Show when={isTable()}>
      <ColumnMenu
        column={column}
        forceOpen={menuOpenFor() === column.id}
        sort={column.sorted}
        canHide={visibleCount() > 1}
        actions={presentationActions({
          column,
          preference: props.state.mediaPreferences[column.id],
          pending: props.state.mediaPreferencePending.includes(column.id),
          error: props.state.mediaPreferenceErrors[column.id],
          onPreferenceChange: isMediaCapable(metadata()) ? props.onPresentationChange : undefined,
        })}
        onOpenChange={(open) => {
          if (open) props.onSelectCell(undefined);
          if (!open && menuOpenFor() === column.id) setMenuOpenFor(undefined);
        }}
        onTypeDetails={(trigger) => setDetails({ column, focus: () => trigger })}
        onCopyName={() => copyName(column.name)}
        onSort={(direction) => {
          props.onSelectCell(undefined);
          props.onSort(direction ? { column: column.name, direction } : null);
        }}
        onHide={() => props.onVisibleColumns(visibleNames().filter((n) => n !== column.name))}
      />
    </Show>
  );

  const columnFor = (id: string) => allColumns().find((c) => c.id === id);
  const pageRowOf = (id: string) => pageRows().find((r) => r.id === id);

  // The selected cell counts only when its row has an identity and the page has its value.
  const selectionOf = (row: GridRow, column: GridColumn): CellSelection | undefined => {
    const identity = rowIdentityOf(row.rowId, metadata());
    const raw = pageRowOf(row.id)?.rawValues[column.id];
    if (!identity || !raw) return undefined;
    return {
      table: props.state.table,
      cellId: cellId(row.id, column.id),
      column: column.name,
      rowIdentity: identity,
      rawValue: raw,
      typeDescriptor: column.typeDescriptor,
      row,
      gridColumn: column,
    };
  };

  // A BLOB preview in a media column is drawn as a media cell; anything else as the grid's own.
  const mediaColumns = () => {
    const media = props.media;
    if (!media || !isMediaCapable(metadata())) return [];
    return allColumns().filter((c) => !isCompositeType(c.typeDescriptor) && mediaCellsApply(props.state, c.name, media.active));
  };
  const mediaCell = (cell: GridCellContext) => {
    const media = props.media;
    if (!media || cell.value?.type !== "blob-preview" || !mediaColumns().some((c) => c.id === cell.column.id)) return undefined;
    const identity = rowIdentityOf(cell.row.rowId, metadata());
    if (!identity) return undefined;
    const staged = props.state.stagedCellUpdates[stagedEditKey(props.state.table, identity, cell.column.name)];
    return (
      <BlobMediaCell
        api={media.api}
        effects={media.effects}
        schedulers={media.schedulers}
        posterCache={media.posterCache}
        sessionId={media.sessionId}
        table={props.state.table}
        column={cell.column.name}
        rowIdentity={identity}
        value={cell.value}
        pageGeneration={props.state.loadGeneration}
        cellId={cell.cellId}
        rowLabel={rowLabel(cell.row, cell.rowIndex)}
        pending={staged !== undefined}
        keyboard={cell.keyboard}
        onOpenDetail={media.onOpenDetail}
      />
    );
  };

  const focusCell = (id: string) => requestAnimationFrame(() => elementWithData(document, "data-cell-id", id)?.focus());

  const cellEditor = (cell: { row: GridRow; column: GridColumn; trigger: JSX.Element }) => {
    const column = columnFor(cell.column.id);
    if (!column || props.state.applyPending) return cell.trigger;
    const selection = selectionOf(cell.row, column);
    if (!selection) return cell.trigger;
    const raw = selection.rawValue;
    const staged = props.state.stagedCellUpdates[stagedEditKey(props.state.table, selection.rowIdentity, column.name)];
    const stagedValue = staged?.newValue;
    const stagedTyped = stagedValue?.type === "typed-value" ? stagedValue.value : stagedValue?.type === "literal-value" && stagedValue.value.type === "null" ? ({ type: "null" } as const) : undefined;
    const isPreview = raw.type === "blob-preview";
    const valueIsNull = stagedValue ? stagedTyped?.type === "null" : raw.type === "null";
    const search = props.state.referenceSearches[column.name];
    const fk = column.foreignKey && !column.foreignKey.composite ? column.foreignKey : undefined;
    const chooser: ReferenceChooserData | undefined = fk
      ? {
          referenceLabel: `${fk.table}.${fk.column}`,
          searchText: search?.searchText ?? "",
          loading: search?.loading ?? false,
          selectedKey: staged?.editorText ?? editorText(raw),
          candidates: search?.candidates ?? [],
          onSearchTextChange: (text) => props.onReferenceSearch?.(column.name, text),
          onOpenRow: (key) => props.onOpenReferenceKey?.(selection, key),
        }
      : undefined;
    const operations = props.blobOperations?.(column.name, selection.rowIdentity);
    const trigger = cell.trigger as HTMLElement;
    const close = () => {
      props.onSelectCell(undefined);
      focusCell(selection.cellId);
    };
    return (
      <>
        {cell.trigger}
        <CellEditor
          trigger={() => trigger}
          open
          valueType={(column.type && column.type !== "unknown" ? column.type : raw.type).toUpperCase()}
          value={staged?.editorText ?? editorText(raw)}
          originalValue={editorText(raw)}
          columnName={column.name}
          rowLabel={rowLabel(cell.row, rows().indexOf(cell.row))}
          dirty={staged !== undefined}
          nullable={column.nullable && !isPreview}
          valueIsNull={valueIsNull}
          rawValue={raw}
          stagedTypedValue={stagedTyped ?? null}
          typeDescriptor={column.typeDescriptor ?? null}
          tableStrict={metadata()?.strict ?? null}
          typeCapabilities={metadata()?.type_capabilities ?? null}
          conversionNotes={conversionNotes(column.typeDescriptor)}
          clipboardWriter={clipboard()}
          referenceChooser={chooser}
          referenceEditMode={chooser ? "reference" : undefined}
          blobValue={
            isPreview
              ? {
                  byteLength: raw.value.byte_length,
                  previewHex: raw.value.preview_hex,
                  truncated: raw.value.truncated,
                  loadDetail: operations ? () => operations.loadDetail().then((d) => ({ byteLength: raw.value.byte_length, previewHex: d.hex, truncated: d.truncated })) : undefined,
                }
              : undefined
          }
          onApply={(text, options) => {
            props.onStageEdit?.(selection, text, options);
            focusCell(selection.cellId);
          }}
          onOpenChange={(open) => !open && close()}
        />
      </>
    );
  };

  const generatedPopover = (cell: { row: GridRow; column: GridColumn; value: TableValueDto | undefined; trigger: JSX.Element }, column: GridColumn & { generationExpression?: string }) => {
    const identity = rowIdentityOf(cell.row.rowId, metadata());
    const isBlob = cell.value?.type === "blob" || cell.value?.type === "blob-preview";
    return (
      <GeneratedValuePopover
        column={column}
        rawValue={cell.value ?? { type: "null" }}
        displayValue={cell.row.values[cell.column.id] ?? null}
        trigger={cell.trigger}
        blob={isBlob && identity ? props.blobOperations?.(column.name, identity) : undefined}
        clipboardWriter={clipboard()}
        onTypeDetails={() => {
          const id = cellId(cell.row.id, cell.column.id);
          setDetails({ column, focus: () => elementWithData(document, "data-cell-id", id) ?? undefined });
        }}
        onClose={() => {
          const id = cellId(cell.row.id, cell.column.id);
          props.onSelectCell(undefined);
          queueMicrotask(() => elementWithData(document, "data-cell-id", id)?.focus());
        }}
      />
    );
  };

  const sortValue = () => {
    const s = props.state.sort[0];
    return s ? `${s.column}:${s.direction}` : "none";
  };
  const chooseSort = (value: string) => {
    props.onSelectCell(undefined);
    if (value === "none") return props.onSort(null);
    const cut = value.lastIndexOf(":");
    props.onSort({ column: value.slice(0, cut), direction: value.slice(cut + 1) === "desc" ? "desc" : "asc" });
  };
  const toggleColumn = (name: string, on: boolean) => {
    const names = visibleNames();
    if (!on && names.length <= 1) return;
    props.onVisibleColumns(on ? allColumns().map((c) => c.name).filter((n) => n === name || names.includes(n)) : names.filter((n) => n !== name));
  };

  const ToolbarMenu = (p: { label: string; icon: JSX.Element; children: JSX.Element; class?: string }) => (
    <DropdownMenu>
      <DropdownMenuTrigger as={Button} variant="outline" size="sm" aria-label={p.label} disabled={props.state.loading}>
        {p.icon}
      </DropdownMenuTrigger>
      <DropdownMenuContent class={p.class ?? "w-56"}>{p.children}</DropdownMenuContent>
    </DropdownMenu>
  );

  return (
    <section aria-label={`${schemaName()}.${props.state.table.name} table view`} aria-busy={props.state.loading ? "true" : "false"} data-slot="table-tab" class="relative flex h-full min-h-0 flex-col">
      <div class="flex flex-wrap items-center gap-2 border-b px-3 py-2">
        <div class="flex min-w-64 flex-1 items-center gap-2">
          <Input
            class="h-8 font-mono text-sm"
            aria-label="Table filter expression"
            placeholder="Filter rows, e.g. id > 100"
            aria-invalid={filterValid() ? undefined : "true"}
            disabled={props.state.loading}
            value={props.state.filterText}
            onInput={(e) => props.onFilterInput(e.currentTarget.value)}
          />
          <Badge variant={filterValid() ? "outline" : "destructive"}>{filterValid() ? "Valid" : "Invalid"}</Badge>
        </div>
        <Button variant="outline" size="sm" aria-label="Refresh table" disabled={props.state.loading} onClick={() => props.onRefresh()}>
          <Show when={props.state.loading} fallback={<RefreshCw data-icon="leading" />}>
            <Spinner data-icon="leading" />
          </Show>
          Refresh
        </Button>
        <ToolbarMenu label="Sort rows" icon={<ArrowDownUp />} class="max-h-96 w-64 overflow-y-auto">
          <DropdownMenuRadioGroup value={sortValue()} onChange={(v: unknown) => chooseSort(String(v))}>
            <DropdownMenuRadioItem value="none">No sort</DropdownMenuRadioItem>
            <For each={allColumns()}>{(c) => <DropdownMenuRadioItem value={`${c.name}:asc`}>{c.name} ascending</DropdownMenuRadioItem>}</For>
            <For each={allColumns()}>{(c) => <DropdownMenuRadioItem value={`${c.name}:desc`}>{c.name} descending</DropdownMenuRadioItem>}</For>
          </DropdownMenuRadioGroup>
          <DropdownMenuSeparator />
          <DropdownMenuItem>Primary key first</DropdownMenuItem>
        </ToolbarMenu>
        <ToolbarMenu label="Column visibility" icon={<Columns3 />} class="max-h-96 w-64 overflow-y-auto">
          <DropdownMenuGroup>
            <DropdownMenuLabel>Visible columns</DropdownMenuLabel>
            <For each={allColumns()}>
              {(c) => (
                <DropdownMenuCheckboxItem checked={visibleNames().includes(c.name)} onChange={(on) => toggleColumn(c.name, on)}>
                  <span class="truncate">{c.name}</span>
                  <span class="ml-auto font-mono text-xs text-muted-foreground">{c.type}</span>
                </DropdownMenuCheckboxItem>
              )}
            </For>
          </DropdownMenuGroup>
        </ToolbarMenu>
        <ToolbarMenu label="Grid options" icon={<Rows3 />}>
          <DropdownMenuGroup>
            <DropdownMenuLabel>Density</DropdownMenuLabel>
            <DropdownMenuRadioGroup value={density()} onChange={(v) => setDensity(v === "compact" ? "compact" : "comfortable")}>
              <DropdownMenuRadioItem value="compact">Compact</DropdownMenuRadioItem>
              <DropdownMenuRadioItem value="comfortable">Comfortable</DropdownMenuRadioItem>
            </DropdownMenuRadioGroup>
          </DropdownMenuGroup>
        </ToolbarMenu>
        <ToolbarMenu label="Result display" icon={<Eye />}>
          <DropdownMenuGroup>
            <DropdownMenuLabel>Display</DropdownMenuLabel>
            <DropdownMenuCheckboxItem checked>Show null labels</DropdownMenuCheckboxItem>
            <DropdownMenuCheckboxItem checked>Highlight primary keys</DropdownMenuCheckboxItem>
            <DropdownMenuCheckboxItem checked={false}>Show hidden row metadata</DropdownMenuCheckboxItem>
          </DropdownMenuGroup>
        </ToolbarMenu>
        <Show when={isTable()}>
          <Tooltip>
            <TooltipTrigger as={Button} variant="outline" size="sm" disabled={props.state.loading} onClick={() => props.onInsertOpenChange?.(true)}>
              <Plus data-icon="leading" />
              Insert Row
            </TooltipTrigger>
            <TooltipContent>Insert row into this table</TooltipContent>
          </Tooltip>
        </Show>
        <Tooltip>
          <TooltipTrigger as={Button} variant="outline" size="sm" disabled={props.state.loading} onClick={() => props.onOpenSql()}>
            <Code data-icon="leading" />
            SQL
          </TooltipTrigger>
          <TooltipContent>Open SQL query for this table</TooltipContent>
        </Tooltip>
      </div>
      <Show when={props.state.filterError !== undefined}>
        <Alert variant="destructive" class="mx-3 mt-2 w-auto" data-testid="filter-error">
          <AlertDescription>{props.state.filterError || "Filter expression is invalid."}</AlertDescription>
        </Alert>
      </Show>
      <div class="relative flex min-h-0 flex-1 flex-col">
        <div class="min-h-0 flex-1">
        <Show
          when={props.state.filterError === undefined && props.state.loadError === undefined}
          fallback={
            <div class="p-3">
              <Alert variant="destructive">
                <AlertTitle>{props.state.filterError !== undefined ? "Invalid filter expression" : "Table load failed"}</AlertTitle>
                <AlertDescription>{props.state.filterError !== undefined ? props.state.filterError || "Filter expression is invalid." : props.state.loadError}</AlertDescription>
              </Alert>
            </div>
          }
        >
          <DataGrid
            aria-label={`${props.state.table.name} rows`}
            columns={columns()}
            rows={props.state.loading ? [] : rows()}
            loading={props.state.loading}
            density={density()}
            selectedCell={props.selectedCell}
            columnVisibility={visibility()}
            columnSizing={props.state.columnSizing}
            onColumnSizingChange={props.onColumnSizing}
            selectedRowIds={props.state.selectedRowIds}
            onSelectedRowIdsChange={(ids) => props.onSelectedRows(ids)}
            selectedRowTone="destructive"
            showRowIdColumn={hasStableRowIdentity(metadata())}
            emptyLabel="This table has no rows"
            emptyDescription="Column controls remain available, but there are no rows to display."
            onSelectCell={(id) => props.onSelectCell(id)}
            renderColumnHeaderActions={headerActions}
            onReferencePrefetch={props.onReferencePrefetch}
            onReferenceLookupOpen={props.onReferenceLookupOpen}
            onReferenceLookupClose={props.onReferenceLookupClose}
            onCopyReferencedRow={props.onCopyReferencedRow}
            onOpenReferencedRow={props.onOpenReferencedRow}
            renderCell={mediaCell}
            rowHeight={mediaColumns().length > 0 ? MEDIA_ROW_HEIGHT : undefined}
            renderSelectedCellEditor={(cell) => {
              const column = columnFor(cell.column.id);
              return column?.generated ? generatedPopover(cell, column) : cellEditor(cell);
            }}
          />
        </Show>
        </div>
        {/* The bars take their own strip under the grid, so the grid's last row is never under them. */}
        <div data-testid="table-action-bars" class={cn("flex shrink-0 flex-col gap-2 px-3", (selectedCount() > 0 || stagedCount() > 0) && "py-2")}>
          <Show when={selectedCount() > 0}>
            <div data-testid="selected-rows-bar" class="flex items-center gap-2 rounded-md border bg-background px-3 py-2 text-sm shadow-md">
              <Badge variant="destructive">
                {selectedCount()} selected {rowsWord(selectedCount())}
              </Badge>
              <span class="min-w-0 flex-1 truncate text-muted-foreground" role={props.state.deleteRowsError ? "alert" : undefined}>
                {props.state.deleteRowsError ?? "Ready to delete"}
              </span>
              <Button size="sm" variant="outline" disabled={props.state.deleteRowsPending} onClick={() => props.onSelectedRows([])}>
                Clear
              </Button>
              <Button size="sm" variant="destructive" disabled={props.state.deleteRowsPending} onClick={() => setConfirmDelete(true)}>
                <Show when={props.state.deleteRowsPending} fallback={<Trash2 data-icon="leading" />}>
                  <Spinner data-icon="leading" />
                </Show>
                Delete
              </Button>
            </div>
          </Show>
          <Show when={stagedCount() > 0}>
            <StagedEditsBar
              count={stagedCount()}
              applyPending={props.state.applyPending}
              applyError={props.state.applyError}
              onPreview={() => props.onPreviewStaged?.()}
              onDiscard={() => props.onDiscardStaged?.()}
              onApply={() => props.onApplyStaged?.()}
            />
          </Show>
        </div>
      </div>
      <ResultStatusBar status={status()} disabled={props.state.filterError !== undefined} onPageChange={(page) => props.onPageChange(page)} />
      <p class="sr-only" role="status" aria-live="polite" data-testid="table-announcement">
        {announcement()}
      </p>
      <AlertDialog open={confirmDelete()} onOpenChange={setConfirmDelete}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Delete selected {rowsWord(selectedCount())}?</AlertDialogTitle>
            <AlertDialogDescription>
              This permanently removes {selectedCount()} selected {rowsWord(selectedCount())} from the table data. The table schema, columns, indexes, and open tab stay in place.
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>Cancel</AlertDialogCancel>
            <Button
              variant="destructive"
              onClick={() => {
                setConfirmDelete(false);
                void props.onDeleteSelectedRows?.();
              }}
            >
              Delete {selectedCount()} {rowsWord(selectedCount())}
            </Button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
      <Show when={isTable() && metadata()}>
        {(m) => (
          <InsertRowSheet
            tableName={props.state.table.name}
            columns={m().columns}
            tableStrict={m().strict}
            typeCapabilities={m().type_capabilities}
            state={props.state.insertRowSheet}
            onOpenChange={(open) => props.onInsertOpenChange?.(open)}
            onDraftChange={(column, draft) => props.onInsertDraftChange?.(column, draft)}
            onResetDrafts={() => props.onInsertReset?.()}
            onSubmit={(mode) => props.onInsertSubmit?.(mode)}
          />
        )}
      </Show>
      <Show when={details()}>
        {(d) => (
          <TypeDetailsSheet
            open
            onOpenChange={(open) => !open && setDetails(undefined)}
            returnFocusRef={d().focus}
            clipboardWriter={clipboard()}
            columnName={d().column.name}
            declaredType={d().column.type}
            schemaName={props.state.table.schema ?? "main"}
            tableName={props.state.table.name}
            nullable={d().column.nullable}
            strict={metadata()?.strict}
            descriptor={d().column.typeDescriptor}
            capabilities={metadata()?.type_capabilities}
            conversionNotes={conversionNotes(d().column.typeDescriptor)}
            generationKind={d().column.generationKind}
            generationExpression={d().column.generationExpression}
          />
        )}
      </Show>
    </section>
  );
}

/** The bar over the grid while edits are staged: their count, the apply error or notice, and the actions. */
export function StagedEditsBar(props: {
  count: number;
  applyPending: boolean;
  applyError?: string;
  onPreview: () => void;
  onDiscard: () => void;
  onApply: () => void;
}) {
  const notice = () => props.applyError?.startsWith("Validation notice:") ?? false;
  return (
    <div data-testid="staged-edits-bar" class="pointer-events-auto flex items-center gap-2 rounded-md border bg-background px-3 py-2 text-sm shadow-md">
      <Badge>{stagedCountText(props.count)}</Badge>
      <Show when={props.applyError} fallback={<span class="min-w-0 flex-1 truncate text-muted-foreground">Pending commit</span>}>
        {(error) => (
          <span
            data-testid="staged-edits-error"
            role={notice() ? "status" : "alert"}
            class={notice() ? "min-w-0 flex-1 text-amber-600 dark:text-amber-400" : "min-w-0 flex-1 text-destructive"}
          >
            {error()}
          </span>
        )}
      </Show>
      <Tooltip>
        <TooltipTrigger as={Button} variant="ghost" size="icon-sm" aria-label="Preview staged SQL" disabled={props.applyPending} onClick={() => props.onPreview()}>
          <FileCode />
        </TooltipTrigger>
        <TooltipContent>Preview staged SQL</TooltipContent>
      </Tooltip>
      <Tooltip>
        <TooltipTrigger as={Button} variant="ghost" size="icon-sm" aria-label="Discard staged changes" disabled={props.applyPending} onClick={() => props.onDiscard()}>
          <Undo2 />
        </TooltipTrigger>
        <TooltipContent>Discard staged changes</TooltipContent>
      </Tooltip>
      <Button size="sm" disabled={props.applyPending} onClick={() => props.onApply()}>
        <Show when={props.applyPending}>
          <Spinner data-icon="leading" />
        </Show>
        Apply
      </Button>
    </div>
  );
}
