// Loads the embedded page's two scripts into a Node VM with a small stand-in
// for the browser, so the language pack and the script's pure parts can be
// checked without a browser.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const PAGE = path.join(__dirname, "..", "..", "src", "service", "ui", "index.html");

function readPage() {
  return fs.readFileSync(PAGE, "utf8");
}

function pageScripts(html) {
  const out = [];
  const re = /<script>([\s\S]*?)<\/script>/g;
  let m;
  while ((m = re.exec(html)) !== null) out.push(m[1]);
  return out;
}

class FakeElement {
  constructor(tag, id) {
    this.tagName = tag;
    this.id = id || "";
    this.text = "";
    this.value = "";
    this.disabled = false;
    this.checked = false;
    this.style = {};
    this.attrs = {};
    this.children = [];
    this.handlers = {};
    const cls = new Set();
    this.classList = {
      add: (c) => cls.add(c),
      remove: (c) => cls.delete(c),
      contains: (c) => cls.has(c),
      toggle: (c, on) => { if (on === undefined ? !cls.has(c) : on) cls.add(c); else cls.delete(c); }
    };
    this.sub = {};
  }
  // As in the DOM, setting the text replaces the children.
  get textContent() { return this.text + this.children.map((c) => c.textContent).join(""); }
  set textContent(v) { this.text = String(v); this.children = []; }
  addEventListener(type, fn) { (this.handlers[type] = this.handlers[type] || []).push(fn); }
  setAttribute(k, v) { this.attrs[k] = String(v); }
  getAttribute(k) { return k in this.attrs ? this.attrs[k] : null; }
  appendChild(c) { this.children.push(c); return c; }
  append(...cs) { this.children.push(...cs); }
  querySelector(sel) { return this.sub[sel] || (this.sub[sel] = new FakeElement(sel)); }
  querySelectorAll() { return []; }
  scrollIntoView() {}
  click() {}
  select() {}
}

// Runs the page in a fresh context. opts: language (navigator.language),
// stored (local-storage value, or an Error to throw), search (location.search),
// fetch (stands in for the browser's fetch).
function loadPage(opts = {}) {
  const html = readPage();
  const [pack, script] = pageScripts(html);
  const elements = {};
  const store = {};
  if (typeof opts.stored === "string") store["nuviq-lang"] = opts.stored;
  const document = {
    title: "NUVIQ",
    documentElement: { lang: "zh-CN" },
    body: new FakeElement("body"),
    getElementById: (id) => elements[id] || (elements[id] = new FakeElement("div", id)),
    createElement: (tag) => new FakeElement(tag),
    querySelectorAll: () => []
  };
  const localStorage = {
    getItem: (k) => { if (opts.stored instanceof Error) throw opts.stored; return k in store ? store[k] : null; },
    setItem: (k, v) => { if (opts.stored instanceof Error) throw opts.stored; store[k] = String(v); }
  };
  const context = vm.createContext({
    document, localStorage,
    navigator: { language: opts.language },
    location: { search: opts.search || "" },
    window: { addEventListener: () => {} },
    fetch: opts.fetch || (() => Promise.reject(new Error("no network in this test"))),
    URLSearchParams, setTimeout: () => 0, alert: () => {}, console, Blob, TextEncoder
  });
  vm.runInContext(pack, context, { filename: "index.html#pack" });
  vm.runInContext(script, context, { filename: "index.html#script" });
  return {
    html, elements, store,
    run: (code) => vm.runInContext(code, context)
  };
}

module.exports = { readPage, pageScripts, loadPage };
