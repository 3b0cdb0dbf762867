// The time from a click on a table in the sidebar to its first rows on screen, for a table of 200
// columns and one of 4, each of 1,000 rows, through the real back end of the test host in headless
// Chromium. Prints both times (the median of several openings) and their ratio.
//
// VELDORN_TEST_HOST names the host executable (default: ../build/app/veldorn-test-host).
// Usage: node e2e/wide-table.mjs [--runs N] [--profile FILE]
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const hostPath = process.env.VELDORN_TEST_HOST ?? path.resolve(here, "../../build/app/veldorn-test-host");
const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const runs = Number(option("--runs", "5"));
const profileFile = option("--profile", undefined);

export function makeTable(file, name, columns, rows) {
  const names = Array.from({ length: columns }, (_, i) => `c${i + 1}`);
  const sql = [
    `CREATE TABLE ${name} (id INTEGER PRIMARY KEY, ${names.map((n, i) => `${n} ${i % 3 === 0 ? "INTEGER" : i % 3 === 1 ? "TEXT" : "REAL"}`).join(", ")});`,
    "BEGIN;",
    `WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < ${rows}) INSERT INTO ${name} SELECT i, ${names
      .map((_, i) => (i % 3 === 0 ? `i * ${i + 1}` : i % 3 === 1 ? `'v' || i || '-${i + 1}'` : `i / ${i + 1}.0`))
      .join(", ")} FROM r;`,
    "COMMIT;",
  ].join("\n");
  execFileSync("sqlite3", [file], { input: sql });
}

function startHost() {
  return new Promise((resolve, reject) => {
    const host = spawn(hostPath, [], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    host.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /listening (http:\/\/127\.0\.0\.1:\d+) ([0-9a-f]+)/.exec(out);
      if (m) resolve({ host, origin: m[1], token: m[2] });
    });
    host.on("exit", (code) => reject(new Error(`test host exited with ${code}`)));
  });
}

async function main() {
  const dir = mkdtempSync(path.join(tmpdir(), "veldorn-wide-"));
  const { host, origin, token } = await startHost();
  const bridge = (label) => fetch(`${origin}/__bridge.js?window=${encodeURIComponent(label)}&token=${token}`).then((r) => r.text());
  const call = async (label, command, args) => {
    const key = /"window_key":"([0-9a-f]+)"/.exec(await bridge(label))[1];
    const r = await fetch(`${origin}/ipc/${command}?window=${encodeURIComponent(label)}&key=${key}`, {
      method: "POST",
      headers: { Origin: origin, "Content-Type": "text/plain" },
      body: JSON.stringify(args),
    });
    const envelope = JSON.parse(await r.text());
    if (!envelope.ok) throw new Error(`${command}: ${JSON.stringify(envelope.error)}`);
    return envelope.value;
  };
  const file = path.join(dir, "wide.sqlite");
  makeTable(file, "Wide", 200, 1000);
  makeTable(file, "Narrow", 4, 1000);
  const connection = await call("connection-manager", "create_connection", {
    input: { display_name: "Wide", provider: "local-file", local_path: file, database_name: "wide.sqlite", mvcc_enabled: false, multiprocess_wal_enabled: false, encryption_enabled: false, encryption_cipher: null },
  });
  const opened = await call("connection-manager", "open_saved_connection", { id: connection.id });
  const sessionId = opened.session?.session_id ?? opened.session?.id;
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const label = `database-${sessionId}`;
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.route("http://ipc.localhost/**", async (route) => {
    const url = new URL(route.request().url());
    const response = await route.fetch({ url: `${origin}/ipc${url.pathname}${url.search}`, headers: await route.request().allHeaders() });
    await route.fulfill({ response });
  });
  const times = { Wide: [], Narrow: [] };
  try {
    for (let run = 0; run < runs; run++) {
      for (const table of ["Narrow", "Wide"]) {
        const page = await context.newPage();
        await page.addInitScript({ content: await bridge(label) });
        await page.goto(`${origin}/index.html?view=database&session=${encodeURIComponent(sessionId)}&connection_id=${encodeURIComponent(connection.id)}`);
        await page.waitForSelector(`[data-table-id='${table}']`);
        const cdp = profileFile && run === runs - 1 && table === "Wide" ? await context.newCDPSession(page) : undefined;
        if (cdp) {
          await cdp.send("Profiler.enable");
          await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
          await cdp.send("Profiler.start");
        }
        const ms = await page.evaluate(
          (t) =>
            new Promise((resolve) => {
              const start = performance.now();
              const done = () => {
                if (document.querySelector(`[data-cell-id='rowid-1.id']`)) {
                  requestAnimationFrame(() => resolve(performance.now() - start));
                  return true;
                }
                return false;
              };
              const observer = new MutationObserver(() => done() && observer.disconnect());
              observer.observe(document.body, { childList: true, subtree: true });
              document.querySelector(`[data-table-id='${t}']`).click();
            }),
          table,
        );
        if (cdp) {
          const { profile } = await cdp.send("Profiler.stop");
          writeFileSync(profileFile, JSON.stringify(profile));
        }
        times[table].push(ms);
        await page.goto("about:blank");
        await page.close();
      }
    }
  } finally {
    await browser.close();
    host.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const wide = median(times.Wide);
  const narrow = median(times.Narrow);
  console.log(`wide table first rows: 200 columns ${wide.toFixed(0)} ms, 4 columns ${narrow.toFixed(0)} ms, ratio ${(wide / narrow).toFixed(2)} (median of ${runs}, 1,000 rows each)`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) await main();
