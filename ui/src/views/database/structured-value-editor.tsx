// Editing surfaces for typed values: the structured value sheet (JSON, JSONB, ARRAY, STRUCT, UNION
// or a domain over one of them) and the pieces other forms reuse: the recursive typed value form,
// the typed scalar field, the JSON tree view with editable leaves and the line diff of a JSON
// draft. Nothing here talks to the back end: the sheet hands a validated draft to its host.
import CircleAlert from "lucide-solid/icons/circle-alert";
import Plus from "lucide-solid/icons/plus";
import Trash2 from "lucide-solid/icons/trash-2";
import X from "lucide-solid/icons/x";
import { For, Index, Match, Show, Switch, createEffect, createSignal, createUniqueId, on, type JSX } from "solid-js";
import { Alert, AlertDescription, AlertTitle } from "../../components/ui/alert";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Field, FieldDescription, FieldError, FieldLabel } from "../../components/ui/field";
import { Input } from "../../components/ui/input";
import { Sheet, SheetContent, SheetDescription, SheetFooter, SheetHeader, SheetTitle } from "../../components/ui/sheet";
import { Textarea } from "../../components/ui/textarea";
import { ToggleGroup, ToggleGroupItem } from "../../components/ui/toggle-group";
import { cn } from "../../components/ui/utils";
import {
  arrayElementDescriptor,
  checkJsonSource,
  defaultTypedValue,
  diffTextLines,
  findJsonPrecisionRisk,
  flattenJsonTree,
  formatJsonSource,
  parseTypedScalarText,
  resolveEditorProfile,
  resolveShape,
  replaceJsonLeaf,
  typedValueText,
  validateScalarText,
} from "../../lib/typed-values/model";
import type {
  DeclaredTypeDescriptorDto as Descriptor,
  TableTypeCapabilitiesDto as Capabilities,
  TypedMutationValueDto as TypedValue,
} from "../../lib/typed-values/types";
import {
  MAX_DIFF_ROWS,
  MAX_TREE_ROWS,
  arrayWithItem,
  arrayWithReplaced,
  arrayWithout,
  formCase,
  parseLeafText,
  sheetLimits,
  sheetState,
  structFieldValue,
  structWithField,
  switchVariant,
} from "./structured-model";

// --- typed scalar field -------------------------------------------------------------------------

export interface TypedScalarFieldProps {
  descriptor?: Descriptor | null;
  value: string;
  onValueChange: (text: string) => void;
  label: string;
  id?: string;
  description?: string;
  error?: string;
  disabled?: boolean;
  autoFocus?: boolean;
  controlRef?: (el: HTMLElement) => void;
}

export function TypedScalarField(props: TypedScalarFieldProps) {
  const generated = createUniqueId();
  const id = () => props.id ?? generated;
  const profile = () => resolveEditorProfile(props.descriptor);
  const error = () => props.error || validateScalarText(props.descriptor, props.value).error;
  const description = () =>
    props.description ?? (profile().id === "timestamp" ? "The stored timestamp does not include an IANA timezone name." : undefined);
  const describedBy = () => (error() ? `${id()}-error` : description() ? `${id()}-description` : undefined);
  const mono = () => ["uuid", "inet", "timestamp"].includes(profile().id);
  const common = () => ({
    id: id(),
    disabled: props.disabled,
    "aria-invalid": error() ? ("true" as const) : undefined,
    "aria-describedby": describedBy(),
    autofocus: props.autoFocus,
    ref: (el: HTMLElement) => props.controlRef?.(el),
  });
  return (
    <Field data-invalid={error() ? "true" : undefined} data-testid="typed-scalar-field">
      <FieldLabel for={id()}>{props.label}</FieldLabel>
      <Switch>
        <Match when={!profile().editable || profile().surface === "read-only"}>
          <Alert>
            <CircleAlert />
            <AlertTitle>Read-only value</AlertTitle>
            <AlertDescription>{profile().reason ?? "This value cannot be edited safely."}</AlertDescription>
          </Alert>
        </Match>
        <Match when={profile().structured}>
          <Alert>
            <CircleAlert />
            <AlertTitle>Structured editor required</AlertTitle>
            <AlertDescription>Open the structured value editor to change this value.</AlertDescription>
          </Alert>
        </Match>
        <Match when={profile().surface === "boolean"}>
          <select
            {...common()}
            class="h-8 w-full border border-input bg-transparent px-2 text-sm aria-invalid:border-destructive"
            value={props.value}
            onChange={(e) => props.onValueChange(e.currentTarget.value)}
          >
            <option value="" disabled>
              Choose true or false
            </option>
            <option value="true">true</option>
            <option value="false">false</option>
          </select>
        </Match>
        <Match when={profile().surface === "textarea"}>
          <Textarea
            {...common()}
            class="font-mono"
            spellcheck={false}
            value={props.value}
            onInput={(e) => props.onValueChange(e.currentTarget.value)}
          />
        </Match>
        <Match when={true}>
          <Input
            {...common()}
            type={profile().inputType ?? "text"}
            inputMode={profile().inputMode}
            spellcheck={profile().id === "text"}
            class={mono() ? "font-mono" : undefined}
            value={props.value}
            onInput={(e) => props.onValueChange(e.currentTarget.value)}
          />
        </Match>
      </Switch>
      <Show when={error()} fallback={<Show when={description()}><FieldDescription id={`${id()}-description`}>{description()}</FieldDescription></Show>}>
        <FieldError id={`${id()}-error`}>{error()}</FieldError>
      </Show>
    </Field>
  );
}

