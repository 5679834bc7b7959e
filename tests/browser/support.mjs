// What the browser tests share: finding Chromium and playwright-core, starting the demo content
// site (nginx over TLS, behind a pass-through proxy that can slow it down or cut it off) and the
// real program, and locating files in the program's content store.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const nginxScript = path.resolve(here, "../../scripts/nginx.sh");

// Without the background-networking switches Chromium keeps dialling out, which a closed
// network refuses; Playwright adds --no-sandbox itself.
export const chromiumArgs = [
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
export async function prerequisites() {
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

export function storeFile(storage, sitePath) {
  const digest = createHash("sha256").update(sitePath, "utf8").digest("hex");
  return path.join(storage, "files", digest.slice(0, 2), digest.slice(2));
}

export function portAnswers(port) {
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
export async function startContentSite(work, site, port, certs) {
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

// The program on 127.0.0.1:port (0: any free port). `exited` waits for it to end by itself.
export async function startProgram(exe, storage, port = 0) {
  const child = spawn(exe, ["--listen", `127.0.0.1:${port}`, "--storage", storage, "--no-open"], {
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
    // `kill`: gone at once, as when the console is closed or the computer turned off.
    const kill = async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGKILL");
      await exited(child, 5000);
    };
    return { url: match[1] + "/", port: Number(match[2]), stop, kill, stderr: () => stderr, exited: (ms) => exited(child, ms) };
  } catch (err) {
    await stop();
    throw new Error(`${err.message}\n${stderr}`);
  }
}

// A free port on 127.0.0.1, as the system hands it out.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A TCP pass-through from `port` to `target` on 127.0.0.1: TLS goes through untouched, so the
// program sees the content site itself. `rate` (bytes per second, 0 for no limit) slows what
// the content site sends; `stop` cuts every connection and closes the port, `start` opens it
// again, so the content site can go away and come back in the middle of a test.
export function contentProxy(port, target) {
  const sockets = new Set();
  const proxy = { rate: 0, server: null };
  const track = (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
    s.on("error", () => s.destroy());
  };
  const throttled = (from, to) => {
    let next = 0;
    from.on("data", (chunk) => {
      if (!proxy.rate) {
        to.write(chunk);
        return;
      }
      from.pause();
      const now = Date.now();
      next = Math.max(now, next) + (chunk.length / proxy.rate) * 1000;
      setTimeout(() => {
        to.write(chunk);
        from.resume();
      }, next - now);
    });
    from.on("end", () => to.end());
    from.on("close", () => to.destroy());
  };
  proxy.start = () =>
    new Promise((resolve, reject) => {
      const server = net.createServer((client) => {
        const upstream = net.connect({ host: "127.0.0.1", port: target });
        track(client);
        track(upstream);
        client.pipe(upstream);
        client.on("close", () => upstream.destroy());
        throttled(upstream, client);
      });
      server.once("error", reject);
      server.listen(port, "127.0.0.1", () => {
        proxy.server = server;
        resolve();
      });
    });
  proxy.stop = () =>
    new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      if (!proxy.server) return resolve();
      proxy.server.close(() => resolve());
      proxy.server = null;
    });
  return proxy;
}

// The panel's last status record.
export const status = (page) => page.evaluate(() => window.vorix.panel.status());

// Waits until the panel's last status record satisfies `check` (run in the page).
export function statusWhere(page, check, timeout = 30000) {
  return page.waitForFunction(
    (source) => {
      const s = window.vorix && window.vorix.panel && window.vorix.panel.status();
      return !!s && new Function("s", "return " + source)(s);
    },
    check,
    { timeout, polling: 100 },
  );
}

export async function openLibrary(page, url, catalogue) {
  await page.goto(url);
  await page.waitForFunction((n) => document.querySelectorAll("#view .portal[data-portal]").length === n, catalogue.portals.length);
  await statusWhere(page, "true");
}

// Resolves once every tile the map asked for has loaded or failed.
export function mapSettled(page) {
  return page.waitForFunction(
    () => {
      const tiles = [...document.querySelectorAll("#map .leaflet-tile")];
      // Loaded tiles fade in over a fifth of a second: settled once they are fully drawn, so a
      // screenshot shows the map as a reader sees it, not half-transparent tiles with edges.
      const drawn = (t) => t.classList.contains("leaflet-tile-loaded") && getComputedStyle(t).opacity === "1";
      return tiles.length >= 4 && tiles.every((t) => drawn(t) || t.classList.contains("missing"));
    },
    null,
    { timeout: 30000 },
  );
}

// The tiles the map at `address` shows, once settled.
export async function mapTiles(page, url, address = "?view=map") {
  await page.goto(url + address);
  await mapSettled(page);
  return page.evaluate(() => ({
    shown: [...document.querySelectorAll("#map img[data-tile].leaflet-tile-loaded")].map((t) => t.dataset.tile).sort(),
    missing: document.querySelectorAll("#map .leaflet-tile.missing").length,
    notice: document.querySelector(".map-notice").hidden ? "" : document.querySelector(".map-notice").textContent,
  }));
}

// Collects the page's console errors and uncaught exceptions into `errors`.
export function watchErrors(page, errors) {
  page.on("pageerror", (err) => errors.push(`uncaught: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error") errors.push(msg.text());
  });
}

// Sub-tests of `t` that count their failures, so that the test knows whether to keep its files.
export function stepper(t) {
  const steps = { failures: 0 };
  steps.step = (name, fn) =>
    t.test(name, async () => {
      try {
        await fn();
      } catch (err) {
        steps.failures++;
        throw err;
      }
    });
  return steps;
}

// The content site (nginx behind the pass-through proxy on the program's content port), the
// program on `storage` and Chromium, each put into `stack` as it starts, so that `stopStack`
// ends whatever did start. A test that starts the program again puts the new one there too.
export async function startStack(stack, { needs, work, site, storage }) {
  const contentPort = Number(process.env.VORIX_CONTENT_PORT);
  if (await portAnswers(contentPort)) throw new Error(`127.0.0.1:${contentPort} is already in use`);
  const nginxPort = await freePort();
  stack.contentSite = await startContentSite(path.join(work, "nginx"), site, nginxPort, process.env.VORIX_CA_DIR);
  stack.proxy = contentProxy(contentPort, nginxPort);
  await stack.proxy.start();
  stack.program = await startProgram(process.env.VORIX_EXE, storage);
  stack.browser = await needs.playwright.chromium.launch({ executablePath: needs.chromium, headless: true, args: chromiumArgs });
  return stack;
}

// Ends all of `stack`; the test's folder goes too when it passed, else it is kept and named.
export async function stopStack(stack, passed, work) {
  if (stack.browser) await stack.browser.close().catch(() => {});
  if (stack.program) {
    await stack.program.stop();
    if (!passed) console.error(`sollaran-vorix stderr:\n${stack.program.stderr()}`);
  }
  if (stack.proxy) await stack.proxy.stop();
  if (stack.contentSite) await stack.contentSite.stop();
  if (passed) fs.rmSync(work, { recursive: true, force: true });
  else console.error(`kept for inspection: ${work}`);
}
