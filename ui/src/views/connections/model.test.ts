import { describe, expect, it } from "vitest";
import { sampleConnection } from "../../lib/fake-backend";
import {
  buildInput,
  changeField,
  cipherLabel,
  emptyForm,
  formErrors,
  isValidLocalPath,
  keyError,
  lastPathSegment,
  mayKeepStoredKey,
  resultCountText,
  toItem,
  validationMessage,
  type ConnectionItem,
  type FormValues,
} from "./model";

describe("local database paths", () => {
  it.each([
    ["/home/me/data.db", true],
    ["  /var/lib/app/store  ", true],
    ["/", true],
    ["data.db", false], // relative: would depend on the program's working directory
    ["./data.SQLITE", false],
    ["sub/dir/x.sqlite3", false],
    ["C:\\data\\x.db", false],
    ["\\\\server\\share\\x.db", false],
    ["~/data.db", false],
    ["https://example.org/x.db", false],
    ["file:///home/me/x.db", false],
    ["FILE:///x.db", false],
    ["", false],
    ["   ", false],
  ])("%j -> %j", (path, valid) => {
    expect(isValidLocalPath(path)).toBe(valid);
  });
});

describe("mapping saved records to items", () => {
  it.each([
    ["path's last segment when no database name", { database_name: null, local_path: "/a/b/shop.db" }, "shop.db", "/a/b/shop.db"],
    ["trailing separators are skipped", { database_name: null, local_path: "C:\\x\\y\\" }, "y", "C:\\x\\y\\"],
    ["a path of separators is its own segment", { database_name: null, local_path: "/" }, "/", "/"],
    ["the URL when there is no path", { database_name: "", local_path: null, database_url: "vantu://h/db" }, "vantu://h/db", "vantu://h/db"],
    ["the display name as last resort", { database_name: null, local_path: "", database_url: null, display_name: "Z" }, "Z", ""],
  ])("database name and location: %s", (_, fields, databaseName, location) => {
    const item = toItem(sampleConnection({ id: "1", ...fields }));
    expect([item.databaseName, item.location]).toEqual([databaseName, location]);
  });

  it.each([
    ["valid", null, "ready", undefined],
    ["invalid", '{"code":"validation-error","message":"file is not a database"}', "invalid", "file is not a database"],
    ["invalid", "plain words", "invalid", "plain words"],
    ["invalid", '{"message": 7}', "invalid", '{"message": 7}'],
    ["unknown", "", "unknown", undefined],
  ])("status %s with error %j", (status, error, shown, message) => {
    const item = toItem(sampleConnection({ id: "1", validation_status: status, validation_error: error }));
    expect(item.status).toBe(shown);
    expect(item.errorMessage).toBe(message);
  });

  it("kinds, last opened and cipher labels", () => {
    expect(toItem(sampleConnection({ id: "1", provider: "vantu-remote" })).kind).toBe("legacy-remote");
    expect(toItem(sampleConnection({ id: "1" })).kind).toBe("local");
    expect(toItem(sampleConnection({ id: "1", last_opened_at: "yesterday-ish" })).lastOpened).toBe("yesterday-ish");
    expect(toItem(sampleConnection({ id: "1", last_opened_at: "" })).lastOpened).toBeUndefined();
    expect(toItem(sampleConnection({ id: "1", last_opened_at: "2026-03-04T05:06:00Z" }), "en-GB").lastOpened).toMatch(/2026/);
    expect([cipherLabel("aes128gcm"), cipherLabel("rot13"), cipherLabel(null)]).toEqual(["AES-128-GCM", "rot13", "Unknown cipher"]);
    expect(lastPathSegment("")).toBeUndefined();
    expect([resultCountText(0), resultCountText(1), resultCountText(2)]).toEqual(["0 results", "1 result", "2 results"]);
    expect(validationMessage(null)).toBeUndefined();
  });
});

describe("the key check", () => {
  it.each([
    ["aes128gcm", "", false, "Enter the key when enabling encryption or changing the cipher."],
    ["aes128gcm", "", true, undefined],
    ["aes128gcm", "g".repeat(32), false, "Use hexadecimal characters only (0-9 and A-F)."],
    ["aes128gcm", "a".repeat(31) + "g", false, "Use hexadecimal characters only (0-9 and A-F)."],
    ["aes128gcm", "a".repeat(31), false, "AES-128-GCM requires exactly 32 hexadecimal characters (16 bytes)."],
    ["aes128gcm", "aB".repeat(16), false, undefined],
    ["aegis256x4", "0".repeat(32), false, "AEGIS-256X4 requires exactly 64 hexadecimal characters (32 bytes)."],
    ["chacha", "00", false, "Select a supported encryption cipher."],
    ["aes256gcm", " " + "0".repeat(63), false, "Use hexadecimal characters only (0-9 and A-F)."],
  ])("%s %j (keep stored: %j)", (cipher, key, keep, message) => {
    expect(keyError(cipher, key, keep)).toBe(message);
  });
});

