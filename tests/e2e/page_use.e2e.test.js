// The page as people use it, in Debian's chromium against real
// `nuviq-tool --serve` processes: no stale result card, a form restored by
// the browser, keyboard reach and focus rings, a dropped folder, a
// service that goes away while the page polls, and an upload that breaks off.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const fixtures = require("./fixtures.js");

const SHOTS = path.join(__dirname, "screenshots");
const ACCENT = "rgb(79, 140, 255)";
const WAIT = fixtures.WAIT;

let tmp;
let browser;
let main;
const services = [];
const inputs = {};

// Starts `nuviq-tool --serve 0` with its own temp directory.
async function startService(name) {
  const dir = path.join(tmp, name);
  fs.mkdirSync(dir);
  const proc = fixtures.spawnService(dir, path.join(tmp, "bin"));
  services.push(proc);
  const { port, token } = await fixtures.waitForAddress(proc);
  return { proc, token, base: `http://127.0.0.1:${port}`, output: () => fixtures.resultPath(dir, proc.pid) };
}

const { stopService, statusText, waitStatus } = fixtures;
const isHidden = (page, sel) => page.$eval(sel, (e) => e.classList.contains("hide") && e.offsetParent === null);

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "nuviq-e2e-use-"));
  const bin = path.join(tmp, "bin");
  const inDir = path.join(tmp, "in");
  for (const d of [bin, inDir]) fs.mkdirSync(d);
  fixtures.fakeOpener(bin);
  inputs.repair = path.join(inDir, "repair.zip");
  inputs.share = path.join(inDir, "share.zip");
  inputs.noDicom = path.join(inDir, "no-dicom.zip");
  fs.writeFileSync(inputs.repair, fixtures.repairPackage());
  fs.writeFileSync(inputs.share, fixtures.sharePackage());
  fs.writeFileSync(inputs.noDicom, fixtures.zipStore([{ name: "docs/readme.txt", data: Buffer.from("export\n") },
    { name: "docs/table.bin", data: Buffer.alloc(500, 7) }]));
  fs.mkdirSync(SHOTS, { recursive: true });
  main = await startService("main");
  browser = await fixtures.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const proc of services) await stopService(proc, "SIGTERM");
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// A fresh page of the given service. The status log records every text the
// status line shows.
async function openPage(svc = main, locale = "en-US", init = null) {
  const context = await browser.newContext({ locale, viewport: { width: 1100, height: 900 }, acceptDownloads: true });
  if (init) await context.addInitScript(init);
  await context.addInitScript(() => {
    document.addEventListener("DOMContentLoaded", () => {
      const s = document.getElementById("status");
      window.__statusLog = [s.textContent];
      new MutationObserver(() => window.__statusLog.push(s.textContent))
        .observe(s, { childList: true, characterData: true, subtree: true });
    });
  });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const url = svc.base + "/?t=" + svc.token;
  await page.goto(url);
  return { context, page, errors, url };
}

async function close(view) {
  assert.deepEqual(view.errors, [], "script errors on the page");
  await view.context.close();
}

const pageText = (page, lang, key) => page.evaluate(([l, k]) => I18N[l][k], [lang, key]);

// Answers the page's status polls with a running job until released.
async function holdRunning(page) {
  let polls = 0;
  await page.route("**/api/status*", (route) => {
    polls++;
    return route.fulfill({ status: 200, contentType: "application/json",
      body: JSON.stringify({ state: "running", done: 1, total: 4, elapsed: 2, message: "", format: "ZIP" }) });
  });
  return { polls: () => polls, release: () => page.unroute("**/api/status*") };
}

async function waitEnd(page) {
  await page.waitForSelector("#status .ok, #status .err");
  return page.evaluate(() => ({ ok: document.querySelector("#status .ok") !== null, job: lastJob }));
}

async function shot(page, name, selector) {
  const file = path.join(SHOTS, name + ".png");
  const box = await page.locator(selector).boundingBox();
  const pad = 16;
  await page.screenshot({ path: file, clip: { x: Math.max(0, box.x - pad), y: Math.max(0, box.y - pad),
    width: box.width + 2 * pad, height: box.height + 2 * pad } });
  assert.ok(fs.statSync(file).size > 0);
  console.log("screenshot: " + file);
}

