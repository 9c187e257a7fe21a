// Drives the embedded page in Debian's chromium against a real
// `nuviq-tool --serve` on loopback: languages, layout, options, the error
// path, repair and share jobs, download, diagnostics and screenshots.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const fixtures = require("./fixtures.js");

const SHOTS = path.join(__dirname, "screenshots");
const WIDE = { width: 1100, height: 900 };
const NARROW = { width: 680, height: 900 };
const WAIT = fixtures.WAIT;

const srv = {};
let browser;
const inputs = {};

before(async () => {
  srv.tmp = fs.mkdtempSync(path.join(os.tmpdir(), "nuviq-e2e-"));
  const bin = path.join(srv.tmp, "bin");
  const tmpdir = path.join(srv.tmp, "service");
  const inDir = path.join(srv.tmp, "in");
  for (const d of [bin, tmpdir, inDir]) fs.mkdirSync(d);
  fixtures.fakeOpener(bin);
  inputs.repair = path.join(inDir, "repair.zip");
  inputs.share = path.join(inDir, "share.zip");
  inputs.bad = path.join(inDir, "not-an-archive.zip");
  inputs.cut = path.join(inDir, "cut.zip");
  const repair = fixtures.repairPackage();
  fs.writeFileSync(inputs.cut, repair.subarray(0, Math.floor(repair.length / 2)));  // a download broken off
  fs.writeFileSync(inputs.repair, repair);
  fs.writeFileSync(inputs.share, fixtures.sharePackage());
  fs.writeFileSync(inputs.bad, fixtures.notAnArchive());
  fs.mkdirSync(SHOTS, { recursive: true });

  srv.proc = fixtures.spawnService(tmpdir, bin);
  const { port, token } = await fixtures.waitForAddress(srv.proc);
  srv.token = token;
  srv.base = `http://127.0.0.1:${port}`;
  srv.tmpdir = tmpdir;
  browser = await fixtures.launchBrowser();
});

after(async () => {
  for (const view of views.values()) await view.context.close();
  if (browser) await browser.close();
  if (srv.proc) await fixtures.stopService(srv.proc, "SIGTERM");
  if (srv.tmp) fs.rmSync(srv.tmp, { recursive: true, force: true });
});

// Page set-up that must exist before the page's script runs, read from the
// address fragment: n (a nonce: seeding happens once per navigation, not on
// reload), lang (seeded into local storage, "-" clears it), picker ("none"
// removes the save picker; "memory" or "cancel" installs a stub).
function prepare() {
  const cfg = new URLSearchParams(location.hash.slice(1));
  if (location.origin === "null" || !cfg.has("n")) return;
  if (sessionStorage.getItem("e2e-seeded") !== cfg.get("n")) {
    sessionStorage.setItem("e2e-seeded", cfg.get("n"));
    if (cfg.get("lang") === "-") localStorage.removeItem("nuviq-lang");
    else if (cfg.has("lang")) localStorage.setItem("nuviq-lang", cfg.get("lang"));
  }
  const picker = cfg.get("picker");
  if (picker === "none") {
    delete window.showSaveFilePicker;
    delete Window.prototype.showSaveFilePicker;
  } else if (picker) {
    window.__picker = { calls: [], saved: null };
    window.showSaveFilePicker = async (options) => {
      window.__picker.calls.push(options);
      if (picker === "cancel") throw new DOMException("The user aborted a request.", "AbortError");
      const chunks = [];
      return {
        createWritable: async () => new WritableStream({
          write(chunk) { chunks.push(...chunk); },
          close() { window.__picker.saved = chunks; }
        })
      };
    };
  }
  document.addEventListener("DOMContentLoaded", () => {
    const s = document.getElementById("status");
    window.__statusLog = [s.textContent];
    new MutationObserver(() => window.__statusLog.push(s.textContent))
      .observe(s, { childList: true, characterData: true, subtree: true });
  });
}

const views = new Map();
let nonce = 0;

// A page in a browser context of the given locale, freshly navigated.
// Contexts (and their profile storage) are kept per locale, because opening
// a page is by far the slowest step. opts: locale, viewport, lang (seeded
// language, "-" by default: none), picker, token (false: none).
async function openPage(opts = {}) {
  const locale = opts.locale || "en-US";
  let view = views.get(locale);
  if (!view) {
    const context = await browser.newContext({
      locale, viewport: WIDE, acceptDownloads: true, permissions: ["clipboard-read", "clipboard-write"]
    });
    await context.addInitScript(prepare);
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT);
    view = { context, page, errors: [], starts: [] };
    page.on("pageerror", (e) => view.errors.push(e));
    page.on("request", (r) => { if (r.url().includes("/api/start")) view.starts.push(r.url()); });
    views.set(locale, view);
  }
  const { page } = view;
  await page.setViewportSize(opts.viewport || WIDE);
  await page.goto("about:blank");
  view.errors.length = 0;
  view.starts.length = 0;
  const cfg = new URLSearchParams({ n: String(++nonce), lang: opts.lang || "-" });
  if (opts.picker) cfg.set("picker", opts.picker);
  view.url = srv.base + (opts.token === false ? "/" : "/?t=" + srv.token);
  await page.goto(view.url + "#" + cfg);
  return view;
}

