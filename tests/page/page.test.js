// Unit checks of the embedded page: the language pack and the script's
// text handling (note translation, language detection, progress, start
// target, diagnostics).
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { readPage, pageScripts, loadPage } = require("./page_script.js");

const KEYS = ("brand tagline badge forumBtn forumText forumLink step1t step1d step2t step2d step3t step3d " +
  "dropTitle dropSub readyTail canStart repairT repairTag repair1 repair2 repair3 repair4 shareT shareTag " +
  "share1 share2 share3 share4 sizeLabel sizeHint sizeBad manualLabel factorPre factorPost stridePre stridePost start " +
  "again waiting uploading processing done failed failHint rInput rOutput rWritten rDicom rFormat rElapsed " +
  "rSlices rFactor rStride rFailed notesLabel download copyDiag copied copyFail hFormats thInput thNote " +
  "thSyntax thAction fmtZip fmt7z fmtFolder fmtNested synRaw synJpeg synJls synRle synDeflated synJ2k " +
  "synUnsupported hPrivacy privKeepT privKeep1 privKeep2 privKeep3 privKeep4 privDropT privDrop1 privDrop2 " +
  "privDrop3 privDrop4 privFoot hFaq faqQ1 faqA1 faqQ2 faqA2 faqQ3 faqA3 faqQ4 faqA4 footer langLabel " +
  "noteMissingRows noteUnsupportedSyntax noteMultiFrame noteMultiFrameSplit rExpanded noteBigEndian noteBurnedIn " +
  "noteSyntaxUid noteBigEndianRare noteMultiFrameSkipped noteMultiFrameSplitHow noteGeometryGroups " +
  "noteGeometryPositions noteMultiFrameWord noteMfColour noteMfImplicit noteMfBigEndian noteMfNoRows " +
  "noteMfBits noteZeroFilled noteShortPixelsTaken noteTailDropped noteIconRemoved noteNestedDeflated noteZipWrite " +
  "noteSplitFailed noteEncapFailed noteFrameFetch noteDirLink noteNotRegular noteOutOfMemory " +
  "noteNotDicom noteNoPixelData notePixelDataShort notePixelsCut notePixelsCutOver notePixelsNotEncap " +
  "noteEncapNoFragments noteEncapNonItem noteEncapUnknownItem noteItemLength noteEncapItemLength " +
  "noteSeqDepth noteSeqUnclosed noteSeqNonItem noteItemPastEnd noteItemDepth noteItemUnclosed " +
  "noteItemUnknown noteNestedItemLength noteElementHeader noteElementPastEnd noteElementLength " +
  "noteItemOverParent noteMetaUndefined noteSkipUndefinedFailed noteDeflatedStart noteDeflatedBomb " +
  "noteDeflatedFailed noteBombAt noteFrameTooLarge noteDecodeFailed notePrecisionNoBits " +
  "notePrecisionHigh notePrecision noteRleHeader noteRleSegments noteRleSegmentsBits noteRleOffset " +
  "noteMfSyntax noteFrameIndex noteMfTooManyElements noteMfPerFrame noteMfPerFrameCount " +
  "noteMfPixelShort noteOffsetTable noteMfMarkers noteMfNoTable noteMfNotSplittable noteMfShared " +
  "noteMfTooManyFrames noteWhitelistValue noteBitDepth noteMaxDownsample noteUnpackFailed " +
  "noteEntryShort noteEntryEncrypted failLibarchive failFolderOpen failTooManySlices failSameFile " +
  "failOverwriteInput failCreateZip failShareArchive failFinishZip failDiskFull failReserve " +
  "failProcessing diagFile tokenMissing tokenRefused rSkippedColor rSkippedMultiFrame rSkippedSyntax " +
  "folderNoAccess lostService fmtFolderName fmtNestedName synBigEndianName synMultiFrameName synMultiFrame " +
  "donePartial causeEncrypted causeIncomplete causeSplit causeExpansion causeZeroFilled causeFrameFailed busy noteEncrypted noteIncomplete " +
  "noteBomb noteDamagedPixels noteOpenFailed noteNestedOpenFailed noteNestedTried noteReadFailed failNoDicom " +
  "failSeriesUnreadable failNoGreyscale noteUnevenSpacing noteSlicesLeftOut noteOverTarget noteNestedTooLarge noteEntryTooLarge " +
  "noteFileTooLarge noteNestedOverLimit noteEntryOverLimit noteDeflatedOverLimit noteHalted " +
  "notePackageSpent noteProgressive failInputNotFile failExpansion " +
  "failOutFileLimit " +
  "noteFrameSplitFailed noteFrame noteDamagedUnclosed noteDamagedRleOverrun noteDamagedRleCut noteDamagedRleShort " +
  "noteUnclosedWhole rSkippedNonImage busyWith nameTooLong jobReplaced").split(" ");

// The keys whose texts carry values, with the names each holds once; the
// others hold those of their Chinese text, which is the engine's wording.
const PLACEHOLDERS = {
  noteMultiFrameSplit: ["n"],
  failNoDicom: ["entries", "dicom", "skipped", "failed", "nested"],
  failSeriesUnreadable: ["n", "reason"],
  noteUnevenSpacing: ["min", "max", "d"],
  noteSlicesLeftOut: ["n"],
  noteOverTarget: ["result", "target"],
  noteNestedTooLarge: ["size", "limit"],
  noteEntryTooLarge: ["size", "limit"],
  noteFileTooLarge: ["size", "limit"],
  noteNestedOverLimit: ["limit"],
  noteEntryOverLimit: ["limit"],
  noteDeflatedOverLimit: ["limit"],
  noteFrameSplitFailed: ["n"],
  noteFrame: ["n"],
  noteDamagedRleShort: ["got", "want"],
  failOutFileLimit: ["path"]
};

const CODES = ["zh", "zh-TW", "en", "ja", "ko", "de", "fr", "es", "it", "pt"];