// Drops files or folders of the disk on the drop zone as the user's own drag does.
async function dropPaths(view, paths) {
  const cdp = await view.context.newCDPSession(view.page);
  // The page may show the service's last result card, and scroll to it.
  await view.page.locator("#drop").scrollIntoViewIfNeeded();
  await fixtures.waitSteady(view.page, "#drop");
  const box = await view.page.locator("#drop").boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  for (const type of ["dragEnter", "dragOver", "drop"]) await cdp.send("Input.dispatchDragEvent", { type, ...at, data });
  await cdp.detach();
}

// Members of a ZIP as [{ name, method, crc, data }], read through the
// central directory and each member's local header.
function zipMembers(buf) {
  const endAt = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  const count = buf.readUInt16LE(endAt + 10);
  let p = buf.readUInt32LE(endAt + 16);
  const out = [];
  for (let i = 0; i < count; i++) {
    assert.equal(buf.readUInt32LE(p), 0x02014b50);
    const method = buf.readUInt16LE(p + 10), crc = buf.readUInt32LE(p + 16), size = buf.readUInt32LE(p + 20);
    const n = buf.readUInt16LE(p + 28), x = buf.readUInt16LE(p + 30), c = buf.readUInt16LE(p + 32);
    const local = buf.readUInt32LE(p + 42);
    const name = buf.toString("utf8", p + 46, p + 46 + n);
    const at = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    out.push({ name, method, crc, data: buf.subarray(at, at + size) });
    p += 46 + n + x + c;
  }
  return out;
}

// The member contents of a result ZIP, extracted by libarchive, in a fixed order.
function resultContents(zip, dir) {
  fs.mkdirSync(dir);
  execFileSync("bsdtar", ["-xf", zip, "-C", dir]);
  const files = fs.readdirSync(path.join(dir, "case")).map((n) => fs.readFileSync(path.join(dir, "case", n)));
  return files.map((b) => b.toString("base64")).sort();
}

test("a new job clears the last result; a failed job never shows a result card, also after a language change",
  async () => {
    const view = await openPage();
    const { page } = view;
    await page.setInputFiles("#file", inputs.repair);
    await page.click("#go");
    assert.equal((await waitEnd(page)).ok, true);
    assert.equal(await page.isVisible("#result"), true);

    // Share mode on a ZIP without DICOM fails; while it runs and after, no card.
    await page.click("#modeShare");
    await page.setInputFiles("#file", inputs.noDicom);
    const hold = await holdRunning(page);
    await page.click("#go");
    await waitStatus(page, "Processing…");
    assert.equal(await page.evaluate(() => lastJob), null);
    await page.selectOption("#lang", "de");
    assert.equal(await page.isVisible("#result"), false, "no card while the next job runs");
    await page.selectOption("#lang", "en");
    await hold.release();
    const end = await waitEnd(page);
    assert.equal(end.ok, false);
    assert.equal(end.job, null);
    for (const code of ["zh", "fr", "en"]) {
      await page.selectOption("#lang", code);
      assert.equal(await page.isVisible("#result"), false, "no card after the failed job in " + code);
    }
    assert.equal(await page.isVisible("#again"), false);
    assert.equal(await page.isDisabled("#go"), false);
    await close(view);
  });

test("the manual box follows the checkbox the browser restores, on load and on pageshow", async () => {
  const view = await openPage();
  const { page } = view;
  const shown = () => page.evaluate(() => ({
    checked: document.getElementById("manual").checked,
    box: !document.getElementById("manualBox").classList.contains("hide"),
    sizeOff: document.getElementById("sizeNum").disabled
  }));
  const consistent = (s) => assert.deepEqual(s, { checked: s.checked, box: s.checked, sizeOff: s.checked });

  // Back to the page after leaving it: whatever the browser restored, the box shows it.
  await page.click("#modeShare");
  await page.check("#manual");
  await page.goto(main.base + "/index.html?t=" + main.token);
  await page.goBack();
  await page.waitForFunction(() => document.readyState === "complete");
  consistent(await shown());

  // Restored fields change without events; pageshow brings the page in line.
  for (const ticked of [true, false]) {
    const s = await page.evaluate((on) => {
      document.getElementById("manual").checked = on;
      window.dispatchEvent(new PageTransitionEvent("pageshow", { persisted: true }));
      return null;
    }, ticked);
    assert.equal(s, null);
    const now = await shown();
    assert.equal(now.checked, ticked);
    consistent(now);
  }
  // A restored language picker shows the page's language again.
  await page.evaluate(() => {
    document.getElementById("lang").value = "ja";
    window.dispatchEvent(new PageTransitionEvent("pageshow", { persisted: true }));
  });
  assert.equal(await page.inputValue("#lang"), "en");
  await close(view);
});

