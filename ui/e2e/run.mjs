// End-to-end tests of the front end in headless Chromium, against the test host: a small C++
// program that serves the same embedded assets and the same command dispatcher as the desktop
// windows on 127.0.0.1. The page-side bridge is the one the desktop shell injects; its calls to
// http://ipc.localhost/ are routed to the host unchanged.
//
// Commands the host does not answer yet (saved connections, updates) are answered by the same
// in-memory back end the unit tests use (src/lib/fake-backend.ts), in this process: a call that the
// host reports as not found is answered from it instead.
//
// VELDORN_TEST_HOST names the host executable (default: ../build/app/veldorn-test-host).
// Screenshots go to ui/test-results/ (not kept in the repository).
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, existsSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));
const hostPath = process.env.VELDORN_TEST_HOST ?? path.resolve(here, "../../build/app/veldorn-test-host");
const shotDir = path.resolve(here, "../test-results");

let host;
let origin;
let token; // proves to the host that the test driver opens a window
let context;
let userDataDir;
let createFakeBackend;
let sampleConnection;
let chinookDatabase;
let fakeMediaCommands;
let withCoverTable;
let fake; // the stand-in for commands the host does not know, replaced per test

function notFound(text, command) {
  try {
    const envelope = JSON.parse(text);
    return envelope.ok === false && envelope.error === `command ${command} not found`;
  } catch {
    return false;
  }
}

async function loadFakeBackend() {
  const bundled = await build({
    stdin: { contents: 'export * from "./fake-backend"; export * from "./fake-media";', resolveDir: path.resolve(here, "../src/lib"), loader: "ts" },
    bundle: true,
    format: "esm",
    platform: "node",
    write: false,
  });
  const file = path.join(userDataDir, "fake-backend.mjs");
  writeFileSync(file, bundled.outputFiles[0].text);
  ({ createFakeBackend, sampleConnection, chinookDatabase, fakeMediaCommands, withCoverTable } = await import(file));
}

function startHost() {
  return new Promise((resolve, reject) => {
    if (!existsSync(hostPath)) {
      reject(new Error(`test host not found at ${hostPath}: build it first (make build) or set VELDORN_TEST_HOST`));
      return;
    }
    host = spawn(hostPath, [], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    host.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /listening (http:\/\/127\.0\.0\.1:\d+) ([0-9a-f]+)/.exec(out);
      if (m) resolve([m[1], m[2]]);
    });
    host.on("exit", (code) => reject(new Error(`test host exited with ${code}`)));
  });
}

// Opens window `label` on the host and gives its bridge script.
async function bridgeScript(label) {
  const response = await fetch(`${origin}/__bridge.js?window=${encodeURIComponent(label)}&token=${token}`);
  assert.equal(response.status, 200);
  return response.text();
}

// A call to the host as a page of window `label` with `key` would make it, from this process.
async function hostCall(command, body, { label = "main", key = "", from = origin } = {}) {
  const response = await fetch(`${origin}/ipc/${command}?window=${encodeURIComponent(label)}&key=${key}`, {
    method: "POST",
    headers: { Origin: from, "Content-Type": "text/plain" },
    body,
  });
  return { status: response.status, text: await response.text() };
}

// A command made by the database window that owns session `sessionId` (commands naming a session
// answer only the window that owns it); the answer's value, or a thrown error.
async function sessionWindowCall(sessionId, command, args) {
  const label = `database-${sessionId}`;
  const key = /"window_key":"([0-9a-f]+)"/.exec(await bridgeScript(label))[1];
  const envelope = JSON.parse((await hostCall(command, JSON.stringify(args), { label, key })).text);
  if (!envelope.ok) throw new Error(`${command}: ${JSON.stringify(envelope.error)}`);
  return envelope.value;
}

// A call of the connection manager window (saved connections are its own).
async function managerWindowCall(command, args) {
  const key = /"window_key":"([0-9a-f]+)"/.exec(await bridgeScript("connection-manager"))[1];
  const envelope = JSON.parse((await hostCall(command, JSON.stringify(args), { label: "connection-manager", key })).text);
  if (!envelope.ok) throw new Error(`${command}: ${JSON.stringify(envelope.error)}`);
  return envelope.value;
}

async function openPage(query, { label = "main", bridge = true } = {}) {
  const page = await context.newPage();
  if (bridge) {
    const script = await bridgeScript(label);
    await page.addInitScript({ content: script });
  }
  const response = await page.goto(`${origin}/index.html${query}`);
  return { page, response };
}

before(async () => {
  [origin, token] = await startHost();
  userDataDir = mkdtempSync(path.join(tmpdir(), "veldorn-e2e-"));
  mkdirSync(shotDir, { recursive: true });
  await loadFakeBackend();
  fake = createFakeBackend();
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 900, height: 600 },
  });
  // Commands whose state the tests script through the fake: the host's updater has no signing key
  // here, and its saved connections and sessions live in its own empty app.db.
  const FAKE_FIRST = new Set([
    "get_update_status", "check_for_update", "download_update", "install_update",
    "list_connections", "search_connections", "create_connection", "update_connection", "delete_connection",
    "validate_connection", "validate_connection_input", "open_saved_connection", "open_database_window_by_connection_id",
    "recover_database_window_session", "hydrate_database_window", "close_database_session", "get_database_session_status",
  ]);
  const fromFake = async (route, command, headers) => {
    let envelope;
    try {
      envelope = { ok: true, value: await fake.invoke(command, JSON.parse(route.request().postData() || "{}")) };
    } catch (error) {
      envelope = { ok: false, error };
    }
    await route.fulfill({ status: 200, contentType: "application/json", headers, body: JSON.stringify(envelope) });
  };
  // The bridge's address: forwarded to the host as the browser sent it (method, body, headers).
  await context.route("http://ipc.localhost/**", async (route) => {
    const url = new URL(route.request().url());
    const command = decodeURIComponent(url.pathname.slice(1));
    if (FAKE_FIRST.has(command) && fake.handles(command)) {
      await fromFake(route, command, { "access-control-allow-origin": "*" });
      return;
    }
    // A call about the fake database's session or saved connection is the fake's; others go to the host.
    if (fake.handles(command)) {
      const args = JSON.parse(route.request().postData() || "{}");
      if (fake.owns?.(args)) {
        await fromFake(route, command, { "access-control-allow-origin": "*" });
        return;
      }
    }
    const response = await route.fetch({
      url: `${origin}/ipc${url.pathname}${url.search}`,
      headers: await route.request().allHeaders(),
    });
    const text = await response.text();
    if (response.status() === 200 && notFound(text, command) && fake.handles(command)) {
      await fromFake(route, command, response.headers());
      return;
    }
    await route.fulfill({ response, body: text });
  });
  // A page of another origin, for the refusal test.
  await context.route("http://foreign.localhost/**", (route) =>
    route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>foreign</title><p>foreign</p>" }),
  );
});

