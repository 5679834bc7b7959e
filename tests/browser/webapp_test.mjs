// A reader's sessions in Chromium against the real program and the demo content site over TLS:
// the library, the reader and the map online and with the content site gone, and everything
// the offline panel offers (portal download, clear, prepare and full download with its
// progress, pause, resumption after a restart, quit).
//
// ctest runs this (browser_tests) with VORIX_EXE, VORIX_DEMO_SITE, VORIX_CA_DIR and
// VORIX_CONTENT_PORT set; screenshots go to VORIX_ARTIFACTS (or the temporary folder).
// CHROMIUM names the browser when it is not "chromium" on PATH.
//
// The program's content source is 127.0.0.1:VORIX_CONTENT_PORT; a pass-through proxy listens
// there and forwards to nginx on a free port, so the test can slow the content site down (to
// watch a download move) and cut it off (to read offline).

import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import {
  mapTiles,
  openLibrary,
  portAnswers,
  prerequisites,
  startProgram,
  startStack,
  status,
  statusWhere,
  stepper,
  stopStack,
  storeFile,
  watchErrors,
} from "./support.mjs";

// Zooms the map in one step and returns the map blocks the page asked the program for, each as
// when it went out on the wire and when its answer had arrived (ms since the epoch).
async function zoomBlocks(page) {
  const blocks = [];
  const record = (request) => {
    if (!request.url().endsWith("/data/map/atlas.pmtiles")) return;
    const t = request.timing();
    blocks.push({ range: request.headers()["range"], sent: t.startTime + t.requestStart, done: t.startTime + t.responseEnd });
  };
  page.on("requestfinished", record);
  await page.locator("#map").focus();
  await page.keyboard.press("Equal");
  await page.waitForTimeout(500); // the zoom's animation, after which the new tiles are asked for
  await page.waitForFunction(
    () => [...document.querySelectorAll("#map .leaflet-tile")].every((t) => t.classList.contains("leaflet-tile-loaded") || t.classList.contains("missing")),
    null,
    { timeout: 30000 },
  );
  page.off("requestfinished", record);
  return blocks;
}

async function readDocument(page, url, doc) {
  await page.goto(url + "?doc=" + encodeURIComponent(doc.path));
  await page.waitForFunction(() => {
    const body = document.querySelector("#view .document .text");
    return body && !body.querySelector("p.muted");
  });
  const body = page.locator("#view .document .text");
  return {
    title: await page.locator("#view .document h1").textContent(),
    text: await body.textContent(),
    error: (await body.locator(".error-box").count()) > 0,
  };
}

async function clearEverything(page) {
  await page.getByRole("button", { name: "Clear saved content…" }).click();
  await page.getByRole("button", { name: "Remove saved content" }).click();
  await statusWhere(page, "!s.busy && s.phase === 'ready' && Object.keys(s.portalReady).length === 0 && !s.fullReady");
}

