// The grid of one page of rows (table tabs and SQL results) and the status bar under it. Rows are
// virtualised, so a page of many rows and wide tables stay smooth; values are always drawn as text.
import { createSolidTable, getCoreRowModel, getSortedRowModel, type ColumnDef, type SortingState } from "@tanstack/solid-table";
import { createVirtualizer } from "@tanstack/solid-virtual";
import ArrowDown from "lucide-solid/icons/arrow-down";
import ArrowUp from "lucide-solid/icons/arrow-up";
import ChevronLeft from "lucide-solid/icons/chevron-left";
import ChevronRight from "lucide-solid/icons/chevron-right";
import ChevronsLeft from "lucide-solid/icons/chevrons-left";
import ChevronsRight from "lucide-solid/icons/chevrons-right";
import Clock from "lucide-solid/icons/clock";
import KeyRound from "lucide-solid/icons/key-round";
import { For, Show, createEffect, createMemo, createSignal, on, type JSX } from "solid-js";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Checkbox, PlainCheckbox } from "../../components/ui/checkbox";
import { Separator } from "../../components/ui/separator";
import { Skeleton } from "../../components/ui/skeleton";
import { Spinner } from "../../components/ui/spinner";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../components/ui/tooltip";
import { cn } from "../../components/ui/utils";
import { isCompositeType } from "../../lib/typed-values/model";
import type { TableValueDto } from "../../lib/wire";
import {
  CHECKBOX_COLUMN_WIDTH,
  ROW_ID_COLUMN_WIDTH,
  cellId,
  cellLabel,
  cellPreviewText,
  clampColumnWidth,
  columnWidth,
  columnWidthProperty,
  compareCellValues,
  formatCount,
  gridWidthStyle,
  keepPresentIds,
  keyboardResize,
  nextScreenSort,
  pageTarget,
  pagingState,
  rowLabel,
  type GridColumn,
  type GridRow,
  type ResultStatus,
} from "./grid-model";
import { ReferenceCell } from "./reference-cell";

export interface GridCellContext {
  cellId: string;
  column: GridColumn;
  row: GridRow;
  rowIndex: number;
  value: TableValueDto | undefined;
  /** The grid's keyboard wiring, for a cell drawn by the host. */
  keyboard?: { tabIndex: number; onKeyDown: (event: KeyboardEvent) => void; onFocus: () => void };
}

export interface ReferenceContext {
  cellId: string;
  column: GridColumn;
  row: GridRow;
}

export interface DataGridProps {
  columns: GridColumn[];
  rows: GridRow[];
  loading?: boolean;
  selectedCell?: string;
  density?: "comfortable" | "compact";
  minWidth?: number;
  emptyLabel?: string;
  emptyDescription?: string;
  columnVisibility?: Record<string, boolean>;
  onColumnVisibilityChange?: (visibility: Record<string, boolean>) => void;
  columnSizing?: Record<string, number>;
  onColumnSizingChange?: (sizing: Record<string, number>) => void;
  page?: number;
  pageCount?: number;
  selectedRowIds?: string[];
  onSelectedRowIdsChange?: (ids: string[], rows: GridRow[]) => void;
  selectedRowTone?: "default" | "destructive";
  renderSelectedCellEditor?: (context: GridCellContext & { trigger: JSX.Element }) => JSX.Element;
  renderCell?: (context: GridCellContext) => JSX.Element | undefined;
  /** The estimated height of a row in pixels (taller cells, such as media previews). */
  rowHeight?: number;
  renderColumnHeaderActions?: (column: GridColumn) => JSX.Element;
  onSelectCell?: (cellId: string) => void;
  onSortInteraction?: () => void;
  onReferencePrefetch?: (context: ReferenceContext) => void;
  onReferenceLookupOpen?: (context: ReferenceContext) => void;
  onReferenceLookupClose?: (context: ReferenceContext) => void;
  onCopyReferencedRow?: (context: ReferenceContext) => void;
  onOpenReferencedRow?: (context: ReferenceContext) => void;
  showRowIdColumn?: boolean;
  "aria-label"?: string;
}

