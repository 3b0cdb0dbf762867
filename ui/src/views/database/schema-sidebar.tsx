// The left column of a database window: what the database holds and the connection's saved
// queries, with search, collapsible groups, the table and query menus, the rename, delete and drop
// dialogs, and the way to the connection manager, the health tab and the settings.
import ChevronDown from "lucide-solid/icons/chevron-down";
import ChevronRight from "lucide-solid/icons/chevron-right";
import Database from "lucide-solid/icons/database";
import Plus from "lucide-solid/icons/plus";
import RefreshCw from "lucide-solid/icons/refresh-cw";
import Search from "lucide-solid/icons/search";
import Settings from "lucide-solid/icons/settings";
import Wrench from "lucide-solid/icons/wrench";
import FileCode from "lucide-solid/icons/file-code";
import { For, Match, Show, Switch, createSignal, type JSX } from "solid-js";
import { Alert, AlertDescription, AlertTitle } from "../../components/ui/alert";
import {
  AlertDialog,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../components/ui/alert-dialog";
import { Badge } from "../../components/ui/badge";
import { Button } from "../../components/ui/button";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuSub,
  ContextMenuSubContent,
  ContextMenuSubTrigger,
  ContextMenuTrigger,
} from "../../components/ui/context-menu";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "../../components/ui/dropdown-menu";
import { Field, FieldDescription, FieldError, FieldLabel } from "../../components/ui/field";
import { Input } from "../../components/ui/input";
import { SchemaObjectIcon } from "../../components/ui/schema-icon";
import { Spinner } from "../../components/ui/spinner";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../components/ui/tooltip";
import { cn } from "../../components/ui/utils";
import { errorMessage, type SettingsTarget, type UpdateStatusDto } from "../../lib/backend";
import { databaseLocationLabel } from "../../lib/typed-values/model";
import {
  INITIALLY_EXPANDED,
  newQueryText,
  objectDefinitionRequest,
  sidebarGroups,
  tableDefinitionKind,
  tableDefinitionRequest,
  updateLabel,
  type SchemaDefinitionKind,
  type SidebarGroupId,
  type SidebarItem,
  type WorkspaceConnection,
  type WorkspaceQuery,
  type WorkspaceSchemaObject,
  type WorkspaceTable,
} from "./workspace-model";

export type ClipboardWriter = { writeText(text: string): Promise<void> } | undefined;

export interface CreateQueryOptions {
  queryId?: string;
  readOnly?: boolean;
  schemaDefinitionKind?: SchemaDefinitionKind;
}

export interface SchemaSidebarProps {
  connection: WorkspaceConnection;
  tables: WorkspaceTable[];
  queries: WorkspaceQuery[];
  schemaObjects: WorkspaceSchemaObject[];
  activeTableId?: string;
  activeQueryId?: string;
  initialSearchQuery?: string;
  schemaLoading?: boolean;
  schemaError?: string;
  updateStatus?: UpdateStatusDto | null;
  initialRenamingQueryId?: string;
  clipboardWriter?: ClipboardWriter;
  onSelectTable?: (tableId: string) => void;
  onSelectQuery?: (queryId: string) => void;
  onCreateQuery?: (sql?: string, title?: string, options?: CreateQueryOptions) => void;
  onDeleteTableRows?: (table: WorkspaceTable) => Promise<unknown>;
  onRenameTable?: (table: WorkspaceTable, newName: string) => Promise<unknown>;
  onDropTable?: (table: WorkspaceTable) => Promise<unknown>;
  onRenameQuery?: (queryId: string, title: string) => Promise<unknown>;
  onDeleteQuery?: (queryId: string) => void;
  onRefreshSchema?: () => void;
  onOpenDatabaseHealth?: () => void;
  onOpenConnectionManager?: () => void;
  onOpenSettings?: (target?: SettingsTarget) => void;
}

const defaultClipboard = (): ClipboardWriter => (typeof navigator !== "undefined" ? navigator.clipboard : undefined);

const qualified = (table: WorkspaceTable) => (table.schema ? `${table.schema}.${table.name}` : table.name);

