// The About page in Chromium against the real program, with no content site at all: the version
// and the third-party notices must come from the program's own copy of the web application,
// complete, with a notice for every library the notices' list names.
//
// ctest runs this with the same settings as webapp_test.mjs; its screenshot is about.png.

import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { chromiumArgs, prerequisites, startProgram } from "./support.mjs";

test("the About page shows the version and every notice, offline", { timeout: 60000 }, async (t) => {
  const needs = await prerequisites();
  if (needs.skip) {
    t.skip(needs.skip);
    return;
  }
  // The content site serves the same application the program carries.
  const about = path.join(process.env.VORIX_DEMO_SITE, "about");
  const version = fs.readFileSync(path.join(about, "version.txt"), "utf8").trim();
  const notices = fs.readFileSync(path.join(about, "THIRD-PARTY-NOTICES.txt"), "utf8");
  // The list before the first notice: "  NAME VERSION: LICENCE".
  const listed = notices
    .split("\n====")[0]
    .split("\n")
    .filter((line) => line.startsWith("  "))
    .map((line) => line.slice(2, line.indexOf(": ")));
  assert.ok(listed.length >= 5, `the notices list only ${listed.length} libraries`);

  const work = fs.mkdtempSync(path.join(os.tmpdir(), "vorix-about-"));
  const program = await startProgram(process.env.VORIX_EXE, path.join(work, "storage"));
  let browser;
  try {
    browser = await needs.playwright.chromium.launch({ executablePath: needs.chromium, headless: true, args: chromiumArgs });
    const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
    await page.goto(program.url);
    await page.click("a[href='/?view=about']");
    await page.waitForFunction(() => (document.getElementById("about-notices")?.textContent ?? "").startsWith("THIRD-PARTY NOTICES"));
    assert.equal(await page.textContent(".about-version"), `Version ${version}`);
    assert.equal(await page.textContent("#about-notices"), notices);
    for (const name of listed) assert.ok(notices.includes(`\n== ${name}\n`), `no notice for ${name}`);
    assert.match(notices, /Copyright/);
    await page.screenshot({ path: path.join(process.env.VORIX_ARTIFACTS || work, "about.png") });
  } finally {
    if (browser) await browser.close();
    await program.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