after(async () => {
  // A long poll of the bridge can still be in a route handler when the browser goes: its failure
  // after the last test is not a test's.
  await context?.unrouteAll({ behavior: "ignoreErrors" });
  await context?.close();
  host?.kill("SIGTERM");
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

const managerRoot = "[aria-label='Connection manager window']";
const settingsRoot = "[aria-label='Settings window']";
const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains("dark"));
const settle = () => new Promise((r) => setTimeout(r, 400)); // let colour transitions finish

function seedConnections() {
  fake = createFakeBackend({
    connections: [
      sampleConnection({
        id: "c-orders",
        display_name: "Orders",
        local_path: "/srv/data/orders.db",
        database_name: "orders.db",
        validation_status: "valid",
        encryption_enabled: true,
        encryption_cipher: "aegis256",
        has_encryption_key: true,
        mvcc_enabled: true,
        last_opened_at: "2026-07-01T09:30:00Z",
      }),
      sampleConnection({
        id: "c-archive",
        display_name: "Archive 2019",
        local_path: "/mnt/old/archive.sqlite",
        validation_status: "invalid",
        validation_error: JSON.stringify({ code: "validation-error", message: "file is not a database" }),
      }),
      sampleConnection({ id: "c-remote", display_name: "Old remote", provider: "vantu-remote", local_path: null, database_url: "vantu://db.example/main" }),
    ],
    keys: { "c-orders": "0".repeat(64) },
    files: { "/srv/data/orders.db": { cipher: "aegis256", key: "0".repeat(64) }, "/srv/data/new.db": {} },
  });
}

describe("front-end shell against the real back end", () => {
  test("a page without a view shows the connection manager listing saved connections", async () => {
    seedConnections();
    const { page } = await openPage("");
    await page.waitForSelector("[role=option]");
    assert.equal(await page.getAttribute("[data-view]", "data-view"), "connections");
    assert.deepEqual(await page.locator("[role=option] .font-medium").allTextContents(), ["Orders", "Archive 2019", "Old remote"]);
    assert.equal(await page.getAttribute("[role=option] >> nth=0", "aria-selected"), "true");
    assert.equal((await page.textContent("section[aria-label='Connection details'] h1")).trim(), "Orders");
    assert.equal(await isDark(page), false);
    await page.screenshot({ path: path.join(shotDir, "e2e-connections-light.png") });
    await page.close();
  });

  test("design tokens switch with the dark class and corners are square", async () => {
    seedConnections();
    const { page } = await openPage("?view=connections", { label: "database-tokens" });
    await page.click("[role=option] >> text=Archive 2019");
    await page.waitForSelector("[data-testid=validation-alert]");
    const read = () =>
      page.evaluate(() => {
        const root = getComputedStyle(document.documentElement);
        const button = document.querySelector("[data-slot=button]");
        return {
          background: root.getPropertyValue("--background").trim(),
          primary: root.getPropertyValue("--primary").trim(),
          border: root.getPropertyValue("--border").trim(),
          radius: getComputedStyle(button).borderRadius,
          alertRadius: getComputedStyle(document.querySelector("[data-slot=alert]")).borderRadius,
          bodyOverflow: getComputedStyle(document.body).overflow,
        };
      });
    const light = await read();
    assert.deepEqual(light, {
      background: "oklch(100% 0 0)",
      primary: "oklch(55.5% .163 48.998)",
      border: "oklch(92.2% .005 325.62)",
      radius: "0px",
      alertRadius: "0px",
      bodyOverflow: "hidden",
    });
    await page.evaluate(() => document.documentElement.classList.add("dark"));
    const dark = await read();
    assert.equal(dark.background, "oklch(14.5% .008 326)");
    assert.equal(dark.primary, "oklch(47.3% .137 46.201)");
    assert.equal(dark.border.replace(/\s/g, ""), "oklch(100%00/.1)");
    assert.equal(dark.radius, "0px");
    await page.close();
  });

  test("the connection manager creates, searches, tests and deletes connections", async () => {
    seedConnections();
    const { page } = await openPage("?view=connections", { label: "connection-manager" });
    await page.waitForSelector("[role=option]");
    await page.click("text=New Connection");
    await page.getByLabel("Display name").fill("x");
    await page.getByLabel("Local database path").fill("relative/new.db");
    await page.getByLabel("Local database path").press("Enter");
    await page.waitForSelector("[data-testid=form-errors-alert]");
    assert.equal(await page.getByText("Enter at least two characters.").count(), 1);
    assert.equal(await page.getAttribute("#" + (await page.getByLabel("Local database path").getAttribute("id")), "aria-invalid"), "true");
    assert.ok(await page.getByTestId("test-button").isDisabled());
    await page.screenshot({ path: path.join(shotDir, "e2e-connection-form-errors-light.png") });
    await page.getByLabel("Display name").fill("New data");
    await page.getByLabel("Local database path").fill("/srv/data/new.db");
    await page.getByTestId("test-button").click();
    await page.waitForSelector("[data-testid=test-button][data-feedback=success]");
    assert.equal(fake.commandCalls("validate_connection_input").length, 1);
    await page.click("text=Create connection");
    await page.waitForSelector("section[aria-label='Connection details'] h1:has-text('New data')");
    assert.deepEqual(fake.commandCalls("create_connection")[0].args.input, {
      display_name: "New data",
      provider: "local-file",
      local_path: "/srv/data/new.db",
      database_name: "new.db",
      mvcc_enabled: false,
      multiprocess_wal_enabled: false,
      encryption_enabled: false,
      encryption_cipher: null,
    });
    assert.equal(await page.getAttribute("[role=option] >> nth=0", "aria-selected"), "true");

    await page.getByLabel("Search saved connections").pressSequentially("arch", { delay: 30 });
    await page.waitForFunction(() => document.querySelectorAll("[role=option]").length === 1);
    assert.deepEqual(fake.commandCalls("search_connections").map((c) => c.args), [{ query: "arch" }]);
    assert.equal((await page.textContent("[data-testid=result-count]")).trim(), "1 result");
    await page.getByLabel("Clear search").click();
    await page.waitForFunction(() => document.querySelectorAll("[role=option]").length === 4);

    await page.click("[role=option] >> text=Archive 2019");
    await page.click("button:has-text('Delete')");
    await page.waitForSelector("[data-slot=alert-dialog-content]");
    await page.screenshot({ path: path.join(shotDir, "e2e-connection-delete-light.png") });
    await page.click("text=Delete connection");
    await page.waitForFunction(() => document.querySelectorAll("[role=option]").length === 3);
    assert.equal(fake.connections.some((c) => c.id === "c-archive"), false);
    await page.close();
  });

  test("the connection manager in the dark theme, with an encrypted connection in the form", async () => {
    seedConnections();
    const { page } = await openPage("?view=connections", { label: "connection-manager" });
    await page.waitForSelector("[role=option]");
    await page.evaluate(() => window.__VELDORN__.invoke("set_theme", { theme: "dark" }));
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"), null, { timeout: 10000 });
    await settle();
    await page.screenshot({ path: path.join(shotDir, "e2e-connections-dark.png") });
    await page.click("button:has-text('Edit')");
    await page.waitForSelector("text=Edit connection");
    assert.equal(await page.getByLabel("Encryption key").getAttribute("placeholder"), "Leave blank to keep the stored key");
    assert.equal(await page.getByLabel("Encryption key").inputValue(), "");
    await settle();
    await page.screenshot({ path: path.join(shotDir, "e2e-connection-form-dark.png") });
    await page.evaluate(() => window.__VELDORN__.invoke("set_theme", { theme: "light" }));
    await page.waitForFunction(() => !document.documentElement.classList.contains("dark"), null, { timeout: 10000 });
    await page.close();
  });

  test("the settings view reads and stores settings through the host, in both themes", async () => {
    fake = createFakeBackend({ updateStatus: { state: "current" }, checkResults: [{ state: "available", available_version: "0.7.0", pub_date: "2026-08-01" }] });
    const { page } = await openPage("?view=settings", { label: "settings" });
    await page.waitForSelector("[data-testid=update-row][data-state=available]");
    assert.equal((await page.textContent("[data-testid=update-description]")).trim(), "Vel Dorn 0.7.0 is available to download.");
    // The release date is the build's own, as the host reports it.
    const info = await page.evaluate(() => window.__VELDORN__.invoke("get_app_info", {}));
    assert.match(info.release_date, /^\d{4}-\d{2}-\d{2}$/);
    assert.deepEqual(await page.locator("[data-testid=version-line] span").allTextContents(), ["Vel Dorn", "v0.6.0", info.release_date]);
    const zoom = (await page.textContent("[data-testid=current-zoom]")).trim();
    await page.getByLabel("Increase zoom").click();
    await page.waitForFunction((z) => document.querySelector("[data-testid=current-zoom]").textContent.trim() !== z, zoom);
    const stored = await page.evaluate(() => window.__VELDORN__.invoke("get_settings", {}));
    assert.equal(`${stored.zoom_percent}%`, (await page.textContent("[data-testid=current-zoom]")).trim());
    await page.evaluate(() => window.__VELDORN__.invoke("set_window_zoom", { windowLabel: "settings", zoomPercent: 100 }));
    await settle();
    await page.screenshot({ path: path.join(shotDir, "e2e-settings-light.png"), fullPage: true });
    await page.getByLabel("Dark appearance").click();
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    assert.equal((await page.evaluate(() => window.__VELDORN__.invoke("get_settings", {}))).theme, "dark");
    await settle();
    await page.screenshot({ path: path.join(shotDir, "e2e-settings-dark.png"), fullPage: true });
    await page.getByLabel("Light appearance").click();
    await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
    await page.close();
  });

  test("the settings view opened for the update target focuses the update row", async () => {
    fake = createFakeBackend({ updateStatus: { state: "downloaded", available_version: "0.7.0" } });
    const { page } = await openPage("?view=settings&target=update", { label: "settings" });
    await page.waitForSelector("[data-testid=update-row][data-state=downloaded]");
    await page.waitForFunction(() => document.activeElement?.id === "settings-update");
    assert.equal(fake.commandCalls("check_for_update").length, 0);
    assert.equal((await page.textContent("[data-testid=update-action]")).trim(), "Apply Update");
    await page.close();
  });

  test("the database view gets its session and connection ids from the query", async () => {
    fake = createFakeBackend({ database: chinookDatabase() });
    const { page } = await openPage("?view=database&session_id=s-gone&connection=c-chinook&sessionId=ignored", {
      label: "database-s-gone",
    });
    await page.waitForSelector("[aria-label='Database view window']");
    assert.deepEqual(fake.commandCalls("hydrate_database_window")[0].args, { sessionId: "s-gone" });
    assert.deepEqual(fake.commandCalls("recover_database_window_session")[0].args, { connectionId: "c-chinook" });
    const url = new URL(page.url());
    assert.equal(url.searchParams.get("session"), "s-chinook");
    assert.equal(url.searchParams.get("connection_id"), "c-chinook");
    await page.close();
  });

  test("a theme set in one window reaches another window as an event", async () => {
    const { page: settings } = await openPage("?view=settings", { label: "settings" });
    const { page: manager } = await openPage("?view=connections", { label: "connection-manager" });
    await manager.waitForSelector(managerRoot);
    await settings.waitForSelector(settingsRoot);
    // Give the bridge's subscriptions time to stand before the change.
    await manager.waitForFunction(() => true);
    await new Promise((r) => setTimeout(r, 500));
    const result = await settings.evaluate(() => window.__VELDORN__.invoke("set_theme", { theme: "Dark" }));
    assert.equal(result.theme, "dark");
    await manager.waitForFunction(() => document.documentElement.classList.contains("dark"), null, { timeout: 10000 });
    const background = await manager.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.notEqual(background, "rgb(255, 255, 255)");
    await new Promise((r) => setTimeout(r, 400));  // let colour transitions finish
    await manager.screenshot({ path: path.join(shotDir, "e2e-connections-dark.png") });
    // A window opened later starts from the stored setting.
    const { page: later } = await openPage("?view=connections", { label: "database-later" });
    await later.waitForFunction(() => document.documentElement.classList.contains("dark"), null, { timeout: 10000 });
    const error = await settings.evaluate(() =>
      window.__VELDORN__.invoke("set_theme", { theme: "blue" }).then(() => null, (e) => e),
    );
    assert.deepEqual(error, { code: "invalid-input", message: "Theme must be one of system, light, or dark.", field: "theme" });
    await settings.evaluate(() => window.__VELDORN__.invoke("set_theme", { theme: "light" }));
    await manager.waitForFunction(() => !document.documentElement.classList.contains("dark"), null, { timeout: 10000 });
    for (const p of [settings, manager, later]) await p.close();
  });

  test("the page carries the security policy with the hashes of its scripts, and nothing else runs", async () => {
    const { page, response } = await openPage("");
    await page.waitForSelector(managerRoot);
    const policy = response.headers()["content-security-policy"];
    const scriptSrc = policy.split("; ").find((d) => d.startsWith("script-src "));
    assert.match(scriptSrc, /^script-src 'self' 'wasm-unsafe-eval'( 'sha256-[A-Za-z0-9+/]{43}=')+$/);
    assert.equal(policy.split("; ").length, 13);
    assert.ok(!policy.includes("localhost:1420"));
    assert.ok(policy.includes("connect-src ipc: http://ipc.localhost"));
    const outcome = await page.evaluate(async () => {
      window.__ran = [];
      const inline = document.createElement("script");
      inline.textContent = "window.__ran.push('inline')";
      document.body.appendChild(inline);
      const foreign = document.createElement("script");
      foreign.src = "data:text/javascript,window.__ran.push('data')";
      const loaded = new Promise((resolve) => {
        foreign.onload = () => resolve("load");
        foreign.onerror = () => resolve("error");
      });
      document.body.appendChild(foreign);
      return { load: await loaded, ran: window.__ran };
    });
    assert.deepEqual(outcome, { load: "error", ran: [] });
    await page.close();
  });

  test("IPC calls from a page of another origin are refused by the host", async () => {
    // The browser may drop the answer to a foreign page on its own, so the proof is on the host's
    // side: a command with an effect, sent from the foreign page, must change nothing.
    const { page: own } = await openPage("?view=settings", { label: "settings" });
    await own.waitForSelector(settingsRoot);
    const before = await own.evaluate(() => window.__VELDORN__.invoke("get_settings", {}));
    const wanted = before.theme === "dark" ? "light" : "dark";
    // Even knowing the window's key, the foreign page is refused for its origin.
    const key = /"window_key":"([0-9a-f]+)"/.exec(await bridgeScript("settings"))[1];
    const page = await context.newPage();
    await page.goto("http://foreign.localhost/");
    const result = await page.evaluate(async ([theme, key]) => {
      try {
        const r = await fetch(`http://ipc.localhost/set_theme?window=settings&key=${key}`, { method: "POST", body: JSON.stringify({ theme }) });
        return `status ${r.status} ${await r.text()}`;
      } catch {
        return "refused";
      }
    }, [wanted, key]);
    assert.ok(
      result === "refused" || result === "status 403 IPC calls are accepted only from the program's own pages",
      result,
    );
    const after = await own.evaluate(() => window.__VELDORN__.invoke("get_settings", {}));
    assert.equal(after.theme, before.theme, "the foreign page's set_theme reached the dispatcher");
    await page.close();
    await own.close();
  });

  test("the host answers only the windows it opened, each through its own key", async () => {
    const key = /"window_key":"([0-9a-f]+)"/.exec(await bridgeScript("database-keyed"))[1];
    assert.equal((await hostCall("get_settings", "{}", { label: "database-keyed", key })).status, 200);
    for (const [label, k] of [["database-keyed", ""], ["database-keyed", "0".repeat(32)], ["settings", key], ["anything", key]]) {
      const r = await hostCall("get_settings", "{}", { label, key: k });
      assert.deepEqual(r, { status: 403, text: "IPC calls are accepted only from the pages of open windows" }, label);
    }
    // Only the test driver opens windows.
    assert.equal((await fetch(`${origin}/__bridge.js?window=settings`)).status, 403);
  });

  test("hostile bodies are refused and the host keeps answering", async () => {
    const key = /"window_key":"([0-9a-f]+)"/.exec(await bridgeScript("database-hostile"))[1];
    const as = { label: "database-hostile", key };
    const deep = "[".repeat(100000) + "]".repeat(100000);
    for (const [command, body] of [
      ["set_window_zoom", `{"windowLabel":"settings","zoomPercent":${deep}}`],
      ["event:unlisten", `{"id":${deep}}`],
      ["event:emit", `{"event":"settings-theme-changed","payload":${deep}}`],
    ]) {
      const r = await hostCall(command, body, as);
      assert.equal(r.status, 200, command);
      assert.match(JSON.parse(r.text).error, /nested deeper than/, command);
    }
    const big = await hostCall("get_settings", `{"a":"${"x".repeat(33 * 1024 * 1024)}"}`, as);
    assert.equal(big.status, 413);
    // A page cannot speak for the back end.
    const forged = await hostCall("event:emit", `{"event":"settings-theme-changed","payload":{"theme":"dark"}}`, as);
    assert.deepEqual(JSON.parse(forged.text), { ok: false, error: "the event settings-theme-changed cannot be sent from a page" });
    assert.equal(JSON.parse((await hostCall("get_settings", "{}", as)).text).ok, true);
  });

  test("a window that never polls keeps a bounded queue of events", async () => {
    const key = /"window_key":"([0-9a-f]+)"/.exec(await bridgeScript("database-idle"))[1];
    const as = { label: "database-idle", key };
    await hostCall("event:listen", `{"event":"settings-theme-changed"}`, as);
    for (let i = 0; i < 300; i++) await hostCall("set_theme", `{"theme":"${i % 2 ? "light" : "dark"}"}`, as);
    const events = JSON.parse((await hostCall("__events", "{}", as)).text);
    assert.equal(events.length, 256);
    assert.equal(events.at(-1).payload.theme, "light");
    await hostCall("set_theme", `{"theme":"light"}`, as);
  });

  test("the host keeps no descriptor of a closed connection", async () => {
    const { readdirSync } = await import("node:fs");
    const http = await import("node:http");
    const count = () => readdirSync(`/proc/${host.pid}/fd`).length;
    const before = count();
    for (let i = 0; i < 40; i++) {
      const agent = new http.Agent({ keepAlive: true });
      for (let j = 0; j < 2; j++)
        await new Promise((resolve, reject) =>
          http.get(`${origin}/index.html`, { agent }, (res) => res.resume().on("end", resolve)).on("error", reject),
        );
      agent.destroy();
    }
    await new Promise((r) => setTimeout(r, 500));
    assert.ok(count() <= before + 2, `${before} descriptors before, ${count()} after`);
  });

  test("outside the desktop shell the page says the back end cannot be reached", async () => {
    const { page } = await openPage("?view=settings", { bridge: false });
    await page.waitForSelector("[data-testid=load-error]");
    assert.match(await page.textContent("[data-testid=load-error]"), /not running inside the Vel Dorn desktop shell/);
    assert.equal(await page.getAttribute("[data-view]", "data-view"), "settings");
    await page.close();
  });
});

describe("the database window against the test host, with a fake session", () => {
  const databaseQuery = "?view=database&session=s-chinook&connection_id=c-chinook";
  async function openDatabase() {
    fake = createFakeBackend({ database: chinookDatabase() });
    const dialogs = [];
    const { page } = await openPage(databaseQuery, { label: "database-s-chinook" });
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await page.setViewportSize({ width: 1240, height: 780 });
    await page.waitForSelector("[data-table-id='Track']");
    return { page, dialogs };
  }
  const activeCell = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-cell-id") ?? null);
  const activeTab = (page) => page.evaluate(() => document.querySelector("[role=tab][aria-selected=true]")?.textContent ?? null);
  const setTheme = async (page, theme) => {
    await page.evaluate((t) => window.__VELDORN__.invoke("set_theme", { theme: t }), theme);
    await page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, theme === "dark", { timeout: 10000 });
    await settle();
  };

  test("sidebar, table tab and definition view in both themes; cells are text, not markup", async () => {
    const { page, dialogs } = await openDatabase();
    assert.equal((await page.textContent("[data-testid=sidebar-connection-name]")).trim(), "Chinook");
    for (const theme of ["light", "dark"]) {
      await setTheme(page, theme);
      await page.locator("[data-slot=schema-sidebar]").screenshot({ path: path.join(shotDir, `e2e-database-sidebar-${theme}.png`) });
    }
    await setTheme(page, "light");

    await page.click("[data-table-id='Artist']");
    await page.waitForSelector("text=6 rows");
    assert.equal(await page.locator("[data-slot=data-grid] img").count(), 0);
    assert.equal(await page.textContent("[data-cell-id='rowid-5.Name']"), "<img src=x onerror=alert(1)>");

    await page.click("[data-table-id='Track']");
    await page.waitForSelector("text=240 rows");
    const rendered = await page.locator("tbody tr[data-row-id]").count();
    assert.ok(rendered > 10 && rendered < 100, `${rendered} rows drawn of a page of 100`);
    for (const theme of ["light", "dark"]) {
      await setTheme(page, theme);
      await page.screenshot({ path: path.join(shotDir, `e2e-database-table-${theme}.png`) });
    }
    await setTheme(page, "light");

    await page.click("[data-table-id='Track']", { button: "right" });
    await page.getByRole("menuitem", { name: "Table Schema" }).click();
    await page.waitForSelector("[aria-label='Table definition']");
    const sql = await page.inputValue("[aria-label='Table definition SQL']");
    assert.equal(sql.split("\n\n").length, 4);
    assert.equal(await activeTab(page), "Table: Track");
    await page.waitForFunction(() => document.querySelector("[data-testid=definition-highlight]")?.innerHTML.includes("CREATE"));
    for (const theme of ["light", "dark"]) {
      await setTheme(page, theme);
      await page.screenshot({ path: path.join(shotDir, `e2e-database-definition-${theme}.png`) });
    }
    await setTheme(page, "light");
    assert.deepEqual(dialogs, []);
    await page.close();
  });

  test("media cells and the media viewer show images, in both themes", async () => {
    const db = chinookDatabase();
    const items = withCoverTable(db);
    fake = createFakeBackend({ database: db, media: fakeMediaCommands({ items, preferences: { "Cover.Image": "auto" } }) });
    const { page } = await openPage(databaseQuery, { label: "database-s-chinook" });
    await page.setViewportSize({ width: 1240, height: 780 });
    await page.click("[data-table-id='Cover']");
    await page.waitForSelector("[data-cell-id='rowid-1.Image'][data-media-cell-state=ready-image] img");
    // The image decodes: it has the PNG's own size.
    const size = await page.evaluate(() => {
      const img = document.querySelector("[data-cell-id='rowid-1.Image'] img");
      return [img.naturalWidth, img.naturalHeight];
    });
    assert.deepEqual(size, [64, 40]);
    // A video on the stream of a fake session has no server behind it: its poster is unavailable.
    await page.waitForSelector("[data-cell-id='rowid-3.Image'][data-media-cell-state=ready-video-poster]");
    for (const theme of ["light", "dark"]) {
      await setTheme(page, theme);
      await page.screenshot({ path: path.join(shotDir, `e2e-media-cells-${theme}.png`) });
    }
    await setTheme(page, "light");
    await page.click("[data-cell-id='rowid-1.Image']");
    await page.waitForSelector("[data-slot=sheet-content] [data-media-viewer-state=ready-image] img");
    assert.deepEqual(
      await page.evaluate(() => {
        const img = document.querySelector("[data-slot=sheet-content] [data-testid=media-area] img");
        return [img.complete, img.naturalWidth];
      }),
      [true, 64],
    );
    for (const theme of ["light", "dark"]) {
      await setTheme(page, theme);
      await page.screenshot({ path: path.join(shotDir, `e2e-media-viewer-${theme}.png`) });
    }
    await setTheme(page, "light");
    assert.ok(fake.commandCalls("read_inline_blob_media").length >= 2);
    // Escape closes the viewer and gives the focus back to the cell.
    await page.keyboard.press("Escape");
    await page.waitForSelector("[data-slot=sheet-content]", { state: "detached" });
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-cell-id") === "rowid-1.Image");
    await page.close();
  });

  test("the grid and the tabs work from the keyboard", async () => {
    const { page } = await openDatabase();
    await page.click("[data-table-id='Genre']");
    await page.click("[data-table-id='Track']");
    await page.waitForSelector("text=240 rows");
    await page.focus("[data-cell-id='rowid-1.TrackId']");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal(await activeCell(page), "rowid-3.Name");
    // moving far down scrolls rows that were not drawn into view
    await page.keyboard.press("Control+End");
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-cell-id") === "rowid-100.Minutes");
    await page.keyboard.press("Home");
    assert.equal(await activeCell(page), "rowid-100.TrackId");
    await page.keyboard.press("Enter");
    await page.waitForSelector("[data-cell-id='rowid-100.TrackId'][data-selected]");
    // the selected cell's editor opens; Escape closes it and gives the focus back to the cell
    await page.waitForSelector("[data-testid=cell-editor]");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-cell-id") === "rowid-100.TrackId");

    // a generated column opens its read-only popover
    await page.keyboard.press("End");
    await page.keyboard.press("Enter");
    await page.waitForSelector("text=Generated value");
    assert.equal((await page.textContent("[data-testid=generated-value]")).trim(), "4.65");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-cell-id") === "rowid-100.Minutes");

    // column resizing from the keyboard
    const width = () => page.evaluate(() => document.querySelector("[data-slot=data-grid]").style.getPropertyValue("--data-grid-column-Name"));
    const before = parseInt(await width(), 10);
    await page.focus("[aria-label='Resize Name column']");
    await page.keyboard.press("Shift+ArrowRight");
    assert.equal(parseInt(await width(), 10), before + 24);

    // tabs: arrows move, Ctrl+W closes the active one and activates the first remaining
    await page.focus("[role=tab][aria-selected=true]");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await activeTab(page), "Genre");
    await page.keyboard.press("ArrowRight");
    assert.equal(await activeTab(page), "Track");
    await page.keyboard.press("Control+w");
    assert.deepEqual(await page.locator("[role=tab]").allTextContents(), ["Genre"]);
    assert.equal(await activeTab(page), "Genre");
    await page.close();
  });
});