export function SchemaSidebar(props: SchemaSidebarProps) {
  const [search, setSearch] = createSignal(props.initialSearchQuery ?? "");
  const [expanded, setExpanded] = createSignal(new Set<SidebarGroupId>(INITIALLY_EXPANDED));
  const [pending, setPending] = createSignal<{ action: "delete" | "drop"; table: WorkspaceTable } | undefined>();
  const [renameTable, setRenameTable] = createSignal<{ table: WorkspaceTable; newName: string; error?: string; status: "idle" | "pending" } | undefined>();

  const view = () => sidebarGroups({ tables: props.tables, schemaObjects: props.schemaObjects, queries: props.queries, search: search() });
  const isOpen = (id: SidebarGroupId) => view().forcedOpen || expanded().has(id);
  const toggle = (id: SidebarGroupId) =>
    setExpanded((old) => {
      const next = new Set(old);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const copyName = (name: string) => {
    const clipboard = props.clipboardWriter ?? defaultClipboard();
    if (!clipboard) return;
    void clipboard.writeText(name).catch(() => undefined);
  };
  const update = () => updateLabel(props.updateStatus);

  return (
    <aside data-slot="schema-sidebar" aria-label="Database schema" class="flex min-h-0 flex-col border-r bg-sidebar text-sidebar-foreground max-[760px]:max-h-[250px] max-[760px]:border-r-0 max-[760px]:border-b">
      {/* The name and location get the header's whole width; the badge and the actions sit on the
          line below, so a name is cut only when it is wider than the sidebar itself. */}
      <header class="flex flex-wrap items-center gap-x-2 gap-y-1 border-b px-3 py-2">
        <div class="flex w-full min-w-0 items-start gap-2">
          <Database class="mt-1 size-4 shrink-0 text-muted-foreground" aria-hidden="true" />
          <div class="min-w-0 flex-1">
            <div class="truncate font-medium" data-testid="sidebar-connection-name" title={props.connection.displayName}>
              {props.connection.displayName}
            </div>
            <div class="truncate text-xs text-muted-foreground" title={props.connection.location}>
              {databaseLocationLabel(props.connection.location)}
            </div>
          </div>
        </div>
        <Badge variant="outline" class="mr-auto">{props.connection.statusLabel}</Badge>
        <IconButton label="Open connection manager" onClick={() => props.onOpenConnectionManager?.()}>
          <Database />
        </IconButton>
        <IconButton label="Refresh schema" onClick={() => props.onRefreshSchema?.()}>
          <RefreshCw />
        </IconButton>
        <Show when={props.onOpenDatabaseHealth}>
          <DropdownMenu>
            <DropdownMenuTrigger as={Button} variant="ghost" size="icon-sm" aria-label="Database tools">
              <Wrench />
            </DropdownMenuTrigger>
            <DropdownMenuContent>
              <DropdownMenuItem onSelect={() => props.onOpenDatabaseHealth?.()}>Database Health</DropdownMenuItem>
            </DropdownMenuContent>
          </DropdownMenu>
        </Show>
      </header>

      <div class="flex items-center gap-2 px-3 py-2">
        <div class="relative flex-1">
          <Search class="pointer-events-none absolute top-1/2 left-2 size-3.5 -translate-y-1/2 text-muted-foreground" aria-hidden="true" />
          <Input
            type="search"
            class="h-7 pl-7 text-sm"
            placeholder="Search schema..."
            aria-label="Search database schema"
            value={search()}
            onInput={(e) => setSearch(e.currentTarget.value)}
          />
        </div>
        <span class="text-xs text-muted-foreground" data-testid="sidebar-result-count" aria-live="polite">
          {view().resultCount}
        </span>
      </div>

      <nav aria-label="Schema objects" class="min-h-0 flex-1 overflow-y-auto px-1.5 pb-2" data-scroll-region="schema-sidebar">
        <Show when={props.schemaError}>
          <Alert variant="destructive" class="mb-2">
            <AlertTitle>Schema refresh failed</AlertTitle>
            <AlertDescription>Schema refresh failed.</AlertDescription>
          </Alert>
        </Show>
        <Show
          when={!props.schemaLoading}
          fallback={
            <p role="status" class="px-2 py-3 text-sm text-muted-foreground">
              Loading schema metadata...
            </p>
          }
        >
          <Show
            when={view().resultCount > 0}
            fallback={
              <p role="status" class="px-2 py-3 text-sm text-muted-foreground">
                {search().trim() !== "" ? "No schema objects or SQL queries match the current search." : "No schema objects found."}
              </p>
            }
          >
            <For each={view().groups}>
              {(group) => (
                <section data-group={group.id} class="mb-1">
                  <div class="flex items-center">
                    <button
                      type="button"
                      aria-expanded={isOpen(group.id)}
                      class="flex flex-1 items-center gap-1 rounded-sm px-1.5 py-1 text-left text-xs font-semibold tracking-wide text-muted-foreground uppercase outline-none hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring/50"
                      onClick={() => toggle(group.id)}
                    >
                      <Show when={isOpen(group.id)} fallback={<ChevronRight class="size-3.5" aria-hidden="true" />}>
                        <ChevronDown class="size-3.5" aria-hidden="true" />
                      </Show>
                      <span class="flex-1">{group.title}</span>
                      <span class="font-normal">{group.items.length}</span>
                    </button>
                    <Show when={group.id === "sql-queries"}>
                      <IconButton label="New SQL query" onClick={() => props.onCreateQuery?.()}>
                        <Plus />
                      </IconButton>
                    </Show>
                  </div>
                  <Show when={isOpen(group.id)}>
                    <Show
                      when={group.items.length > 0}
                      fallback={<p class="px-7 py-1 text-xs text-muted-foreground">No {group.title.toLowerCase()} are open.</p>}
                    >
                      <ul class="flex flex-col">
                        <For each={group.items}>
                          {(item) => (
                            <li>
                              <SidebarEntry
                                item={item}
                                sidebar={props}
                                onCopy={copyName}
                                onRename={(table) => setRenameTable({ table, newName: table.name, status: "idle" })}
                                onConfirm={(action, table) => setPending({ action, table })}
                              />
                            </li>
                          )}
                        </For>
                      </ul>
                    </Show>
                  </Show>
                </section>
              )}
            </For>
          </Show>
        </Show>
      </nav>

      <footer class="flex items-center gap-2 border-t px-3 py-2">
        <Show when={update()}>
          {(label) => (
            <Button variant="secondary" size="sm" class="min-w-0 flex-1 truncate" aria-label={`${label()}. Open Update settings.`} onClick={() => props.onOpenSettings?.("update")}>
              {label()}
            </Button>
          )}
        </Show>
        <IconButton label="Open settings and status" class="ml-auto" onClick={() => props.onOpenSettings?.()}>
          <Settings />
        </IconButton>
      </footer>

      <ConfirmTableDialog state={pending()} sidebar={props} onClose={() => setPending(undefined)} />
      <RenameTableDialog state={renameTable()} setState={setRenameTable} sidebar={props} />
    </aside>
  );
}

function IconButton(props: { label: string; class?: string; onClick: () => void; children: JSX.Element }) {
  return (
    <Tooltip>
      <TooltipTrigger as={Button} variant="ghost" size="icon-sm" class={props.class} aria-label={props.label} onClick={() => props.onClick()}>
        {props.children}
      </TooltipTrigger>
      <TooltipContent>{props.label}</TooltipContent>
    </Tooltip>
  );
}

const itemClass = (active: boolean) =>
  cn(
    "flex w-full min-w-0 items-center gap-2 rounded-sm px-2 py-1 text-left text-sm outline-none hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring/50 disabled:opacity-50",
    active && "bg-primary/10 font-medium text-foreground",
  );

function SidebarEntry(props: {
  item: SidebarItem;
  sidebar: SchemaSidebarProps;
  onCopy: (name: string) => void;
  onRename: (table: WorkspaceTable) => void;
  onConfirm: (action: "delete" | "drop", table: WorkspaceTable) => void;
}) {
  const s = props.sidebar;
  return (
    <Switch>
      <Match when={props.item.kind === "table" && props.item}>
        {(item) => {
          const table = () => (item() as Extract<SidebarItem, { kind: "table" }>).table;
          const kind = () => tableDefinitionKind(table());
          const blocked = () => table().readOnly || table().metadataUnavailable;
          const reason = () => (table().metadataUnavailable ? "Schema metadata unavailable" : "Schema actions unavailable");
          const schemaLabel = () => (kind() === "view" ? "View Schema" : kind() === "materialized-view" ? "Materialized View Schema" : "Table Schema");
          const openDefinition = () => {
            const request = tableDefinitionRequest(table());
            s.onCreateQuery?.(request.sql, request.title, request.options);
          };
          return (
            <ContextMenu>
              <ContextMenuTrigger
                as="button"
                type="button"
                data-table-id={table().id}
                aria-current={s.activeTableId === table().id ? "true" : undefined}
                class={itemClass(s.activeTableId === table().id)}
                onClick={() => s.onSelectTable?.(table().id)}
              >
                <SchemaObjectIcon kind={kind()} class="text-muted-foreground" />
                <span class="truncate">{table().name}</span>
              </ContextMenuTrigger>
              <ContextMenuContent>
                <Show when={kind() === "table"}>
                  <ContextMenuItem onSelect={() => s.onCreateQuery?.(newQueryText(table()))}>New Query</ContextMenuItem>
                </Show>
                <ContextMenuItem onSelect={() => props.onCopy(table().name)}>Copy Name</ContextMenuItem>
                <ContextMenuSeparator />
                <Show when={kind() === "table"}>
                  <ContextMenuItem disabled={blocked()} onSelect={() => props.onRename(table())}>
                    <span title={blocked() ? reason() : undefined}>Rename</span>
                  </ContextMenuItem>
                </Show>
                <ContextMenuItem disabled={kind() === "table" ? blocked() : table().metadataUnavailable} onSelect={openDefinition}>
                  <span title={blocked() ? reason() : undefined}>{schemaLabel()}</span>
                </ContextMenuItem>
                <Show when={kind() === "table"}>
                  <ContextMenuSeparator />
                  <ContextMenuSub>
                    <ContextMenuSubTrigger class={blocked() ? "pointer-events-none opacity-50" : undefined}>Delete</ContextMenuSubTrigger>
                    <ContextMenuSubContent>
                      <ContextMenuItem variant="destructive" disabled={blocked()} onSelect={() => props.onConfirm("delete", table())}>
                        Delete
                      </ContextMenuItem>
                      <ContextMenuItem variant="destructive" disabled={blocked()} onSelect={() => props.onConfirm("drop", table())}>
                        Drop
                      </ContextMenuItem>
                    </ContextMenuSubContent>
                  </ContextMenuSub>
                </Show>
              </ContextMenuContent>
            </ContextMenu>
          );
        }}
      </Match>
      <Match when={props.item.kind === "object" && props.item}>
        {(item) => <DefinitionEntry object={(item() as Extract<SidebarItem, { kind: "object" }>).object} sidebar={s} />}
      </Match>
      <Match when={props.item.kind === "builtin-type" && props.item}>
        {(item) => {
          const type = () => (item() as Extract<SidebarItem, { kind: "builtin-type" }>).type;
          return <DefinitionEntry object={{ id: type().id, kind: "types", name: type().name, detail: type().detail, sql: type().sql }} sidebar={s} />;
        }}
      </Match>
      <Match when={props.item.kind === "query" && props.item}>
        {(item) => <QueryEntry query={(item() as Extract<SidebarItem, { kind: "query" }>).query} sidebar={s} />}
      </Match>
    </Switch>
  );
}

const DEFINITION_LABELS = { indices: "index", triggers: "trigger", types: "type", domains: "domain" } as const;

function DefinitionEntry(props: { object: WorkspaceSchemaObject; sidebar: SchemaSidebarProps }) {
  const o = () => props.object;
  const label = () => DEFINITION_LABELS[o().kind];
  const icon = () => (o().kind === "indices" ? (o().unique ? "unique-index" : "index") : o().kind === "triggers" ? "trigger" : o().kind === "types" ? "type" : "domain");
  const hasSql = () => o().sql.trim() !== "";
  const content = () => (
    <>
      <SchemaObjectIcon kind={icon()} class="text-muted-foreground" />
      <span class="truncate">{o().name}</span>
      <span class="ml-auto truncate text-xs text-muted-foreground">{o().detail}</span>
    </>
  );
  return (
    <Show when={o().kind !== "types" || hasSql()} fallback={<div class={itemClass(false)}>{content()}</div>}>
      <button
        type="button"
        class={itemClass(props.sidebar.activeQueryId === `schema-definition:${o().id}`)}
        aria-label={`Open SQL definition for ${label()} ${o().name}`}
        disabled={!hasSql()}
        onClick={() => {
          const request = objectDefinitionRequest(o());
          props.sidebar.onCreateQuery?.(request.sql, request.title, request.options);
        }}
      >
        {content()}
        <FileCode class="size-3.5 shrink-0 text-muted-foreground" aria-hidden="true" />
      </button>
    </Show>
  );
}

function QueryEntry(props: { query: WorkspaceQuery; sidebar: SchemaSidebarProps }) {
  const s = props.sidebar;
  const q = () => props.query;
  const [renaming, setRenaming] = createSignal(s.initialRenamingQueryId === props.query.id);
  const [draft, setDraft] = createSignal(props.query.title);
  const [error, setError] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  let skipBlur = false;

  const submit = async () => {
    if (busy()) return;
    const title = draft().trim();
    if (title === "") {
      setError("Query name is required.");
      return;
    }
    setBusy(true);
    try {
      await s.onRenameQuery?.(q().id, title);
      setRenaming(false);
    } catch (failure) {
      setError(failure instanceof Error || (typeof failure === "object" && failure !== null) ? errorMessage(failure) : "Rename failed.");
    } finally {
      setBusy(false);
    }
  };

  return (
    <Show
      when={!renaming()}
      fallback={
        <div class="px-2 py-1">
          <Input
            ref={(el) => queueMicrotask(() => el.focus())}
            class="h-7 text-sm"
            aria-label="Query name"
            aria-invalid={error() !== "" ? "true" : undefined}
            disabled={busy()}
            value={draft()}
            onInput={(e) => {
              setDraft(e.currentTarget.value);
              setError("");
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void submit();
              } else if (e.key === "Escape") {
                e.preventDefault();
                skipBlur = true;
                setRenaming(false);
                setDraft(q().title);
                setError("");
              }
            }}
            onBlur={() => {
              if (skipBlur) {
                skipBlur = false;
                return;
              }
              if (renaming()) void submit();
            }}
          />
          <Show when={error()}>
            <p role="alert" class="mt-1 text-xs text-destructive">
              {error()}
            </p>
          </Show>
        </div>
      }
    >
      <ContextMenu>
        <ContextMenuTrigger
          as="button"
          type="button"
          data-query-id={q().id}
          aria-invalid={q().runError ? "true" : undefined}
          aria-current={s.activeQueryId === q().id ? "true" : undefined}
          class={itemClass(s.activeQueryId === q().id)}
          onClick={() => s.onSelectQuery?.(q().id)}
        >
          <FileCode class="size-4 shrink-0 text-muted-foreground" aria-hidden="true" />
          <span class="truncate">{q().title}</span>
          <span class="ml-auto shrink-0 text-xs text-muted-foreground">
            <Switch fallback={q().statusLabel}>
              <Match when={q().runError}>
                <Badge variant="destructive">Error</Badge>
              </Match>
              <Match when={q().saveError}>
                <Badge variant="destructive">Save</Badge>
              </Match>
              <Match when={q().saving}>
                <Spinner class="size-3.5" />
              </Match>
              <Match when={q().unsaved}>
                <Badge variant="outline">Unsaved</Badge>
              </Match>
            </Switch>
          </span>
        </ContextMenuTrigger>
        <ContextMenuContent>
          <ContextMenuItem
            onSelect={() => {
              setDraft(q().title);
              setError("");
              setRenaming(true);
            }}
          >
            Rename
          </ContextMenuItem>
          <ContextMenuItem variant="destructive" onSelect={() => s.onDeleteQuery?.(q().id)}>
            Delete
          </ContextMenuItem>
        </ContextMenuContent>
      </ContextMenu>
    </Show>
  );
}

function ConfirmTableDialog(props: { state: { action: "delete" | "drop"; table: WorkspaceTable } | undefined; sidebar: SchemaSidebarProps; onClose: () => void }) {
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal("");
  const word = () => (props.state?.action === "drop" ? "Drop" : "Delete");
  const submit = async () => {
    const state = props.state;
    if (!state || busy()) return;
    setBusy(true);
    setError("");
    try {
      await (state.action === "drop" ? props.sidebar.onDropTable?.(state.table) : props.sidebar.onDeleteTableRows?.(state.table));
      props.onClose();
    } catch (failure) {
      setError(typeof failure === "object" && failure !== null ? errorMessage(failure) : `${word()} failed.`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <AlertDialog
      open={props.state !== undefined}
      onOpenChange={(open) => {
        if (!open && !busy()) {
          setError("");
          props.onClose();
        }
      }}
    >
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle>{word()} table?</AlertDialogTitle>
          <AlertDialogDescription>
            <Show
              when={props.state?.action === "drop"}
              fallback={
                <>
                  Delete all rows from <strong>{props.state ? qualified(props.state.table) : ""}</strong>. It keeps the table schema, columns, indexes, and open table tab.
                </>
              }
            >
              Drop permanently removes <strong>{props.state ? qualified(props.state.table) : ""}</strong> and its data from this database session. Query tabs and unrelated table tabs are preserved.
            </Show>
          </AlertDialogDescription>
        </AlertDialogHeader>
        <Show when={error()}>
          <Alert variant="destructive">
            <AlertTitle>{word()} failed</AlertTitle>
            <AlertDescription>{error()}</AlertDescription>
          </Alert>
        </Show>
        <AlertDialogFooter>
          <Button variant="outline" disabled={busy()} onClick={() => !busy() && props.onClose()}>
            Cancel
          </Button>
          <Button variant="destructive" aria-busy={busy() ? "true" : undefined} onClick={() => void submit()}>
            <Show when={busy()}>
              <Spinner data-icon="leading" />
            </Show>
            {busy() ? (props.state?.action === "drop" ? "Dropping" : "Deleting") : word()}
          </Button>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}

type RenameState = { table: WorkspaceTable; newName: string; error?: string; status: "idle" | "pending" } | undefined;

function RenameTableDialog(props: { state: RenameState; setState: (s: RenameState) => void; sidebar: SchemaSidebarProps }) {
  const pending = () => props.state?.status === "pending";
  const submit = async () => {
    const state = props.state;
    if (!state || pending()) return;
    const name = state.newName.trim();
    if (name === "") {
      props.setState({ ...state, error: "New table name is required." });
      return;
    }
    props.setState({ ...state, error: undefined, status: "pending" });
    try {
      await props.sidebar.onRenameTable?.(state.table, name);
      props.setState(undefined);
    } catch (failure) {
      props.setState({ ...state, status: "idle", error: typeof failure === "object" && failure !== null ? errorMessage(failure) : "Rename failed." });
    }
  };
  return (
    <AlertDialog open={props.state !== undefined} onOpenChange={(open) => !open && !pending() && props.setState(undefined)}>
      <AlertDialogContent>
        <form
          class="grid gap-4"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <AlertDialogHeader>
            <AlertDialogTitle>Rename table</AlertDialogTitle>
            <AlertDialogDescription>
              Rename <strong>{props.state ? qualified(props.state.table) : ""}</strong> in this database session.
            </AlertDialogDescription>
          </AlertDialogHeader>
          <Field data-invalid={props.state?.error ? "true" : undefined}>
            <FieldLabel for="rename-table-name">New table name</FieldLabel>
            <Input
              id="rename-table-name"
              value={props.state?.newName ?? ""}
              disabled={pending()}
              aria-invalid={props.state?.error ? "true" : undefined}
              onInput={(e) => props.state && props.setState({ ...props.state, newName: e.currentTarget.value, error: undefined })}
            />
            <FieldDescription>The schema stays unchanged. Open table tabs update after success.</FieldDescription>
            <Show when={props.state?.error}>{(error) => <FieldError>{error()}</FieldError>}</Show>
          </Field>
          <AlertDialogFooter>
            <Button type="button" variant="outline" disabled={pending()} onClick={() => props.setState(undefined)}>
              Cancel
            </Button>
            <Button type="submit" aria-busy={pending() ? "true" : undefined}>
              <Show when={pending()}>
                <Spinner data-icon="leading" />
              </Show>
              {pending() ? "Renaming" : "Rename"}
            </Button>
          </AlertDialogFooter>
        </form>
      </AlertDialogContent>
    </AlertDialog>
  );
}
