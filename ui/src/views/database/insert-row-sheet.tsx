// The side sheet that inserts one row: per insertable column a choice of the database default,
// NULL or a value, the value checked as far as the declared type allows, then Insert Row (and close)
// or Insert & Add Another. The workspace keeps the drafts and sends the insert.
import Ellipsis from "lucide-solid/icons/ellipsis";
import { For, Match, Show, Switch, createEffect, createSignal, on } from "solid-js";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../components/ui/alert-dialog";
import { Alert, AlertDescription, AlertTitle } from "../../components/ui/alert";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Input } from "../../components/ui/input";
import { Sheet, SheetContent, SheetDescription, SheetFooter, SheetHeader, SheetTitle } from "../../components/ui/sheet";
import { Spinner } from "../../components/ui/spinner";
import { Textarea } from "../../components/ui/textarea";
import { ToggleGroup, ToggleGroupItem } from "../../components/ui/toggle-group";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../components/ui/tooltip";
import { defaultTypedValue, resolveShape, validateTypedValue } from "../../lib/typed-values/model";
import type { TableColumnDto, TableTypeCapabilitiesDto, TypedMutationValueDto } from "../../lib/wire";
import {
  availableModes,
  draftError,
  evaluateValueText,
  hasBlockingError,
  initialDraft,
  insertableColumns,
  isAutoKey,
  isBlobColumn,
  isStructuredInsert,
  modeLabel,
  readOnlyReason,
  registryProfile,
  sheetDescription,
  switchMode,
  type InsertDraft,
  type InsertMode,
  type InsertSheetState,
} from "./insert-row-model";
import { StructuredValueEditor, TypedScalarField } from "./structured-value-editor";

export interface InsertRowSheetProps {
  tableName: string;
  columns: TableColumnDto[];
  tableStrict?: boolean;
  typeCapabilities?: TableTypeCapabilitiesDto;
  state: InsertSheetState;
  onOpenChange: (open: boolean) => void;
  onDraftChange: (column: string, draft: InsertDraft) => void;
  onResetDrafts: () => void;
  onSubmit: (mode: "close" | "add-another") => void;
}

function structuredSummary(column: TableColumnDto, value: TypedMutationValueDto | undefined): string {
  if (!value || value.type === "null") return "NULL";
  const declared = column.type_descriptor?.declared_type || column.data_type || "value";
  if (value.type === "json") return `${declared}: ${value.value.length} characters`;
  if (value.type === "array") return `${declared}: ${value.value.items.length} items`;
  if (value.type === "struct") return `${declared}: ${value.value.fields.length} fields`;
  if (value.type === "union") return `${declared}: ${value.value.variant}`;
  return `${declared}: decoded scalar`;
}

