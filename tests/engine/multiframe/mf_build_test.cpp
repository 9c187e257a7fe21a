// Single-frame files built from multi-frame sources: pixels, geometry, identity and encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/common/uid_root.h"
#include "engine/dicom/dicom.h"
#include "engine/multiframe/mf.h"
#include "mf_fixture.h"
#include "support/codec_streams.h"

namespace {

using namespace mf_test;

constexpr char kCtImage[] = "1.2.840.10008.5.1.4.1.1.2";
constexpr char kMrImage[] = "1.2.840.10008.5.1.4.1.1.4";

std::string str(const dw_bytes& b) { return std::string(b.begin(), b.end()); }

dw_bytes frame_of(const dw_bytes& pixels, size_t frame_bytes, int k) {
  return dw_bytes(pixels.begin() + static_cast<long>(frame_bytes * k),
                  pixels.begin() + static_cast<long>(frame_bytes * (k + 1)));
}

// Structure every built slice must have.
void expect_well_formed(const std::vector<uint8_t>& bytes, const slice& s) {
  // Every file starts with a 128-byte preamble and the "DICM" prefix, and then the meta group; 144
  // bytes is where the meta group's first value ends, so anything shorter cannot even hold that
  // header.
  ASSERT_GE(bytes.size(), 144u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 128), std::string(128, '\0'));
  EXPECT_EQ(std::string(bytes.begin() + 128, bytes.begin() + 132), "DICM");
  // The group length covers exactly the meta elements.
  uint32_t meta = 0;
  // The group length value sits at byte 140: 128 bytes of preamble, 4 bytes of "DICM" and the
  // 8-byte explicit header of (0002,0000). Its 4 little-endian bytes end at 144.
  std::memcpy(&meta, bytes.data() + 140, 4);
  ASSERT_LE(144u + meta, bytes.size());
  // Byte 144 + meta is the low byte of the group number of the first element after the meta group.
  // The check passes as long as that group is not 0002, which shows the group length covers every
  // meta element.
  EXPECT_NE(bytes[144 + meta], 0x02);  // first data-set element is past group 0002
  // The two-byte version value 00h 01h, which is compared byte for byte and so includes the
  // leading zero.
  EXPECT_EQ(s.value(0x0002, 0x0001), std::string("\0\1", 2));
  // The meta group's class and instance UIDs must agree with the data set's (0008,0016) and
  // (0008,0018) in every slice.
  EXPECT_EQ(s.text(0x0002, 0x0002), s.text(0x0008, 0x0016));
  EXPECT_EQ(s.text(0x0002, 0x0003), s.text(0x0008, 0x0018));
  EXPECT_EQ(s.text(0x0002, 0x0012), kImplementationUidRoot);
  EXPECT_EQ(s.value(0x0002, 0x0013), "NUVIQ_FIX ");
  EXPECT_TRUE(s.info.ok) << s.info.message;
  // Each built slice describes exactly one frame, and neither the frame count nor the frame
  // increment pointer is carried over from the source.
  EXPECT_EQ(s.info.number_of_frames, 1u);
  EXPECT_FALSE(s.has(0x0028, 0x0008));
  EXPECT_FALSE(s.has(0x0028, 0x0009));
  // Strictly increasing tags mean the data set is sorted and holds no tag twice.
  for (size_t i = 1; i < s.tags.size(); ++i) EXPECT_LT(s.tags[i - 1], s.tags[i]);
  // No sequence survives at any tag, private ones included.
  for (const auto& [tag, vr] : s.vrs) EXPECT_NE(vr, "SQ") << std::hex << tag;
}

