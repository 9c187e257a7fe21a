// File shapes met in real exports: each is repaired through a folder job,
// and its member is compared element by element with the source and read
// by dcmtk (dcmdump -E) and GDCM (gdcminfo) without an error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/common/byte_reader.h"
#include "repair_fixtures.h"
#include "support/child_process.h"
#include "support/codec_streams.h"
#include "support/dicom_shapes.h"
#include "support/tsv.h"

namespace {

constexpr char kJpeg2000[] = "1.2.840.10008.1.2.4.90";
constexpr char kRle[] = "1.2.840.10008.1.2.5";
constexpr size_t kNoEnd = ~size_t{0};

void write_file(const std::string& path, const dw_bytes& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void make_dirs(const std::string& path) { mkdir(path.c_str(), 0755); }

// ---------------------------------------------------------------------------
// Reading a file back as a flat list of leaf values with their tag paths.

struct leaf {
  std::string path;
  dw_bytes value;
};

std::string tag_text(uint16_t g, uint16_t e) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "(%04X,%04X)", g, e);
  return buf;
}

struct flattener {
  const dw_bytes& b;
  std::vector<leaf> leaves;
  std::vector<std::string> group_lengths;  // paths of (gggg,0000) met
  bool failed = false;
  std::vector<std::string> odd;  // paths of odd-length values and items

  bool fits(size_t p, size_t n) const { return p <= b.size() && b.size() - p >= n; }

  // Items from p to end (kNoEnd: to the sequence delimiter); returns the end.
  size_t items(size_t p, size_t end, bool explicit_vr, const std::string& prefix) {
    for (int index = 0; end == kNoEnd || p < end; ++index) {
      if (!fits(p, 8)) return fail();
      const uint16_t g = load_u16le(&b[p]), e = load_u16le(&b[p + 2]);
      const uint32_t len = load_u32le(&b[p + 4]);
      if (g == 0xFFFE && e == 0xE0DD) return p + 8;
      if (g != 0xFFFE || e != 0xE000) return fail();
      const std::string path = prefix + "/" + std::to_string(index);
      if (len != 0xFFFFFFFFu && (len & 1)) odd.push_back(path);
      if (len == 0xFFFFFFFFu) {
        p = dataset(p + 8, kNoEnd, explicit_vr, path);
      } else {
        dataset(p + 8, p + 8 + len, explicit_vr, path);
        p = p + 8 + len;
      }
      if (failed) return 0;
    }
    return p;
  }

  // Elements from p to end (kNoEnd: to the item delimiter); returns the end.
  size_t dataset(size_t p, size_t end, bool explicit_vr, const std::string& prefix) {
    while (end == kNoEnd || p < end) {
      if (end == kNoEnd && !fits(p, 8)) return fail();
      if (!fits(p, 8)) return p;  // trailing bytes shorter than a header
      const uint16_t g = load_u16le(&b[p]), e = load_u16le(&b[p + 2]);
      if (g == 0xFFFE) return e == 0xE00D ? p + 8 : fail();
      char vr[3] = {0, 0, 0};
      uint32_t len;
      size_t header = 8;
      if (explicit_vr || g == 0x0002) {
        vr[0] = static_cast<char>(b[p + 4]);
        vr[1] = static_cast<char>(b[p + 5]);
        if (dicom_is_long_vr(vr[0], vr[1])) {
          header = 12;
          if (!fits(p, 12)) return fail();
          len = load_u32le(&b[p + 8]);
        } else {
          len = load_u16le(&b[p + 6]);
        }
      } else {
        len = load_u32le(&b[p + 4]);
      }
      const size_t value = p + header;
      const std::string path = prefix + tag_text(g, e);
      if (e == 0x0000) group_lengths.push_back(path);
      if (len != 0xFFFFFFFFu && (len & 1)) odd.push_back(path);
      const bool un = vr[0] == 'U' && vr[1] == 'N';
      if (g == 0x7FE0 && e == 0x0010 && len == 0xFFFFFFFFu) {
        size_t q = value;  // fragments, kept as one raw value
        while (fits(q, 8) && !(load_u16le(&b[q]) == 0xFFFE && load_u16le(&b[q + 2]) == 0xE0DD))
          q += 8 + load_u32le(&b[q + 4]);
        if (!fits(q, 8)) return fail();
        leaves.push_back({path, dw_bytes(b.begin() + value, b.begin() + q + 8)});
        p = q + 8;
      } else if (len == 0xFFFFFFFFu) {
        p = items(value, kNoEnd, explicit_vr && !un, path);
        if (failed) return 0;
      } else if ((vr[0] == 'S' && vr[1] == 'Q') ||
                 ((un || !explicit_vr) && len >= 8 && fits(value, 4) &&
                  load_u16le(&b[value]) == 0xFFFE && load_u16le(&b[value + 2]) == 0xE000)) {
        // Implicit VR and UN name no SQ: a value starting with an item is one.
        items(value, value + len, explicit_vr && !un, path);
        if (failed) return 0;
        p = value + len;
      } else {
        // A value cut by the end of the buffer keeps what is there.
        const size_t stop = fits(value, len) ? value + len : b.size();
        if (e != 0x0000) leaves.push_back({path, dw_bytes(b.begin() + value, b.begin() + stop)});
        p = value + len;
      }
    }
    return p;
  }

  size_t fail() {
    failed = true;
    return 0;
  }
};

// Leaves of a whole file's data set (after its meta group, if any).
flattener flatten(const dw_bytes& file, bool explicit_vr) {
  flattener f{file, {}, {}, false, {}};
  f.dataset(dicom_meta_group_end(file.data(), file.size()), file.size(), explicit_vr, "");
  return f;
}

