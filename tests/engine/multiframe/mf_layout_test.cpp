// Frame layout: functional-group walks, fallback positions, native and encapsulated frame maps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dicom/dicom.h"
#include "engine/multiframe/mf.h"
#include "mf_fixture.h"

namespace {

using namespace mf_test;

// Opens the layout of bytes; message receives the failure text.
int open(const dw_bytes& bytes, mf_layout* layout, std::string* message) {
  // The header is parsed first because mf_layout_open reads the frame count and the other image
  // attributes from this info. The parse result is not checked here, so a bad header shows up only
  // in what mf_layout_open returns.
  dicom_info info{};
  dicom_parse_info(bytes.data(), bytes.size(), &info);
  // The buffer starts zeroed, so a call that writes no text leaves the message empty; FrameMapping
  // expects "" for every case that opens.
  char m[192] = {};
  int r = mf_layout_open(bytes.data(), bytes.size(), &info, layout, m, sizeof m);
  *message = m;
  return r;
}

// An enhanced file: shared groups, per-frame items, native pixels.
dw_bytes enhanced(const image& im, const dw_bytes& top, const std::vector<dw_bytes>& shared,
                  const std::vector<dw_bytes>& per_frame, bool undefined = false) {
  ds_writer w = header(im);
  w.raw(top);
  // Each sequence is written only when its list is non-empty, so an empty vector means the file
  // has no such sequence at all. The fallback cases rely on this through geometry_from_groups.
  if (!shared.empty()) w.sequence(0x5200, 0x9229, shared, undefined);
  if (!per_frame.empty()) w.sequence(0x5200, 0x9230, per_frame, undefined);
  // Native pixel data follows the groups, so a group walk that overran its sequence would reach
  // the pixels.
  w.pixels(native_pixels(im), im.bits);
  return file(kDwExplicitLE, im, w.out);
}

TEST(MfLayoutGroups, PerFrameValuesRefineTheSharedOnes) {
  image im;
  // The same file is built twice, once with defined and once with undefined item lengths. Both
  // walks must give identical per-frame values.
  for (bool undefined : {false, true}) {
    SCOPED_TRACE(undefined ? "undefined lengths" : "defined lengths");
    auto item = [&](dw_bytes content) {
      return undefined ? dw_item_undefined(content) : dw_item(content);
    };
    // The shared item supplies spacing, thickness, orientation and the rescale values. Each frame
    // then adds a position with z = 10 + k and a window centre of 40 + k, for example z = 12 and a
    // centre of 42 for frame 2.
    std::vector<dw_bytes> shared = {item(cat({measures_group("0.5\\0.25", "2.5"),
                                              orientation_group("1\\0\\0\\0\\1\\0"),
                                              transform_group("-1024", "1", "HU")}))};
    std::vector<dw_bytes> frames;
    for (int k = 0; k < im.frames; ++k) {
      std::string z = std::to_string(10 + k);
      dw_bytes content = cat({position_group("1\\2\\" + z, undefined),
                              voi_group(std::to_string(40 + k), "400")});
      // Only frame 1 carries its own transform, so only frame 1 expects -1000, 2 and "US". The
      // other frames keep the shared -1024, 1 and "HU".
      if (k == 1) content = cat({content, transform_group("-1000", "2", "US")});
      frames.push_back(item(content));
    }
    mf_layout layout;
    std::string message;
    ASSERT_EQ(open(enhanced(im, {}, shared, frames, undefined), &layout, &message), 0) << message;
    // The flag is 1 because the geometry comes from functional groups rather than from the
    // top-level fallback.
    EXPECT_EQ(layout.geometry_from_groups, 1);
    ASSERT_EQ(layout.frames.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      const mf_frame_attrs& f = layout.frames[k];
      EXPECT_EQ(f.has_position, 1);
      EXPECT_DOUBLE_EQ(f.position[2], 10 + k);
      EXPECT_EQ(f.has_orientation, 1);
      EXPECT_DOUBLE_EQ(f.orientation[4], 1.0);
      EXPECT_DOUBLE_EQ(f.pixel_spacing[1], 0.25);
      EXPECT_DOUBLE_EQ(f.slice_thickness, 2.5);
      EXPECT_EQ(f.window_flags, 3);
      EXPECT_DOUBLE_EQ(f.window_center, 40 + k);
      EXPECT_DOUBLE_EQ(f.rescale_intercept, k == 1 ? -1000 : -1024);
      EXPECT_DOUBLE_EQ(f.rescale_slope, k == 1 ? 2 : 1);
      EXPECT_STREQ(f.rescale_type, k == 1 ? "US" : "HU");
    }
    // Close must empty both the frame list and frame_count.
    mf_layout_close(&layout);
    EXPECT_EQ(layout.frame_count, 0u);
    EXPECT_TRUE(layout.frames.empty());
    // A second close on the emptied layout and a close on null are both exercised; the test passes
    // only if neither crashes.
    mf_layout_close(&layout);
    mf_layout_close(nullptr);
  }
}

TEST(MfLayoutGroups, IncompleteValuesKeepTheTemplate) {
  image im;
  im.frames = 2;
  // The top-level orientation and spacing act as the template. Frame 0 gives only five orientation
  // values and one spacing value, so neither replaces the template.
  dw_bytes top = cat({el(0x0020, 0x0037, "DS", "0\\1\\0\\0\\0\\1"),
                      el(0x0028, 0x0030, "DS", "0.7\\0.7")});
  // The second item's rescale type is "HU", a space and a NUL in four bytes. The STREQ below shows
  // that this padding is stripped.
  std::vector<dw_bytes> frames = {
      dw_item(cat({orientation_group("1\\0\\0\\0\\1"), measures_group("0.3", "")})),
      dw_item(group(0x0028, 0x9145, el(0x0028, 0x1054, "LO", std::string("HU \0", 4))))};
  mf_layout layout;
  std::string message;
  ASSERT_EQ(open(enhanced(im, top, {}, frames), &layout, &message), 0) << message;
  // Index 1 of the top-level orientation "0\1\0\0\0\1" is 1.0, which proves the five-value frame
  // orientation was discarded.
  EXPECT_DOUBLE_EQ(layout.frames[0].orientation[1], 1.0);
  EXPECT_DOUBLE_EQ(layout.frames[0].pixel_spacing[0], 0.7);
  EXPECT_STREQ(layout.frames[1].rescale_type, "HU");
}

// A frame's macro that is empty or lacks a value leaves the shared value,
// and without that the top-level one; a private sequence beside it fills
// no gap.
TEST(MfLayoutGroups, MissingFrameValuesFallBackToSharedThenTopLevel) {
  image im;
  im.frames = 3;
  // These top-level values are the last fallback: a thickness of 3, an orientation, and a spacing
  // of 0.7 that the shared 0.5 must override.
  const dw_bytes top =
      cat({el(0x0018, 0x0050, "DS", "3"), el(0x0020, 0x0037, "DS", "0\\1\\0\\0\\0\\1"),
           el(0x0028, 0x0030, "DS", "0.7\\0.7")});
  // The shared item leaves the thickness empty, so the thickness falls through to the top-level 3.
  // The private group carries values that must not be read as the frame's own.
  const std::vector<dw_bytes> shared = {
      dw_item(cat({measures_group("0.5\\0.5", ""), voi_group("40", "400"),
                   private_group(foreign_values())}))};
  const dw_bytes empty_orientation = dw_sequence(true, 0x0020, 0x9116, {}, false);
  const std::vector<dw_bytes> frames = {
      // An empty item of Pixel Measures, an Orientation without items, a
      // window item without its values.
      dw_item(cat({group(0x0028, 0x9110, {}), empty_orientation, group(0x0028, 0x9132, {}),
                   private_group(foreign_values())})),
      // Only a thickness and a centre of its own.
      dw_item(cat({private_group(foreign_values()), measures_group("", "1.5"),
                   group(0x0028, 0x9132, el(0x0028, 0x1050, "DS", "50"))})),
      dw_item({})};
  mf_layout layout;
  std::string message;
  ASSERT_EQ(open(enhanced(im, top, shared, frames), &layout, &message), 0) << message;
  ASSERT_EQ(layout.frames.size(), 3u);
  // Per frame, the spacing is 0.5 from the shared item and not the top-level 0.7. The thickness is
  // 3 from the top level, except frame 1's own 1.5. The centre is 40 from the shared item, except
  // frame 1's own 50.
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const mf_frame_attrs& f = layout.frames[k];
    EXPECT_EQ(f.has_position, 0);
    EXPECT_DOUBLE_EQ(f.orientation[1], 1.0);
    EXPECT_DOUBLE_EQ(f.orientation[5], 1.0);
    EXPECT_DOUBLE_EQ(f.pixel_spacing[0], 0.5);
    EXPECT_DOUBLE_EQ(f.slice_thickness, k == 1 ? 1.5 : 3.0);
    EXPECT_EQ(f.has_spacing_between_slices, 0);
    EXPECT_EQ(f.window_flags, 3);
    EXPECT_DOUBLE_EQ(f.window_center, k == 1 ? 50.0 : 40.0);
    EXPECT_DOUBLE_EQ(f.window_width, 400.0);
    // No transform appears anywhere in this file, so the intercept stays unset and the rescale
    // type stays empty.
    EXPECT_EQ(f.has_rescale_intercept, 0);
    EXPECT_STREQ(f.rescale_type, "");
    EXPECT_EQ(f.lossy_history, 0);
  }
}