async function close(view) {
  assert.deepEqual(view.errors.map(String), [], "script errors on the page");
  await view.page.unrouteAll();
  view.page.removeAllListeners("download");
}

const { statusText, waitStatus } = fixtures;
const isHidden = (page, sel) => page.$eval(sel, (e) => e.classList.contains("hide") && e.offsetParent === null);

async function shot(page, name) {
  await page.screenshot({ path: path.join(SHOTS, name + ".png"), fullPage: true });
}

// Answers the page's status polls with a running job until released.
async function holdRunning(page, status) {
  const state = { status };
  await page.route("**/api/status*", (route) => route.fulfill({
    status: 200, contentType: "application/json",
    body: JSON.stringify({ state: "running", message: "", format: "", ...state.status })
  }));
  return {
    set: (s) => { state.status = s; },
    release: () => page.unroute("**/api/status*")
  };
}

async function chooseAndRun(page, file) {
  await page.setInputFiles("#file", file);
  await page.click("#go");
}

async function waitDone(page) {
  await page.waitForSelector("#status .ok, #status .partial, #status .err");
  const err = await page.$("#status .err");
  if (err) assert.fail("job failed: " + await err.textContent());
  return page.evaluate(() => lastJob);
}

const resultRows = (page) => page.$$eval("#stats .stat", (rows) =>
  rows.map((r) => [r.querySelector("span").textContent, r.querySelector("b").textContent]));

function serverResult() {
  return fs.readFileSync(fixtures.resultPath(srv.tmpdir, srv.proc.pid));
}

test("idle page: title, language and the initial state of every control", async () => {
  const view = await openPage({ locale: "en-US" });
  const { page } = view;
  assert.equal(await page.title(), "NUVIQ Image Utility");
  assert.equal(await page.getAttribute("html", "lang"), "en");
  assert.equal(await statusText(page), "Waiting for a file");
  assert.equal(await page.isDisabled("#go"), true);
  assert.equal(await page.$eval("#modeRepair", (e) => e.classList.contains("sel")), true);
  assert.equal(await page.$eval("#modeShare", (e) => e.classList.contains("sel")), false);
  for (const sel of ["#shareOpts", "#manualBox", "#result", "#notes", "#again"]) {
    assert.equal(await isHidden(page, sel), true, sel + " hidden");
  }
  assert.equal(await page.getAttribute("#file", "accept"),
    ".zip,.rar,.7z,.tar,.gz,.tgz,.xz,.txz,.bz2,.tbz2,.tbz,.zst,.tzst,.lz4,.lzma,.lz,.cab,.iso");
  assert.equal(await page.getAttribute("#dl", "href"), "/api/result?t=" + srv.token);
  assert.equal(await page.getAttribute("#lang", "aria-label"), "Language");
  assert.deepEqual(await page.$$eval("#lang option", (o) => o.map((x) => [x.value, x.textContent])), [
    ["zh", "简体中文"], ["zh-TW", "繁體中文"], ["en", "English"], ["ja", "日本語"], ["ko", "한국어"],
    ["de", "Deutsch"], ["fr", "Français"], ["es", "Español"], ["it", "Italiano"], ["pt", "Português"]]);
  // The page comes whole, with its real length.
  const res = await page.request.get(srv.base + "/");
  assert.equal(Number(res.headers()["content-length"]), (await res.body()).length);
  await close(view);
});

test("forum links point at the configured address and open apart", async () => {
  const res = await fetch(srv.base + "/", { headers: { Host: `127.0.0.1:${new URL(srv.base).port}` } });
  const html = await res.text();
  const links = [...html.matchAll(/<a class="site"[^>]*>|<div class="feedback">.*?(<a [^>]*>)/g)]
    .map((m) => m[1] || m[0]);
  assert.equal(links.length, 2);
  for (const a of links) {
    const href = /href="([^"]*)"/.exec(a)[1];
    assert.match(href, /^https?:\/\/[^@\s"]+$/, "forum address substituted at build time");
    assert.equal(href, /href="([^"]*)"/.exec(links[0])[1]);
    assert.match(a, /target="_blank"/);
    assert.match(a, /rel="[^"]*noopener/);
  }
});