test("keyboard only: drop zone, mode radios, start; every focusable control shows the accent ring", async () => {
  const view = await openPage();
  const { page } = view;
  // Playwright turns on chooser interception when the first listener comes and
  // off when the last goes; a listener for the whole test keeps a key press
  // from racing that switch.
  page.on("filechooser", () => {});
  assert.equal(await page.getAttribute("#status", "role"), "status");
  assert.equal(await page.getAttribute("#status", "aria-live"), "polite");
  assert.equal(await page.getAttribute("#modes", "role"), "radiogroup");
  const focused = () => page.evaluate(() => {
    const a = document.activeElement;
    const st = getComputedStyle(a);
    return { id: a.id || a.tagName.toLowerCase(), outline: st.outlineStyle, color: st.outlineColor,
      width: parseFloat(st.outlineWidth) };
  });
  const tabTo = async (id, limit = 30) => {
    for (let i = 0; i < limit; i++) {
      await page.keyboard.press("Tab");
      if ((await focused()).id === id) return;
    }
    assert.fail("Tab never reached " + id);
  };

  await tabTo("drop");
  assert.deepEqual(await focused(), { id: "drop", outline: "solid", color: ACCENT, width: 2 });
  await shot(page, "focus-drop", "#drop");
  // [key, file chosen]
  for (const [key, file] of [["Enter", inputs.repair], ["Space", inputs.share]]) {
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.keyboard.press(key)]);
    await chooser.setFiles(file);
    await page.waitForFunction((name) => document.querySelector("#drop b").textContent === name, path.basename(file));
  }
  assert.equal(await page.isDisabled("#go"), false);

  // The mode cards are one tab stop that arrows move through, as radios are.
  const radios = () => page.$$eval(".mode", (cs) => cs.map((c) => [c.id, c.getAttribute("aria-checked"),
    c.tabIndex, c.classList.contains("sel")]));
  await page.keyboard.press("Tab");
  assert.equal((await focused()).id, "modeRepair");
  assert.deepEqual(await radios(), [["modeRepair", "true", 0, true], ["modeShare", "false", -1, false]]);
  // [key, focused and selected card afterwards]
  const moves = [["ArrowRight", "modeShare"], ["ArrowRight", "modeRepair"], ["ArrowUp", "modeShare"],
    ["ArrowDown", "modeRepair"], ["ArrowLeft", "modeShare"], ["Space", "modeShare"], ["Enter", "modeShare"]];
  for (const [key, id] of moves) {
    await page.keyboard.press(key);
    assert.equal((await focused()).id, id, key);
    const share = id === "modeShare";
    assert.deepEqual(await radios(), [["modeRepair", String(!share), share ? -1 : 0, !share],
      ["modeShare", String(share), share ? 0 : -1, share]], key);
    assert.equal(await page.isVisible("#shareOpts"), share);
  }
  assert.deepEqual(await focused(), { id: "modeShare", outline: "solid", color: ACCENT, width: 2 });
  await shot(page, "focus-mode", "#modes");
  await tabTo("manual", 10);
  assert.deepEqual(await focused(), { id: "manual", outline: "solid", color: ACCENT, width: 2 });
  await shot(page, "focus-manual", ".chk");
  await tabTo("go", 10);
  await page.keyboard.press("Enter");
  const end = await waitEnd(page);
  assert.equal(end.ok, true);
  assert.equal(end.job.mode, "share");
  assert.ok(end.job.written > 0);

  // Every control the keyboard reaches, result card included, shows the ring.
  await page.check("#manual");
  await page.locator("#lang").focus();
  const seen = new Set();
  for (let i = 0; i < 60; i++) {
    const f = await focused();
    const key = await page.evaluate(() => {
      const a = document.activeElement;
      return a.id || a.getAttribute("data-size") || a.getAttribute("data-i18n") || a.tagName.toLowerCase();
    });
    if (key === "body" || seen.has(key)) break;
    assert.deepEqual([f.outline, f.color, f.width >= 2], ["solid", ACCENT, true], "focus ring of " + key);
    seen.add(key);
    await page.keyboard.press("Tab");
  }
  for (const key of ["lang", "forumBtn", "forumLink", "drop", "modeShare", "30", "manual", "factor",
    "stride", "again", "dl", "copyDiag", "hFormats", "hPrivacy", "hFaq"]) {
    assert.ok(seen.has(key), key + " takes keyboard focus; seen: " + [...seen].join(" "));
  }
  // The size field is out of the tab order while the manual box rules.
  assert.equal(seen.has("sizeNum"), false);
  await page.uncheck("#manual");
  await page.locator("#sizeNum").focus();
  assert.deepEqual(await focused(), { id: "sizeNum", outline: "solid", color: ACCENT, width: 2 });
  await close(view);
});