TEST(MfBuild, EnhancedNativeSlicesCarryTheirFramesValues) {
  image im;
  // The top level mixes plain elements with a standard sequence and a private one, and adds an
  // odd-length DS written raw, so the copy rules for each kind are exercised together.
  dw_bytes top = cat({el(0x0008, 0x0060, "CS", "CT"),
                      dw_sequence(true, 0x0008, 0x1140, {dw_item(el(0x0008, 0x1150, "UI", "1.2"))},
                                  false),
                      el(0x0009, 0x0010, "LO", "ACME"),
                      dw_sequence(true, 0x0009, 0x1001, {dw_item_undefined(el(0x0009, 0x1002, "LO", "x"))},
                                  true),
                      dw_element(true, 0x0018, 0x0060, "DS", {'1', '2', '0'}),  // odd, as stored
                      el(0x0020, 0x0032, "DS", "0\\0\\0"),
                      el(0x0028, 0x1050, "DS", "1"), el(0x0028, 0x1051, "DS", "2")});
  // One shared item supplies spacing, thickness, orientation and rescale values. These are the
  // same for every frame.
  std::vector<dw_bytes> shared = {dw_item(cat({measures_group("0.5\\0.25", "2.5"),
                                               orientation_group("1\\0\\0\\0\\1\\0"),
                                               transform_group("-1024", "1", "HU")}))};
  std::vector<dw_bytes> per_frame;
  // Each frame item gives its own position, with z = 10 + k, and its own window centre, 40 + k. A
  // slice showing the wrong frame's value fails on these.
  for (int k = 0; k < im.frames; ++k) {
    per_frame.push_back(dw_item(cat({position_group("1\\2\\" + std::to_string(10 + k)),
                                     voi_group(std::to_string(40 + k), "400")})));
  }
  ds_writer w = header(im);
  w.raw(top).sequence(0x5200, 0x9229, shared, false).sequence(0x5200, 0x9230, per_frame, true);
  const dw_bytes pixels = native_pixels(im);
  w.pixels(pixels, 16);
  // The assertion below expects three frames, so frame k's pixels are bytes 40k to 40k + 40 of the
  // native pixel data.
  split_result r = split(file(kDwExplicitLE, im, w.out));
  ASSERT_EQ(r.open, 0) << r.error;
  ASSERT_EQ(r.frames.size(), 3u) << r.error;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    slice s = read_slice(r.frames[k]);
    expect_well_formed(r.frames[k], s);
    EXPECT_EQ(s.text(0x0002, 0x0010), kDwExplicitLE);
    EXPECT_EQ(s.text(0x0008, 0x0016), kCtImage);
    // The SOP instance UID is the source's UID with the 1-based frame number appended, and the
    // same number becomes the instance number.
    EXPECT_EQ(s.text(0x0008, 0x0018), "1.2.3." + std::to_string(k + 1));
    EXPECT_EQ(s.text(0x0020, 0x0013), std::to_string(k + 1));
    EXPECT_EQ(s.text(0x0020, 0x0032), "1\\2\\" + std::to_string(10 + k));
    EXPECT_EQ(s.text(0x0020, 0x0037), "1\\0\\0\\0\\1\\0");
    // The slice location is the z of the frame's own position, for example 10 for frame 0 and 12
    // for frame 2.
    EXPECT_EQ(s.text(0x0020, 0x1041), std::to_string(10 + k));
    EXPECT_EQ(s.text(0x0028, 0x0030), "0.5\\0.25");
    EXPECT_EQ(s.text(0x0018, 0x0050), "2.5");
    // No spacing between slices is given in this file, so none appears in the slices.
    EXPECT_FALSE(s.has(0x0018, 0x0088));
    EXPECT_EQ(s.text(0x0028, 0x1052), "-1024");
    EXPECT_EQ(s.text(0x0028, 0x1053), "1");
    EXPECT_EQ(s.text(0x0028, 0x1054), "HU");
    // The frame's own window values replace the top-level 1 and 2.
    EXPECT_EQ(s.text(0x0028, 0x1050), std::to_string(40 + k));
    EXPECT_EQ(s.text(0x0028, 0x1051), "400");
    // Native pixels carry no lossy-compression flag.
    EXPECT_FALSE(s.has(0x0028, 0x2110));
    // The native 16-bit samples are written as OW.
    EXPECT_EQ(s.vrs.at(0x7FE00010), "OW");
    EXPECT_EQ(s.value(0x7FE0, 0x0010), str(frame_of(pixels, 40, k)));
    // Plain elements stay as stored; sequences, private ones included, go.
    EXPECT_EQ(str(s.raw.at(0x00180060)), str(dw_element(true, 0x0018, 0x0060, "DS", {'1', '2', '0'})));
    // The private creator element and the modality are copied although the sequences next to them
    // are dropped.
    EXPECT_EQ(s.text(0x0009, 0x0010), "ACME");
    EXPECT_EQ(s.text(0x0008, 0x0060), "CT");
    EXPECT_FALSE(s.has(0x0008, 0x1140));
    EXPECT_FALSE(s.has(0x0009, 0x1001));
    EXPECT_FALSE(s.has(0x5200, 0x9229));
    EXPECT_FALSE(s.has(0x5200, 0x9230));
  }
  // The layout filled by split is released once all frames have been read.
  mf_layout_close(&r.layout);
}

// Each value of a slice comes from its own functional-group macro, the
// frame's item before the shared one: the same attributes anywhere else in
// the groups (a vendor's private sequence before or after the standard
// ones, the macros inside a private or a referenced-image sequence, loose
// in the group item) change nothing, so every slice is the one that the
// file makes without them.
TEST(MfBuild, SliceValuesComeFromTheirOwnFunctionalGroupsOnly) {
  image im;
  const dw_bytes top = el(0x0028, 0x0030, "DS", "0.5\\0.25");
  // The four arguments are spliced around the standard macros, first into every per-frame item
  // (before and after) and then into the shared item (before and after). Empty arguments give the
  // reference file.
  auto make = [&](const dw_bytes& frame_before, const dw_bytes& frame_after,
                  const dw_bytes& shared_before, const dw_bytes& shared_after) {
    // This measures group holds spacing between slices as well, unlike measures_group, so
    // (0018,0088) is also checked against decoys.
    const dw_bytes measures = group(
        0x0028, 0x9110, cat({el(0x0018, 0x0050, "DS", "2.5"), el(0x0018, 0x0088, "DS", "3")}));
    const dw_bytes shared =
        dw_item(cat({shared_before, measures, orientation_group("1\\0\\0\\0\\1\\0"),
                     transform_group("-1024", "1", "HU"), shared_after}));
    std::vector<dw_bytes> per_frame;
    for (int k = 0; k < im.frames; ++k) {
      const dw_bytes position = position_group("1\\2\\" + std::to_string(10 + k));
      per_frame.push_back(dw_item(
          cat({frame_before, position, voi_group(std::to_string(40 + k), "400"), frame_after})));
    }
    ds_writer w = header(im);
    w.raw(top).sequence(0x5200, 0x9229, {shared}, false).sequence(0x5200, 0x9230, per_frame, false);
    w.pixels(native_pixels(im), 16);
    return file(kDwExplicitLE, im, w.out);
  };

  // This reference split holds no decoy content. Every variant below must produce the same bytes.
  split_result clean = split(make({}, {}, {}, {}));
  ASSERT_EQ(clean.open, 0) << clean.error;
  ASSERT_EQ(clean.frames.size(), 3u) << clean.error;
  const slice first = read_slice(clean.frames[0]);
  EXPECT_EQ(first.text(0x0020, 0x0032), "1\\2\\10");
  EXPECT_EQ(first.text(0x0020, 0x0037), "1\\0\\0\\0\\1\\0");
  EXPECT_EQ(first.text(0x0028, 0x0030), "0.5\\0.25");
  EXPECT_EQ(first.text(0x0018, 0x0050), "2.5");
  EXPECT_EQ(first.text(0x0018, 0x0088), "3");
  EXPECT_EQ(first.text(0x0028, 0x1052), "-1024");
  EXPECT_EQ(first.text(0x0028, 0x1054), "HU");
  EXPECT_EQ(first.text(0x0028, 0x1050), "40");
  EXPECT_FALSE(first.has(0x0028, 0x2110));

  const dw_bytes foreign = foreign_values();
  // Each of these decoy macros holds values that differ from the real ones, for example
  // orientation 0\1\0\0\0\1 against 1\0\0\0\1\0 and a lossy flag "01". Any leak would therefore
  // change a slice.
  const dw_bytes foreign_macros =
      cat({position_group("-129.2447\\-121.7766\\99"), orientation_group("0\\1\\0\\0\\0\\1"),
           measures_group("9\\9", "9"), transform_group("-7", "7", "XX"), voi_group("-9", "9"),
           group(0x0020, 0x9171, el(0x0028, 0x2110, "CS", "01"))});
  // Derivation Image Sequence > Source Image Sequence, and Referenced Image
  // Sequence: standard sequences about other images.
  const dw_bytes derivation =
      group(0x0008, 0x9124, group(0x0008, 0x2112, cat({foreign, foreign_macros})));
  const dw_bytes referenced = group(0x0008, 0x1140, cat({foreign, foreign_macros}));
  const struct {
    const char* what;
    dw_bytes content;
  } kinds[] = {
      {"private sequence", private_group(foreign)},
      {"private UN of undefined length", private_group(foreign, true)},
      {"macros inside a private sequence", private_group(foreign_macros)},
      {"referenced image", referenced},
      {"derivation image", derivation},
      {"loose in the group item", foreign},
  };
  for (const auto& kind : kinds) {
    // The values 0 and 1 put the content into each per-frame item, and 2 and 3 put it into the
    // shared item. Even values place it before the standard macros and odd values after them.
    for (int where = 0; where < 4; ++where) {
      SCOPED_TRACE(std::string(kind.what) + " " +
                   (where < 2 ? "per frame" : "shared") + (where % 2 ? " after" : " before"));
      const dw_bytes& c = kind.content;
      split_result r = split(where == 0   ? make(c, {}, {}, {})
                             : where == 1 ? make({}, c, {}, {})
                             : where == 2 ? make({}, {}, c, {})
                                          : make({}, {}, {}, c));
      ASSERT_EQ(r.open, 0) << r.error;
      ASSERT_EQ(r.frames.size(), clean.frames.size()) << r.error;
      for (size_t k = 0; k < r.frames.size(); ++k) {
        const slice s = read_slice(r.frames[k]);
        const slice want = read_slice(clean.frames[k]);
        // Comparing the parsed values first gives a readable failure. The byte comparison after it
        // also catches differences in order, length or padding.
        EXPECT_EQ(s.values, want.values) << "frame " << k;
        EXPECT_TRUE(r.frames[k] == clean.frames[k]) << "frame " << k;
      }
    }
  }
}

