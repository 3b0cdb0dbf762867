// The content of a table tab: the filter box and toolbar over the grid of the current page and its
// status bar. The workspace owns the state and loads pages; this view only draws it and reports.
import Code from "lucide-solid/icons/code";
import RefreshCw from "lucide-solid/icons/refresh-cw";
import { Show, createMemo, createSignal } from "solid-js";
import { Alert, AlertDescription, AlertTitle } from "../../components/ui/alert";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Input } from "../../components/ui/input";
import { Spinner } from "../../components/ui/spinner";
import { conversionNotes } from "../../lib/typed-values/model";
import type { RowIdentityValue, TableMetadataDto, TablePageResult, TableRef, TableSort } from "../../lib/wire";
import { ColumnMenu, GeneratedValuePopover, presentationActions, type BlobCellOperations } from "./column-menu";
import { DataGrid } from "./data-grid";
import { ResultStatusBar } from "./data-grid";
import { cellId, elementWithData, type GridColumn } from "./grid-model";
import type { ClipboardWriter } from "./schema-sidebar";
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
});

export const isMediaCapable = (metadata: TableMetadataDto | undefined) => hasStableRowIdentity(metadata);

export interface TableTabViewProps {
  state: TableTabState;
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
}

export function TableTabView(props: TableTabViewProps) {
  const [announcement, setAnnouncement] = createSignal("");
  const [details, setDetails] = createSignal<{ column: GridColumn & { generationExpression?: string }; focus: () => HTMLElement | undefined } | undefined>();
  const [menuOpenFor, setMenuOpenFor] = createSignal<string | undefined>();

  const metadata = () => props.state.metadata;
  const allColumns = createMemo(() => (metadata() ? gridColumnsFromMetadata(metadata()!) : []));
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
  const visibleCount = () => (props.state.visibleColumns ?? allColumns().map((c) => c.name)).length;
  const rows = createMemo(() => (props.state.pageResult ? gridRowsFromPage(props.state.pageResult) : []));
  const status = () => pageStatus(props.state.pageResult, visibleCount(), props.state.loading, Date.now());
  const filterValid = () => props.state.filterError === undefined;
  const clipboard = () => props.clipboardWriter ?? (typeof navigator !== "undefined" ? navigator.clipboard : undefined);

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
    <Show when={metadata()?.table_type === "table"}>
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
        onHide={() => props.onVisibleColumns((props.state.visibleColumns ?? allColumns().map((c) => c.name)).filter((n) => n !== column.name))}
      />
    </Show>
  );

  const columnFor = (id: string) => allColumns().find((c) => c.id === id);

  return (
    <section aria-label={`Table ${props.state.table.name}`} data-slot="table-tab" class="flex h-full min-h-0 flex-col">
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
        <Button variant="outline" size="sm" title="Open SQL query for this table" disabled={props.state.loading} onClick={() => props.onOpenSql()}>
          <Code data-icon="leading" />
          SQL
        </Button>
      </div>
      <Show when={props.state.filterError}>
        {(error) => (
          <Alert variant="destructive" class="mx-3 mt-2 w-auto">
            <AlertDescription>{error() || "Filter expression is invalid."}</AlertDescription>
          </Alert>
        )}
      </Show>
      <div class="min-h-0 flex-1">
        <Show
          when={!props.state.filterError && !props.state.loadError}
          fallback={
            <div class="p-3">
              <Alert variant="destructive">
                <AlertTitle>{props.state.filterError ? "Filter expression is invalid." : "Table could not be loaded"}</AlertTitle>
                <AlertDescription>{props.state.filterError ?? props.state.loadError}</AlertDescription>
              </Alert>
            </div>
          }
        >
          <DataGrid
            aria-label={`${props.state.table.name} rows`}
            columns={columns()}
            rows={rows()}
            loading={props.state.loading && props.state.pageResult === undefined}
            selectedCell={props.selectedCell}
            columnVisibility={visibility()}
            columnSizing={props.state.columnSizing}
            onColumnSizingChange={props.onColumnSizing}
            selectedRowIds={props.state.selectedRowIds}
            onSelectedRowIdsChange={(ids) => props.onSelectedRows(ids)}
            showRowIdColumn={hasStableRowIdentity(metadata())}
            onSelectCell={(id) => props.onSelectCell(id)}
            renderColumnHeaderActions={headerActions}
            renderSelectedCellEditor={(cell) => {
              const column = columnFor(cell.column.id);
              if (!column?.generated) return cell.trigger;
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
            }}
          />
        </Show>
      </div>
      <ResultStatusBar status={status()} disabled={props.state.filterError !== undefined} onPageChange={(page) => props.onPageChange(page)} />
      <p class="sr-only" role="status" aria-live="polite" data-testid="table-announcement">
        {announcement()}
      </p>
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