export function InsertRowSheet(props: InsertRowSheetProps) {
  const [confirmDiscard, setConfirmDiscard] = createSignal(false);
  const [structuredFor, setStructuredFor] = createSignal<{ column: TableColumnDto; draft: TypedMutationValueDto } | undefined>();
  let firstControl: HTMLElement | undefined;

  const context = () => ({ tableStrict: props.tableStrict, capabilities: props.typeCapabilities });
  const columns = () => insertableColumns(props.columns);
  const draftOf = (column: TableColumnDto) => props.state.draftsByColumn[column.name] ?? initialDraft(column, context());
  const errorOf = (column: TableColumnDto) => props.state.fieldErrors[column.name] ?? draftError(column, draftOf(column));
  const blocked = () => hasBlockingError(props.columns, Object.fromEntries(columns().map((c) => [c.name, draftOf(c)])));
  const submitting = () => props.state.submitting;

  createEffect(
    on(
      () => props.state.open,
      (open) => open && requestAnimationFrame(() => firstControl?.focus()),
    ),
  );

  const requestClose = () => {
    if (submitting()) return;
    if (props.state.dirty && !props.state.successMessage) setConfirmDiscard(true);
    else props.onOpenChange(false);
  };

  const setMode = (column: TableColumnDto, mode: string | null) => {
    if (!mode) return;
    props.onDraftChange(column.name, switchMode(column, draftOf(column), mode as InsertMode, context()));
  };
  const setText = (column: TableColumnDto, text: string) => props.onDraftChange(column.name, evaluateValueText(column, text, context()));

  const SubmitButton = (p: { mode: "close" | "add-another"; label: string; variant: "default" | "outline" }) => {
    const succeeded = () => props.state.successMessage !== undefined && props.state.modeAfterSuccess === p.mode;
    return (
      <Tooltip>
        <TooltipTrigger as={Button} variant={p.variant} size="sm" disabled={blocked() || submitting()} onClick={() => props.onSubmit(p.mode)}>
          <Show when={submitting() && props.state.modeAfterSuccess === p.mode}>
            <Spinner data-icon="leading" />
          </Show>
          <Show when={succeeded()}>
            <span data-testid="insert-success-dot" class="size-2 rounded-full bg-emerald-500" aria-hidden="true" />
          </Show>
          {p.label}
        </TooltipTrigger>
        <Show when={succeeded()}>
          <TooltipContent>Insert succeeded: {props.state.successMessage}</TooltipContent>
        </Show>
      </Tooltip>
    );
  };

  return (
    <>
      <Sheet open={props.state.open} onOpenChange={(open) => (open ? props.onOpenChange(true) : requestClose())}>
        <SheetContent side="right" showCloseButton={false} class="w-[min(560px,88vw)] max-w-none sm:max-w-none">
          <SheetHeader class="border-b">
            <div class="flex items-start gap-2">
              <div class="flex min-w-0 flex-1 flex-col gap-1">
                <SheetTitle>Insert row into {props.tableName}</SheetTitle>
                <SheetDescription>{sheetDescription(props.columns)}</SheetDescription>
              </div>
              <Button variant="ghost" size="icon-sm" aria-label="Close insert row sheet" onClick={requestClose}>
                ×
              </Button>
            </div>
          </SheetHeader>
          <div class="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-4" data-testid="insert-row-fields">
            <For each={columns()}>
              {(column, index) => {
                const draft = () => draftOf(column);
                const modes = () => availableModes(column, context());
                const reason = () => readOnlyReason(column, context());
                const label = () => modeLabel(column);
                const profile = () => registryProfile(column);
                return (
                  <div class="flex flex-col gap-2" data-testid={`insert-field-${column.name}`}>
                    <div class="flex flex-wrap items-center gap-1.5">
                      <span class="font-medium">{column.name}</span>
                      <Badge variant="outline" class="font-mono text-[10px] uppercase">
                        {column.data_type || "unknown"}
                      </Badge>
                      <Show when={column.primary_key_position > 0}>
                        <Badge variant="secondary" class="text-[10px]">
                          PK
                        </Badge>
                      </Show>
                      <Badge variant={label() === "required" ? "destructive" : "outline"} class="text-[10px]">
                        {label()}
                      </Badge>
                    </div>
                    <div ref={(el) => index() === 0 && (firstControl = el.querySelector<HTMLElement>("button:not([disabled])") ?? undefined)}>
                      <ToggleGroup aria-label={`${column.name} value mode`} variant="outline" size="sm" spacing={0} value={draft().mode} onChange={(v) => setMode(column, v)}>
                        <ToggleGroupItem value="default" disabled={!modes().default || submitting()}>
                          {isAutoKey(column) ? "Auto" : "Default"}
                        </ToggleGroupItem>
                        <ToggleGroupItem value="null" disabled={!modes().null || submitting()}>
                          NULL
                        </ToggleGroupItem>
                        <ToggleGroupItem value="value" disabled={!modes().value || submitting()}>
                          Value
                        </ToggleGroupItem>
                      </ToggleGroup>
                    </div>
                    <Switch>
                      <Match when={draft().mode === "value" && reason()}>
                        <p class="text-sm">
                          <span class="font-medium">Read-only value</span> <span class="text-muted-foreground">{reason()}</span>
                        </p>
                      </Match>
                      <Match when={draft().mode === "value" && isStructuredInsert(column)}>
                        <div class="flex items-center gap-2 text-sm">
                          <span class="min-w-0 flex-1 truncate font-mono text-xs">{structuredSummary(column, draft().typedValue)}</span>
                          <Button
                            size="sm"
                            variant="outline"
                            disabled={submitting()}
                            onClick={() => {
                              const d = column.type_descriptor!;
                              setStructuredFor({ column, draft: draft().typedValue ?? defaultTypedValue(resolveShape(d)) });
                            }}
                          >
                            Open structured editor
                          </Button>
                        </div>
                      </Match>
                      <Match when={draft().mode === "value" && profile() && !profile()!.editable}>
                        <p class="text-sm">
                          <span class="font-medium">Read-only value</span>{" "}
                          <span class="text-muted-foreground">{profile()!.reason ?? "This resolved scalar has no safe editor."}</span>
                        </p>
                      </Match>
                      <Match when={draft().mode === "value" && profile()}>
                        <TypedScalarField
                          descriptor={column.type_descriptor}
                          label={`${column.name} value`}
                          description="The database performs the final conversion and constraint validation."
                          value={draft().rawText}
                          disabled={submitting()}
                          onValueChange={(text) => setText(column, text)}
                        />
                      </Match>
                      <Match when={draft().mode === "value"}>
                        <Show
                          when={isBlobColumn(column)}
                          fallback={
                            <Textarea
                              rows={4}
                              placeholder="Value"
                              aria-label={`${column.name} value`}
                              value={draft().rawText}
                              disabled={submitting()}
                              onInput={(e) => setText(column, e.currentTarget.value)}
                            />
                          }
                        >
                          <Input
                            placeholder="Hex bytes"
                            aria-label={`${column.name} value`}
                            class="font-mono"
                            value={draft().rawText}
                            disabled={submitting()}
                            onInput={(e) => setText(column, e.currentTarget.value)}
                          />
                        </Show>
                        <span class="text-xs text-muted-foreground">{column.data_type || "value"}</span>
                      </Match>
                      <Match when={draft().mode === "null"}>
                        <p class="text-sm text-muted-foreground">This column will be inserted as SQL NULL.</p>
                      </Match>
                      <Match when={draft().mode === "default"}>
                        <p class="text-sm text-muted-foreground">
                          {isAutoKey(column) ? "The database will generate the key." : "The column will be omitted so the database default can apply."}
                        </p>
                      </Match>
                    </Switch>
                    <Show when={errorOf(column)}>
                      {(error) => (
                        <p role="alert" class="text-sm text-destructive" data-testid={`insert-error-${column.name}`}>
                          {error()}
                        </p>
                      )}
                    </Show>
                  </div>
                );
              }}
            </For>
          </div>
          <SheetFooter class="border-t">
            <Show when={props.state.sheetError}>
              {(error) => (
                <Alert variant="destructive">
                  <AlertTitle>Insert failed</AlertTitle>
                  <AlertDescription data-testid="insert-sheet-error">{error()}</AlertDescription>
                </Alert>
              )}
            </Show>
            <Show when={!props.state.sheetError && props.state.successMessage}>
              {(message) => (
                <Alert>
                  <AlertTitle>Insert succeeded</AlertTitle>
                  <AlertDescription data-testid="insert-sheet-success">{message()}</AlertDescription>
                </Alert>
              )}
            </Show>
            <div class="flex flex-wrap items-center justify-end gap-2">
              <Button variant="ghost" size="sm" disabled={submitting()} onClick={requestClose}>
                Cancel
              </Button>
              <Button variant="outline" size="sm" disabled={submitting()} onClick={() => props.onResetDrafts()}>
                Reset
              </Button>
              <SubmitButton mode="close" label="Insert Row" variant="default" />
              <SubmitButton mode="add-another" label="Insert & Add Another" variant="outline" />
              <Button variant="outline" size="icon-sm" disabled aria-label="Insert row options" title="Sticky field options are not available yet">
                <Ellipsis />
              </Button>
            </div>
          </SheetFooter>
        </SheetContent>
      </Sheet>
      <AlertDialog open={confirmDiscard()} onOpenChange={setConfirmDiscard}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Discard insert draft?</AlertDialogTitle>
            <AlertDialogDescription>Closing the sheet will lose the values currently entered for this row.</AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>Keep Editing</AlertDialogCancel>
            <Button
              variant="destructive"
              onClick={() => {
                setConfirmDiscard(false);
                props.onOpenChange(false);
              }}
            >
              Discard
            </Button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
      <Show when={structuredFor()}>
        {(s) => (
          <StructuredValueEditor
            open
            descriptor={s().column.type_descriptor!}
            draft={s().draft}
            originalValue={s().draft}
            columnName={s().column.name}
            rowLabel="new row"
            tableStrict={props.tableStrict}
            typeCapabilities={props.typeCapabilities}
            allowNull={s().column.nullable}
            onDraftChange={(draft) => setStructuredFor({ ...s(), draft })}
            onStageChange={(value) => {
              const column = s().column;
              const checked = validateTypedValue({ descriptor: column.type_descriptor!, value, tableStrict: props.tableStrict, capabilities: props.typeCapabilities });
              if (!checked.ok) return;
              props.onDraftChange(column.name, { mode: "value", rawText: structuredSummary(column, value), typedValue: value });
              setStructuredFor(undefined);
            }}
            onOpenChange={(open) => !open && setStructuredFor(undefined)}
          />
        )}
      </Show>
    </>
  );
}