// --- Database window flows ----------------------------------------------------------------------
// One flow through the database window: browse, sort, filter and page a table, stage two cell
// edits, preview and apply them, insert and delete a row, run a saved query and follow a foreign
// key, with a screenshot of each step. It runs against the fake session (its data below), and
// against the real back end of the test host on a copy of ../shared/fixtures/chinook.sqlite.

const DATABASE_COMMANDS = new Set([
  "hydrate_database_window", "recover_database_window_session", "close_database_session", "list_saved_sql_queries",
  "list_schema", "get_table_metadata", "get_table_page", "list_blob_media_preferences", "record_database_health_sample",
  "insert_row", "delete_table_rows", "validate_cell_updates", "preview_cell_updates_sql", "apply_cell_updates",
  "execute_sql", "create_saved_sql_query", "update_saved_sql_query", "delete_saved_sql_query",
  "lookup_referenced_row", "search_referenced_rows",
]);

async function databaseFlow(page, data, shot) {
  const text = (selector) => page.textContent(selector).then((t) => (t ?? "").trim());
  const bar = "[data-slot=result-status-bar]";

  // Browse, sort, filter and page the largest table.
  await page.click("[data-table-id='Track']");
  await page.waitForSelector(`${bar} >> text=${data.trackRows}`);
  assert.equal(await text("[data-testid=result-page]"), `Page 1 of ${data.trackPages}`);
  await shot("browse");
  await page.getByRole("button", { name: "Sort rows" }).click();
  await page.getByRole("menuitemradio", { name: "Milliseconds descending" }).click();
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-cell-id='rowid-" + data.longestTrack + ".TrackId']");
  await shot("sorted");
  await page.getByLabel("Table filter expression").fill("Milliseconds > 400000");
  await page.waitForSelector(`${bar} >> text=${data.filteredRows}`);
  await shot("filtered");
  await page.getByLabel("Table filter expression").fill("");
  await page.waitForSelector(`${bar} >> text=${data.trackRows}`);
  await page.getByRole("button", { name: "Next page" }).click();
  await page.waitForSelector("[data-testid=result-page] >> text=Page 2 of " + data.trackPages);
  assert.equal(await text("[data-testid=result-range]"), "Rows 101-200");
  assert.ok((await page.locator("tbody tr[data-row-id]").count()) < 100, "a page is drawn a window of rows at a time");
  await shot("paged");

  // Two staged edits, their SQL, then one apply.
  await page.click("[data-table-id='Artist']");
  await page.waitForSelector(`${bar} >> text=${data.artistRows}`);
  for (const [row, value] of [["1", "AC/DC (edited)"], ["2", "Accept (edited)"]]) {
    await page.click(`[data-cell-id='rowid-${row}.Name']`);
    await page.getByRole("textbox", { name: "Cell value" }).fill(value);
    await page.getByRole("button", { name: "Stage change" }).click();
    await page.waitForSelector("[data-testid=cell-editor]", { state: "detached" });
  }
  await page.waitForSelector("[data-testid=staged-edits-bar] >> text=2 staged edits");
  await shot("staged");
  await page.getByRole("button", { name: "Preview staged SQL" }).click();
  await page.waitForSelector("[aria-label='Cell update SQL preview']");
  const preview = await page.inputValue("[aria-label='SQL query text']");
  assert.match(preview, /^-- Read-only Preview SQL for staged cell updates on main\.Artist\./);
  assert.equal((preview.match(/^-- Change \d+:/gm) ?? []).length, 2);
  assert.ok(preview.includes("'AC/DC (edited)'"), preview);
  await shot("preview");
  await page.getByRole("tab", { name: "Artist", exact: true }).click();
  await page.getByRole("button", { name: "Apply", exact: true }).click();
  await page.waitForSelector("[data-testid=staged-edits-bar]", { state: "detached" });
  await page.waitForSelector("[data-cell-id='rowid-1.Name'] >> text=AC/DC (edited)");
  await shot("applied");

  // Insert a row, then delete it again after confirming.
  await page.click("[data-table-id='Genre']");
  await page.waitForSelector(`${bar} >> text=${data.genreRows}`);
  await page.getByRole("button", { name: "Insert Row", exact: true }).click();
  const sheet = page.locator("[data-slot=sheet-content]");
  await sheet.getByTestId("insert-field-Name").getByText("Value", { exact: true }).click();
  await sheet.getByRole("textbox", { name: "Name value" }).fill("Bossa Nova");
  await shot("insert");
  await sheet.getByRole("button", { name: "Insert Row", exact: true }).click();
  await page.waitForSelector(`${bar} >> text=${data.genreRowsAfterInsert}`);
  await page.waitForSelector(`[data-cell-id='rowid-${data.newGenreId}.Name'] >> text=Bossa Nova`);
  await page.locator(`tr[data-row-id="rowid-${data.newGenreId}"] [data-slot=checkbox-control]`).click();
  await page.getByTestId("selected-rows-bar").getByRole("button", { name: "Delete" }).click();
  await page.waitForSelector("text=Delete selected row?");
  await shot("delete-confirm");
  await page.getByRole("button", { name: "Delete 1 row" }).click();
  await page.waitForSelector(`${bar} >> text=${data.genreRows}`);

  // A saved query.
  await page.click(`[data-query-id='${data.savedQueryId}']`);
  await page.getByRole("button", { name: "Run", exact: true }).click();
  await page.waitForSelector(`text=Rows 1-${data.savedQueryRows}`);
  await shot("saved-query");

  // A foreign key: Album 1's artist, looked up and opened in its own tab.
  await page.click("[data-table-id='Album']");
  await page.waitForSelector(`${bar} >> text=${data.albumRows}`);
  await page.hover("[data-cell-id='rowid-1.ArtistId']");
  await page.waitForSelector("[data-reference-state=prefetched]");
  await page.getByRole("button", { name: "Inspect referenced row for ArtistId value 1 in rowid 1" }).click();
  const json = JSON.parse(await text("[data-testid=referenced-row-json]"));
  assert.deepEqual(json, { ArtistId: 1, Name: "AC/DC (edited)" });
  await shot("foreign-key");
  await page.getByRole("button", { name: "Open row" }).click();
  await page.waitForSelector(`${bar} >> text=1 row`);
  assert.equal(await page.inputValue("[aria-label='Table filter expression']"), "ArtistId = 1");
  await shot("referenced-row");
}