// The member's leaves equal the source's, each value compared after the
// member's even-length padding (one 00h or space) is taken off.
void expect_same_leaves(const flattener& source, const flattener& member) {
  ASSERT_FALSE(source.failed);
  ASSERT_FALSE(member.failed);
  ASSERT_EQ(source.leaves.size(), member.leaves.size());
  for (size_t i = 0; i < source.leaves.size(); ++i) {
    const leaf& s = source.leaves[i];
    const leaf& m = member.leaves[i];
    SCOPED_TRACE(s.path);
    EXPECT_EQ(s.path, m.path);
    dw_bytes value = m.value;
    if (value.size() == s.value.size() + 1 && (value.back() == 0x00 || value.back() == 0x20))
      value.pop_back();
    EXPECT_EQ(s.value, value);
  }
}

// ---------------------------------------------------------------------------
// Running the job and the reference toolkits.

struct shape_run {
  repair_result result;
  dw_bytes member;  // the only member, or empty
};

shape_run repair_one_file(const std::string& name, const dw_bytes& file) {
  temp_dir dir("shapes");
  std::string in = dir.file("in");
  make_dirs(in);
  write_file(in + "/" + name, file);
  shape_run run;
  run.result = run_repair(in, dir.file("out.zip"));
  if (run.result.members.size() == 1) run.member = run.result.members[0].data;
  return run;
}

// dcmdump -E and gdcminfo both read the member: "" or what went wrong.
std::string toolkits_read(const dw_bytes& member) {
  temp_dir dir("shapes_tk");
  const std::string path = dir.file("member.dcm");
  write_file(path, member);
  std::string problems;
  child_result d = child_run({"/usr/bin/dcmdump", "-E", path}, {}, dir.path);
  if (d.exit_code != 0 || d.out.find("\nE: ") != std::string::npos ||
      d.err.find("E: ") != std::string::npos)
    problems += "dcmdump exit " + std::to_string(d.exit_code) + ": " + d.err + "\n";
  child_result g = child_run({"/usr/bin/gdcminfo", "-E", path}, {}, dir.path);
  if (g.exit_code != 0 || g.err.find("rror") != std::string::npos)
    problems += "gdcminfo exit " + std::to_string(g.exit_code) + ": " + g.err;
  return problems;
}

dw_bytes pixels_of(const dw_bytes& file) { return pixel_value(file); }

// A small greyscale image's top-level attributes in either encoding.
ds_writer image_attributes(bool explicit_vr, const dw_image& im = dw_image{}) {
  return dw_image_dataset(im, explicit_vr);
}

// ---------------------------------------------------------------------------

TEST(RepairShapes, BareImplicitDataSetKeepsItsEncoding) {
  // No preamble, no meta group, implicit VR: the usual bare file of older
  // systems. Also with an undefined-length sequence and a group length.
  dw_image im;
  ds_writer w(false);
  w.ul(0x0008, 0x0000, 0);  // a group length, stale on purpose
  w.text(0x0008, 0x0005, "CS", "ISO_IR 100");
  ds_writer rest = image_attributes(false, im);
  w.raw(rest.out);
  ds_writer sq(false);
  sq.text(0x0008, 0x0100, "SH", "CODE1");
  w.sequence(0x0040, 0xA730, {dw_item_undefined(sq.out)}, true);
  w.pixels(dw_native_pixels(im), 16);

  shape_run run = repair_one_file("bare_implicit", w.out);
  ASSERT_EQ(run.result.report.failed, 0) << run.result.report.notes;
  ASSERT_FALSE(run.member.empty());
  EXPECT_EQ(transfer_syntax_of(run.member), kDwImplicitLE);
  expect_same_leaves(flatten(w.out, false), flatten(run.member, false));
  EXPECT_EQ(pixels_of(run.member), dw_native_pixels(im));
  EXPECT_EQ(toolkits_read(run.member), "");
}

