// Collects the texts the engine can show the user: every string literal
// with Chinese in it in the engine's sources (comments left out, adjacent
// literals joined), with the file it stands in.
"use strict";
const fs = require("node:fs");
const path = require("node:path");

const ROOT = path.join(__dirname, "..", "..");
// The engine, and the service's one job text of its own.
const SOURCES = [path.join("src", "engine"), path.join("src", "service", "server_job.cpp")];
const HAN = /[\u4e00-\u9fff]/;

function sourceFiles() {
  const out = [];
  const walk = (rel) => {
    const full = path.join(ROOT, rel);
    if (fs.statSync(full).isDirectory()) {
      for (const name of fs.readdirSync(full).sort()) walk(path.join(rel, name));
    } else if (/\.(cpp|h)$/.test(rel)) {
      out.push(rel);
    }
  };
  SOURCES.forEach(walk);
  return out;
}

// The string literals of one C++ source, adjacent ones joined, in order.
function literals(source) {
  const out = [];
  let i = 0;
  let joined = null;     // the literal being built, while only blanks follow it
  const flush = () => { if (joined !== null) out.push(joined); joined = null; };
  while (i < source.length) {
    const c = source[i];
    if (c === "/" && source[i + 1] === "/") { i = source.indexOf("\n", i); if (i < 0) break; continue; }
    if (c === "/" && source[i + 1] === "*") { i = source.indexOf("*/", i) + 2; continue; }
    if (c === "'") { // a character literal
      i++;
      while (source[i] !== "'") i += source[i] === "\\" ? 2 : 1;
      i++;
      flush();
      continue;
    }
    if (c === '"') {
      let s = "";
      i++;
      while (source[i] !== '"') {
        if (source[i] === "\\") {
          const e = source[i + 1];
          s += e === "n" ? "\n" : e === "t" ? "\t" : e;
          i += 2;
        } else {
          s += source[i++];
        }
      }
      i++;
      joined = joined === null ? s : joined + s;
      continue;
    }
    if (!/\s/.test(c)) flush();
    i++;
  }
  flush();
  return out;
}

// [{ text, file }] for every literal with Chinese in it, each text once.
function engineTexts() {
  const seen = new Map();
  for (const rel of sourceFiles()) {
    for (const text of literals(fs.readFileSync(path.join(ROOT, rel), "utf8"))) {
      if (HAN.test(text) && !seen.has(text)) seen.set(text, rel);
    }
  }
  return [...seen].map(([text, file]) => ({ text, file }));
}

module.exports = { engineTexts, literals };

if (require.main === module) {
  for (const { text, file } of engineTexts()) process.stdout.write(JSON.stringify(text) + "\t" + file + "\n");
}
