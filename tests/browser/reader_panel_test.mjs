// The reader's side of the offline panel and the pages, in Chromium against the real program and
// a copy of the demo content site: no framing by another origin, a Pause that stays paused while
// an interrupted transfer carries on by itself, the confirm answer kept, error sentences with
// the program's text behind "Details", messages only in their own phase, library cards and
// Quit, the dark and narrow layouts checked by axe-core, and the map's view kept in the address.
//
// Run by ctest (browser_tests) with the same settings as webapp_test.mjs. Screenshots go to
// VORIX_ARTIFACTS: library-dark.png, panel-narrow.png, error-details.png, map-reload.png.

import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

import {
  freePort,
  mapSettled,
  mapTiles,
  openLibrary,
  prerequisites,
  startProgram,
  startStack,
  status,
  statusWhere,
  stepper,
  stopStack,
  watchErrors,
} from "./support.mjs";

const require = createRequire(import.meta.url);
const mebibyte = 1048576;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const sentences = {
  unreachable: "The library's website cannot be reached right now. Check the internet connection; saved files still open.",
  missing: "The library's website does not have this document.",
  diskFull: "The disk is full. Free some space on it, then press Resume.",
  verification: "A downloaded file did not match what the library published, so nothing was replaced. Try again later.",
};

// Every page state axe-core looked at, for the figures at the end.
const axeChecked = [];

// axe-core's violations on the page as it is now, each as "rule: target…".
async function axeViolations(page, what) {
  axeChecked.push(what);
  const loaded = await page.evaluate(() => typeof window.axe === "object");
  if (!loaded) await page.addScriptTag({ path: require.resolve("axe-core/axe.min.js") });
  const found = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] })).violations);
  return found.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

// The program's status record, asked for directly, as the page would.
async function programStatus(url) {
  const page = await (await fetch(url)).text();
  const token = /"token":"([0-9a-f]{64})"/.exec(page)[1];
  return (await fetch(url + "_vorix/desktop", { headers: { "X-Vorix-Token": token } })).json();
}