test("a dropped folder goes up as one stored ZIP and gives the command line's result", async () => {
  const folder = path.join(tmp, "drop", "CBCT export");
  fs.mkdirSync(path.join(folder, "series 2"), { recursive: true });
  const study = "1.2.826.0.1.3680043.9.7777.5";
  const files = {};
  for (let i = 1; i <= 3; i++) {
    files[`IMG${i}.dcm`] = fixtures.dicomFile({ study, series: study + ".1", sop: `${study}.1.${i}`, instance: i });
  }
  files["series 2/multi.dcm"] = fixtures.dicomFile({ study, series: study + ".2", sop: study + ".2.1", instance: 1,
    frames: 3, rows: 32, cols: 32 });
  files["series 2/readme.txt"] = Buffer.from("scanner export\n");
  for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(folder, name), data);
  const size = Object.values(files).reduce((n, b) => n + b.length, 0);

  const view = await openPage();
  const { page } = view;
  let upload = null;
  await page.route("**/api/start*", (route) => { upload = route.request().postDataBuffer(); return route.continue(); });
  await dropPaths(view, [folder]);
  await page.waitForFunction(() => document.querySelector("#drop b").textContent === "CBCT export");
  assert.equal(await page.textContent("#drop span"), (size / 1048576).toFixed(1) + " MB · ready");
  assert.equal(await statusText(page), "Ready to start");
  await page.click("#go");
  const end = await waitEnd(page);
  assert.equal(end.ok, true, await statusText(page));
  assert.ok((await page.evaluate(() => window.__statusLog)).includes("Sending to the local service…"));
  assert.equal(await page.isVisible("#result"), true);

  // The upload: every file once, stored, under the folder's relative path, with its CRC-32.
  const members = zipMembers(upload);
  assert.deepEqual(members.map((m) => m.name).sort(), Object.keys(files).map((n) => "CBCT export/" + n).sort());
  for (const m of members) {
    const data = files[m.name.slice("CBCT export/".length)];
    assert.equal(m.method, 0, m.name);
    assert.ok(m.data.equals(data), m.name);
    assert.equal(m.crc, fixtures.crc32(data), m.name);
  }

  // The same members as the command line makes of the folder itself.
  const cliZip = path.join(tmp, "drop", "cli.zip");
  execFileSync(fixtures.TOOL, ["修复", folder, cliZip], { stdio: "ignore" });
  const fromPage = resultContents(main.output(), path.join(tmp, "drop", "page-out"));
  const fromCli = resultContents(cliZip, path.join(tmp, "drop", "cli-out"));
  assert.equal(fromPage.length, 6);
  assert.deepEqual(fromPage, fromCli);
  assert.equal(end.job.written, 6);
  await close(view);
});

