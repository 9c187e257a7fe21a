// The page's percentage through a real share job of three passes against
// `nuviq-tool --serve`: it grows and never falls back. The page polls every
// 500 ms; here its timer is shortened so that a sub-second job is seen many
// times.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const fixtures = require("./fixtures.js");


const srv = {};
let browser;

// One series of blank slices: every pass of share mode lands far under a
// 1 MB target, so the job runs all three passes over the whole package.
function blankSeries(count, size) {
  const root = "1.2.826.0.1.3680043.10.543.9";
  const entries = [];
  for (let i = 1; i <= count; i++) {
    const data = fixtures.dicomFile({ study: root, series: root + ".1", sop: `${root}.1.${i}`, instance: i,
      rows: size, cols: size });
    data.fill(0, data.length - size * size * 2);  // PixelData is the last element
    entries.push({ name: `scan/S${String(i).padStart(4, "0")}.dcm`, data });
  }
  return fixtures.zipStore(entries);
}

before(async () => {
  srv.tmp = fs.mkdtempSync(path.join(os.tmpdir(), "nuviq-e2e-progress-"));
  const bin = path.join(srv.tmp, "bin");
  const tmpdir = path.join(srv.tmp, "service");
  for (const d of [bin, tmpdir]) fs.mkdirSync(d);
  fixtures.fakeOpener(bin);
  srv.input = path.join(srv.tmp, "series.zip");
  fs.writeFileSync(srv.input, blankSeries(200, 256));
  srv.proc = fixtures.spawnService(tmpdir, bin);
  const { port, token } = await fixtures.waitForAddress(srv.proc);
  srv.page = `http://127.0.0.1:${port}/?t=${token}`;
  browser = await fixtures.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (srv.proc) await fixtures.stopService(srv.proc, "SIGTERM");
  if (srv.tmp) fs.rmSync(srv.tmp, { recursive: true, force: true });
});

// Runs before the page's script: polls come every 10 ms instead of 500, and
// every text the status line shows is kept.
function fastPolls() {
  const later = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...args) => later(fn, ms === 500 ? 10 : ms, ...args);
  document.addEventListener("DOMContentLoaded", () => {
    const s = document.getElementById("status");
    window.__statusLog = [];
    new MutationObserver(() => window.__statusLog.push(s.textContent))
      .observe(s, { childList: true, characterData: true, subtree: true });
  });
}

test("share job in three passes: the percentage grows and never falls back", async () => {
  const context = await browser.newContext({ locale: "en-US" });
  await context.addInitScript(fastPolls);
  const page = await context.newPage();
  page.setDefaultTimeout(fixtures.WAIT);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(srv.page);
  await page.click("#modeShare");
  await page.fill("#sizeNum", "1");
  await page.setInputFiles("#file", srv.input);
  await page.click("#go");
  await page.waitForSelector("#status .ok, #status .err");
  assert.equal(await page.$("#status .err"), null, await page.textContent("#status"));
  const job = await page.evaluate(() => lastJob);
  assert.equal(job.mode, "share");
  assert.equal(job.written, 200);  // the last pass kept every slice at full size

  const log = await page.evaluate(() => window.__statusLog);
  const shown = log.map((t) => /^Processing… (\d+)% ·/.exec(t)).filter(Boolean).map((m) => Number(m[1]));
  for (let i = 1; i < shown.length; i++) {
    assert.ok(shown[i] >= shown[i - 1], `fell back from ${shown[i - 1]}% to ${shown[i]}%: ${shown.join(" ")}`);
  }
  assert.ok(new Set(shown).size >= 3, `too few steps seen: ${shown.join(" ")}`);
  assert.ok(shown.every((p) => p < 100), shown.join(" "));
  assert.deepEqual(errors, []);
  await context.close();
});
