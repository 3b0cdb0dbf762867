// The SQL editing surface of a query tab: a text area laid exactly over a highlighted copy of its
// text, a line-number gutter, Run and Save, a status line and the result area. The host owns the
// query, runs and saves it, and passes results back in; the editor keeps only the text being typed.
import { For, Match, Show, Switch, createEffect, createMemo, createSignal, createUniqueId, on, onCleanup } from "solid-js";
import { Alert, AlertDescription, AlertTitle } from "../../components/ui/alert";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Spinner } from "../../components/ui/spinner";
import type { TableValueDto } from "../../lib/wire";
import { DataGrid, ResultStatusBar } from "./data-grid";
import { displayText, estimateColumnWidth, type GridColumn, type GridRow } from "./grid-model";
import { highlightSql } from "../../lib/sql/highlighter";
import {
  DEFAULT_READ_ONLY_MESSAGE,
  DEFAULT_RESULT_STATUS,
  canRun,
  canSave,
  gridStatus,
  lineCount,
  lineCountText,
  resultPanel,
  selectedText,
  statusLine,
  type ResultStatus,
  type WriteResult,
} from "./sql-editor-model";

// How long the keys must pause before the text is highlighted again.
export const HIGHLIGHT_IDLE_MS = 150;

export interface SqlResultColumn {
  name: string;
  dataType?: string | null;
}

export interface SqlEditorProps {
  queryText?: string;
  readOnly?: boolean;
  readOnlyMessage?: string;
  executing?: boolean;
  saving?: boolean;
  executionError?: string;
  saveError?: string;
  showResults?: boolean;
  resultColumns?: SqlResultColumn[];
  resultRows?: unknown[][];
  resultStatus?: ResultStatus;
  writeResult?: WriteResult | null;
  onQueryTextChange?: (text: string, selection: { start: number; end: number }) => void;
  onRun?: (request: { sql: string; selectedText: string | null }) => void;
  onSave?: () => void;
}