// --- typed value form ---------------------------------------------------------------------------

export interface TypedValueFormProps {
  descriptor: Descriptor;
  value: TypedValue;
  onValueChange: (value: TypedValue) => void;
  disabled?: boolean;
  allowNull?: boolean;
  readOnlyReason?: string;
  path?: string;
  depth?: number;
  maxDepth?: number;
  maxItems?: number;
  tableStrict?: boolean | null;
  typeCapabilities?: Capabilities | null;
}

function Notice(props: { reason: string }) {
  return (
    <Alert data-testid="read-only-notice">
      <CircleAlert />
      <AlertTitle>Structured value is read-only</AlertTitle>
      <AlertDescription>{props.reason}</AlertDescription>
    </Alert>
  );
}

export function TypedValueForm(props: TypedValueFormProps) {
  const path = () => props.path ?? "$";
  const depth = () => props.depth ?? 0;
  const maxDepth = () => props.maxDepth ?? 8;
  const maxItems = () => props.maxItems ?? 256;
  const allowNull = () => props.allowNull ?? true;
  const which = () =>
    formCase({
      descriptor: props.descriptor,
      value: props.value,
      readOnlyReason: props.readOnlyReason,
      depth: depth(),
      maxDepth: maxDepth(),
      tableStrict: props.tableStrict,
      capabilities: props.typeCapabilities,
    });
  const nested = (descriptor: Descriptor, value: TypedValue, childPath: string, onChange: (v: TypedValue) => void) => (
    <TypedValueForm
      descriptor={descriptor}
      value={value}
      onValueChange={onChange}
      disabled={props.disabled}
      allowNull={allowNull()}
      path={childPath}
      depth={depth() + 1}
      maxDepth={maxDepth()}
      maxItems={maxItems()}
      tableStrict={props.tableStrict}
      typeCapabilities={props.typeCapabilities}
    />
  );
  const shape = () => resolveShape(props.descriptor);
  const jsonId = createUniqueId();
  const withSetNull = (content: JSX.Element) => (
    <div class="flex flex-col gap-2">
      {content}
      <Show when={allowNull()}>
        <div>
          <Button size="sm" variant="ghost" disabled={props.disabled} onClick={() => props.onValueChange({ type: "null" })}>
            Set NULL
          </Button>
        </div>
      </Show>
    </div>
  );
  return (
    <Switch>
      <Match when={which().kind === "read-only"}>
        <Notice reason={(which() as { reason: string }).reason} />
      </Match>
      <Match when={which().kind === "null"}>
        <div class="flex items-center gap-3 border border-dashed p-3" data-testid="null-box">
          <Badge variant="outline">NULL</Badge>
          <span class="text-sm text-muted-foreground">No typed value is set.</span>
          <Button size="sm" variant="outline" class="ml-auto" disabled={props.disabled} onClick={() => props.onValueChange(defaultTypedValue(props.descriptor))}>
            Set value
          </Button>
        </div>
      </Match>
      <Match when={which().kind === "json"}>
        {withSetNull(
          (() => {
            const source = () => (props.value.type === "json" ? props.value.value : "");
            const check = () => checkJsonSource(source());
            return (
              <Field data-invalid={!check().ok ? "true" : undefined}>
                <FieldLabel for={jsonId}>{props.descriptor.declared_type} JSON</FieldLabel>
                <Textarea
                  id={jsonId}
                  class="resize-y font-mono"
                  spellcheck={false}
                  disabled={props.disabled}
                  aria-invalid={!check().ok ? "true" : undefined}
                  value={source()}
                  onInput={(e) => props.onValueChange({ type: "json", value: e.currentTarget.value })}
                />
                <Show when={!check().ok}>
                  <FieldError>{(check() as { error: string }).error}</FieldError>
                </Show>
              </Field>
            );
          })(),
        )}
      </Match>
      <Match when={which().kind === "array"}>
        {withSetNull(
          (() => {
            const items = () => (props.value.type === "array" ? props.value.value.items : []);
            const element = () => arrayElementDescriptor(shape());
            const full = () => items().length >= maxItems();
            return (
              <fieldset class="flex flex-col gap-3 border p-3">
                <legend class="flex items-center gap-2 px-1 text-sm font-medium">
                  ARRAY <Badge variant="secondary">{Math.max(1, shape().dimensions)}D</Badge>
                </legend>
                <Show when={items().length === 0}>
                  <p class="text-sm text-muted-foreground">Empty array</p>
                </Show>
                <Index each={items()}>
                  {(item, index) => (
                    <section class="flex flex-col gap-2 border-l-2 pl-3" aria-label={`Item ${index + 1}`}>
                      <div class="flex items-center justify-between">
                        <span class="text-sm font-medium">Item {index + 1}</span>
                        <Button
                          size="icon-sm"
                          variant="ghost"
                          aria-label={`Remove Item ${index + 1}`}
                          disabled={props.disabled}
                          onClick={() => props.onValueChange(arrayWithout(props.value, index))}
                        >
                          <Trash2 />
                        </Button>
                      </div>
                      {nested(element(), item(), `${path()}[${index}]`, (v) => props.onValueChange(arrayWithReplaced(props.value, index, v)))}
                    </section>
                  )}
                </Index>
                <div class="flex items-center gap-3">
                  <Button size="sm" variant="outline" disabled={props.disabled || full()} onClick={() => props.onValueChange(arrayWithItem(props.descriptor, props.value))}>
                    <Plus data-icon="leading" />
                    Add item
                  </Button>
                  <Show when={full()}>
                    <span role="status" class="text-sm text-muted-foreground">
                      This editor is limited to {maxItems().toLocaleString()} items.
                    </span>
                  </Show>
                </div>
              </fieldset>
            );
          })(),
        )}
      </Match>
      <Match when={which().kind === "struct"}>
        {withSetNull(
          <fieldset class="flex flex-col gap-3 border p-3">
            <legend class="px-1 text-sm font-medium">STRUCT fields</legend>
            <For each={shape().fields}>
              {(field) => (
                <section class="flex flex-col gap-2 border-l-2 pl-3" aria-label={field.name}>
                  <div class="flex items-center gap-2">
                    <span class="text-sm font-medium">{field.name}</span>
                    <Badge variant="outline">{field.type_descriptor.declared_type}</Badge>
                  </div>
                  {nested(field.type_descriptor, structFieldValue(props.descriptor, props.value, field.name), `${path()}.${field.name}`, (v) =>
                    props.onValueChange(structWithField(props.descriptor, props.value, field.name, v)),
                  )}
                </section>
              )}
            </For>
          </fieldset>,
        )}
      </Match>
      <Match when={which().kind === "union"}>
        {withSetNull(
          (() => {
            const active = () => (props.value.type === "union" ? props.value.value : undefined);
            const variant = () => shape().variants.find((v) => v.name === active()?.variant);
            const selectId = createUniqueId();
            return (
              <fieldset class="flex flex-col gap-3 border p-3">
                <legend class="px-1 text-sm font-medium">UNION value</legend>
                <Field>
                  <FieldLabel for={selectId}>Active variant</FieldLabel>
                  <select
                    id={selectId}
                    class="h-8 w-full border border-input bg-transparent px-2 text-sm"
                    disabled={props.disabled}
                    value={active()?.variant ?? ""}
                    onChange={(e) => {
                      const next = switchVariant(props.descriptor, e.currentTarget.value);
                      if (next) props.onValueChange(next);
                    }}
                  >
                    <For each={shape().variants}>{(v) => <option value={v.name}>{v.name}</option>}</For>
                  </select>
                  <FieldDescription>A UNION stores exactly one active variant.</FieldDescription>
                </Field>
                <Show when={variant()} fallback={<WrongShape expected="declared UNION variant" />}>
                  {(v) =>
                    nested(v().type_descriptor, active()!.value, `${path()}.${v().name}`, (inner) =>
                      props.onValueChange({ type: "union", value: { variant: v().name, value: inner } }),
                    )
                  }
                </Show>
              </fieldset>
            );
          })(),
        )}
      </Match>
      <Match when={which().kind === "scalar"}>
        {withSetNull(
          <TypedScalarField
            descriptor={props.descriptor}
            label={props.descriptor.declared_type || props.descriptor.name}
            value={typedValueText(props.value)}
            disabled={props.disabled}
            onValueChange={(text) => {
              const parsed = parseTypedScalarText(props.descriptor, text);
              props.onValueChange(parsed.ok ? parsed.value : { type: "scalar", value: { type: "text", value: text } });
            }}
          />,
        )}
      </Match>
      <Match when={which().kind === "wrong-shape"}>
        {withSetNull(<WrongShape expected={(which() as { expected: string }).expected} />)}
      </Match>
    </Switch>
  );
}