test("language comes from local storage first, then from the browser", async () => {
  // [browser locale, stored choice, expected]; more combinations are unit-tested.
  const cases = [["zh-CN", undefined, "zh"], ["zh-HK", undefined, "zh-TW"], ["pt-BR", undefined, "pt"],
    ["nl-NL", undefined, "en"], ["en-US", undefined, "en"], ["en-US", "fr", "fr"], ["en-US", "xx", "en"]];
  const check = async ([locale, lang, expected]) => {
    const view = await openPage({ locale, lang });
    const got = await view.page.evaluate(() => [document.documentElement.lang, localStorage.getItem("nuviq-lang"),
      document.getElementById("lang").value]);
    assert.deepEqual(got, [expected, expected, expected], `${locale} / ${lang}`);
    await close(view);
  };
  // Each locale has its own context, so the first four can load side by side.
  await Promise.all(cases.slice(0, 4).map(check));
  for (const c of cases.slice(4)) await check(c);
  // A choice made in the picker outlives the page.
  const view = await openPage({ locale: "en-US" });
  await view.page.selectOption("#lang", "ko");
  await view.page.reload();
  assert.equal(await view.page.getAttribute("html", "lang"), "ko");
  assert.equal(await view.page.title(), "NUVIQ 영상 도구");
  await close(view);
});

test("every language fills every keyed element", async () => {
  const view = await openPage({ locale: "en-US" });
  const { page } = view;
  await page.setInputFiles("#file", inputs.repair);
  const codes = await page.evaluate(() => SUPPORTED.slice());
  for (const code of codes) {
    await page.selectOption("#lang", code);
    const r = await page.evaluate((c) => {
      const table = I18N[c];
      const bad = [];
      for (const e of document.querySelectorAll("[data-i18n]")) {
        const key = e.getAttribute("data-i18n");
        const inDrop = e.closest("#drop") !== null;
        if (!e.textContent.trim()) bad.push("empty " + key);
        else if (!inDrop && e.textContent !== table[key]) bad.push("wrong " + key);
      }
      return {
        bad, lang: document.documentElement.lang, title: document.title, brand: table.brand,
        aria: document.getElementById("lang").getAttribute("aria-label"), label: table.langLabel,
        drop: document.querySelector("#drop span").textContent, ready: table.readyTail,
        status: document.getElementById("status").textContent, canStart: table.canStart
      };
    }, code);
    assert.deepEqual(r.bad, [], code);
    assert.equal(r.lang, code);
    assert.equal(r.title, r.brand);
    assert.equal(r.aria, r.label);
    assert.equal(r.drop, "0.1 MB · " + r.ready);
    assert.equal(r.status, r.canStart);
  }
  assert.equal(await page.textContent("#drop b"), "repair.zip");
  await close(view);
});

test("narrow layout at 680 px stacks steps, modes and privacy lists", async () => {
  const columns = (page) => page.evaluate(() => {
    const count = (sel) => getComputedStyle(document.querySelector(sel)).gridTemplateColumns.split(" ").length;
    return {
      steps: count(".steps"), modes: count(".modes"), cols: count(".cols"),
      top: getComputedStyle(document.querySelector(".wrap")).paddingTop,
      overflow: document.documentElement.scrollWidth > window.innerWidth
    };
  });
  const view = await openPage({ viewport: WIDE });
  const { page } = view;
  await page.click("#modeShare");
  await page.check("#manual");
  for (const d of await page.$$("details")) await d.evaluate((e) => { e.open = true; });
  assert.deepEqual(await columns(page), { steps: 3, modes: 2, cols: 2, top: "36px", overflow: false });
  await page.setViewportSize({ width: 681, height: 900 });
  assert.deepEqual(await columns(page), { steps: 3, modes: 2, cols: 2, top: "36px", overflow: false });
  await page.setViewportSize(NARROW);
  assert.deepEqual(await columns(page), { steps: 1, modes: 1, cols: 1, top: "24px", overflow: false });
  await close(view);
});