// The texts both reference languages must carry byte for byte: [key, zh, en].
const FIXED = [
  ["brand", "NUVIQ 影像处理", "NUVIQ Image Utility"],
  ["dropTitle", "把压缩包拖到这里", "Drop the archive here"],
  ["dropSub", "支持 ZIP / RAR / 7z / tar.gz，或解压后的文件夹", "ZIP / RAR / 7z / tar.gz, or an unzipped folder"],
  ["readyTail", "已就绪", "ready"],
  ["repairT", "修复导入", "Repair import"],
  ["repairTag", "无损", "Lossless"],
  ["shareT", "分享 / 演示包", "Share / demo package"],
  ["shareTag", "去隐私", "Privacy-safe"],
  ["sizeLabel", "目标体积", "Target size"],
  ["sizeHint", "（1~200，程序会尽量贴近）", "(1–200; we get as close as we can)"],
  ["sizeBad", "请填写 1~200 之间的数字", "Enter a number from 1 to 200"],
  ["manualLabel", "手动指定降采样（忽略目标体积）", "Set downsampling manually (ignores target size)"],
  ["factorPre", "降采样", "Downsample"],
  ["factorPost", "倍", "×"],
  ["stridePre", "每", "Keep 1 of every"],
  ["stridePost", "层取 1 层", "slices"],
  ["start", "开始处理", "Start"],
  ["again", "再处理一个", "Process another"],
  ["waiting", "等待文件", "Waiting for a file"],
  ["canStart", "可以开始处理了", "Ready to start"],
  ["uploading", "正在上传到本地服务…", "Sending to the local service…"],
  ["processing", "处理中…", "Processing…"],
  ["done", "完成", "Done"],
  ["failed", "失败", "Failed"],
  ["failHint", "如果是文件打不开，先确认压缩包没有加密、不是分卷；仍不行请到 NUVIQ 论坛反馈。",
    "If a file won't open, check that the archive is not encrypted or split; if it still fails, report it on the NUVIQ forum."],
  ["rInput", "输入", "Input"],
  ["rOutput", "输出", "Output"],
  ["rWritten", "写入文件", "Files written"],
  ["rDicom", "识别 DICOM", "DICOM found"],
  ["rExpanded", "多帧拆出的层数", "Slices split from multi-frame"],
  ["rFormat", "识别格式", "Detected format"],
  ["rElapsed", "耗时", "Elapsed"],
  ["rSlices", "原始层数", "Source slices"],
  ["rFactor", "降采样", "Downsampling"],
  ["rStride", "抽层", "Slice stride"],
  ["rFailed", "失败文件", "Failed files"],
  ["notesLabel", "明细", "Details"],
  ["download", "下载结果 ZIP", "Download result ZIP"],
  ["copyDiag", "复制诊断信息", "Copy diagnostics"],
  ["copied", "诊断信息已复制，可粘贴到论坛帖子", "Diagnostics copied — paste them into your forum post"],
  ["copyFail", "复制失败，请再试一次；不要截图结果卡片发到论坛，明细里有文件名",
    "Copy failed; please try again. Do not post a screenshot of the result card: its details show file names"],
  ["noteMissingRows", "缺少 Rows / Columns", "missing Rows / Columns"],
  ["noteUnsupportedSyntax", "不支持的传输语法", "unsupported transfer syntax"],
  ["noteMultiFrame", "多帧文件已跳过", "multi-frame file skipped"],
  ["noteMultiFrameSplit", "多帧文件已拆成 {n} 层", "multi-frame file split into {n} slices"],
  ["noteBigEndian", "Big Endian 暂不支持", "Big Endian not supported yet"],
  ["noteBurnedIn", "(0028,0301) 烧录注释为 YES：像素中可能带有患者信息，分享前请检查",
    "(0028,0301) Burned In Annotation is YES: the pixels may show patient information; check before sharing"],
  ["langLabel", "语言", "Language"],
  ["busy", "本地服务正在处理另一个包，请等它完成后再开始。",
    "The local service is busy with another package. Wait until it is done, then start again."],
  ["donePartial", "完成，但结果只包含压缩包的一部分", "Done — the result holds only part of the package"],
  ["causeIncomplete", "压缩包不完整（可能是下载中断），结果只包含能读出的部分。请取得完整的压缩包后再重新处理。",
    "The archive is incomplete (the download was probably cut short): the result holds only the part that could be read. Get the whole package, then process it again."],
  // The engine's own words, which the Chinese page shows as they are.
  ["noteEncrypted", "压缩包已加密，请先解密后再处理", "the archive is encrypted; decrypt it first, then process it"],
  ["noteIncomplete", "压缩包不完整：这是分卷压缩包的其中一卷或没有传完整，请先把全部分卷合并成一个压缩包再处理",
    "the archive is incomplete: it is one volume of a split archive or was not transferred completely; join all volumes into one archive first, then process it"],
  ["failNoDicom", "没有可处理的 DICOM 图像（条目 {entries} 个，其中 DICOM {dicom} 个；跳过 {skipped} 个，失败 {failed} 个，嵌套过深未打开 {nested} 个）",
    "No DICOM image that can be processed ({entries} entries, {dicom} of them DICOM; {skipped} skipped, {failed} failed, {nested} nested archives too deep to open)"],
  ["failSeriesUnreadable", "所选序列的 {n} 层都无法读取：{reason}", "None of the {n} slices of the chosen series could be read: {reason}"],
  ["failNoGreyscale", "压缩包里没有可用的灰度 DICOM", "The archive holds no usable greyscale DICOM"],
  ["noteUnevenSpacing", "层间距不均匀（{min}–{max} mm），按 {d} mm 写入", "Uneven slice spacing ({min}–{max} mm); written as {d} mm"],
  ["noteSlicesLeftOut", "序列里有 {n} 层方向不同或位置重复，未写入",
    "{n} slices of the series have another orientation or a repeated position and were left out"],
  ["noteOverTarget", "结果 {result} MB，超过目标 {target} MB", "Result {result} MB, over the {target} MB target"],
  ["noteDamagedPixels", "像素数据被截断或损坏", "pixel data cut short or damaged"],
  ["noteNestedTooLarge", "内嵌压缩包 {size}，超过 {limit} 的上限，未打开", "nested archive of {size}, over the {limit} limit; not opened"],
  ["noteEntryTooLarge", "条目 {size}，超过 {limit} 的上限，未读取", "entry of {size}, over the {limit} limit; not read"],
  ["noteFileTooLarge", "文件 {size}，超过 {limit} 的上限，未读取", "file of {size}, over the {limit} limit; not read"],
  ["noteNestedOverLimit", "内嵌压缩包解压后超过 {limit} 的上限，未打开",
    "nested archive unpacks to more than the {limit} limit; not opened"],
  ["noteEntryOverLimit", "条目解压后超过 {limit} 的上限，未读取", "entry unpacks to more than the {limit} limit; not read"],
  ["noteDeflatedOverLimit", "Deflated 数据集解压后超过 {limit} 的上限，未处理",
    "Deflated data set inflates to more than the {limit} limit; not processed"],
  ["noteHalted", "压缩包其余部分未读取：要跳过的条目解压后超出上限（疑似压缩炸弹或条目过大）",
    "the rest of the archive was not read: an entry to be stepped over unpacks to more than the limit " +
    "(possibly a compression bomb or an oversized entry)"],
  ["failExpansion", "压缩包里的内容解压后超出上限（疑似压缩炸弹或过大），已停止读取",
    "Content of the archive grew beyond the limit when unpacked (possibly a compression bomb, or too large); reading was stopped"],
  ["noteFrameSplitFailed", "多帧拆分失败（第 {n} 帧）", "multi-frame split failed (frame {n})"],
  ["noteFrame", "第 {n} 帧", "frame {n}"],
  ["noteDamagedUnclosed", "封装数据缺少结束符", "the encapsulated data has no end marker"],
  ["noteDamagedRleOverrun", "RLE 段的数据超出图像大小", "an RLE segment holds more data than the image"],
  ["noteDamagedRleCut", "RLE 段被截断", "an RLE segment is cut short"],
  ["noteDamagedRleShort", "RLE 解出的字节数不足（{got}/{want}）", "RLE decoding gave too few bytes ({got}/{want})"],
  ["rSkippedNonImage", "跳过非图像", "Skipped (not an image)"],
  ["causeZeroFilled", "有图像的像素数据不完整，缺少的部分已补零：这些图像不是原图的全部。请取得完整的文件后再重新处理。",
    "The pixel data of some images is incomplete: the missing part was filled with zeros, so these images are not whole. Get the complete files, then process them again."],
  ["noteUnclosedWhole", "封装数据缺少结束符，但最后一个碎片的编码流在文件末尾结束、解码无误，已写出",
    "the encapsulated data has no end marker, but its last fragment's coded stream ends at the end of the file and decodes cleanly; written"],
  ["causeFrameFailed", "有多帧文件的个别帧已损坏，未写入：结果不包含这些帧，该文件的其余帧已写出。",
    "Some frames of a multi-frame file are damaged and were not written: the result lacks those frames; the file's other frames were written."],
  ["noteShortPixelsTaken", "像素数据长度比图像少 {n} 字节，已取其后紧接的字节补足",
    "pixel data {n} bytes shorter than the image: completed with the bytes right after it"],
  ["failOutFileLimit", "超出文件大小限制，输出 ZIP 未改动：{path}",
    "File size limit exceeded; the output ZIP was left unchanged: {path}"],
  ["notePackageSpent", "整个压缩包解压后已超过压缩数据的 {ratio} 倍，疑似压缩炸弹，其余内容未读取",
    "the whole archive has unpacked to more than {ratio} times its compressed data (possibly a compression bomb); the rest was not read"],
  ["noteProgressive", "JPEG 是渐进式编码，与传输语法不符，已按实际编码解码",
    "the JPEG is progressive, which does not match the transfer syntax; decoded as it is coded"],
  ["failInputNotFile", "输入不是普通文件或文件夹（管道、设备），请先存成文件",
    "the input is neither a file nor a folder (a pipe or a device); save it as a file first"],
  ["footer", "NUVIQ · 本地处理，不上传任何影像数据 · v1.1.0", "NUVIQ · local processing, no image data uploaded · v1.1.0"]
];

// Values of the page copied into this realm, so deepEqual compares plain data.
const grab = (page, expr) => JSON.parse(page.run(`JSON.stringify(${expr})`));

const PRODUCT_KEYS = ["brand", "forumText", "step3d", "failHint", "faqA1", "footer"];

test("language pack: codes, names and the same keys in every table", () => {
  const page = loadPage({ language: "en" });
  assert.deepEqual(grab(page, "SUPPORTED"), CODES);
  const names = grab(page, "LANG_NAMES");
  assert.deepEqual(names, { "zh": "简体中文", "zh-TW": "繁體中文", "en": "English", "ja": "日本語", "ko": "한국어",
    "de": "Deutsch", "fr": "Français", "es": "Español", "it": "Italiano", "pt": "Português" });
  const tables = grab(page, "I18N");
  assert.deepEqual(Object.keys(tables), CODES);
  assert.equal(KEYS.length, 254);
  for (const code of CODES) {
    assert.deepEqual(Object.keys(tables[code]), KEYS, `key order of ${code}`);
    for (const key of KEYS) {
      const v = tables[code][key];
      assert.equal(typeof v, "string", `${code}.${key}`);
      assert.ok(v.trim().length > 0, `${code}.${key} is empty`);
      assert.equal(v, v.trim(), `${code}.${key} has outer blanks`);
      const names = PLACEHOLDERS[key] || [...tables.zh[key].matchAll(/\{(\w+)\}/g)].map((m) => m[1]);
      let rest = v;
      for (const name of names) {
        assert.equal(v.split(`{${name}}`).length, 2, `${code}.${key} must hold {${name}} once`);
        rest = rest.replace(`{${name}}`, "");
      }
      assert.ok(!/[{}]/.test(rest), `${code}.${key} carries another placeholder`);
    }
    for (const key of PRODUCT_KEYS) assert.ok(tables[code][key].includes("NUVIQ"), `${code}.${key} lacks NUVIQ`);
    assert.ok(tables[code].footer.endsWith("v1.1.0"), `${code}.footer version`);
    assert.ok(tables[code].forumLink.includes("→"), `${code}.forumLink arrow`);
    // The stride row counts kept slices; it must not read as the physical slice spacing.
    assert.ok(!tables[code].privKeep4.includes(tables[code].rStride), `${code}.rStride reads as slice spacing`);
  }
});

test("language pack: reference texts of zh and en", () => {
  const tables = grab(loadPage({ language: "en" }), "I18N");
  for (const [key, zh, en] of FIXED) {
    assert.equal(tables.zh[key], zh, `zh.${key}`);
    assert.equal(tables.en[key], en, `en.${key}`);
  }
});