const encryptedItem: ConnectionItem = {
  ...toItem(sampleConnection({ id: "e", encryption_enabled: true, encryption_cipher: "aes256gcm", has_encryption_key: true })),
};
const form = (f: Partial<FormValues>): FormValues => ({ ...emptyForm(), displayName: "Shop", location: "/d/shop.db", ...f });

describe("form checks and the input record", () => {
  it.each([
    ["a valid form", form({}), undefined, {}],
    ["short name", form({ displayName: " a " }), undefined, { displayName: "Enter at least two characters." }],
    ["relative path", form({ location: "shop.db" }), undefined, { location: expect.stringContaining("absolute") }],
    ["missing key on create", form({ encrypted: true }), undefined, { key: "Enter the key when enabling encryption or changing the cipher." }],
    ["edit keeps the stored key", form({ encrypted: true, cipher: "aes256gcm" }), encryptedItem, {}],
    ["edit with a new cipher needs a key", form({ encrypted: true, cipher: "aes128gcm" }), encryptedItem, { key: expect.any(String) }],
  ])("%s", (_, values, editing, expected) => {
    expect(formErrors(values, editing)).toEqual(expected);
  });

  it("keeps the stored key only while encryption and the cipher stay as saved", () => {
    expect(mayKeepStoredKey(form({ encrypted: true, cipher: "aes256gcm" }), encryptedItem)).toBe(true);
    expect(mayKeepStoredKey(form({ encrypted: true, cipher: "aes256gcm" }), undefined)).toBe(false);
    expect(mayKeepStoredKey(form({ encrypted: true, cipher: "aegis256" }), encryptedItem)).toBe(false);
    expect(mayKeepStoredKey(form({ encrypted: true, cipher: "aes256gcm" }), { ...encryptedItem, hasKey: false })).toBe(false);
  });

  it.each([
    ["create, unencrypted: no key field at all", form({}), "create", { encryption_cipher: null }, "absent"],
    ["edit, unencrypted: key null", form({}), "edit", { encryption_cipher: null }, null],
    ["edit, encrypted, empty key: null keeps the stored key", form({ encrypted: true, cipher: "aes256gcm" }), "edit", { encryption_cipher: "aes256gcm" }, null],
    ["create, encrypted: the key as typed", form({ encrypted: true, key: "AbC0" }), "create", { encryption_cipher: "aegis256" }, "AbC0"],
    ["create, encrypted, empty key: absent", form({ encrypted: true }), "create", { encryption_cipher: "aegis256" }, "absent"],
  ] as const)("%s", (_, values, mode, fields, key) => {
    const built = buildInput(values, mode);
    if (!built.ok) throw new Error(built.error);
    expect(built.input).toMatchObject({
      display_name: "Shop",
      provider: "local-file",
      local_path: "/d/shop.db",
      database_name: "shop.db",
      ...fields,
    });
    if (key === "absent") expect("encryption_key" in built.input).toBe(false);
    else expect(built.input.encryption_key).toBe(key);
  });

  it("trims the name and path and refuses an invalid path", () => {
    const built = buildInput(form({ displayName: "  Shop ", location: "  /d/x/shop.sqlite  " }), "create");
    expect(built.ok && [built.input.display_name, built.input.local_path, built.input.database_name]).toEqual([
      "Shop",
      "/d/x/shop.sqlite",
      "shop.sqlite",
    ]);
    expect(buildInput(form({ location: "https://h/x.db" }), "create")).toEqual({
      ok: false,
      error: "A valid local database path is required.",
    });
  });
});

describe("field coupling", () => {
  it.each([
    ["MVCC on turns multi-process WAL off", { multiprocessWal: true }, "mvcc", true, { mvcc: true, multiprocessWal: false }],
    ["multi-process WAL on turns MVCC off", { mvcc: true }, "multiprocessWal", true, { mvcc: false, multiprocessWal: true }],
    ["MVCC off leaves WAL alone", { mvcc: true }, "mvcc", false, { mvcc: false, multiprocessWal: false }],
    ["encryption off resets cipher and key", { encrypted: true, cipher: "aes128gcm", key: "ff" }, "encrypted", false, { cipher: "aegis256", key: "" }],
    ["encryption on keeps cipher", { cipher: "aes128gcm" }, "encrypted", true, { cipher: "aes128gcm", encrypted: true }],
  ] as const)("%s", (_, start, field, value, expected) => {
    expect(changeField(form(start), field, value as never)).toMatchObject(expected);
  });
});