test("mode cards, presets and the manual box", async () => {
  const view = await openPage();
  const { page } = view;
  await page.click("#modeShare");
  assert.equal(await page.$eval("#modeShare", (e) => e.classList.contains("sel")), true);
  assert.equal(await page.$eval("#modeRepair", (e) => e.classList.contains("sel")), false);
  assert.equal(await page.isVisible("#shareOpts"), true);
  assert.equal(await page.inputValue("#sizeNum"), "30");
  for (const size of ["5", "10", "30", "50", "100"]) {
    await page.click(`#presets button[data-size="${size}"]`);
    assert.equal(await page.inputValue("#sizeNum"), size);
  }
  assert.equal(await page.isVisible("#manualBox"), false);
  await page.check("#manual");
  assert.equal(await page.isVisible("#manualBox"), true);
  assert.equal(await page.isDisabled("#sizeNum"), true);
  for (const sel of ["#factor", "#stride"]) {
    assert.deepEqual(await page.$$eval(sel + " option", (o) => o.map((x) => x.value)), ["1", "2", "3", "4", "5", "6", "8"]);
    assert.equal(await page.inputValue(sel), "1");
  }
  await page.uncheck("#manual");
  assert.equal(await page.isVisible("#manualBox"), false);
  assert.equal(await page.isDisabled("#sizeNum"), false);
  await page.click("#modeRepair");
  assert.equal(await page.isVisible("#shareOpts"), false);

  // The drop zone opens the chooser on a click and takes any dropped file.
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#drop")]);
  assert.equal(chooser.isMultiple(), false);
  const drag = (type, withFile) => page.$eval("#drop", (zone, [t, f]) => {
    const dt = new DataTransfer();
    if (f) dt.items.add(new File([new Uint8Array(3 * 1048576)], "scan.raw"));
    const ev = new DragEvent(t, { dataTransfer: dt, bubbles: true, cancelable: true });
    zone.dispatchEvent(ev);
    return [ev.defaultPrevented, zone.classList.contains("on")];
  }, [type, withFile]);
  assert.deepEqual(await drag("dragover", true), [true, true]);
  assert.deepEqual(await drag("dragleave", false), [false, false]);
  await drag("dragover", true);
  assert.deepEqual(await drag("drop", true), [true, false]);
  assert.equal(await page.textContent("#drop b"), "scan.raw");
  assert.equal(await page.textContent("#drop span"), "3.0 MB · ready");
  assert.equal(await page.isDisabled("#go"), false);
  assert.equal(await statusText(page), "Ready to start");
  await close(view);
});

test("a file that is no archive fails in the page's language, without the archive hint, and can be started again",
  async () => {
    const view = await openPage({ locale: "en-US" });
    const { page } = view;
    await page.setInputFiles("#file", inputs.bad);
    assert.equal(await page.textContent("#drop b"), "not-an-archive.zip");
    assert.equal(await page.textContent("#drop span"), "0.0 MB · ready");
    assert.equal(await statusText(page), "Ready to start");
    for (let round = 1; round <= 2; round++) {
      await page.click("#go");
      await page.waitForSelector("#status .err");
      const job = await (await page.request.get(srv.base + "/api/status?t=" + srv.token)).json();
      assert.equal(job.state, "error");
      assert.match(job.message, /^打不开压缩包：/);
      assert.equal(await page.textContent("#status .err"), "Failed: cannot open the archive: " +
        job.message.slice("打不开压缩包：".length));
      // Not encrypted, not split: the hint about those would mislead.
      assert.equal(await page.$$eval("#status > *", (e) => e.length), 1);
      assert.equal(await page.isDisabled("#go"), false);
      assert.equal(await page.isVisible("#result"), false);
      assert.equal(view.starts.length, round);
    }
    await page.selectOption("#lang", "zh");
    const job = await (await page.request.get(srv.base + "/api/status?t=" + srv.token)).json();
    assert.equal(await page.textContent("#status .err"), "失败: " + job.message);
    await close(view);
  });

// The status of a finished job, as the service sends it.
function doneStatus(fields) {
  return { state: "done", done: 0, total: 0, message: "", mode: "repair", input_mb: 137.2, output_mb: 70.1,
    written: 270, series_slices: 0, factor: 0, stride: 0, skipped_color: 0, skipped_nonimage: 0, failed: 1, dicom: 270,
    expanded_frames: 0, format: "ZIP 2.0 (uncompressed)", elapsed: 12, notes: "", causes: [], ...fields };
}