test("markup: keyed elements start empty and name known keys", () => {
  const html = readPage();
  const keyed = /<(\w+)[^>]*\sdata-i18n(?:-aria)?="([^"]+)"[^>]*>([^<]*)/g;
  const used = new Set();
  let m;
  while ((m = keyed.exec(html)) !== null) {
    used.add(m[2]);
    assert.ok(KEYS.includes(m[2]), `unknown key ${m[2]}`);
    if (m[1] !== "select") assert.equal(m[3], "", `element with ${m[2]} is not empty`);
  }
  assert.match(html, /<title>NUVIQ<\/title>/);
  assert.match(html, /<html lang="zh-CN">/);
  // The file picker offers every suffix the program takes for an archive.
  const accept = /<input id="file"[^>]* accept="([^"]*)"/.exec(html)[1].split(",");
  for (const source of ["engine/archive/archive_reader.cpp", "service/server_name.cpp"]) {
    const text = require("node:fs").readFileSync(require("node:path").join(__dirname, "../../src", source), "utf8");
    const list = /kArchiveSuffixes\[\] = \{([^}]*)\}/.exec(text)[1];
    for (const [, suffix] of list.matchAll(/"([^"]+)"/g)) {
      assert.ok(accept.includes(suffix), `${suffix} (${source}) missing from the picker's accept list`);
    }
  }
  for (const suffix of [".bz2", ".tgz", ".tbz2", ".txz"]) assert.ok(accept.includes(suffix), suffix);
  for (const id of ["factor", "stride"]) {
    const sel = new RegExp(`<select id="${id}">([\\s\\S]*?)</select>`).exec(html)[1];
    const values = [...sel.matchAll(/<option value="(\d+)"/g)].map((x) => x[1]);
    assert.deepEqual(values, ["1", "2", "3", "4", "5", "6", "8"], id);
  }
  const [pack, script] = pageScripts(html);
  for (const x of script.matchAll(/"(\w+)"/g)) used.add(x[1]);
  assert.deepEqual(KEYS.filter((k) => !used.has(k)), [], "keys neither in the markup nor used by the script");
  assert.ok(pack.trimStart().startsWith("// NUVIQ 影像处理 · UI 语言包（10 种）\n// "));
  // Server and job texts must only ever reach the page as text.
  assert.ok(!/innerHTML|outerHTML|insertAdjacentHTML|document\.write/.test(script));
});

const INCOMPLETE_EN = "the archive is incomplete: it is one volume of a split archive or was not transferred " +
  "completely; join all volumes into one archive first, then process it";
const BOMB_EN = "unpacking stopped: it grows to far more than its compressed size (possibly a compression bomb)";
const HALTED = "压缩包其余部分未读取：要跳过的条目解压后超出上限（疑似压缩炸弹或条目过大）";
const HALTED_EN = "the rest of the archive was not read: an entry to be stepped over unpacks to more than the limit " +
  "(possibly a compression bomb or an oversized entry)";
const EXPANSION_FAILED = "压缩包里的内容解压后超出上限（疑似压缩炸弹或过大），已停止读取";
const DAMAGED_EN = "pixel data cut short or damaged: ";

test("formats table: every row label that is a word follows the language", () => {
  const html = readPage();
  for (const fixed of ["Folder", "Nested archive", "Multi-frame", "Big Endian"]) {
    assert.ok(!html.includes(`<td>${fixed}`), `${fixed} is fixed English text`);
  }
  const tables = grab(loadPage({ language: "en" }), "I18N");
  for (const code of CODES.filter((c) => c !== "en")) {
    for (const key of ["fmtFolderName", "fmtNestedName"]) assert.notEqual(tables[code][key], tables.en[key], `${code}.${key}`);
    assert.ok(tables[code].synBigEndianName.startsWith("Big Endian"), code);
  }
});

