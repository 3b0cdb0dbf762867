// The popover that edits one grid cell: the editor that fits the column's declared type (plain
// text, a typed scalar field, a NULL box, raw or structured JSON, a structured summary, a BLOB
// detail, or a foreign-key reference chooser), turning the edit into one call of the host's apply
// callback. It also copies values, reverts a staged edit, sets NULL, and opens the type details
// sheet and the structured value editor.
import CircleAlert from "lucide-solid/icons/circle-alert";
import Copy from "lucide-solid/icons/copy";
import Ellipsis from "lucide-solid/icons/ellipsis";
import X from "lucide-solid/icons/x";
import { For, Match, Show, Switch, batch, createEffect, createMemo, createSignal, createUniqueId, on, onCleanup, untrack } from "solid-js";
import { Alert, AlertDescription, AlertTitle } from "../../components/ui/alert";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuGroup,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "../../components/ui/dropdown-menu";
import { Field, FieldDescription, FieldError, FieldLabel } from "../../components/ui/field";
import { Input } from "../../components/ui/input";
import { Popover, PopoverContent } from "../../components/ui/popover";
import { Spinner } from "../../components/ui/spinner";
import { Textarea } from "../../components/ui/textarea";
import { ToggleGroup, ToggleGroupItem } from "../../components/ui/toggle-group";
import { cn } from "../../components/ui/utils";
import { defaultTypedValue, typedValueKey, typedValueSummary, typedValueText } from "../../lib/typed-values/model";
import type {
  DeclaredTypeDescriptorDto,
  TableTypeCapabilitiesDto,
  TableValueDto,
  TypedMutationValueDto as TypedValue,
} from "../../lib/typed-values/types";
import {
  applyCall,
  blobSizeText,
  candidateCells,
  clipboardText,
  deriveCell,
  hexPreview,
  highlightedCandidate,
  imageDataUrl,
  lineCountDescription,
  revertCall,
  setNullCall,
  structuredStageCall,
  structuredSummary,
  widePanelBox,
  type ApplyCall,
  type BlobSummary,
  type PanelBox,
  type ReferenceCandidate,
} from "./cell-editor-model";
import { JsonTreeView, StructuredValueEditor, TypedScalarField } from "./structured-value-editor";
import { TypeDetailsSheet, systemClipboard, type ClipboardWriter } from "./type-details-sheet";

export interface ReferenceChooserData {
  referenceLabel: string;
  searchText: string;
  loading: boolean;
  selectedKey?: string;
  candidates: ReferenceCandidate[];
  onSearchTextChange: (text: string) => void;
  onOpenRow: (key: string) => void;
}

export interface BlobValueData {
  byteLength: number;
  previewHex: string;
  truncated: boolean;
  loadDetail?: () => Promise<BlobSummary & { mimeType?: string }>;
  download?: () => Promise<{ savedPath: string; byteLength: number }>;
}

export interface CellEditorProps {
  trigger?: () => HTMLElement | undefined;
  valueType?: string;
  value: string;
  originalValue?: string;
  columnName?: string;
  rowLabel?: string;
  open?: boolean;
  dirty?: boolean;
  copied?: boolean;
  writePending?: boolean;
  writeFailed?: boolean;
  writeError?: string;
  nullable?: boolean;
  valueIsNull?: boolean;
  referenceChooser?: ReferenceChooserData;
  referenceEditMode?: "raw" | "reference";
  blobValue?: BlobValueData;
  rawValue?: TableValueDto | null;
  stagedTypedValue?: TypedValue | null;
  typeDescriptor?: DeclaredTypeDescriptorDto | null;
  tableStrict?: boolean | null;
  typeCapabilities?: TableTypeCapabilitiesDto | null;
  conversionNotes?: string[];
  clipboardWriter?: ClipboardWriter;
  onApply: (text: string, options?: { typedValue?: TypedValue; setNull?: boolean }) => void;
  onOpenChange?: (open: boolean) => void;
}

