// A reader's session in Chromium against the real program: the library shows, a document the
// program does not carry is fetched from the content site and kept in the content store, and
// once the content site is gone the kept document still opens while an unsaved one shows an
// error and leaves the page working.
//
// ctest runs this (browser_tests) with VORIX_EXE, VORIX_DEMO_SITE, VORIX_CA_DIR and
// VORIX_CONTENT_PORT set; screenshots go to VORIX_ARTIFACTS (or the temporary folder).
// CHROMIUM names the browser when it is not "chromium" on PATH.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const nginxScript = path.resolve(here, "../../scripts/nginx.sh");

// Without the background-networking switches Chromium keeps dialling out, which a closed
// network refuses; Playwright adds --no-sandbox itself.
const chromiumArgs = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function executable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

function findChromium() {
  if (process.env.CHROMIUM) return executable(process.env.CHROMIUM) ? process.env.CHROMIUM : null;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir || ".", "chromium");
    if (executable(candidate)) return candidate;
  }
  return null;
}

// What the test needs from the machine; a reason to skip when something is missing.
async function prerequisites() {
  const missing = ["VORIX_EXE", "VORIX_DEMO_SITE", "VORIX_CA_DIR", "VORIX_CONTENT_PORT"].filter(
    (name) => !process.env[name],
  );
  if (missing.length > 0) {
    return { skip: `${missing.join(", ")} not set (ctest sets them; run it through ctest -L browser)` };
  }
  const chromium = findChromium();
  if (!chromium) {
    return { skip: "chromium was not found (install Debian's chromium or set CHROMIUM)" };
  }
  let playwright;
  try {
    playwright = await import("playwright-core");
  } catch {
    return { skip: "playwright-core is not installed (npm ci --prefix tests/browser)" };
  }
  return { chromium, playwright: playwright.default ?? playwright };
}