function WrongShape(props: { expected: string }) {
  return (
    <Alert variant="destructive">
      <CircleAlert />
      <AlertTitle>Value unavailable</AlertTitle>
      <AlertDescription>The transported value does not match the resolved {props.expected} descriptor.</AlertDescription>
    </Alert>
  );
}

// --- JSON tree and diff -------------------------------------------------------------------------

export interface JsonTreeViewProps {
  source: string;
  editable?: boolean;
  disabled?: boolean;
  compact?: boolean;
  maxRows?: number;
  onSourceChange?: (source: string) => void;
}

export function JsonTreeView(props: JsonTreeViewProps) {
  const [listError, setListError] = createSignal<string>();
  createEffect(on(() => props.source, () => setListError(undefined), { defer: true }));
  const check = () => checkJsonSource(props.source);
  const risk = () => (check().ok ? findJsonPrecisionRisk(props.source) : undefined);
  const rows = () => {
    const c = check();
    return c.ok ? flattenJsonTree(c.value) : [];
  };
  const maxRows = () => props.maxRows ?? MAX_TREE_ROWS;
  const shown = () => rows().slice(0, maxRows());
  const stats = () => {
    const c = check();
    return c.ok ? c.stats : undefined;
  };
  const write = (segments: Array<string | number>, value: unknown) => {
    const result = replaceJsonLeaf(props.source, segments, value as never);
    if (result.ok) {
      setListError(undefined);
      props.onSourceChange?.(result.value);
    } else setListError(result.error);
  };
  return (
    <Switch>
      <Match when={!check().ok}>
        <Alert variant="destructive">
          <CircleAlert />
          <AlertTitle>Tree unavailable</AlertTitle>
          <AlertDescription>{(check() as { error: string }).error}</AlertDescription>
        </Alert>
      </Match>
      <Match when={risk()}>
        <Alert variant="destructive">
          <CircleAlert />
          <AlertTitle>Tree unavailable without precision loss</AlertTitle>
          <AlertDescription>{risk()}</AlertDescription>
        </Alert>
      </Match>
      <Match when={true}>
        <section aria-label="JSON tree" class="flex flex-col gap-2">
          <div class="flex flex-wrap items-center gap-2">
            <Badge variant="secondary">{stats()?.nodeCount.toLocaleString()} nodes</Badge>
            <Badge variant="secondary">Depth {stats()?.maxDepth.toLocaleString()}</Badge>
            <Show when={props.editable}>
              <span class="text-xs text-muted-foreground">Edit leaf values as JSON literals.</span>
            </Show>
          </div>
          <Show when={listError()}>
            <Alert variant="destructive">
              <CircleAlert />
              <AlertTitle>Value could not be changed</AlertTitle>
              <AlertDescription>{listError()}</AlertDescription>
            </Alert>
          </Show>
          <div class={cn("flex flex-col", props.compact && "max-h-64 overflow-y-auto")}>
            <Index each={shown()}>
              {(row) => (
                <div
                  class="flex min-h-7 items-center gap-2 border-b text-sm last:border-b-0"
                  style={{ "padding-left": `${8 + 14 * Math.min(row().depth, 16)}px` }}
                  title={row().path}
                  data-testid="json-tree-row"
                >
                  <span class="font-mono">{row().label}</span>
                  <Badge variant="outline">{row().kind}</Badge>
                  <Show
                    when={props.editable && row().kind !== "object" && row().kind !== "array"}
                    fallback={<span class="truncate text-muted-foreground">{row().preview}</span>}
                  >
                    <LeafInput path={row().path} text={JSON.stringify(row().value)} disabled={props.disabled} onValue={(v) => write(row().pathSegments, v)} />
                  </Show>
                </div>
              )}
            </Index>
          </div>
          <Show when={rows().length > shown().length}>
            <p role="status" class="text-xs text-muted-foreground">
              Rendering the first {shown().length.toLocaleString()} of {rows().length.toLocaleString()} bounded tree rows.
            </p>
          </Show>
        </section>
      </Match>
    </Switch>
  );
}