export function CellEditor(props: CellEditorProps) {
  const [open, setOpen] = createSignal(props.open ?? false);
  const [buffer, setBuffer] = createSignal(props.value);
  const [dirty, setDirty] = createSignal(props.dirty ?? false);
  const [copied, setCopied] = createSignal(props.copied ?? false);
  const [editMode, setEditMode] = createSignal<"raw" | "reference">(props.referenceEditMode ?? "raw");
  const [selectedKey, setSelectedKey] = createSignal(props.referenceChooser?.selectedKey ?? props.value);
  const [blobOpen, setBlobOpen] = createSignal(false);
  const [blobDetail, setBlobDetail] = createSignal<BlobSummary>();
  const [blobLoading, setBlobLoading] = createSignal(false);
  const [blobError, setBlobError] = createSignal<string>();
  const [downloadedPath, setDownloadedPath] = createSignal<string>();
  const [detailsOpen, setDetailsOpen] = createSignal(false);
  const [structuredOpen, setStructuredOpen] = createSignal(false);
  const [setFromNull, setSetFromNull] = createSignal(false);
  const [jsonMode, setJsonMode] = createSignal<"raw" | "structured">("raw");
  const [treeEditing, setTreeEditing] = createSignal(false);
  const [draft, setDraft] = createSignal<TypedValue>();
  const [jsonValueSet, setJsonValueSet] = createSignal(false);
  let badgeRef: HTMLButtonElement | undefined;
  let menuRef: HTMLButtonElement | undefined;
  let structuredButton: HTMLButtonElement | undefined;
  let detailsReturn: "badge" | "menu" = "badge";

  createEffect(on(() => props.open, (v) => v !== undefined && setOpen(v), { defer: true }));
  createEffect(on(() => props.value, (v) => setBuffer(v), { defer: true }));
  createEffect(on(() => props.dirty, (v) => setDirty(v ?? false), { defer: true }));
  createEffect(on(() => props.copied, (v) => setCopied(v ?? false), { defer: true }));
  createEffect(on(() => props.referenceEditMode, (v) => v && setEditMode(v), { defer: true }));

  const original = () => props.originalValue ?? props.value;
  const inputs = () => ({
    value: props.value,
    originalValue: props.originalValue,
    typeDescriptor: props.typeDescriptor,
    tableStrict: props.tableStrict,
    typeCapabilities: props.typeCapabilities,
    rawValue: props.rawValue,
    stagedTypedValue: props.stagedTypedValue,
    blobValue: props.blobValue,
    hasReferenceChooser: !!props.referenceChooser,
    nullable: props.nullable,
    valueIsNull: props.valueIsNull,
    writePending: props.writePending,
  });
  const local = () => ({ buffer: buffer(), dirty: dirty(), editMode: editMode(), selectedKey: selectedKey(), setFromNull: setFromNull(), draft: draft() });
  const d = () => deriveCell(inputs(), local());

  // The draft follows the current (or starting) typed value; the buffer follows it for scalar and
  // JSON values. Both depend on the host's inputs only.
  const typedNow = createMemo(() => {
    const base = deriveCell(inputs(), { buffer: "", dirty: false, editMode: "raw", selectedKey: "", setFromNull: false });
    return base.currentTyped ?? base.startingTyped;
  });
  const typedKey = createMemo(() => typedValueKey(typedNow()));
  setDraft(untrack(typedNow));
  createEffect(
    on(
      typedKey,
      () => {
        const value = untrack(typedNow);
        batch(() => {
          setDraft(value);
          setSetFromNull(false);
          setTreeEditing(false);
          if (value && (value.type === "scalar" || value.type === "json")) setBuffer(typedValueText(value));
        });
      },
      { defer: true },
    ),
  );

  const childOpen = () => detailsOpen() || structuredOpen();
  const changeOpen = (next: boolean) => {
    if (!next && childOpen()) return;
    setOpen(next);
    props.onOpenChange?.(next);
  };
  const apply = (call: ApplyCall | undefined) => {
    if (!call) return;
    props.onApply(call.text, call.options);
  };

  const copyText = (text: string) => {
    setCopied(true);
    const writer = props.clipboardWriter ?? systemClipboard();
    if (!writer) return;
    void writer.writeText(text).catch(() => undefined);
  };
  const currentCopyText = () => {
    const k = d().kind;
    if ((k === "json" || k === "structured") && d().decoded?.ok && draft()) return clipboardText(draft()!);
    if (k === "typed-null") return "NULL";
    return buffer();
  };
  const originalCopyText = () => {
    const dec = d().decoded;
    return dec?.ok ? clipboardText(dec.value) : original();
  };

  const revert = () => {
    const start = d().startingTyped;
    batch(() => {
      setBuffer(d().kind === "json" && start ? typedValueText(start) : original());
      setSelectedKey(original());
      setDraft(start);
      setSetFromNull(false);
      setDirty(false);
    });
    if (props.dirty) apply(revertCall(d(), original()));
  };

  const openStructured = () => {
    setDraft(d().currentTyped ?? d().startingTyped);
    setStructuredOpen(true);
  };
  const closeStructured = () => {
    const value = d().currentTyped ?? d().startingTyped;
    batch(() => {
      setStructuredOpen(false);
      setDraft(value);
      if (d().kind === "json" && value) setBuffer(typedValueText(value));
      setDirty(props.dirty ?? false);
    });
  };

  const loadBlob = async () => {
    setBlobOpen(true);
    if (blobDetail() || !props.blobValue?.loadDetail) return;
    setBlobLoading(true);
    setBlobError(undefined);
    try {
      setBlobDetail(await props.blobValue.loadDetail());
    } catch (e) {
      setBlobError(e instanceof Error && e.message ? e.message : "BLOB preview failed.");
    } finally {
      setBlobLoading(false);
    }
  };
  const downloadBlob = async () => {
    if (!props.blobValue?.download) return;
    setBlobLoading(true);
    setBlobError(undefined);
    try {
      setDownloadedPath((await props.blobValue.download()).savedPath);
    } catch {
      setBlobError("BLOB download failed.");
    } finally {
      setBlobLoading(false);
    }
  };

  const blobShown = () => blobDetail() ?? d().blob;
  const wide = () => (d().kind === "reference" || (d().kind === "blob" && blobOpen()));
  const columnName = () => props.columnName ?? "column";
  const rowLabel = () => props.rowLabel ?? "selected row";
  const valueType = () => (props.valueType ?? "TEXT").toUpperCase();
  const writeErrorText = () => props.writeError || "The edit buffer was not reset.";
  const bufferError = () => (props.writeFailed ? writeErrorText() : d().parseError);
  const bufferId = createUniqueId();
  const declared = () => props.typeDescriptor?.declared_type ?? valueType();

  // Grown, the editor is a panel over the content area beside the sidebar, measured again when the
  // window is resized; its anchor is the panel's corner instead of the cell.
  const [panelBox, setPanelBox] = createSignal<PanelBox>();
  createEffect(() => {
    if (!open() || !wide()) return setPanelBox(undefined);
    const measure = () => setPanelBox(widePanelBox(props.trigger?.(), window));
    measure();
    window.addEventListener("resize", measure);
    onCleanup(() => window.removeEventListener("resize", measure));
  });
  const anchorRect = (anchor?: HTMLElement) => {
    const box = untrack(panelBox);
    return box ? { x: box.x, y: box.y, width: 0, height: 0 } : anchor?.getBoundingClientRect();
  };
  // Reading the box here places the popover again whenever the box changes.
  const anchor = () => {
    panelBox();
    return props.trigger?.();
  };

  const editBuffer = (text: string) =>
    batch(() => {
      setBuffer(text);
      setDirty(true);
    });

  return (
    <>
      <Popover
        open={open()}
        onOpenChange={changeOpen}
        anchorRef={anchor}
        getAnchorRect={anchorRect}
        placement="bottom-start"
        gutter={panelBox() ? 0 : 8}
        flip={panelBox() === undefined}
      >
        <PopoverContent
          class={cn("w-[min(520px,calc(100vw-2rem))] max-h-[calc(100vh-2rem)] overflow-y-auto", wide() && "max-w-none")}
          style={(() => {
            const box = panelBox();
            return box ? { width: `${box.width}px`, height: `${box.height}px` } : undefined;
          })()}
        >
          <div class="flex items-start gap-2" data-testid="cell-editor">
            <div class="flex min-w-0 flex-1 flex-col gap-0.5">
              <span class="font-medium">{d().kind === "blob" ? "BLOB detail" : `Edit ${columnName()}`}</span>
              <span class="text-xs text-muted-foreground">
                {d().kind === "blob" ? `${rowLabel()}, ${blobSizeText(blobShown()?.byteLength ?? 0)}` : `${rowLabel()} value editor`}
              </span>
            </div>
            <Button
              ref={badgeRef}
              size="xs"
              variant={valueType().includes("JSON") ? "default" : "outline"}
              aria-label={`Open type details for ${columnName()}`}
              onClick={() => {
                detailsReturn = "badge";
                setDetailsOpen(true);
              }}
            >
              {valueType()}
            </Button>
            <Show when={d().shownDirty}>
              <Badge>Dirty</Badge>
            </Show>
            <Show when={wide()}>
              <Button
                size="icon-xs"
                variant="ghost"
                disabled={!!props.writePending}
                aria-label={d().kind === "blob" ? "Close BLOB detail" : "Close reference chooser"}
                onClick={() => changeOpen(false)}
              >
                <X aria-hidden="true" />
              </Button>
            </Show>
          </div>
          <Show when={props.writeFailed}>
            <Alert variant="destructive">
              <CircleAlert />
              <AlertTitle>Write failed</AlertTitle>
              <AlertDescription>{props.writeError || "The attempted edit is preserved."}</AlertDescription>
            </Alert>
          </Show>
          <Show when={props.referenceChooser && d().kind !== "blob"}>
            <Field>
              <FieldLabel>Edit mode</FieldLabel>
              <ToggleGroup aria-label="Foreign-key edit mode" variant="outline" spacing={0} value={editMode()} onChange={(v) => v && setEditMode(v as "raw" | "reference")}>
                <ToggleGroupItem value="raw">Raw value</ToggleGroupItem>
                <ToggleGroupItem value="reference">Choose reference</ToggleGroupItem>
              </ToggleGroup>
              <FieldDescription>{props.referenceChooser?.referenceLabel} can be typed directly or selected from existing rows.</FieldDescription>
            </Field>
          </Show>
          <Switch>
            <Match when={d().kind === "blob"}>
              <BlobDetail
                shown={blobShown()!}
                open={blobOpen()}
                loading={blobLoading()}
                error={blobError()}
                downloadedPath={downloadedPath()}
                canDownload={!!props.blobValue?.download}
                onOpenDetail={() => void loadBlob()}
                onDownload={() => void downloadBlob()}
              />
            </Match>
            <Match when={d().kind === "reference" && props.referenceChooser}>
              {(chooser) => (
                <div class="flex flex-col gap-3">
                  <Field>
                    <FieldLabel for={bufferId}>Current value</FieldLabel>
                    <Input
                      id={bufferId}
                      class="font-mono"
                      value={buffer()}
                      onInput={(e) =>
                        batch(() => {
                          editBuffer(e.currentTarget.value);
                          setSelectedKey(e.currentTarget.value);
                        })
                      }
                    />
                  </Field>
                  <ReferenceChooser
                    data={chooser()}
                    selectedKey={selectedKey()}
                    disabled={!!props.writePending}
                    onChoose={(key) =>
                      batch(() => {
                        setSelectedKey(key);
                        setBuffer(key);
                        if (key !== original()) setDirty(true);
                      })
                    }
                  />
                </div>
              )}
            </Match>
            <Match when={d().kind === "read-only-typed"}>
              <Field>
                <FieldLabel>Cell value</FieldLabel>
                <Alert>
                  <CircleAlert />
                  <AlertTitle>Read-only value</AlertTitle>
                  <AlertDescription>{d().editabilityReason ?? d().profile.reason ?? "This resolved scalar has no safe editor."}</AlertDescription>
                </Alert>
              </Field>
            </Match>
            <Match when={d().kind === "typed-null"}>
              <Field>
                <FieldLabel>Cell value</FieldLabel>
                <div class="flex items-center gap-3 border border-dashed p-3" data-testid="cell-null-box">
                  <Badge variant="outline">NULL</Badge>
                  <span class="text-sm text-muted-foreground">This cell currently contains SQL NULL.</span>
                  <Button
                    size="sm"
                    variant="outline"
                    class="ml-auto"
                    disabled={!!props.writePending || !d().editable}
                    onClick={() =>
                      batch(() => {
                        if (props.typeDescriptor) setBuffer(typedValueText(defaultTypedValue(props.typeDescriptor)));
                        setSetFromNull(true);
                        setDirty(true);
                      })
                    }
                  >
                    Set value
                  </Button>
                </div>
              </Field>
            </Match>
            <Match when={d().kind === "json"}>
              <Field>
                <FieldLabel>JSON value</FieldLabel>
                <ToggleGroup aria-label="JSON popover edit mode" variant="outline" spacing={0} value={jsonMode()} onChange={(v) => v && setJsonMode(v as "raw" | "structured")}>
                  <ToggleGroupItem value="raw">Raw</ToggleGroupItem>
                  <ToggleGroupItem value="structured">Structured</ToggleGroupItem>
                </ToggleGroup>
                <Switch>
                  <Match when={jsonMode() === "raw" && draft()?.type === "null" && !jsonValueSet()}>
                    <div class="flex items-center gap-3 border border-dashed p-3">
                      <Badge variant="outline">NULL</Badge>
                      <span class="text-sm text-muted-foreground">This cell currently contains SQL NULL.</span>
                      <Button
                        size="sm"
                        variant="outline"
                        class="ml-auto"
                        onClick={() =>
                          batch(() => {
                            setJsonValueSet(true);
                            setDraft({ type: "json", value: "null" });
                            setBuffer("null");
                            setDirty(true);
                          })
                        }
                      >
                        Set JSON value
                      </Button>
                    </div>
                  </Match>
                  <Match when={jsonMode() === "raw" && d().decoded && !d().decoded!.ok}>
                    <InspectionOnly reason={(d().decoded as { error: string }).error} />
                    <Textarea disabled value={buffer()} class="font-mono" />
                  </Match>
                  <Match when={jsonMode() === "raw"}>
                    <FieldLabel for={bufferId} class="sr-only">
                      Raw JSON
                    </FieldLabel>
                    <Textarea
                      id={bufferId}
                      aria-label="Raw JSON"
                      class="resize-y font-mono"
                      spellcheck={false}
                      value={buffer()}
                      aria-invalid={bufferError() ? "true" : undefined}
                      onInput={(e) =>
                        batch(() => {
                          editBuffer(e.currentTarget.value);
                          setDraft({ type: "json", value: e.currentTarget.value });
                        })
                      }
                    />
                    <FieldDescription>Edit the exact JSON source. Syntax and resource limits are checked before staging.</FieldDescription>
                    <Show when={bufferError()}>
                      <FieldError>{bufferError()}</FieldError>
                    </Show>
                  </Match>
                  <Match when={d().decoded && !d().decoded!.ok}>
                    <InspectionOnly reason={(d().decoded as { error: string }).error} />
                  </Match>
                  <Match when={draft()?.type === "json"}>
                    <JsonTreeView
                      compact
                      maxRows={100}
                      source={(draft() as { value: string }).value}
                      editable={treeEditing()}
                      onSourceChange={(source) =>
                        batch(() => {
                          setDraft({ type: "json", value: source });
                          editBuffer(source);
                        })
                      }
                    />
                    <div>
                      <Button size="sm" variant="outline" onClick={() => setTreeEditing(!treeEditing())}>
                        {treeEditing() ? "Finish editing" : "Edit values"}
                      </Button>
                    </div>
                  </Match>
                  <Match when={draft()}>
                    <p class="text-sm">{typedValueSummary(draft()!, props.typeDescriptor)}</p>
                  </Match>
                </Switch>
                <Show when={jsonMode() === "structured"}>
                  <div>
                    <Button ref={structuredButton} size="sm" variant="outline" onClick={openStructured}>
                      Open in sidebar
                    </Button>
                  </div>
                </Show>
              </Field>
            </Match>
            <Match when={d().kind === "structured" && props.typeDescriptor}>
              {(descriptor) => (
                <Field>
                  <FieldLabel>Structured value</FieldLabel>
                  <p class="text-sm" data-testid="structured-summary">
                    {structuredSummary(d(), descriptor(), props.rawValue)}
                  </p>
                  <Show when={d().decoded && !d().decoded!.ok}>
                    <InspectionOnly reason={(d().decoded as { error: string }).error} />
                  </Show>
                  <div>
                    <Button ref={structuredButton} size="sm" variant="outline" onClick={openStructured}>
                      Open structured editor
                    </Button>
                  </div>
                  <FieldDescription>Structured changes are staged from the expanded editor.</FieldDescription>
                </Field>
              )}
            </Match>
            <Match when={d().kind === "typed-scalar"}>
              <TypedScalarField
                descriptor={props.typeDescriptor}
                label="Cell value"
                id={bufferId}
                value={buffer()}
                autoFocus
                onValueChange={editBuffer}
                description={lineCountDescription(buffer())}
                error={bufferError()}
              />
            </Match>
            <Match when={true}>
              <Field data-invalid={props.writeFailed ? "true" : undefined}>
                <FieldLabel for={bufferId}>Cell value</FieldLabel>
                <Textarea id={bufferId} autofocus class="resize-y" value={buffer()} onInput={(e) => editBuffer(e.currentTarget.value)} />
                <Show when={props.writeFailed} fallback={<FieldDescription>{lineCountDescription(buffer())}</FieldDescription>}>
                  <FieldError>{writeErrorText()}</FieldError>
                </Show>
              </Field>
            </Match>
          </Switch>
          <div class="flex flex-wrap items-center gap-2 border-t pt-2.5">
            <Button
              size="icon-sm"
              variant="ghost"
              aria-label={copied() ? "Copied cell value" : "Copy cell value"}
              title={copied() ? "Copied cell value" : "Copy cell value"}
              disabled={!!props.writePending}
              onClick={() => copyText(currentCopyText())}
            >
              <Copy />
            </Button>
            <DropdownMenu>
              <DropdownMenuTrigger as={Button} ref={menuRef} size="icon-sm" variant="ghost" aria-label="More cell editor actions" disabled={!!props.writePending}>
                <Ellipsis />
              </DropdownMenuTrigger>
              <DropdownMenuContent>
                <DropdownMenuGroup>
                  <DropdownMenuLabel>Cell editor</DropdownMenuLabel>
                  <DropdownMenuItem disabled={!d().shownDirty} onSelect={revert}>
                    Revert edit
                  </DropdownMenuItem>
                  <DropdownMenuItem onSelect={() => copyText(currentCopyText())}>Copy decoded value</DropdownMenuItem>
                  <DropdownMenuItem onSelect={() => copyText(originalCopyText())}>Copy original value</DropdownMenuItem>
                </DropdownMenuGroup>
                <DropdownMenuSeparator />
                <DropdownMenuItem disabled={!d().maySetNull} onSelect={() => apply(setNullCall())}>
                  Set NULL
                </DropdownMenuItem>
                <DropdownMenuItem
                  onSelect={() => {
                    detailsReturn = "menu";
                    setDetailsOpen(true);
                  }}
                >
                  Type details
                </DropdownMenuItem>
              </DropdownMenuContent>
            </DropdownMenu>
            <div class="ml-auto flex gap-2">
              <Show when={props.nullable}>
                <Button size="sm" variant="outline" disabled={!d().maySetNull} onClick={() => apply(setNullCall())}>
                  Set NULL
                </Button>
              </Show>
              <Button size="sm" variant="ghost" disabled={!!props.writePending} onClick={() => changeOpen(false)}>
                Cancel
              </Button>
              <Show when={d().kind !== "blob" && d().kind !== "structured"}>
                <Button size="sm" disabled={!d().mayApply} onClick={() => apply(applyCall(d(), local()))}>
                  <Show when={props.writePending}>
                    <Spinner data-icon="leading" />
                  </Show>
                  {d().kind === "reference" ? "Use this reference" : "Stage change"}
                </Button>
              </Show>
            </div>
          </div>
          <Show when={props.writePending}>
            <span class="sr-only" aria-live="polite">
              Saving edited cell value
            </span>
          </Show>
        </PopoverContent>
      </Popover>
      <TypeDetailsSheet
        open={detailsOpen()}
        onOpenChange={setDetailsOpen}
        returnFocusRef={() => (detailsReturn === "badge" ? badgeRef : menuRef)}
        columnName={columnName()}
        declaredType={props.valueType}
        nullable={props.nullable}
        strict={props.tableStrict}
        descriptor={props.typeDescriptor}
        capabilities={props.typeCapabilities}
        conversionNotes={props.conversionNotes}
        clipboardWriter={props.clipboardWriter}
      />
      <Show when={props.typeDescriptor && draft()}>
        <StructuredValueEditor
          open={structuredOpen()}
          descriptor={props.typeDescriptor!}
          draft={draft()!}
          originalValue={d().startingTyped ?? { type: "null" }}
          columnName={columnName()}
          rowLabel={rowLabel()}
          tableStrict={props.tableStrict}
          typeCapabilities={props.typeCapabilities}
          allowNull={props.nullable}
          readOnlyReason={d().decoded && !d().decoded!.ok ? (d().decoded as { error: string }).error : d().editable ? undefined : d().editabilityReason}
          stagePending={props.writePending}
          stageError={props.writeFailed ? props.writeError : undefined}
          returnFocusRef={() => structuredButton}
          onDraftChange={(next) =>
            batch(() => {
              setDraft(next);
              if (d().kind === "json" && next.type === "json") setBuffer(next.value);
              setDirty(true);
            })
          }
          onStageChange={(next) => {
            apply(structuredStageCall(next, props.typeDescriptor));
            setStructuredOpen(false);
            changeOpen(false);
          }}
          onOpenChange={(next) => (next ? setStructuredOpen(true) : closeStructured())}
        />
      </Show>
    </>
  );
}