// VR letters no standard names (read with a 2-byte length) are copied as
// UN with a 4-byte length, an odd value padded with 00h.
TEST(MfBuild, TopLevelElementsAreSortedAndTheLastOfATagIsKept) {
  image im;
  // Two frames are enough to check the top-level copy rules per frame.
  im.frames = 2;
  ds_writer w = header(im);
  // Out of order and repeated, as a damaged source may hold them.
  w.raw(cat({el(0x0010, 0x0020, "LO", "FIRST"), el(0x0008, 0x0060, "CS", "CT"),
             el(0x0010, 0x0020, "LO", "LAST"), el(0x0020, 0x0013, "IS", "77"),
             el(0x0009, 0x0010, "LO", "ACME"),
             dw_element(true, 0x0009, 0x1001, "S@", {'A', 'B', 'C', 'D'}),
             dw_element(true, 0x0009, 0x1002, "??", {'X', 'Y', 'Z'})}));
  w.pixels(native_pixels(im), 16);
  split_result r = split(file(kDwExplicitLE, im, w.out));
  ASSERT_EQ(r.frames.size(), 2u) << r.error;
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    slice s = read_slice(r.frames[k]);
    expect_well_formed(r.frames[k], s);
    // Of the two (0010,0020) elements, the later one wins even though it follows an element with a
    // smaller tag.
    EXPECT_EQ(s.text(0x0010, 0x0020), "LAST");
    EXPECT_EQ(s.text(0x0008, 0x0060), "CT");
    EXPECT_EQ(s.text(0x0009, 0x0010), "ACME");
    // The stored 77 is replaced by each frame's 1-based number.
    EXPECT_EQ(s.text(0x0020, 0x0013), std::to_string(k + 1));  // the frame's own
    // The unknown VR "S@" is written as UN. Its even 4-byte value stays unpadded.
    EXPECT_EQ(str(s.raw.at(0x00091001)),
              str(dw_element(true, 0x0009, 0x1001, "UN", {'A', 'B', 'C', 'D'})));
    EXPECT_EQ(str(s.raw.at(0x00091002)),
              str(dw_element(true, 0x0009, 0x1002, "UN", {'X', 'Y', 'Z', 0})));
  }
}

// Each slice copies every plain top-level element, for every frame; their
// number is capped so that a file of tiny elements cannot cost many times
// its size per frame.
TEST(MfBuild, TopLevelElementsAreCopiedUpToTheCap) {
  // The header's own plain elements (a few dozen) count towards the cap too.
  for (const uint32_t extra : {kMaxCopiedElements - 1000, kMaxCopiedElements}) {
    SCOPED_TRACE(extra);
    image im;
    im.frames = 2;
    ds_writer w = header(im);
    for (uint32_t k = 0; k < extra; ++k) {
      // Element numbers run through k & FFFFh, and the group moves from 0011 to 0013 once k
      // reaches 65536, so every tag is distinct. For example, k = 70000 becomes (0013,1170).
      w.raw(dw_element(true, static_cast<uint16_t>(0x0011 + 2 * (k >> 16)),
                       static_cast<uint16_t>(k & 0xFFFF), "LO", {}));
    }
    w.pixels(native_pixels(im), 16);
    split_result r = split(file(kDwExplicitLE, im, w.out));
    if (extra == kMaxCopiedElements) {
      // Over the cap, no frame is built at all, and split reports the exact message below.
      EXPECT_TRUE(r.frames.empty());
      EXPECT_EQ(r.error, "多帧文件顶层元素过多：超过 100000 个");
      continue;
    }
    ASSERT_EQ(r.frames.size(), 2u) << r.error;
    const std::vector<uint8_t>& built = r.frames[1];
    dicom_cursor c;
    dicom_cursor_begin(&c, built.data(), built.size());
    dicom_element e;
    uint32_t last = 0;
    size_t copied = 0;
    // The second frame is scanned to show that the copy holds for every frame and not just the
    // first.
    while (dicom_next_element(&c, &e) == 1) {
      const uint32_t tag = (uint32_t{e.group} << 16) | e.element;
      ASSERT_GT(tag, last);
      last = tag;
      // Only the added groups 0011 and 0013 are counted, so the header's elements do not change
      // the total.
      copied += e.group == 0x0011 || e.group == 0x0013;
    }
    EXPECT_EQ(copied, static_cast<size_t>(extra));
  }
}

