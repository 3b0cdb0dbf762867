// The connection manager window: saved connections in a searchable list, the selected one's
// details, and the create and edit form. State and actions live in the controller.
import Archive from "lucide-solid/icons/archive";
import CircleCheck from "lucide-solid/icons/circle-check";
import Clock from "lucide-solid/icons/clock";
import Database from "lucide-solid/icons/database";
import FileIcon from "lucide-solid/icons/file";
import Pencil from "lucide-solid/icons/pencil";
import Plus from "lucide-solid/icons/plus";
import Search from "lucide-solid/icons/search";
import Settings from "lucide-solid/icons/settings";
import Trash2 from "lucide-solid/icons/trash-2";
import TriangleAlert from "lucide-solid/icons/triangle-alert";
import X from "lucide-solid/icons/x";
import { For, Match, Show, Switch, createUniqueId, type JSX } from "solid-js";
import { Alert, AlertDescription, AlertTitle } from "../components/ui/alert";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../components/ui/alert-dialog";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";
import { Checkbox } from "../components/ui/checkbox";
import { Field, FieldContent, FieldDescription, FieldError, FieldGroup, FieldLabel } from "../components/ui/field";
import { Input } from "../components/ui/input";
import { InputGroup, InputGroupAddon, InputGroupInput } from "../components/ui/input-group";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../components/ui/select";
import { Spinner } from "../components/ui/spinner";
import { Tooltip, TooltipContent, TooltipTrigger } from "../components/ui/tooltip";
import { cn } from "../components/ui/utils";
import { createConnectionManager, type ConnectionManager, type ConnectionsClient } from "./connections/controller";
import {
  CIPHERS,
  cipherLabel,
  resultCountText,
  statusText,
  type ConnectionItem,
  type FormValues,
  type ItemStatus,
} from "./connections/model";

export function ConnectionsView(props: {
  client: ConnectionsClient;
  onOpenSettings: () => void;
  onCloseWindow: () => Promise<void> | void;
}) {
  const cm = createConnectionManager({ client: props.client, closeWindow: () => props.onCloseWindow() });
  return (
    <section
      aria-label="Connection manager window"
      class="flex h-full min-h-[560px] flex-col bg-background text-foreground min-[720px]:flex-row"
    >
      <Sidebar cm={cm} onOpenSettings={props.onOpenSettings} />
      <div class="flex min-h-0 min-w-0 flex-1 flex-col">
        <Pane cm={cm} />
      </div>
      <DeleteDialog cm={cm} />
    </section>
  );
}

function Sidebar(props: { cm: ConnectionManager; onOpenSettings: () => void }) {
  const cm = props.cm;
  const countId = createUniqueId();
  return (
    <aside class="flex max-h-[50%] w-full shrink-0 flex-col border-b border-sidebar-border bg-sidebar text-sidebar-foreground min-[720px]:max-h-none min-[720px]:w-[clamp(260px,28vw,320px)] min-[720px]:border-r min-[720px]:border-b-0">
      <div class="flex flex-col gap-3 p-3">
        <Button class="w-full" disabled={cm.mode() === "create"} aria-disabled={cm.mode() === "create"} onClick={() => cm.newConnection()}>
          <Plus data-icon="leading" />
          New Connection
        </Button>
        <div class="flex flex-col gap-1.5">
          <InputGroup class="h-10 bg-background">
            <InputGroupAddon>
              <Search />
            </InputGroupAddon>
            <InputGroupInput
              placeholder="Search..."
              aria-label="Search saved connections"
              aria-describedby={countId}
              value={cm.search()}
              onInput={(e) => cm.setSearch(e.currentTarget.value)}
            />
            <Show when={cm.search() !== ""}>
              <InputGroupAddon align="inline-end">
                <Button variant="ghost" size="icon-xs" aria-label="Clear search" title="Clear search" onClick={() => cm.setSearch("")}>
                  <X />
                </Button>
              </InputGroupAddon>
            </Show>
          </InputGroup>
          <p id={countId} class="text-xs text-muted-foreground" data-testid="result-count">
            {resultCountText(cm.items().length)}
          </p>
        </div>
        <Show when={cm.loadError()}>
          {(message) => (
            <Alert variant="destructive">
              <TriangleAlert />
              <AlertTitle>Could not load connections</AlertTitle>
              <AlertDescription>{message()}</AlertDescription>
            </Alert>
          )}
        </Show>
      </div>
      <div
        role="listbox"
        aria-label="Saved connections"
        aria-busy={cm.loading()}
        class="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto px-3 pb-3"
      >
        <Switch
          fallback={
            <For each={cm.items()}>{(item) => <Row cm={cm} item={item} />}</For>
          }
        >
          <Match when={cm.loading()}>
            <EmptyBox polite title="Loading connections" icon={<Spinner />} />
          </Match>
          <Match when={cm.items().length === 0 && cm.search().trim() !== ""}>
            <EmptyBox polite title="No matches" text={`No saved connections match “${cm.search()}”.`} />
          </Match>
          <Match when={cm.items().length === 0}>
            <EmptyBox title="No saved connections" text="Create a connection to keep local database metadata here." />
          </Match>
        </Switch>
      </div>
      <div class="flex justify-end border-t border-sidebar-border p-3">
        <Button
          variant="ghost"
          size="icon"
          aria-label="Open settings and status"
          title="Open settings and status"
          onClick={() => props.onOpenSettings()}
        >
          <Settings />
        </Button>
      </div>
    </aside>
  );
}

