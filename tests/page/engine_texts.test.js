// Every text the engine can put into a note or a failure message is shown
// in each of the page's languages, keeping its names and numbers. The texts
// come from the engine's sources, so a text added later without its
// translation fails here.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./page_script.js");
const { engineTexts, literals } = require("./engine_texts.js");

const CODES = ["zh-TW", "en", "ja", "ko", "de", "fr", "es", "it", "pt"];
// Languages whose text holds no Chinese character once translated.
const NO_HAN = new Set(["en", "ko", "de", "fr", "es", "it", "pt"]);
const HAN = /[\u4e00-\u9fff]/;
const SPEC = /%[-+ #0]*(\d+|\*)?(\.(\d+|\*))?(hh|h|ll|l|z|j|t)?[diouxXeEfgGcs]/g;

// Texts the engine builds from pieces, with lines as it writes them.
const COMPOSED = {
  "%s %s，超过 %s 的上限，%s": ["内嵌压缩包 1.2 GB，超过 1 GiB 的上限，未打开", "条目 3.5 GB，超过 1 GiB 的上限，未读取"],
  "%s解压后超过 %s 的上限，%s": ["内嵌压缩包解压后超过 1 GiB 的上限，未打开", "条目解压后超过 1 GiB 的上限，未读取"],
  "文件 %s，超过 %s 的上限，未读取": ["f3.dcm：文件 1.1 GB，超过 1 GiB 的上限，未读取"],
  "Deflated 数据集解压后超过 %s 的上限，未处理": ["f3.dcm：Deflated 数据集解压后超过 1 GiB 的上限，未处理"],
  "层间距不均匀（%s–%s mm），按 %s mm 写入\n": ["层间距不均匀（1.25–3.5 mm），按 1.25 mm 写入"],
  "结果 %s MB，超过目标 %s MB": ["结果 10.2 MB，超过目标 8 MB", "结果 31.5 MB，超过目标 30.5 MB"],
  "多帧文件已拆成 %u 层（%s）": ["f3.dcm：多帧文件已拆成 12 层（几何取自功能组）",
    "f3.dcm：多帧文件已拆成 12 层（几何由顶层位置推算）"],
  "第 ": ["f3.dcm：第 2 帧：不支持的位深：12 位"],
  " 帧：": ["f3.dcm：第 2 帧：取帧失败"],
  "%s，%s：%s": ["磁盘空间不足，输出 ZIP 未改动：/tmp/o.zip", "超出文件大小限制，输出 ZIP 未改动：/tmp/o.zip"]
};
// Pieces that appear only inside the lines of COMPOSED.
const PIECES = ["内嵌压缩包", "条目", "未打开", "未读取", "几何取自功能组", "几何由顶层位置推算",
  "磁盘空间不足", "超出文件大小限制", "输出 ZIP 未改动"];
// Texts no line can hold, and why.
const NEVER_SHOWN = {
  "%llu 字节": "a size or limit under 1 KiB, which no size limit of the engine has",
  "输出 ZIP 未写完": "only the command line writes its result straight into a pipe or device",
  "读取输出的程序已退出": "only the command line has a pipe as its output",
  "输入文件不存在：": "only the command line names its input; the service's is the upload it stored"
};

// A line as the engine writes it from the text: a leading "%s：" is a
// file's name, every other value a sample. values: what must stay.
function sample(text) {
  let k = 0;
  const values = [];
  const named = text.startsWith("%s：");
  const body = (named ? text.slice(3) : text).replace(SPEC, (spec) => {
    k++;
    let v;
    if (/[xX]$/.test(spec)) v = (0x0A00 + k).toString(16).toUpperCase().padStart(4, "0");
    else if (/s$/.test(spec)) v = "Q" + k + "v";
    else v = String(10 + k);
    values.push(v);
    return v;
  });
  return { named, body, values };
}

test("the text collector joins adjacent literals and leaves comments out", () => {
  assert.deepEqual(literals('f("a" "b", \'"\'); // "c"\n/* "d" */ g("e\\n")'), ["ab", "e\n"]);
});

test("every engine note and failure text is shown in each language with its values", () => {
  const page = loadPage({ language: "en" });
  const tr = (code, line) => page.run(`lang = ${JSON.stringify(code)}; localizeNotes(${JSON.stringify(line)})`);
  const texts = engineTexts();
  assert.ok(texts.length > 50, "the engine's texts were found");
  const problems = [];
  const check = (origin, line, values) => {
    for (const code of CODES) {
      const out = tr(code, line);
      const lost = values.filter((v) => !out.includes(v));
      if (out === line || lost.length || (NO_HAN.has(code) && HAN.test(out))) {
        problems.push(`${code}: ${origin}\n    line: ${line}\n    shown: ${out}` +
          (lost.length ? `\n    lost: ${lost.join(", ")}` : ""));
      }
    }
  };
  for (const { text, file } of texts) {
    const origin = `"${text}" (${file})`;
    if (PIECES.includes(text) || text in NEVER_SHOWN) continue;
    if (text in COMPOSED) {
      for (const line of COMPOSED[text]) check(origin, line, line.match(/\d+(\.\d+)?|f3\.dcm/g) || []);
      continue;
    }
    const { named, body, values } = sample(text);
    // A reason may stand alone (a job's failure) or after a file's name.
    if (named) check(origin, "f3.dcm：" + body, ["f3.dcm", ...values]);
    else {
      check(origin, body, values);
      check(origin, "f9.dcm：" + body, ["f9.dcm", ...values]);
    }
  }
  assert.deepEqual(problems, [], "\n" + problems.length + " engine text(s) not shown in the page's language. " +
    "Give each its row in the page's tables (index.html: I18N in all ten languages, and ENGINE_MESSAGE_KEYS " +
    "or another engine table), or, when it is only a piece of another text, list it in COMPOSED or PIECES " +
    "of tests/page/engine_texts.test.js:\n  " + problems.join("\n  "));
  const known = new Set(texts.map((x) => x.text));
  for (const piece of PIECES) {
    assert.ok(known.has(piece), `${piece} is no longer an engine text`);
    assert.ok(Object.values(COMPOSED).flat().some((line) => line.includes(piece)), `${piece} is in no composed line`);
  }
});