const ROW_HEIGHT = { comfortable: 36, compact: 28 } as const;

export function DataGrid(props: DataGridProps) {
  const [sorting, setSorting] = createSignal<SortingState>([]);
  const [ownSelection, setOwnSelection] = createSignal<string[]>([]);
  const [ownSizes, setOwnSizes] = createSignal<Record<string, number>>({});
  const [resizing, setResizing] = createSignal<string | undefined>();
  const [focus, setFocus] = createSignal({ row: 0, col: 0 });
  let scroller!: HTMLDivElement;

  const showRowId = () => props.showRowIdColumn ?? true;
  const density = () => props.density ?? "comfortable";
  const visibleColumns = createMemo(() => props.columns.filter((c) => props.columnVisibility?.[c.id] !== false));
  const sizes = () => props.columnSizing ?? ownSizes();
  const selection = () => props.selectedRowIds ?? ownSelection();

  // An uncontrolled selection forgets rows that left the page.
  createEffect(on(() => props.rows, (rows) => props.selectedRowIds === undefined && setOwnSelection((s) => keepPresentIds(s, rows)), { defer: true }));

  const columnDefs = createMemo<ColumnDef<GridRow>[]>(() =>
    props.columns.map((column) => ({
      id: column.id,
      accessorFn: (row: GridRow) => row.rawValues[column.id],
      sortingFn: (a, b) => compareCellValues(a.original.rawValues[column.id], b.original.rawValues[column.id]),
    })),
  );

  const table = createSolidTable<GridRow>({
    get data() {
      return props.rows;
    },
    get columns() {
      return columnDefs();
    },
    state: {
      get sorting() {
        return sorting();
      },
    },
    onSortingChange: (updater) => setSorting((old) => (typeof updater === "function" ? updater(old) : updater)),
    getRowId: (row) => row.id,
    getCoreRowModel: getCoreRowModel(),
    getSortedRowModel: getSortedRowModel(),
    enableSortingRemoval: false,
  });

  // Read by every drawn row and cell: worked out once per change of the rows or the sort.
  const rows = createMemo(() => table.getRowModel().rows.map((r) => r.original));

  const virtualizer = createVirtualizer({
    get count() {
      return rows().length;
    },
    getScrollElement: () => scroller,
    estimateSize: () => props.rowHeight ?? ROW_HEIGHT[density()],
    overscan: 12,
    initialRect: { width: 1024, height: 640 },
  });

  // Columns are drawn a window at a time too: a table of hundreds of columns draws only those in
  // view and a few beside them, with one spacer cell for the columns before and one for those after,
  // so the fixed table layout keeps every column where its width puts it.
  const columnWidths = createMemo(() => visibleColumns().map((c) => clampColumnWidth(sizes()[c.id] ?? columnWidth(c))));
  const columnVirtualizer = createVirtualizer({
    horizontal: true,
    get count() {
      return visibleColumns().length;
    },
    getScrollElement: () => scroller,
    estimateSize: (index) => columnWidths()[index] ?? 0,
    get paddingStart() {
      return CHECKBOX_COLUMN_WIDTH + (showRowId() ? ROW_ID_COLUMN_WIDTH : 0);
    },
    overscan: 3,
    initialRect: { width: 1024, height: 640 },
  });
  createEffect(on(columnWidths, () => columnVirtualizer.measure(), { defer: true }));
  const columnWindow = createMemo(
    () => {
      const items = columnVirtualizer.getVirtualItems();
      const count = visibleColumns().length;
      if (items.length === 0) {
        // Before the grid is on the page the virtualizer has no range: the columns that fill a
        // screen's width are drawn, not all of them.
        const widths = columnWidths();
        let last = 0;
        for (let x = 0; last < count - 1 && x < 1024; last++) x += widths[last];
        return { first: 0, last };
      }
      return { first: items[0].index, last: Math.min(count - 1, items[items.length - 1].index) };
    },
    undefined,
    { equals: (a, b) => a.first === b.first && a.last === b.last },
  );
  const drawnColumns = createMemo(() => visibleColumns().slice(columnWindow().first, columnWindow().last + 1));
  const columnsBefore = () => columnWindow().first;
  const columnsAfter = () => Math.max(0, visibleColumns().length - columnWindow().last - 1);

  const widthStyle = () => gridWidthStyle(visibleColumns(), sizes(), showRowId(), props.minWidth);

  const commitSize = (id: string, width: number | undefined) => {
    const next = { ...sizes() };
    if (width === undefined) delete next[id];
    else next[id] = clampColumnWidth(width);
    if (props.onColumnSizingChange) props.onColumnSizingChange(next);
    if (props.columnSizing === undefined) setOwnSizes(next);
  };

  const setSelection = (ids: string[]) => {
    const set = new Set(ids);
    props.onSelectedRowIdsChange?.(ids, props.rows.filter((r) => set.has(r.id)));
    if (props.selectedRowIds === undefined) setOwnSelection(ids);
  };
  const allSelected = () => props.rows.length > 0 && props.rows.every((r) => selection().includes(r.id));

  // The order the page is shown in: the on-screen sort when there is one, else the order the host
  // loaded the rows in (a column's `sorted`).
  const sortOf = (id: string) => {
    const s = sorting().find((x) => x.id === id);
    if (s) return s.desc ? "desc" : "asc";
    return sorting().length === 0 ? props.columns.find((c) => c.id === id)?.sorted : undefined;
  };
  const toggleSort = (id: string) => {
    props.onSortInteraction?.();
    setSorting((old) => nextScreenSort(old, id));
  };

  // Keyboard movement between cell buttons; a row outside the rendered window is scrolled in first.
  const focusCell = (row: number, col: number) => {
    const rowCount = rows().length;
    const colCount = visibleColumns().length;
    if (rowCount === 0 || colCount === 0) return;
    const target = { row: Math.max(0, Math.min(rowCount - 1, row)), col: Math.max(0, Math.min(colCount - 1, col)) };
    setFocus(target);
    const find = () => scroller.querySelector<HTMLElement>(`[data-row-index="${target.row}"][data-col-index="${target.col}"]`);
    const element = find();
    if (element) {
      element.focus();
      return;
    }
    virtualizer.scrollToIndex(target.row, { align: "auto" });
    columnVirtualizer.scrollToIndex(target.col, { align: "auto" });
    requestAnimationFrame(() => find()?.focus());
  };
  const onCellKey = (event: KeyboardEvent, row: number, col: number) => {
    const page = Math.max(1, Math.floor((scroller.clientHeight || 320) / ROW_HEIGHT[density()]) - 1);
    const moves: Record<string, [number, number]> = {
      ArrowDown: [row + 1, col],
      ArrowUp: [row - 1, col],
      ArrowRight: [row, col + 1],
      ArrowLeft: [row, col - 1],
      PageDown: [row + page, col],
      PageUp: [row - page, col],
      Home: event.ctrlKey ? [0, 0] : [row, 0],
      End: event.ctrlKey ? [rows().length - 1, visibleColumns().length - 1] : [row, visibleColumns().length - 1],
    };
    const move = moves[event.key];
    if (!move) return;
    event.preventDefault();
    focusCell(move[0], move[1]);
  };

  // The cell that takes the tab stop: the selected one, else the last focused one.
  const tabStop = createMemo(() => {
    const selected = props.selectedCell;
    if (selected) {
      const r = rows().findIndex((row) => selected.startsWith(`${row.id}.`) && visibleColumns().some((c) => cellId(row.id, c.id) === selected));
      if (r >= 0) return { row: r, col: visibleColumns().findIndex((c) => cellId(rows()[r].id, c.id) === selected) };
    }
    const f = focus();
    return { row: Math.min(f.row, Math.max(0, rows().length - 1)), col: Math.min(f.col, Math.max(0, visibleColumns().length - 1)) };
  });

  const cellPadding = () => (density() === "compact" ? "px-2 py-0.5" : "px-2 py-1.5");
  const widthVar = (id: string) => `var(${columnWidthProperty(id)})`;
  const virtualRows = () => virtualizer.getVirtualItems();
  const padTop = () => virtualRows()[0]?.start ?? 0;
  const padBottom = () => {
    const items = virtualRows();
    return items.length === 0 ? 0 : virtualizer.getTotalSize() - items[items.length - 1].end;
  };
  const spanAll = () => visibleColumns().length + 1 + (showRowId() ? 1 : 0);

  return (
    <div
      ref={scroller}
      data-slot="data-grid"
      data-scroll-region="data-grid"
      data-density={density()}
      class="relative h-full min-h-0 overflow-auto"
      style={widthStyle()}
    >
      <table
        role="grid"
        aria-label={props["aria-label"] ?? "Data grid"}
        aria-rowcount={props.rows.length + 1}
        aria-busy={props.loading ? "true" : undefined}
        class="table-fixed border-separate border-spacing-0 text-sm"
        style={{ width: "var(--data-grid-table-width)" }}
      >
        <colgroup>
          <col style={{ width: `${CHECKBOX_COLUMN_WIDTH}px` }} />
          <Show when={showRowId()}>
            <col style={{ width: `${ROW_ID_COLUMN_WIDTH}px` }} />
          </Show>
          <For each={visibleColumns()}>{(c) => <col style={{ width: widthVar(c.id) }} />}</For>
        </colgroup>
        <thead class="sticky top-0 z-10 bg-background">
          <tr aria-rowindex={1}>
            <th class="border-b px-2 text-left" scope="col">
              <Checkbox aria-label="Select all rows" checked={allSelected()} disabled={props.rows.length === 0} onChange={(on) => setSelection(on ? props.rows.map((r) => r.id) : [])} />
            </th>
            <Show when={showRowId()}>
              <th scope="col" class="border-b px-2 text-left text-xs font-medium text-muted-foreground">
                rowid
              </th>
            </Show>
            <Show when={columnsBefore() > 0}>
              <th aria-hidden="true" colSpan={columnsBefore()} class="border-b p-0" />
            </Show>
            <For each={drawnColumns()}>
              {(column) => (
                <th
                  scope="col"
                  data-column-id={column.id}
                  aria-sort={sortOf(column.id) === "asc" ? "ascending" : sortOf(column.id) === "desc" ? "descending" : undefined}
                  class={cn("group/header relative border-b px-2 py-1 text-left align-top font-medium", resizing() === column.id && "bg-muted/60")}
                >
                  <HeaderContent column={column} sort={sortOf(column.id)} onSort={() => toggleSort(column.id)} actions={props.renderColumnHeaderActions?.(column)} />
                  <ResizeHandle
                    column={column}
                    width={() => clampColumnWidth(sizes()[column.id] ?? columnWidth(column))}
                    scroller={() => scroller}
                    onStart={() => setResizing(column.id)}
                    onEnd={(width) => {
                      setResizing(undefined);
                      commitSize(column.id, width);
                    }}
                  />
                </th>
              )}
            </For>
            <Show when={columnsAfter() > 0}>
              <th aria-hidden="true" colSpan={columnsAfter()} class="border-b p-0" />
            </Show>
          </tr>
        </thead>
        <tbody>
          <Show
            when={!props.loading}
            fallback={
              <For each={Array.from({ length: 8 }, (_, i) => i)}>
                {(i) => (
                  <tr>
                    <For each={Array.from({ length: Math.max(5, drawnColumns().length) + 2 }, (_, j) => j)}>
                      {(j) => (
                        <td class={cellPadding()}>
                          <Skeleton class={cn("h-4", j < 2 ? "w-6" : "w-full")} />
                          <Show when={i === 0 && j === 0}>
                            <span class="sr-only">Loading table rows</span>
                          </Show>
                        </td>
                      )}
                    </For>
                    <Show when={drawnColumns().length >= 5 && columnsBefore() + columnsAfter() > 0}>
                      <td aria-hidden="true" colSpan={columnsBefore() + columnsAfter()} class="p-0" />
                    </Show>
                  </tr>
                )}
              </For>
            }
          >
            <Show
              when={rows().length > 0}
              fallback={
                <tr>
                  <td colSpan={spanAll()} class="px-4 py-10 text-center">
                    <div class="font-medium">{props.emptyLabel ?? "No rows"}</div>
                    <div class="text-sm text-muted-foreground">{props.emptyDescription ?? "There are no rows to display."}</div>
                  </td>
                </tr>
              }
            >
              <Show when={padTop() > 0}>
                <tr aria-hidden="true" style={{ height: `${padTop()}px` }} />
              </Show>
              <For each={virtualRows()}>
                {(item) => {
                  const row = () => rows()[item.index];
                  const selected = () => selection().includes(row().id);
                  const label = () => rowLabel(row(), props.rows.indexOf(row()));
                  return (
                    <Show when={row()}>
                      <tr
                        aria-rowindex={item.index + 2}
                        aria-selected={selected() ? "true" : "false"}
                        data-row-id={row().id}
                        data-selected={selected() ? "" : undefined}
                        data-tone={selected() ? (props.selectedRowTone ?? "default") : undefined}
                        style={{ height: `${ROW_HEIGHT[density()]}px` }}
                        class="hover:bg-muted/40 data-[selected]:bg-primary/10 data-[tone=destructive]:bg-destructive/10"
                      >
                        <td class={cn("border-b", cellPadding())}>
                          <PlainCheckbox
                            aria-label={`Select ${label()}`}
                            checked={selected()}
                            onChange={(on) => setSelection(on ? [...selection(), row().id] : selection().filter((id) => id !== row().id))}
                          />
                        </td>
                        <Show when={showRowId()}>
                          <td class={cn("border-b font-mono text-xs text-muted-foreground", cellPadding())}>{row().rowId ?? ""}</td>
                        </Show>
                        <Show when={columnsBefore() > 0}>
                          <td aria-hidden="true" colSpan={columnsBefore()} class="border-b p-0" />
                        </Show>
                        <For each={drawnColumns()}>
                          {(column, drawn) => {
                            const col = () => columnsBefore() + drawn();
                            return (
                              <td class="overflow-hidden border-b p-0" data-column-id={column.id}>
                                <GridCell
                                  grid={props}
                                  column={column}
                                  row={row()}
                                  rowIndex={item.index}
                                  colIndex={col()}
                                  label={label()}
                                  padding={cellPadding()}
                                  tabStop={tabStop().row === item.index && tabStop().col === col()}
                                  onKey={onCellKey}
                                  onFocus={() => setFocus({ row: item.index, col: col() })}
                                />
                              </td>
                            );
                          }}
                        </For>
                        <Show when={columnsAfter() > 0}>
                          <td aria-hidden="true" colSpan={columnsAfter()} class="border-b p-0" />
                        </Show>
                      </tr>
                    </Show>
                  );
                }}
              </For>
              <Show when={padBottom() > 0}>
                <tr aria-hidden="true" style={{ height: `${padBottom()}px` }} />
              </Show>
            </Show>
          </Show>
        </tbody>
      </table>
    </div>
  );
}

