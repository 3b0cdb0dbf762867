// A read-only side sheet explaining one column's type: declared and resolved type, transport and
// editing, declared shape, the database's capabilities, conversion notes and, for a generated
// column, how it is computed.
import CircleAlert from "lucide-solid/icons/circle-alert";
import Copy from "lucide-solid/icons/copy";
import { For, Show, createSignal, type JSX } from "solid-js";
import { Alert, AlertDescription, AlertTitle } from "../../components/ui/alert";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Sheet, SheetContent, SheetDescription, SheetFooter, SheetHeader, SheetTitle } from "../../components/ui/sheet";
import {
  NO_CONVERSION_NOTES,
  capabilityRows,
  declaredShape,
  generatedSection,
  overviewRows,
  qualifiedColumn,
  typeStatus,
  type Row,
  type TypeDetailsInput,
} from "./type-details-model";

export interface ClipboardWriter {
  writeText: (text: string) => Promise<void>;
}

export function systemClipboard(): ClipboardWriter | undefined {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  return clipboard && typeof clipboard.writeText === "function" ? clipboard : undefined;
}

export interface TypeDetailsSheetProps extends TypeDetailsInput {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  returnFocusRef?: () => HTMLElement | undefined;
  clipboardWriter?: ClipboardWriter;
}

export function TypeDetailsSheet(props: TypeDetailsSheetProps) {
  const [copied, setCopied] = createSignal(false);
  const generated = () => generatedSection(props);
  const status = () => typeStatus(props.descriptor);
  const shape = () => declaredShape(props.descriptor);
  const caps = () => capabilityRows(props.descriptor, props.capabilities);
  const notes = () => props.conversionNotes ?? [];

  const copy = async () => {
    const expression = generated()?.expression;
    const writer = props.clipboardWriter ?? systemClipboard();
    if (!expression || !writer) return;
    try {
      await writer.writeText(expression);
      setCopied(true);
    } catch {
      // a refused clipboard write changes nothing
    }
  };

  return (
    <Sheet
      open={props.open}
      onOpenChange={(open: boolean) => {
        props.onOpenChange(open);
        if (!open) queueMicrotask(() => props.returnFocusRef?.()?.focus());
      }}
    >
      <SheetContent class="w-[min(100vw,36rem)] motion-reduce:transition-none sm:max-w-[36rem]">
        <SheetHeader class="border-b">
          <SheetTitle class="flex items-center gap-2">
            Type details
            <Badge variant="outline" class="font-mono">
              {props.declaredType || "unknown"}
            </Badge>
          </SheetTitle>
          <SheetDescription>Authoritative read-only metadata for {qualifiedColumn(props)}.</SheetDescription>
        </SheetHeader>
        <div class="flex min-h-0 flex-1 flex-col gap-6 overflow-y-auto px-4" data-testid="type-details-body">
          <Show when={generated()}>
            {(g) => (
              <Block title="Generated column">
                <Alert>
                  <CircleAlert />
                  <AlertTitle>{g().alertTitle}</AlertTitle>
                  <AlertDescription>This database-owned value is read-only. Edit its source columns to change the result.</AlertDescription>
                </Alert>
                <Rows rows={g().rows} />
                <Show
                  when={g().expression}
                  fallback={
                    <p class="text-sm text-muted-foreground">
                      The generation expression is unavailable here. Open Table Schema to inspect the complete definition.
                    </p>
                  }
                >
                  <div class="flex flex-col gap-2 rounded-md border p-3">
                    <div class="flex items-center justify-between">
                      <span class="text-sm font-medium">Generation expression</span>
                      <Button size="sm" variant="outline" onClick={() => void copy()}>
                        <Copy data-icon="leading" />
                        {copied() ? "Copied" : "Copy expression"}
                      </Button>
                    </div>
                    <pre class="overflow-x-auto bg-muted/50 p-2 font-mono text-xs whitespace-pre-wrap">{g().expression}</pre>
                    <Show when={g().truncated}>
                      <p class="text-xs text-muted-foreground">Expression preview truncated. Open Table Schema for the full definition.</p>
                    </Show>
                  </div>
                </Show>
              </Block>
            )}
          </Show>
          <Block title="Type overview">
            <Rows rows={overviewRows(props)} mono={["Column", "Resolved name"]} />
            {(() => {
              const s = status();
              if (s.kind === "resolved")
                return (
                  <div class="flex flex-wrap gap-2" data-testid="type-status">
                    <For each={s.badges}>{(b) => <Badge variant="secondary">{b}</Badge>}</For>
                  </div>
                );
              return (
                <Alert variant={s.kind === "problem" ? "destructive" : "default"} data-testid="type-status">
                  <CircleAlert />
                  <AlertTitle>{s.title}</AlertTitle>
                  <AlertDescription>{s.text}</AlertDescription>
                </Alert>
              );
            })()}
          </Block>
          <Show when={shape().length > 0}>
            <Block title="Declared shape">
              <For each={shape()}>
                {(box) => (
                  <div class="flex flex-col gap-1 rounded-md border p-3">
                    <span class="text-sm font-medium">{box.title}</span>
                    <Rows rows={box.rows} mono={["*"]} />
                  </div>
                )}
              </For>
            </Block>
          </Show>
          <Block title="Database capabilities">
            <Rows rows={caps().rows} />
            <Show when={caps().reasons.length > 0}>
              <ul class="ml-4 list-disc text-sm text-muted-foreground">
                <For each={caps().reasons}>{(r) => <li>{r}</li>}</For>
              </ul>
            </Show>
          </Block>
          <Block title="Conversion behavior">
            <Show when={notes().length > 0} fallback={<p class="text-sm text-muted-foreground">{NO_CONVERSION_NOTES}</p>}>
              <ul class="ml-4 list-disc text-sm">
                <For each={notes()}>{(n) => <li>{n}</li>}</For>
              </ul>
            </Show>
          </Block>
        </div>
        <SheetFooter class="border-t">
          <Button onClick={() => props.onOpenChange(false)}>Done</Button>
        </SheetFooter>
      </SheetContent>
    </Sheet>
  );
}

function Block(props: { title: string; children: JSX.Element }) {
  return (
    <section class="flex flex-col gap-3">
      <h3 class="text-sm font-semibold">{props.title}</h3>
      {props.children}
    </section>
  );
}

function Rows(props: { rows: Row[]; mono?: string[] }) {
  const mono = (label: string) => props.mono?.includes("*") || props.mono?.includes(label);
  return (
    <dl class="grid grid-cols-[minmax(8rem,auto)_1fr] gap-x-4 gap-y-1 text-sm">
      <For each={props.rows}>
        {([label, value]) => (
          <>
            <dt class="text-muted-foreground">{label}</dt>
            <dd class={mono(label) ? "font-mono break-all" : "break-words"}>{value}</dd>
          </>
        )}
      </For>
    </dl>
  );
}