TEST(MfBuild, ClassicMultiFrameSlicesAreStackedAndPadded) {
  image im;
  im.frames = 4;
  im.rows = 3;
  im.columns = 3;
  im.bits = 8;
  // This class has no single-frame counterpart in the build, so the slices keep it.
  im.sop_class = "1.2.840.10008.5.1.4.1.1.7.2";  // a multi-frame class kept as it is
  ds_writer w = header(im);
  w.raw(cat({el(0x0018, 0x0050, "DS", "2.5"), el(0x0020, 0x0032, "DS", "0\\0\\10"),
             el(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0"), el(0x0028, 0x0030, "DS", "0.5\\0.5")}));
  const dw_bytes pixels = native_pixels(im);
  w.pixels(pixels, 8);
  split_result r = split(file(kDwExplicitLE, im, w.out));
  ASSERT_EQ(r.frames.size(), 4u) << r.error;
  // The file has no functional groups, so geometry comes from the top-level elements.
  EXPECT_EQ(r.layout.geometry_from_groups, 0);
  // Without frame positions, frame k is stacked along z at the top-level 10 plus k times the 2.5
  // thickness: 10, 12.5, 15 and 17.5.
  const char* z[] = {"10", "12.5", "15", "17.5"};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    slice s = read_slice(r.frames[k]);
    expect_well_formed(r.frames[k], s);
    EXPECT_EQ(s.text(0x0008, 0x0016), im.sop_class);
    EXPECT_EQ(s.text(0x0020, 0x0032), std::string("0\\0\\") + z[k]);
    EXPECT_EQ(s.text(0x0020, 0x1041), z[k]);
    EXPECT_EQ(s.vrs.at(0x7FE00010), "OB");
    // A 3×3 frame of 8-bit samples is 9 bytes. Odd-length pixel data gets one 00h pad byte, making
    // 10.
    EXPECT_EQ(s.value(0x7FE0, 0x0010), str(frame_of(pixels, 9, k)) + std::string(1, '\0'));
    EXPECT_DOUBLE_EQ(s.info.position[2], 10 + 2.5 * k);
  }
}

TEST(MfBuild, SlicesWithoutFramePositionKeepTheTopLevelOne) {
  image im;
  im.frames = 2;
  ds_writer w = header(im);
  w.raw(el(0x0020, 0x0032, "DS", "7\\8\\9"));
  // Per-frame items exist but are empty, so there is no frame position to override the top-level
  // one.
  w.sequence(0x5200, 0x9230, {dw_item({}), dw_item({})}, false);
  w.pixels(native_pixels(im), 16);
  split_result r = split(file(kDwExplicitLE, im, w.out));
  ASSERT_EQ(r.frames.size(), 2u) << r.error;
  for (const auto& f : r.frames) {
    slice s = read_slice(f);
    EXPECT_EQ(s.text(0x0020, 0x0032), "7\\8\\9");
    // A slice location is written only when a frame position is given.
    EXPECT_FALSE(s.has(0x0020, 0x1041));
  }
}

TEST(MfBuild, DecimalStringsFitSixteenCharacters) {
  struct ds_case {
    std::string source;
    std::string written;  // value as stored, pad included
  };
  // Written values fit 16 characters per value. Values as small as 1e-13 become 0, and an odd
  // total gets a trailing space pad: "0.1\0\0" is 7 characters and is stored as 8.
  const ds_case cases[] = {
      {"0.1\\1e-13\\-1e-13", "0.1\\0\\0 "},
      {"1\\2\\3", "1\\2\\3 "},
      {"0.333333333333333333\\0\\0", "0.333333333333\\0\\0"},
      {"-0.000123456789012345\\0\\0", "-0.000123456789\\0\\0 "},
      {"123456789012345678\\0\\0", "1.2345678901e+17\\0\\0"},
      {"1e300\\-1e-300\\5", "1e+300\\0\\5"},
  };
  image im;
  im.frames = static_cast<int>(std::size(cases));
  std::vector<dw_bytes> per_frame;
  // Each case is one frame's position, so frame k's written value is checked against case k.
  for (const auto& c : cases) per_frame.push_back(dw_item(position_group(c.source)));
  ds_writer w = header(im);
  w.sequence(0x5200, 0x9230, per_frame, false).pixels(native_pixels(im), 16);
  split_result r = split(file(kDwExplicitLE, im, w.out));
  ASSERT_EQ(r.frames.size(), std::size(cases)) << r.error;
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].source);
    EXPECT_EQ(read_slice(r.frames[k]).value(0x0020, 0x0032), cases[k].written);
  }
}