test("a package cut short: the notes in the page's language, a warning on the card for each cause", async () => {
  const view = await openPage({ locale: "en-US" });
  const { page } = view;
  await chooseAndRun(page, inputs.cut);
  await page.waitForSelector("#status .ok, #status .partial, #status .err");
  const job = await page.evaluate(() => lastJob);
  assert.ok(job, await statusText(page));
  assert.ok(Array.isArray(job.causes), "the status names the causes");
  // What was read is kept, and the Chinese notes read in English.
  assert.ok(job.written > 0);
  const notes = await page.textContent("#notes");
  assert.ok(notes.includes("\nthe archive is incomplete: it is one volume of a split archive or was not transferred " +
    "completely; join all volumes into one archive first, then process it\n"), notes);
  assert.ok(!/[\u4e00-\u9fff]/.test(notes.replace(/^.*：/gm, "")), notes);
  // The card says so for every cause the service names, never a plain green done.
  const warned = job.causes.length > 0;
  assert.equal(await statusText(page), warned ? "Done — the result holds only part of the package" : "Done");
  assert.equal(await page.isVisible("#warns"), warned);
  await page.click("#again");

  // Every cause, in every language, with the card's other rows beside it.
  const warnings = (p) => p.$$eval("#warns p", (ps) => ps.map((x) => x.textContent));
  const hold = await holdRunning(page, { done: 1, total: 2 });
  await chooseAndRun(page, inputs.repair);
  await waitStatus(page, "Processing…");
  hold.set(doneStatus({ causes: ["incomplete", "split", "encrypted", "expansion"],
    notes: "压缩包不完整：这是分卷压缩包的其中一卷或没有传完整，请先把全部分卷合并成一个压缩包再处理\n" +
      "读取失败：IMG0271.dcm\n" }));
  await page.waitForSelector("#status .partial");
  for (const code of await page.evaluate(() => SUPPORTED.slice())) {
    await page.selectOption("#lang", code);
    const table = await page.evaluate((c) => I18N[c], code);
    assert.equal(await statusText(page), table.donePartial, code);
    assert.equal(await page.$eval("#status span", (e) => getComputedStyle(e).color), "rgb(242, 181, 68)", code);
    assert.deepEqual(await warnings(page),
      [table.causeEncrypted, table.causeIncomplete, table.causeSplit, table.causeExpansion], code);
    const details = await page.textContent("#notes");
    if (code !== "zh") {
      assert.ok(details.includes(table.noteIncomplete), code);
      assert.ok(details.includes(table.noteReadFailed + ": IMG0271.dcm"), code);
    }
  }
  await page.selectOption("#lang", "en");
  await page.setViewportSize(NARROW);
  await shot(page, "en-narrow-partial");
  await page.setViewportSize(WIDE);
  await shot(page, "en-wide-partial");

  // No cause: the plain green done and no warning box.
  await page.click("#again");
  hold.set({ done: 1, total: 2 });
  await chooseAndRun(page, inputs.repair);
  await waitStatus(page, "Processing…");
  hold.set(doneStatus({}));
  await page.waitForSelector("#status .ok");
  assert.equal(await statusText(page), "Done");
  assert.equal(await page.isVisible("#warns"), false);
  await hold.release();
  await close(view);
});

test("result values wrap between words only, in every width", async () => {
  const view = await openPage({ locale: "de-DE" });
  const { page } = view;
  const hold = await holdRunning(page, { done: 1, total: 2 });
  await chooseAndRun(page, inputs.repair);
  await waitStatus(page, "Verarbeit");
  hold.set(doneStatus({ mode: "share", series_slices: 540, factor: 2, stride: 1, expanded_frames: 120, dicom: 540 }));
  await page.waitForSelector("#result:not(.hide)");
  for (const width of [1100, 680, 400]) {
    await page.setViewportSize({ width, height: 900 });
    const broken = await page.$$eval("#stats .stat", (rows) => rows.flatMap((row) => {
      const out = [];
      for (const e of row.querySelectorAll("span, b")) {
        if (e.scrollWidth > e.clientWidth) out.push("overflows: " + e.textContent);
        const text = e.firstChild;
        if (!text) continue;
        // Each word in one piece (a line may end after a word's own
        // hyphen): a word whose range has two boxes was cut.
        for (const m of e.textContent.matchAll(/[^\s-]+-?/g)) {
          const range = document.createRange();
          range.setStart(text, m.index);
          range.setEnd(text, m.index + m[0].length);
          if (range.getClientRects().length > 1) out.push("cut: " + m[0]);
        }
      }
      return out;
    }));
    assert.deepEqual(broken, [], `${width} px`);
  }
  await page.setViewportSize(WIDE);
  await hold.release();
  await close(view);
});

test("a start refused while another job runs shows the busy text, not a network error", async () => {
  const view = await openPage({ locale: "en-US" });
  const { page } = view;
  const busy = "Failed: The local service is busy with another package. Wait until it is done, then start again.";
  await page.route("**/api/start*", (route) => route.fulfill({ status: 409, contentType: "text/plain", body: "busy" }));
  await chooseAndRun(page, inputs.repair);
  await page.waitForSelector("#status .err");
  assert.equal(await statusText(page), busy);
  assert.equal(await page.isDisabled("#go"), false);
  // A refusal that reached the browser as a reset: the service's status
  // tells that another job holds it.
  await page.unroute("**/api/start*");
  await page.route("**/api/start*", (route) => route.abort("connectionreset"));
  const hold = await holdRunning(page, { done: 1, total: 2 });
  const shown = await page.evaluate(() => window.__statusLog.length);
  await page.click("#go");
  await page.waitForFunction((n) => window.__statusLog.slice(n).some((t) => t.startsWith("Failed")), shown);
  assert.equal(await statusText(page), busy);
  assert.equal(view.starts.length, 2);
  await hold.release();
  await page.selectOption("#lang", "ko");
  assert.equal(await statusText(page), await page.evaluate(() => I18N.ko.failed + ": " + I18N.ko.busy));
  await close(view);
});

