// The reader's side of the offline panel and the pages, in Chromium against the real program and
// a copy of the demo content site: no framing by another origin, a Pause that stays paused in
// every browser while an interrupted transfer carries on by itself, the bar at what is kept
// when paused inside a large file, the confirm answer kept, the free space before a download,
// error sentences by the program's kind of failure with its text behind "Details", messages only
// in their own phase, Clear during a download, library cards and Quit seen by every open tab,
// the dark and narrow layouts checked by axe-core, and the map's view kept in the address.
//
// Run by ctest (browser_tests) with the same settings as webapp_test.mjs. Screenshots go to
// VORIX_ARTIFACTS: library-dark.png, panel-narrow.png, error-details.png, map-reload.png,
// panel-paused.png, panel-dark-progress.png, panel-confirm.png, panel-no-room.png,
// panel-narrow-phase.png.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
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
  offline: "The library's website cannot be reached right now. Check the internet connection; saved files still open.",
  site: "The library's website did not send what it published, so nothing was replaced. Try again later.",
  diskFull: "The drive that holds the saved files is full. Free some space on it, then press Resume.",
  permission: "The program may not write to the folder that holds the saved files. Allow it to write there, then press Resume.",
  other: "This step did not complete. Try again later.",
  missing: "The library's website does not have this document.",
};

// "8.5 MiB": a size as the page writes it.
const sizeText = (page, bytes) => page.evaluate((n) => window.vorix.sizeText(n), bytes);