test("a folder the browser gives no access to is refused at drop time", async () => {
  const folder = path.join(tmp, "drop-refused");
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, "a.dcm"), fixtures.dicomFile({ study: "1.2.3", series: "1.2.3.1", sop: "1.2.3.1.1" }));
  const view = await openPage();
  const { page } = view;
  await page.setInputFiles("#file", inputs.repair);
  // A browser without folder entries hands the page the folder as a file it cannot read.
  await page.evaluate(() => { delete DataTransferItem.prototype.webkitGetAsEntry; });
  await dropPaths(view, [folder]);
  await page.waitForSelector("#status .err");
  assert.equal(await page.textContent("#status .err"), "Failed: " + await pageText(page, "en", "folderNoAccess"));
  assert.equal(await page.textContent("#drop b"), "Drop the archive here");
  assert.equal(await page.isDisabled("#go"), true);
  await page.selectOption("#lang", "ja");
  assert.equal(await page.textContent("#status .err"),
    await pageText(page, "ja", "failed") + ": " + await pageText(page, "ja", "folderNoAccess"));
  // A file dropped next still works.
  await dropPaths(view, [inputs.share]);
  await page.waitForFunction(() => document.querySelector("#drop b").textContent === "share.zip");
  assert.equal(await page.isDisabled("#go"), false);
  await close(view);
});

test("the service killed mid-job: the page says so within seconds and can start again", async () => {
  const svc = await startService("killed");
  // Status requests that found no service, counted as the page sees them.
  const view = await openPage(svc, "en-US", () => {
    const send = window.fetch.bind(window);
    window.__statusFailures = 0;
    window.fetch = (url, ...rest) => send(url, ...rest).catch((e) => {
      if (String(url).includes("/api/status")) window.__statusFailures++;
      throw e;
    });
  });
  const { page } = view;
  await page.setInputFiles("#file", inputs.share);
  const hold = await holdRunning(page);
  await page.click("#go");
  await waitStatus(page, "Processing…");
  await stopService(svc.proc, "SIGKILL");
  await hold.release();
  // Within seconds: the page gives up after its few tries a second apart,
  // however long the machine takes for each.
  await page.waitForSelector("#status .err");
  assert.equal(await page.evaluate(() => window.__statusFailures), await page.evaluate(() => POLL_TRIES));
  const lost = await pageText(page, "en", "lostService");
  assert.equal(await statusText(page), "Failed: " + lost, "the message, and no archive hint");
  assert.equal(await page.isDisabled("#go"), false);
  assert.equal(await page.isVisible("#result"), false);
  await shot(page, "lost-service", ".card >> nth=0");
  await page.selectOption("#lang", "zh");
  assert.equal(await statusText(page), "失败: " + await pageText(page, "zh", "lostService"));
  await close(view);
});

test("a status request refused with 403 ends the job's wait at once", async () => {
  const view = await openPage();
  const { page } = view;
  let polls = 0;
  await page.route("**/api/status*", (route) => { polls++; return route.fulfill({ status: 403, body: "forbidden" }); });
  await page.setInputFiles("#file", inputs.repair);
  await page.click("#go");
  await page.waitForSelector("#status .err");
  // The service will not take this page's token: the text tells what helps, not that it is gone.
  assert.equal(await statusText(page), "Failed: " + await pageText(page, "en", "tokenRefused"));
  assert.equal(polls, 1);
  assert.equal(await page.isDisabled("#go"), false);
  await page.unrouteAll();
  // A status that answers again lets the next job run to its end.
  await page.click("#go");
  assert.equal((await waitEnd(page)).ok, true);
  await close(view);
});

// Sends the service a start request whose body breaks off after a few bytes;
// resolves once the service has answered and closed.
function cutUpload(svc, target) {
  const url = new URL(target);
  return new Promise((resolve, reject) => {
    const sock = net.connect(Number(url.port), "127.0.0.1", () => {
      sock.end("POST " + url.pathname + url.search + " HTTP/1.1\r\nHost: " + url.host +
        "\r\nContent-Length: 100000\r\n\r\npart");
    });
    let answer = "";
    sock.on("data", (chunk) => { answer += chunk.toString("latin1"); });
    sock.on("error", reject);
    sock.on("close", () => resolve(answer));
  });
}