function HeaderContent(props: { column: GridColumn; sort: "asc" | "desc" | undefined; onSort: () => void; actions?: JSX.Element }) {
  const c = () => props.column;
  const reference = () => {
    const fk = c().foreignKey;
    return fk ? (fk.label ?? `${fk.table}.${fk.column}`) : undefined;
  };
  return (
    <div class="flex min-w-0 flex-col gap-0.5 pr-2">
      <div class="flex min-w-0 items-center gap-1">
        <button
          type="button"
          data-slot="data-grid-sort"
          class="flex min-w-0 flex-1 items-center gap-1 rounded-sm text-left outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
          onClick={() => props.onSort()}
        >
          <span class="truncate">{c().name}</span>
          <Show when={props.sort === "asc"}>
            <ArrowUp class="size-3.5 shrink-0" aria-hidden="true" />
          </Show>
          <Show when={props.sort === "desc"}>
            <ArrowDown class="size-3.5 shrink-0" aria-hidden="true" />
          </Show>
        </button>
        {props.actions}
      </div>
      <div class="flex min-w-0 items-center gap-1 overflow-hidden">
        <Show
          when={c().primaryKey}
          fallback={
            <Badge variant="outline" class="min-w-0 font-mono text-[10px] uppercase">
              <span class="truncate">{c().type || "unknown"}</span>
            </Badge>
          }
        >
          <Badge variant="secondary" class="text-[10px]">
            <KeyRound aria-hidden="true" />
            PK
          </Badge>
          <span class="truncate font-mono text-[10px] uppercase text-muted-foreground">{c().type || "unknown"}</span>
        </Show>
        <Show when={c().generated}>
          <Tooltip>
            <TooltipTrigger as="span" tabIndex={0} aria-label={`${c().generationKind === "stored" ? "Stored" : "Virtual"} generated column`}>
              <Badge variant="outline" class="text-[10px]">
                {c().generationKind === "stored" ? "STORED" : "VIRTUAL"}
              </Badge>
            </TooltipTrigger>
            <TooltipContent>Generated by the database · read-only</TooltipContent>
          </Tooltip>
        </Show>
        <Show when={reference()}>
          {(label) => (
            <Tooltip>
              <TooltipTrigger as="span" tabIndex={0} class="min-w-0">
                <Badge variant="outline" class="max-w-full text-[10px]">
                  <span class="truncate">{label()}</span>
                </Badge>
              </TooltipTrigger>
              <TooltipContent>References {label()}</TooltipContent>
            </Tooltip>
          )}
        </Show>
      </div>
    </div>
  );
}