test("refused starts: no token is told before any upload, an empty file gives HTTP 400", async () => {
  const view = await openPage({ token: false });
  const { page } = view;
  const missing = "Failed: " + await page.evaluate(() => I18N.en.tokenMissing);
  await page.waitForFunction((text) => document.getElementById("status").textContent === text, missing);
  await page.setInputFiles("#file", inputs.repair);
  assert.equal(await page.isDisabled("#go"), true);
  assert.equal(await statusText(page), missing);
  assert.deepEqual(view.starts, []);

  await close(view);

  const withToken = await openPage();
  const p2 = withToken.page;
  await p2.setInputFiles("#file", { name: "empty.zip", mimeType: "application/zip", buffer: Buffer.alloc(0) });
  await p2.click("#go");
  await p2.waitForSelector("#status .err");
  assert.equal(await p2.textContent("#status .err"), "Failed: HTTP 400");
  await close(withToken);
});

test("repair job: progress, result card, notes, download, diagnostics, process another", async () => {
  const view = await openPage({ locale: "en-US", picker: "none" });
  const { page } = view;
  const hold = await holdRunning(page, { done: 1, total: 3, elapsed: 5, format: "ZIP" });
  await chooseAndRun(page, inputs.repair);
  await waitStatus(page, "Processing… 33% · 5 s · ZIP");
  assert.equal(await page.$eval("#bar", (b) => b.style.width), "33%");
  assert.equal(await page.isDisabled("#go"), true);
  hold.set({ done: 1000, total: 1000, elapsed: 6, format: "" });
  await waitStatus(page, "Processing… 99% · 6 s");
  assert.equal(await statusText(page), "Processing… 99% · 6 s");
  hold.set({ done: 7, total: 0 });
  await waitStatus(page, "Processing… 0 s");
  assert.equal(await page.$eval("#bar", (b) => b.style.width), "0%");
  await hold.release();

  const job = await waitDone(page);
  assert.deepEqual(view.starts, [`${srv.base}/api/start?mode=repair&name=repair.zip&t=${srv.token}`]);
  const log = await page.evaluate(() => window.__statusLog);
  assert.ok(log.includes("Sending to the local service…"), log.join(" | "));
  assert.equal(await statusText(page), "Done");
  assert.equal(await page.$eval("#bar", (b) => b.style.width), "100%");
  assert.equal(await page.isVisible("#again"), true);
  assert.equal(await page.isDisabled("#go"), true);

  assert.equal(job.mode, "repair");
  assert.equal(job.written, 9);
  assert.equal(job.dicom, 8);
  assert.equal(job.expanded_frames, 3);
  assert.equal(job.failed, 1);
  const expectRows = [["Input", job.input_mb.toFixed(1) + " MB"], ["Output", job.output_mb.toFixed(1) + " MB"],
    ["Files written", "9"], ["DICOM found", "8"], ["Slices split from multi-frame", "3"],
    ["Detected format", job.format]];
  if (job.elapsed) expectRows.push(["Elapsed", job.elapsed + " s"]);
  expectRows.push(["Failed files", "1"]);
  assert.deepEqual(await resultRows(page), expectRows);
  assert.equal(await page.textContent("#notes"),
    "Details\nmulti.dcm：multi-frame file split into 3 slices (geometry worked out from the top-level positions)\n" +
    "norows.dcm：missing Rows / Columns\n");

  // A language change redraws the card; Chinese notes stay as written.
  await page.selectOption("#lang", "zh");
  assert.equal((await resultRows(page))[0][0], "输入");
  assert.equal(await page.textContent("#notes"), "明细\n" + job.notes);
  await page.selectOption("#lang", "en");

  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#dl")]);
  // Named after the package, not the service's temp file.
  assert.equal(download.suggestedFilename(), "repair-repaired.zip");
  const saved = path.join(srv.tmp, "downloaded-repair.zip");
  await download.saveAs(saved);
  const bytes = fs.readFileSync(saved);
  assert.ok(bytes.equals(serverResult()), "downloaded ZIP equals the service's result file");
  assert.deepEqual(fixtures.zipNames(bytes),
    Array.from({ length: 9 }, (_, i) => `case/${String(i + 1).padStart(6, "0")}.dcm`));

  await page.click("#copyDiag");
  await waitStatus(page, "Diagnostics copied");
  assert.equal(await statusText(page), "Diagnostics copied — paste them into your forum post");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), [
    "NUVIQ", "Detected format: " + job.format, `Input: ${job.input_mb.toFixed(1)} MB`,
    `Output: ${job.output_mb.toFixed(1)} MB`, "Files written: 9", "Failed files: 1",
    // The package's file names stay out of a forum post.
    "Details:", "file 1：multi-frame file split into 3 slices (geometry worked out from the top-level positions)",
    "file 2：missing Rows / Columns", ""].join("\n"));

  await page.click("#again");
  assert.equal(await statusText(page), "Waiting for a file");
  assert.equal(await page.isDisabled("#go"), true);
  assert.equal(await page.isVisible("#result"), false);
  assert.equal(await page.isVisible("#again"), false);
  assert.equal(await page.textContent("#drop b"), "Drop the archive here");
  assert.equal(await page.inputValue("#file"), "");
  assert.equal(await page.$eval("#bar", (b) => b.style.width), "0px");
  await close(view);
});