// This is 64-bit FNV-1a: each byte is XORed into the hash and then multiplied by the FNV prime,
// starting from the offset basis.
uint64_t fnv1a(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Taking the hash modulo 9e18 and adding 1 gives a component from 1 to 9000000000000000000. It
// never starts with zero and has at most 19 digits, and the 1-based frame number follows it.
std::string fallback_uid(const std::string& source, unsigned frame) {
  return std::string(kImplementationUidRoot) + ".9." +
         std::to_string(fnv1a(source) % 9000000000000000000ull + 1) + "." + std::to_string(frame);
}

TEST(MfBuild, SopInstanceUidFollowsTheSourceOrFallsBack) {
  // The root is padded with 31 sevens to exactly 60 characters, so the suffix length decides
  // whether the UID still fits 64.
  const std::string uid60 = "1.2.826.0.1.3680043.2.1125.1." + std::string(31, '7');
  ASSERT_EQ(uid60.size(), 60u);
  struct uid_case {
    std::string source;
    int frames;
    unsigned frame;  // 1-based
    std::string expected;
  };
  // Appending ".10" gives 63 characters and ".100" gives 64, both allowed. ".1000" would give 65,
  // so that frame falls back to the hashed UID. An empty source UID always falls back.
  const uid_case cases[] = {
      {"1.2.3", 7, 7, "1.2.3.7"},
      {uid60, 1000, 10, uid60 + ".10"},
      {uid60, 1000, 100, uid60 + ".100"},
      {uid60, 1000, 1000, fallback_uid(uid60, 1000)},
      {"", 3, 1, fallback_uid("", 1)},
      {"", 3, 3, fallback_uid("", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " frame " + std::to_string(c.frame));
    image im;
    im.frames = c.frames;
    im.rows = 1;
    im.columns = 1;
    im.bits = 8;
    im.sop_instance = c.source;
    ds_writer w = header(im);
    w.pixels(native_pixels(im), 8);
    dw_bytes bytes = file(kDwExplicitLE, im, w.out);
    dicom_info info{};
    // mf_layout_open needs the parsed info, and mf_build_frame needs both the info and the layout.
    // The calls must be made in this order.
    dicom_parse_info(bytes.data(), bytes.size(), &info);
    mf_layout layout;
    char m[192] = {};
    ASSERT_EQ(mf_layout_open(bytes.data(), bytes.size(), &info, &layout, m, sizeof m), 0) << m;
    std::vector<uint8_t> out;
    // mf_build_frame takes a 0-based frame index, while c.frame is 1-based.
    ASSERT_EQ(mf_build_frame(bytes.data(), bytes.size(), &info, &layout, c.frame - 1, &out, m,
                             sizeof m),
              0)
        << m;
    slice s = read_slice(out);
    EXPECT_EQ(s.text(0x0008, 0x0018), c.expected);
    EXPECT_LE(c.expected.size(), 64u);
    // The instance number follows the 1-based frame number even when the UID falls back.
    EXPECT_EQ(s.text(0x0020, 0x0013), std::to_string(c.frame));
  }
}

TEST(MfBuild, SliceSopClassIsSingleFrame) {
  // Enhanced CT and MR classes map to the single-frame CT and MR image classes. An empty class
  // becomes the CT image class, and any other class is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.840.10008.5.1.4.1.1.2.1", kCtImage},   {"1.2.840.10008.5.1.4.1.1.2.2", kCtImage},
      {"1.2.840.10008.5.1.4.1.1.4.1", kMrImage},   {"1.2.840.10008.5.1.4.1.1.4.4", kMrImage},
      {"", kCtImage},
      {"1.2.840.10008.5.1.4.1.1.481.2", "1.2.840.10008.5.1.4.1.1.481.2"},
  };
  for (const auto& [source, slice_class] : cases) {
    SCOPED_TRACE(source);
    image im;
    im.frames = 2;
    im.sop_class = source;
    ds_writer w = header(im);
    w.pixels(native_pixels(im), 16);
    split_result r = split(file(kDwExplicitLE, im, w.out));
    ASSERT_EQ(r.frames.size(), 2u) << r.error;
    slice s = read_slice(r.frames[1]);
    EXPECT_EQ(s.text(0x0008, 0x0016), slice_class);
    // The meta group's class is changed together with the data set's class.
    EXPECT_EQ(s.text(0x0002, 0x0002), slice_class);
  }
}

TEST(MfBuild, FrameIndexOutOfRange) {
  image im;
  ds_writer w = header(im);
  w.pixels(native_pixels(im), 16);
  dw_bytes bytes = file(kDwExplicitLE, im, w.out);
  dicom_info info{};
  dicom_parse_info(bytes.data(), bytes.size(), &info);
  mf_layout layout;
  char m[192] = {};
  // The layout opens normally. Only the frame index passed afterward is out of range.
  ASSERT_EQ(mf_layout_open(bytes.data(), bytes.size(), &info, &layout, m, sizeof m), 0);
  // The output starts non-empty so the test can show that a failed build clears it.
  std::vector<uint8_t> out(5, 1);
  // Index 3 is refused with -1 and the exact message below.
  EXPECT_EQ(mf_build_frame(bytes.data(), bytes.size(), &info, &layout, 3, &out, m, sizeof m), -1);
  EXPECT_STREQ(m, "帧号越界");
  EXPECT_TRUE(out.empty());
}

TEST(MfBuild, FrameInfoDescribesOneFrame) {
  image im;
  im.frames = 2;
  ds_writer w = header(im);
  // The top-level instance number 42 plays no part: frame info numbers frames by index + 1.
  w.raw(cat({el(0x0020, 0x0032, "DS", "7\\8\\9"), el(0x0020, 0x0013, "IS", "42")}));
  w.sequence(0x5200, 0x9230,
             {dw_item(cat({position_group("1\\1\\1"), measures_group("0.3\\0.4", "3")})),
              dw_item({})},
             false);
  w.pixels(native_pixels(im), 16);
  split_result r = split(file(kDwExplicitLE, im, w.out));
  ASSERT_EQ(r.open, 0) << r.error;
  dicom_info out{};
  // Frame 0 takes position, spacing and thickness from its own item.
  mf_frame_info(&r.info, &r.layout, 0, &out);
  EXPECT_EQ(out.number_of_frames, 1u);
  EXPECT_EQ(out.instance_number, 1);
  EXPECT_DOUBLE_EQ(out.position[0], 1.0);
  EXPECT_DOUBLE_EQ(out.pixel_spacing[1], 0.4);
  EXPECT_DOUBLE_EQ(out.slice_thickness, 3.0);
  EXPECT_EQ(out.has_slice_thickness, 1);
  // The info keeps the source's SOP instance UID, without the frame suffix that built slices
  // carry.
  EXPECT_STREQ(out.sop_instance_uid, "1.2.3");
  // Frame 1's item is empty, so its position falls back to the top-level 7\8\9 and no thickness is
  // reported.
  mf_frame_info(&r.info, &r.layout, 1, &out);
  EXPECT_EQ(out.instance_number, 2);
  EXPECT_DOUBLE_EQ(out.position[0], 7.0);
  EXPECT_EQ(out.has_slice_thickness, 0);
  // mf_frame_info still fills values for index 9, which is beyond the two frames. It numbers the
  // frame 10 and uses the top-level position.
  mf_frame_info(&r.info, &r.layout, 9, &out);
  EXPECT_EQ(out.instance_number, 10);
  EXPECT_DOUBLE_EQ(out.position[0], 7.0);
}

// Compressed sources: each frame's fragments, the expected pixels and
// whether a lossy flag is due.
struct codec_frames {
  // Each entry in streams is one compressed frame, and the entry at the same index in pixels holds
  // the native samples it must decode to.
  std::vector<dw_bytes> streams;  // one compressed frame each
  std::vector<dw_bytes> pixels;   // expected native samples
};

// Samples are written little-endian, using one byte for 8-bit data and two bytes otherwise.
dw_bytes le_bytes(const std::vector<uint16_t>& samples, int bytes_per_sample) {
  dw_bytes b;
  for (uint16_t v : samples) {
    b.push_back(static_cast<uint8_t>(v));
    if (bytes_per_sample == 2) b.push_back(static_cast<uint8_t>(v >> 8));
  }
  return b;
}

codec_frames make_frames(const char* ts, int frames, int rows, int columns, int bits) {
  codec_frames out;
  for (int k = 0; k < frames; ++k) {
    std::vector<uint16_t> samples =
        codec_streams::pattern(columns, rows, bits, static_cast<uint32_t>(k + 1));
    const int bytes_per = bits > 8 ? 2 : 1;
    dw_bytes stream;
    if (std::strcmp(ts, kRle) == 0) {
      stream = codec_streams::make_rle(samples, bytes_per);
    } else if (std::strcmp(ts, kJpegLs) == 0) {
      stream = codec_streams::make_jpegls(samples, columns, rows, bits);
    } else {
      codec_streams::jpeg_options opt;
      opt.precision = bits;
      opt.lossless = std::strcmp(ts, kJpegLossless) == 0;
      stream = codec_streams::make_jpeg(samples, columns, rows, opt);
    }
    out.streams.push_back(stream);
    // Baseline JPEG is lossy, so the expected pixels are what the decoder gives for this stream
    // rather than the input samples.
    if (std::strcmp(ts, kJpegBaseline) == 0) {
      // Lossy: the reference is the decoder's own output of this frame.
      codec_buffer decoded;
      uint64_t length = 0;
      char m[192] = {};
      EXPECT_EQ(codec_decode_frame(ts, stream.data(), stream.size(), rows, columns, 8, &decoded,
                                   &length, m, sizeof m),
                0)
          << m;
      out.pixels.emplace_back(decoded.get(), decoded.get() + length);
    } else {
      out.pixels.push_back(le_bytes(samples, bytes_per));
    }
  }
  return out;
}

// Splits each stream into parts fragments, none of the later ones starting
// with a frame marker.
std::vector<dw_bytes> cut(const dw_bytes& stream, int parts) {
  std::vector<dw_bytes> out;
  size_t at = 0;
  for (int p = 0; p < parts; ++p) {
    // Cut points fall at proportional offsets. A 100-byte stream cut into 3 parts ends its
    // fragments at 33, 66 and 100 before adjustment.
    size_t end = p + 1 == parts ? stream.size() : stream.size() * (p + 1) / parts;
    while (p + 1 < parts && end + 1 < stream.size() && stream[end] == 0xFF) ++end;
    out.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(end));
    at = end;
  }
  return out;
}