test("localizeNotes translates the known reasons line by line", () => {
  const page = loadPage({ language: "en" });
  const tr = (lang, text) => page.run(`lang = ${JSON.stringify(lang)}; localizeNotes(${JSON.stringify(text)})`);
  const unchanged = [
    "没有可处理的 DICOM 图像（条目 3 个）",
    "层间距不均匀（1.25–202.5 mm），按 1.25 mm 写入。",
    "b.dcm：jpeg: decode failed: Corrupt JPEG data",
    "no colon at all",
    ""
  ];
  // [input, expected in en]
  const cases = [
    ["a.dcm：缺少 Rows/Columns", "a.dcm：missing Rows / Columns"],
    ["MF：多帧文件已拆成 120 层（几何取自功能组）", "MF：multi-frame file split into 120 slices (geometry from the functional groups)"],
    ["多帧文件已拆成 3 层（几何由顶层位置推算）",
      "multi-frame file split into 3 slices (geometry worked out from the top-level positions)"],
    ["多帧文件已拆成 120 层（x）", "multi-frame file split into 120 slices (x)"],
    ["x.dcm：不支持的传输语法：1.2.840.10008.1.2.4.90", "x.dcm：unsupported transfer syntax: 1.2.840.10008.1.2.4.90"],
    // The engine's own words, each with its file, its values and its reason translated in turn.
    ["IM1：多帧文件已跳过：3 帧（彩色多帧）", "IM1：multi-frame file skipped: 3 frames (colour multi-frame)"],
    ["IM2：多帧文件已跳过：3 帧（隐式 VR 的多帧文件暂不支持）",
      "IM2：multi-frame file skipped: 3 frames (implicit VR multi-frame files are not supported yet)"],
    ["BE：Big Endian 暂不支持（极少见）", "BE：Big Endian not supported yet (very rare)"],
    ["不支持的传输语法：1.2.840.10008.1.2.4.90", "unsupported transfer syntax: 1.2.840.10008.1.2.4.90"],
    ["cut.dcm：像素数据不完整，缺少 62 字节，已补零", "cut.dcm：pixel data incomplete: 62 bytes missing, filled with zeros"],
    ["np.dcm：找不到 PixelData", "np.dcm：no PixelData found"],
    ["目标体积太小，已用最大降采样（16×，每 32 层取 1 层）",
      "target size too small: the strongest downsampling was used (16×, 1 slice in 32 kept)"],
    ["c.dcm：多帧拆分失败：封装数据里没有碎片", "c.dcm：multi-frame split failed: the encapsulated data holds no fragment"],
    ["c.dcm：多帧拆分失败（第 3 帧）：写入 ZIP 失败：case/000003.dcm",
      "c.dcm：multi-frame split failed (frame 3): could not add to the ZIP: case/000003.dcm"],
    ["c.dcm：第 2 帧：封装数据里没有碎片", "c.dcm：frame 2: the encapsulated data holds no fragment"],
    ["c.dcm：第 2 帧：未知的原因", "c.dcm：frame 2: 未知的原因"],
    ["MF：多帧拆分失败（第 2 帧）：JPEG 帧精度 8 位与 BitsAllocated 16、BitsStored 16、HighBit 15 不匹配",
      "MF：multi-frame split failed (frame 2): JPEG frame precision of 8 bits does not match BitsAllocated 16, " +
      "BitsStored 16, HighBit 15"],
    ["inner.zip：打不开内嵌压缩包：Unrecognized archive format", "inner.zip：cannot open the nested archive: Unrecognized archive format"],
    ["无法创建输出 ZIP：/tmp/out dir/r.zip", "cannot create the output ZIP: /tmp/out dir/r.zip"],
    ["处理失败", "processing failed"],
    ["m.dcm：多帧文件已跳过（无法拆分）", "m.dcm：multi-frame file skipped"],
    ["p.dcm：JPEG 是渐进式编码，与传输语法不符，已按实际编码解码",
      "p.dcm：the JPEG is progressive, which does not match the transfer syntax; decoded as it is coded"],
    ["be.dcm：Big Endian 暂不支持", "be.dcm：Big Endian not supported yet"],
    ["(0028,0301) 烧录注释为 YES：像素中可能带有患者信息，分享前请检查",
      "(0028,0301) Burned In Annotation is YES: the pixels may show patient information; check before sharing"],
    ["多帧文件已拆成 x 层", "多帧文件已拆成 x 层"],
    // Archive-level causes, alone and led by a nested archive's name.
    ["压缩包已加密，请先解密后再处理", "the archive is encrypted; decrypt it first, then process it"],
    ["inner.zip：压缩包已加密，请先解密后再处理", "inner.zip：the archive is encrypted; decrypt it first, then process it"],
    ["压缩包不完整：这是分卷压缩包的其中一卷或没有传完整，请先把全部分卷合并成一个压缩包再处理", INCOMPLETE_EN],
    ["pkg.z01：压缩包不完整：这是分卷压缩包的其中一卷或没有传完整，请先把全部分卷合并成一个压缩包再处理",
      "pkg.z01：" + INCOMPLETE_EN],
    ["打不开压缩包：压缩包不完整：这是分卷压缩包的其中一卷或没有传完整，请先把全部分卷合并成一个压缩包再处理",
      "cannot open the archive: " + INCOMPLETE_EN],
    ["打不开压缩包：Unrecognized archive format", "cannot open the archive: Unrecognized archive format"],
    ["内嵌压缩包打不开：打不开内嵌压缩包：压缩包不完整：这是分卷压缩包的其中一卷或没有传完整，请先把全部分卷合并成一个压缩包再处理",
      "cannot open the nested archive: " + INCOMPLETE_EN],
    ["内嵌压缩包打不开：inner.zip", "cannot open the nested archive: inner.zip"],
    ["读取失败：a.dcm", "could not read: a.dcm"],
    ["读取条目失败：压缩包已加密，请先解密后再处理", "could not read: the archive is encrypted; decrypt it first, then process it"],
    ["外层没有 DICOM，已尝试展开内嵌压缩包", "no DICOM in the outer archive; the archives inside it were opened"],
    // A stopped expansion keeps its sizes; one the page has no words for still reads as such.
    ["big.dcm：解压到 1073741824 字节时已超过压缩数据的 500 倍，疑似压缩炸弹，已停止读取",
      "big.dcm：unpacking stopped at 1073741824 bytes, over 500 times the compressed size (possibly a compression bomb)"],
    ["d.dcm：Deflated 数据集解压后超过压缩数据的 500 倍，疑似压缩炸弹，已停止解压",
      "d.dcm：Deflated data set inflates to more than 500 times its compressed size (possibly a compression bomb); inflating stopped"],
    ["解压到 1 字节时已超过压缩数据的 500 倍，疑似压缩炸弹，已停止读取",
      "unpacking stopped at 1 bytes, over 500 times the compressed size (possibly a compression bomb)"],
    ["big.dcm：解压时疑似压缩炸弹", "big.dcm：" + BOMB_EN],
    ["解压时疑似压缩炸弹", BOMB_EN],
    // Failures of a whole job.
    ["没有可处理的 DICOM 图像（条目 12 个，其中 DICOM 0 个；跳过 0 个，失败 0 个，嵌套过深未打开 2 个）",
      "No DICOM image that can be processed (12 entries, 0 of them DICOM; 0 skipped, 0 failed, 2 nested archives too deep to open)"],
    ["所选序列的 54 层都无法读取：不支持的传输语法：1.2.840.10008.1.2.4.90",
      "None of the 54 slices of the chosen series could be read: unsupported transfer syntax: 1.2.840.10008.1.2.4.90"],
    ["所选序列的 3 层都无法读取：像素数据被截断或损坏", "None of the 3 slices of the chosen series could be read: pixel data cut short or damaged"],
    ["所选序列的 3 层都无法读取：jpeg: bad huffman", "None of the 3 slices of the chosen series could be read: jpeg: bad huffman"],
    ["压缩包里没有可用的灰度 DICOM", "The archive holds no usable greyscale DICOM"],
    // Share notes and damaged pixel data.
    ["层间距不均匀（1.25–202.5 mm），按 1.25 mm 写入", "Uneven slice spacing (1.25–202.5 mm); written as 1.25 mm"],
    ["序列里有 32 层方向不同或位置重复，未写入",
      "32 slices of the series have another orientation or a repeated position and were left out"],
    ["结果 10.2 MB，超过目标 8 MB", "Result 10.2 MB, over the 8 MB target"],
    ["结果 0.9 MB，超过目标 0.78 MB", "Result 0.9 MB, over the 0.78 MB target"],
    ["r.dcm：像素数据被截断或损坏：RLE 段越界", "r.dcm：pixel data cut short or damaged"],
    ["u.dcm：像素数据被截断或损坏：封装数据缺少结束符", "u.dcm：" + DAMAGED_EN + "the encapsulated data has no end marker"],
    ["w.dcm：封装数据缺少结束符，但最后一个碎片的编码流在文件末尾结束、解码无误，已写出",
      "w.dcm：the encapsulated data has no end marker, but its last fragment's coded stream ends at the end of the file and decodes cleanly; written"],
    ["m.dcm：多帧拆分失败（第 3 帧）：像素数据被截断或损坏：RLE 段的数据超出图像大小",
      "m.dcm：multi-frame split failed (frame 3): " + DAMAGED_EN + "an RLE segment holds more data than the image"],
    ["m.dcm：第 12 帧：像素数据被截断或损坏：RLE 段被截断", "m.dcm：frame 12: " + DAMAGED_EN + "an RLE segment is cut short"],
    ["r.dcm：像素数据被截断或损坏：RLE 解出的字节数不足（100/4096）",
      "r.dcm：" + DAMAGED_EN + "RLE decoding gave too few bytes (100/4096)"],
    // The decoders' own words stay as they are.
    ["j.dcm：像素数据被截断或损坏：jpeg: decompress failed: Premature end of JPEG file",
      "j.dcm：" + DAMAGED_EN + "jpeg: decompress failed: Premature end of JPEG file"],
    ["l.dcm：第 1 帧：像素数据被截断或损坏：jpegls: decode failed: invalid encoded data",
      "l.dcm：frame 1: " + DAMAGED_EN + "jpegls: decode failed: invalid encoded data"],
    ["所选序列的 4 层都无法读取：像素数据被截断或损坏：RLE 段被截断",
      "None of the 4 slices of the chosen series could be read: " + DAMAGED_EN + "an RLE segment is cut short"],
    ["m.dcm：第 2 帧：解压到 1 字节时已超过压缩数据的 500 倍，疑似压缩炸弹，已停止读取",
      "m.dcm：frame 2: unpacking stopped at 1 bytes, over 500 times the compressed size (possibly a compression bomb)"],
    ["m.dcm：第 2 帧：解压时疑似压缩炸弹", "m.dcm：frame 2: " + BOMB_EN],
    // Size limits, a walk that stopped, and the job that failed by them.
    ["in.zip：内嵌压缩包 1.2 GB，超过 1 GiB 的上限，未打开", "in.zip：nested archive of 1.2 GB, over the 1 GiB limit; not opened"],
    ["a.dcm：条目 3.5 GB，超过 1 GiB 的上限，未读取", "a.dcm：entry of 3.5 GB, over the 1 GiB limit; not read"],
    ["CT/a.dcm：文件 1.1 GB，超过 1 GiB 的上限，未读取", "CT/a.dcm：file of 1.1 GB, over the 1 GiB limit; not read"],
    ["in.7z：内嵌压缩包解压后超过 1 GiB 的上限，未打开", "in.7z：nested archive unpacks to more than the 1 GiB limit; not opened"],
    ["a.dcm：条目解压后超过 1 GiB 的上限，未读取", "a.dcm：entry unpacks to more than the 1 GiB limit; not read"],
    ["d.dcm：Deflated 数据集解压后超过 1 GiB 的上限，未处理",
      "d.dcm：Deflated data set inflates to more than the 1 GiB limit; not processed"],
    [HALTED, HALTED_EN],
    ["in.zip：" + HALTED, "in.zip：" + HALTED_EN],
    ["读取条目失败：" + HALTED, "could not read: " + HALTED_EN],
    [EXPANSION_FAILED,
      "Content of the archive grew beyond the limit when unpacked (possibly a compression bomb, or too large); reading was stopped"],
    ...unchanged.map((u) => [u, u])
  ];
  for (const [input, expected] of cases) assert.equal(tr("en", input), expected, input);

  const all = cases.map((c) => c[0]).join("\n") + "\n";
  assert.equal(tr("zh", all), all);
  assert.equal(tr("en", all), cases.map((c) => c[1]).join("\n") + "\n");

  const tables = grab(page, "I18N");
  for (const code of ["zh-TW", "ja", "ko", "de", "fr", "es", "it", "pt"]) {
    assert.equal(tr(code, "a.dcm：缺少 Rows/Columns"), "a.dcm：" + tables[code].noteMissingRows);
    assert.equal(tr(code, "MF：多帧文件已拆成 7 层（几何取自功能组）"), "MF：" + tables[code].noteMultiFrameSplitHow
      .replace("{n}", "7").replace("{reason}", tables[code].noteGeometryGroups));
    // The burned-in warning is translated whole and keeps naming the attribute.
    const burned = tr(code, "(0028,0301) 烧录注释为 YES：像素中可能带有患者信息，分享前请检查");
    assert.equal(burned, tables[code].noteBurnedIn);
    assert.ok(burned.startsWith("(0028,0301) "), code);
    for (const u of unchanged) assert.equal(tr(code, u), u, `${code}: ${u}`);
    // Lines with values keep them, in every language.
    const T = tables[code];
    const lines = [
      ["没有可处理的 DICOM 图像（条目 12 个，其中 DICOM 9 个；跳过 1 个，失败 2 个，嵌套过深未打开 3 个）",
        T.failNoDicom.replace("{entries}", "12").replace("{dicom}", "9").replace("{skipped}", "1")
          .replace("{failed}", "2").replace("{nested}", "3")],
      ["所选序列的 54 层都无法读取：缺少 Rows/Columns",
        T.failSeriesUnreadable.replace("{n}", "54").replace("{reason}", T.noteMissingRows)],
      ["层间距不均匀（1–3 mm），按 2 mm 写入",
        T.noteUnevenSpacing.replace("{min}", "1").replace("{max}", "3").replace("{d}", "2")],
      ["序列里有 5 层方向不同或位置重复，未写入", T.noteSlicesLeftOut.replace("{n}", "5")],
      ["结果 22.9 MB，超过目标 20 MB", T.noteOverTarget.replace("{result}", "22.9").replace("{target}", "20")],
      ["x.zip：压缩包已加密，请先解密后再处理", "x.zip：" + T.noteEncrypted],
      // Size limits keep the size and the limit; a stopped walk and its failed job read whole.
      ["in.zip：内嵌压缩包 1.2 GB，超过 1 GiB 的上限，未打开",
        "in.zip：" + T.noteNestedTooLarge.replace("{size}", "1.2 GB").replace("{limit}", "1 GiB")],
      ["a.dcm：条目 3.5 GB，超过 1 GiB 的上限，未读取",
        "a.dcm：" + T.noteEntryTooLarge.replace("{size}", "3.5 GB").replace("{limit}", "1 GiB")],
      ["a.dcm：文件 1.1 GB，超过 1 GiB 的上限，未读取",
        "a.dcm：" + T.noteFileTooLarge.replace("{size}", "1.1 GB").replace("{limit}", "1 GiB")],
      ["in.7z：内嵌压缩包解压后超过 1 GiB 的上限，未打开", "in.7z：" + T.noteNestedOverLimit.replace("{limit}", "1 GiB")],
      ["a.dcm：条目解压后超过 1 GiB 的上限，未读取", "a.dcm：" + T.noteEntryOverLimit.replace("{limit}", "1 GiB")],
      ["d.dcm：Deflated 数据集解压后超过 1 GiB 的上限，未处理", "d.dcm：" + T.noteDeflatedOverLimit.replace("{limit}", "1 GiB")],
      [HALTED, T.noteHalted],
      ["in.zip：" + HALTED, "in.zip：" + T.noteHalted],
      [EXPANSION_FAILED, T.failExpansion],
      // A file after the package's share was spent names the package, in a frame too;
      // a nesting limit names itself; an input that is no file keeps its path.
      ["b.dcm：整个压缩包解压后已超过压缩数据的 500 倍，疑似压缩炸弹，其余内容未读取", "b.dcm：" + T.notePackageSpent.replace("{ratio}", "500")],
      ["m.dcm：第 4 帧：整个压缩包解压后已超过压缩数据的 500 倍，疑似压缩炸弹，其余内容未读取",
        "m.dcm：" + T.noteFrame.replace("{n}", "4") + ": " + T.notePackageSpent.replace("{ratio}", "500")],
      ["n.dcm：Item 嵌套超过 32 层", "n.dcm：" + T.noteItemDepth],
      ["n.dcm：序列嵌套超过 32 层", "n.dcm：" + T.noteSeqDepth],
      // A progressive JPEG frame decoded under a syntax that does not say so.
      ["p.dcm：JPEG 是渐进式编码，与传输语法不符，已按实际编码解码", "p.dcm：" + T.noteProgressive],
      ["输入不是普通文件或文件夹（管道、设备），请先存成文件：/tmp/fifo", T.failInputNotFile + ": /tmp/fifo"],
      // Damaged pixel data names what is wrong, and the frame where there is one.
      ["u.dcm：像素数据被截断或损坏：封装数据缺少结束符", "u.dcm：" + T.noteDamagedPixels + ": " + T.noteDamagedUnclosed],
      ["m.dcm：多帧拆分失败（第 3 帧）：像素数据被截断或损坏：RLE 段的数据超出图像大小",
        "m.dcm：" + T.noteFrameSplitFailed.replace("{n}", "3") + ": " + T.noteDamagedPixels + ": " + T.noteDamagedRleOverrun],
      ["m.dcm：第 12 帧：像素数据被截断或损坏：RLE 段被截断",
        "m.dcm：" + T.noteFrame.replace("{n}", "12") + ": " + T.noteDamagedPixels + ": " + T.noteDamagedRleCut],
      ["r.dcm：像素数据被截断或损坏：RLE 解出的字节数不足（100/4096）",
        "r.dcm：" + T.noteDamagedPixels + ": " + T.noteDamagedRleShort.replace("{got}", "100").replace("{want}", "4096")],
      ["j.dcm：像素数据被截断或损坏：jpeg: decompress failed: Premature end of JPEG file",
        "j.dcm：" + T.noteDamagedPixels + ": jpeg: decompress failed: Premature end of JPEG file"],
      ["打不开压缩包：压缩包不完整：这是分卷压缩包的其中一卷或没有传完整，请先把全部分卷合并成一个压缩包再处理",
        T.noteOpenFailed + ": " + T.noteIncomplete],
      // A result the disk or a file size limit could not take names its cause and keeps the path.
      ["磁盘空间不足，输出 ZIP 未改动：/tmp/nuviq-7-output-a1b2c3.zip",
        T.failDiskFull.replace("{path}", "/tmp/nuviq-7-output-a1b2c3.zip")],
      ["超出文件大小限制，输出 ZIP 未改动：/tmp/o：x.zip", T.failOutFileLimit.replace("{path}", "/tmp/o：x.zip")],
      ["输出 ZIP 收尾失败", T.failFinishZip]
    ];
    for (const [input, expected] of lines) {
      const got = tr(code, input);
      assert.equal(got, expected, `${code}: ${input}`);
      assert.ok(!/[{}]/.test(got), `${code}: ${got}`);
    }
  }
});