function EmptyBox(props: { title: string; text?: string; icon?: JSX.Element; polite?: boolean }) {
  return (
    <div
      role="status"
      aria-live={props.polite ? "polite" : undefined}
      class="flex min-h-40 flex-col items-center justify-center gap-2 rounded-md border border-dashed p-4 text-center text-sm"
    >
      {props.icon}
      <p class="font-medium">{props.title}</p>
      <Show when={props.text}>
        <p class="text-muted-foreground">{props.text}</p>
      </Show>
    </div>
  );
}

function Row(props: { cm: ConnectionManager; item: ConnectionItem }) {
  const selected = () => props.cm.isRowSelected(props.item.id);
  const invalid = () => props.item.status === "invalid";
  return (
    <button
      type="button"
      role="option"
      aria-selected={selected()}
      aria-describedby={`${props.item.id}-status`}
      data-testid="connection-row"
      onClick={() => props.cm.selectItem(props.item.id)}
      class={cn(
        "flex min-h-14 w-full items-center gap-3 rounded-md border border-transparent px-2 py-2 text-left outline-none hover:bg-sidebar-accent focus-visible:ring-[3px] focus-visible:ring-ring/50",
        selected() && "border-border bg-sidebar-accent text-sidebar-accent-foreground",
        invalid() && "border-destructive/30",
      )}
    >
      <span
        class={cn(
          "flex size-8 shrink-0 items-center justify-center rounded-md bg-muted",
          selected() && "bg-background",
          invalid() && "bg-destructive/10 text-destructive",
        )}
      >
        {props.item.kind === "local" ? <FileIcon class="size-4" /> : <Archive class="size-4" />}
      </span>
      <span class="flex min-w-0 flex-1 flex-col">
        <span class="truncate text-sm font-medium">{props.item.displayName}</span>
        <span class="truncate text-xs text-muted-foreground">
          {props.item.kind === "local" ? "Local database" : "Unsupported legacy"} · {props.item.databaseName}
        </span>
      </span>
      <span id={`${props.item.id}-status`} class="shrink-0 text-muted-foreground">
        <Switch fallback={<CircleCheck class="size-4" />}>
          <Match when={invalid()}>
            <TriangleAlert class="size-4 text-destructive" />
          </Match>
          <Match when={props.item.status === "validating"}>
            <Clock class="size-4" />
          </Match>
        </Switch>
        <span class="sr-only">{statusText(props.item)}</span>
      </span>
    </button>
  );
}

function StatusBadge(props: { status: ItemStatus | undefined; message?: string }) {
  return (
    <Switch
      fallback={
        <Badge variant="secondary" data-testid="status-badge">
          <CircleCheck />
          Valid
        </Badge>
      }
    >
      <Match when={props.status === "validating"}>
        <span role="status" aria-live="polite" class="inline-flex items-center gap-2 text-sm" data-testid="status-badge">
          <Spinner />
          Validating connection
        </span>
      </Match>
      <Match when={props.status === "invalid"}>
        <Badge variant="destructive" aria-invalid="true" title={props.message} data-testid="status-badge">
          <TriangleAlert />
          Invalid
        </Badge>
      </Match>
      <Match when={props.status === "unknown"}>
        <Badge variant="outline" data-testid="status-badge">
          <Clock />
          Not validated
        </Badge>
      </Match>
    </Switch>
  );
}

