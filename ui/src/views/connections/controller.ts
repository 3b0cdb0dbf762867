// The connection manager's state and actions, apart from how they are drawn. All persistence and
// checking is the back end's; this keeps only what is on screen and patches the list from each
// command's answer.
//
// Secrets: the encryption key lives only in the form's value while the form is shown. Saving,
// cancelling, or leaving the form for another connection resets the form, so the key is not kept
// in the page; it is never written into any other state, message or log.
import { batch, createMemo, createSignal, onCleanup } from "solid-js";
import { errorMessage, type BackendClient } from "../../lib/backend";
import {
  buildInput,
  changeField,
  emptyForm,
  formErrors,
  formFromItem,
  isValidLocalPath,
  mayKeepStoredKey,
  toItem,
  type ConnectionItem,
  type FormValues,
  type ItemStatus,
} from "./model";

export type ConnectionsClient = Pick<
  BackendClient,
  | "listConnections"
  | "searchConnections"
  | "createConnection"
  | "updateConnection"
  | "deleteConnection"
  | "validateConnection"
  | "validateConnectionInput"
  | "openSavedConnection"
>;

export type Mode = "detail" | "create" | "edit";
export type PendingAction = "none" | "save" | "validate" | "open" | "delete";
export type TestFeedback = { kind: "success" | "error"; message: string };

export const SEARCH_DELAY_MS = 250;

export interface ConnectionManagerOptions {
  client: ConnectionsClient;
  closeWindow: () => Promise<void> | void;
  locale?: string;
}