test("the result card and the status line name each cause", () => {
  const page = loadPage({ language: "en" });
  const tables = grab(page, "I18N");
  const status = page.elements.status;
  const warns = page.elements.warns;
  // [causes, warnings shown in order]
  const cases = [
    [[], []],
    [["incomplete"], ["causeIncomplete"]],
    [["expansion", "encrypted", "unknown"], ["causeEncrypted", "causeExpansion"]],
    [["split", "incomplete", "encrypted", "expansion"], ["causeEncrypted", "causeIncomplete", "causeSplit", "causeExpansion"]],
    [["zerofilled"], ["causeZeroFilled"]],
    [["zerofilled", "incomplete"], ["causeIncomplete", "causeZeroFilled"]],
    [["framefailed", "zerofilled"], ["causeZeroFilled", "causeFrameFailed"]]
  ];
  for (const code of ["en", "zh", "fr"]) {
    for (const [causes, keys] of cases) {
      page.run(`lang = ${JSON.stringify(code)}; lastJob = ${JSON.stringify({ mode: "repair", written: 270, causes })};
        statusKind = "done"; renderStatus(); renderResult(lastJob);`);
      const shown = status.children[0];
      assert.equal(shown.className, keys.length ? "partial" : "ok", `${code} ${causes}`);
      assert.equal(shown.textContent, tables[code][keys.length ? "donePartial" : "done"]);
      assert.deepEqual(warns.children.map((p) => p.textContent), keys.map((k) => tables[code][k]), `${code} ${causes}`);
      assert.equal(warns.classList.contains("hide"), keys.length === 0);
    }
  }
  // A status without the field (an older service) is a plain success.
  page.run(`lang = "en"; lastJob = { mode: "repair", written: 1 }; statusKind = "done"; renderStatus(); renderResult(lastJob);`);
  assert.equal(status.children[0].className, "ok");
  assert.ok(warns.classList.contains("hide"));
});

test("the download proposes the service's name for the result", () => {
  const page = loadPage({ language: "en" });
  const cases = [[{ result_name: "CT 2024-repaired.zip" }, "CT 2024-repaired.zip"],
    [{ result_name: "" }, "nuviq-result.zip"], [{}, "nuviq-result.zip"]];
  for (const [job, name] of cases) {
    page.run(`lastJob = ${JSON.stringify({ mode: "repair", written: 1, ...job })}; renderResult(lastJob)`);
    assert.equal(page.elements.dl.download, name);
    assert.equal(page.run("resultName(lastJob)"), name);
  }
});

test("the result card shows every skip count the report has, each only when it is not 0", () => {
  const page = loadPage({ language: "en" });
  const tables = grab(page, "I18N");
  const rows = () => page.elements.stats.children.map((row) => row.children.map((c) => c.textContent));
  for (const code of ["en", "ja", "zh"]) {
    const T = tables[code];
    page.run(`lang = ${JSON.stringify(code)}; renderResult({ mode: "repair", written: 3, skipped_color: 2,
      skipped_multiframe: 1, skipped_syntax: 5, skipped_nonimage: 0, failed: 1 })`);
    assert.deepEqual(rows().slice(3), [[T.rSkippedColor, "2"], [T.rSkippedMultiFrame, "1"], [T.rSkippedSyntax, "5"],
      [T.rFailed, "1"]]);
  }
});

test("the result card counts the DICOM files that are no image only when there are some", () => {
  const page = loadPage({ language: "en" });
  const tables = grab(page, "I18N");
  const rows = () => page.elements.stats.children.map((row) => row.children.map((c) => c.textContent));
  for (const code of ["en", "de", "zh"]) {
    const T = tables[code];
    page.run(`lang = ${JSON.stringify(code)}; renderResult({ mode: "repair", input_mb: 1, output_mb: 1, written: 3,
      dicom: 5, skipped_nonimage: 2, failed: 1 })`);
    assert.deepEqual(rows().map((r) => r[0]), [T.rInput, T.rOutput, T.rWritten, T.rDicom, T.rSkippedNonImage, T.rFailed]);
    assert.deepEqual(rows()[4], [T.rSkippedNonImage, "2"]);
    // None skipped, or a status from a service without the counter.
    for (const job of [{ skipped_nonimage: 0 }, {}]) {
      page.run(`renderResult(${JSON.stringify({ mode: "repair", written: 3, ...job })})`);
      assert.ok(!rows().some((r) => r[0] === T.rSkippedNonImage), code);
    }
  }
});