// The health tab on the real back end: opened from the tools menu, its current state, a quick
// check and the observations, each in both themes.
async function healthFlow(page, shot) {
  const theme = async (t) => {
    await page.evaluate((name) => window.__VELDORN__.invoke("set_theme", { theme: name }), t);
    await page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, t === "dark", { timeout: 10000 });
    await settle();
  };
  await page.getByRole("button", { name: "Database tools" }).click();
  await page.getByRole("menuitem", { name: "Database Health" }).click();
  await page.waitForSelector("#database-health-panel [role=group][aria-label^='Database file: ']");
  assert.equal(await page.getAttribute("[role=tab][aria-selected=true]", "data-tab-button"), "database-health");
  await page.getByRole("button", { name: "Quick check" }).click();
  await page.waitForSelector("#database-health-panel .health-result >> text=Passed");
  for (const t of ["light", "dark"]) {
    await theme(t);
    await shot(`overview-${t}`);
  }
  await page.getByRole("tab", { name: "Observations" }).click();
  await page.waitForSelector("#observed-by-vel-dorn");
  await page.waitForSelector("#database-health-observations-panel >> text=Storage observations");
  for (const t of ["light", "dark"]) {
    await theme(t);
    await shot(`observations-${t}`);
  }
  await theme("light");
}