test("the reader's panel and pages", { timeout: 400000 }, async (t) => {
  const needs = await prerequisites();
  if (needs.skip) {
    t.skip(needs.skip);
    return;
  }
  const artifacts = process.env.VORIX_ARTIFACTS || os.tmpdir();
  fs.mkdirSync(artifacts, { recursive: true });
  const shot = (name) => path.join(artifacts, name);

  const work = fs.mkdtempSync(path.join(os.tmpdir(), "vorix-panel-"));
  // A copy of the demo site, so that one file can be spoiled for a while.
  const site = path.join(work, "site");
  fs.cpSync(process.env.VORIX_DEMO_SITE, site, { recursive: true });
  const catalogue = JSON.parse(fs.readFileSync(path.join(site, "data", "catalogue.json"), "utf8"));
  const garden = catalogue.portals.find((p) => p.id === "garden");
  const gardenDoc = garden.documents[0];
  const storage = path.join(work, "storage");
  // An interrupted full download, as a killed program leaves it.
  fs.mkdirSync(storage, { recursive: true });
  fs.writeFileSync(path.join(storage, "transfer.json"), '{"mode":"full","portalId":"","prefixes":null}');

  const stack = {};
  let page, framer;
  const consoleErrors = [];
  let passed = false;
  try {
    await startStack(stack, { needs, work, site, storage });
    const { proxy, browser } = stack;
    let program = stack.program;
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });

    const steps = stepper(t);
    const step = steps.step;
    const scriptErrors = () => consoleErrors.filter((e) => !e.startsWith("Failed to load resource"));

    await step("a page of another origin cannot frame the application", async () => {
      const framerPort = await freePort();
      framer = http.createServer((req, res) => {
        res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
        res.end(`<!doctype html><title>elsewhere</title><iframe src="${program.url}" width="800" height="600"></iframe>`);
      });
      await new Promise((r) => framer.listen(framerPort, "127.0.0.1", r));
      const other = await context.newPage();
      const said = [];
      other.on("console", (msg) => said.push(msg.text()));
      await other.goto(`http://127.0.0.1:${framerPort}/`);
      await other.waitForFunction(() => true);
      const deadline = Date.now() + 10000;
      // Chromium says so in the console of the page that tried.
      const refusal = (m) => /frame-ancestors 'none'/.test(m) && /blocked|Refused/.test(m);
      while (!said.some(refusal) && Date.now() < deadline) await sleep(100);
      assert.ok(said.some(refusal), said.join("\n"));
      const framed = other.frames().find((f) => f !== other.mainFrame());
      const ran = await framed.evaluate(() => !!window.vorix).catch(() => false);
      assert.equal(ran, false, "the framed application did not run");
      // So it could not resume the interrupted download either.
      await sleep(1500);
      const s = await programStatus(program.url);
      assert.equal(s.phase, "paused");
      assert.equal(s.busy, false);
      await other.close();
    });

    page = await context.newPage();
    page.setDefaultTimeout(20000);
    watchErrors(page, consoleErrors);

    await step("an interrupted transfer carries on by itself, also after the program was killed", async () => {
      proxy.rate = 400_000;
      await openLibrary(page, program.url, catalogue);
      await statusWhere(page, "s.busy && s.phase === 'downloading' && s.completedFiles > 0");
      const port = program.port;
      await program.kill();
      program = stack.program = await startProgram(process.env.VORIX_EXE, storage, port);
      await page.goto(program.url);
      await statusWhere(page, "s.busy && s.phase === 'downloading'");
    });

    await step("the reader's Pause stays paused across reloads and a restart", async () => {
      await page.getByRole("button", { name: "Pause" }).click();
      await statusWhere(page, "s.phase === 'paused' && !s.busy");
      await page.reload();
      await statusWhere(page, "true");
      await sleep(5000);
      let s = await status(page);
      assert.equal(s.phase, "paused");
      assert.equal(s.busy, false);
      const port = program.port;
      await program.stop();
      program = stack.program = await startProgram(process.env.VORIX_EXE, storage, port);
      await page.goto(program.url);
      await statusWhere(page, "s.phase === 'paused'");
      await sleep(3000);
      s = await status(page);
      assert.equal(s.busy, false, "still paused after the restart");
      assert.equal(await page.locator("#panel-message").textContent(), "An earlier download can be resumed. Files already saved are kept.");
      assert.equal(await page.getByRole("button", { name: "Resume" }).isEnabled(), true);
    });

    await step("the bar moves while one large file downloads slowly", async () => {
      const atlas = "/data/map/atlas.pmtiles";
      const atlasBytes = fs.statSync(path.join(site, atlas)).size;
      await page.getByRole("button", { name: "Resume" }).click();
      await statusWhere(page, `s.busy && s.message === 'Saving ${atlas}'`, 90000);
      const first = await status(page);
      if (!("savingBytes" in first)) {
        // The record names no bytes inside a file yet; the bar moves only between files.
        t.diagnostic("the status record has no savingBytes: the moving bar inside a file is not checked");
      } else {
        const seen = [];
        for (let i = 0; i < 6; i++) {
          const s = await status(page);
          if (s.message !== `Saving ${atlas}`) break;
          seen.push({ bar: await page.locator("#panel-progress").evaluate((b) => b.value), files: s.completedFiles, counts: await page.locator("#panel-counts").textContent() });
          await sleep(700);
        }
        assert.ok(seen.length >= 3, "the large file took a while");
        assert.ok(seen.every((x) => x.files === seen[0].files), "no other file was saved meanwhile");
        assert.ok(seen[seen.length - 1].bar > seen[0].bar, `the bar moved inside the file: ${seen.map((x) => x.bar).join(", ")}`);
        assert.ok(seen.some((x) => /\/s, about .+ left$/.test(x.counts)), "rate and time left are shown");
        assert.match(await page.locator("#panel-message").textContent(), new RegExp(`^Saving ${atlas} \u2014 ([0-9.]+|[0-9.]+ KiB) of ${(atlasBytes / mebibyte).toFixed(1)} MiB$`));
        // Paused past the first block and resumed, it says where it carries on from.
        await statusWhere(page, `s.savingBytes > ${4.3 * mebibyte}`, 60000);
        await page.getByRole("button", { name: "Pause" }).click();
        await statusWhere(page, "s.phase === 'paused' && !s.busy");
        await page.getByRole("button", { name: "Resume" }).click();
        await page.waitForFunction(() => /continuing from 4\.0 MiB$/.test(document.getElementById("panel-message").textContent), null, { timeout: 60000 });
      }
      proxy.rate = 0;
      await statusWhere(page, "s.phase === 'ready' && s.fullReady && !s.busy", 90000);
      assert.equal(await page.locator("#panel-reload").isHidden(), true, "no reload offer: the app did not change");
    });

    await step("'Not now' holds across a reload; after 'Download everything' the focus is on Pause", async () => {
      await page.getByRole("button", { name: "Download everything…" }).click();
      await page.locator("#panel-confirm").waitFor({ state: "visible" });
      await page.getByRole("button", { name: "Not now" }).click();
      assert.equal(await page.evaluate(() => document.activeElement.id), "panel-prepare");
      await page.reload();
      await statusWhere(page, "s.phase === 'confirm'");
      await sleep(500);
      assert.equal(await page.locator("#panel-confirm").isHidden(), true, "the answer was kept");
      await page.getByRole("button", { name: "Download everything…" }).click();
      await page.locator("#panel-confirm").waitFor({ state: "visible" });
      proxy.rate = 200_000; // long enough to see where the focus went
      await page.getByRole("button", { name: "Download everything", exact: true }).click();
      await page.waitForFunction(() => document.activeElement.id === "panel-pause");
      proxy.rate = 0;
      await statusWhere(page, "s.phase === 'ready' && !s.busy", 60000);
    });

    // Which message and error each state shows, against what the record still holds.
    await step("every message only in the phase it was written for; cards say saved and offer an update", async () => {
      const shown = async () => ({
        message: (await page.locator("#panel-message").isVisible()) ? await page.locator("#panel-message").textContent() : "",
        error: (await page.locator("#panel-error").isVisible()) ? await page.locator("#panel-error .problem").textContent() : "",
      });
      const rows = [];
      const row = async (state) => rows.push({ state, phase: (await status(page)).phase, ...(await shown()) });

      await page.getByRole("button", { name: "Clear saved content…" }).click();
      await page.getByRole("button", { name: "Remove saved content" }).click();
      await statusWhere(page, "s.phase === 'ready' && !s.busy && !s.fullReady");
      await row("cleared");
      await page.getByRole("button", { name: "Download everything…" }).click();
      await page.locator("#panel-confirm").waitFor({ state: "visible" });
      await row("confirm after clear");
      await page.getByRole("button", { name: "Not now" }).click();

      // A spoiled file on the site: the portal download stops on it and replaces nothing.
      const spoiled = path.join(site, gardenDoc.path);
      const good = fs.readFileSync(spoiled);
      fs.writeFileSync(spoiled, Buffer.from(good.toString("latin1").replace(/[a-z]/, "#"), "latin1"));
      await openLibrary(page, program.url, catalogue);
      await page.getByRole("button", { name: `Download this portal: ${garden.title}` }).click();
      await statusWhere(page, "s.phase === 'error' && !s.busy");
      await row("portal failed");
      fs.writeFileSync(spoiled, good);
      await page.getByRole("button", { name: `Download this portal: ${garden.title}` }).click();
      await statusWhere(page, `s.phase === 'ready' && !s.busy && s.portalReady[${JSON.stringify(garden.id)}]`);
      await row("portal saved");
      const card = page.locator(`#view .portal[data-portal="${garden.id}"]`);
      assert.equal(await card.locator(".saved").textContent(), "Saved for offline use");
      assert.equal(await card.getByRole("button", { name: `Update this portal: ${garden.title}` }).isEnabled(), true);
      await page.getByRole("button", { name: "Download everything…" }).click();
      await page.locator("#panel-confirm").waitFor({ state: "visible" });
      await row("confirm after a portal");
      await page.getByRole("button", { name: "Not now" }).click();

      assert.deepEqual(rows, [
        { state: "cleared", phase: "ready", message: "Saved content was removed from this device.", error: "" },
        { state: "confirm after clear", phase: "confirm", message: "", error: "" },
        { state: "portal failed", phase: "error", message: "", error: sentences.verification },
        { state: "portal saved", phase: "ready", message: "Portal content is saved for offline use.", error: "" },
        { state: "confirm after a portal", phase: "confirm", message: "", error: "" },
      ]);
    });

    await step("each kind of failure reads as one sentence, with the program's text under Details", async () => {
      // The kinds, from the program's own texts.
      const table = [
        ['Cannot reach Sollaran Vorix. Saved files remain available: Get "https://127.0.0.1:1/app-shell.json": Failed to connect', "unreachable"],
        ["Incomplete download: transfer closed with 7157280 bytes remaining to read", "unreachable"],
        ["Cannot download /data/portals/garden/nothing.txt (404); saved files were kept", "missing"],
        ["write /storage/files/ab/.download-1: No space left on device", "diskFull"],
        ["File verification failed; the previous copy was kept", "verification"],
        ["Download inventory verification failed", "verification"],
      ];
      for (const [text, kind] of table) {
        assert.equal(await page.evaluate((x) => window.vorix.explain(x).sentence, text), sentences[kind], text);
      }

      // A document the site does not have.
      await page.goto(program.url + "?doc=" + encodeURIComponent("/data/portals/garden/no-such-page.txt"));
      await page.locator("#view .document .problem").waitFor();
      assert.equal(await page.locator("#view .document .problem").textContent(), sentences.missing);
      assert.match(await page.locator("#view .document .details-text").textContent(), /\(404\); saved files were kept$/);

      // The site out of reach: the panel's sentence, and the program's text behind Details.
      await proxy.stop();
      await openLibrary(page, program.url, catalogue);
      await page.getByRole("button", { name: "Download everything…" }).click();
      await statusWhere(page, "s.phase === 'error' && s.error !== ''");
      assert.equal(await page.locator("#panel-error .problem").textContent(), sentences.unreachable);
      assert.equal(await page.locator("#panel-error .details-text").isVisible(), false);
      assert.equal(await page.locator("#panel-progress-box").isHidden(), true, "no counters of an earlier job beside a failed prepare");
      await page.locator("#panel-error summary").click();
      assert.equal(await page.locator("#panel-error .details-text").textContent(), (await status(page)).error);
      await page.locator("#panel").screenshot({ path: shot("error-details.png") });
      for (const scheme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme: scheme });
        assert.deepEqual(await axeViolations(page, `error with details, ${scheme}`), [], `the error with its details, ${scheme}`);
      }
      await page.emulateMedia({ colorScheme: "light" });
      await proxy.start();
      // Back to a question answered "Not now": nothing waits for the reader on the next pages.
      await page.getByRole("button", { name: "Download everything…" }).click();
      await page.getByRole("button", { name: "Not now" }).click();
      await statusWhere(page, "s.phase === 'confirm'");
    });

    await step("axe-core finds nothing on any page, light, dark and narrow", async () => {
      const pages = [
        ["library", "", "#view .portal"],
        ["reader", "?doc=" + encodeURIComponent(gardenDoc.path), "#view .document .text:not(:has(p.muted))"],
        ["map", "?view=map", "#map .leaflet-tile-loaded"],
        ["research", "research-development", "#view .sections a"],
        ["research section", "research-development/atlas", "#view .button-link"],
      ];
      const states = [
        ["light", { width: 1280, height: 800 }, "light"],
        ["dark", { width: 1280, height: 800 }, "dark"],
        ["narrow", { width: 360, height: 740 }, "light"],
      ];
      for (const [state, viewport, scheme] of states) {
        await page.setViewportSize(viewport);
        await page.emulateMedia({ colorScheme: scheme });
        for (const [name, address, ready] of pages) {
          await page.goto(program.url + address);
          await page.locator(ready).first().waitFor();
          await statusWhere(page, "true");
          assert.deepEqual(await axeViolations(page, `${name}, ${state}`), [], `${name}, ${state}`);
          if (name === "library" && state === "dark") await page.screenshot({ path: shot("library-dark.png"), fullPage: true });
          if (name === "map" && state === "narrow") {
            // The compact panel is one line, and the map starts within the first screen.
            const panel = await page.locator("#panel").boundingBox();
            const map = await page.locator("#map").boundingBox();
            assert.ok(panel.height < 90, `the panel is ${panel.height} px high`);
            assert.ok(map.y < 400, `the map starts at ${map.y} px`);
            await page.screenshot({ path: shot("panel-narrow.png") });
            await page.getByRole("button", { name: "Actions" }).click();
            assert.equal(await page.getByRole("button", { name: "Clear saved content…" }).isVisible(), true);
            assert.deepEqual(await axeViolations(page, "map, narrow, actions open"), [], "narrow, actions open");
            await page.getByRole("button", { name: "Actions" }).click();
          }
        }
      }
      t.diagnostic(`axe-core: 0 violations in ${axeChecked.length} states: ${axeChecked.join("; ")}`);
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.emulateMedia({ colorScheme: "light" });
      assert.deepEqual(scriptErrors(), []);
    });

    await step("the map keeps its view in the address; offline, an unviewed area says so once", async () => {
      await mapTiles(page, program.url);
      // No light seams: the edge rows and columns of the tiles shown are no lighter than the
      // ones next to them.
      const edges = await page.evaluate(() => {
        const canvas = document.createElement("canvas");
        canvas.width = canvas.height = 256;
        const g = canvas.getContext("2d", { willReadFrequently: true });
        const light = (x, y, w, h) => {
          const d = g.getImageData(x, y, w, h).data;
          let sum = 0;
          for (let i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];
          return sum / (d.length / 4);
        };
        return [...document.querySelectorAll("#map img[data-tile].leaflet-tile-loaded")].map((img) => {
          g.drawImage(img, 0, 0, 256, 256);
          return { tile: img.dataset.tile, edge: light(0, 0, 256, 1) + light(0, 0, 1, 256), inside: light(0, 1, 256, 1) + light(1, 0, 1, 256) };
        });
      });
      assert.ok(edges.length >= 4);
      const seams = edges.filter((e) => e.edge > e.inside * 1.08);
      assert.deepEqual(seams, [], "tile edges lighter than the pixels beside them");
      await page.locator("#map").focus();
      await page.keyboard.press("Equal");
      await mapSettled(page);
      await page.keyboard.press("ArrowRight");
      await page.waitForFunction(() => /[?&]z=\d/.test(window.location.search));
      await sleep(500);
      await mapSettled(page);
      const address = new URL(page.url());
      // The tiles in sight (Leaflet keeps some beyond the edges, which a reload need not).
      const inSight = () =>
        page.evaluate(() => {
          const box = document.getElementById("map").getBoundingClientRect();
          return [...document.querySelectorAll("#map img[data-tile].leaflet-tile-loaded")]
            .filter((t) => {
              const r = t.getBoundingClientRect();
              return r.right > box.left + 2 && r.left < box.right - 2 && r.bottom > box.top + 2 && r.top < box.bottom - 2;
            })
            .map((t) => t.dataset.tile)
            .sort();
        });
      const before = await inSight();
      await page.reload();
      await mapSettled(page);
      assert.equal(new URL(page.url()).search, address.search, "the address stays");
      const after = await inSight();
      assert.deepEqual(after, before, "the same tiles after the reload");
      await page.screenshot({ path: shot("map-reload.png"), fullPage: true });

      // Offline over areas never viewed: one sentence pointing to the full download, and no
      // block the page knows is missing is asked for again.
      await proxy.stop();
      const asked = new Map();
      const count = (res) => {
        if (!res.url().includes("/data/map/atlas.pmtiles")) return;
        const range = res.request().headers()["range"];
        asked.set(range, (asked.get(range) || 0) + 1);
      };
      page.on("response", count);
      await page.locator("#map").focus();
      for (const key of ["Equal", "Equal", "ArrowLeft", "ArrowLeft", "ArrowRight", "ArrowRight", "ArrowLeft"]) {
        await page.keyboard.press(key);
        await sleep(300);
      }
      await page.waitForFunction(() => !document.querySelector(".map-notice").hidden, null, { timeout: 15000 });
      await mapSettled(page);
      page.off("response", count);
      assert.equal(
        await page.locator(".map-notice").textContent(),
        "This part of the map has not been saved on this device; reconnect to see it, or use \u201cDownload everything\u201d in the offline panel to keep the whole map.",
      );
      const again = [...asked].filter(([, n]) => n > 1);
      assert.deepEqual(again, [], "no missing block was asked for twice");
      assert.deepEqual(scriptErrors(), []);
      await proxy.start();
    });

    await step("Quit asks first; after it nothing on the page acts", async () => {
      await openLibrary(page, program.url, catalogue);
      await page.getByRole("button", { name: "Quit the program…" }).click();
      await page.getByRole("button", { name: "Keep it running" }).click();
      assert.equal(await page.evaluate(() => document.activeElement.id), "panel-quit");
      assert.equal(await program.exited(1000), false, "still running");
      await page.getByRole("button", { name: "Quit the program…" }).click();
      await page.getByRole("button", { name: "Quit the program", exact: true }).click();
      assert.equal(await program.exited(10000), true, "the program ended");
      assert.equal(await page.locator("#panel-phase").textContent(), "The program has stopped");
      assert.equal(await page.locator("#panel-error").isHidden(), true);
      const enabled = await page.locator("#panel button:enabled:visible, #view button:enabled:visible").count();
      assert.equal(enabled, 0, "every action is disabled");
    });
    passed = steps.failures === 0;
  } finally {
    if (!passed && page) await page.screenshot({ path: shot("failure-panel.png"), fullPage: true }).catch(() => {});
    if (framer) framer.close();
    await stopStack(stack, passed, work);
  }
});