test("a failed job shows the archive hint only for an encrypted or split archive", () => {
  const page = loadPage({ language: "en" });
  const hint = grab(page, "I18N.en.failHint");
  // [status of the failed job, hint shown]
  const cases = [
    [{ message: "打不开压缩包：Unrecognized archive format" }, false],
    [{ message: "没有可处理的 DICOM 图像（条目 1 个，其中 DICOM 0 个；跳过 0 个，失败 0 个，嵌套过深未打开 0 个）" }, false],
    [{ message: "upload interrupted" }, false],
    [{ message: "压缩包已加密，请先解密后再处理" }, true],
    [{ message: "打不开压缩包：压缩包不完整：这是分卷压缩包的其中一卷或没有传完整，请先把全部分卷合并成一个压缩包再处理" }, true],
    [{ message: "读取条目失败：条目已加密，无法读取" }, true],
    [{ message: "x", causes: ["split"] }, true],
    [{ message: "x", causes: ["expansion"] }, false]
  ];
  for (const [job, shown] of cases) {
    page.run(`fail(${JSON.stringify(job.message)}, undefined, archiveHint(${JSON.stringify(job)}))`);
    const texts = page.elements.status.children.map((c) => c.textContent);
    assert.equal(texts[0], "Failed: " + page.run(`localizeNotes(${JSON.stringify(job.message)})`), job.message);
    assert.equal(texts.includes(hint), shown, job.message);
  }
});

test("a start refused as busy says so in the page's language, naming the other package", async () => {
  const idle = { state: "idle" };
  const running = (pkg) => ({ state: "running", job: 4, package: pkg });
  // [what the start request gets, the status before the upload, the status
  // after it, key of the text, the package it names]
  const cases = [
    [() => Promise.resolve({ ok: false, status: 409 }), idle, null, "busy", null],
    [() => Promise.resolve({ ok: false, status: 409 }), idle, running("big.zip"), "busyWith", "big.zip"],
    // The refusal reset on its way: the status tells that another job runs.
    [() => Promise.reject(new TypeError("Failed to fetch")), idle, { state: "running" }, "busy", null],
    [() => Promise.reject(new TypeError("Failed to fetch")), idle, running("王小明 CT.zip"), "busyWith", "王小明 CT.zip"],
    [() => Promise.reject(new TypeError("Failed to fetch")), { state: "done" }, { state: "error", message: "upload interrupted" },
      null, null],
    // The name is shown as text, whatever it holds.
    [() => Promise.resolve({ ok: false, status: 409 }), idle, running("<b>{name}</b>.zip"), "busyWith", "<b>{name}</b>.zip"]
  ];
  for (const code of ["en", "ja"]) {
    for (const [startAnswer, before, after, key, name] of cases) {
      let started = false;
      const fetch = (url) => {
        if (url.startsWith("/api/start")) { started = true; return startAnswer(); }
        const s = started ? after : before;
        return Promise.resolve({ ok: true, status: 200, json: () => Promise.resolve(s) });
      };
      const page = loadPage({ language: code, fetch, search: "?t=tok" });
      const tables = grab(page, "I18N");
      page.run("file = { name: 'a.zip', size: 1 }");
      await page.run("start()");
      const texts = page.elements.status.children.map((c) => c.textContent);
      const told = key ? tables[code][key].replace("{name}", name) : "upload interrupted";
      assert.equal(texts[0], tables[code].failed + ": " + told);
      assert.equal(texts.length, 1, "no archive hint");
      assert.ok(started, "the upload is sent, never held back silently");
      assert.equal(page.run("busy"), false);
      assert.equal(page.elements.go.disabled, false);
    }
  }
});

test("t falls back to English, then to the key", () => {
  const page = loadPage({ language: "de" });
  assert.equal(page.run("t('start')"), "Starten");
  assert.equal(page.run("lang = 'xx'; t('start')"), "Start");
  assert.equal(page.run("lang = 'de'; delete I18N.de.start; t('start')"), "Start");
  assert.equal(page.run("t('noSuchKey')"), "noSuchKey");
});

test("detectLang: stored choice first, then the browser language", () => {
  // [navigator.language, stored, expected]
  const cases = [
    ["zh-HK", null, "zh-TW"],
    ["zh-TW", null, "zh-TW"],
    ["zh-Hant", null, "zh-TW"],
    ["zh-CN", null, "zh"],
    ["zh", null, "zh"],
    ["en-US", null, "en"],
    ["en-GB", null, "en"],
    ["pt-BR", null, "pt"],
    ["ja", null, "ja"],
    ["ko-KR", null, "ko"],
    ["de-AT", null, "de"],
    ["fr-CA", null, "fr"],
    ["es-419", null, "es"],
    ["it-IT", null, "it"],
    ["nl-NL", null, "en"],
    [undefined, null, "en"],
    ["de-DE", "fr", "fr"],
    ["de-DE", "zh-TW", "zh-TW"],
    ["de-DE", "xx", "de"],
    ["de-DE", "ZH", "de"],
    ["ja-JP", new Error("storage denied"), "ja"]
  ];
  for (const [language, stored, expected] of cases) {
    const page = loadPage({ language, stored: stored === null ? undefined : stored });
    assert.equal(page.run("lang"), expected, `${language} / ${stored}`);
    if (!(stored instanceof Error)) assert.equal(page.store["nuviq-lang"], expected, "applied language is stored");
  }
});

test("progress percentage never reaches 100 while running", () => {
  const page = loadPage({ language: "en" });
  const cases = [[1, 3, 33], [999, 1000, 99], [1000, 1000, 99], [5, 0, 0], [5, undefined, 0], [0, 10, 0], [1, 200, 1]];
  for (const [done, total, pct] of cases) {
    assert.equal(page.run(`percentOf(${done}, ${total})`), pct, `${done}/${total}`);
  }
});

test("start target carries exactly the chosen options", () => {
  const page = loadPage({ language: "en", search: "?t=abc+/=" });
  page.run("file = { name: 'CT 病例&1.zip', size: 10 }");
  const tq = "t=" + encodeURIComponent("abc /=");
  assert.equal(page.run("mode = 'repair'; startTarget()"),
    "/api/start?mode=repair&name=" + encodeURIComponent("CT 病例&1.zip") + "&" + tq);
  page.elements.sizeNum.value = "";
  assert.equal(page.run("mode = 'share'; startTarget()").split(tq)[1], "&size=");
  page.elements.sizeNum.value = "500";
  assert.equal(page.run("startTarget()").split(tq)[1], "&size=500");
  page.elements.manual.checked = true;
  page.elements.factor.value = "4";
  page.elements.stride.value = "8";
  assert.equal(page.run("startTarget()").split(tq)[1], "&factor=4&stride=8");
  assert.equal(page.elements.dl.href, "/api/result?" + tq);
});

test("a size box without a number from 1 to 200 starts nothing and says so beside it", async () => {
  for (const code of ["zh", "de"]) {
    const starts = [];
    const fetch = (url) => {
      if (url.startsWith("/api/start")) starts.push(url);
      return Promise.resolve({ ok: false, status: 409 });
    };
    const page = loadPage({ language: code, fetch, search: "?t=tok" });
    const tables = grab(page, "I18N");
    const bad = page.elements.sizeBad;
    page.run("file = { name: 'a.zip', size: 1 }; mode = 'share'");
    for (const value of ["", "  ", "abc", "0", "-5", "0.5", "200.5", "500", "Infinity"]) {
      page.elements.sizeNum.value = value;
      await page.run("start()");
      assert.deepEqual(starts, [], `${code} "${value}" started a job`);
      assert.equal(bad.textContent, tables[code].sizeBad, `${code} "${value}"`);
      assert.equal(bad.classList.contains("hide"), false);
      assert.equal(page.run("busy"), false);
    }
    // The message follows the language.
    page.run("lang = 'en'; applyLang()");
    assert.equal(bad.textContent, tables.en.sizeBad);
    page.run(`lang = '${code}'; applyLang()`);
    // Typing in the box takes the message away.
    page.elements.sizeNum.handlers.input.forEach((fn) => fn());
    assert.equal(bad.classList.contains("hide"), true);
    for (const value of ["1", "7.5", "200"]) {
      page.run("busy = false");
      page.elements.sizeNum.value = value;
      await page.run("start()");
      assert.equal(starts.pop().split("&").pop(), "size=" + value, value);
      assert.equal(bad.classList.contains("hide"), true);
    }
    // A manual factor ignores the box; repair mode has none.
    page.elements.sizeNum.value = "";
    for (const setup of ["el.manual.checked = true", "el.manual.checked = false; mode = 'repair'"]) {
      page.run("busy = false; " + setup);
      await page.run("start()");
      assert.equal(starts.length, 1, setup);
      starts.pop();
    }
  }
});

test("diagnostics text fills in missing values", () => {
  const page = loadPage({ language: "en" });
  assert.equal(page.run("lastJob = null; diagText()"),
    "NUVIQ\nDetected format: -\nInput: 0.0 MB\nOutput: 0.0 MB\nFiles written: 0");
  assert.equal(page.run("lastJob = { mode: 'share', format: 'ZIP', input_mb: 12.34, output_mb: 3.05, written: 40 }; diagText()"),
    "NUVIQ\nDetected format: ZIP\nInput: 12.3 MB\nOutput: 3.0 MB\nFiles written: 40\n" +
    "Source slices: 0\nDownsampling: 1×\nSlice stride: 1");
  assert.equal(page.run("lastJob = { mode: 'repair', format: 'RAR5', input_mb: 1, output_mb: 2, written: 3, failed: 1, " +
    "notes: 'a.dcm：缺少 Rows/Columns\\n', note_records: [{ lead: '', file: 'a.dcm', text: '：缺少 Rows/Columns' }] }; " +
    "lang = 'en'; diagText()"),
    "NUVIQ\nDetected format: RAR5\nInput: 1.0 MB\nOutput: 2.0 MB\nFiles written: 3\nFailed files: 1\n" +
    "Details:\nfile 1：missing Rows / Columns\n");
});