// The database window of a real session, at the flows' window size.
async function openSessionWindow(connectionId, sessionId) {
  const { page } = await openPage(`?view=database&session=${encodeURIComponent(sessionId)}&connection_id=${encodeURIComponent(connectionId)}`, { label: `database-${sessionId}` });
  await page.setViewportSize({ width: 1240, height: 780 });
  return page;
}

// Runs a flow's steps in a real session's window (a screenshot named `failureShot` when they fail),
// then leaves the page, which lets its last calls finish, and closes the session.
async function runInSessionWindow(page, sessionId, failureShot, steps) {
  try {
    await steps();
  } catch (failure) {
    await page.screenshot({ path: path.join(shotDir, failureShot) });
    throw failure;
  }
  await page.goto("about:blank");
  await page.close();
  await sessionWindowCall(sessionId, "close_database_session", { sessionId }).catch(() => undefined);
}

describe("database window flows", () => {
  let mode = "fake"; // "fake": database commands answered by the fake session; "real": all by the host
  before(async () => {
    await context.route("http://ipc.localhost/**", async (route) => {
      const url = new URL(route.request().url());
      const command = decodeURIComponent(url.pathname.slice(1));
      if (mode === "real") {
        const response = await route.fetch({ url: `${origin}/ipc${url.pathname}${url.search}`, headers: await route.request().allHeaders() });
        await route.fulfill({ response });
        return;
      }
      if (!DATABASE_COMMANDS.has(command) || !fake.handles(command)) return route.fallback();
      let envelope;
      try {
        envelope = { ok: true, value: await fake.invoke(command, JSON.parse(route.request().postData() || "{}")) };
      } catch (error) {
        envelope = { ok: false, error };
      }
      await route.fulfill({ status: 200, contentType: "application/json", headers: { "access-control-allow-origin": "*" }, body: JSON.stringify(envelope) });
    });
  });

  const shots = (prefix, page) => (name) => page.screenshot({ path: path.join(shotDir, `${prefix}-${name}.png`) });

  test("browse, edit, insert, delete, query and follow a key with the fake session", async () => {
    mode = "fake";
    const db = chinookDatabase();
    fake = createFakeBackend({ database: db });
    const { page } = await openPage("?view=database&session=s-chinook&connection_id=c-chinook", { label: "database-s-chinook" });
    await page.setViewportSize({ width: 1240, height: 780 });
    await page.waitForSelector("[data-table-id='Track']");
    await databaseFlow(
      page,
      {
        trackRows: "240 rows", trackPages: 3, longestTrack: 240, filteredRows: "19 rows", artistRows: "6 rows",
        genreRows: "5 rows", genreRowsAfterInsert: "6 rows", newGenreId: 6, savedQueryId: "q-1", savedQueryRows: 119, albumRows: "8 rows",
      },
      shots("e2e-flow-fake", page),
    );
    // Exactly the expected changes: two artist names; the inserted genre is gone again.
    const artist = db.tables.find((t) => t.name === "Artist");
    assert.deepEqual(artist.rows.map((r) => r.values[1].value), ["AC/DC (edited)", "Accept (edited)", "Aerosmith", "Alanis Morissette", "<img src=x onerror=alert(1)>", "Antônio Carlos Jobim"]);
    assert.deepEqual(db.tables.find((t) => t.name === "Genre").rows.map((r) => r.row_id), ["1", "2", "3", "4", "5"]);
    assert.equal(fake.commandCalls("apply_cell_updates").length, 1);
    assert.deepEqual(fake.commandCalls("delete_table_rows").map((c) => c.args.request.rowIdentities), [[{ type: "integer-primary-key", column: "GenreId", value: 6 }]]);
    // Leaving the page first lets its last calls (the session's close) finish before it goes.
    await page.goto("about:blank");
    await page.close();
  });

  // BLOB media through the real back end: a database holding a PNG, its column shown as media.
  test("a media cell and the media viewer show a PNG stored in the database, through the real back end", async () => {
    const key = /"window_key":"([0-9a-f]+)"/.exec(await bridgeScript("database-media-probe"))[1];
    const { execFileSync } = await import("node:child_process");
    const png = Buffer.from(
      "iVBORw0KGgoAAAANSUhEUgAAAEAAAAAoCAIAAADBrGu+AAAAUUlEQVR42u3PMQ0AIAwAsMlBBCJQghJubuSgAAnowAPJviY10Di9pCpzpAoBAQEBAQEBAQEBAQEBgc9ArSvV3S2VgICAgICAgICAgICAgMCnB0tEftPBwyg9AAAAAElFTkSuQmCC",
      "base64",
    );
    const file = path.join(userDataDir, "covers.sqlite");
    execFileSync("sqlite3", [file, `CREATE TABLE Cover (CoverId INTEGER PRIMARY KEY, Title TEXT, Image BLOB); INSERT INTO Cover VALUES (1, 'Four blocks', X'${png.toString("hex")}');`]);
    const call = (command, args) =>
      hostCall(command, JSON.stringify(args), { label: "database-media-probe", key }).then((r) => {
        const envelope = JSON.parse(r.text);
        if (!envelope.ok) throw new Error(`${command}: ${JSON.stringify(envelope.error)}`);
        return envelope.value;
      });
    mode = "real";
    try {
      const connection = await managerWindowCall("create_connection", {
        input: { display_name: "Covers", provider: "local-file", local_path: file, database_name: "covers.sqlite", mvcc_enabled: false, multiprocess_wal_enabled: false, encryption_enabled: false, encryption_cipher: null },
      });
      const opened = await managerWindowCall("open_saved_connection", { id: connection.id });
      const sessionId = opened.session?.session_id ?? opened.session?.id;
      await sessionWindowCall(sessionId, "set_blob_media_preference", { request: { sessionId, table: { schema: "main", name: "Cover" }, column: "Image", mode: "auto" } });
      const page = await openSessionWindow(connection.id, sessionId);
      await runInSessionWindow(page, sessionId, "e2e-media-real-failure.png", async () => {
        await page.click("[data-table-id='Cover']");
        await page.waitForSelector("[data-cell-id='rowid-1.Image'][data-media-cell-state=ready-image] img");
        const natural = () =>
          page.evaluate((selector) => {
            const img = document.querySelector(selector);
            return img.complete ? [img.naturalWidth, img.naturalHeight] : null;
          }, "[data-cell-id='rowid-1.Image'] img");
        await page.waitForFunction(() => document.querySelector("[data-cell-id='rowid-1.Image'] img")?.complete);
        assert.deepEqual(await natural(), [64, 40]);
        await page.screenshot({ path: path.join(shotDir, "e2e-media-real-cell.png") });
        await page.click("[data-cell-id='rowid-1.Image']");
        await page.waitForSelector("[data-slot=sheet-content] [data-media-viewer-state=ready-image] img");
        await page.waitForFunction(() => document.querySelector("[data-slot=sheet-content] [data-testid=media-area] img")?.naturalWidth === 64);
        assert.equal((await page.textContent("[data-testid=media-status]")).trim(), "Renderable image");
        await page.screenshot({ path: path.join(shotDir, "e2e-media-real-viewer.png") });
      });
    } finally {
      mode = "fake";
    }
  });

  // A newcomer's first insert: a saved connection to a copy of chinook, Insert Row on Track (whose
  // UnitPrice is NUMERIC(10,2) NOT NULL in an ordinary table), filled and sent; libsqlite3 then
  // reads the new row from an intact file.
  test("a new user inserts a track into chinook through the real back end", async () => {
    const key = /"window_key":"([0-9a-f]+)"/.exec(await bridgeScript("database-newcomer"))[1];
    const { execFileSync } = await import("node:child_process");
    const { copyFileSync, chmodSync } = await import("node:fs");
    const file = path.join(userDataDir, "chinook-newcomer.sqlite");
    copyFileSync(path.resolve(here, "../../../shared/fixtures/chinook.sqlite"), file);
    chmodSync(file, 0o644);
    const sqlite = (sql) => execFileSync("sqlite3", ["-cmd", ".timeout 10000", file, sql], { encoding: "utf8" }).trim();
    mode = "real";
    try {
      const call = (command, args) => hostCall(command, JSON.stringify(args), { label: "database-newcomer", key }).then((r) => {
        const envelope = JSON.parse(r.text);
        if (!envelope.ok) throw new Error(`${command}: ${JSON.stringify(envelope.error)}`);
        return envelope.value;
      });
      const connection = await managerWindowCall("create_connection", {
        input: { display_name: "Chinook", provider: "local-file", local_path: file, database_name: "chinook.sqlite", mvcc_enabled: false, multiprocess_wal_enabled: false, encryption_enabled: false, encryption_cipher: null },
      });
      const opened = await managerWindowCall("open_saved_connection", { id: connection.id });
      const sessionId = opened.session?.session_id ?? opened.session?.id;
      const page = await openSessionWindow(connection.id, sessionId);
      const bar = "[data-slot=result-status-bar]";
      await runInSessionWindow(page, sessionId, "e2e-newcomer-failure.png", async () => {
        await page.click("[data-table-id='Track']");
        await page.waitForSelector(`${bar} >> text=3,503 rows`);
        await page.getByRole("button", { name: "Insert Row", exact: true }).click();
        const sheet = page.locator("[data-slot=sheet-content]");
        for (const [column, value] of [["Name", "First Steps"], ["MediaTypeId", "1"], ["Milliseconds", "123456"], ["UnitPrice", "0.99"]])
          await sheet.getByRole("textbox", { name: `${column} value` }).fill(value);
        await sheet.getByRole("button", { name: "Insert Row", exact: true }).click();
        await page.waitForSelector(`${bar} >> text=3,504 rows`);
      });
      assert.equal(sqlite("PRAGMA integrity_check;"), "ok");
      assert.equal(
        sqlite("SELECT TrackId, Name, MediaTypeId, Milliseconds, UnitPrice, typeof(UnitPrice) FROM Track WHERE TrackId > 3503;"),
        "3504|First Steps|1|123456|0.99|real",
      );
    } finally {
      mode = "fake";
    }
  });

  // An empty file is an empty database: it passes the connection test, and its window opens with
  // no schema objects and no error.
  test("an empty file opens into an empty database window through the real back end", async () => {
    const { writeFileSync: write } = await import("node:fs");
    const file = path.join(userDataDir, "empty.sqlite");
    write(file, "");
    mode = "real";
    try {
      const input = { display_name: "Empty", provider: "local-file", local_path: file, database_name: "empty.sqlite", mvcc_enabled: false, multiprocess_wal_enabled: false, encryption_enabled: false, encryption_cipher: null };
      const tested = await managerWindowCall("validate_connection_input", { id: null, input });
      assert.equal(tested.status, "valid", JSON.stringify(tested));
      const connection = await managerWindowCall("create_connection", { input });
      const opened = await managerWindowCall("open_saved_connection", { id: connection.id });
      const sessionId = opened.session?.session_id ?? opened.session?.id;
      const page = await openSessionWindow(connection.id, sessionId);
      await runInSessionWindow(page, sessionId, "e2e-empty-file-failure.png", async () => {
        await page.waitForSelector("text=No sql queries are open.");
        // A refresh after the window has settled reads the same empty schema.
        await page.getByRole("button", { name: "Refresh schema" }).click();
        await page.waitForSelector("text=No sql queries are open.");
        assert.equal(await page.locator("text=Schema refresh failed").count(), 0);
        assert.equal(await page.locator("[data-table-id]").count(), 0);
      });
    } finally {
      mode = "fake";
    }
  });

  // The same flow on the real back end: a saved connection to a copy of the fixture, opened and
  // driven through the host's own commands; then libsqlite3 reads the file.
  test("the same flow on a copy of chinook.sqlite through the real back end", async () => {
    const key = /"window_key":"([0-9a-f]+)"/.exec(await bridgeScript("database-probe"))[1];
    const { execFileSync } = await import("node:child_process");
    const { copyFileSync, chmodSync } = await import("node:fs");
    const fixture = path.resolve(here, "../../../shared/fixtures/chinook.sqlite");
    const file = path.join(userDataDir, "chinook-flow.sqlite");
    copyFileSync(fixture, file);
    chmodSync(file, 0o644);
    const sqlite = (sql, db = file) => execFileSync("sqlite3", ["-cmd", ".timeout 10000", db, sql], { encoding: "utf8" }).trim();
    mode = "real";
    try {
      const call = (command, args) => hostCall(command, JSON.stringify(args), { label: "database-probe", key }).then((r) => {
        const envelope = JSON.parse(r.text);
        if (!envelope.ok) throw new Error(`${command}: ${JSON.stringify(envelope.error)}`);
        return envelope.value;
      });
      const connection = await managerWindowCall("create_connection", {
        input: { display_name: "Chinook", provider: "local-file", local_path: file, database_name: "chinook.sqlite", mvcc_enabled: false, multiprocess_wal_enabled: false, encryption_enabled: false, encryption_cipher: null },
      });
      const opened = await managerWindowCall("open_saved_connection", { id: connection.id });
      const sessionId = opened.session?.session_id ?? opened.session?.id;
      const saved = await sessionWindowCall(sessionId, "create_saved_sql_query", { request: { connectionId: connection.id, title: "Long tracks", sql: "select * from Track where Milliseconds > 400000;" } });
      const page = await openSessionWindow(connection.id, sessionId);
      await page.waitForSelector("[data-table-id='Track']");
      await runInSessionWindow(page, sessionId, "e2e-flow-real-failure.png", async () => {
        await databaseFlow(
          page,
          {
            trackRows: "3,503 rows", trackPages: 36, longestTrack: 2820, filteredRows: "475 rows", artistRows: "275 rows",
            genreRows: "25 rows", genreRowsAfterInsert: "26 rows", newGenreId: 26, savedQueryId: saved.id, savedQueryRows: 475, albumRows: "347 rows",
          },
          shots("e2e-flow-real", page),
        );
        await healthFlow(page, shots("e2e-health-real", page));
      });
      // libsqlite3 reads the file: intact, and changed in exactly the two artist names.
      assert.equal(sqlite("PRAGMA integrity_check;"), "ok");
      const before = sqlite(".dump", fixture).split("\n");
      const after = sqlite(".dump").split("\n");
      const removed = before.filter((l) => !after.includes(l));
      const added = after.filter((l) => !before.includes(l));
      assert.deepEqual(removed, ["INSERT INTO Artist VALUES(1,'AC/DC');", "INSERT INTO Artist VALUES(2,'Accept');"]);
      assert.deepEqual(added, ["INSERT INTO Artist VALUES(1,'AC/DC (edited)');", "INSERT INTO Artist VALUES(2,'Accept (edited)');"]);
    } finally {
      mode = "fake";
    }
  });
});