function ActionError(props: { cm: ConnectionManager }) {
  return (
    <Show when={props.cm.actionError()}>
      {(message) => (
        <Alert variant="destructive" data-testid="action-error">
          <TriangleAlert />
          <AlertTitle>Connection action failed</AlertTitle>
          <AlertDescription>{message()}</AlertDescription>
        </Alert>
      )}
    </Show>
  );
}

function TestButton(props: { cm: ConnectionManager }) {
  const cm = props.cm;
  const feedback = () => cm.feedback();
  const tooltip = () => {
    const f = feedback();
    if (!f) return "Test current connection details";
    return `${f.kind === "success" ? "Connection test succeeded" : "Connection test failed"}: ${f.message}`;
  };
  const tipId = createUniqueId();
  return (
    <Tooltip open={feedback() ? true : undefined}>
      <TooltipTrigger
        as={Button}
        type="button"
        variant="outline"
        disabled={cm.testDisabled()}
        aria-describedby={feedback() ? tipId : undefined}
        data-testid="test-button"
        data-feedback={feedback()?.kind}
        class={cn(
          feedback()?.kind === "success" && "border-green-600 ring-2 ring-green-600/30",
          feedback()?.kind === "error" && "border-destructive ring-2 ring-destructive/30",
        )}
        onClick={() => void cm.test()}
      >
        <Switch fallback={<Clock data-icon="leading" />}>
          <Match when={cm.pending() === "validate"}>
            <Spinner data-icon="leading" />
          </Match>
          <Match when={feedback()}>
            <span data-icon="leading" class={cn("size-2 rounded-full", feedback()?.kind === "success" ? "bg-green-600" : "bg-destructive")} />
          </Match>
        </Switch>
        {cm.pending() === "validate" ? "Testing" : "Test connection"}
      </TooltipTrigger>
      <TooltipContent class="max-w-72">
        <span id={tipId} data-testid="test-tooltip">
          {tooltip()}
        </span>
      </TooltipContent>
    </Tooltip>
  );
}

function DetailField(props: { caption: string; value: string }) {
  return (
    <div class="flex min-w-0 flex-col gap-1 rounded-md border bg-card px-3 py-2">
      <span class="text-[0.7rem] font-medium tracking-wide text-muted-foreground uppercase">{props.caption}</span>
      <span class="truncate text-sm" title={props.value}>
        {props.value}
      </span>
    </div>
  );
}

function Pane(props: { cm: ConnectionManager }) {
  const cm = props.cm;
  return (
    <Switch>
      <Match when={cm.mode() !== "detail"}>
        <ConnectionForm cm={cm} />
      </Match>
      <Match when={!cm.paneItem()}>
        <section aria-label="Connection details" class="flex flex-1 flex-col items-center justify-center gap-3 p-6 text-center">
          <div class="flex gap-1.5 opacity-40" aria-hidden="true">
            <span class="size-5 bg-muted-foreground/40" />
            <span class="size-5 bg-muted-foreground/60" />
            <span class="size-5 bg-muted-foreground/40" />
          </div>
          <p class="font-medium">Select a connection</p>
          <p class="text-sm text-muted-foreground">Saved database details and UI-only actions appear here.</p>
        </section>
      </Match>
      <Match when={cm.paneItem()?.kind === "legacy-remote" && cm.paneItem()}>
        {(item) => <LegacyPane cm={cm} item={item()} />}
      </Match>
      <Match when={cm.paneItem()}>{(item) => <DetailPane cm={cm} item={item()} />}</Match>
    </Switch>
  );
}