// A frame value DS does not allow, or one beyond double's range, is no
// value: the shared one stands, never a word nor a number read from the
// front of one.
TEST(MfLayoutGroups, ValuesDsDoesNotAllowKeepTheSharedOnes) {
  struct bad_case {
    const char* value;
  };
  // Each string may be parsed wholly or partly by a lenient number reader: a hex prefix, a unit
  // suffix, a comma decimal, an overflowing exponent, or non-finite words.
  const bad_case cases[] = {{"nan"}, {"inf"}, {"1e999"}, {"0x10"}, {"5mm"},
                            {"1,5"}, {"-infinity"}, {"NaN\\NaN"}};
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string v = c.value;
    image im;
    im.frames = 2;
    const std::vector<dw_bytes> shared = {
        dw_item(cat({measures_group("0.5\\0.5", "2"), position_group("1\\2\\3"),
                     orientation_group("0\\1\\0\\0\\0\\1"),
                     transform_group("-1024", "1", "HU"), voi_group("40", "400")}))};
    // Every numeric field of the frame gets the bad value, while the rescale type stays a valid
    // "HU". Each checked field must therefore keep its shared value.
    const dw_bytes frame = dw_item(
        cat({measures_group(v + "\\" + v, v), position_group("1\\2\\" + v),
             orientation_group("0\\1\\0\\0\\0\\" + v), transform_group(v, v, "HU"),
             voi_group(v, v)}));
    mf_layout layout;
    std::string message;
    // Both frames reuse the same item, so the item count matches the default three-frame count
    // minus one. im.frames is 2 here.
    ASSERT_EQ(open(enhanced(im, {}, shared, {frame, frame}), &layout, &message), 0) << message;
    for (const mf_frame_attrs& f : layout.frames) {
      EXPECT_DOUBLE_EQ(f.pixel_spacing[0], 0.5);
      EXPECT_DOUBLE_EQ(f.pixel_spacing[1], 0.5);
      EXPECT_DOUBLE_EQ(f.slice_thickness, 2.0);
      EXPECT_DOUBLE_EQ(f.position[2], 3.0);
      EXPECT_DOUBLE_EQ(f.orientation[5], 1.0);
      EXPECT_DOUBLE_EQ(f.rescale_intercept, -1024.0);
      EXPECT_DOUBLE_EQ(f.rescale_slope, 1.0);
      EXPECT_DOUBLE_EQ(f.window_center, 40.0);
      EXPECT_DOUBLE_EQ(f.window_width, 400.0);
    }
  }
}