function InspectionOnly(props: { reason?: string }) {
  return (
    <Alert>
      <CircleAlert />
      <AlertTitle>Value is inspection-only</AlertTitle>
      <AlertDescription>{props.reason || "The logical value could not be transported safely."}</AlertDescription>
    </Alert>
  );
}

function BlobDetail(props: {
  shown: BlobSummary;
  open: boolean;
  loading: boolean;
  error?: string;
  downloadedPath?: string;
  canDownload: boolean;
  onOpenDetail: () => void;
  onDownload: () => void;
}) {
  const isImage = () => props.open && (props.shown.mimeType ?? "").startsWith("image/");
  return (
    <div class="flex flex-col gap-3" data-testid="blob-detail">
      <div class="flex flex-wrap items-center gap-2">
        <Badge variant="secondary">BLOB</Badge>
        <span class="text-sm">{blobSizeText(props.shown.byteLength)}</span>
        <Show when={props.shown.truncated}>
          <Badge variant="outline">Bounded preview</Badge>
        </Show>
        <div class="ml-auto flex gap-2">
          <Show when={!props.open}>
            <Button size="sm" variant="outline" disabled={props.loading} onClick={props.onOpenDetail}>
              Open detail
            </Button>
          </Show>
          <Button size="sm" variant="outline" disabled={props.loading || !props.canDownload} onClick={props.onDownload}>
            Download
          </Button>
        </div>
      </div>
      <Show when={props.loading}>
        <p role="status" class="text-sm text-muted-foreground">
          Loading BLOB data…
        </p>
      </Show>
      <Show when={props.error}>
        <Alert variant="destructive">
          <CircleAlert />
          <AlertTitle>BLOB action failed</AlertTitle>
          <AlertDescription>{props.error}</AlertDescription>
        </Alert>
      </Show>
      <Show when={props.downloadedPath}>
        <Alert>
          <AlertTitle>BLOB downloaded</AlertTitle>
          <AlertDescription>{props.downloadedPath}</AlertDescription>
        </Alert>
      </Show>
      <Show when={isImage()}>
        <Show
          when={!props.shown.truncated}
          fallback={<p class="text-sm text-muted-foreground">This image is larger than the safe detail preview limit. Download it to view the full file.</p>}
        >
          <img alt="BLOB image preview" class="max-h-64 self-start" src={imageDataUrl(props.shown.previewHex, props.shown.mimeType ?? "image/png")} />
        </Show>
      </Show>
      <div class="flex flex-col gap-1 border p-2">
        <span class="text-xs font-medium">Hex preview · {props.shown.byteLength.toLocaleString()} bytes</span>
        <code class="font-mono text-xs break-all">{hexPreview(props.shown.previewHex, props.shown.truncated)}</code>
      </div>
    </div>
  );
}