test("an upload that breaks off fails the job: the page shows the service's words and no result is offered",
  async () => {
    const svc = await startService("cut");
    const view = await openPage(svc);
    const { page } = view;
    await page.setInputFiles("#file", inputs.repair);
    await page.click("#go");
    assert.equal((await waitEnd(page)).ok, true);

    // The next upload reaches the service only in part, and the browser sees its connection fail.
    let answer = null;
    await page.route("**/api/start*", async (route) => {
      answer = await cutUpload(svc, route.request().url());
      await route.abort("connectionreset");
    });
    await page.click("#again");
    await page.setInputFiles("#file", inputs.repair);
    await page.click("#go");
    await page.waitForSelector("#status .err");
    assert.match(answer, /^HTTP\/1\.1 400 /);
    assert.equal(await page.textContent("#status .err"), "Failed: upload interrupted");
    assert.equal(await page.isVisible("#result"), false);
    assert.equal(await page.isDisabled("#go"), false);
    const status = await (await fetch(svc.base + "/api/status?t=" + svc.token)).json();
    assert.equal(status.state, "error");
    assert.equal((await fetch(svc.base + "/api/result?t=" + svc.token)).status, 409);

    // Started again, the same file runs to its end.
    await page.unroute("**/api/start*");
    await page.click("#go");
    assert.equal((await waitEnd(page)).ok, true);
    await close(view);
  });

// A save picker whose file keeps what was written, and whether it was closed or aborted.
function memoryPicker() {
  window.__saved = { chunks: [], end: null };
  window.showSaveFilePicker = async () => ({
    createWritable: async () => new WritableStream({
      write(chunk) { window.__saved.chunks.push(...chunk); },
      close() { window.__saved.end = "closed"; },
      abort() { window.__saved.end = "aborted"; }
    })
  });
}

test("a download or a start that cannot reach the service says so and the page stays", async () => {
  const svc = await startService("gone");
  const view = await openPage(svc, "en-US", memoryPicker);
  const { page } = view;
  await page.setInputFiles("#file", inputs.repair);
  await page.click("#go");
  assert.equal((await waitEnd(page)).ok, true);
  let downloads = 0;
  page.on("download", () => downloads++);
  const lost = "Failed: " + await pageText(page, "en", "lostService");

  // The result refused (another job now owns it): the picked file is dropped.
  await page.route("**/api/result*", (route) => route.fulfill({ status: 409, body: "job running" }));
  await page.click("#dl");
  await page.waitForSelector("#status .err");
  assert.equal(await page.textContent("#status .err"), "Failed: HTTP 409");
  assert.deepEqual(await page.evaluate(() => window.__saved), { chunks: [], end: "aborted" });
  await page.unroute("**/api/result*");

  // A service started anew refuses the page's token: said so, not "HTTP 403".
  await page.route("**/api/start*", (route) => route.fulfill({ status: 403, body: "forbidden" }));
  await page.click("#again");
  await page.setInputFiles("#file", inputs.repair);
  await page.click("#go");
  await page.waitForFunction((text) => document.getElementById("status").textContent === text,
    "Failed: " + await pageText(page, "en", "tokenRefused"));
  await page.unroute("**/api/start*");

  // The service gone: its lost-service error, not the browser's error page.
  await page.evaluate(() => { window.__saved = { chunks: [], end: null }; });
  await page.click("#go");
  assert.equal((await waitEnd(page)).ok, true);
  await stopService(svc.proc, "SIGKILL");
  await page.click("#dl");
  await page.waitForFunction((text) => document.getElementById("status").textContent === text, lost);
  assert.equal((await page.evaluate(() => window.__saved)).end, "aborted");
  await page.click("#again");
  await page.setInputFiles("#file", inputs.repair);
  await page.click("#go");
  await page.waitForFunction((text) => document.getElementById("status").textContent === text, lost);
  assert.equal(await page.isDisabled("#go"), false);
  assert.equal(page.url(), view.url);
  assert.equal(downloads, 0);
  await close(view);
});