TEST(MfLayoutGroups, ItemCountMustMatchNumberOfFrames) {
  image im;
  // The default image has 3 frames, as the expected message shows, so four items are one too many.
  std::vector<dw_bytes> frames(4, dw_item(position_group("0\\0\\1")));
  mf_layout layout;
  std::string message;
  EXPECT_EQ(open(enhanced(im, {}, {}, frames), &layout, &message), -1);
  EXPECT_EQ(message, "Per-frame 功能组有 4 项，NumberOfFrames 是 3");
  // Two items are refused just like four; the count must be exact in both directions. The same
  // layout is reused across both failed opens.
  frames.resize(2);
  EXPECT_EQ(open(enhanced(im, {}, {}, frames), &layout, &message), -1);
  EXPECT_EQ(message, "Per-frame 功能组有 2 项，NumberOfFrames 是 3");
  mf_layout_close(&layout);
}

TEST(MfLayoutGroups, LastTopLevelPerFrameSequenceWins) {
  image im;
  im.frames = 2;
  ds_writer w = header(im);
  w.sequence(0x5200, 0x9230, {dw_item({})}, false);  // one item: would not match
  // The second sequence matches the two frames. Success shows that the earlier one-item sequence
  // was replaced, not checked.
  w.sequence(0x5200, 0x9230,
             {dw_item(position_group("0\\0\\5")), dw_item(position_group("0\\0\\6"))}, false);
  w.pixels(native_pixels(im), im.bits);
  mf_layout layout;
  std::string message;
  ASSERT_EQ(open(file(kDwExplicitLE, im, w.out), &layout, &message), 0) << message;
  EXPECT_DOUBLE_EQ(layout.frames[1].position[2], 6.0);
}