function LeafInput(props: { path: string; text: string; disabled?: boolean; onValue: (value: unknown) => void }) {
  const [text, setText] = createSignal(props.text);
  const [error, setError] = createSignal<string>();
  createEffect(on(() => props.text, (t) => setText(t), { defer: true }));
  const errorId = createUniqueId();
  const commit = (value: string) => {
    const parsed = parseLeafText(value);
    if (!parsed.ok) return setError(parsed.error);
    setError(undefined);
    if (JSON.stringify(parsed.value) !== props.text) props.onValue(parsed.value);
  };
  return (
    <div class="flex min-w-0 flex-1 flex-col">
      <Input
        class="h-7 font-mono"
        aria-label={`Edit JSON value at ${props.path}`}
        aria-invalid={error() ? "true" : undefined}
        aria-describedby={error() ? errorId : undefined}
        disabled={props.disabled}
        value={text()}
        onFocus={(e) => e.currentTarget.select()}
        onInput={(e) => {
          setText(e.currentTarget.value);
          commit(e.currentTarget.value);
        }}
        onBlur={(e) => commit(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") commit(e.currentTarget.value);
          if (e.key === "Escape") {
            setText(props.text);
            setError(undefined);
          }
        }}
      />
      <Show when={error()}>
        <FieldError id={errorId}>{error()}</FieldError>
      </Show>
    </div>
  );
}

