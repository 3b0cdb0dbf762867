import { createRoot } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BackendClient } from "../../lib/backend";
import { createFakeBackend, sampleConnection, type FakeBackendOptions } from "../../lib/fake-backend";
import { createConnectionManager, type ConnectionManager } from "./controller";

const KEY = "c0ffee".padEnd(64, "0");

function setup(options: FakeBackendOptions = {}) {
  const fake = createFakeBackend(options);
  window.__VELDORN__ = fake;
  const closeWindow = vi.fn(async () => {});
  let dispose!: () => void;
  const cm = createRoot((d) => {
    dispose = d;
    return createConnectionManager({ client: BackendClient, closeWindow });
  });
  return { fake, cm, closeWindow, dispose };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0);
};

const two = () => [
  sampleConnection({ id: "a", display_name: "Alpha", last_opened_at: "2026-01-02T00:00:00Z" }),
  sampleConnection({ id: "b", display_name: "Beta" }),
];

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__VELDORN__;
});

describe("loading and searching", () => {
  it("lists on first show and selects the first item", async () => {
    const { cm, fake } = setup({ connections: two() });
    expect(cm.loading()).toBe(true);
    await settle();
    expect(fake.calls.map((c) => c.command)).toEqual(["list_connections"]);
    expect(cm.items().map((i) => i.id)).toEqual(["a", "b"]);
    expect([cm.loading(), cm.selectedId(), cm.paneItem()?.id]).toEqual([false, "a", "a"]);
  });

  it("sends one search 250 ms after the last keystroke and lists at once when cleared", async () => {
    const { cm, fake } = setup({ connections: two() });
    await settle();
    for (const text of ["b", "be", "bet "]) {
      cm.setSearch(text);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(fake.commandCalls("search_connections")).toEqual([]);
    await vi.advanceTimersByTimeAsync(150);
    await settle();
    expect(fake.commandCalls("search_connections")).toEqual([{ command: "search_connections", args: { query: "bet" } }]);
    expect(cm.items().map((i) => i.id)).toEqual(["b"]);
    expect(cm.selectedId()).toBe("b");
    cm.setSearch("");
    await settle();
    expect(fake.commandCalls("list_connections")).toHaveLength(2);
    expect(cm.items()).toHaveLength(2);
  });

  it("drops an answer that arrives after a newer request", async () => {
    const { cm, fake } = setup({ connections: two() });
    await settle();
    let release!: () => void;
    fake.override("search_connections", () => new Promise((r) => (release = () => r([two()[0]]))));
    cm.setSearch("slow");
    await vi.advanceTimersByTimeAsync(260);
    fake.override("search_connections", undefined);
    cm.setSearch("");
    await settle();
    release();
    await settle();
    expect(cm.items().map((i) => i.id)).toEqual(["a", "b"]);
    expect(cm.loading()).toBe(false);
  });

  it("shows a failed load as the load error and an empty search as no matches", async () => {
    const { cm, fake } = setup({ connections: two() });
    fake.override("list_connections", () => {
      throw { code: "persistence-error", message: "disk I/O error" };
    });
    cm.setSearch(" ");
    await settle();
    expect(cm.loadError()).toBe("disk I/O error");
    fake.override("list_connections", undefined);
    cm.setSearch("zzz");
    await vi.advanceTimersByTimeAsync(260);
    await settle();
    expect([cm.loadError(), cm.items().length, cm.selectedId()]).toEqual([undefined, 0, ""]);
  });

  it("outside the shell the list shows the shell-unavailable message", async () => {
    const cm = createRoot(() => createConnectionManager({ client: BackendClient, closeWindow: () => {} }));
    await settle();
    expect(cm.loadError()).toMatch(/not running inside the Vel Dorn desktop shell/);
  });
});

async function ready(options: FakeBackendOptions = {}) {
  const s = setup({ connections: two(), files: { "/data/a.db": {}, "/data/new.db": {} }, ...options });
  await settle();
  return s;
}

describe("create, edit and delete", () => {
  it("creates a connection, puts it at the top, selects it and forgets the typed key", async () => {
    const { cm, fake } = await ready();
    cm.newConnection();
    expect([cm.mode(), cm.selectedId(), cm.formStatus()]).toEqual(["create", "", "unknown"]);
    cm.setField("displayName", "New one");
    cm.setField("location", " /data/new.db ");
    cm.setField("encrypted", true);
    cm.setField("cipher", "aes256gcm");
    cm.setField("key", KEY);
    await cm.save();
    expect(fake.commandCalls("create_connection")[0].args).toEqual({
      input: {
        display_name: "New one",
        provider: "local-file",
        local_path: "/data/new.db",
        database_name: "new.db",
        mvcc_enabled: false,
        multiprocess_wal_enabled: false,
        encryption_enabled: true,
        encryption_cipher: "aes256gcm",
        encryption_key: KEY,
      },
    });
    expect(cm.items().map((i) => i.displayName)).toEqual(["New one", "Alpha", "Beta"]);
    expect([cm.mode(), cm.selectedId(), cm.paneItem()?.hasKey]).toEqual(["detail", "conn-3", true]);
    expect(cm.form().key).toBe("");
    expect(JSON.stringify(cm.items())).not.toContain(KEY);
  });

  it("shows form errors and sends nothing for an invalid form", async () => {
    const { cm, fake } = await ready();
    cm.newConnection();
    cm.setField("displayName", "x");
    cm.setField("location", "relative.db");
    await cm.save();
    expect(cm.showFormErrors()).toBe(true);
    expect(Object.keys(cm.errors())).toEqual(["displayName", "location"]);
    expect(fake.commandCalls("create_connection")).toEqual([]);
    expect(cm.form().location).toBe("relative.db");
  });

  it("edits an encrypted connection keeping the stored key with a null key", async () => {
    const enc = sampleConnection({ id: "e", display_name: "Enc", encryption_enabled: true, encryption_cipher: "aes128gcm", has_encryption_key: true });
    const { cm, fake } = await ready({ connections: [enc], keys: { e: "0".repeat(32) } });
    cm.edit();
    expect([cm.mode(), cm.form().cipher, cm.form().key, cm.keepStoredKey()]).toEqual(["edit", "aes128gcm", "", true]);
    cm.setField("displayName", "Encrypted");
    await cm.save();
    expect(fake.commandCalls("update_connection")[0].args).toMatchObject({ id: "e", input: { encryption_key: null, encryption_cipher: "aes128gcm" } });
    expect([cm.mode(), cm.paneItem()?.displayName, cm.actionError()]).toEqual(["detail", "Encrypted", undefined]);
    cm.edit();
    cm.setField("cipher", "aegis256");
    expect(cm.keepStoredKey()).toBe(false);
    await cm.save();
    expect(cm.errors().key).toBe("Enter the key when enabling encryption or changing the cipher.");
    expect(fake.commandCalls("update_connection")).toHaveLength(1);
  });

  it("keeps the entered values and shows the back end's message when saving fails", async () => {
    const { cm, fake } = await ready();
    fake.override("create_connection", () => {
      throw { code: "invalid-input", message: "MVCC and multi-process WAL cannot be enabled together." };
    });
    cm.newConnection();
    cm.setField("displayName", "Kept");
    cm.setField("location", "/data/kept.db");
    await cm.save();
    expect([cm.actionError(), cm.mode(), cm.form().displayName, cm.pending()]).toEqual([
      "MVCC and multi-process WAL cannot be enabled together.",
      "create",
      "Kept",
      "none",
    ]);
  });

  it("deleting the selected connection selects the first remaining one", async () => {
    const { cm } = await ready();
    cm.selectItem("b");
    cm.requestDelete();
    await cm.confirmDelete();
    expect([cm.deleteOpen(), cm.items().map((i) => i.id), cm.paneItem()?.id, cm.isRowSelected("a")]).toEqual([false, ["a"], "a", true]);
  });

  it("a failed delete leaves the confirmation open with the message; deleted false closes it", async () => {
    const { cm, fake } = await ready();
    fake.override("delete_connection", () => {
      throw { code: "persistence-error", message: "locked" };
    });
    cm.requestDelete();
    await cm.confirmDelete();
    expect([cm.deleteOpen(), cm.actionError(), cm.items().length]).toEqual([true, "locked", 2]);
    fake.override("delete_connection", () => ({ deleted: false }));
    await cm.confirmDelete();
    expect([cm.deleteOpen(), cm.items().length]).toEqual([false, 2]);
  });

  it("rows show as selected only in detail mode", async () => {
    const { cm } = await ready();
    expect(cm.isRowSelected("a")).toBe(true);
    cm.edit();
    expect(cm.isRowSelected("a")).toBe(false);
    cm.cancel();
    cm.newConnection();
    expect(cm.items().some((i) => cm.isRowSelected(i.id))).toBe(false);
  });
});

describe("testing and opening", () => {
  it("a failing form test then Cancel shows the saved connection's own status", async () => {
    const { cm, fake } = await ready();
    cm.edit();
    cm.setField("location", "/data/missing.db");
    await cm.test();
    expect(fake.commandCalls("validate_connection_input")[0].args).toMatchObject({ id: "a", input: { local_path: "/data/missing.db" } });
    expect([cm.formStatus(), cm.feedback()]).toEqual(["invalid", { kind: "error", message: "unable to open database file" }]);
    cm.cancel();
    expect([cm.paneStatus(), cm.feedback()]).toEqual(["unknown", undefined]);
  });

  it("a form test changes nothing that is saved", async () => {
    const { cm, fake } = await ready();
    const before = JSON.stringify(fake.connections);
    cm.newConnection();
    cm.setField("displayName", "T");
    cm.setField("location", "/data/a.db");
    await cm.test();
    expect(cm.feedback()).toEqual({ kind: "success", message: "The test opened the database successfully." });
    expect(cm.formStatus()).toBe("ready");
    expect("id" in fake.commandCalls("validate_connection_input")[0].args).toBe(false);
    expect(JSON.stringify(fake.connections)).toBe(before);
    expect(fake.calls.map((c) => c.command)).not.toContain("create_connection");
  });

  it("a detail test replaces the item; an invalid connection cannot be opened", async () => {
    const { cm } = await ready();
    cm.selectItem("b");
    await cm.test();
    expect([cm.paneStatus(), cm.statusOverride(), cm.openDisabled()]).toEqual(["invalid", undefined, true]);
    expect(cm.paneItem()?.errorMessage).toBe("unable to open database file");
    cm.selectItem("a");
    await cm.test();
    expect([cm.paneStatus(), cm.feedback()?.message, cm.openDisabled()]).toEqual(["ready", "The saved connection is ready to open.", false]);
  });

  it("a failed test call shows the action error and clears the feedback and override", async () => {
    const { cm, fake } = await ready();
    fake.override("validate_connection", () => {
      throw "bridge text";
    });
    await cm.test();
    expect([cm.actionError(), cm.feedback(), cm.statusOverride(), cm.pending()]).toEqual([
      "The backend command failed.",
      undefined,
      undefined,
      "none",
    ]);
  });

  it("the form's test button is disabled while the path is not valid", async () => {
    const { cm } = await ready();
    cm.newConnection();
    expect(cm.testDisabled()).toBe(true);
    cm.setField("location", "/x.db");
    expect(cm.testDisabled()).toBe(false);
  });

  it.each([
    ["a successful open closes the window", "/data/a.db", undefined, 1],
    ["a failed open keeps the window with the message", "/data/none.db", "Connection validation failed.", 0],
  ])("%s", async (_, path, error, closes) => {
    const { cm, closeWindow } = await ready({ connections: [sampleConnection({ id: "a", local_path: path })] });
    await cm.open();
    expect([cm.actionError(), closeWindow.mock.calls.length, cm.pending()]).toEqual([error, closes, "none"]);
  });
});

export type { ConnectionManager };