function storeFile(storage, sitePath) {
  const digest = createHash("sha256").update(sitePath, "utf8").digest("hex");
  return path.join(storage, "files", digest.slice(0, 2), digest.slice(2));
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

function exited(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// Resolves with the first line the child writes to stdout; rejects when it exits first.
function firstLine(child, ms, what) {
  return new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error(`${what} wrote no line within ${ms} ms`)), ms);
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const end = seen.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolve(seen.slice(0, end).replace(/\r$/, ""));
      }
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (${signal ?? code}) before writing a line`));
    });
  });
}

// The demo content site over TLS, set up by the same nginx configuration as scripts/run.sh.
// The shell stops nginx and waits for it when asked to end, so the port is closed afterwards.
async function startContentSite(work, site, port, certs) {
  if (await portAnswers(port)) {
    throw new Error(`127.0.0.1:${port} is already in use; the content site cannot start there`);
  }
  const script = [
    'trap \'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid"; exit 0\' TERM',
    '. "$1"',
    'start_nginx "$2" "$3" "$4" "$5" || exit 1',
    'echo "ready $nginx_pid"',
    'wait "$nginx_pid"',
  ].join("\n");
  const child = spawn("bash", ["-c", script, "content-site", nginxScript, work, site, String(port), certs], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => (stderr += chunk));
  let nginxPid = 0;
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      if (!(await exited(child, 10000))) child.kill("SIGKILL");
    }
    if (nginxPid) {
      try {
        process.kill(nginxPid, "SIGKILL");
      } catch {
        // already gone, as it should be
      }
    }
  };
  try {
    const line = await firstLine(child, 15000, "the content site");
    nginxPid = Number(line.split(" ")[1]) || 0;
  } catch (err) {
    await stop();
    const log = path.join(work, "logs", "error.log");
    const nginxLog = fs.existsSync(log) ? fs.readFileSync(log, "utf8") : "";
    throw new Error(`${err.message}\n${stderr}${nginxLog}`);
  }
  return { stop };
}

async function startProgram(exe, storage) {
  const child = spawn(exe, ["--listen", "127.0.0.1:0", "--storage", storage, "--no-open"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill("SIGTERM");
    if (!(await exited(child, 5000))) child.kill("SIGKILL");
  };
  try {
    const line = await firstLine(child, 30000, "sollaran-vorix");
    const match = /^Sollaran Vorix: (http:\/\/127\.0\.0\.1:(\d+))$/.exec(line);
    if (!match) throw new Error(`unexpected first line: ${JSON.stringify(line)}`);
    return { url: match[1] + "/", stop, stderr: () => stderr };
  } catch (err) {
    await stop();
    throw new Error(`${err.message}\n${stderr}`);
  }
}

async function showsLibrary(page, catalogue) {
  const titles = catalogue.portals.map((portal) => portal.title);
  // The library is done loading once it lists portals or says why it cannot.
  await page.waitForFunction(() => document.querySelector("#catalogue .portal, #catalogue > p.error") !== null);
  const shown = await page.locator("#catalogue .portal h3").allTextContents();
  if (shown.length === 0) assert.fail(`the library shows: ${await page.locator("#catalogue").textContent()}`);
  assert.deepEqual(shown, titles);
  const documents = catalogue.portals.flatMap((portal) => portal.documents.map((doc) => doc.title));
  assert.deepEqual(await page.locator("#catalogue .portal button").allTextContents(), documents);
}

// Clicks a document in the library and waits until the reading view has finished with it.
async function openDocument(page, doc) {
  await page.locator("#catalogue").getByRole("button", { name: doc.title, exact: true }).click();
  await page.waitForFunction(
    (title) =>
      document.getElementById("document-title").textContent === title &&
      document.querySelector("#document-text > p.muted") === null,
    doc.title,
  );
  const view = page.locator("#document-text");
  return {
    text: await view.textContent(),
    error: (await view.locator("p.error").count()) > 0,
  };
}

test("a document read online stays readable offline; an unsaved one fails gently", { timeout: 150000 }, async (t) => {
  const needs = await prerequisites();
  if (needs.skip) {
    t.skip(needs.skip);
    return;
  }
  const site = process.env.VORIX_DEMO_SITE;
  const port = Number(process.env.VORIX_CONTENT_PORT);
  const artifacts = process.env.VORIX_ARTIFACTS || os.tmpdir();
  fs.mkdirSync(artifacts, { recursive: true });

  const catalogue = JSON.parse(fs.readFileSync(path.join(site, "data", "catalogue.json"), "utf8"));
  const documents = catalogue.portals.flatMap((portal) => portal.documents);
  // The file name with a blank and a "%" takes the path's encoding through browser, program and
  // content site; the other document is never opened online.
  const kept = documents.find((doc) => /[ %]/.test(doc.path)) ?? documents[0];
  const unsaved = documents.find((doc) => doc !== kept);
  assert.ok(kept && unsaved, "the demo catalogue lists at least two documents");
  for (const doc of [kept, unsaved]) assert.match(doc.path, /^\/data\/portals\//);
  const keptText = fs.readFileSync(path.join(site, kept.path), "utf8");

  const work = fs.mkdtempSync(path.join(os.tmpdir(), "vorix-browser-"));
  const storage = path.join(work, "storage");
  let contentSite, program, browser, page;
  let passed = false;
  try {
    contentSite = await startContentSite(path.join(work, "nginx"), site, port, process.env.VORIX_CA_DIR);
    program = await startProgram(process.env.VORIX_EXE, storage);
    // The program carries no reading documents: these come from the content site.
    for (const doc of [kept, unsaved]) {
      assert.equal(fs.existsSync(storeFile(storage, doc.path)), false, `${doc.path} is not installed`);
    }

    browser = await needs.playwright.chromium.launch({
      executablePath: needs.chromium,
      headless: true,
      args: chromiumArgs,
    });
    page = await browser.newPage();
    page.setDefaultTimeout(20000);
    const pageErrors = [];
    page.on("pageerror", (err) => pageErrors.push(err.message));
    let crashed = false;
    page.on("crash", () => (crashed = true));

    // Online: the library, the token written into the page, and a document fetched through.
    await page.goto(program.url);
    await showsLibrary(page, catalogue);
    const token = await page.evaluate(() => window.__VORIX_DESKTOP__ && window.__VORIX_DESKTOP__.token);
    assert.match(String(token), /^[0-9a-f]{64}$/);

    const online = await openDocument(page, kept);
    assert.equal(online.error, false, `reading view shows an error: ${online.text}`);
    assert.equal(online.text, keptText);
    const stored = storeFile(storage, kept.path);
    assert.equal(fs.existsSync(stored), true, `${kept.path} is kept in the content store`);
    assert.equal(fs.readFileSync(stored, "utf8"), keptText);
    await page.screenshot({ path: path.join(artifacts, "browser-online.png"), fullPage: true });

    // Offline: the content site is gone; what was read comes from the store.
    await contentSite.stop();
    assert.equal(await portAnswers(port), false, "the content site has stopped");
    await page.reload();
    await showsLibrary(page, catalogue);
    const offline = await openDocument(page, kept);
    assert.equal(offline.error, false, `reading view shows an error offline: ${offline.text}`);
    assert.equal(offline.text, keptText);

    const failed = await openDocument(page, unsaved);
    assert.equal(failed.error, true, `an unsaved document offline shows an error, not: ${failed.text}`);
    assert.match(failed.text, /\S/);
    assert.equal(fs.existsSync(storeFile(storage, unsaved.path)), false, "a failed fetch stores nothing");
    await page.screenshot({ path: path.join(artifacts, "browser-offline.png"), fullPage: true });

    // The failure left the page working: the library is intact and the kept document opens again.
    await showsLibrary(page, catalogue);
    assert.equal((await openDocument(page, kept)).text, keptText);
    assert.equal(crashed, false, "the page did not crash");
    assert.deepEqual(pageErrors, [], "no uncaught script errors");
    passed = true;
  } finally {
    if (!passed && page) {
      await page.screenshot({ path: path.join(artifacts, "browser-failure.png"), fullPage: true }).catch(() => {});
    }
    if (browser) await browser.close().catch(() => {});
    if (program) {
      await program.stop();
      if (!passed) console.error(`sollaran-vorix stderr:\n${program.stderr()}`);
    }
    if (contentSite) await contentSite.stop();
    if (passed) fs.rmSync(work, { recursive: true, force: true });
    else console.error(`kept for inspection: ${work}`);
  }
});