export function JsonDiffView(props: { original: string; current: string }) {
  const diff = () => diffTextLines(props.original, props.current);
  return (
    <Switch>
      <Match when={!diff().ok}>
        <Alert variant="destructive">
          <CircleAlert />
          <AlertTitle>Diff unavailable</AlertTitle>
          <AlertDescription>{(diff() as { error: string }).error}</AlertDescription>
        </Alert>
      </Match>
      <Match when={diff().ok && !(diff() as { changed: boolean }).changed}>
        <p class="text-sm text-muted-foreground">The JSON draft has not changed.</p>
      </Match>
      <Match when={true}>
        {(() => {
          const lines = () => (diff() as { lines: Array<{ kind: string; oldLine?: number; newLine?: number; text: string }> }).lines;
          return (
            <div class="flex flex-col font-mono text-xs" data-testid="json-diff">
              <For each={lines().slice(0, MAX_DIFF_ROWS)}>
                {(line) => (
                  <div
                    class={cn(
                      "grid grid-cols-[3rem_3rem_1.5rem_1fr]",
                      line.kind === "added" && "bg-chart-2/15",
                      line.kind === "removed" && "bg-destructive/10",
                    )}
                    data-kind={line.kind}
                  >
                    <span class="text-right text-muted-foreground">{line.oldLine ?? ""}</span>
                    <span class="text-right text-muted-foreground">{line.newLine ?? ""}</span>
                    <span class="text-center">{line.kind === "added" ? "+" : line.kind === "removed" ? "\u2212" : " "}</span>
                    <span class="whitespace-pre">{line.text === "" ? " " : line.text}</span>
                  </div>
                )}
              </For>
              <Show when={lines().length > MAX_DIFF_ROWS}>
                <p role="status" class="font-sans text-muted-foreground">
                  Rendering the first {MAX_DIFF_ROWS.toLocaleString()} of {lines().length.toLocaleString()} bounded diff rows.
                </p>
              </Show>
            </div>
          );
        })()}
      </Match>
    </Switch>
  );
}

