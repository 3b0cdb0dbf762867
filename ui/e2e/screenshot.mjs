// Takes the README's picture of a database window: the test host (the real command dispatcher and
// embedded front end) opens a copy of ../shared/fixtures/chinook.sqlite through a saved connection,
// and headless Chromium draws the window with the Track table open.
//
// Usage (from ui/): node e2e/screenshot.mjs [OUT]   (default: ../docs/screenshot.png)
// VELDORN_TEST_HOST names the host executable (default: ../build/app/veldorn-test-host); CHROMIUM
// the browser (default: chromium found on PATH).
import { spawn, execFileSync } from "node:child_process";
import { copyFileSync, chmodSync, mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const hostPath = process.env.VELDORN_TEST_HOST ?? path.resolve(here, "../../build/app/veldorn-test-host");
const out = path.resolve(process.argv[2] ?? path.resolve(here, "../../docs/screenshot.png"));
const fixture = path.resolve(here, "../../../shared/fixtures/chinook.sqlite");

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
}

function startHost(env) {
  return new Promise((resolve, reject) => {
    if (!existsSync(hostPath)) return reject(new Error(`test host not found at ${hostPath}: run make build first`));
    const host = spawn(hostPath, [], { stdio: ["ignore", "pipe", "inherit"], env });
    let text = "";
    host.stdout.on("data", (chunk) => {
      text += chunk;
      const m = /listening (http:\/\/127\.0\.0\.1:\d+) ([0-9a-f]+)/.exec(text);
      if (m) resolve({ host, origin: m[1], token: m[2] });
    });
    host.on("exit", (code) => reject(new Error(`test host exited with ${code}`)));
  });
}

const work = mkdtempSync(path.join(tmpdir(), "veldorn-shot-"));
const { host, origin, token } = await startHost({ ...process.env, HOME: work, XDG_DATA_HOME: work, XDG_CACHE_HOME: work });
const bridge = async (label) => (await fetch(`${origin}/__bridge.js?window=${encodeURIComponent(label)}&token=${token}`)).text();
const call = async (label, command, args) => {
  const key = /"window_key":"([0-9a-f]+)"/.exec(await bridge(label))[1];
  const response = await fetch(`${origin}/ipc/${command}?window=${encodeURIComponent(label)}&key=${key}`, {
    method: "POST",
    headers: { Origin: origin, "Content-Type": "text/plain" },
    body: JSON.stringify(args),
  });
  const envelope = JSON.parse(await response.text());
  if (!envelope.ok) throw new Error(`${command}: ${JSON.stringify(envelope.error)}`);
  return envelope.value;
};

const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const context = await chromium.launchPersistentContext(path.join(work, "chromium"), {
  executablePath: findChromium(), headless: true, args, viewport: { width: 1280, height: 800 },
});
// The page-side bridge calls http://ipc.localhost/, which the desktop shell answers; here the host does.
await context.route("http://ipc.localhost/**", async (route) => {
  const url = new URL(route.request().url());
  const response = await route.fetch({ url: `${origin}/ipc${url.pathname}${url.search}`, headers: await route.request().allHeaders() });
  await route.fulfill({ response });
});
try {
  const file = path.join(work, "chinook.sqlite");
  copyFileSync(fixture, file);
  chmodSync(file, 0o644);
  const connection = await call("connection-manager", "create_connection", {
    input: { display_name: "Chinook", provider: "local-file", local_path: file, database_name: "chinook.sqlite",
      mvcc_enabled: false, multiprocess_wal_enabled: false, encryption_enabled: false, encryption_cipher: null },
  });
  const opened = await call("connection-manager", "open_saved_connection", { id: connection.id });
  const sessionId = opened.session?.session_id ?? opened.session?.id;
  const label = `database-${sessionId}`;
  const page = await context.newPage();
  await page.addInitScript({ content: await bridge(label) });
  await page.goto(`${origin}/index.html?view=database&session=${encodeURIComponent(sessionId)}&connection_id=${encodeURIComponent(connection.id)}`);
  await page.click("[data-table-id='Track']");
  await page.waitForSelector("[data-slot=result-status-bar] >> text=3,503 rows");
  await new Promise((r) => setTimeout(r, 500)); // let transitions finish
  await page.screenshot({ path: out });
  console.log(`wrote ${out}`);
} finally {
  await context.close();
  host.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