export function SqlEditor(props: SqlEditorProps) {
  const [text, setText] = createSignal(props.queryText ?? "");
  const errorId = createUniqueId();
  let textarea!: HTMLTextAreaElement;
  let layer!: HTMLDivElement;
  let gutter!: HTMLDivElement;


  // Highlighting stays off the input path: typing only updates the text, and the highlighter runs
  // once the keys have paused for HIGHLIGHT_IDLE_MS. Until its answer for the current text arrives
  // the layer shows the text itself uncoloured, so the screen never lags behind what was typed. An
  // answer for text that has changed since is dropped. Text set by the host (a tab opened, a query
  // loaded) is highlighted at once.
  const [highlighted, setHighlighted] = createSignal<{ source: string; html: string }>();
  let generation = 0;
  let idleTimer: ReturnType<typeof setTimeout> | undefined;
  const highlight = (current: string) => {
    clearTimeout(idleTimer);
    idleTimer = undefined;
    const mine = ++generation;
    void highlightSql(current).then(
      (rendered) => {
        if (mine === generation) setHighlighted({ source: current, html: rendered });
      },
      () => undefined,
    );
  };
  const highlightWhenIdle = () => {
    ++generation;
    clearTimeout(idleTimer);
    idleTimer = setTimeout(() => highlight(text()), HIGHLIGHT_IDLE_MS);
  };
  onCleanup(() => clearTimeout(idleTimer));
  // The host echoes every edit back as its text; only a text of its own replaces the typed one.
  let mounted = false;
  createEffect(
    on(
      () => props.queryText,
      (q) => {
        const next = q ?? "";
        if (mounted && next === text()) return;
        mounted = true;
        setText(next);
        highlight(next);
      },
    ),
  );
  const layerHtml = () => {
    const h = highlighted();
    return h !== undefined && h.source === text() ? h.html : undefined;
  };
  const lines = createMemo(() => lineCount(text()));

  const readOnly = () => props.readOnly ?? false;
  const flags = () => ({
    text: text(),
    readOnly: readOnly(),
    executing: props.executing ?? false,
    saving: props.saving ?? false,
    hasSave: props.onSave !== undefined,
  });
  const executionError = () => props.executionError ?? "";
  const status = () =>
    statusLine({
      executionError: executionError(),
      saveError: props.saveError ?? "",
      readOnly: readOnly(),
      readOnlyMessage: props.readOnlyMessage ?? DEFAULT_READ_ONLY_MESSAGE,
      executing: props.executing ?? false,
      text: text(),
    });
  const panel = () =>
    resultPanel({
      writeResult: props.writeResult,
      executing: props.executing ?? false,
      showResults: props.showResults ?? false,
      readOnly: readOnly(),
    });

  const report = () => {
    if (readOnly()) return;
    props.onQueryTextChange?.(textarea.value, { start: textarea.selectionStart, end: textarea.selectionEnd });
  };
  let lastSelection = { start: 0, end: 0 };
  const selectionChanged = () => {
    const next = { start: textarea.selectionStart, end: textarea.selectionEnd };
    if (next.start === lastSelection.start && next.end === lastSelection.end) return;
    lastSelection = next;
    report();
  };

  const run = () => {
    // The text area holds what was typed; take it as the text even if its input was not seen yet.
    if (!readOnly() && textarea.value !== text()) {
      setText(textarea.value);
      highlightWhenIdle();
    }
    if (!canRun(flags())) return;
    props.onRun?.({ sql: text(), selectedText: selectedText(text(), textarea.selectionStart, textarea.selectionEnd) });
  };

  const syncScroll = () => {
    layer.scrollTop = textarea.scrollTop;
    layer.scrollLeft = textarea.scrollLeft;
    gutter.style.transform = `translateY(${-textarea.scrollTop}px)`;
  };

  const shared = "font-mono text-sm leading-6 p-3";

  return (
    <section aria-label="SQL editor" class="grid h-full min-h-0 grid-rows-[minmax(240px,9fr)_auto_minmax(220px,1fr)] gap-2" data-slot="sql-editor">
      <div class="flex min-h-0 flex-col rounded-md border">
        <div class="flex items-center gap-2 border-b px-3 py-2">
          <Badge variant="outline" data-testid="sql-line-count">
            {lineCountText(text())}
          </Badge>
          <div class="ml-auto flex items-center gap-2">
            <Show
              when={!readOnly()}
              fallback={<Badge variant="secondary">Read-only preview</Badge>}
            >
              <Button
                size="sm"
                disabled={!canRun(flags())}
                aria-busy={props.executing ? "true" : undefined}
                aria-describedby={executionError() !== "" ? errorId : undefined}
                onClick={run}
              >
                <Show when={props.executing}>
                  <Spinner data-icon="leading" />
                </Show>
                {props.executing ? "Running" : "Run"}
              </Button>
              <Button size="sm" variant="outline" aria-label="Save SQL query" disabled={!canSave(flags())} onClick={() => props.onSave?.()}>
                <Show when={props.saving}>
                  <Spinner data-icon="leading" />
                </Show>
                {props.saving ? "Saving" : "Save"}
              </Button>
            </Show>
          </div>
        </div>
        <div class="relative flex min-h-0 flex-1 overflow-hidden">
          <div class="w-12 shrink-0 overflow-hidden border-r bg-muted/30" aria-hidden="true">
            <div ref={gutter} class={`${shared} text-right text-muted-foreground`}>
              <For each={Array.from({ length: lines() }, (_, i) => i + 1)}>{(n) => <div>{n}</div>}</For>
            </div>
          </div>
          <div class="relative min-w-0 flex-1">
            <div
              ref={layer}
              aria-hidden="true"
              data-testid="sql-highlight"
              class={`sql-editor-highlight pointer-events-none absolute inset-0 overflow-hidden ${shared}`}
            >
              <Show when={layerHtml()} fallback={<pre class="shiki" style={{ color: "var(--foreground)" }}><code>{text() === "" ? " " : text()}</code></pre>}>
                {(rendered) => <div class="contents" innerHTML={rendered()} />}
              </Show>
            </div>
            <textarea
              ref={textarea}
              aria-label="SQL query text"
              placeholder="Write a SQL query..."
              data-scroll-region="sql-editor-textarea"
              spellcheck={false}
              wrap="off"
              readOnly={readOnly()}
              aria-invalid={executionError() !== "" ? "true" : undefined}
              aria-describedby={executionError() !== "" ? errorId : undefined}
              class={`absolute inset-0 resize-none overflow-auto bg-transparent whitespace-pre text-transparent caret-foreground outline-none placeholder:text-muted-foreground ${shared}`}
              value={text()}
              onInput={(e) => {
                setText(e.currentTarget.value);
                highlightWhenIdle();
                lastSelection = { start: e.currentTarget.selectionStart, end: e.currentTarget.selectionEnd };
                report();
              }}
              onSelect={selectionChanged}
              onKeyUp={selectionChanged}
              onMouseUp={selectionChanged}
              onScroll={syncScroll}
            />
          </div>
        </div>
      </div>
      <div data-testid="sql-status-line">
        <Switch>
          <Match when={status().kind === "execution-error" && status()}>
            {(s) => (
              <Alert variant="destructive" id={errorId}>
                <AlertTitle>Query execution failed</AlertTitle>
                <AlertDescription>{(s() as { message: string }).message}</AlertDescription>
              </Alert>
            )}
          </Match>
          <Match when={status().kind === "save-error" && status()}>
            {(s) => (
              <Alert variant="destructive">
                <AlertTitle>Query save failed</AlertTitle>
                <AlertDescription>{(s() as { message: string }).message}</AlertDescription>
              </Alert>
            )}
          </Match>
          <Match when={status().kind === "read-only" && status()}>
            {(s) => (
              <p class="flex gap-2 text-sm text-muted-foreground">
                <span role="status">{(s() as { message: string }).message}</span>
                <span>Inspection only</span>
              </p>
            )}
          </Match>
          <Match when={true}>
            <p class="flex items-center gap-2 text-sm text-muted-foreground">
              <Show
                when={status().kind === "executing"}
                fallback={<span>{status().kind === "ready" ? "Ready to run." : "Enter SQL to enable Run."}</span>}
              >
                <span role="status" class="flex items-center gap-2">
                  <Spinner />
                  Executing query...
                </span>
              </Show>
              <span>Session-scoped execution</span>
            </p>
          </Match>
        </Switch>
      </div>
      <div class="min-h-0 overflow-hidden rounded-md border" data-testid="sql-result-area">
        <Switch>
          <Match when={panel().kind === "change" && panel()}>
            {(p) => {
              const change = p() as { count: string; elapsed: string };
              return (
                <div role="status" class="flex h-full flex-col items-center justify-center gap-1 text-sm">
                  <span class="font-medium">{change.count}</span>
                  <span class="text-muted-foreground">{change.elapsed}</span>
                </div>
              );
            }}
          </Match>
          <Match when={panel().kind === "grid"}>
            <ResultGrid
              columns={props.resultColumns ?? []}
              rows={props.executing ? [] : (props.resultRows ?? [])}
              status={gridStatus(props.resultStatus ?? DEFAULT_RESULT_STATUS, (props.resultColumns ?? []).length, props.executing ?? false)}
              disabled={executionError() !== ""}
            />
          </Match>
          <Match when={panel().kind === "mutation-preview"}>
            <Panel title="Mutation preview" text="Apply pending changes from the table tab to run the backend-owned atomic mutation." />
          </Match>
          <Match when={panel().kind === "no-result"}>
            <Panel title="No result set" text="Run a query to populate the reusable result grid." />
          </Match>
        </Switch>
      </div>
    </section>
  );
}