// --- the sheet ----------------------------------------------------------------------------------

export interface StructuredValueEditorProps {
  open: boolean;
  descriptor: Descriptor;
  draft: TypedValue;
  originalValue: TypedValue;
  columnName: string;
  rowLabel?: string;
  tableStrict?: boolean | null;
  typeCapabilities?: Capabilities | null;
  readOnlyReason?: string;
  allowNull?: boolean;
  stagePending?: boolean;
  stageError?: string;
  returnFocusRef?: () => HTMLElement | undefined;
  onDraftChange: (draft: TypedValue) => void;
  onStageChange: (draft: TypedValue) => void;
  onOpenChange: (open: boolean) => void;
}

type JsonMode = "tree" | "raw" | "diff";

export function StructuredValueEditor(props: StructuredValueEditorProps) {
  const [mode, setMode] = createSignal<JsonMode>("tree");
  const [formatError, setFormatError] = createSignal<string>();
  createEffect(
    on([() => props.open, () => props.descriptor.declared_type], ([open]) => {
      if (open) {
        setMode("tree");
        setFormatError(undefined);
      }
    }),
  );
  const state = () =>
    sheetState({
      descriptor: props.descriptor,
      draft: props.draft,
      originalValue: props.originalValue,
      readOnlyReason: props.readOnlyReason,
      tableStrict: props.tableStrict,
      capabilities: props.typeCapabilities,
      stagePending: props.stagePending,
    });
  const disabled = () => !!state().readOnlyReason || !!props.stagePending;
  const isJson = () => props.descriptor.editor_tier === "json";
  const limits = () => sheetLimits(props.descriptor, props.typeCapabilities);
  const close = () => {
    props.onOpenChange(false);
    queueMicrotask(() => props.returnFocusRef?.()?.focus());
  };
  const format = () => {
    if (props.draft.type !== "json") return;
    const result = formatJsonSource(props.draft.value);
    if (!result.ok) return setFormatError(result.error);
    setFormatError(undefined);
    props.onDraftChange({ type: "json", value: result.value });
    setMode("raw");
  };
  const form = (allowNull: boolean) => (
    <TypedValueForm
      descriptor={props.descriptor}
      value={props.draft}
      onValueChange={props.onDraftChange}
      disabled={disabled()}
      allowNull={allowNull}
      readOnlyReason={state().readOnlyReason}
      maxDepth={limits().maxDepth}
      maxItems={limits().maxItems}
      tableStrict={props.tableStrict}
      typeCapabilities={props.typeCapabilities}
    />
  );
  return (
    <Sheet
      open={props.open}
      onOpenChange={(open: boolean) => {
        if (!open && props.stagePending) return;
        if (!open) close();
        else props.onOpenChange(true);
      }}
    >
      <SheetContent showCloseButton={false} class="w-[min(92vw,720px)] sm:max-w-[720px]">
        <SheetHeader class="border-b">
          <div class="flex items-start gap-2">
            <div class="flex flex-1 flex-col gap-1.5">
              <SheetTitle class="flex flex-wrap items-center gap-2">
                Edit structured value
                <Badge variant="outline">{props.descriptor.declared_type}</Badge>
                <Show when={props.tableStrict === true}>
                  <Badge variant="secondary">STRICT</Badge>
                </Show>
                <Show when={state().changed}>
                  <Badge>Pending draft</Badge>
                </Show>
              </SheetTitle>
              <SheetDescription>
                {props.columnName} in {props.rowLabel ?? "selected row"}. Changes stay in this sheet until you stage them.
              </SheetDescription>
            </div>
            <Button size="icon-sm" variant="ghost" aria-label="Close structured value editor" disabled={props.stagePending} onClick={close}>
              <X />
            </Button>
          </div>
        </SheetHeader>
        <div class="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-4" data-testid="structured-body">
          <Show when={isJson()}>
            <div class="flex items-center gap-2">
              <ToggleGroup aria-label="JSON editor mode" variant="outline" spacing={0} value={mode()} onChange={(v) => v && setMode(v as JsonMode)}>
                <ToggleGroupItem value="tree">Tree</ToggleGroupItem>
                <ToggleGroupItem value="raw">Raw</ToggleGroupItem>
                <ToggleGroupItem value="diff">Diff</ToggleGroupItem>
              </ToggleGroup>
              <Button size="sm" variant="outline" class="ml-auto" disabled={disabled()} onClick={format}>
                Format
              </Button>
            </div>
          </Show>
          <Show when={state().readOnlyReason}>
            <Alert>
              <CircleAlert />
              <AlertTitle>Read-only structured value</AlertTitle>
              <AlertDescription>{state().readOnlyReason}</AlertDescription>
            </Alert>
          </Show>
          <Show when={formatError()}>
            <Alert variant="destructive">
              <CircleAlert />
              <AlertTitle>JSON could not be formatted</AlertTitle>
              <AlertDescription>{formatError()}</AlertDescription>
            </Alert>
          </Show>
          <Switch fallback={form(props.allowNull ?? true)}>
            <Match when={isJson() && props.draft.type === "null"}>{form(false)}</Match>
            <Match when={isJson() && props.draft.type === "json" && mode() === "raw"}>{form(props.allowNull ?? true)}</Match>
            <Match when={isJson() && props.draft.type === "json" && mode() === "diff"}>
              <JsonDiffView
                original={props.originalValue.type === "json" ? props.originalValue.value : ""}
                current={props.draft.type === "json" ? props.draft.value : ""}
              />
            </Match>
            <Match when={isJson() && props.draft.type === "json"}>
              <JsonTreeView
                source={props.draft.type === "json" ? props.draft.value : ""}
                editable={!disabled()}
                disabled={disabled()}
                maxRows={MAX_TREE_ROWS}
                onSourceChange={(source) => props.onDraftChange({ type: "json", value: source })}
              />
            </Match>
            <Match when={isJson()}>
              <Alert variant="destructive">
                <CircleAlert />
                <AlertTitle>JSON presentation unavailable</AlertTitle>
                <AlertDescription>The transported value does not contain decoded JSON text.</AlertDescription>
              </Alert>
            </Match>
          </Switch>
          <Show when={!state().validation.ok && !state().readOnlyReason}>
            <Alert variant="destructive" data-testid="draft-invalid">
              <CircleAlert />
              <AlertTitle>Draft is not valid</AlertTitle>
              <AlertDescription>
                {(state().validation as { path: string }).path}: {(state().validation as { error: string }).error}
              </AlertDescription>
            </Alert>
          </Show>
          <Show when={props.stageError}>
            <Alert variant="destructive">
              <CircleAlert />
              <AlertTitle>Change was not staged</AlertTitle>
              <AlertDescription>{props.stageError}</AlertDescription>
            </Alert>
          </Show>
        </div>
        <SheetFooter class="flex-row items-center border-t">
          <span class="flex-1 text-sm text-muted-foreground" data-testid="structured-status">
            {state().statusText}
          </span>
          <Button variant="outline" disabled={props.stagePending} onClick={close}>
            Cancel
          </Button>
          <Button disabled={!state().canStage} onClick={() => props.onStageChange(props.draft)}>
            {props.stagePending ? "Staging…" : "Stage change"}
          </Button>
        </SheetFooter>
      </SheetContent>
    </Sheet>
  );
}