export function createConnectionManager(options: ConnectionManagerOptions) {
  const { client } = options;
  const [search, setSearchText] = createSignal("");
  const [items, setItems] = createSignal<ConnectionItem[]>([]);
  const [loading, setLoading] = createSignal(true);
  const [loadError, setLoadError] = createSignal<string>();
  const [actionError, setActionError] = createSignal<string>();
  const [pending, setPending] = createSignal<PendingAction>("none");
  const [selectedId, setSelectedId] = createSignal("");
  const [mode, setMode] = createSignal<Mode>("detail");
  const [statusOverride, setStatusOverride] = createSignal<ItemStatus>();
  const [feedback, setFeedback] = createSignal<TestFeedback>();
  const [showFormErrors, setShowFormErrors] = createSignal(false);
  const [deleteOpen, setDeleteOpen] = createSignal(false);
  const [form, setForm] = createSignal<FormValues>(emptyForm());

  const toItemHere = (record: Parameters<typeof toItem>[0]) => toItem(record, options.locale);

  // The pane's connection: in detail mode the selected item or else the first; in edit mode the
  // selected item; none in create mode.
  const selectedItem = createMemo(() => items().find((i) => i.id === selectedId()));
  const paneItem = createMemo<ConnectionItem | undefined>(() => {
    if (mode() === "create") return undefined;
    if (mode() === "edit") return selectedItem();
    return selectedItem() ?? items()[0];
  });
  const editingItem = () => (mode() === "edit" ? selectedItem() : undefined);
  const paneStatus = (): ItemStatus | undefined => statusOverride() ?? paneItem()?.status;
  const formStatus = (): ItemStatus => statusOverride() ?? "unknown";
  const errors = createMemo(() => formErrors(form(), editingItem()));
  const keepStoredKey = () => mayKeepStoredKey(form(), editingItem());
  const isRowSelected = (id: string) => mode() === "detail" && paneItem()?.id === id;

  // Loading the list: the newest request wins; a non-empty search waits for typing to pause.
  let generation = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const load = () => {
    const query = search().trim();
    const mine = ++generation;
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    const run = async () => {
      timer = undefined;
      batch(() => {
        setLoading(true);
        setLoadError(undefined);
      });
      try {
        const records = query !== "" ? await client.searchConnections(query) : await client.listConnections();
        if (mine !== generation) return;
        const list = records.map(toItemHere);
        batch(() => {
          setItems(list);
          if (!list.some((i) => i.id === selectedId())) setSelectedId(list[0]?.id ?? "");
        });
      } catch (failure) {
        if (mine === generation) setLoadError(errorMessage(failure));
      } finally {
        if (mine === generation) setLoading(false);
      }
    };
    if (query === "") void run();
    else timer = setTimeout(() => void run(), SEARCH_DELAY_MS);
  };
  onCleanup(() => {
    generation++;
    if (timer !== undefined) clearTimeout(timer);
  });

  const setSearch = (text: string) => {
    setSearchText(text);
    load();
  };

  const putItem = (item: ConnectionItem, addAtTop: boolean) => {
    const list = items();
    const index = list.findIndex((i) => i.id === item.id);
    if (index >= 0) setItems([...list.slice(0, index), item, ...list.slice(index + 1)]);
    else if (addAtTop) setItems([item, ...list]);
  };

  const clearMessages = () => {
    setShowFormErrors(false);
    setActionError(undefined);
    setFeedback(undefined);
  };

  const selectItem = (id: string) =>
    batch(() => {
      setSelectedId(id);
      setMode("detail");
      setStatusOverride(undefined);
      clearMessages();
      setForm(emptyForm());
    });

  const newConnection = () =>
    batch(() => {
      setMode("create");
      setSelectedId("");
      setStatusOverride("unknown");
      clearMessages();
      setForm(emptyForm());
    });

  const edit = () => {
    const item = paneItem();
    if (!item || item.kind !== "local") return;
    batch(() => {
      setSelectedId(item.id);
      setMode("edit");
      clearMessages();
      setForm(formFromItem(item));
    });
  };

  const cancel = () =>
    batch(() => {
      setMode("detail");
      setStatusOverride(undefined);
      clearMessages();
      setForm(emptyForm());
    });

  const setField = <K extends keyof FormValues>(field: K, value: FormValues[K]) =>
    batch(() => {
      setForm(changeField(form(), field, value));
      setFeedback(undefined);
    });

  const formValid = () => {
    const e = errors();
    return e.displayName === undefined && e.location === undefined && e.key === undefined && mode() !== "detail";
  };

  const save = async () => {
    setShowFormErrors(true);
    setActionError(undefined);
    const currentMode = mode();
    if (!formValid() || currentMode === "detail") return;
    const built = buildInput(form(), currentMode);
    if (!built.ok) return;
    setPending("save");
    try {
      const id = editingItem()?.id;
      const record =
        currentMode === "edit" && id !== undefined
          ? await client.updateConnection(id, built.input)
          : await client.createConnection(built.input);
      const item = toItemHere(record);
      batch(() => {
        putItem(item, true);
        setSelectedId(item.id);
        setMode("detail");
        setStatusOverride(undefined);
        setFeedback(undefined);
        setShowFormErrors(false);
        setForm(emptyForm());
      });
    } catch (failure) {
      setActionError(errorMessage(failure));
    } finally {
      setPending("none");
    }
  };

  const testDisabled = () =>
    pending() === "validate" || (mode() !== "detail" && !isValidLocalPath(form().location));

  const test = async () => {
    batch(() => {
      setActionError(undefined);
      setFeedback(undefined);
      setPending("validate");
      setStatusOverride("validating");
    });
    try {
      if (mode() !== "detail") {
        const built = buildInput(form(), mode() === "edit" ? "edit" : "create");
        if (!built.ok) {
          batch(() => {
            setShowFormErrors(true);
            setStatusOverride(undefined);
          });
          return;
        }
        const id = editingItem()?.id;
        const result = await client.validateConnectionInput(built.input, mode() === "edit" ? id : undefined);
        batch(() => {
          setStatusOverride(result.status === "valid" ? "ready" : result.status);
          setFeedback(
            result.failure
              ? { kind: "error", message: result.failure.message }
              : { kind: "success", message: "The test opened the database successfully." },
          );
        });
      } else {
        const item = paneItem();
        if (!item) {
          setStatusOverride(undefined);
          return;
        }
        const result = await client.validateConnection(item.id);
        batch(() => {
          putItem(toItemHere(result.connection), false);
          setStatusOverride(undefined);
          setFeedback(
            result.failure
              ? { kind: "error", message: result.failure.message }
              : { kind: "success", message: "The saved connection is ready to open." },
          );
        });
      }
    } catch (failure) {
      batch(() => {
        setActionError(errorMessage(failure));
        setFeedback(undefined);
        setStatusOverride(undefined);
      });
    } finally {
      setPending("none");
    }
  };

  const openDisabled = () => {
    const status = paneStatus();
    return status === "invalid" || status === "validating" || pending() === "open";
  };

  const open = async () => {
    const item = paneItem();
    if (!item) return;
    setActionError(undefined);
    setPending("open");
    try {
      const result = await client.openSavedConnection(item.id);
      putItem(toItemHere(result.connection), false);
      await options.closeWindow();
    } catch (failure) {
      setActionError(errorMessage(failure));
    } finally {
      setPending("none");
    }
  };

  const requestDelete = () => setDeleteOpen(true);
  const closeDelete = () => {
    if (pending() !== "delete") setDeleteOpen(false);
  };

  const confirmDelete = async () => {
    const item = paneItem();
    if (!item) return;
    setActionError(undefined);
    setPending("delete");
    try {
      const result = await client.deleteConnection(item.id);
      batch(() => {
        if (result.deleted) {
          setItems(items().filter((i) => i.id !== item.id));
          setSelectedId("");
          setMode("detail");
        }
        setDeleteOpen(false);
      });
    } catch (failure) {
      setActionError(errorMessage(failure));
    } finally {
      setPending("none");
    }
  };

  load();

  return {
    search,
    setSearch,
    items,
    loading,
    loadError,
    actionError,
    pending,
    selectedId,
    mode,
    statusOverride,
    feedback,
    showFormErrors,
    deleteOpen,
    form,
    errors,
    paneItem,
    paneStatus,
    formStatus,
    keepStoredKey,
    editingItem,
    isRowSelected,
    testDisabled,
    openDisabled,
    selectItem,
    newConnection,
    edit,
    cancel,
    setField,
    save,
    test,
    open,
    requestDelete,
    closeDelete,
    confirmDelete,
  };
}

export type ConnectionManager = ReturnType<typeof createConnectionManager>;