// The contrast ratio of two colours, each [r, g, b] in 0..255, as WCAG defines it.
function contrast(a, b) {
  const lum = ([r, g, b]) => {
    const c = [r, g, b].map((x) => {
      const s = x / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The colours of the progress bar as drawn: a pixel of the fill and one of the empty track, read
// from a screenshot of the bar (half way up, away from its rounded ends and its border).
async function barColours(page) {
  const box = await page.locator("#panel-progress").boundingBox();
  const value = await page.locator("#panel-progress").evaluate((b) => b.value / b.max);
  const png = await page.screenshot({ clip: box });
  return page.evaluate(
    async ({ data, value }) => {
      const img = new Image();
      img.src = "data:image/png;base64," + data;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.width;
      canvas.height = img.height;
      const g = canvas.getContext("2d");
      g.drawImage(img, 0, 0);
      const at = (x) => [...g.getImageData(Math.round(x), Math.floor(img.height / 2), 1, 1).data.slice(0, 3)];
      return { fill: at(img.width * value * 0.5), track: at(img.width * (value + (1 - value) * 0.5)) };
    },
    { data: png.toString("base64"), value },
  );
}

// Mounts a tmpfs of `size` at `folder`, or says why not (the test then leaves out what needs it).
function mountSmall(folder, size) {
  fs.mkdirSync(folder, { recursive: true });
  const run = spawnSync("mount", ["-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder], { encoding: "utf8" });
  return run.status === 0 ? "" : (run.stderr || run.error?.message || "mount failed").trim();
}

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

    await step("the reader's Pause holds in another browser and across a restart", async () => {
      await page.getByRole("button", { name: "Pause" }).click();
      await statusWhere(page, "s.phase === 'paused' && !s.busy");
      assert.equal((await status(page)).readerPaused, true, "the program keeps the reader's pause");
      await page.reload();
      await statusWhere(page, "true");
      // A second browser, with storage of its own, knows of the pause only from the program.
      const other = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const elsewhere = await other.newPage();
      await openLibrary(elsewhere, program.url, catalogue);
      await sleep(4000);
      for (const [who, p] of [["the same browser", page], ["another browser", elsewhere]]) {
        const s = await status(p);
        assert.equal(s.phase, "paused", who);
        assert.equal(s.busy, false, who);
        assert.equal(await p.locator("#panel-message").textContent(), "Paused. Saved files are kept.", who);
      }
      const port = program.port;
      await program.stop();
      program = stack.program = await startProgram(process.env.VORIX_EXE, storage, port);
      await elsewhere.goto(program.url);
      await statusWhere(elsewhere, "s.phase === 'paused'");
      // The program counts again what the pause kept: the bar is back before any resume.
      await statusWhere(elsewhere, "s.totalFiles > 0 && s.completedBytes > 0");
      assert.equal(await elsewhere.locator("#panel-progress").isVisible(), true, "the bar after the restart");
      await sleep(3000);
      const s = await status(elsewhere);
      assert.equal(s.busy, false, "still paused after the restart");
      assert.equal(s.readerPaused, true, "the pause came back from the transfer record");
      assert.equal(await elsewhere.locator("#panel-message").textContent(), "An earlier download can be resumed. Files already saved are kept.");
      assert.equal(await elsewhere.getByRole("button", { name: "Resume" }).isEnabled(), true);
      await other.close();
      await page.goto(program.url);
      await statusWhere(page, "s.phase === 'paused'");
    });

    await step("the bar moves inside a large file; paused there it shows what is kept and never drops", async () => {
      const atlas = "/data/map/atlas.pmtiles";
      const atlasBytes = fs.statSync(path.join(site, atlas)).size;
      const bar = () => page.locator("#panel-progress").evaluate((b) => b.value / b.max);
      await page.getByRole("button", { name: "Resume" }).click();
      await statusWhere(page, `s.busy && s.message === 'Saving ${atlas}' && s.savingBytes > 0`, 90000);
      const seen = [];
      for (let i = 0; i < 6; i++) {
        const s = await status(page);
        if (s.message !== `Saving ${atlas}`) break;
        seen.push({ bar: await bar(), files: s.completedFiles, counts: await page.locator("#panel-counts").textContent() });
        await sleep(700);
      }
      assert.ok(seen.length >= 3, "the large file took a while");
      assert.ok(seen.every((x) => x.files === seen[0].files), "no other file was saved meanwhile");
      assert.ok(seen[seen.length - 1].bar > seen[0].bar, `the bar moved inside the file: ${seen.map((x) => x.bar).join(", ")}`);
      assert.ok(seen.some((x) => /\/s, about .+ left$/.test(x.counts)), "rate and time left are shown");
      // The document as a reader knows it, not its site path.
      assert.match(await page.locator("#panel-message").textContent(), new RegExp(`^Saving the map: ([0-9.]+|[0-9.]+ KiB) of ${(atlasBytes / mebibyte).toFixed(1)} MiB$`));

      // Paused past the first block: the bar, the percentage and the sizes show the entries
      // saved and the part of the archive kept.
      await statusWhere(page, `s.savingBytes > ${4.3 * mebibyte}`, 60000);
      await page.getByRole("button", { name: "Pause" }).click();
      await statusWhere(page, "s.phase === 'paused' && !s.busy");
      const paused = await status(page);
      const keptBytes = paused.completedBytes + paused.savingBytes;
      assert.ok(paused.savingBytes >= 4 * mebibyte, `the archive's kept part: ${paused.savingBytes}`);
      const keptBar = await bar();
      assert.ok(Math.abs(keptBar - keptBytes / paused.totalBytes) < 1e-9, `the bar at ${keptBar}, kept ${keptBytes} of ${paused.totalBytes}`);
      assert.equal(await page.locator("#panel-compact").textContent(), Math.floor((100 * keptBytes) / paused.totalBytes) + " %");
      assert.match(await page.locator("#panel-counts").textContent(), new RegExp(`files, ${(await sizeText(page, keptBytes)).replace(".", "\\.")} of `));
      await page.locator("#panel").screenshot({ path: shot("panel-paused.png") });
      // Another browser shows the same: paused, at what is kept.
      const other = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const elsewhere = await other.newPage();
      await openLibrary(elsewhere, program.url, catalogue);
      await sleep(1000);
      assert.equal((await status(elsewhere)).phase, "paused");
      assert.equal(await elsewhere.locator("#panel-progress").evaluate((b) => b.value / b.max), keptBar);
      await other.close();

      // Dark: the fill stands out from the track.
      await page.emulateMedia({ colorScheme: "dark" });
      const colours = await barColours(page);
      const ratio = contrast(colours.fill, colours.track);
      assert.ok(ratio >= 3, `fill ${colours.fill} against track ${colours.track}: ${ratio.toFixed(2)}:1`);
      t.diagnostic(`dark progress bar: fill against track ${ratio.toFixed(2)}:1`);
      await page.locator("#panel").screenshot({ path: shot("panel-dark-progress.png") });
      assert.deepEqual(await axeViolations(page, "paused inside a file, dark"), [], "paused inside a file, dark");
      await page.emulateMedia({ colorScheme: "light" });
      const light = await barColours(page);
      assert.ok(contrast(light.fill, light.track) >= 3, `light: fill ${light.fill} against track ${light.track}`);
      assert.deepEqual(await axeViolations(page, "paused inside a file, light"), [], "paused inside a file, light");

      // Resumed, the bar never goes below what was kept while the saved files are checked
      // again, and the saving line says how much of the archive was kept from before.
      await page.evaluate(() => {
        window.barSeen = [];
        const b = document.getElementById("panel-progress");
        window.barWatch = setInterval(() => window.barSeen.push(b.value / b.max), 20);
      });
      await page.getByRole("button", { name: "Resume" }).click();
      await page.waitForFunction(() => / \(4\.0 MiB of it kept from before\)$/.test(document.getElementById("panel-message").textContent), null, { timeout: 60000 });
      proxy.rate = 0;
      await statusWhere(page, "s.phase === 'ready' && s.fullReady && !s.busy", 90000);
      const after = await page.evaluate(() => {
        clearInterval(window.barWatch);
        return window.barSeen;
      });
      const lowest = Math.min(...after);
      assert.ok(lowest >= keptBar - 1e-9, `after Resume the bar went down to ${lowest} from ${keptBar}`);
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
        { state: "portal failed", phase: "error", message: "", error: sentences.site },
        { state: "portal saved", phase: "ready", message: "Portal content is saved for offline use.", error: "" },
        { state: "confirm after a portal", phase: "confirm", message: "", error: "" },
      ]);
    });

    await step("each kind of failure reads as one sentence whatever the language, with the program's text under Details", async () => {
      // The sentence comes from the kind the program names; its text, in any language, only
      // shows under Details.
      const table = [
        ["offline", "Impossible de joindre le site : délai d'attente dépassé."],
        ["site", "Die Datei stimmt nicht mit der veröffentlichten überein."],
        ["diskFull", "Espacio insuficiente en el disco."],
        ["permission", "Acceso denegado."],
        ["other", "No space left on device"],
        ["", "Cannot reach the content site"],
      ];
      const shownFor = [];
      for (const [kind, text] of table) {
        await page.route("**/_vorix/desktop", async (route) => {
          if (route.request().method() !== "GET") return route.continue();
          const reply = await route.fetch();
          const record = { ...(await reply.json()), phase: "error", busy: false, error: text, errorKind: kind };
          await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(record) + "\n" });
        });
        await page.reload();
        await page.locator("#panel-error .problem").waitFor();
        shownFor.push([kind, await page.locator("#panel-error .problem").textContent(), await page.locator("#panel-error .details-text").textContent()]);
        await page.unroute("**/_vorix/desktop");
      }
      assert.deepEqual(shownFor, table.map(([kind, text]) => [kind, sentences[kind || "other"], text]));

      // A document the site does not have.
      await page.goto(program.url + "?doc=" + encodeURIComponent("/data/portals/garden/no-such-page.txt"));
      await page.locator("#view .document .problem").waitFor();
      assert.equal(await page.locator("#view .document .problem").textContent(), sentences.missing);
      assert.match(await page.locator("#view .document .details-text").textContent(), /\(404\); saved files were kept$/);

      // The site out of reach: the panel's sentence, and the program's text behind Details,
      // which stays open while the page goes on polling.
      await proxy.stop();
      try {
        await openLibrary(page, program.url, catalogue);
        await page.getByRole("button", { name: "Download everything…" }).click();
        await statusWhere(page, "s.phase === 'error' && s.error !== ''");
        assert.equal((await status(page)).errorKind, "offline");
        assert.equal(await page.locator("#panel-error .problem").textContent(), sentences.offline);
        assert.equal(await page.locator("#panel-error .details-text").isVisible(), false);
        assert.equal(await page.locator("#panel-progress-box").isHidden(), true, "no counters of an earlier job beside a failed prepare");
        await page.locator("#panel-error summary").click();
        assert.equal(await page.locator("#panel-error .details-text").textContent(), (await status(page)).error);
        await page.evaluate(() => {
          window.pollsSeen = 0;
          document.addEventListener("vorix-status", () => window.pollsSeen++);
        });
        await page.waitForFunction(() => window.pollsSeen >= 2, null, { timeout: 10000 });
        assert.equal(await page.locator("#panel-error details").evaluate((d) => d.open), true, "Details stay open across polls");
        assert.equal(await page.locator("#panel-error .details-text").isVisible(), true);
        await page.locator("#panel").screenshot({ path: shot("error-details.png") });
        for (const scheme of ["light", "dark"]) {
          await page.emulateMedia({ colorScheme: scheme });
          assert.deepEqual(await axeViolations(page, `error with details, ${scheme}`), [], `the error with its details, ${scheme}`);
        }
      } finally {
        await page.emulateMedia({ colorScheme: "light" });
        await proxy.start();
      }
      // Back to a question answered "Not now": nothing waits for the reader on the next pages.
      await page.getByRole("button", { name: "Download everything…" }).click();
      await page.getByRole("button", { name: "Not now" }).click();
      await statusWhere(page, "s.phase === 'confirm'");
    });

    await step("the confirm names the folder and the free space; on a small drive it offers nothing until there is room", async () => {
      await page.getByRole("button", { name: "Download everything…" }).click();
      await page.locator("#panel-confirm").waitFor({ state: "visible" });
      let s;
      try {
        s = await status(page);
        assert.equal(await page.locator("#panel-confirm-text").textContent(),
          `Downloading everything saves ${s.totalFiles} files, ${await sizeText(page, s.totalBytes)} in all, on this device, in the folder \u201cstorage\u201d.`);
        assert.equal(await page.locator("#panel-confirm-folder").textContent(), "Where: " + storage);
        // A portal and the pages read are saved, so less than everything is still to fetch: what
        // "prepare" found kept counts as completed.
        const space = await page.evaluate(() => ({ text: document.getElementById("panel-confirm-space").textContent, s: window.vorix.panel.status() }));
        assert.ok(space.s.completedBytes > 0 && space.s.freeBytes > 0, JSON.stringify(space.s));
        assert.equal(space.text, `${await sizeText(page, space.s.totalBytes - space.s.completedBytes)} of it still have to be downloaded, and ${await sizeText(page, space.s.freeBytes)} are free on that drive.`);
        assert.equal(await page.getByRole("button", { name: "Download everything", exact: true }).isVisible(), true);
        await page.locator("#panel").screenshot({ path: shot("panel-confirm.png") });
        for (const scheme of ["light", "dark"]) {
          await page.emulateMedia({ colorScheme: scheme });
          assert.deepEqual(await axeViolations(page, `confirm, ${scheme}`), [], `the confirm, ${scheme}`);
        }
      } finally {
        await page.emulateMedia({ colorScheme: "light" });
        await page.getByRole("button", { name: "Not now" }).click();
      }

      // A second program on a fresh storage folder: idle, and at 390 px its phase reads whole.
      const small = path.join(work, "small");
      const noMount = mountSmall(small, "40m");
      if (noMount) t.diagnostic(`no small drive (${noMount}): the refusal for lack of space is not checked`);
      const second = await startProgram(process.env.VORIX_EXE, path.join(small, "storage"));
      const narrow = await browser.newContext({ viewport: { width: 390, height: 800 } });
      try {
        const tab = await narrow.newPage();
        await openLibrary(tab, second.url, catalogue);
        assert.equal(await tab.locator("#panel-phase").textContent(), "Nothing is being downloaded");
        const fits = await tab.locator("#panel-phase").evaluate((p) => {
          const range = document.createRange();
          range.selectNodeContents(p);
          const panel = p.closest(".panel").getBoundingClientRect();
          const inside = [...range.getClientRects()].every((r) => r.left >= panel.left && r.right <= panel.right);
          return { inside, clipped: p.scrollWidth > p.clientWidth || p.scrollHeight > p.clientHeight };
        });
        assert.deepEqual(fits, { inside: true, clipped: false }, "the whole phase text shows");
        await tab.locator("#panel").screenshot({ path: shot("panel-narrow-phase.png") });
        assert.deepEqual(await axeViolations(tab, "idle, narrow"), [], "idle, narrow");

        if (!noMount) {
          await tab.setViewportSize({ width: 1280, height: 800 });
          await tab.getByRole("button", { name: "Download everything…" }).click();
          await tab.locator("#panel-confirm").waitFor({ state: "visible" });
          s = await status(tab);
          assert.ok(s.freeBytes > 0 && s.freeBytes - (s.totalBytes - s.completedBytes) < 64 * mebibyte, JSON.stringify(s));
          assert.match(await tab.locator("#panel-confirm-space").textContent(),
            /^There is not enough free space on that drive: [0-9.]+ MiB still have to be downloaded, 64 MiB should stay free, and only [0-9.]+ MiB are free\. Free at least [0-9.]+ MiB there; the download is offered as soon as there is room\.$/);
          assert.equal(await tab.getByRole("button", { name: "Download everything", exact: true }).isHidden(), true, "no download offered");
          assert.equal(await tab.evaluate(() => document.activeElement.id), "panel-confirm-no");
          await tab.locator("#panel").screenshot({ path: shot("panel-no-room.png") });
          assert.deepEqual(await axeViolations(tab, "confirm without room, light"), [], "confirm without room");
          // Started anyway, the job ends at once for lack of space, and the panel says so.
          await tab.evaluate(() => window.vorix.control({ action: "full" }));
          await statusWhere(tab, "s.phase === 'error' && !s.busy");
          assert.equal((await status(tab)).errorKind, "diskFull");
          assert.equal(await tab.locator("#panel-error .problem").textContent(), sentences.diskFull);
          // More room: the next question offers the download.
          assert.equal(spawnSync("mount", ["-o", "remount,size=200m", small]).status, 0);
          await tab.getByRole("button", { name: "Download everything…" }).click();
          await tab.locator("#panel-confirm").waitFor({ state: "visible" });
          await tab.getByRole("button", { name: "Download everything", exact: true }).waitFor();
          assert.match(await tab.locator("#panel-confirm-space").textContent(), /^([0-9.]+ (bytes|KiB|MiB) of it still have to be downloaded, and )?[0-9.]+ MiB are free on that drive\.$/);
        }
      } finally {
        await narrow.close();
        await second.stop();
        if (!noMount) spawnSync("umount", [small]);
      }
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
      try {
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
      } finally {
        await page.setViewportSize({ width: 1280, height: 800 });
        await page.emulateMedia({ colorScheme: "light" });
      }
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

    await step("Clear during a download clears nothing and says to pause first", async () => {
      await openLibrary(page, program.url, catalogue);
      proxy.rate = 100_000;
      await page.getByRole("button", { name: "Download everything…" }).click();
      await page.getByRole("button", { name: "Download everything", exact: true }).click();
      await statusWhere(page, "s.busy && s.phase === 'downloading' && s.completedFiles > 0");
      await page.getByRole("button", { name: "Clear saved content…" }).click();
      assert.equal(await page.locator("#panel-note").textContent(), "A download is running. Pause it first, then clear the saved content.");
      assert.equal(await page.locator("#panel-clear-confirm").isHidden(), true, "nothing to confirm while it runs");
      // The program's own answer to a clear meanwhile: the status, and nothing removed.
      const reply = await page.evaluate(async () => {
        const r = await fetch("/_vorix/desktop", {
          method: "POST",
          headers: { "X-Vorix-Token": window.vorix.token, "Content-Type": "application/json" },
          body: JSON.stringify({ action: "clear" }),
        });
        return { code: r.status, s: await r.json() };
      });
      assert.equal(reply.code, 200);
      assert.equal(reply.s.phase, "downloading");
      assert.equal(reply.s.busy, true);
      assert.ok(fs.existsSync(path.join(storage, `portal-${garden.id}.json`)), "nothing was removed");
      await page.getByRole("button", { name: "Pause" }).click();
      await statusWhere(page, "s.phase === 'paused' && !s.busy");
      assert.equal(await page.locator("#panel-note").isHidden(), true, "paused, the note goes");
      proxy.rate = 0;
    });

    await step("Quit asks first; after it nothing acts, in this tab or any other", async () => {
      await openLibrary(page, program.url, catalogue);
      // Other tabs: one in this browser, one in another.
      const sibling = await context.newPage();
      const otherContext = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const stranger = await otherContext.newPage();
      for (const tab of [sibling, stranger]) await openLibrary(tab, program.url, catalogue);
      await page.getByRole("button", { name: "Quit the program…" }).click();
      await page.getByRole("button", { name: "Keep it running" }).click();
      assert.equal(await page.evaluate(() => document.activeElement.id), "panel-quit");
      assert.equal(await program.exited(1000), false, "still running");
      await page.getByRole("button", { name: "Quit the program…" }).click();
      await page.getByRole("button", { name: "Quit the program", exact: true }).click();
      assert.equal(await program.exited(10000), true, "the program ended");
      assert.equal(await page.locator("#panel-phase").textContent(), "The program has stopped");
      assert.equal(await page.locator("#panel-error").isHidden(), true);
      for (const [who, tab] of [["this tab", page], ["another tab", sibling], ["another browser", stranger]]) {
        await tab.waitForFunction(() => document.getElementById("panel-phase").textContent === "The program has stopped", null, { timeout: 10000 });
        const enabled = await tab.locator("#panel button:enabled:visible, #view button:enabled:visible").count();
        assert.equal(enabled, 0, `every action is disabled in ${who}`);
      }
      await otherContext.close();
    });
    passed = steps.failures === 0;
      } finally {
    if (!passed && page) await page.screenshot({ path: shot("failure-panel.png"), fullPage: true }).catch(() => {});
    if (framer) framer.close();
    await stopStack(stack, passed, work);
  }
});