test("a reload while a job runs follows it to its result; the finished job is shown on the next visit", async () => {
  const svc = await startService("reload");
  const view = await openPage(svc, "en-US", memoryPicker);
  const { page } = view;
  const starts = [];
  page.on("request", (r) => { if (r.url().includes("/api/start")) starts.push(r.url()); });
  await page.setInputFiles("#file", inputs.share);
  await page.click("#modeShare");
  const hold = await holdRunning(page);
  await page.click("#go");
  await waitStatus(page, "Processing…");

  // The tab reloaded: the page asks the service and shows the running job, not "waiting for a file".
  await page.reload();
  await waitStatus(page, "Processing… 25% · 2 s · ZIP");
  assert.equal(await page.isDisabled("#go"), true);
  await hold.release();
  const end = await waitEnd(page);
  assert.equal(end.ok, true);
  assert.equal(end.job.mode, "share");
  assert.equal(starts.length, 1, "one upload only");
  const log = await page.evaluate(() => window.__statusLog.join(" | "));
  assert.ok(!log.includes(await pageText(page, "en", "busy")), log);
  const rows = await page.$$eval("#stats .stat span", (spans) => spans.map((s) => s.textContent));
  assert.ok(rows.includes("Source slices") && rows.includes("Slice stride"), rows.join(", "));
  await page.click("#dl");
  await page.waitForFunction(() => window.__saved.end !== null);
  const saved = await page.evaluate(() => window.__saved);
  assert.equal(saved.end, "closed");
  assert.ok(Buffer.from(saved.chunks).equals(fs.readFileSync(svc.output())), "the job's result is downloaded");
  await close(view);

  // The address opened again in a new tab, in German: the finished job's card and its download.
  const again = await openPage(svc, "de-DE");
  await again.page.waitForSelector("#status .ok");
  assert.equal(await again.page.isVisible("#result"), true);
  assert.equal(await again.page.isVisible("#dl"), true);
  assert.equal(await again.page.isVisible("#again"), true);
  await again.page.locator("#result").scrollIntoViewIfNeeded();
  await shot(again.page, "reopened-result", "#result");
  await close(again);
});

test("a page without its token, or with an earlier run's, says so at load in its language", async () => {
  const cases = [["/", "en-US", "en", "tokenMissing"], ["/?t=0123456789abcdef", "de-DE", "de", "tokenRefused"],
    ["/?t=stale", "ja-JP", "ja", "tokenRefused"]];
  for (const [address, locale, lang, key] of cases) {
    const context = await browser.newContext({ locale });
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT);
    const starts = [];
    page.on("request", (r) => { if (r.url().includes("/api/start")) starts.push(r.url()); });
    await page.goto(main.base + address);
    const told = await page.evaluate(([l, k]) => I18N[l].failed + ": " + I18N[l][k], [lang, key]);
    await page.waitForFunction((text) => document.getElementById("status").textContent === text, told);
    await page.setInputFiles("#file", inputs.repair);
    assert.equal(await page.isDisabled("#go"), true, address);
    assert.equal(await statusText(page), told);
    assert.deepEqual(starts, []);
    assert.doesNotMatch(told, /HTTP 403/);
    if (lang === "en") await shot(page, "token-missing", ".card >> nth=0");
    await context.close();
  }
});

