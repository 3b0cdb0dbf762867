// The creation SQL of one schema object, reformatted for reading and highlighted, in the SQL
// editor's frame but read-only: nothing here edits, runs or saves.
import { For, Show, createEffect, createMemo, createSignal } from "solid-js";
import { Alert, AlertDescription, AlertTitle } from "../../components/ui/alert";
import { Badge } from "../../components/ui/badge";
import { SchemaObjectIcon } from "../../components/ui/schema-icon";
import { highlightSql } from "../../lib/sql/highlighter";
import { formatSchemaDefinitionSql } from "./schema-definition-format";
import type { SchemaDefinitionKind } from "./workspace-model";

export const DEFINITION_LABELS: Record<SchemaDefinitionKind, string> = {
  table: "Table definition",
  view: "View definition",
  "materialized-view": "Materialized view definition",
  index: "Index definition",
  trigger: "Trigger definition",
  type: "Type definition",
  domain: "Domain definition",
};

export function SchemaDefinitionTab(props: { kind: SchemaDefinitionKind; title?: string; sql: string; unique?: boolean }) {
  const label = () => DEFINITION_LABELS[props.kind];
  const formatted = createMemo(() => formatSchemaDefinitionSql(props.sql ?? ""));
  const lines = () => (formatted() === "" ? 1 : formatted().split("\n").length);
  const [html, setHtml] = createSignal("");
  let layer!: HTMLDivElement;
  let gutter!: HTMLDivElement;

  // A rendering that arrives after the text changed again is dropped.
  let generation = 0;
  createEffect(() => {
    const text = formatted();
    const mine = ++generation;
    void highlightSql(text).then(
      (rendered) => mine === generation && setHtml(rendered),
      () => undefined,
    );
  });

  const shared = "font-mono text-sm leading-6 p-3";
  return (
    <section aria-label={label()} data-slot="schema-definition" data-kind={props.kind} class="flex h-full min-h-0 flex-col rounded-md border">
      <div class="flex flex-wrap items-center gap-2 border-b px-3 py-2">
        <Badge variant="outline" class="gap-1.5">
          <SchemaObjectIcon kind={props.kind === "index" && props.unique ? "unique-index" : props.kind} class="size-3" />
          {props.title ?? label()}
        </Badge>
        <Badge variant="secondary">Read-only</Badge>
        <Badge variant="outline" data-testid="definition-line-count">
          {lines()} {lines() === 1 ? "line" : "lines"}
        </Badge>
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
            data-testid="definition-highlight"
            class={`sql-editor-highlight pointer-events-none absolute inset-0 overflow-hidden ${shared}`}
            innerHTML={html()}
          />
          <textarea
            aria-label={`${label()} SQL`}
            aria-readonly="true"
            readOnly
            spellcheck={false}
            wrap="off"
            data-scroll-region="schema-definition-sql-textarea"
            class={`absolute inset-0 resize-none overflow-auto bg-transparent whitespace-pre text-transparent caret-transparent outline-none ${shared}`}
            value={formatted()}
            onScroll={(e) => {
              layer.scrollTop = e.currentTarget.scrollTop;
              layer.scrollLeft = e.currentTarget.scrollLeft;
              gutter.style.transform = `translateY(${-e.currentTarget.scrollTop}px)`;
            }}
          />
          <Show when={(props.sql ?? "").trim() === ""}>
            <Alert class="absolute inset-x-3 top-3 w-auto">
              <AlertTitle>Creation SQL unavailable</AlertTitle>
              <AlertDescription>This schema object did not include creation SQL in the loaded metadata.</AlertDescription>
            </Alert>
          </Show>
        </div>
      </div>
    </section>
  );
}