function ResizeHandle(props: {
  column: GridColumn;
  width: () => number;
  scroller: () => HTMLDivElement;
  onStart: () => void;
  onEnd: (width: number | undefined) => void;
}) {
  let start: { x: number; width: number } | undefined;
  let live = 0;
  const property = () => columnWidthProperty(props.column.id);
  const finish = () => {
    if (!start) return;
    start = undefined;
    props.onEnd(live);
  };
  return (
    <button
      type="button"
      aria-label={`Resize ${props.column.name} column`}
      data-slot="data-grid-resize"
      class="absolute top-0 right-0 h-full w-2 cursor-col-resize touch-none opacity-0 outline-none group-hover/header:opacity-100 hover:bg-primary/40 focus-visible:bg-primary/60 focus-visible:opacity-100"
      onClick={(e) => e.stopPropagation()}
      onDblClick={(e) => {
        e.stopPropagation();
        props.onEnd(undefined);
      }}
      onPointerDown={(e) => {
        e.preventDefault();
        e.currentTarget.setPointerCapture?.(e.pointerId);
        start = { x: e.clientX, width: props.width() };
        live = start.width;
        props.onStart();
      }}
      onPointerMove={(e) => {
        if (!start) return;
        live = clampColumnWidth(start.width + e.clientX - start.x);
        props.scroller().style.setProperty(property(), `${live}px`);
      }}
      onPointerUp={finish}
      onPointerCancel={finish}
      onKeyDown={(e) => {
        const defaultWidth = columnWidth({ width: props.column.width });
        const next = keyboardResize(e.key, e.shiftKey, props.width(), defaultWidth);
        if (next === undefined) return;
        e.preventDefault();
        props.onEnd(e.key === "Home" ? undefined : next);
      }}
    />
  );
}