test("the reading site and the offline panel in a real browser", { timeout: 170000 }, async (t) => {
  const needs = await prerequisites();
  if (needs.skip) {
    t.skip(needs.skip);
    return;
  }
  const site = process.env.VORIX_DEMO_SITE;
  const contentPort = Number(process.env.VORIX_CONTENT_PORT);
  const artifacts = process.env.VORIX_ARTIFACTS || os.tmpdir();
  fs.mkdirSync(artifacts, { recursive: true });
  const shot = (name) => path.join(artifacts, name);

  const catalogue = JSON.parse(fs.readFileSync(path.join(site, "data", "catalogue.json"), "utf8"));
  const inventory = JSON.parse(fs.readFileSync(path.join(site, "data", "_core", "app-offline-index.json"), "utf8"));
  const documents = catalogue.portals.flatMap((portal) => portal.documents);
  // The file name with a blank and a "%" takes the path's encoding through browser, program and
  // content site; the other document is never opened online.
  const kept = documents.find((doc) => /[ %]/.test(doc.path)) ?? documents[0];
  const unsaved = documents.find((doc) => doc !== kept && !doc.path.startsWith("/data/portals/garden/"));
  const keptText = fs.readFileSync(path.join(site, kept.path), "utf8");
  const garden = catalogue.portals.find((p) => p.id === "garden");
  assert.ok(kept && unsaved && garden, "the demo catalogue has the documents and the portal this test uses");

  const work = fs.mkdtempSync(path.join(os.tmpdir(), "vorix-webapp-"));
  const storage = path.join(work, "storage");
  const stack = {};
  let page;
  const consoleErrors = [];
  let passed = false;
  try {
    await startStack(stack, { needs, work, site, storage });
    const { proxy, browser } = stack;
    let program = stack.program;
    page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
    page.setDefaultTimeout(20000);
    watchErrors(page, consoleErrors);
    const steps = stepper(t);
    const step = steps.step;
    // A refused or failed request shows in the console as a failed resource; where a road
    // expects those, they are told apart from script errors.
    const scriptErrors = () => consoleErrors.filter((e) => !e.startsWith("Failed to load resource"));

    await step("the library loads with the token and no console errors", async () => {
      await openLibrary(page, program.url, catalogue);
      const token = await page.evaluate(() => window.__VORIX_DESKTOP__ && window.__VORIX_DESKTOP__.token);
      assert.match(String(token), /^[0-9a-f]{64}$/);
      assert.deepEqual(await page.locator("#view .portal h2").allTextContents(), catalogue.portals.map((p) => p.title));
      const facts = await page.locator("#view .portal .size").allTextContents();
      assert.deepEqual(facts.length, catalogue.portals.length);
      for (const [i, text] of facts.entries()) assert.match(text, new RegExp(`^${catalogue.portals[i].files} files, [0-9.]+ (bytes|KiB)$`));
      assert.equal(await page.locator("#panel-phase").textContent(), "Nothing is being downloaded");
      assert.deepEqual((await page.locator("#view .portal .saved").allTextContents()), catalogue.portals.map(() => "Not downloaded"));
      await page.screenshot({ path: shot("library.png"), fullPage: true });
      // Keyboard: the skip link comes first, and it is visible once focused.
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Skip to the page");
      assert.ok(await page.evaluate(() => document.activeElement.getBoundingClientRect().top >= 0));
      // A narrow window: nothing runs off the side.
      await page.evaluate(() => document.activeElement.blur());
      await page.setViewportSize({ width: 360, height: 800 });
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
      await page.screenshot({ path: shot("library-narrow.png"), fullPage: true });
      await page.setViewportSize({ width: 1100, height: 900 });
      assert.deepEqual(consoleErrors, []);
    });

    await step("a document read once reads again offline; one never opened says why it cannot", async () => {
      const online = await readDocument(page, program.url, kept);
      assert.equal(online.error, false, online.text);
      assert.equal(online.text, keptText);
      assert.equal(online.title, kept.title);
      assert.equal(fs.readFileSync(storeFile(storage, kept.path), "utf8"), keptText);
      await page.screenshot({ path: shot("reader.png"), fullPage: true });

      // The research pages: the index lists its sections, a section shows its notes.
      await page.goto(program.url + "research-development");
      await page.locator("#view .sections a").first().waitFor();
      const sections = await page.locator("#view .sections a").allTextContents();
      assert.ok(sections.length >= 2, sections.join(", "));
      await page.locator("#view .sections a").first().click();
      await page.waitForURL(/\/research-development\/[a-z0-9-]+$/);
      await page.locator("#view h1", { hasText: sections[0] }).waitFor();
      assert.ok((await page.locator("#view > p").count()) >= 2, "the section shows its notes");

      const mapOnline = await mapTiles(page, program.url);
      assert.equal(mapOnline.missing, 0, mapOnline.notice);
      await page.screenshot({ path: shot("map.png"), fullPage: true });
      assert.deepEqual(scriptErrors(), []);

      await proxy.stop();
      assert.equal(await portAnswers(contentPort), false, "the content site is out of reach");
      const offline = await readDocument(page, program.url, kept);
      assert.equal(offline.error, false, offline.text);
      assert.equal(offline.text, keptText);

      const failed = await readDocument(page, program.url, unsaved);
      assert.equal(failed.error, true, failed.text);
      assert.equal(
        await page.locator("#view .document .text .problem").textContent(),
        "This has not been saved on this device, and the library's website cannot be reached right now. Check the internet connection; saved files still open.",
      );
      assert.match(await page.locator("#view .document .text .details-text").textContent(), /^Cannot reach Sollaran Vorix\. \S/);
      assert.equal(fs.existsSync(storeFile(storage, unsaved.path)), false, "a failed fetch stores nothing");

      const mapOffline = await mapTiles(page, program.url);
      assert.deepEqual(mapOffline, mapOnline, "the map shows the same area offline");
      await page.screenshot({ path: shot("map-offline.png"), fullPage: true });

      // A download needs the content site: the panel says why it failed.
      await page.getByRole("button", { name: "Download everything…" }).click();
      await statusWhere(page, "s.phase === 'error' && s.error !== ''");
      assert.equal(await page.locator("#panel-phase").textContent(), "The last step did not complete");
      assert.equal(await page.locator("#panel-error .details-text").textContent(), (await status(page)).error);
      assert.equal(await page.locator("#panel-confirm").isHidden(), true);

      // A part of the atlas never looked at is not there, and the map says so in a sentence. One
      // step at a time: a key pressed while the map still animates the last step is dropped.
      await page.locator("#map").focus();
      for (let i = 0; i < 3; i++) {
        if (await page.locator(".map-notice").isVisible()) break;
        await page.keyboard.press("Equal");
        await page.waitForTimeout(600);
      }
      await page.waitForFunction(() => !document.querySelector(".map-notice").hidden, null, { timeout: 15000 });
      assert.equal(
        await page.locator(".map-notice").textContent(),
        "This part of the map has not been saved on this device; reconnect to see it, or use \u201cDownload everything\u201d in the offline panel to keep the whole map.",
      );
      assert.deepEqual(scriptErrors(), []);
      await proxy.start();

      // Online again, from the first screen: the blocks one zoom needs (never saved, the zoom
      // above was offline) go out together, none waiting for another's answer (as it would behind
      // the browser's cache entry for the one archive URL). Here and not earlier, so that the
      // offline check above still meets blocks nobody has fetched.
      await mapTiles(page, program.url);
      const zoomed = await zoomBlocks(page);
      assert.ok(zoomed.length >= 2, `a zoom into unseen blocks asks for several: ${JSON.stringify(zoomed)}`);
      const lastSent = Math.max(...zoomed.map((b) => b.sent));
      const firstDone = Math.min(...zoomed.map((b) => b.done));
      assert.ok(lastSent < firstDone, `every block was sent before the first answer arrived: ${JSON.stringify(zoomed)}`);
    });

    await step("a portal download marks that portal saved on the library page", async () => {
      await openLibrary(page, program.url, catalogue);
      await page.getByRole("button", { name: `Download this portal: ${garden.title}` }).click();
      const card = page.locator(`#view .portal[data-portal="${garden.id}"]`);
      await page.waitForFunction((id) => document.querySelector(`.portal[data-portal="${id}"]`).dataset.saved === "true", garden.id);
      assert.equal(await card.locator(".saved").textContent(), "Saved for offline use");
      assert.equal(await card.locator("button.download").textContent(), "Update this portal");
      assert.equal(await page.locator("#panel-message").textContent(), "Portal content is saved for offline use.");
      for (const doc of garden.documents) assert.ok(fs.existsSync(storeFile(storage, doc.path)), doc.path);
      const others = await page.locator(`#view .portal:not([data-portal="${garden.id}"]) .saved`).allTextContents();
      assert.deepEqual(others, others.map(() => "Not downloaded"));
      assert.ok(fs.existsSync(path.join(storage, `portal-${garden.id}.json`)));
    });

    await step("clear asks first, then empties the offline copy", async () => {
      await page.getByRole("button", { name: "Clear saved content…" }).click();
      await page.getByRole("button", { name: "Keep it" }).click();
      assert.equal(await page.locator("#panel-clear-confirm").isHidden(), true);
      assert.equal((await status(page)).portalReady[garden.id], true, "keeping it changes nothing");

      await clearEverything(page);
      await page.waitForFunction((id) => document.querySelector(`.portal[data-portal="${id}"]`).dataset.saved === "false", garden.id);
      assert.equal(await page.locator("#panel-message").textContent(), "Saved content was removed from this device.");
      assert.equal(fs.existsSync(storeFile(storage, kept.path)), false, "the document read earlier is gone");
      assert.equal(fs.existsSync(path.join(storage, `portal-${garden.id}.json`)), false);
    });

    await step("prepare shows the size; a full download moves, then ends ready", async () => {
      proxy.rate = 2_500_000; // bytes per second: slow enough to watch, about 4 s for the demo site
      await page.getByRole("button", { name: "Download everything…" }).click();
      await page.locator("#panel-confirm").waitFor({ state: "visible" });
      const offer = await page.locator("#panel-confirm-text").textContent();
      assert.match(offer, new RegExp(`^Downloading everything saves ${inventory.files} files, [0-9.]+ MiB in all, on this device`));
      assert.ok((await status(page)).totalBytes === inventory.bytes);

      await page.evaluate(() => {
        window.rateSeen = false;
        const counts = document.getElementById("panel-counts");
        window.rateWatch = setInterval(() => (window.rateSeen ||= /\/s, about .+ left$/.test(counts.textContent)), 20);
      });
      await page.getByRole("button", { name: "Download everything", exact: true }).click();
      await page.waitForFunction(() => document.activeElement && document.activeElement.id === "panel-pause");
      // The map archive holds nearly all the bytes, so the progress is followed inside it: the
      // bytes of it on disk, and the bar with them, grow while it is being saved.
      const atlas = "/data/map/atlas.pmtiles";
      const inAtlas = `s.phase === 'downloading' && s.message === 'Saving ${atlas}'`;
      await statusWhere(page, `${inAtlas} && s.savingBytes > 0`, 60000);
      const first = await status(page);
      const firstBar = await page.locator("#panel-progress").evaluate((b) => b.value);
      await statusWhere(page, `${inAtlas} && s.savingBytes > ${first.savingBytes}`, 60000);
      const later = await status(page);
      const laterBar = await page.locator("#panel-progress").evaluate((b) => b.value);
      assert.equal(later.completedFiles, first.completedFiles, "still the same file");
      assert.ok(laterBar > firstBar, `the bar moved inside the archive: ${firstBar}, ${laterBar}`);
      await page.locator("#panel").screenshot({ path: shot("panel-download.png") });
      await statusWhere(page, "!s.busy", 60000);
      assert.equal(await page.evaluate(() => (clearInterval(window.rateWatch), window.rateSeen)), true, "the rate and the time left were shown");
      proxy.rate = 0;
      const end = await status(page);
      assert.equal(end.phase, "ready", end.error);
      assert.equal(end.fullReady, true);
      assert.equal(await page.locator("#panel-phase").textContent(), "Ready");
      assert.match(await page.locator("#panel-counts").textContent(), new RegExp(`^${end.totalFiles} of ${end.totalFiles} files`));
      // The app itself did not change, so there is nothing to reload for.
      assert.equal(await page.locator("#panel-message").textContent(), "App and saved files are up to date.");
      assert.equal(await page.locator("#panel-reload").isHidden(), true);
      await openLibrary(page, program.url, catalogue);
      assert.deepEqual(await page.locator("#view .portal .saved").allTextContents(), catalogue.portals.map(() => "Saved with the whole library"));
      assert.deepEqual(scriptErrors(), []);
    });

    await step("a paused download stays paused after the program restarts, until the reader resumes it", async () => {
      await clearEverything(page);
      proxy.rate = 1_000_000;
      await page.getByRole("button", { name: "Download everything…" }).click();
      await page.getByRole("button", { name: "Download everything", exact: true }).click();
      await statusWhere(page, "s.phase === 'downloading' && s.completedFiles > 0");
      await page.getByRole("button", { name: "Pause" }).click();
      await statusWhere(page, "s.phase === 'paused' && !s.busy");
      assert.equal(await page.locator("#panel-message").textContent(), "Paused. Saved files are kept.");
      assert.equal(await page.getByRole("button", { name: "Resume" }).isEnabled(), true);
      assert.ok(fs.existsSync(path.join(storage, "transfer.json")), "the transfer record stays for later");

      // The same port, a new token: the old page's control requests are now refused, and the
      // panel shows the program's own words for it.
      const port = program.port;
      await program.stop();
      program = stack.program = await startProgram(process.env.VORIX_EXE, storage, port);
      await page.getByRole("button", { name: "Resume" }).click();
      await page.locator("#panel-failure").waitFor({ state: "visible" });
      assert.equal(
        await page.locator("#panel-failure .problem").textContent(),
        "The program was started again since this page opened. Reload the page to continue.",
      );
      assert.equal(await page.locator("#panel-failure .details-text").textContent(), "Forbidden");

      proxy.rate = 0;
      await page.goto(program.url);
      await statusWhere(page, "s.phase === 'paused'");
      await page.waitForTimeout(2000);
      assert.equal((await status(page)).busy, false, "the reader's pause holds");
      await page.getByRole("button", { name: "Resume" }).click();
      await statusWhere(page, "s.phase === 'ready' && s.fullReady && !s.busy", 60000);
      assert.equal(fs.existsSync(path.join(storage, "transfer.json")), false);
    });

    await step("quit stops the program", async () => {
      await page.getByRole("button", { name: "Quit the program…" }).click();
      await page.getByRole("button", { name: "Quit the program", exact: true }).click();
      assert.equal(await program.exited(10000), true, "the program ended");
      assert.equal(await page.locator("#panel-phase").textContent(), "The program has stopped");
    });
    passed = steps.failures === 0;
  } finally {
    if (!passed && page) await page.screenshot({ path: shot("failure.png"), fullPage: true }).catch(() => {});
    await stopStack(stack, passed, work);
  }
});
