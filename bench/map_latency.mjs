// Chromium side of bench/latency.sh: opens the map page of a running program, waits until the
// first screen is drawn, zooms in one step into blocks not seen yet and waits until that is
// drawn. Prints first=<seconds> zoom=<seconds> first_fetches=<n> zoom_fetches=<n>, where a
// fetch count is the number of upstream fetches on the critical path: the rounds of requests
// to the program's "/data/" paths in which each round starts only after an answer of the one
// before it had arrived.
//
//   node bench/map_latency.mjs PROGRAM_URL
//
// Uses playwright-core from tests/browser and Debian's chromium (or CHROMIUM).
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../tests/browser/package.json"));
const { chromium } = require("playwright-core");
const { chromiumArgs } = await import("../tests/browser/support.mjs");

const url = process.argv[2];
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: chromiumArgs });
const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
let requests = [];
page.on("requestfinished", (r) => {
  if (!new URL(r.url()).pathname.startsWith("/data/")) return;
  const t = r.timing();
  requests.push({ sent: t.startTime + t.requestStart, done: t.startTime + t.responseEnd });
});

// Drawn: at least four tiles of zoom level z (any, when z is null) are there, and every tile on
// the map has loaded or failed.
const drawn = (z) =>
  page.waitForFunction(
    (z) => {
      const tiles = [...document.querySelectorAll("#map .leaflet-tile")];
      const ofZoom = tiles.filter((t) => z === null || (t.dataset.tile || "").startsWith(z + "/"));
      return ofZoom.length >= 4 && tiles.every((t) => t.classList.contains("leaflet-tile-loaded") || t.classList.contains("missing"));
    },
    z,
    { timeout: 60000, polling: 5 },
  );
const shownZoom = () => page.evaluate(() => Math.max(...[...document.querySelectorAll("#map img[data-tile]")].map((t) => Number(t.dataset.tile.split("/")[0]))));

// Rounds: a request that went out after some answer of the current round had come depends on
// it (the page read that answer first) and opens the next round.
function rounds(list) {
  const sorted = [...list].sort((a, b) => a.sent - b.sent);
  let count = 0;
  let firstDone = -Infinity;
  for (const r of sorted) {
    if (r.sent >= firstDone) {
      count += 1;
      firstDone = r.done;
    } else {
      firstDone = Math.min(firstDone, r.done);
    }
  }
  return count;
}

let start = Date.now();
await page.goto(url + "/?view=map");
await drawn(null);
const first = (Date.now() - start) / 1000;
const firstFetches = rounds(requests);

requests = [];
await page.locator("#map").focus();
const z = (await shownZoom()) + 1;
start = Date.now();
await page.keyboard.press("Equal");
await drawn(z);
const zoom = (Date.now() - start) / 1000;
const zoomFetches = rounds(requests);
const missing = await page.evaluate(() => document.querySelectorAll("#map .leaflet-tile.missing").length);
await browser.close();
if (missing > 0) {
  console.error(`${missing} tiles could not be drawn`);
  process.exit(1);
}
console.log(`first=${first}\nzoom=${zoom}\nfirst_fetches=${firstFetches}\nzoom_fetches=${zoomFetches}`);