function DetailPane(props: { cm: ConnectionManager; item: ConnectionItem }) {
  const cm = props.cm;
  const status = () => cm.paneStatus();
  const busy = () => status() === "validating" || cm.pending() === "open";
  return (
    <section aria-label="Connection details" aria-busy={status() === "validating"} class="flex flex-1 flex-col gap-5 overflow-y-auto p-6">
      <header class="flex flex-col gap-3 border-b pb-4 min-[560px]:flex-row min-[560px]:items-start min-[560px]:justify-between">
        <div class="flex min-w-0 flex-col gap-1">
          <span class="text-xs text-muted-foreground">Saved connection</span>
          <h1 class="truncate text-xl font-semibold">{props.item.displayName}</h1>
          <span class="truncate text-sm text-muted-foreground">{props.item.location}</span>
        </div>
        <div class="flex shrink-0 gap-2">
          <Button variant="outline" onClick={() => cm.edit()}>
            <Pencil data-icon="leading" />
            Edit
          </Button>
          <Button disabled={cm.openDisabled()} onClick={() => void cm.open()} data-testid="open-button">
            {busy() ? <Spinner data-icon="leading" /> : <Database data-icon="leading" />}
            {cm.pending() === "open" ? "Opening" : status() === "validating" ? "Validating" : "Open"}
          </Button>
        </div>
      </header>
      <div>
        <StatusBadge status={status()} message={props.item.errorMessage} />
      </div>
      <Show when={status() === "invalid"}>
        <Alert variant="destructive" data-testid="validation-alert">
          <TriangleAlert />
          <AlertTitle>Connection validation failed</AlertTitle>
          <AlertDescription>{props.item.errorMessage ?? "The local database could not be opened."}</AlertDescription>
        </Alert>
      </Show>
      <ActionError cm={cm} />
      <div class="grid grid-cols-1 gap-3 min-[640px]:grid-cols-2">
        <DetailField caption="Database" value={props.item.databaseName} />
        <DetailField caption="Type" value={props.item.kind} />
        <DetailField caption="Last opened" value={props.item.lastOpened ?? "Never"} />
        <DetailField caption="Location" value={props.item.location} />
        <DetailField
          caption="Encryption"
          value={props.item.encryptionEnabled ? `Encrypted · ${cipherLabel(props.item.cipher)}` : "Disabled"}
        />
        <DetailField caption="MVCC" value={props.item.mvcc ? "Concurrent writes enabled" : "Disabled"} />
        <DetailField caption="Multi-process WAL" value={props.item.multiprocessWal ? "Multi-process access enabled" : "Disabled"} />
      </div>
      <footer class="mt-auto flex items-center justify-between border-t pt-4">
        <TestButton cm={cm} />
        <DeleteButton cm={cm} label="Delete" />
      </footer>
    </section>
  );
}

function DeleteButton(props: { cm: ConnectionManager; label: string }) {
  const deleting = () => props.cm.pending() === "delete";
  return (
    <Button variant="destructive" disabled={deleting()} onClick={() => props.cm.requestDelete()}>
      {deleting() ? <Spinner data-icon="leading" /> : <Trash2 data-icon="leading" />}
      {deleting() ? "Deleting" : props.label}
    </Button>
  );
}

function LegacyPane(props: { cm: ConnectionManager; item: ConnectionItem }) {
  return (
    <section aria-label="Unsupported legacy connection" class="flex flex-1 flex-col gap-5 overflow-y-auto p-6">
      <header class="flex flex-col gap-1 border-b pb-4">
        <span class="text-xs text-muted-foreground">Unsupported legacy connection</span>
        <h1 class="text-xl font-semibold">{props.item.displayName}</h1>
        <span class="text-sm text-muted-foreground">{props.item.location}</span>
      </header>
      <Alert>
        <Archive />
        <AlertTitle>This saved connection cannot be opened</AlertTitle>
        <AlertDescription>
          This Vel Dorn version opens local database files only. The older connection is preserved so you can remove it
          safely; it cannot be edited, tested, opened, or converted in place.
        </AlertDescription>
      </Alert>
      <ActionError cm={props.cm} />
      <div class="grid grid-cols-1 gap-3 min-[640px]:grid-cols-2">
        <DetailField caption="Database" value={props.item.databaseName} />
        <DetailField caption="Saved location" value={props.item.location} />
        <DetailField caption="Last opened" value={props.item.lastOpened ?? "Never"} />
        <DetailField caption="Status" value="Unsupported legacy entry" />
      </div>
      <div>
        <DeleteButton cm={props.cm} label="Delete saved connection" />
      </div>
    </section>
  );
}