TEST(MfBuild, EncapsulatedFramesAreDecodedOneByOne) {
  struct encap_case {
    const char* name;
    const char* ts;
    int bits;
    int parts;  // fragments per frame
    bool table;
    bool lossy;
  };
  const encap_case cases[] = {
      {"RLE, table, one fragment a frame", kRle, 16, 1, true, false},
      {"RLE, table, three fragments a frame", kRle, 16, 3, true, false},
      {"RLE, no table, one fragment a frame (7 frames)", kRle, 16, 1, false, false},
      {"RLE 8-bit, table", kRle, 8, 2, true, false},
      {"JPEG lossless, no table, two fragments a frame", kJpegLossless, 16, 2, false, false},
      {"JPEG lossless, table", kJpegLossless, 12, 2, true, false},
      {"JPEG-LS, no table", kJpegLs, 16, 1, false, false},
      {"JPEG-LS, table, two fragments a frame", kJpegLs, 16, 2, true, false},
      {"JPEG baseline, no table", kJpegBaseline, 8, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    image im;
    // Files without an offset table and with one fragment per frame use 7 frames, so frame
    // boundaries must be found without a table across more frames. All other cases use 3.
    im.frames = c.table ? 3 : (c.parts == 1 ? 7 : 3);
    im.rows = 16;
    im.columns = 24;
    // Sample storage is 16 bits whenever the precision exceeds 8, so the 12-bit JPEG lossless case
    // is stored in 16 bits.
    im.bits = static_cast<uint16_t>(c.bits > 8 ? 16 : 8);
    codec_frames frames = make_frames(c.ts, im.frames, im.rows, im.columns, c.bits);
    ASSERT_FALSE(frames.streams.front().empty());
    std::vector<dw_bytes> fragments;
    std::vector<size_t> starts;
    for (const auto& s : frames.streams) {
      starts.push_back(fragments.size());
      for (auto& part : cut(s, c.parts)) fragments.push_back(part);
    }
    ds_writer w = header(im);
    // The offset table points at each frame's first fragment, using the indexes collected in
    // starts.
    w.encapsulated(fragments, c.table ? offset_table(fragments, starts) : std::vector<uint32_t>{});
    split_result r = split(file(c.ts, im, w.out));
    ASSERT_EQ(r.frames.size(), static_cast<size_t>(im.frames)) << r.error;
    for (int k = 0; k < im.frames; ++k) {
      SCOPED_TRACE(k);
      slice s = read_slice(r.frames[k]);
      expect_well_formed(r.frames[k], s);
      // Decoded frames are rewritten as explicit little endian native data with a defined length.
      EXPECT_EQ(s.text(0x0002, 0x0010), kDwExplicitLE);
      EXPECT_EQ(s.info.pixel_undefined_length, 0);
      EXPECT_EQ(s.vrs.at(0x7FE00010), c.bits > 8 ? "OW" : "OB");
      EXPECT_EQ(s.value(0x7FE0, 0x0010), str(frames.pixels[k]));
      // Only the lossy baseline case must add the lossy flag, with the value "01".
      EXPECT_EQ(s.has(0x0028, 0x2110), c.lossy);
      if (c.lossy) {
        EXPECT_EQ(s.text(0x0028, 0x2110), "01");
      }
    }
  }
}

TEST(MfBuild, Jpeg2000FramesKeepTheirCodestream) {
  image im;
  im.frames = 2;
  // The frame is 7 bytes long, so its item is padded to 8.
  const dw_bytes frame0 = {0xFF, 0x4F, 0xFF, 0x51, 0x01, 0x02, 0x03};  // odd length
  const dw_bytes frame1a = {0xFF, 0x4F, 0xFF, 0x51};
  const dw_bytes frame1b = {0x09, 0x08};
  std::vector<dw_bytes> fragments = {frame0, frame1a, frame1b};
  ds_writer w = header(im);
  // Frame 1 spans two fragments, which the offset table groups by first-fragment indexes 0 and 1.
  w.encapsulated(fragments, offset_table(fragments, {0, 1}));
  split_result r = split(file(kJpeg2000, im, w.out));
  ASSERT_EQ(r.frames.size(), 2u) << r.error;
  // The two fragments of frame 1 are joined into one codestream of 6 bytes.
  const dw_bytes expected[] = {frame0, cat({frame1a, frame1b})};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    slice s = read_slice(r.frames[k]);
    expect_well_formed(r.frames[k], s);
    EXPECT_EQ(s.text(0x0002, 0x0010), kJpeg2000);
    EXPECT_FALSE(s.has(0x0028, 0x2110));
    dw_bytes padded = expected[k];
    if (padded.size() & 1) padded.push_back(0);
    // The element is undefined-length OB, followed by an empty offset table item, one item holding
    // the padded codestream, and the sequence delimiter.
    dw_bytes element = cat({dw_header(true, 0x7FE0, 0x0010, "OB", 0xFFFFFFFFu),
                            dw_header(true, 0xFFFE, 0xE000, nullptr, 0),
                            dw_header(true, 0xFFFE, 0xE000, nullptr, static_cast<uint32_t>(padded.size())),
                            padded, dw_sequence_delimiter()});
    EXPECT_EQ(str(s.raw.at(0x7FE00010)), str(element));
    // The pixel element runs to the end of the slice, so nothing follows it.
    EXPECT_EQ(r.frames[k].size() - s.info.pixel_element_offset, element.size());
  }
}