// --- Layout, contrast and wide tables -----------------------------------------------------------
// A database window on the real back end, on a file made here: the sidebar's header at 1280 px,
// the contrast of the editor's tokens and of the form controls in both themes, and a table of 200
// columns drawn a window of columns at a time.
describe("database window layout and contrast", () => {
  let file;
  let connection;
  let sessionId;
  before(async () => {
    const { makeTable } = await import("./wide-table.mjs");
    file = path.join(userDataDir, "layout.sqlite");
    makeTable(file, "Wide", 200, 1000);
    connection = await managerWindowCall("create_connection", {
      input: { display_name: "Chinook", provider: "local-file", local_path: file, database_name: "layout.sqlite", mvcc_enabled: false, multiprocess_wal_enabled: false, encryption_enabled: false, encryption_cipher: null },
    });
    const opened = await managerWindowCall("open_saved_connection", { id: connection.id });
    sessionId = opened.session?.session_id ?? opened.session?.id;
  });
  // Every call of this page goes to the host, none to the fake.
  const openWindow = async () => {
    const page = await context.newPage();
    await page.addInitScript({ content: await bridgeScript(`database-${sessionId}`) });
    await page.route("http://ipc.localhost/**", async (route) => {
      const url = new URL(route.request().url());
      const response = await route.fetch({ url: `${origin}/ipc${url.pathname}${url.search}`, headers: await route.request().allHeaders() });
      await route.fulfill({ response });
    });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${origin}/index.html?view=database&session=${encodeURIComponent(sessionId)}&connection_id=${encodeURIComponent(connection.id)}`);
    await page.waitForSelector("[data-table-id='Wide']");
    return page;
  };
  const closeWindow = async (page) => {
    await page.goto("about:blank");
    await page.close();
  };

  test("the sidebar header shows the whole connection name when the sidebar has room for it", async () => {
    const page = await openWindow();
    const name = page.getByTestId("sidebar-connection-name");
    assert.equal((await name.textContent()).trim(), "Chinook");
    const [scroll, client] = await name.evaluate((el) => [el.scrollWidth, el.clientWidth]);
    assert.ok(scroll <= client, `the name is cut: it needs ${scroll} px and has ${client} px`);
    await closeWindow(page);
  });

  test("a table of 200 columns draws only a window of its columns, and reaches its last column", async () => {
    const page = await openWindow();
    await page.click("[data-table-id='Wide']");
    await page.waitForSelector("[data-cell-id='rowid-1.id']");
    const drawn = await page.locator("tbody tr[data-row-id]:first-child td[data-column-id]").count();
    assert.ok(drawn > 3 && drawn < 40, `${drawn} columns drawn of 201`);
    assert.equal(await page.locator("[data-cell-id='rowid-1.c200']").count(), 0);
    await page.locator("[data-slot=data-grid]").evaluate((el) => el.scrollTo({ left: el.scrollWidth }));
    await page.waitForSelector("[data-cell-id='rowid-1.c200']");
    assert.equal((await page.textContent("[data-cell-id='rowid-1.c200']")).trim(), "v1-200");
    await closeWindow(page);
  });

  test("editor tokens and form controls meet 4.5:1 contrast in both themes", async () => {
    const page = await openWindow();
    await page.click("[data-table-id='Wide']");
    await page.waitForSelector("[data-cell-id='rowid-1.id']");
    await page.getByRole("button", { name: "New SQL query" }).click();
    await page.locator("[aria-label='SQL query text']").fill("SELECT c2, 'text', 42 FROM Wide WHERE id = 1; -- note");
    await page.waitForFunction(() => document.querySelectorAll(".sql-editor-highlight pre span[style]").length > 4);
    await page.getByRole("button", { name: "Run", exact: true }).click();
    await page.waitForSelector("text=Rows 1-1");
    // The contrast of every text of `selector` against the first opaque background under it.
    const lowest = (selector) =>
      page.evaluate((sel) => {
        const probe = document.createElement("canvas").getContext("2d");
        const rgba = (css) => {
          probe.clearRect(0, 0, 1, 1);
          probe.fillStyle = "#000";
          probe.fillStyle = css;
          probe.fillRect(0, 0, 1, 1);
          return [...probe.getImageData(0, 0, 1, 1).data].map((v, i) => (i < 3 ? v / 255 : v / 255));
        };
        // The backgrounds under the element, composited from the first opaque one up.
        const opaqueBackground = (el) => {
          const layers = [];
          for (let e = el; e; e = e.parentElement) {
            const [r, g, b, a] = rgba(getComputedStyle(e).backgroundColor);
            if (a === 0) continue;
            layers.push([r, g, b, a]);
            if (a > 0.99) break;
          }
          let rgb = [1, 1, 1];
          for (const [r, g, b, a] of layers.reverse()) rgb = [r, g, b].map((v, i) => v * a + rgb[i] * (1 - a));
          return rgb;
        };
        const lum = (rgb) => {
          const [r, g, b] = rgb.map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const worst = { ratio: Infinity, what: "" };
        for (const el of document.querySelectorAll(sel)) {
          if (!el.textContent.trim() && el.tagName !== "SELECT" && el.tagName !== "INPUT") continue;
          if (el.getClientRects().length === 0) continue;
          const fg = rgba(getComputedStyle(el).color).slice(0, 3);
          const bg = opaqueBackground(el);
          const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
          const ratio = (hi + 0.05) / (lo + 0.05);
          if (ratio < worst.ratio) Object.assign(worst, { ratio, what: `${el.tagName} ${(el.textContent || el.value || "").trim().slice(0, 30)}: ${getComputedStyle(el).color} on ${bg}` });
        }
        return worst;
      }, selector);
    const controls = "input:not([type=checkbox]), select, textarea, button:not(:disabled)";
    await page.mouse.move(0, 0);
    for (const theme of ["light", "dark"]) {
      await page.evaluate((name) => window.__VELDORN__.invoke("set_theme", { theme: name }), theme);
      await page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, theme === "dark", { timeout: 10000 });
      await settle();
      const tokens = await lowest(".sql-editor-highlight pre span[style]");
      assert.ok(tokens.ratio >= 4.5, `${theme}: editor token ${tokens.what} has contrast ${tokens.ratio.toFixed(2)}`);
      const form = await lowest(controls);
      assert.ok(form.ratio >= 4.5, `${theme}: control ${form.what} has contrast ${form.ratio.toFixed(2)}`);
    }
    // The health panel's distribution scope, in the dark theme (the last one set above).
    await page.getByRole("button", { name: "Database tools" }).click();
    await page.getByRole("menuitem", { name: "Database Health" }).click();
    await page.waitForSelector("#database-health-panel");
    await page.getByRole("tab", { name: "Observations" }).click();
    // The latency section's "Distribution scope" select shows only once statements were observed
    // over time; a select of the same markup in the panel takes the same styles.
    await page.evaluate(() => {
      const label = document.createElement("label");
      label.innerHTML = 'Distribution scope <select aria-label="Distribution scope probe"><option>Table page · ok</option></select>';
      document.querySelector("#database-health-panel section").append(label);
    });
    const scope = await lowest("select[aria-label='Distribution scope probe']");
    // A select drawn by the toolkit ignores the page's colours in WebKitGTK: the page draws it.
    assert.equal(await page.locator("select[aria-label='Distribution scope probe']").evaluate((el) => getComputedStyle(el).appearance), "none");
    assert.ok(scope.ratio >= 4.5, `dark: ${scope.what} has contrast ${scope.ratio.toFixed(2)}`);
    const form = await lowest("#database-health-panel select, #database-health-panel button:not(:disabled)");
    assert.ok(form.ratio >= 4.5, `dark: health control ${form.what} has contrast ${form.ratio.toFixed(2)}`);
    await page.evaluate(() => window.__VELDORN__.invoke("set_theme", { theme: "light" }));
    await closeWindow(page);
  });
});

// --- The media viewer after a replacement --------------------------------------------------------
describe("media viewer after Replace media and Apply", () => {
  test("the viewer shows the new image once the replacement is applied", async () => {
    // A 1 × 1 PNG takes the place of the 64 × 40 one.
    const next = [...Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64")];
    const db = chinookDatabase();
    const items = withCoverTable(db);
    const selection = { token: "tok-1", display_name: "dot.png", byte_length: next.length, mime_type: "image/png", media_kind: "image", format_id: "png", expires_at_ms: Date.now() + 600_000 };
    const media = fakeMediaCommands({ items, preferences: { "Cover.Image": "auto" }, selection });
    // The apply writes the chosen file's bytes into the cell, as the host does.
    media.apply_cell_updates = (args) => {
      const update = args.request.updates[0];
      assert.equal(update.newValue.type, "file-token");
      items[0].bytes = next;
      const hex = next.slice(0, 16).map((b) => b.toString(16).padStart(2, "0")).join("");
      db.tables.find((t) => t.name === "Cover").rows[0].values[2] = { type: "blob-preview", value: { byte_length: next.length, preview_hex: hex, truncated: true } };
      return { table: { schema: "main", name: "Cover" }, applied_count: 1, refreshed_rows: [], elapsed_ms: 2, updated_at_ms: Date.now() };
    };
    fake = createFakeBackend({ database: db, media });
    const { page } = await openPage("?view=database&session=s-chinook&connection_id=c-chinook", { label: "database-s-chinook" });
    await page.setViewportSize({ width: 1240, height: 780 });
    const viewerImageWidth = () => page.evaluate(() => document.querySelector("[data-slot=sheet-content] [data-testid=media-area] img")?.naturalWidth);
    try {
      await page.click("[data-table-id='Cover']");
      await page.waitForSelector("[data-cell-id='rowid-1.Image'][data-media-cell-state=ready-image] img");
      await page.click("[data-cell-id='rowid-1.Image']");
      await page.waitForFunction(() => document.querySelector("[data-slot=sheet-content] [data-testid=media-area] img")?.naturalWidth === 64);
      await page.getByRole("button", { name: "Replace media…" }).click();
      await page.waitForSelector("[aria-label='Staged media replacement']");
      await page.getByRole("button", { name: "Apply pending media replacement" }).click();
      await page.waitForSelector("[aria-label='Staged media replacement']", { state: "detached" });
      await page.waitForFunction(() => document.querySelector("[data-slot=sheet-content] [data-testid=media-area] img")?.naturalWidth === 1, null, { timeout: 5000 });
      assert.equal(await viewerImageWidth(), 1);
      assert.match(await page.textContent("[data-slot=sheet-content]"), new RegExp(`${next.length} B|${next.length} bytes`));
    } catch (failure) {
      await page.screenshot({ path: path.join(shotDir, "e2e-media-replace-failure.png") });
      throw failure;
    }
    await page.close();
  });
});