test("diagnostics name no file, archive or path from the package, in every language", () => {
  const page = loadPage({ language: "en" });
  const tables = grab(page, "I18N");
  const names = ["Zhang_San_2.dcm", "张三 CT.dcm", "Li_Si.zip", "王五.7z", "IM0003"];
  // [lead, file, text] as the service gives each line; [text] names none.
  const records = [
    ["", "Zhang_San_2.dcm", "：缺少 Rows/Columns"],
    ["", "张三 CT.dcm", "：多帧文件已拆成 3 层（几何取自功能组）"],
    ["", "Zhang_San_2.dcm", "：像素数据不完整，缺少 62 字节，已补零"],
    ["", "Li_Si.zip", "：打不开内嵌压缩包：Unrecognized archive format"],
    ["", "王五.7z", "：压缩包已加密，请先解密后再处理"],
    ["读取失败：", "IM0003", ""],
    ["外层没有 DICOM，已尝试展开内嵌压缩包"],
    ["序列里有 5 层方向不同或位置重复，未写入"],
    ["", "张三 CT.dcm", "：某个新的原因"]
  ];
  const note_records = records.map((r) => r.length === 1 ? { text: r[0] } : { lead: r[0], file: r[1], text: r[2] });
  const notes = records.map((r) => r.join("")).join("\n") + "\n";
  for (const code of CODES) {
    const file = (n) => tables[code].diagFile.replace("{n}", n);
    const text = page.run(`lang = ${JSON.stringify(code)}; lastJob = ${JSON.stringify({ mode: "repair", written: 3,
      failed: 2, skipped_color: 4, skipped_multiframe: 1, notes, note_records })}; diagText()`);
    for (const name of names) assert.ok(!text.includes(name), `${code}: ${name} in\n${text}`);
    const details = text.split("\n").slice(text.split("\n").indexOf(tables[code].notesLabel + ":") + 1);
    // The same file keeps its number; the reasons, counts and sizes stay.
    assert.ok(details[0].startsWith(file(1) + "："), `${code}: ${details[0]}`);
    assert.ok(details[1].startsWith(file(2) + "：") && details[1].includes("3"), `${code}: ${details[1]}`);
    assert.ok(details[2].startsWith(file(1) + "：") && details[2].includes("62"), `${code}: ${details[2]}`);
    assert.ok(details[3].startsWith(file(3) + "："), `${code}: ${details[3]}`);
    assert.ok(details[4].startsWith(file(4) + "："), `${code}: ${details[4]}`);
    assert.ok(details[5].endsWith(file(5)), `${code}: ${details[5]}`);
    assert.ok(details[7].includes("5"), `${code}: ${details[7]}`);
    assert.equal(details[8], file(2) + "：某个新的原因");
    assert.ok(text.includes(tables[code].rSkippedColor + ": 4") && text.includes(tables[code].rSkippedMultiFrame + ": 1"));
  }
});

// Names are never looked for in the text: a name that holds the full-width
// colon, or reads like an engine text, goes whole; a line the service gives
// no record for (cut at the notes' limit, or one it cannot attribute) stays
// out; the failure text names the upload apart and loses that name too.
test("diagnostics take names only from the service's records", () => {
  const page = loadPage({ language: "en" });
  const tables = grab(page, "I18N");
  const names = ["患者：王五_CT.dcm", "多帧文件已拆成 3 层", "读取失败：张三", "36__张三丰_头颅CBCT_2024.d", "王五.zip",
    "李四.dcm"];
  const job = {
    state: "error", mode: "repair", written: 0, failed: 3,
    message: "打不开压缩包：Failed to open '王五.zip'",
    message_record: { lead: "打不开压缩包：Failed to open '", file: "王五.zip", text: "'" },
    notes: "患者：王五_CT.dcm：缺少 Rows/Columns\n多帧文件已拆成 3 层：封装解析失败\n读取失败：读取失败：张三\n" +
      "李四.dcm：Failed to open '李四.dcm'\n患者：王五_CT.dcm：取帧失败\n36__张三丰_头颅CBCT_2024.d",
    note_records: [
      { lead: "", file: "患者：王五_CT.dcm", text: "：缺少 Rows/Columns" },
      { lead: "", file: "多帧文件已拆成 3 层", text: "：封装解析失败" },
      { lead: "读取失败：", file: "读取失败：张三", text: "" },
      { lead: "", file: "患者：王五_CT.dcm", text: "：取帧失败" },
      { file: 7 }, null, "李四.dcm"
    ]
  };
  for (const code of CODES) {
    const file = (n) => tables[code].diagFile.replace("{n}", n);
    const text = page.run(`lang = ${JSON.stringify(code)}; lastJob = ${JSON.stringify(job)}; diagText()`);
    for (const name of names) assert.ok(!text.includes(name), `${code}: ${name} in\n${text}`);
    const lines = text.split("\n");
    const at = lines.indexOf(tables[code].notesLabel + ":");
    const failure = lines.find((l) => l.startsWith(tables[code].failed + ": "));
    assert.ok(failure && failure.includes(file(1)), `${code}: ${failure}`);
    assert.deepEqual(lines.slice(at + 1).map((l) => l.slice(0, file(1).length + 1)),
      [file(2) + "：", file(3) + "：", lines[at + 3].slice(0, file(1).length + 1), file(2) + "：", ""], code);
    assert.ok(lines[at + 3].endsWith(file(4)), `${code}: ${lines[at + 3]}`);
  }
  // A job that went well shows no failure line; no record, no details.
  const done = page.run(`lang = "en"; lastJob = ${JSON.stringify({ ...job, state: "done", note_records: [] })}; diagText()`);
  assert.ok(!done.includes("Failed:") && !done.includes("Details"), done);
});

test("forum and FAQ texts ask for the diagnostics and at most a share package", () => {
  const tables = grab(loadPage({ language: "en" }), "I18N");
  const SHARE = { "zh": "分享包", "zh-TW": "分享包", "en": "share package", "ja": "共有パッケージ", "ko": "공유 패키지",
    "de": "Teilen-Paket", "fr": "paquet de partage", "es": "paquete para compartir", "it": "pacchetto di condivisione",
    "pt": "pacote de compartilhamento" };
  for (const code of CODES) {
    for (const key of ["forumText", "faqA1"]) assert.ok(tables[code][key].includes(SHARE[code]), `${code}.${key}`);
  }
  assert.ok(!/post the result ZIP|screenshot the result card$/.test(tables.en.faqA1 + "\n" + tables.en.copyFail));
});

test("the FAQ tells that implicit VR multi-frame files are skipped, in every language", () => {
  const tables = grab(loadPage({ language: "en" }), "I18N");
  for (const code of CODES) assert.ok(tables[code].faqA3.includes("VR"), code);
});