let lastFocusedCell: string | undefined;

function GridCell(props: {
  grid: DataGridProps;
  column: GridColumn;
  row: GridRow;
  rowIndex: number;
  colIndex: number;
  label: string;
  padding: string;
  tabStop: boolean;
  onKey: (event: KeyboardEvent, row: number, col: number) => void;
  onFocus: () => void;
}) {
  const id = () => cellId(props.row.id, props.column.id);
  const value = () => props.row.rawValues[props.column.id];
  const pending = () => props.row.pendingCells?.includes(props.column.id) ?? false;
  const selected = () => props.grid.selectedCell === id();
  const context = (): GridCellContext => ({ cellId: id(), column: props.column, row: props.row, rowIndex: props.rowIndex, value: value() });

  // A cell drawn anew (selected, or no longer selected) keeps the keyboard focus it had.
  const keepFocus = (element: HTMLButtonElement) => {
    const mine = id();
    queueMicrotask(() => {
      if (element.isConnected && lastFocusedCell === mine && (!document.activeElement || document.activeElement === document.body)) element.focus();
    });
  };
  const button = (keep = true) => (
    <button
      ref={(el) => keep && keepFocus(el)}
      type="button"
      data-slot="data-grid-cell"
      data-cell-id={id()}
      data-row-index={props.rowIndex}
      data-col-index={props.colIndex}
      data-selected={selected() ? "" : undefined}
      data-pending={pending() ? "" : undefined}
      tabIndex={props.tabStop ? 0 : -1}
      aria-label={cellLabel(props.column, value(), props.label)}
      class={cn(
        "flex w-full min-w-0 items-center gap-1 text-left outline-none focus-visible:ring-2 focus-visible:ring-ring/60 focus-visible:ring-inset",
        props.padding,
        pending() && "bg-amber-500/15",
        selected() && "bg-primary/15 ring-2 ring-primary/50 ring-inset",
      )}
      onClick={() => props.grid.onSelectCell?.(id())}
      onKeyDown={(e) => props.onKey(e, props.rowIndex, props.colIndex)}
      onFocus={() => {
        lastFocusedCell = id();
        props.onFocus();
      }}
    >
      <CellContent column={props.column} value={value()} text={props.row.values[props.column.id]} />
      <Show when={pending()}>
        <span class="sr-only">Pending staged change.</span>
      </Show>
    </button>
  );

  // Drawn once per change of what it reads, and shown as it is.
  const custom = createMemo(() =>
    props.grid.renderCell?.({
      ...context(),
      keyboard: {
        // Read where it is used, so that a focus move does not draw the cell anew.
        get tabIndex() {
          return props.tabStop ? 0 : -1;
        },
        onKeyDown: (e) => props.onKey(e, props.rowIndex, props.colIndex),
        onFocus: () => {
          lastFocusedCell = id();
          props.onFocus();
        },
      },
    }),
  );
  // A foreign-key cell shows its referenced row on request, when the host looks rows up.
  const reference = () => {
    if (!props.column.foreignKey || !props.grid.onReferenceLookupOpen) return button();
    const ref = () => ({ cellId: id(), column: props.column, row: props.row });
    const state = () => props.row.referenceLookups?.[props.column.id] ?? { status: !value() || value()!.type === "null" ? "null" : "idle", popupOpen: false };
    return (
      <ReferenceCell
        column={props.column}
        state={state()}
        displayValue={props.row.values[props.column.id] ?? null}
        rowLabel={props.label}
        button={button()}
        onPrefetch={() => props.grid.onReferencePrefetch?.(ref())}
        onOpen={() => props.grid.onReferenceLookupOpen?.(ref())}
        onClose={() => props.grid.onReferenceLookupClose?.(ref())}
        onCopy={() => props.grid.onCopyReferencedRow?.(ref())}
        onOpenRow={() => props.grid.onOpenReferencedRow?.(ref())}
      />
    );
  };
  return (
    <Show when={custom() === undefined} fallback={custom()}>
      <Show when={selected() && props.grid.renderSelectedCellEditor} fallback={reference()}>
        {(render) => {
          // An editor that wraps the button manages focus itself; a plain button keeps it.
          const trigger = button(false) as HTMLButtonElement;
          const result = render()({ ...context(), trigger });
          if (result === trigger) keepFocus(trigger);
          return result;
        }}
      </Show>
    </Show>
  );
}

