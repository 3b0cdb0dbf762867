// Two small surfaces of a table tab: the options menu on each column header (type details, copy
// name, sort, hide, type-specific presentations) and the read-only popover that a generated
// column's cell opens instead of an editor.
import { Popover as PopoverPrimitive } from "@kobalte/core/popover";
import ArrowDown from "lucide-solid/icons/arrow-down";
import ArrowUp from "lucide-solid/icons/arrow-up";
import Copy from "lucide-solid/icons/copy";
import EllipsisVertical from "lucide-solid/icons/ellipsis-vertical";
import EyeOff from "lucide-solid/icons/eye-off";
import Image from "lucide-solid/icons/image";
import Info from "lucide-solid/icons/info";
import X from "lucide-solid/icons/x";
import { For, Show, createSignal, type JSX } from "solid-js";
import { Dynamic } from "solid-js/web";
import { Alert, AlertDescription } from "../../components/ui/alert";
import { Button } from "../../components/ui/button";
import {
  DropdownMenu,
  DropdownMenuCheckboxItem,
  DropdownMenuContent,
  DropdownMenuGroup,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "../../components/ui/dropdown-menu";
import { Popover, PopoverContent, PopoverDescription, PopoverHeader, PopoverTitle } from "../../components/ui/popover";
import { Spinner } from "../../components/ui/spinner";
import { cn } from "../../components/ui/utils";
import { isCompositeType } from "../../lib/typed-values/model";
import type { DeclaredTypeDescriptorDto, TableValueDto } from "../../lib/wire";
import { formatCount, type GridColumn } from "./grid-model";

// --- Presentation actions -------------------------------------------------------------------------

export interface PresentationAction {
  id: string;
  label: string;
  description: string;
  checked: boolean;
  pending: boolean;
  error?: string;
  icon: (props: { class?: string }) => JSX.Element;
  onChange: (checked: boolean) => void;
}

export interface PresentationContext {
  column: Pick<GridColumn, "id" | "name" | "type"> & { typeDescriptor?: DeclaredTypeDescriptorDto };
  preference?: "auto" | "off";
  pending: boolean;
  error?: string;
  onPreferenceChange?: (column: string, checked: boolean) => void;
}

interface PresentationEntry {
  id: string;
  applies: (column: PresentationContext["column"]) => boolean;
  build: (context: PresentationContext) => PresentationAction | undefined;
}

export const isBlobMediaColumn = (column: PresentationContext["column"]) =>
  column.type.trim().toUpperCase() === "BLOB" && !isCompositeType(column.typeDescriptor);

const PRESENTATIONS: PresentationEntry[] = [
  {
    id: "blob-media-presentation",
    applies: isBlobMediaColumn,
    build: (c) =>
      c.onPreferenceChange === undefined
        ? undefined
        : {
            id: "blob-media-presentation",
            label: "Render BLOB values as media",
            description: "Presentation only · this column",
            checked: c.preference === "auto",
            pending: c.pending,
            error: c.error,
            icon: (p) => <Image class={p.class} />,
            onChange: (checked) => c.onPreferenceChange?.(c.column.id, checked),
          },
  },
];

export function presentationActions(context: PresentationContext): PresentationAction[] {
  return PRESENTATIONS.filter((p) => p.applies(context.column))
    .map((p) => p.build(context))
    .filter((a): a is PresentationAction => a !== undefined);
}

/** The trigger's label: the column's options, and which presentation is on. */
export function columnMenuLabel(name: string, actions: PresentationAction[]): string {
  const on = actions.find((a) => a.checked);
  return `${name} column options${on ? `, ${on.label} enabled` : ""}`;
}

// --- Column menu ----------------------------------------------------------------------------------

export interface ColumnMenuProps {
  column: GridColumn;
  forceOpen?: boolean;
  sort?: "asc" | "desc";
  canHide: boolean;
  actions: PresentationAction[];
  onOpenChange?: (open: boolean) => void;
  onTypeDetails: (trigger: HTMLElement) => void;
  onCopyName: () => void;
  onSort: (direction: "asc" | "desc" | undefined) => void;
  onHide: () => void;
}

export function ColumnMenu(props: ColumnMenuProps) {
  let trigger: HTMLButtonElement | undefined;
  const pendingAction = () => props.actions.find((a) => a.pending);
  const checkedAction = () => props.actions.find((a) => a.checked);
  return (
    <span class="ml-auto flex shrink-0 items-center gap-0.5" data-slot="column-menu">
      <Show
        when={pendingAction()}
        fallback={
          <Show when={checkedAction()}>
            {(a) => (
              <span role="img" aria-label={`${a().label} enabled`}>
                <Dynamic component={a().icon} class="size-3.5 text-primary" />
              </span>
            )}
          </Show>
        }
      >
        {(a) => <Spinner class="size-3.5" aria-label={`${a().label} preference is saving`} />}
      </Show>
      <DropdownMenu open={props.forceOpen ? true : undefined} onOpenChange={(open) => props.onOpenChange?.(open)}>
        <DropdownMenuTrigger
          as={Button}
          ref={(el: HTMLButtonElement) => (trigger = el)}
          variant="ghost"
          size="icon-xs"
          class="opacity-40 group-hover/header:opacity-100 group-focus-within/header:opacity-100"
          aria-label={columnMenuLabel(props.column.name, props.actions)}
        >
          <EllipsisVertical />
        </DropdownMenuTrigger>
        <DropdownMenuContent class="w-64">
          <DropdownMenuGroup>
            <DropdownMenuLabel>
              {props.column.name} <span class="font-mono text-xs text-muted-foreground">{props.column.type}</span>
            </DropdownMenuLabel>
            <DropdownMenuItem onSelect={() => trigger && props.onTypeDetails(trigger)}>
              <Info />
              Type details
            </DropdownMenuItem>
            <DropdownMenuItem onSelect={() => props.onCopyName()}>
              <Copy />
              Copy name
            </DropdownMenuItem>
          </DropdownMenuGroup>
          <DropdownMenuSeparator />
          <DropdownMenuGroup>
            <DropdownMenuLabel>Sort and visibility</DropdownMenuLabel>
            <DropdownMenuCheckboxItem checked={props.sort === "asc"} onChange={() => props.onSort("asc")}>
              <ArrowUp />
              Sort ascending
            </DropdownMenuCheckboxItem>
            <DropdownMenuCheckboxItem checked={props.sort === "desc"} onChange={() => props.onSort("desc")}>
              <ArrowDown />
              Sort descending
            </DropdownMenuCheckboxItem>
            <Show when={props.sort !== undefined}>
              <DropdownMenuItem onSelect={() => props.onSort(undefined)}>
                <X />
                Clear sort
              </DropdownMenuItem>
            </Show>
            <DropdownMenuItem disabled={!props.canHide} onSelect={() => props.onHide()}>
              <EyeOff />
              Hide column
            </DropdownMenuItem>
          </DropdownMenuGroup>
          <Show when={props.actions.length > 0}>
            <DropdownMenuSeparator />
            <DropdownMenuGroup>
              <DropdownMenuLabel>Type-specific presentation</DropdownMenuLabel>
              <For each={props.actions}>
                {(a) => (
                  <>
                    <DropdownMenuCheckboxItem checked={a.checked} onChange={(checked) => !a.pending && a.onChange(checked)} class={cn(a.pending && "pointer-events-none opacity-50")}>
                      <Show when={a.pending} fallback={<Dynamic component={a.icon} class="size-4" />}>
                        <Spinner />
                      </Show>
                      <span class="flex flex-col">
                        <span>{a.label}</span>
                        <span class="text-xs text-muted-foreground">{a.description}</span>
                      </span>
                    </DropdownMenuCheckboxItem>
                    <Show when={a.error}>
                      <Alert variant="destructive" class="mt-1">
                        <AlertDescription>{a.error}</AlertDescription>
                      </Alert>
                    </Show>
                  </>
                )}
              </For>
            </DropdownMenuGroup>
          </Show>
        </DropdownMenuContent>
      </DropdownMenu>
    </span>
  );
}

// --- Generated-value popover ----------------------------------------------------------------------

/** What the popover says about a BLOB value, or undefined for other values. */
export function generatedBlobNote(value: TableValueDto): string | undefined {
  if (value.type === "blob-preview")
    return `BLOB · ${formatCount(value.value.byte_length)} bytes${value.value.truncated ? " · bounded preview" : ""}. Preview is read-only and bounded by the table transport limits.`;
  if (value.type === "blob") return `BLOB · ${formatCount(value.value.length / 2)} bytes. Preview is read-only and bounded by the table transport limits.`;
  return undefined;
}

export interface BlobCellOperations {
  loadDetail: () => Promise<{ hex: string; truncated: boolean }>;
  download: () => Promise<{ byteLength: number }>;
}

export interface GeneratedValuePopoverProps {
  column: GridColumn & { generationExpression?: string };
  rawValue: TableValueDto;
  displayValue: string | null;
  trigger: JSX.Element;
  blob?: BlobCellOperations;
  clipboardWriter?: { writeText(text: string): Promise<void> };
  onTypeDetails: () => void;
  onClose: () => void;
}

export function GeneratedValuePopover(props: GeneratedValuePopoverProps) {
  const [busy, setBusy] = createSignal(false);
  const [detail, setDetail] = createSignal<string | undefined>();
  const [notice, setNotice] = createSignal<string | undefined>();
  const run = async (work: () => Promise<void>, failure: string) => {
    if (busy()) return;
    setBusy(true);
    try {
      await work();
    } catch {
      setNotice(failure);
    } finally {
      setBusy(false);
    }
  };
  const blobNote = () => generatedBlobNote(props.rawValue);
  return (
    <Popover open placement="bottom-start" onOpenChange={(open) => !open && props.onClose()}>
      <PopoverPrimitive.Anchor>{props.trigger}</PopoverPrimitive.Anchor>
      <PopoverContent class="w-80">
        <PopoverHeader>
          <PopoverTitle>Generated value</PopoverTitle>
          <PopoverDescription>
            {props.column.generationExpression ? `Computed from ${props.column.generationExpression}` : "Computed by the database from other columns in this row."}
          </PopoverDescription>
        </PopoverHeader>
        <pre data-testid="generated-value" class="max-h-40 overflow-auto rounded-md border bg-muted/40 p-2 font-mono text-xs whitespace-pre-wrap">
          {props.displayValue ?? "NULL"}
        </pre>
        <Show when={blobNote()}>
          {(note) => (
            <div class="grid gap-2 text-xs">
              <p>{note()}</p>
              <Show when={props.blob}>
                {(blob) => (
                  <div class="flex gap-2">
                    <Button
                      size="sm"
                      variant="outline"
                      disabled={busy()}
                      onClick={() =>
                        void run(async () => {
                          const d = await blob().loadDetail();
                          setDetail(`0x${d.hex}${d.truncated ? "…" : ""}`);
                        }, "Could not load the bounded BLOB detail.")
                      }
                    >
                      Load detail
                    </Button>
                    <Button
                      size="sm"
                      variant="outline"
                      disabled={busy()}
                      onClick={() =>
                        void run(async () => {
                          const d = await blob().download();
                          setNotice(`Saved ${formatCount(d.byteLength)} bytes.`);
                        }, "Could not download the BLOB.")
                      }
                    >
                      Download
                    </Button>
                  </div>
                )}
              </Show>
              <Show when={detail()}>{(d) => <code class="break-all">{d()}</code>}</Show>
              <Show when={notice()}>{(n) => <p role="status">{n()}</p>}</Show>
            </div>
          )}
        </Show>
        <p class="text-xs text-muted-foreground">Read-only · edit source columns to change this value.</p>
        <div class="flex gap-2">
          <Button size="sm" variant="outline" onClick={() => void props.clipboardWriter?.writeText(props.displayValue ?? "NULL").catch(() => undefined)}>
            Copy value
          </Button>
          <Button size="sm" variant="ghost" onClick={() => props.onTypeDetails()}>
            Type details
          </Button>
        </div>
      </PopoverContent>
    </Popover>
  );
}