// Exports name files after the patient, also with the full-width colon or
// in words the engine uses itself; a long run of failures fills the notes
// until the last line is cut inside its name. None of it reaches the
// forum: every name becomes "file N", and the cut line stays out.
test("diagnostics of a named package name no file of it", async () => {
  const study = "1.2.826.0.1.3680043.9.7777.5", series = study + ".1";
  const entries = [];
  for (let i = 1; i <= 3; i++) {
    entries.push({ name: `王五/患者：王五_CT_${i}.dcm`,
      data: fixtures.dicomFile({ study, series, sop: `${series}.${i}`, instance: i }) });
  }
  entries.push({ name: "王五/多帧文件已拆成 3 层：王五.dcm",
    data: fixtures.dicomFile({ study, series: study + ".2", sop: study + ".2.1", instance: 1, frames: 3, rows: 32, cols: 32 }) });
  entries.push({ name: "王五/患者：王五_CT_头颅_2024_复查.dcm",
    data: fixtures.dicomFile({ study, series: study + ".3", sop: study + ".3.1", instance: 1, noRows: true, rows: 8, cols: 8 }) });
  for (let i = 1; i <= 40; i++) {
    entries.push({ name: `王五/${String(i).padStart(2, "0")}__张三丰_头颅CBCT_2024.dcm`,
      data: fixtures.dicomFile({ study, series: study + ".4", sop: `${study}.4.${i}`, instance: i, noRows: true, rows: 8, cols: 8 }) });
  }
  const file = path.join(srv.tmp, "in", "患者：王五.zip");
  fs.writeFileSync(file, fixtures.zipStore(entries));
  const view = await openPage({ locale: "en-US", picker: "none" });
  const { page } = view;
  await chooseAndRun(page, file);
  const job = await waitDone(page);
  assert.equal(job.failed, 41);
  // The last line is cut inside its name.
  assert.match(job.notes, /\n患者：王五_CT_头颅_2024_复查\.dcm：缺少 Rows\/Columns\n[^]*\n34__张三丰_头颅[^\n：]*$/);
  await page.click("#copyDiag");
  await waitStatus(page, "Diagnostics copied");
  const text = await page.evaluate(() => navigator.clipboard.readText());
  for (const name of ["王五", "患者", "张三丰", "头颅", "多帧文件已拆成 3 层：", "CBCT_2024", ".dcm"]) {
    assert.ok(!text.includes(name), `${name} in\n${text}`);
  }
  const details = text.split("\nDetails:\n")[1].split("\n");
  assert.equal(details[0], "file 1：multi-frame file split into 3 slices (geometry worked out from the top-level positions)");
  assert.equal(details[1], "file 2：missing Rows / Columns");
  assert.equal(details[2], "file 3：missing Rows / Columns");
  // Every whole line, each file numbered once; the cut last line is left out.
  const whole = job.notes.split("\n").length - 1;
  assert.equal(details.length, whole + 1);
  assert.equal(details[whole], "");
  assert.equal(new Set(details.slice(0, whole).map((l) => l.split("：")[0])).size, whole);
  await close(view);
});

test("an empty size box or one outside 1 to 200 starts no job and says so beside the box", async () => {
  const view = await openPage({ locale: "zh-CN" });
  const { page } = view;
  await page.click("#modeShare");
  await page.setInputFiles("#file", inputs.share);
  assert.equal(await page.isVisible("#sizeBad"), false);
  for (const value of ["", "0", "-5", "0.5", "500"]) {
    await page.fill("#sizeNum", value);
    await page.click("#go");
    assert.equal(await page.isVisible("#sizeBad"), true, value);
    assert.equal(await page.textContent("#sizeBad"), "请填写 1~200 之间的数字");
    assert.equal(await page.isDisabled("#go"), false);
  }
  assert.equal(await page.$eval("#sizeBad", (e) => e.parentElement === document.getElementById("sizeNum").parentElement), true);
  await page.selectOption("#lang", "en");
  assert.equal(await page.textContent("#sizeBad"), "Enter a number from 1 to 200");
  await page.fill("#sizeNum", "12");
  assert.equal(await page.isVisible("#sizeBad"), false);
  await page.waitForTimeout(200);
  assert.deepEqual(view.starts, []);
  await close(view);
});