function ReferenceChooser(props: { data: ReferenceChooserData; selectedKey: string; disabled: boolean; onChoose: (key: string) => void }) {
  const highlighted = () => highlightedCandidate(props.data.candidates, props.selectedKey);
  const searchId = createUniqueId();
  return (
    <div class="grid gap-4 md:grid-cols-2" data-testid="reference-chooser">
      <div class="flex flex-col gap-2">
        <FieldLabel for={searchId}>Referenced rows</FieldLabel>
        <div class="flex items-center gap-2">
          <Input
            id={searchId}
            aria-label={`Search rows in ${props.data.referenceLabel}`}
            placeholder={`Search ${props.data.referenceLabel}`}
            value={props.data.searchText}
            onInput={(e) => props.data.onSearchTextChange(e.currentTarget.value)}
          />
          <Show when={props.data.loading}>
            <Spinner />
          </Show>
        </div>
        <Show when={props.data.candidates.length > 0} fallback={<p class="text-sm text-muted-foreground">No referenced rows match this search.</p>}>
          <table aria-label={`Referenced rows for ${props.data.referenceLabel}`} class="w-full text-sm">
            <thead>
              <tr class="text-left">
                <th>id</th>
                <th>name</th>
                <th>preview</th>
              </tr>
            </thead>
            <tbody>
              <For each={props.data.candidates}>
                {(candidate) => {
                  const cells = candidateCells(candidate);
                  return (
                    <tr class={cn(highlighted()?.key === candidate.key && "bg-muted")}>
                      <td colSpan={3} class="p-0">
                        <button
                          type="button"
                          class="grid w-full grid-cols-3 gap-2 px-1 py-1 text-left hover:bg-muted disabled:opacity-50"
                          disabled={props.disabled}
                          onClick={() => props.onChoose(candidate.key)}
                        >
                          <span class="font-mono">{candidate.key}</span>
                          <span>{cells.name}</span>
                          <span class="truncate">{cells.preview}</span>
                        </button>
                      </td>
                    </tr>
                  );
                }}
              </For>
            </tbody>
          </table>
        </Show>
      </div>
      <div class="flex flex-col gap-2">
        <span class="text-sm font-medium">Referenced row preview</span>
        <div class="flex items-center gap-2">
          <span class="font-mono text-sm">{highlighted()?.key ?? "No referenced row selected"}</span>
          <Badge variant="outline">JSON</Badge>
        </div>
        <pre class="max-h-48 overflow-auto bg-muted/50 p-2 font-mono text-xs">{JSON.stringify(highlighted()?.preview ?? {}, null, 2)}</pre>
        <div>
          <Button size="sm" variant="outline" disabled={!highlighted() || props.disabled} onClick={() => highlighted() && props.data.onOpenRow(highlighted()!.key)}>
            Open row
          </Button>
        </div>
      </div>
    </div>
  );
}
