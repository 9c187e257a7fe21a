// Small test packages built in code (explicit VR little-endian DICOM files
// and a stored, uncompressed ZIP around them), and the set-up the browser
// tests share: the service under test, chromium and the page's status line.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { spawn } = require("node:child_process");

const LONG_VRS = new Set(["OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"]);

function element(group, elem, vr, value) {
  let data;
  if (Buffer.isBuffer(value)) data = value;
  else data = Buffer.from(String(value), "latin1");
  if (data.length % 2) data = Buffer.concat([data, Buffer.from([vr === "UI" || vr === "OB" ? 0 : 0x20])]);
  const head = Buffer.alloc(LONG_VRS.has(vr) ? 12 : 8);
  head.writeUInt16LE(group, 0);
  head.writeUInt16LE(elem, 2);
  head.write(vr, 4, "latin1");
  if (LONG_VRS.has(vr)) head.writeUInt32LE(data.length, 8);
  else head.writeUInt16LE(data.length, 6);
  return Buffer.concat([head, data]);
}

function us(v) {
  const b = Buffer.alloc(2);
  b.writeUInt16LE(v, 0);
  return b;
}

const CT_IMAGE = "1.2.840.10008.5.1.4.1.1.2";
const EXPLICIT_LE = "1.2.840.10008.1.2.1";

// One greyscale CT slice (or a multi-frame file when frames > 1) with a
// ramp pattern, 16 bits stored in 12.
function dicomFile(o) {
  const rows = o.rows ?? 64;
  const cols = o.cols ?? 64;
  const frames = o.frames ?? 1;
  const sop = o.sop;
  const meta = Buffer.concat([
    element(0x0002, 0x0001, "OB", Buffer.from([0, 1])),
    element(0x0002, 0x0002, "UI", CT_IMAGE),
    element(0x0002, 0x0003, "UI", sop),
    element(0x0002, 0x0010, "UI", EXPLICIT_LE),
    element(0x0002, 0x0012, "UI", "1.2.3.4.5.6.7")
  ]);
  const groupLength = Buffer.alloc(4);
  groupLength.writeUInt32LE(meta.length, 0);
  const pixels = Buffer.alloc(rows * cols * frames * 2);
  for (let i = 0; i < rows * cols * frames; i++) pixels.writeUInt16LE((i * 7 + (o.instance || 0) * 13) % 4096, i * 2);
  const z = (o.instance || 1) * 0.5;
  const parts = [
    element(0x0008, 0x0016, "UI", CT_IMAGE),
    element(0x0008, 0x0018, "UI", sop),
    element(0x0008, 0x0020, "DA", "20240102"),
    element(0x0008, 0x0060, "CS", "CT"),
    element(0x0008, 0x0070, "LO", "TestVendor"),
    element(0x0010, 0x0010, "PN", "Doe^Jane"),
    element(0x0010, 0x0020, "LO", "PID12345"),
    element(0x0018, 0x0050, "DS", "0.5"),
    element(0x0020, 0x000d, "UI", o.study),
    element(0x0020, 0x000e, "UI", o.series),
    element(0x0020, 0x0013, "IS", String(o.instance || 1)),
    element(0x0020, 0x0032, "DS", `0\\0\\${z}`),
    element(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0"),
    element(0x0028, 0x0002, "US", us(1)),
    element(0x0028, 0x0004, "CS", "MONOCHROME2")
  ];
  if (frames > 1) parts.push(element(0x0028, 0x0008, "IS", String(frames)));
  if (!o.noRows) {
    parts.push(element(0x0028, 0x0010, "US", us(rows)));
    parts.push(element(0x0028, 0x0011, "US", us(cols)));
  }
  parts.push(
    element(0x0028, 0x0030, "DS", "0.25\\0.25"),
    element(0x0028, 0x0100, "US", us(16)),
    element(0x0028, 0x0101, "US", us(12)),
    element(0x0028, 0x0102, "US", us(11)),
    element(0x0028, 0x0103, "US", us(0)),
    element(0x0028, 0x1052, "DS", "-1024"),
    element(0x0028, 0x1053, "DS", "1"),
    element(0x7fe0, 0x0010, "OW", pixels));
  return Buffer.concat([Buffer.alloc(128), Buffer.from("DICM"),
    element(0x0002, 0x0000, "UL", groupLength), meta, ...parts]);
}

let crcTable = null;
function crc32(buf) {
  if (!crcTable) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP of stored members; entries: [{ name, data }].
function zipStore(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const { name, data } of entries) {
    const nameBuf = Buffer.from(name, "utf8");
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // UTF-8 names
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBuf, data);
    centrals.push(central, nameBuf);
    offset += 30 + nameBuf.length + data.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

// Names of the members of a ZIP (central directory walk).
function zipNames(buf) {
  const endAt = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  if (endAt < 0) throw new Error("no end of central directory");
  const count = buf.readUInt16LE(endAt + 10);
  let p = buf.readUInt32LE(endAt + 16);
  const names = [];
  for (let i = 0; i < count; i++) {
    if (buf.readUInt32LE(p) !== 0x02014b50) throw new Error("bad central header");
    const n = buf.readUInt16LE(p + 28), x = buf.readUInt16LE(p + 30), c = buf.readUInt16LE(p + 32);
    names.push(buf.toString("utf8", p + 46, p + 46 + n));
    p += 46 + n + x + c;
  }
  return names;
}

const ROOT = "1.2.826.0.1.3680043.9.7777";

// Repair package: six slices, one three-frame file that the engine splits,
// and one file without Rows/Columns that fails with a note.
function repairPackage() {
  const study = ROOT + ".1", series = ROOT + ".1.1";
  const entries = [];
  for (let i = 1; i <= 6; i++) {
    entries.push({ name: `CBCT/IMG${String(i).padStart(4, "0")}.dcm`,
      data: dicomFile({ study, series, sop: `${series}.${i}`, instance: i }) });
  }
  entries.push({ name: "CBCT/multi.dcm",
    data: dicomFile({ study, series: ROOT + ".1.2", sop: ROOT + ".1.2.1", instance: 1, frames: 3, rows: 32, cols: 32 }) });
  entries.push({ name: "CBCT/norows.dcm",
    data: dicomFile({ study, series: ROOT + ".1.3", sop: ROOT + ".1.3.1", instance: 1, noRows: true }) });
  entries.push({ name: "CBCT/readme.txt", data: Buffer.from("scanner export\n") });
  return zipStore(entries);
}

// Share package: one series of twelve slices.
function sharePackage() {
  const study = ROOT + ".2", series = ROOT + ".2.1";
  const entries = [];
  for (let i = 1; i <= 12; i++) {
    entries.push({ name: `export/S${String(i).padStart(3, "0")}.dcm`,
      data: dicomFile({ study, series, sop: `${series}.${i}`, instance: i, rows: 96, cols: 96 }) });
  }
  return zipStore(entries);
}

// Bytes that no archive reader recognises (a PNG signature and noise).
function notAnArchive() {
  const b = Buffer.alloc(4096);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(b, 0);
  let s = 12345;
  for (let i = 8; i < b.length; i++) { s = (s * 1103515245 + 12345) >>> 0; b[i] = s >>> 24; }
  return b;
}

const TOOL = process.env.NUVIQ_TOOL ||
  path.join(__dirname, "..", "..", "build", "page", "src", "cli", "nuviq-tool");
const CHROMIUM = process.env.NUVIQ_CHROMIUM || "/usr/bin/chromium";
const CHROMIUM_FLAGS = ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];

// Serve mode opens the browser with xdg-open; the tests drive their own, so
// bin gets a stand-in that does nothing.
function fakeOpener(bin) {
  fs.writeFileSync(path.join(bin, "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
}

// `nuviq-tool --serve 0` with tmpdir as its TMPDIR and bin first on PATH.
function spawnService(tmpdir, bin) {
  return spawn(TOOL, ["--serve", "0"], {
    env: { ...process.env, TMPDIR: tmpdir, PATH: bin + path.delimiter + process.env.PATH },
    stdio: ["ignore", "pipe", "inherit"]
  });
}

// The ceiling of every wait on the page or the service: far above what a
// step takes, so that a slow or loaded machine only makes the tests slower.
const WAIT = 120000;

// The port and token the service prints once it listens.
function waitForAddress(proc) {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("service printed no address: " + out)), WAIT);
    proc.stdout.on("data", (chunk) => {
      out += chunk.toString("utf8");
      const m = /http:\/\/127\.0\.0\.1:(\d+)\/\?t=([A-Za-z0-9]+)/.exec(out);
      if (m) { clearTimeout(timer); resolve({ port: Number(m[1]), token: m[2] }); }
    });
    proc.on("exit", (code) => { clearTimeout(timer); reject(new Error("service ended with " + code + ": " + out)); });
  });
}