test("folder ZIP: stored members with their paths, read back by libarchive, also as ZIP64", async () => {
  const { execFileSync } = require("node:child_process");
  const fs = require("node:fs");
  const os = require("node:os");
  const path = require("node:path");
  const page = loadPage({ language: "en" });
  const bytes = (n, seed) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 31 + seed) & 0xff));
  const members = [["CT/IMG0001.dcm", bytes(1000, 1)], ["CT/sub/空.dcm", bytes(0, 2)], ["CT/sub/b c.dcm", bytes(300, 3)]]
    .map(([p, data]) => ({ path: p, data, file: new File([data], path.basename(p), { lastModified: Date.UTC(2024, 0, 2) }) }));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nuviq-page-zip-"));
  try {
    // The default limit, and one so low that every member after the first and the first's size need ZIP64.
    for (const limit of [undefined, 64]) {
      const blob = await page.run("folderZip")({ name: "CT", size: 1300, members }, limit);
      const zip = path.join(dir, `folder-${limit}.zip`);
      fs.writeFileSync(zip, Buffer.from(await blob.arrayBuffer()));
      assert.equal(blob.type, "application/zip");
      const listed = execFileSync("bsdtar", ["-tf", zip], { encoding: "utf8" }).split("\n").filter(Boolean);
      assert.deepEqual(listed, members.map((m) => m.path), `names, limit ${limit}`);
      for (const m of members) {
        // bsdtar checks each member's CRC-32 while it extracts.
        const out = execFileSync("bsdtar", ["-xOf", zip, m.path]);
        assert.ok(out.equals(m.data), `${m.path}, limit ${limit}`);
      }
      const raw = fs.readFileSync(zip);
      assert.equal(raw.readUInt16LE(8), 0, "first member is stored");
      assert.equal(raw.includes(Buffer.from([0x50, 0x4b, 0x06, 0x06])), limit === 64, "ZIP64 end record");
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Lets the page's pending requests and their handlers run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

test("on load the page shows the job the service holds, as if it had started it", async () => {
  const statusOf = (s) => () => Promise.resolve({ ok: true, status: 200, json: () => Promise.resolve(s) });
  const done = { state: "done", mode: "share", written: 40, series_slices: 120, factor: 2, stride: 3,
    input_mb: 12, output_mb: 3, notes: "" };
  // [status at load, what the status line shows, result card shown]
  const cases = [
    [{ state: "idle" }, "waiting", false],
    [{ state: "running", done: 1, total: 4, elapsed: 7, format: "ZIP" }, "processing", false],
    [done, "done", true],
    [{ state: "error", message: "压缩包里没有可用的灰度 DICOM" }, "error", false]
  ];
  for (const [status, kind, card] of cases) {
    const requests = [];
    const fetch = (url) => { requests.push(url); return statusOf(status)(); };
    const page = loadPage({ language: "en", search: "?t=tok", fetch });
    for (let i = 0; i < 4; i++) await settle();
    const tables = grab(page, "I18N");
    assert.equal(requests[0], "/api/status?t=tok", kind);
    assert.ok(!requests.some((u) => u.startsWith("/api/start")), kind);
    assert.equal(page.run("statusKind"), kind);
    // (The stand-in elements start without the markup's classes: only a shown card can be told.)
    if (card) assert.equal(page.elements.result.classList.contains("hide"), false, kind);
    else assert.equal(page.elements.stats.children.length, 0, kind);
    if (kind === "processing" || kind === "error") assert.equal(page.elements.go.disabled, true, `${kind}: nothing to start`);
    const line = page.elements.status.textContent;
    if (kind === "processing") {
      assert.equal(line, "Processing… 25% · 7 s · ZIP");
      assert.equal(page.run("busy"), true, "a second start is held back");
    }
    if (kind === "done") {
      const rows = page.elements.stats.children.map((row) => row.children[0].textContent);
      assert.ok(rows.includes(tables.en.rSlices) && rows.includes(tables.en.rStride), "share rows of the job's mode");
      assert.equal(page.elements.dl.href, "/api/result?t=tok");
      assert.equal(page.elements.again.classList.contains("hide"), false);
    }
    if (kind === "error") assert.equal(line, "Failed: " + tables.en.failNoGreyscale);
  }
});

test("a missing or refused token is told at load, before any upload, in the page's language", async () => {
  for (const code of ["en", "de", "zh"]) {
    // [address query, status answer, key of the text]
    const cases = [
      ["", null, "tokenMissing"],
      ["?t=old", { ok: false, status: 403, json: () => Promise.reject(new SyntaxError("not JSON")) }, "tokenRefused"]
    ];
    for (const [search, answer, key] of cases) {
      const requests = [];
      const fetch = (url) => { requests.push(url); return Promise.resolve(answer); };
      const page = loadPage({ language: code, search, fetch });
      for (let i = 0; i < 4; i++) await settle();
      const tables = grab(page, "I18N");
      const told = tables[code].failed + ": " + tables[code][key];
      assert.equal(page.elements.status.textContent, told, `${code} ${key}`);
      // Choosing a file neither hides the message nor lets an upload start.
      page.run("takeFile({ name: 'a.zip', size: 1 })");
      assert.equal(page.elements.status.textContent, told);
      assert.equal(page.elements.go.disabled, true);
      await page.run("start()");
      assert.ok(!requests.some((u) => u.startsWith("/api/start")), `${code} ${key}: no upload`);
      assert.ok(!/HTTP 403|reload/i.test(page.elements.status.textContent));
    }
  }
});

test("a token refused after load says what helps, not that the service is gone", async () => {
  const refused = () => Promise.resolve({ ok: false, status: 403 });
  const page = loadPage({ language: "en", search: "?t=tok", fetch: (url) => url.startsWith("/api/status")
    ? Promise.resolve({ ok: true, status: 200, json: () => Promise.resolve({ state: "idle" }) }) : refused() });
  for (let i = 0; i < 4; i++) await settle();
  page.run("takeFile({ name: 'a.zip', size: 1 })");
  await page.run("start()");
  const tables = grab(page, "I18N");
  assert.equal(page.elements.status.textContent, "Failed: " + tables.en.tokenRefused);
});

test("a job this page did not start is shown as that job, and a file chosen here clears it", async () => {
  const answer = (s) => Promise.resolve({ ok: true, status: 200, json: () => Promise.resolve(s) });
  const big = { state: "running", job: 7, package: "big.zip", done: 1, total: 4, elapsed: 7, format: "ZIP" };
  const bigDone = { state: "done", job: 7, package: "big.zip", mode: "repair", written: 3, elapsed: 1,
    input_mb: 9, output_mb: 8, result_name: "big-repaired.zip", notes: "" };
  for (const [status, kind] of [[big, "processing"], [bigDone, "done"],
    [{ state: "error", job: 7, package: "big.zip", message: "压缩包里没有可用的灰度 DICOM" }, "error"]]) {
    const requests = [];
    let now = status;
    const page = loadPage({ language: "en", search: "?t=tok", fetch: (url) => {
      requests.push(url);
      return url.startsWith("/api/start") ? Promise.resolve({ ok: false, status: 409 }) : answer(now);
    } });
    for (let i = 0; i < 4; i++) await settle();
    const tables = grab(page, "I18N");
    const line = page.elements.status.textContent;
    if (kind === "processing") assert.equal(line, "Processing… 25% · 7 s · ZIP · big.zip");
    if (kind === "done") {
      assert.equal(line, "Done · big.zip");
      assert.equal(page.elements.jobName.textContent, "big.zip");
      assert.equal(page.elements.dl.href, "/api/result?job=7&t=tok");
      assert.equal(page.elements.dl.download, "big-repaired.zip");
    }
    if (kind === "error") assert.equal(line, "Failed: " + tables.en.failNoGreyscale + " · big.zip");

    // A file chosen here: the other job's card and status go, and its
    // polling ends.
    page.run("takeFile({ name: 'S2010.zip', size: 10695475 })");
    assert.equal(page.elements.status.textContent, tables.en.canStart, kind);
    assert.equal(page.elements.result.classList.contains("hide"), true, kind);
    assert.equal(page.run("lastJob"), null);
    assert.equal(page.elements.go.disabled, false);
    const polls = requests.length;
    await page.run("poll(followGen - 1)"); // the other job's next poll
    assert.equal(requests.length, polls, "the other job is no longer polled");

    // Start sends the upload; refused, it says that the service is busy
    // with the other package.
    now = big;
    await page.run("start()");
    assert.equal(page.elements.status.textContent,
      "Failed: " + tables.en.busyWith.replace("{name}", "big.zip"), kind);
    assert.equal(requests.filter((u) => u.startsWith("/api/start")).length, 1);
    assert.equal(page.elements.go.disabled, false);
  }
});

test("this page's job is followed by its number; the result of a later job is never its own", async () => {
  const answer = (s) => Promise.resolve({ ok: true, status: 200, json: () => Promise.resolve(s) });
  let status = { state: "idle", job: 0 };
  const requests = [];
  const fetch = (url) => {
    requests.push(url);
    if (url.startsWith("/api/start")) {
      status = { state: "running", job: 3, package: "a.zip" };
      return answer({ ok: true, job: 3 });
    }
    return answer(status);
  };
  const page = loadPage({ language: "en", search: "?t=tok", fetch });
  for (let i = 0; i < 4; i++) await settle();
  const tables = grab(page, "I18N");
  page.run("takeFile({ name: 'a.zip', size: 1 })");
  await page.run("start()");
  for (let i = 0; i < 4; i++) await settle();
  assert.equal(page.elements.status.textContent, "Processing… 0 s");
  // Another file chosen while it runs: the job goes on, under its name.
  page.run("takeFile({ name: 'b.zip', size: 1 })");
  assert.equal(page.elements.status.textContent, "Processing… 0 s · a.zip");
  assert.equal(page.elements.go.disabled, true);
  // The job ended and another tab's took the service before the next poll.
  status = { state: "done", job: 4, package: "c.zip", result_name: "c-repaired.zip" };
  await page.run("poll()");
  assert.equal(page.elements.status.textContent, "Failed: " + tables.en.jobReplaced);
  assert.equal(page.run("lastJob"), null);
  assert.equal(page.elements.result.classList.contains("hide"), true, "no card of another job");

  // Done under its own number: its card and a download of its result only.
  page.run("takeFile({ name: 'a.zip', size: 1 })");
  status = { state: "idle", job: 4 };
  await page.run("start()");
  status = { state: "done", job: 3, package: "a.zip", result_name: "a-repaired.zip", written: 1 };
  await page.run("poll()");
  assert.equal(page.elements.status.textContent, tables.en.done);
  assert.equal(page.elements.dl.href, "/api/result?job=3&t=tok");
  assert.equal(page.elements.jobName.textContent, "a.zip");
});

test("a name too long for the request is told in the page's language", async () => {
  for (const code of ["en", "zh"]) {
    const requests = [];
    const fetch = (url) => {
      requests.push(url);
      if (url.startsWith("/api/start")) return Promise.resolve({ ok: false, status: 414 });
      return Promise.resolve({ ok: true, status: 200, json: () => Promise.resolve({ state: "idle" }) });
    };
    const page = loadPage({ language: code, search: "?t=tok", fetch });
    const tables = grab(page, "I18N");
    const told = tables[code].failed + ": " + tables[code].nameTooLong;
    // Refused by the service.
    page.run("file = { name: '王'.repeat(85) + '.zip', size: 1 }");
    await page.run("start()");
    assert.equal(page.elements.status.textContent, told);
    assert.equal(requests.filter((u) => u.startsWith("/api/start")).length, 1);
    // Past what the service reads: told without sending.
    page.run("file = { name: '王'.repeat(3000), size: 1 }");
    await page.run("start()");
    assert.equal(page.elements.status.textContent, told);
    assert.equal(requests.filter((u) => u.startsWith("/api/start")).length, 1);
    assert.equal(page.elements.go.disabled, false);
  }
});