function ConnectionForm(props: { cm: ConnectionManager }) {
  const cm = props.cm;
  const creating = () => cm.mode() === "create";
  const title = () => (creating() ? "New connection" : "Edit connection");
  const saving = () => cm.pending() === "save";
  const shown = (e: string | undefined) => (cm.showFormErrors() ? e : undefined);
  const ids = { name: createUniqueId(), path: createUniqueId(), key: createUniqueId(), cipher: createUniqueId() };
  const field = <K extends keyof FormValues>(k: K) => cm.form()[k];
  const disablesEncryption = () => !creating() && cm.editingItem()?.encryptionEnabled === true && !field("encrypted");
  return (
    <section aria-label={title()} class="flex flex-1 flex-col overflow-y-auto">
      <form
        noValidate
        class="flex flex-1 flex-col gap-5 p-6"
        autocomplete="off"
        onSubmit={(e) => {
          e.preventDefault();
          void cm.save();
        }}
      >
        <header class="flex flex-col gap-2 border-b pb-4">
          <span class="text-xs text-muted-foreground">Connection form</span>
          <h1 class="text-xl font-semibold">{title()}</h1>
          <p class="text-sm text-muted-foreground">
            {creating() ? "Save a local Vantu database file for this workspace." : "Update the local database path and connection settings."}
          </p>
          <div>
            <StatusBadge status={cm.formStatus()} />
          </div>
        </header>
        <Show when={cm.showFormErrors() && Object.keys(cm.errors()).length > 0}>
          <Alert variant="destructive" data-testid="form-errors-alert">
            <TriangleAlert />
            <AlertTitle>Review connection details</AlertTitle>
            <AlertDescription>The form keeps entered values visible while each invalid field is marked below.</AlertDescription>
          </Alert>
        </Show>
        <ActionError cm={cm} />
        <FieldGroup>
          <TextField
            id={ids.name}
            label="Display name"
            value={field("displayName")}
            onInput={(v) => cm.setField("displayName", v)}
            error={shown(cm.errors().displayName)}
            hint="Shown in the saved connection list and window title."
          />
          <TextField
            id={ids.path}
            label="Local database path"
            value={field("location")}
            onInput={(v) => cm.setField("location", v)}
            error={shown(cm.errors().location)}
            hint="Vel Dorn currently opens local Vantu database files only."
          />
          <CheckField
            label="Encrypted database"
            hint="Open an existing local Vantu database using its page-encryption cipher and key."
            checked={field("encrypted")}
            onChange={(v) => cm.setField("encrypted", v)}
          />
          <Show when={field("encrypted")}>
            <Field>
              <FieldLabel for={ids.cipher}>Encryption cipher</FieldLabel>
              <Select<string>
                options={CIPHERS.map((c) => c.value)}
                value={field("cipher")}
                onChange={(v: string | null) => v && cm.setField("cipher", v)}
                itemComponent={(p: { item: { rawValue: string } }) => (
                  <SelectItem item={p.item as never}>{cipherLabel(p.item.rawValue)}</SelectItem>
                )}
              >
                <SelectTrigger class="w-full" aria-label="Encryption cipher">
                  <SelectValue<string>>{(s) => cipherLabel(s.selectedOption())}</SelectValue>
                </SelectTrigger>
                <SelectContent />
              </Select>
              <FieldDescription>Must match the cipher used when the database was encrypted.</FieldDescription>
            </Field>
            <TextField
              id={ids.key}
              type="password"
              label="Encryption key"
              placeholder={cm.keepStoredKey() ? "Leave blank to keep the stored key" : "Enter the hexadecimal encryption key"}
              value={field("key")}
              onInput={(v) => cm.setField("key", v)}
              error={shown(cm.errors().key)}
              hint={
                "The key field is write-only. Enter the hexadecimal key used when this database was encrypted." +
                (cm.keepStoredKey() ? " Leave blank to keep the stored key." : "")
              }
            />
          </Show>
          <Show when={disablesEncryption()}>
            <Alert data-testid="encryption-disabled-alert">
              <TriangleAlert />
              <AlertTitle>Encryption will be disabled</AlertTitle>
              <AlertDescription>
                Saving these changes removes the stored key. Future opens will no longer use encryption settings.
              </AlertDescription>
            </Alert>
          </Show>
          <CheckField
            label="Enable MVCC concurrent writes"
            hint={
              field("multiprocessWal")
                ? "Disabled because multi-process WAL is enabled. MVCC and multi-process WAL cannot be combined."
                : "Allows concurrent write transactions for this Vantu database. Conflicting writes may fail and need retry."
            }
            checked={field("mvcc")}
            disabled={field("multiprocessWal")}
            onChange={(v) => cm.setField("mvcc", v)}
          />
          <CheckField
            label="Enable multi-process WAL"
            hint={
              field("mvcc")
                ? "Disabled because MVCC concurrent writes are enabled. MVCC and multi-process WAL cannot be combined."
                : "Allows other processes that also enable multi-process WAL to open this local Vantu file. Experimental. Cannot be used with MVCC."
            }
            checked={field("multiprocessWal")}
            disabled={field("mvcc")}
            onChange={(v) => cm.setField("multiprocessWal", v)}
          />
        </FieldGroup>
        <footer class="mt-auto flex items-center justify-between gap-2 border-t pt-4">
          <TestButton cm={cm} />
          <div class="flex gap-2">
            <Button type="button" variant="ghost" disabled={saving()} onClick={() => cm.cancel()}>
              Cancel
            </Button>
            <Button type="submit" disabled={saving()}>
              <Show when={saving()}>
                <Spinner data-icon="leading" />
              </Show>
              {saving() ? "Saving" : creating() ? "Create connection" : "Save changes"}
            </Button>
          </div>
        </footer>
      </form>
    </section>
  );
}