// Sends signal unless the process has already ended; resolves when it has.
function stopService(proc, signal) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  const ended = new Promise((resolve) => proc.on("exit", resolve));
  proc.kill(signal);
  return ended;
}

// The service's current result file in its temp directory: every upload
// names it anew, "nuviq-<pid>-output-XXXXXX.zip".
function resultPath(tmpdir, pid) {
  const pattern = new RegExp(`^nuviq-${pid}-output-[A-Za-z0-9]{6}\\.zip$`);
  const found = fs.readdirSync(tmpdir).filter((name) => pattern.test(name));
  if (found.length !== 1) throw new Error(`expected one result file in ${tmpdir}, found: ${found.join(", ")}`);
  return path.join(tmpdir, found[0]);
}

function launchBrowser() {
  const { chromium } = require("playwright-core");
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
}

// Resolves once the element at selector has kept its place for a few
// frames and no transition runs: a smooth scroll or layout change that
// moves it is over.
async function waitSteady(page, selector) {
  await page.evaluate(() => { window.__steady = { at: "", frames: 0 }; });
  await page.waitForFunction((sel) => {
    const e = document.querySelector(sel);
    if (!e) return false;
    const r = e.getBoundingClientRect();
    const at = [r.x, r.y, r.width, r.height, window.scrollX, window.scrollY].join();
    const s = window.__steady;
    s.frames = s.at === at ? s.frames + 1 : 0;
    s.at = at;
    return s.frames >= 5 && document.getAnimations().every((a) => a.playState !== "running");
  }, selector, { polling: "raf" });
}

const statusText = (page) => page.locator("#status").textContent();
const waitStatus = (page, text) => page.waitForFunction(
  (t) => document.getElementById("status").textContent.startsWith(t), text);

module.exports = { dicomFile, crc32, zipStore, zipNames, repairPackage, sharePackage, notAnArchive,
  TOOL, WAIT, fakeOpener, spawnService, waitForAddress, stopService, resultPath, launchBrowser, waitSteady,
  statusText, waitStatus };

if (require.main === module) {
  // node fixtures.js DIR: writes the packages for a look by hand.
  const dir = process.argv[2] || ".";
  fs.writeFileSync(path.join(dir, "repair.zip"), repairPackage());
  fs.writeFileSync(path.join(dir, "share.zip"), sharePackage());
  fs.writeFileSync(path.join(dir, "not-an-archive.zip"), notAnArchive());
}
