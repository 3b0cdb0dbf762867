// End-to-end tests of the front end in headless Chromium, against the test host: a small C++
// program that serves the same embedded assets and the same command dispatcher as the desktop
// windows on 127.0.0.1. The page-side bridge is the one the desktop shell injects; its calls to
// http://ipc.localhost/ are routed to the host unchanged.
//
// VELDORN_TEST_HOST names the host executable (default: ../build/app/veldorn-test-host).
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const hostPath = process.env.VELDORN_TEST_HOST ?? path.resolve(here, "../../build/app/veldorn-test-host");
const shotDir = path.resolve(here, "../test-results");

let host;
let origin;
let context;
let userDataDir;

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
      const m = /listening (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve(m[1]);
    });
    host.on("exit", (code) => reject(new Error(`test host exited with ${code}`)));
  });
}

async function openPage(query, { label = "main", bridge = true } = {}) {
  const page = await context.newPage();
  if (bridge) {
    const script = await (await fetch(`${origin}/__bridge.js?window=${encodeURIComponent(label)}`)).text();
    await page.addInitScript({ content: script });
  }
  const response = await page.goto(`${origin}/index.html${query}`);
  return { page, response };
}

before(async () => {
  origin = await startHost();
  userDataDir = mkdtempSync(path.join(tmpdir(), "veldorn-e2e-"));
  mkdirSync(shotDir, { recursive: true });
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
  // The bridge's address: forwarded to the host as the browser sent it (method, body, headers).
  await context.route("http://ipc.localhost/**", async (route) => {
    const url = new URL(route.request().url());
    const response = await route.fetch({
      url: `${origin}/ipc${url.pathname}${url.search}`,
      headers: await route.request().allHeaders(),
    });
    await route.fulfill({ response });
  });
  // A page of another origin, for the refusal test.
  await context.route("http://foreign.localhost/**", (route) =>
    route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><title>foreign</title><p>foreign</p>" }),
  );
});

after(async () => {
  await context?.close();
  host?.kill("SIGTERM");
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

const appInfoTitle = "[data-testid=app-info] [data-slot=alert-title]";
const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains("dark"));

describe("front-end shell against the real back end", () => {
  test("a page without a view shows the connection manager with data from the back end", async () => {
    const { page } = await openPage("");
    await page.waitForSelector(appInfoTitle);
    assert.equal(await page.getAttribute("[data-view]", "data-view"), "connections");
    assert.equal((await page.textContent(appInfoTitle)).trim(), "Vel Dorn 0.6.0");
    assert.equal(await isDark(page), false);
    await page.screenshot({ path: path.join(shotDir, "e2e-connections-light.png") });
    await page.close();
  });

  test("design tokens switch with the dark class and corners are square", async () => {
    const { page } = await openPage("?view=connections", { label: "database-tokens" });
    await page.waitForSelector(appInfoTitle);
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

  test("the database view gets its session and connection ids from the query", async () => {
    const { page } = await openPage("?view=database&session_id=s-1&connection=c-9&sessionId=ignored", {
      label: "database-s-1",
    });
    await page.waitForSelector("[data-testid=session-id]");
    assert.equal(await page.textContent("[data-testid=session-id]"), "s-1");
    assert.equal(await page.textContent("[data-testid=connection-id]"), "c-9");
    await page.close();
  });

  test("a theme set in one window reaches another window as an event", async () => {
    const { page: settings } = await openPage("?view=settings", { label: "settings" });
    const { page: manager } = await openPage("?view=connections", { label: "connection-manager" });
    await manager.waitForSelector(appInfoTitle);
    await settings.waitForSelector(appInfoTitle);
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
    assert.deepEqual(error, { code: "invalid-input", message: "Theme must be one of system, light, or dark." });
    await settings.evaluate(() => window.__VELDORN__.invoke("set_theme", { theme: "light" }));
    await manager.waitForFunction(() => !document.documentElement.classList.contains("dark"), null, { timeout: 10000 });
    for (const p of [settings, manager, later]) await p.close();
  });

  test("the page carries the security policy with the hashes of its scripts, and nothing else runs", async () => {
    const { page, response } = await openPage("");
    await page.waitForSelector(appInfoTitle);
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
    const page = await context.newPage();
    await page.goto("http://foreign.localhost/");
    const result = await page.evaluate(async () => {
      try {
        const r = await fetch("http://ipc.localhost/get_settings", { method: "POST", body: "{}" });
        return `status ${r.status} ${await r.text()}`;
      } catch {
        return "refused";
      }
    });
    // The host answers 403 without reaching the dispatcher (the browser may also drop the answer).
    assert.ok(
      result === "refused" || result === "status 403 IPC calls are accepted only from the program's own pages",
      result,
    );
    await page.close();
  });

  test("outside the desktop shell the page says the back end cannot be reached", async () => {
    const { page } = await openPage("?view=settings", { bridge: false });
    await page.waitForSelector("[data-testid=app-info-error]");
    assert.match(await page.textContent("[data-testid=app-info-error]"), /not running inside the Vel Dorn desktop shell/);
    assert.equal(await page.getAttribute("[data-view]", "data-view"), "settings");
    await page.close();
  });
});