function CellContent(props: { column: GridColumn; value: TableValueDto | undefined; text: string | null | undefined }) {
  const preview = () => {
    const v = props.value;
    return v?.type === "blob-preview" && !isCompositeType(props.column.typeDescriptor) ? v.value : undefined;
  };
  const isNull = () => !props.value || props.value.type === "null";
  const shown = () => cellPreviewText(props.text ?? "");
  return (
    <Show
      when={!isNull()}
      fallback={
        <span data-slot="null-chip" class="rounded-sm border border-dashed px-1 text-[10px] font-medium tracking-wide text-muted-foreground uppercase">
          NULL
        </span>
      }
    >
      <Show
        when={preview()}
        fallback={
          <>
            <span class="min-w-0 truncate font-mono text-xs">{shown().text}</span>
            <Show when={shown().length}>
              {(length) => <span class="shrink-0 text-[10px] text-muted-foreground">{formatCount(length())} chars</span>}
            </Show>
          </>
        }
      >
        {(p) => (
          <>
            <Badge variant="secondary" class="text-[10px]">
              BLOB
            </Badge>
            <span class="min-w-0 truncate font-mono text-xs">
              {formatCount(p().byte_length)} bytes · 0x{p().preview_hex}
              {p().truncated ? "…" : ""}
            </span>
          </>
        )}
      </Show>
    </Show>
  );
}