test("share job with a preset size, saved through the save picker", async () => {
  const view = await openPage({ locale: "zh-CN", picker: "memory" });
  const { page } = view;
  await page.click("#modeShare");
  await page.click('#presets button[data-size="5"]');
  const job = await (async () => { await chooseAndRun(page, inputs.share); return waitDone(page); })();
  assert.deepEqual(view.starts, [`${srv.base}/api/start?mode=share&name=share.zip&t=${srv.token}&size=5`]);
  assert.equal(job.mode, "share");
  assert.equal(job.written, 12);
  const rows = await resultRows(page);
  const labels = rows.map((r) => r[0]);
  assert.ok(!labels.includes("识别 DICOM"), "no DICOM row when every file was written");
  assert.deepEqual(rows.filter((r) => ["原始层数", "降采样", "抽层"].includes(r[0])),
    [["原始层数", String(job.series_slices)], ["降采样", job.factor + "×"], ["抽层", String(job.stride)]]);
  assert.equal(await page.isVisible("#notes"), job.notes !== "");

  await page.click("#dl");
  await page.waitForFunction(() => window.__picker.saved !== null);
  const picker = await page.evaluate(() => window.__picker);
  // A share package is never named after its source, which may name the patient.
  assert.deepEqual(picker.calls, [{ suggestedName: "nuviq-share.zip",
    types: [{ description: "ZIP", accept: { "application/zip": [".zip"] } }] }]);
  assert.ok(Buffer.from(picker.saved).equals(serverResult()), "saved ZIP equals the service's result file");
  assert.equal(page.url().split("#")[0], view.url);
  await close(view);
});

test("share job with manual factor and stride; a cancelled picker does nothing", async () => {
  const view = await openPage({ locale: "en-US", picker: "cancel" });
  const { page } = view;
  await page.click("#modeShare");
  await page.check("#manual");
  await page.selectOption("#factor", "2");
  await page.selectOption("#stride", "2");
  await chooseAndRun(page, inputs.share);
  const job = await waitDone(page);
  assert.deepEqual(view.starts,
    [`${srv.base}/api/start?mode=share&name=share.zip&t=${srv.token}&factor=2&stride=2`]);
  assert.equal(job.factor, 2);
  assert.equal(job.stride, 2);
  assert.equal(job.series_slices, 12);
  assert.equal(job.written, 6);
  const rows = await resultRows(page);
  assert.deepEqual(rows.slice(-3), [["Source slices", "12"], ["Downsampling", "2×"], ["Slice stride", "2"]]);
  assert.equal(fixtures.zipNames(serverResult()).length, 6);

  let downloads = 0;
  page.on("download", () => downloads++);
  await page.click("#dl");
  await page.waitForFunction(() => window.__picker.calls.length === 1);
  await page.waitForTimeout(300);
  assert.equal(downloads, 0);
  assert.equal(page.url().split("#")[0], view.url);

  await page.click("#copyDiag");
  await waitStatus(page, "Diagnostics copied");
  const text = await page.evaluate(() => navigator.clipboard.readText());
  assert.ok(text.startsWith(`NUVIQ\nDetected format: ${job.format}\n`), text);
  assert.ok(text.includes("\nFiles written: 6\nSource slices: 12\nDownsampling: 2×\nSlice stride: 2"), text);
  await close(view);
});

test("screenshots: zh and en, wide and narrow, idle, running and result", async () => {
  const both = async (page, stage) => {
    for (const [width, viewport] of [["wide", WIDE], ["narrow", NARROW]]) {
      await page.setViewportSize(viewport);
      await shot(page, `${page.__lang}-${width}-${stage}`);
    }
  };
  for (const [lang, locale] of [["zh", "zh-CN"], ["en", "en-US"]]) {
    const view = await openPage({ locale, picker: "none" });
    const { page } = view;
    page.__lang = lang;
    await both(page, "idle");
    await page.setViewportSize(WIDE);
    await page.click("#modeShare");
    const hold = await holdRunning(page, { done: 45, total: 100, elapsed: 12, format: "ZIP" });
    await chooseAndRun(page, inputs.share);
    await page.waitForFunction(() => document.getElementById("bar").style.width === "45%");
    await fixtures.waitSteady(page, "#bar"); // the bar's transition
    await both(page, "running");
    await page.setViewportSize(WIDE);
    await hold.release();
    await waitDone(page);
    await fixtures.waitSteady(page, "#result"); // the card scrolls into view
    await both(page, "result");
    await close(view);
  }
  for (const lang of ["zh", "en"]) {
    for (const n of ["wide-idle", "narrow-idle", "wide-running", "narrow-running", "wide-result", "narrow-result"]) {
      assert.ok(fs.statSync(path.join(SHOTS, `${lang}-${n}.png`)).size > 0);
    }
  }
});