TEST(MfLayoutGroups, StructuralFaultsNameTheSequence) {
  image im;
  // Two frames, so the `good` list of two per-frame items matches the frame count.
  im.frames = 1 + 1;
  const dw_bytes bad_item = dw_element(true, 0x0008, 0x0060, "CS", dw_text("CT"));  // not an item
  // A valid per-frame list is paired with the deep shared case, so that failure can come only from
  // the shared sequence.
  std::vector<dw_bytes> good(2, dw_item(position_group("0\\0\\1")));
  // Sequences nested deeper than 32 levels.
  dw_bytes deep = el(0x0020, 0x0032, "DS", "0\\0\\1");
  // Each pass wraps the element in one more sequence level, which gives 40 levels, past the 32
  // allowed.
  for (int i = 0; i < 40; ++i) deep = group(0x0020, 0x9113, deep);

  struct fault_case {
    const char* name;
    dw_bytes bytes;
    const char* message;
  };
  ds_writer raw_shared = header(im);
  // The sequence header gives a defined length that exactly covers the non-item element, so the
  // walk meets that element where an item should start.
  raw_shared.raw(cat({dw_header(true, 0x5200, 0x9229, "SQ", static_cast<uint32_t>(bad_item.size())),
                      bad_item}));
  raw_shared.pixels(native_pixels(im), im.bits);
  ds_writer raw_per_frame = header(im);
  raw_per_frame.raw(
      cat({dw_header(true, 0x5200, 0x9230, "SQ", static_cast<uint32_t>(bad_item.size())), bad_item}));
  raw_per_frame.pixels(native_pixels(im), im.bits);
  const fault_case cases[] = {
      {"non-item in shared", file(kDwExplicitLE, im, raw_shared.out),
       "Shared Functional Groups (5200,9229) 解析失败"},
      {"non-item in per-frame", file(kDwExplicitLE, im, raw_per_frame.out),
       "Per-frame Functional Groups (5200,9230) 解析失败"},
      {"too deep in shared", enhanced(im, {}, {dw_item(deep)}, good),
       "Shared Functional Groups (5200,9229) 解析失败"},
      {"too deep in per-frame", enhanced(im, {}, {}, {dw_item(deep), dw_item(deep)}),
       "Per-frame Functional Groups (5200,9230) 解析失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mf_layout layout;
    std::string message;
    EXPECT_EQ(open(c.bytes, &layout, &message), -1);
    EXPECT_EQ(message, c.message);
  }
  // Shallow nesting is fine; a position nested deeper than its own macro's
  // item is not the frame's.
  dw_bytes shallow = el(0x0020, 0x0032, "DS", "0\\0\\8");
  for (int i = 0; i < 10; ++i) shallow = group(0x0020, 0x9113, shallow);
  // The nested position "0\0\8" follows the frame's direct "0\0\7". The expected 7 shows the
  // nested value is neither taken nor allowed to override.
  const dw_bytes frame = dw_item(cat({position_group("0\\0\\7"), shallow}));
  mf_layout layout;
  std::string message;
  ASSERT_EQ(open(enhanced(im, {}, {}, {frame, frame}), &layout, &message), 0) << message;
  EXPECT_DOUBLE_EQ(layout.frames[1].position[2], 7.0);
}

TEST(MfLayoutFallback, FramesAreStackedFromTheTopLevelPosition) {
  image im;
  im.frames = 4;
  struct fallback_case {
    const char* name;
    dw_bytes top;
    std::vector<dw_bytes> shared;
    std::vector<dw_bytes> per_frame;
    bool positions;
    double step[3];
  };
  // Every fallback case starts at (0, 0, 10), so frame k is expected at base + k × step.
  const dw_bytes pos = el(0x0020, 0x0032, "DS", "0\\0\\10");
  std::vector<dw_bytes> empty_items(4, dw_item({}));
  // Worked case for the orientation's normal: row (1, 0, 0) crossed with column (0, 0, -1) gives
  // (0, 1, 0). Times the thickness of 2, the step is (0, 2, 0), so frame 3 lands at (0, 6, 10). In
  // the spacing case, 1.5 is used and the thickness of 9 is ignored.
  const fallback_case cases[] = {
      {"thickness in shared groups", pos, {dw_item(measures_group("", "2.5"))}, empty_items, true,
       {0, 0, 2.5}},
      {"spacing beats thickness",
       cat({pos, el(0x0018, 0x0050, "DS", "9"), el(0x0018, 0x0088, "DS", "1.5")}),
       {},
       {},
       true,
       {0, 0, 1.5}},
      {"along the orientation's normal",
       cat({pos, el(0x0018, 0x0050, "DS", "2"), el(0x0020, 0x0037, "DS", "1\\0\\0\\0\\0\\-1")}),
       {},
       {},
       true,
       {0, 2, 0}},
      {"no thickness nor spacing", pos, {}, empty_items, false, {0, 0, 0}},
      {"no top-level position", el(0x0018, 0x0050, "DS", "2"), {}, {}, false, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mf_layout layout;
    std::string message;
    ASSERT_EQ(open(enhanced(im, c.top, c.shared, c.per_frame), &layout, &message), 0) << message;
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(layout.frames[k].has_position, c.positions ? 1 : 0);
      if (!c.positions) continue;
      double base[3] = {0, 0, 10};
      for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(layout.frames[k].position[i], base[i] + k * c.step[i]);
      }
    }
    // Empty per-frame items still count as groups, so the flag is 1 whenever either list is
    // non-empty, even though the positions were stacked from the top level.
    EXPECT_EQ(layout.geometry_from_groups, c.shared.empty() && c.per_frame.empty() ? 0 : 1);
  }
}