function Panel(props: { title: string; text: string }) {
  return (
    <div class="flex h-full flex-col items-center justify-center gap-1 p-4 text-center text-sm">
      <span class="font-medium">{props.title}</span>
      <span class="text-muted-foreground">{props.text}</span>
    </div>
  );
}

// A result value as a cell value: the back end sends tagged values; anything else is shown as text.
function asCellValue(value: unknown): TableValueDto {
  if (value === null || value === undefined) return { type: "null" };
  if (typeof value === "object" && "type" in value) return value as TableValueDto;
  return { type: "text", value: typeof value === "string" ? value : JSON.stringify(value) };
}

// The last result in the shared data grid, with its status bar.
function ResultGrid(props: { columns: SqlResultColumn[]; rows: unknown[][]; status: ResultStatus; disabled: boolean }) {
  // Memos: the grid reads its rows often, and a new array each time would rebuild its row model.
  const columns = createMemo((): GridColumn[] =>
    props.columns.map((c, i) => ({
      id: `c${i}`,
      name: c.name,
      type: c.dataType ?? "",
      primaryKey: false,
      nullable: true,
      width: estimateColumnWidth(c.name, c.dataType, false),
    })),
  );
  const rows = createMemo((): GridRow[] =>
    props.rows.map((row, r) => {
      const rawValues: GridRow["rawValues"] = {};
      const values: GridRow["values"] = {};
      props.columns.forEach((_, i) => {
        const value = asCellValue(row[i]);
        rawValues[`c${i}`] = value;
        values[`c${i}`] = displayText(value);
      });
      return { id: `result-${r + 1}`, rowId: null, values, rawValues };
    }),
  );
  return (
    <div class="flex h-full flex-col" aria-disabled={props.disabled ? "true" : undefined} data-testid="sql-result-status">
      <div class="min-h-0 flex-1" data-scroll-region="sql-result-grid">
        <DataGrid
          aria-label="SQL query results"
          columns={columns()}
          rows={rows()}
          loading={props.status.loading}
          showRowIdColumn={false}
          density="compact"
          emptyLabel="No query results"
          emptyDescription="The executed query returned no rows."
        />
      </div>
      <ResultStatusBar status={props.status} disabled={props.disabled} />
    </div>
  );
}