function TextField(props: {
  id: string;
  label: string;
  value: string;
  onInput: (value: string) => void;
  error?: string;
  hint: string;
  type?: string;
  placeholder?: string;
}) {
  const describedBy = () => `${props.id}-${props.error ? "error" : "hint"}`;
  return (
    <Field data-invalid={props.error ? "true" : undefined}>
      <FieldLabel for={props.id}>{props.label}</FieldLabel>
      <Input
        id={props.id}
        type={props.type ?? "text"}
        value={props.value}
        placeholder={props.placeholder}
        spellcheck={false}
        autocomplete="off"
        aria-invalid={props.error ? "true" : undefined}
        aria-describedby={describedBy()}
        onInput={(e) => props.onInput(e.currentTarget.value)}
      />
      <Show when={props.error} fallback={<FieldDescription id={`${props.id}-hint`}>{props.hint}</FieldDescription>}>
        <FieldError id={`${props.id}-error`}>{props.error}</FieldError>
      </Show>
    </Field>
  );
}

function CheckField(props: { label: string; hint: string; checked: boolean; disabled?: boolean; onChange: (value: boolean) => void }) {
  const id = createUniqueId();
  return (
    <Field orientation="horizontal" data-disabled={props.disabled ? "true" : undefined}>
      <Checkbox
        id={id}
        checked={props.checked}
        disabled={props.disabled}
        aria-describedby={`${id}-hint`}
        onChange={(v: boolean) => props.onChange(v)}
      />
      <FieldContent>
        <FieldLabel for={id}>{props.label}</FieldLabel>
        <FieldDescription id={`${id}-hint`}>{props.hint}</FieldDescription>
      </FieldContent>
    </Field>
  );
}

function DeleteDialog(props: { cm: ConnectionManager }) {
  const cm = props.cm;
  const deleting = () => cm.pending() === "delete";
  const item = () => cm.paneItem();
  return (
    <AlertDialog open={cm.deleteOpen()} onOpenChange={(open: boolean) => !open && cm.closeDelete()}>
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle>Delete saved connection?</AlertDialogTitle>
          <AlertDialogDescription>
            {item()?.kind === "legacy-remote"
              ? `This removes “${item()?.displayName ?? ""}” and its stored legacy secret from Vel Dorn. The remote database is not deleted.`
              : `This removes “${item()?.displayName ?? ""}” from the saved connection list. The local database file is not deleted.`}
          </AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel disabled={deleting()}>Cancel</AlertDialogCancel>
          <Button variant="destructive" disabled={deleting()} onClick={() => void cm.confirmDelete()}>
            <Show when={deleting()}>
              <Spinner data-icon="leading" />
            </Show>
            {deleting() ? "Deleting" : "Delete connection"}
          </Button>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