// A meta group written in implicit VR, after the preamble or opening a bare
// data set (no preamble, no "DICM"), which dcmtk and GDCM read too; a bare
// data set whose meta group is explicit as ever.
TEST(RepairShapes, ImplicitMetaGroupIsRead) {
  struct {
    const char* name;
    bool explicit_vr;
    bool bare;
    bool implicit_meta;
  } const cases[] = {{"implicit data set", false, false, true},
                     {"explicit data set", true, false, true},
                     {"bare, implicit data set", false, true, true},
                     {"bare, explicit data set", true, true, true},
                     {"bare, explicit meta group", true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dw_image im;
    ds_writer w = image_attributes(c.explicit_vr, im);
    w.pixels(dw_native_pixels(im), 16);
    const char* syntax = c.explicit_vr ? kDwExplicitLE : kDwImplicitLE;
    dw_bytes file = c.implicit_meta ? dw_meta_implicit(syntax, im.sop_class, im.sop_instance)
                                    : dw_meta(syntax, im.sop_class, im.sop_instance);
    if (c.bare) file.erase(file.begin(), file.begin() + 132);
    file.insert(file.end(), w.out.begin(), w.out.end());

    shape_run run = repair_one_file("implicit_meta", file);
    ASSERT_FALSE(run.member.empty()) << run.result.report.notes;
    EXPECT_EQ(transfer_syntax_of(run.member), c.explicit_vr ? kDwExplicitLE : kDwImplicitLE);
    expect_same_leaves(flatten(file, c.explicit_vr), flatten(run.member, c.explicit_vr));
    EXPECT_EQ(pixels_of(run.member), dw_native_pixels(im));
    EXPECT_EQ(toolkits_read(run.member), "");
  }
}

TEST(RepairShapes, PrivateUndefinedLengthUnIsKeptWithADefinedLength) {
  // A private UN of undefined length in an explicit file: its items are
  // implicit VR, one of them with an undefined-length sequence inside.
  dw_image im;
  ds_writer w = image_attributes(true, im);
  ds_writer inner(false);
  inner.text(0x0008, 0x0100, "SH", "INNER");
  ds_writer item(false);
  item.text(0x0009, 0x0010, "LO", "NUVIQ PRIVATE")
      .text(0x0009, 0x1001, "LO", "HIDDEN VALUE")
      .sequence(0x0009, 0x1002, {dw_item_undefined(inner.out)}, true);
  dw_bytes un = dw_undefined(true, 0x0009, 0x1010, "UN",
                             {dw_item_undefined(item.out), dw_item(inner.out)});
  // The private element sorts before (0010,...); put it after group 0008.
  ds_writer file_ds;
  file_ds.raw(w.out).raw(un);
  w = file_ds;
  w.pixels(dw_native_pixels(im), 16);
  dw_bytes file = dw_part10(kDwExplicitLE, im.sop_class, im.sop_instance, w.out);

  shape_run run = repair_one_file("private_un", file);
  ASSERT_EQ(run.result.report.failed, 0) << run.result.report.notes;
  ASSERT_FALSE(run.member.empty());
  expect_same_leaves(flatten(file, true), flatten(run.member, true));
  EXPECT_EQ(pixels_of(run.member), dw_native_pixels(im));
  // The UN now has a defined length and no delimiter is left in it.
  dicom_cursor c;
  dicom_cursor_begin(&c, run.member.data(), run.member.size());
  dicom_element e;
  bool seen = false;
  while (dicom_next_element(&c, &e) == 1) {
    if (e.group != 0x0009 || e.element != 0x1010) continue;
    seen = true;
    EXPECT_STREQ(e.vr, "UN");
    EXPECT_NE(e.length, 0xFFFFFFFFu);
    for (uint64_t p = e.value_offset; p + 4 <= e.end; p += 2)
      EXPECT_FALSE(load_u16le(&run.member[p]) == 0xFFFE &&
                   (load_u16le(&run.member[p + 2]) & 0xFFF0) == 0xE0D0);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(toolkits_read(run.member), "");
}

dw_bytes icon_fragment(size_t size) {
  dw_bytes fragment(size);
  for (size_t i = 0; i < fragment.size(); ++i) fragment[i] = static_cast<uint8_t>(i * 7 + 3);
  return fragment;
}

// An Icon Image Sequence whose item holds encapsulated pixel data.
dw_bytes icon_sequence(bool undefined, size_t fragment_size = 300) {
  ds_writer icon;
  icon.us(0x0028, 0x0002, 1).text(0x0028, 0x0004, "CS", "MONOCHROME2");
  icon.us(0x0028, 0x0010, 16).us(0x0028, 0x0011, 16);
  icon.us(0x0028, 0x0100, 8).us(0x0028, 0x0101, 8).us(0x0028, 0x0102, 7);
  icon.us(0x0028, 0x0103, 0);
  icon.encapsulated({icon_fragment(fragment_size)});
  return dw_sequence(true, 0x0088, 0x0200,
                     {undefined ? dw_item_undefined(icon.out) : dw_item(icon.out)}, undefined);
}

TEST(RepairShapes, IconWithEncapsulatedPixelsIsKeptInAPassedThroughFile) {
  dw_image im;
  ds_writer w = image_attributes(true, im);
  w.raw(icon_sequence(true));
  dw_bytes codestream(1000);
  for (size_t i = 0; i < codestream.size(); ++i) codestream[i] = static_cast<uint8_t>(i * 13);
  w.encapsulated({codestream});
  dw_bytes file = dw_part10(kJpeg2000, im.sop_class, im.sop_instance, w.out);

  shape_run run = repair_one_file("j2k_icon", file);
  ASSERT_EQ(run.result.report.failed, 0) << run.result.report.notes;
  ASSERT_FALSE(run.member.empty());
  EXPECT_EQ(transfer_syntax_of(run.member), kJpeg2000);
  flattener source = flatten(file, true), member = flatten(run.member, true);
  expect_same_leaves(source, member);
  // The icon's fragments are byte for byte the source's.
  bool icon_seen = false;
  for (const leaf& l : member.leaves)
    if (l.path == "(0088,0200)/0(7FE0,0010)") icon_seen = true;
  EXPECT_TRUE(icon_seen);
  EXPECT_EQ(toolkits_read(run.member), "");
}

TEST(RepairShapes, IconWithEncapsulatedPixelsIsRemovedWithANoteWhenDecoded) {
  for (bool undefined : {true, false}) {
    SCOPED_TRACE(undefined ? "undefined-length icon sequence" : "defined-length icon sequence");
    dw_image im;
    im.rows = 8;
    im.columns = 8;
    ds_writer w = image_attributes(true, im);
    w.raw(icon_sequence(undefined));
    std::vector<uint16_t> samples = codec_streams::pattern(8, 8, 12);
    w.encapsulated({codec_streams::make_rle(samples, 2)});
    dw_bytes file = dw_part10(kRle, im.sop_class, im.sop_instance, w.out);

    shape_run run = repair_one_file("rle_icon.dcm", file);
    ASSERT_EQ(run.result.report.failed, 0) << run.result.report.notes;
    ASSERT_FALSE(run.member.empty());
    EXPECT_EQ(transfer_syntax_of(run.member), kDwExplicitLE);
    EXPECT_TRUE(notes_contain(run.result.report,
                              "rle_icon.dcm：(0088,0200) 含压缩的图标像素，解压后无法保留，已移除"))
        << run.result.report.notes;
    flattener source = flatten(file, true), member = flatten(run.member, true);
    ASSERT_FALSE(member.failed);
    for (const leaf& l : member.leaves) EXPECT_NE(l.path.rfind("(0088,0200)", 0), 0u) << l.path;
    // Everything else is there, and the pixels are the decoded samples.
    size_t kept = 0;
    for (const leaf& l : source.leaves)
      if (l.path.rfind("(0088,0200)", 0) != 0 && l.path != "(7FE0,0010)") ++kept;
    EXPECT_EQ(member.leaves.size(), kept + 1);
    dw_bytes px = pixels_of(run.member);
    EXPECT_EQ(codec_streams::samples_of(px.data(), px.size(), 2), samples);
    EXPECT_EQ(toolkits_read(run.member), "");
  }
}

// A data set whose defined-length items each claim the rest of the file,
// nested, so that a walk resuming at each item's declared end copies the
// tail again and again.
dw_bytes overlapping_items_data_set(const dw_image& im, int levels) {
  ds_writer w = image_attributes(true, im);
  w.raw(dw_overlapping_items(levels, 4000));
  w.pixels(dw_native_pixels(im), 16);
  return w.out;
}

TEST(RepairShapes, OverlappingItemsFailTheFileWithinBounds) {
  dw_image im;
  dw_bytes data_set = overlapping_items_data_set(im, 12);
  struct {
    const char* name;
    dw_bytes file;
  } const cases[] = {
      {"plain.dcm", dw_part10(kDwExplicitLE, im.sop_class, im.sop_instance, data_set)},
      {"deflated.dcm", [&] {
         dw_bytes f = dw_meta(kDwDeflated, im.sop_class, im.sop_instance);
         dw_bytes packed = dw_deflate_raw(data_set);
         f.insert(f.end(), packed.begin(), packed.end());
         return f;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir("shapes_overlap");
    std::string in = dir.file("in");
    make_dirs(in);
    write_file(in + "/" + c.name, c.file);
    repair_result r = run_repair(in, dir.file("out.zip"));
    EXPECT_EQ(r.report.failed, 1);
    EXPECT_TRUE(r.members.empty());
    EXPECT_TRUE(notes_contain(r.report, std::string(c.name) +
                                            "：(0040,A730) 里的 Item 或元素超出其上级的长度"))
        << r.report.notes;
    EXPECT_LT(load_file(dir.file("out.zip")).size(), 64u * 1024);
  }

  // The re-encoding itself never grows past its input and new headers.
  dw_bytes file = dw_part10(kDwExplicitLE, im.sop_class, im.sop_instance, data_set);
  dicom_info info;
  ASSERT_EQ(dicom_parse_info(file.data(), file.size(), &info), 0);
  byte_buffer out;
  uint64_t next = 0;
  const uint64_t value = dicom_meta_group_end(file.data(), file.size()) +
                         image_attributes(true, im).out.size() + 12;
  EXPECT_EQ(normalize_items(&out, file.data(), file.size(), value, kDicomNoEnd, 1, 0, &next), -1);
  EXPECT_LE(out.data.size(), file.size());
}

TEST(RepairShapes, CutPixelDataIsZeroFilledAndNoted) {
  dw_image im;
  im.rows = 8;
  im.columns = 8;
  ds_writer w = image_attributes(true, im);
  w.pixels(dw_native_pixels(im), 16);
  dw_bytes file = dw_part10(kDwExplicitLE, im.sop_class, im.sop_instance, w.out);
  file.erase(file.end() - 62, file.end());

  shape_run run = repair_one_file("cut.dcm", file);
  ASSERT_EQ(run.result.report.failed, 0) << run.result.report.notes;
  ASSERT_FALSE(run.member.empty());
  EXPECT_TRUE(notes_contain(run.result.report, "cut.dcm：像素数据不完整，缺少 62 字节，已补零"))
      << run.result.report.notes;
  // The image is not whole: the job's result is partial.
  EXPECT_EQ(run.result.report.causes, kCauseZeroFilled);
  dw_bytes want = dw_native_pixels(im);
  std::fill(want.end() - 62, want.end(), 0);
  EXPECT_EQ(pixels_of(run.member), want);
  dicom_info info;
  dicom_parse_info(run.member.data(), run.member.size(), &info);
  EXPECT_EQ(info.pixel_end, run.member.size());
  expect_same_leaves(flatten(dw_part10(kDwExplicitLE, im.sop_class, im.sop_instance, w.out), true),
                     [&] {
                       flattener f = flatten(run.member, true);
                       f.leaves.back().value = pixels_of(
                           dw_part10(kDwExplicitLE, im.sop_class, im.sop_instance, w.out));
                       return f;
                     }());
  EXPECT_EQ(toolkits_read(run.member), "");
}

// Zero bytes after the last element pad the file: they read as endless
// (0000,0000) elements, but are left out with the note, whatever their
// length, in either encoding; the real element before them is kept.
TEST(RepairShapes, ZeroPaddingAfterTheDataSetIsLeftOutAndNoted) {
  for (bool explicit_vr : {true, false}) {
    for (size_t zeros : {size_t{6}, size_t{8}, size_t{9}, size_t{4096}, size_t{100001}}) {
      SCOPED_TRACE(std::to_string(explicit_vr) + " " + std::to_string(zeros));
      dw_image im;
      ds_writer w = image_attributes(explicit_vr, im);
      w.pixels(dw_native_pixels(im), 16);
      w.text(0x0009, 0x0010, "LO", "NUVIQ TAIL");  // a real element: kept
      dw_bytes file = dw_part10(explicit_vr ? kDwExplicitLE : kDwImplicitLE, im.sop_class,
                                im.sop_instance, w.out);
      const size_t unpadded = file.size();
      file.resize(unpadded + zeros, 0);

      shape_run run = repair_one_file("pad.dcm", file);
      ASSERT_FALSE(run.member.empty()) << run.result.report.notes;
      EXPECT_STREQ(run.result.report.notes,
                   ("pad.dcm：像素数据之后有 " + std::to_string(zeros) + " 字节不成元素，已舍弃\n")
                       .c_str());
      EXPECT_EQ(run.result.report.causes, 0);
      flattener member = flatten(run.member, explicit_vr);
      ASSERT_FALSE(member.failed);
      EXPECT_EQ(member.leaves.back().path, "(0009,0010)");
      EXPECT_LE(run.member.size(), unpadded + 256);
      EXPECT_EQ(pixels_of(run.member), dw_native_pixels(im));
      if (zeros == 4096) {
        EXPECT_EQ(toolkits_read(run.member), "");
      }
    }
  }
}

TEST(RepairShapes, CutElementAfterPixelDataIsLeftOutAndNoted) {
  dw_image im;
  ds_writer w = image_attributes(true, im);
  w.pixels(dw_native_pixels(im), 16);
  w.text(0x0009, 0x0010, "LO", "NUVIQ TAIL");  // whole: kept
  w.raw(dw_header(true, 0xFFFC, 0xFFFC, "OB", 100)).raw(dw_bytes(10, 0));
  dw_bytes file = dw_part10(kDwExplicitLE, im.sop_class, im.sop_instance, w.out);

  shape_run run = repair_one_file("tail.dcm", file);
  ASSERT_FALSE(run.member.empty()) << run.result.report.notes;
  EXPECT_TRUE(notes_contain(run.result.report, "tail.dcm：像素数据之后有 22 字节不成元素，已舍弃"))
      << run.result.report.notes;
  flattener member = flatten(run.member, true);
  ASSERT_FALSE(member.failed);
  EXPECT_EQ(member.leaves.back().path, "(0009,0010)");
  EXPECT_EQ(pixels_of(run.member), dw_native_pixels(im));
  EXPECT_EQ(toolkits_read(run.member), "");
}

TEST(RepairShapes, StrayItemsAndDelimitersAtTheTopLevelAreLeftOut) {
  // What remains of a sequence whose start was lost: its delimiters.
  dw_image im;
  ds_writer w = image_attributes(true, im);
  w.raw(dw_sequence_delimiter()).raw(dw_item_delimiter());
  w.pixels(dw_native_pixels(im), 16);
  w.raw(dw_sequence_delimiter()).text(0x0009, 0x0010, "LO", "NUVIQ TAIL");
  dw_bytes file = dw_part10(kDwExplicitLE, im.sop_class, im.sop_instance, w.out);

  shape_run run = repair_one_file("stray.dcm", file);
  ASSERT_FALSE(run.member.empty()) << run.result.report.notes;
  flattener member = flatten(run.member, true);
  ASSERT_FALSE(member.failed);
  EXPECT_EQ(member.leaves.back().path, "(0009,0010)");
  // Every attribute, PixelData and the tail element: nothing else.
  ds_writer plain = image_attributes(true, im);
  plain.pixels(dw_native_pixels(im), 16).text(0x0009, 0x0010, "LO", "NUVIQ TAIL");
  expect_same_leaves(flatten(dw_part10(kDwExplicitLE, im.sop_class, im.sop_instance, plain.out), true),
                     member);
  EXPECT_EQ(pixels_of(run.member), dw_native_pixels(im));
  EXPECT_EQ(toolkits_read(run.member), "");
}

// A PixelData length that says less than the image: where exactly the
// image's missing bytes follow it to the end of the file they are taken,
// with a note; where something else follows, the image is completed with
// zeros as a cut one is, and the job's result is partial. Never short.
TEST(RepairShapes, PixelDataShorterThanItsImageIsNeverWrittenShort) {
  for (bool explicit_vr : {true, false}) {
    for (uint32_t short_by : {8u, 64u}) {
      for (bool element_after : {false, true}) {
        SCOPED_TRACE(std::to_string(explicit_vr) + " " + std::to_string(short_by) + " " +
                     std::to_string(element_after));
        dw_image im;
        im.rows = 16;
        im.columns = 16;
        const dw_bytes pixels = dw_native_pixels(im);
        ds_writer w = image_attributes(explicit_vr, im);
        w.raw(dw_header(explicit_vr, 0x7FE0, 0x0010, "OW",
                        static_cast<uint32_t>(pixels.size() - short_by)));
        w.raw(element_after ? dw_bytes(pixels.begin(), pixels.end() - short_by) : pixels);
        if (element_after) w.text(0x0009, 0x0010, "LO", "NUVIQ TAIL");
        const dw_bytes file = dw_part10(explicit_vr ? kDwExplicitLE : kDwImplicitLE,
                                        im.sop_class, im.sop_instance, w.out);

        shape_run run = repair_one_file("short.dcm", file);
        ASSERT_FALSE(run.member.empty()) << run.result.report.notes;
        dw_bytes want = pixels;
        std::string note = "short.dcm：像素数据长度比图像少 " + std::to_string(short_by) +
                           " 字节，已取其后紧接的字节补足\n";
        if (element_after) {
          std::fill(want.end() - short_by, want.end(), 0);
          note = "short.dcm：像素数据不完整，缺少 " + std::to_string(short_by) + " 字节，已补零\n";
        }
        EXPECT_EQ(pixels_of(run.member), want);
        EXPECT_EQ(run.result.report.notes, note);
        EXPECT_EQ(run.result.report.causes, element_after ? kCauseZeroFilled : 0);
        flattener member = flatten(run.member, explicit_vr);
        ASSERT_FALSE(member.failed);
        EXPECT_EQ(member.leaves.back().path, element_after ? "(0009,0010)" : "(7FE0,0010)");
        EXPECT_EQ(toolkits_read(run.member), "");
      }
    }
  }
}

TEST(RepairShapes, TruncatedCorpusFileIsZeroFilledAndNoted) {
  const std::string path = std::string(NUVIQ_SOURCE_DIR) + "/../shared/corpus/pydicom/MR_truncated.dcm";
  if (!path_exists(path)) GTEST_SKIP() << "corpus not present: " << path;
  dw_bytes file = load_file(path);
  ASSERT_FALSE(file.empty()) << path;
  shape_run run = repair_one_file("MR_truncated.dcm", file);
  ASSERT_FALSE(run.member.empty()) << run.result.report.notes;
  EXPECT_TRUE(notes_contain(run.result.report, "MR_truncated.dcm：像素数据不完整，缺少 62 字节，已补零"))
      << run.result.report.notes;
  dicom_info in, out;
  dicom_parse_info(file.data(), file.size(), &in);
  dicom_parse_info(run.member.data(), run.member.size(), &out);
  dw_bytes px = pixels_of(run.member);
  ASSERT_EQ(px.size(), 8192u);
  EXPECT_TRUE(std::equal(file.begin() + in.pixel_value_offset, file.end(), px.begin()));
  EXPECT_TRUE(std::all_of(px.end() - 62, px.end(), [](uint8_t v) { return v == 0; }));
  EXPECT_EQ(toolkits_read(run.member), "");
}

TEST(RepairShapes, OddValuesInReencodedSequencesArePadded) {
  struct {
    const char* name;
    bool explicit_vr;
  } const cases[] = {{"explicit", true}, {"implicit", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dw_image im;
    ds_writer w = image_attributes(c.explicit_vr, im);
    ds_writer item(c.explicit_vr);
    item.element(0x0008, 0x1150, "UI", {'1', '.', '2', '.', '3'})  // 5-byte UID
        .element(0x0008, 0x0104, "LO", {'A', 'B', 'C'})
        .element(0x0009, 0x0010, "LO", {'N', 'Q', 'X', 'Y', 'Z'})
        .element(0x0009, 0x1011, "OB", {1, 2, 3});
    w.sequence(0x0040, 0xA730, {dw_item_undefined(item.out), dw_item(item.out)}, true);
    w.pixels(dw_native_pixels(im), 16);
    dw_bytes file =
        dw_part10(c.explicit_vr ? kDwExplicitLE : kDwImplicitLE, im.sop_class, im.sop_instance, w.out);

    shape_run run = repair_one_file("odd", file);
    ASSERT_FALSE(run.member.empty()) << run.result.report.notes;
    flattener member = flatten(run.member, c.explicit_vr);
    expect_same_leaves(flatten(file, c.explicit_vr), member);
    std::map<std::string, dw_bytes> by_path;
    for (const leaf& l : member.leaves) by_path[l.path] = l.value;
    for (const char* item_path : {"(0040,A730)/0", "(0040,A730)/1"}) {
      const std::string p = item_path;
      EXPECT_EQ(by_path[p + "(0008,1150)"], (dw_bytes{'1', '.', '2', '.', '3', 0}));
      EXPECT_EQ(by_path[p + "(0008,0104)"], (dw_bytes{'A', 'B', 'C', ' '}));
      EXPECT_EQ(by_path[p + "(0009,0010)"], (dw_bytes{'N', 'Q', 'X', 'Y', 'Z', ' '}));
      EXPECT_EQ(by_path[p + "(0009,1011)"], (dw_bytes{1, 2, 3, 0}));
    }
    EXPECT_EQ(toolkits_read(run.member), "");
  }
}

TEST(RepairShapes, DataSetGroupLengthsAreDropped) {
  struct {
    const char* name;
    bool decoded;
  } const cases[] = {{"kept pixels", false}, {"decoded pixels", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dw_image im;
    im.rows = 8;
    im.columns = 8;
    ds_writer w;
    w.ul(0x0008, 0x0000, 326);
    ds_writer attrs = image_attributes(true, im);
    w.raw(attrs.out);
    ds_writer item;
    item.ul(0x0008, 0x0000, 999).text(0x0008, 0x0100, "SH", "CODE");
    w.sequence(0x0008, 0x1110, {dw_item_undefined(item.out)}, true);
    w.ul(0x7FE0, 0x0000, 191438);
    std::vector<uint16_t> samples = codec_streams::pattern(8, 8, 12);
    if (c.decoded) {
      w.encapsulated({codec_streams::make_rle(samples, 2)});
    } else {
      w.pixels(dw_native_pixels(im), 16);
    }
    dw_bytes file = dw_part10(c.decoded ? kRle : kDwExplicitLE, im.sop_class, im.sop_instance, w.out);

    shape_run run = repair_one_file("group_lengths", file);
    ASSERT_FALSE(run.member.empty()) << run.result.report.notes;
    flattener member = flatten(run.member, true);
    ASSERT_FALSE(member.failed);
    EXPECT_TRUE(member.group_lengths.empty()) << member.group_lengths.front();
    flattener source = flatten(file, true);
    if (!c.decoded) {
      expect_same_leaves(source, member);
    } else {
      ASSERT_EQ(source.leaves.size(), member.leaves.size());
      for (size_t i = 0; i + 1 < source.leaves.size(); ++i)
        EXPECT_EQ(source.leaves[i].path, member.leaves[i].path);
    }
    // The meta group keeps its own, right, group length.
    EXPECT_EQ(load_u32le(&run.member[140]), dicom_meta_group_end(run.member.data(), run.member.size()) - 144);
    EXPECT_EQ(toolkits_read(run.member), "");
  }
}

// Odd-length values as some writers leave them: private text and binary,
// a UN, a text value and a UID.
dw_bytes odd_values(bool explicit_vr) {
  ds_writer w(explicit_vr);
  w.element(0x0029, 0x0010, "LO", {'N', 'Q', 'X', 'Y', 'Z'})
      .element(0x0029, 0x1011, "OB", {1, 2, 3})
      .element(0x0029, 0x1012, "UN", {4, 5, 6, 7, 8})
      .element(0x0040, 0x0254, "LO", {'A', 'B', 'C'})
      .element(0x0040, 0xA124, "UI", {'1', '.', '2', '.', '3'});
  return w.out;
}

// A top-level defined-length sequence whose items (one of undefined length)
// hold odd values, in the file's encoding; for explicit files also a
// defined-length private UN holding such items in implicit VR.
dw_bytes odd_defined_sequences(bool explicit_vr) {
  dw_bytes out;
  if (explicit_vr) {
    const dw_bytes inner = odd_values(false);
    dw_bytes items = dw_item(inner), undefined = dw_item_undefined(inner);
    items.insert(items.end(), undefined.begin(), undefined.end());
    out = dw_element(true, 0x0039, 0x1010, "UN", items);
  }
  const dw_bytes inner = odd_values(explicit_vr);
  const dw_bytes sq =
      dw_sequence(explicit_vr, 0x0040, 0xA730, {dw_item(inner), dw_item_undefined(inner)}, false);
  out.insert(out.end(), sq.begin(), sq.end());
  return out;
}

// After PixelData: odd values, an undefined-length sequence holding them and
// an odd Data Set Trailing Padding.
dw_bytes odd_tail(bool explicit_vr) {
  ds_writer w(explicit_vr);
  w.element(0x7FE1, 0x0010, "LO", {'N', 'Q', 'X'});
  ds_writer item(explicit_vr);
  item.raw(odd_values(explicit_vr));
  w.sequence(0x7FE1, 0x1010, {dw_item_undefined(item.out)}, true);
  w.element(0xFFFC, 0xFFFC, "OB", dw_bytes(7, 0));
  return w.out;
}

TEST(RepairShapes, OddValuesAnywhereGetTheirPadByte) {
  enum class form { part10, bare, deflated, decoded };
  struct {
    const char* name;
    bool explicit_vr;
    form how;
  } const cases[] = {
      {"explicit", true, form::part10},      {"implicit", false, form::part10},
      {"bare implicit", false, form::bare},  {"deflated", true, form::deflated},
      {"decoded", true, form::decoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dw_image im;
    im.rows = 8;
    im.columns = 8;
    ds_writer w = image_attributes(c.explicit_vr, im);
    w.raw(odd_values(c.explicit_vr)).raw(odd_defined_sequences(c.explicit_vr));
    std::vector<uint16_t> samples = codec_streams::pattern(8, 8, 12);
    if (c.how == form::decoded) {
      w.encapsulated({codec_streams::make_rle(samples, 2)});
    } else {
      w.pixels(dw_native_pixels(im), 16);
    }
    w.raw(odd_tail(c.explicit_vr));
    const char* syntax = c.how == form::decoded ? kRle : c.explicit_vr ? kDwExplicitLE : kDwImplicitLE;
    dw_bytes file = dw_part10(syntax, im.sop_class, im.sop_instance, w.out);
    if (c.how == form::bare) file = w.out;
    if (c.how == form::deflated) {
      file = dw_meta(kDwDeflated, im.sop_class, im.sop_instance);
      dw_bytes packed = dw_deflate_raw(w.out);
      file.insert(file.end(), packed.begin(), packed.end());
    }

    shape_run run = repair_one_file("odd.dcm", file);
    ASSERT_EQ(run.result.report.failed, 0) << run.result.report.notes;
    ASSERT_FALSE(run.member.empty());
    flattener source = flatten(dw_part10(syntax, im.sop_class, im.sop_instance, w.out), c.explicit_vr);
    flattener member = flatten(run.member, c.explicit_vr);
    EXPECT_TRUE(member.odd.empty()) << member.odd.front();
    if (c.how == form::decoded) {
      for (flattener* f : {&source, &member})
        f->leaves.erase(std::remove_if(f->leaves.begin(), f->leaves.end(),
                                       [](const leaf& l) { return l.path == "(7FE0,0010)"; }),
                        f->leaves.end());
      dw_bytes px = pixels_of(run.member);
      EXPECT_EQ(codec_streams::samples_of(px.data(), px.size(), 2), samples);
    } else {
      EXPECT_EQ(pixels_of(run.member), dw_native_pixels(im));
    }
    expect_same_leaves(source, member);
    EXPECT_EQ(toolkits_read(run.member), "");
  }
}

TEST(RepairShapes, OddNativePixelDataGetsItsPadByte) {
  for (bool explicit_vr : {true, false}) {
    SCOPED_TRACE(explicit_vr ? "explicit" : "implicit");
    dw_image im;
    im.rows = 3;
    im.columns = 3;
    im.bits_allocated = 8;
    im.bits_stored = 8;
    ds_writer w = image_attributes(explicit_vr, im);
    w.element(0x7FE0, 0x0010, "OB", dw_native_pixels(im));  // 9 bytes, no pad
    dw_bytes file = dw_part10(explicit_vr ? kDwExplicitLE : kDwImplicitLE, im.sop_class,
                              im.sop_instance, w.out);

    shape_run run = repair_one_file("odd_pixels.dcm", file);
    ASSERT_FALSE(run.member.empty()) << run.result.report.notes;
    dw_bytes want = dw_native_pixels(im);
    want.push_back(0);
    EXPECT_EQ(pixels_of(run.member), want);
    flattener member = flatten(run.member, explicit_vr);
    EXPECT_TRUE(member.odd.empty()) << member.odd.front();
    expect_same_leaves(flatten(file, explicit_vr), member);
    EXPECT_EQ(toolkits_read(run.member), "");
  }
}

TEST(RepairShapes, DeflatedImplicitDataSetIsReadAsImplicit) {
  // Against the syntax's rule, some writers deflate an implicit data set.
  dw_image im;
  ds_writer w = image_attributes(false, im);
  w.pixels(dw_native_pixels(im), 16);
  dw_bytes file = dw_meta(kDwDeflated, im.sop_class, im.sop_instance);
  dw_bytes packed = dw_deflate_raw(w.out);
  file.insert(file.end(), packed.begin(), packed.end());

  shape_run run = repair_one_file("deflated_implicit.dcm", file);
  ASSERT_EQ(run.result.report.failed, 0) << run.result.report.notes;
  ASSERT_FALSE(run.member.empty());
  EXPECT_EQ(transfer_syntax_of(run.member), kDwImplicitLE);
  expect_same_leaves(flatten(dw_part10(kDwImplicitLE, im.sop_class, im.sop_instance, w.out), false),
                     flatten(run.member, false));
  EXPECT_EQ(pixels_of(run.member), dw_native_pixels(im));
  EXPECT_EQ(toolkits_read(run.member), "");
}

TEST(RepairShapes, ExplicitSyntaxOverAnImplicitDataSetIsReadAsImplicit) {
  // The meta group names Explicit VR Little Endian, the data set is implicit.
  dw_image im;
  ds_writer w = image_attributes(false, im);
  ds_writer item(false);
  item.text(0x0008, 0x0100, "SH", "CODE1");
  w.sequence(0x0040, 0xA730, {dw_item_undefined(item.out)}, true);
  w.pixels(dw_native_pixels(im), 16);
  dw_bytes file = dw_part10(kDwExplicitLE, im.sop_class, im.sop_instance, w.out);

  shape_run run = repair_one_file("named_explicit.dcm", file);
  ASSERT_EQ(run.result.report.failed, 0) << run.result.report.notes;
  ASSERT_FALSE(run.member.empty());
  EXPECT_EQ(transfer_syntax_of(run.member), kDwImplicitLE);
  expect_same_leaves(flatten(file, false), flatten(run.member, false));
  EXPECT_EQ(pixels_of(run.member), dw_native_pixels(im));
  EXPECT_EQ(toolkits_read(run.member), "");
}

TEST(RepairShapes, UndefinedLengthUnHoldingExplicitItemsBecomesASequence) {
  // Some writers leave a private sequence's items in explicit VR under a UN
  // of undefined length: read so, it is written as the sequence it is.
  struct {
    const char* name;
    bool undefined_items;
    bool nested;  // a second such UN inside the item
  } const cases[] = {{"defined-length items", false, false},
                     {"undefined-length items", true, false},
                     {"nested", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dw_image im;
    auto file_with = [&](const char* vr) {
      ds_writer inner;
      inner.text(0x0008, 0x0100, "SH", "CODE1").text(0x0008, 0x0104, "LO", "MEANING");
      if (c.nested) inner.raw(dw_undefined(true, 0x0029, 0x1011, vr, {dw_item_undefined(inner.out)}));
      const dw_bytes item = c.undefined_items ? dw_item_undefined(inner.out) : dw_item(inner.out);
      ds_writer w = image_attributes(true, im);
      w.text(0x0029, 0x0010, "LO", "NUVIQ PRIVATE").raw(dw_undefined(true, 0x0029, 0x1010, vr, {item}));
      w.pixels(dw_native_pixels(im), 16);
      return dw_part10(kDwExplicitLE, im.sop_class, im.sop_instance, w.out);
    };

    shape_run run = repair_one_file("un_explicit.dcm", file_with("UN"));
    ASSERT_EQ(run.result.report.failed, 0) << run.result.report.notes;
    ASSERT_FALSE(run.member.empty());
    expect_same_leaves(flatten(file_with("SQ"), true), flatten(run.member, true));
    EXPECT_EQ(pixels_of(run.member), dw_native_pixels(im));
    EXPECT_EQ(toolkits_read(run.member), "");
  }
}

TEST(RepairShapes, OddIconFragmentGetsItsPadByteInAPassedThroughFile) {
  // The re-encoded icon item would otherwise have an odd length.
  for (bool undefined : {true, false}) {
    SCOPED_TRACE(undefined ? "undefined-length icon sequence" : "defined-length icon sequence");
    dw_image im;
    ds_writer w = image_attributes(true, im);
    w.raw(icon_sequence(undefined, 301));
    w.encapsulated({dw_bytes(1000, 0x11)});
    dw_bytes file = dw_part10(kJpeg2000, im.sop_class, im.sop_instance, w.out);

    shape_run run = repair_one_file("j2k_odd_icon", file);
    ASSERT_EQ(run.result.report.failed, 0) << run.result.report.notes;
    ASSERT_FALSE(run.member.empty());
    flattener member = flatten(run.member, true);
    ASSERT_FALSE(member.failed);
    EXPECT_TRUE(member.odd.empty()) << member.odd.front();
    // The icon's fragment is the source's with one 00h after it.
    dw_bytes want = icon_fragment(301);
    want.push_back(0);
    bool seen = false;
    for (const leaf& l : member.leaves) {
      if (l.path != "(0088,0200)/0(7FE0,0010)") continue;
      seen = true;
      dw_bytes fragments = dw_encapsulated(true, {want});
      EXPECT_EQ(l.value, dw_bytes(fragments.begin() + 12, fragments.end()));
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(toolkits_read(run.member), "");
  }
}

// Elements whose VR letters no standard names (S@, ??, ob), read with a
// 2-byte length: GDCM loses its place at them inside a defined-length item.
// Wherever they stand they go out as UN with a 4-byte length, value kept.
TEST(RepairShapes, VrsOutsideTheStandardGoOutAsUn) {
  dw_bytes file;
  for (const auto& [name, shape] : dw_shapes({}, kRle))
    if (name == "shape_unknown_vr.dcm") file = shape;
  ASSERT_FALSE(file.empty());
  shape_run run = repair_one_file("unknown_vr", file);
  ASSERT_EQ(run.result.report.failed, 0) << run.result.report.notes;
  ASSERT_FALSE(run.member.empty());
  expect_same_leaves(flatten(file, true), flatten(run.member, true));
  auto count = [&](const dw_bytes& what) {
    size_t n = 0;
    for (auto at = run.member.begin();
         (at = std::search(at, run.member.end(), what.begin(), what.end())) != run.member.end();
         ++at)
      ++n;
    return n;
  };
  // At the top level and in both items; the tail's once.
  EXPECT_EQ(count(dw_element(true, 0x0029, 0x1001, "UN", {'A', 'B', 'C', 'D'})), 3u);
  EXPECT_EQ(count(dw_element(true, 0x0029, 0x1002, "UN", {'X', 'Y', 'Z', 0})), 3u);
  EXPECT_EQ(count(dw_element(true, 0x0029, 0x1003, "UN", {1, 2})), 3u);
  EXPECT_EQ(count(dw_element(true, 0x7FE1, 0x1001, "UN", {'T', 'A', 'I', 'L'})), 1u);
  for (const char* vr : {"S@", "??", "ob"})
    EXPECT_EQ(count({static_cast<uint8_t>(vr[0]), static_cast<uint8_t>(vr[1])}), 0u) << vr;
  EXPECT_EQ(toolkits_read(run.member), "");
}

// The fuzz seeds' shapes in one job: each file is written or fails alone,
// and every member reads in both toolkits.
TEST(RepairShapes, EverySeedShapeIsWrittenOrFailsAlone) {
  const auto shapes = dw_shapes(codec_streams::make_rle(codec_streams::pattern(8, 8, 12, 5), 2),
                                kRle);
  const std::map<std::string, bool> fails = {{"shape_overlap.dcm", true},
                                             {"shape_overlap_deflated.dcm", true}};
  temp_dir dir("shapes_all");
  std::string in = dir.file("in");
  make_dirs(in);
  for (const auto& [name, file] : shapes) write_file(in + "/" + name, file);
  repair_result r = run_repair(in, dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.report.failed, static_cast<int>(fails.size())) << r.report.notes;
  EXPECT_EQ(r.members.size(), shapes.size() - fails.size());
  for (const auto& m : r.members) EXPECT_EQ(toolkits_read(m.data), "") << m.name;
}

}  // namespace