export function ResultStatusBar(props: { status: ResultStatus; disabled?: boolean; onPageChange?: (page: number) => void }) {
  const blocked = () => (props.status.loading ?? false) || (props.disabled ?? false);
  const state = () => pagingState(props.status.page, props.status.pageCount, blocked());
  const go = (action: "first" | "previous" | "next" | "last") => props.onPageChange?.(pageTarget(action, props.status.page, props.status.pageCount));
  const PageButton = (p: { action: "first" | "previous" | "next" | "last"; label: string; enabled: boolean; icon: JSX.Element }) => (
    <Tooltip>
      <TooltipTrigger as={Button} variant="ghost" size="icon-sm" aria-label={p.label} disabled={!p.enabled} onClick={() => go(p.action)}>
        {p.icon}
      </TooltipTrigger>
      <TooltipContent>{p.label}</TooltipContent>
    </Tooltip>
  );
  return (
    <div data-slot="result-status-bar" class="flex flex-wrap items-center gap-2 border-t px-3 py-1.5 text-xs text-muted-foreground">
      <Badge variant="secondary">{props.status.rowCount}</Badge>
      <Badge variant="outline">{props.status.columnCount}</Badge>
      <Separator orientation="vertical" class="h-4" />
      <span data-testid="result-range">{props.status.range}</span>
      <div role="group" aria-label="Pagination" class="flex items-center gap-0.5">
        <PageButton action="first" label="First page" enabled={state().back} icon={<ChevronsLeft />} />
        <PageButton action="previous" label="Previous page" enabled={state().back} icon={<ChevronLeft />} />
        <Badge variant="outline" data-testid="result-page">
          Page {props.status.page} of {props.status.pageCount}
        </Badge>
        <PageButton action="next" label="Next page" enabled={state().forward} icon={<ChevronRight />} />
        <PageButton action="last" label="Last page" enabled={state().forward} icon={<ChevronsRight />} />
      </div>
      <div class="ml-auto flex items-center gap-2">
        <span class="flex items-center gap-1">
          <Show when={props.status.loading} fallback={<Clock class="size-3.5" aria-hidden="true" />}>
            <Spinner class="size-3.5" />
          </Show>
          {props.status.timing}
        </span>
        <span>{props.status.refreshed}</span>
      </div>
    </div>
  );
}