test("two tabs: another tab's job is shown as that job, and a file chosen here never takes its result", async () => {
  const svc = await startService("tabs");
  const big = fs.readFileSync(inputs.repair);
  const s2010 = fs.readFileSync(inputs.share);
  const file = (name, buffer) => ({ name, mimeType: "application/zip", buffer });
  const tab1 = await openPage(svc, "en-US", memoryPicker);
  await tab1.page.setInputFiles("#file", file("big.zip", big));
  await tab1.page.click("#go");
  assert.equal((await waitEnd(tab1.page)).ok, true);
  assert.equal(await tab1.page.textContent("#jobName"), "big.zip");
  const first = await tab1.page.evaluate(() => lastJob);

  // A second tab opened after the job ended, later: the job's own card and
  // name, and the same elapsed time.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const tab2 = await tab1.context.newPage();
  tab2.setDefaultTimeout(WAIT);
  const errors2 = [];
  tab2.on("pageerror", (e) => errors2.push(String(e)));
  const starts2 = [];
  tab2.on("request", (r) => { if (r.url().includes("/api/start")) starts2.push(r.url()); });
  await tab2.goto(tab1.url);
  await tab2.waitForSelector("#status .ok");
  assert.equal(await statusText(tab2), "Done · big.zip");
  assert.equal(await tab2.textContent("#jobName"), "big.zip");
  assert.equal(await tab2.getAttribute("#dl", "download"), "big-repaired.zip");
  assert.equal((await tab2.evaluate(() => lastJob)).elapsed, first.elapsed, "elapsed stands still");

  // A file chosen in that tab: the other job's card and download go; Start
  // sends this file, and its card and result are its own.
  await tab2.setInputFiles("#file", file("S2010.zip", s2010));
  assert.equal(await statusText(tab2), "Ready to start");
  assert.equal(await isHidden(tab2, "#result"), true);
  assert.equal(await tab2.isDisabled("#go"), false);
  await tab2.click("#go");
  assert.equal((await waitEnd(tab2)).ok, true);
  assert.equal(starts2.length, 1);
  assert.equal(await statusText(tab2), "Done");
  assert.equal(await tab2.textContent("#jobName"), "S2010.zip");
  assert.equal(await tab2.getAttribute("#dl", "download"), "S2010-repaired.zip");

  // The first tab's card is big.zip's: its download never saves S2010's result.
  await tab1.page.click("#dl");
  await tab1.page.waitForSelector("#status .err");
  assert.equal(await statusText(tab1.page), "Failed: " + await pageText(tab1.page, "en", "jobReplaced"));
  assert.deepEqual(await tab1.page.evaluate(() => window.__saved.chunks), []);
  assert.deepEqual(errors2, []);
  await tab2.close();
  await close(tab1);
});

test("a tab opened while another package runs names it; Start is refused in words that name it", async () => {
  const view = await openPage(main, "de-DE");
  const { page } = view;
  const other = "王小明 CT 2024.zip";
  await page.route("**/api/status*", (route) => route.fulfill({ status: 200, contentType: "application/json",
    body: JSON.stringify({ state: "running", job: 41, package: other, done: 1, total: 4, elapsed: 2, format: "ZIP" }) }));
  await page.route("**/api/start*", (route) => route.fulfill({ status: 409, contentType: "text/plain", body: "busy" }));
  const starts = [];
  page.on("request", (r) => { if (r.url().includes("/api/start")) starts.push(r.url()); });
  await page.reload();
  const processing = await pageText(page, "de", "processing");
  await page.waitForFunction((t) => document.getElementById("status").textContent === t,
    processing + " 25% · 2 s · ZIP · " + other);
  assert.equal(await page.isDisabled("#go"), true);
  assert.equal(await page.textContent("#drop b"), await pageText(page, "de", "dropTitle"));

  await page.setInputFiles("#file", { name: "S2010.zip", mimeType: "application/zip", buffer: fs.readFileSync(inputs.repair) });
  assert.equal(await statusText(page), await pageText(page, "de", "canStart"));
  await page.click("#go");
  await page.waitForSelector("#status .err");
  const busy = (await pageText(page, "de", "busyWith")).replace("{name}", other);
  assert.equal(await statusText(page), (await pageText(page, "de", "failed")) + ": " + busy);
  assert.equal(starts.length, 1, "the upload was sent and refused, not held back");
  assert.equal(await page.isDisabled("#go"), false);
  assert.equal(await isHidden(page, "#result"), true);
  await page.unrouteAll();
  await close(view);
});

test("a package whose name is as long as a file system allows uploads and is named on its card", async () => {
  const svc = await startService("long");
  const view = await openPage(svc, "zh-CN");
  const { page } = view;
  const name = "王".repeat(83) + ".zip";  // 253 bytes, 753 percent-encoded
  assert.ok(Buffer.byteLength(name) <= 255);
  await page.setInputFiles("#file", { name, mimeType: "application/zip", buffer: fs.readFileSync(inputs.repair) });
  await page.click("#go");
  const end = await waitEnd(page);
  assert.equal(end.ok, true, await statusText(page));
  assert.equal(await page.textContent("#jobName"), name);
  assert.equal(end.job.result_name, "王".repeat(21) + "-repaired.zip");  // the name's first 64 bytes
  await close(view);
});