TEST(MfLayoutFallback, NotWhenFrameZeroHasItsOwnPosition) {
  image im;
  im.frames = 2;
  dw_bytes top = cat({el(0x0020, 0x0032, "DS", "0\\0\\10"), el(0x0018, 0x0050, "DS", "2")});
  mf_layout layout;
  std::string message;
  // The top level has both a position and a thickness, so stacking would be possible. Frame 0's
  // own position must suppress it.
  ASSERT_EQ(open(enhanced(im, top, {}, {dw_item(position_group("5\\5\\5")), dw_item({})}), &layout,
                 &message),
            0)
      << message;
  EXPECT_EQ(layout.frames[0].has_position, 1);
  // Frame 1 is left without a position and is not filled in from frame 0.
  EXPECT_EQ(layout.frames[1].has_position, 0);
}

TEST(MfLayoutNative, FramesFollowEachOther) {
  image im;
  // Each frame is 3 × 3 one-byte pixels, 9 bytes, so the default 3 frames need 27 bytes plus the
  // spare one.
  im.bits = 8;
  im.rows = 3;
  im.columns = 3;
  ds_writer w = header(im);
  dw_bytes pixels = native_pixels(im);
  pixels.push_back(0xAB);  // one spare byte after the last frame is ignored
  w.pixels(pixels, 8);
  mf_layout layout;
  std::string message;
  ASSERT_EQ(open(file(kDwExplicitLE, im, w.out), &layout, &message), 0) << message;
  EXPECT_EQ(layout.encapsulated, 0);
  EXPECT_EQ(layout.frame_bytes, 9u);
  EXPECT_EQ(layout.frame_count, 3u);
}