// Fragments that end without their delimiter because the last item
// swallowed it or the file ends inside it: the earlier frames are built as
// ever and the one holding the last fragment fails, decoded or passed on,
// whatever its bytes would decode to. A JPEG 2000 frame, never decoded,
// fails even where only the delimiter is missing.
TEST(MfBuild, AFrameRunningToTheEndWithoutItsDelimiterFails) {
  struct damage_case {
    const char* name;
    const char* ts;
    int lost;  // bytes lost in the middle of the last fragment; -1: only the delimiter
  };
  const damage_case cases[] = {
      {"RLE, 4 bytes lost", kRle, 4},
      {"RLE, 7 bytes lost", kRle, 7},           {"RLE, 8 bytes lost", kRle, 8},
      {"RLE, 12 bytes lost", kRle, 12},         {"JPEG lossless, 8 bytes lost", kJpegLossless, 8},
      {"JPEG baseline, 7 bytes lost", kJpegBaseline, 7},
      {"JPEG-LS, 4 bytes lost", kJpegLs, 4},    {"JPEG 2000, delimiter only", kJpeg2000, -1},
      {"JPEG 2000, 8 bytes lost", kJpeg2000, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    image im;
    im.rows = 16;
    im.columns = 24;
    const bool j2k = std::strcmp(c.ts, kJpeg2000) == 0;
    im.bits = static_cast<uint16_t>(std::strcmp(c.ts, kJpegBaseline) == 0 ? 8 : 16);
    codec_frames frames;
    if (j2k) {
      for (int k = 0; k < im.frames; ++k) {
        // The J2K streams are 40 bytes that begin with FFh 4Fh and are filled with a byte that
        // differs per frame. They are never decoded.
        dw_bytes codestream(40, static_cast<uint8_t>(0x30 + k));
        codestream[0] = 0xFF;
        codestream[1] = 0x4F;
        frames.streams.push_back(codestream);
      }
    } else {
      frames = make_frames(c.ts, im.frames, im.rows, im.columns, im.bits == 8 ? 8 : 12);
    }
    // Streams are padded to even length so each fragment's bytes are exactly the stream.
    for (auto& f : frames.streams)
      if (f.size() & 1) f.push_back(0);
    ds_writer w = header(im);
    w.encapsulated(frames.streams);
    dw_bytes source = file(c.ts, im, w.out);
    split_result intact = split(source);
    ASSERT_EQ(intact.frames.size(), 3u) << intact.error;
    // The undamaged file closes its pixel sequence properly, which makes it the baseline for the
    // damaged one.
    EXPECT_EQ(intact.layout.unterminated, 0);
    // Cutting the last 8 bytes removes only the sequence delimiter's tag and length. Otherwise,
    // bytes are lost from inside the last fragment.
    source = c.lost < 0 ? dw_bytes(source.begin(), source.end() - 8)
                        : dw_lose_in_last_fragment(source, frames.streams.back().size(),
                                                   static_cast<size_t>(c.lost));
    split_result r = split(source);
    ASSERT_EQ(r.open, 0) << r.error;
    EXPECT_EQ(r.layout.unterminated, 1);
    EXPECT_EQ(r.error, kDicomPixelUnclosed);
    // Only the frame holding the last fragment fails. The two earlier frames are identical to
    // those built from the intact file.
    ASSERT_EQ(r.frames.size(), 2u);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(r.frames[k], intact.frames[k]) << k;
  }
}

// Only the delimiter missing: the last item ends at the end of the file,
// and where its codestream ends there too and decodes cleanly every frame
// is built as from the delimited file. What encoders leave past a filled
// RLE plane is ignored either way, and one byte more fails either way;
// bytes past a JPEG EOI are the encoder's only in a delimited file.
TEST(MfBuild, ALastFrameMissingOnlyItsDelimiterIsBuilt) {
  for (const char* ts : {kRle, kJpegBaseline, kJpegLossless, kJpegLs}) {
    SCOPED_TRACE(ts);
    image im;
    im.rows = 16;
    im.columns = 24;
    im.bits = static_cast<uint16_t>(std::strcmp(ts, kJpegBaseline) == 0 ? 8 : 16);
    codec_frames frames = make_frames(ts, im.frames, im.rows, im.columns, im.bits == 8 ? 8 : 12);
    for (auto& f : frames.streams)
      if (f.size() & 1) f.push_back(0);
    ds_writer w = header(im);
    w.encapsulated(frames.streams);
    const dw_bytes source = file(ts, im, w.out);
    // Only the 8-byte delimiter is removed. The last item is still complete and ends at the end of
    // the file.
    split_result r = split(dw_bytes(source.begin(), source.end() - 8));
    ASSERT_EQ(r.open, 0) << r.error;
    EXPECT_EQ(r.layout.unterminated, 1);
    EXPECT_EQ(r.layout.last_item_whole, 1);
    ASSERT_EQ(r.frames.size(), 3u) << r.error;
    split_result intact = split(source);
    ASSERT_EQ(intact.frames.size(), 3u) << intact.error;
    // When the stream decodes cleanly, all three frames match the delimited file byte for byte.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(r.frames[k], intact.frames[k]) << k;
  }
  const struct {
    const char* name;
    const char* ts;
    dw_bytes tail;  // after the last frame's stream
    // closed_ok and open_ok say whether the last frame builds from the delimited file and from the
    // file with the delimiter removed.
    bool closed_ok, open_ok;
  } cases[] = {
      {"a literal byte past the plane", kRle, {0x00, 0x2A}, true, true},
      {"a run and a byte past the plane", kRle, {0x00, 0x2A, 0x00}, false, false},
      {"two bytes after the EOI", kJpegLossless, {0x00, 0x00}, true, false},
      {"two bytes after the JPEG-LS EOI", kJpegLs, {0x00, 0xFF}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    image im;
    im.rows = 16;
    im.columns = 24;
    codec_frames frames = make_frames(c.ts, im.frames, im.rows, im.columns, 12);
    dw_bytes& last = frames.streams.back();
    // The tail is appended inside the last fragment, after the encoder's own stream.
    last.insert(last.end(), c.tail.begin(), c.tail.end());
    ds_writer w = header(im);
    w.encapsulated(frames.streams);
    const dw_bytes source = file(c.ts, im, w.out);
    split_result closed = split(source);
    ASSERT_EQ(closed.frames.size(), c.closed_ok ? 3u : 2u) << closed.error;
    if (c.closed_ok) {
      EXPECT_EQ(read_slice(closed.frames[2]).value(0x7FE0, 0x0010), str(frames.pixels[2]));
    } else {
      // In the delimited file, the run plus byte past the plane fails with the exact message
      // below.
      EXPECT_EQ(closed.error, "像素数据被截断或损坏：RLE 段的数据超出图像大小");
    }
    split_result open = split(dw_bytes(source.begin(), source.end() - 8));
    EXPECT_EQ(open.layout.last_item_whole, 1);
    ASSERT_EQ(open.frames.size(), c.open_ok ? 3u : 2u) << open.error;
    if (c.open_ok) {
      // When both versions succeed, the last frame is the same whether or not the delimiter is
      // present.
      EXPECT_EQ(open.frames[2], closed.frames[2]);
    } else {
      // Bytes after a JPEG EOI are accepted only when the delimiter bounds the item. Without it,
      // the frame fails as unclosed.
      EXPECT_EQ(open.error, kDicomPixelUnclosed);
    }
  }
}

TEST(MfBuild, DecoderFailuresAreReported) {
  struct fail_case {
    const char* name;
    const char* ts;
    const char* message;
    uint16_t rows = 4;
    uint16_t columns = 5;
  };
  const fail_case cases[] = {
      {"broken RLE frame", kRle, "RLE 头不足 64 字节"},
      {"syntax without decoder", "1.2.840.10008.1.2.4.100",
       "多帧里的传输语法不支持：1.2.840.10008.1.2.4.100"},
      // A few bytes claiming an 8 GiB frame are refused before decoding.
      {"frame past the decode cap", kJpegLs, "帧过大：65535×65535 解码后超过 1 GiB", 65535, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    image im;
    im.frames = 2;
    im.rows = c.rows;
    im.columns = c.columns;
    ds_writer w = header(im);
    // Two 10-byte fragments are not valid streams. Each case fails on a different check before any
    // frame is built.
    w.encapsulated({dw_bytes(10, 1), dw_bytes(10, 2)});
    split_result r = split(file(c.ts, im, w.out));
    ASSERT_EQ(r.open, 0);
    // A failing decoder stops the whole split: no frame is returned, and the message is the one
    // for the case.
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(r.error, c.message);
  }
}

}  // namespace
