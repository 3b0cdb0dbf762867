// A foreign-key cell of the grid: the cell's own button with an inspect button beside it, and the
// popup that shows the referenced row as JSON, opens it in its table or copies it. The lookups are
// the host's; this draws their state and reports pointer, focus and button actions.
import Copy from "lucide-solid/icons/copy";
import ExternalLink from "lucide-solid/icons/external-link";
import Link2 from "lucide-solid/icons/link-2";
import X from "lucide-solid/icons/x";
import { Match, Show, Switch, createSignal, type JSX } from "solid-js";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import { Popover, PopoverContent } from "../../components/ui/popover";
import { Spinner } from "../../components/ui/spinner";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../components/ui/tooltip";
import { cn } from "../../components/ui/utils";
import type { GridColumn, ReferenceCellState } from "./grid-model";

export interface ReferenceCellProps {
  column: GridColumn;
  state: ReferenceCellState;
  displayValue: string | null;
  rowLabel: string;
  button: JSX.Element;
  onPrefetch: () => void;
  onOpen: () => void;
  onClose: () => void;
  onCopy: () => void;
  onOpenRow: () => void;
}

export const referenceLabel = (column: Pick<GridColumn, "foreignKey">) => {
  const fk = column.foreignKey;
  return fk ? (fk.label ?? `${fk.table}.${fk.column}`) : undefined;
};

export function ReferenceCell(props: ReferenceCellProps) {
  let anchor!: HTMLDivElement;
  const composite = () => props.column.foreignKey?.composite ?? false;
  const isNull = () => props.state.status === "null" || props.displayValue === null;
  const disabled = () => isNull() || composite();
  const label = () => referenceLabel(props.column);
  const status = () => props.state.status;
  const usable = () => status() === "loaded" || status() === "prefetched";
  const value = () => props.displayValue ?? "NULL";
  const tooltip = () =>
    composite()
      ? "Composite reference preview is not available yet"
      : isNull()
        ? "No referenced row for SQL NULL"
        : `Inspect ${label() ?? "referenced row"}`;
  const prefetch = () => !disabled() && props.onPrefetch();
  const fk = () => props.column.foreignKey;
  // The inspect button's tooltip is made when the pointer or focus first reaches the cell: a page
  // draws many reference cells, and a tooltip's state and listeners in each would cost more than
  // the rows. Reaching the button itself first opens it at once.
  const [hinted, setHinted] = createSignal(false);
  const [hintOpen, setHintOpen] = createSignal(false);
  const reached = () => {
    setHinted(true);
    prefetch();
  };
  const inspect = {
    variant: "ghost",
    size: "icon-xs",
    class: "mr-1 size-5 shrink-0",
    tabIndex: -1,
    get disabled() {
      return disabled();
    },
    get "aria-label"() {
      return `Inspect referenced row for ${props.column.name} value ${value()} in ${props.rowLabel}`;
    },
    onClick: () => props.onOpen(),
  } as const;

  return (
    <div
      ref={anchor}
      data-slot="reference-cell"
      data-reference-state={status()}
      data-prefetching={status() === "loading" ? "" : undefined}
      data-reference-target={fk() ? `${fk()!.table}.${fk()!.column}=${value()}` : undefined}
      class={cn("flex min-w-0 items-center", status() === "prefetched" && "bg-sky-500/5")}
      onPointerEnter={reached}
      onFocusIn={reached}
    >
      <div class="min-w-0 flex-1">{props.button}</div>
      <Show
        when={hinted()}
        fallback={
          <Button {...inspect} onPointerEnter={() => setHintOpen(true)}>
            <Link2 class="size-3" />
          </Button>
        }
      >
        <Tooltip open={hintOpen()} onOpenChange={setHintOpen}>
          <TooltipTrigger as={Button} {...inspect}>
            <Link2 class="size-3" />
          </TooltipTrigger>
          <TooltipContent>{tooltip()}</TooltipContent>
        </Tooltip>
      </Show>
      {/* Made when it opens: a page draws many reference cells, and few of them are ever opened. */}
      <Show when={props.state.popupOpen}>
        <Popover open={props.state.popupOpen} onOpenChange={(open) => !open && props.onClose()} anchorRef={() => anchor} placement="bottom-end" gutter={8}>
          <PopoverContent class="w-[min(460px,calc(100vw-2rem))]">
            <div class="flex items-start gap-2" data-testid="referenced-row-popup">
              <div class="flex min-w-0 flex-1 flex-col">
                <span class="font-medium">Referenced row</span>
                <span class="truncate text-xs text-muted-foreground">
                  {props.column.name} references {label()}
                </span>
              </div>
              <Switch>
                <Match when={status() === "loading"}>
                  <Badge variant="secondary">
                    <Spinner class="size-3" />
                    Loading
                  </Badge>
                </Match>
                <Match when={status() === "missing"}>
                  <Badge variant="outline">Not found</Badge>
                </Match>
                <Match when={status() === "error"}>
                  <Badge variant="destructive">Lookup failed</Badge>
                </Match>
                <Match when={!usable()}>
                  <Badge variant="outline">On demand</Badge>
                </Match>
              </Switch>
              <Button variant="ghost" size="icon-xs" aria-label="Close referenced row popup" onClick={() => props.onClose()}>
                <X />
              </Button>
            </div>
            <Switch
              fallback={
                <pre data-testid="referenced-row-json" class="max-h-64 overflow-auto rounded-md bg-muted p-2 font-mono text-xs whitespace-pre">
                  {JSON.stringify(props.state.rowJson ?? null, null, 2)}
                </pre>
              }
            >
              <Match when={status() === "loading"}>
                <p class="text-sm text-muted-foreground">Loading referenced row...</p>
              </Match>
              <Match when={status() === "missing"}>
                <p class="text-sm text-muted-foreground">No row currently matches this foreign-key value.</p>
              </Match>
              <Match when={status() === "error"}>
                <p class="text-sm text-destructive">{props.state.errorMessage || "The referenced row lookup failed."}</p>
              </Match>
            </Switch>
            <Show when={usable() && props.state.errorMessage}>
              <p class="text-xs text-muted-foreground">{props.state.errorMessage}</p>
            </Show>
            <div class="flex justify-end gap-2">
              <Button size="sm" variant="outline" disabled={!usable()} onClick={() => props.onOpenRow()}>
                <ExternalLink data-icon="leading" />
                Open row
              </Button>
              <Button size="sm" variant="outline" disabled={!usable()} onClick={() => props.onCopy()}>
                <Copy data-icon="leading" />
                Copy JSON
              </Button>
            </div>
          </PopoverContent>
        </Popover>
      </Show>
    </div>
  );
}