TEST(MfLayoutNative, TooShortPixelDataIsRefused) {
  struct short_case {
    const char* name;
    int frames;
    size_t stored_bytes;  // value length written in the header
    size_t present_bytes;
    const char* message;
  };
  // The default image's frame is taken here as 4 × 5 × 2 = 40 bytes, so 3 frames need 120.
  const size_t frame = 4 * 5 * 2;
  // In the first case, 80 bytes are declared and present. In the second, the header claims 120 but
  // only 80 bytes exist, so the length must be checked against the buffer. In the third,
  // 2147483647 × 40 is about 8.6e10 bytes, which is beyond 32 bits, yet only 120 bytes are
  // present.
  const short_case cases[] = {
      {"one frame short", 3, 2 * frame, 2 * frame, "PixelData 长度不够 3 帧"},
      {"length says more than is there", 3, 3 * frame, 2 * frame, "PixelData 长度不够 3 帧"},
      {"absurd frame count", 2147483647, 3 * frame, 3 * frame, "PixelData 长度不够 2147483647 帧"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    image im;
    im.frames = c.frames;
    ds_writer w = header(im);
    w.raw(dw_header(true, 0x7FE0, 0x0010, "OW", static_cast<uint32_t>(c.stored_bytes)));
    // The bytes written here are the ones actually present, which may be fewer than the header's
    // declared length.
    w.raw(dw_bytes(c.present_bytes, 1));
    mf_layout layout;
    std::string message;
    EXPECT_EQ(open(file(kDwExplicitLE, im, w.out), &layout, &message), -1);
    EXPECT_EQ(message, c.message);
    // A refused open must leave no frames behind.
    EXPECT_TRUE(layout.frames.empty());
  }
}

TEST(MfLayoutNative, CountlessTinyFramesAreRefused) {
  image im;
  im.rows = 1;
  im.columns = 1;
  im.bits = 8;
  // Frames of one byte make the pixel data small; only the frame count can exceed the 100000 limit
  // named in the message.
  im.frames = 100001;
  ds_writer w = header(im);
  w.pixels(native_pixels(im), 8);
  mf_layout layout;
  std::string message;
  EXPECT_EQ(open(file(kDwExplicitLE, im, w.out), &layout, &message), -1);
  EXPECT_EQ(message, "多帧文件帧数过多：100001 帧（上限 100000）");
  EXPECT_TRUE(layout.frames.empty());

  im.frames = 100000;  // the limit itself still splits
  ds_writer ok = header(im);
  ok.pixels(native_pixels(im), 8);
  mf_layout layout_ok;
  EXPECT_EQ(open(file(kDwExplicitLE, im, ok.out), &layout_ok, &message), 0) << message;
  EXPECT_EQ(layout_ok.frames.size(), 100000u);
}

// Fragments of three frames, each split into parts; frame k's first
// fragment starts with its marker bytes.
std::vector<dw_bytes> fragments_of(int frames, int parts, uint8_t marker) {
  std::vector<dw_bytes> out;
  for (int k = 0; k < frames; ++k) {
    for (int p = 0; p < parts; ++p) {
      // The fill value k × 16 + p makes fragments distinguishable; for example, frame 2, part 1 is
      // filled with 0x21.
      dw_bytes f(6, static_cast<uint8_t>(k * 16 + p));
      if (p == 0) {
        // Only part 0 gets the 0xFF-marker pair, so splitting by markers finds exactly one start
        // per frame.
        f[0] = 0xFF;
        f[1] = marker;
      }
      out.push_back(f);
    }
  }
  return out;
}

dw_bytes encapsulated(const char* ts, int frames, const std::vector<dw_bytes>& fragments,
                      const std::vector<uint32_t>& table, bool delimiter = true) {
  image im;
  im.frames = frames;
  ds_writer w = header(im);
  // The offset table lists fragment offsets; with `delimiter` false the sequence delimiter is left
  // out, and the layout then reports itself as unterminated.
  w.encapsulated(fragments, table, delimiter);
  return file(ts, im, w.out);
}

TEST(MfLayoutEncapsulated, FrameMapping) {
  const auto two_per_frame = fragments_of(3, 2, 0xD8);
  const auto one_per_frame = fragments_of(3, 1, 0xD8);
  // Each fragment item is an 8-byte item header plus 6 bytes, 14 bytes in all, so frames starting
  // at fragments 0, 2 and 4 sit at offsets 0, 28 and 56.
  const auto table2 = offset_table(two_per_frame, {0, 2, 4});
  struct map_case {
    const char* name;
    const char* ts;
    std::vector<dw_bytes> fragments;
    std::vector<uint32_t> table;
    bool delimiter;
    std::vector<uint64_t> first;
    std::vector<uint64_t> runs;
    const char* message;
  };
  std::vector<dw_bytes> j2k = fragments_of(3, 2, 0x4F);
  std::vector<dw_bytes> lead = fragments_of(3, 1, 0xD8);
  // The lead 4-byte fragment is index 0, so the table points frames at fragments 1, 2 and 3, and
  // fragment 0 belongs to no frame.
  lead.insert(lead.begin(), dw_bytes(4, 0));  // a fragment ahead of frame 0
  // The RLE cases without a usable table fail, because six fragments do not match three frames. A
  // two-entry table for three frames is ignored, not used. Offsets 28 and 28 repeat a frame start,
  // and 100000 lies past the data. Two frames of three parts give 2 markers and five frames give
  // 5, neither matching 3.
  const map_case cases[] = {
      {"offset table, two fragments a frame", kRle, two_per_frame, table2, true, {0, 2, 4},
       {2, 2, 2}, ""},
      {"offset table wins even when fragments match frames", kRle, one_per_frame,
       offset_table(one_per_frame, {0, 1, 2}), true, {0, 1, 2}, {1, 1, 1}, ""},
      {"fragments ahead of the first table entry", kRle, lead, offset_table(lead, {1, 2, 3}), true,
       {1, 2, 3}, {1, 1, 1}, ""},
      {"no table, one fragment a frame", kRle, one_per_frame, {}, true, {0, 1, 2}, {1, 1, 1}, ""},
      {"no table, JPEG markers", kJpegLossless, two_per_frame, {}, true, {0, 2, 4}, {2, 2, 2}, ""},
      {"no table, JPEG 2000 markers", kJpeg2000, j2k, {}, true, {0, 2, 4}, {2, 2, 2}, ""},
      {"no delimiter at the end", kRle, two_per_frame, table2, false, {0, 2, 4}, {2, 2, 2}, ""},
      {"no table, RLE", kRle, two_per_frame, {}, true, {}, {}, "没有基本偏移表，碎片数也和帧数对不上"},
      {"table of another size is ignored", kRle, two_per_frame, {0, 28}, true, {}, {},
       "没有基本偏移表，碎片数也和帧数对不上"},
      {"two equal table entries", kRle, two_per_frame, {0, 28, 28}, true, {}, {},
       "基本偏移表和碎片对不上"},
      {"table entry past the end", kRle, two_per_frame, {0, 28, 100000}, true, {}, {},
       "基本偏移表和碎片对不上"},
      {"fewer markers than frames", kJpegLossless, fragments_of(2, 3, 0xD8), {}, true, {}, {},
       "按标记切分后的帧数和 NumberOfFrames 不一致"},
      {"more markers than frames", kJpegLossless, fragments_of(5, 1, 0xD8), {}, true, {}, {},
       "按标记切分后的帧数和 NumberOfFrames 不一致"},
      {"no fragment", kRle, {}, {}, true, {}, {}, "封装数据里没有碎片"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mf_layout layout;
    std::string message;
    int r = open(encapsulated(c.ts, 3, c.fragments, c.table, c.delimiter), &layout, &message);
    EXPECT_EQ(message, c.message);
    // An empty expected message marks a case that must open; any other text marks a refusal.
    if (c.message[0] != '\0') {
      EXPECT_EQ(r, -1);
      continue;
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(layout.encapsulated, 1);
    // fragment_count counts every fragment, including one that belongs to no frame.
    EXPECT_EQ(layout.fragment_count, c.fragments.size());
    EXPECT_EQ(layout.first_fragment, c.first);
    EXPECT_EQ(layout.fragment_count_per_frame, c.runs);
    EXPECT_EQ(layout.unterminated, c.delimiter ? 0 : 1);
  }
}

TEST(MfLayoutEncapsulated, DamagedItemsAreRefused) {
  image im;
  const dw_bytes fragment(10, 0x11);
  struct damage_case {
    const char* name;
    dw_bytes pixel_value;  // the bytes after the PixelData header
    const char* message;
  };
  // Each item header uses the encapsulated item tag with no VR and the given length. 0xFFFFFFFF is
  // the undefined length.
  auto item = [](uint32_t length) { return dw_header(true, 0xFFFE, 0xE000, nullptr, length); };
  // A 400-byte table with only 8 bytes behind it runs past the buffer. The last two cases hold no
  // fragment at all, since the empty table item alone is not a fragment.
  const damage_case cases[] = {
      {"table runs past the end", cat({item(400), dw_bytes(8)}), "封装 Item 长度非法"},
      {"table of undefined length", cat({item(0xFFFFFFFFu), dw_bytes(8)}), "封装 Item 长度非法"},
      {"item delimiter among fragments",
       cat({item(0), item(10), fragment, dw_item_delimiter()}), "封装 Item 长度非法"},
      {"non-item tag", cat({item(0), dw_element(true, 0x0008, 0x0016, "UI", dw_uid("1.2"))}),
       "封装数据里出现非 Item 标签"},
      {"nothing after the header", {}, "封装数据里没有碎片"},
      {"table then delimiter", cat({item(0), dw_sequence_delimiter()}), "封装数据里没有碎片"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ds_writer w = header(im);
    // The pixel header has an undefined length, so the walk must find items itself until a
    // delimiter or the end.
    w.raw(dw_header(true, 0x7FE0, 0x0010, "OB", 0xFFFFFFFFu));
    w.raw(c.pixel_value);
    mf_layout layout;
    std::string message;
    EXPECT_EQ(open(file(kRle, im, w.out), &layout, &message), -1);
    EXPECT_EQ(message, c.message);
  }
}

// An item cut by the end of the file is the last fragment, listed with the
// bytes there: its frame is the damaged one, not the whole file.
TEST(MfLayoutEncapsulated, ALastItemPastTheEndIsListedCut) {
  const auto fragments = fragments_of(3, 1, 0xD8);
  // With no delimiter, the file ends inside the last fragment. Losing 1 byte leaves it 5 bytes,
  // and losing 6 leaves only its header, a 0-byte fragment.
  for (size_t lost : {1u, 6u}) {
    SCOPED_TRACE(lost);
    dw_bytes bytes = encapsulated(kJpegLossless, 3, fragments, {}, false);
    bytes.resize(bytes.size() - lost);
    mf_layout layout;
    std::string message;
    ASSERT_EQ(open(bytes, &layout, &message), 0) << message;
    ASSERT_EQ(layout.fragment_count, 3u);
    EXPECT_EQ(layout.fragments[2].length, 6 - lost);
    // The cut fragment must end exactly at the buffer's end and never reach past it.
    EXPECT_EQ(layout.fragments[2].value_offset + layout.fragments[2].length, bytes.size());
    EXPECT_EQ(layout.unterminated, 1);
  }
}

TEST(MfLayoutEncapsulated, HugeFrameCountsAllocateNothingLarge) {
  for (const char* ts : {kRle, kJpegLossless}) {
    SCOPED_TRACE(ts);
    image im;
    // The frame count is INT_MAX but only three fragments exist, so the one-fragment-a-frame rule
    // and the marker split both fail.
    im.frames = 2147483647;
    ds_writer w = header(im);
    w.encapsulated(fragments_of(3, 1, 0xD8));
    mf_layout layout;
    std::string message;
    EXPECT_EQ(open(file(ts, im, w.out), &layout, &message), -1);
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(layout.frames.empty());
    // At most three starts are recorded, so no vector was sized by the claimed frame count.
    EXPECT_LE(layout.first_fragment.size(), 3u);
  }
}

// Every prefix of a valid file must fail cleanly or succeed; nothing is
// read outside the buffer.
TEST(MfLayoutRobustness, EveryTruncatedPrefixIsHandled) {
  image im;
  std::vector<dw_bytes> frames;
  // Undefined-length items inside undefined-length sequences put delimiters at many prefix
  // boundaries.
  for (int k = 0; k < 3; ++k) frames.push_back(dw_item_undefined(position_group("0\\0\\1", true)));
  dw_bytes native = enhanced(im, {}, {dw_item(measures_group("1\\1", "1"))}, frames, true);
  const auto fragments = fragments_of(3, 2, 0xD8);
  dw_bytes encap = encapsulated(kJpegLossless, 3, fragments, offset_table(fragments, {0, 2, 4}));
  for (const dw_bytes* source : {&native, &encap}) {
    // Each prefix from 8 bytes up to the full file is tried.
    for (size_t n = 8; n <= source->size(); ++n) {
      // A fresh heap copy so that AddressSanitizer sees the exact end.
      std::vector<uint8_t> prefix(source->begin(), source->begin() + static_cast<long>(n));
      dicom_info info{};
      dicom_parse_info(prefix.data(), prefix.size(), &info);
      // Prefixes cut before the frame count of 3 is read give fewer than 2 frames and are skipped.
      if (info.number_of_frames < 2) continue;
      mf_layout layout;
      char message[192] = {};
      if (mf_layout_open(prefix.data(), prefix.size(), &info, &layout, message, sizeof message) ==
          0) {
        for (uint32_t k = 0; k < layout.frame_count; ++k) {
          std::vector<uint8_t> out;
          char m[192] = {};
          // The frame builds are not checked for success; only that none reads outside the prefix.
          mf_build_frame(prefix.data(), prefix.size(), &info, &layout, k, &out, m, sizeof m);
        }
      } else {
        // A refused prefix must always leave a failure message.
        EXPECT_NE(message[0], '\0') << "prefix " << n;
      }
      // Close runs after success and after failure alike, so it must accept a layout that open
      // refused.
      mf_layout_close(&layout);
    }
  }
}

}  // namespace
