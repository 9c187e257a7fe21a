// Header parser, meta group end and the transfer-syntax predicates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dicom/dicom.h"
#include "support/dicom_writer.h"

namespace {

dicom_info parse(const dw_bytes& b) {
  dicom_info info;
  // Every caller here expects the parse to return 0; refusals are tested directly with
  // dicom_parse_info.
  EXPECT_EQ(dicom_parse_info(b.data(), b.size(), &info), 0);
  return info;
}

bool all_zero(const dicom_info& info) {
  // Compares every byte of the struct, padding included, so a refusal must clear the whole record.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&info);
  for (size_t i = 0; i < sizeof info; ++i)
    if (p[i]) return false;
  return true;
}

dw_bytes explicit_file(const ds_writer& w) {
  return dw_part10(kDwExplicitLE, kDwCtImageStorage, "1.2.3.4", w.out);
}

TEST(DicomParse, NullOrShortBufferIsRefused) {
  dicom_info info;
  // The record is filled with 0x5A first, so a refusal that left any field unchanged would be
  // caught.
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(dicom_parse_info(nullptr, 100, &info), -1);
  EXPECT_TRUE(all_zero(info));
  // Seven bytes are one short of the smallest 8-byte element header; EveryPrefixIsHandled shows
  // every length under 8 is refused.
  uint8_t seven[7] = {8, 0, 5, 0, 'C', 'S', 0};
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(dicom_parse_info(seven, 7, &info), -1);
  EXPECT_TRUE(all_zero(info));
}

TEST(DicomParse, EmptyPart10File) {
  // 132 bytes is the 128-byte preamble plus "DICM". 139 adds seven zero bytes, still too few for
  // an element header. Both give the defaults: Explicit VR Little Endian, 16 bits, 1 sample and 1
  // frame.
  for (size_t n : {132u, 139u}) {
    dw_bytes b(n, 0);
    std::memcpy(b.data() + 128, "DICM", 4);
    dicom_info info = parse(b);
    EXPECT_EQ(info.is_dicom, 1);
    EXPECT_EQ(info.ok, 1);
    EXPECT_STREQ(info.transfer_syntax_uid, "1.2.840.10008.1.2.1");
    EXPECT_EQ(info.rows, 0u);
    EXPECT_EQ(info.bits_allocated, 16u);
    EXPECT_EQ(info.bits_stored, 16u);
    EXPECT_EQ(info.samples_per_pixel, 1u);
    EXPECT_EQ(info.number_of_frames, 1u);
  }
}

TEST(DicomParse, BareDataSetRecognition) {
  struct {
    const char* name;
    dw_bytes b;
    int is_dicom;
  } const cases[] = {
      {"group 0008", dw_element(true, 0x0008, 0x0005, "CS", dw_text("ISO_IR 100")), 1},
      {"group 0010", dw_element(true, 0x0010, 0x0010, "PN", dw_text("DOE^J")), 0},
      {"byte 4 zero", dw_element(false, 0x0008, 0x0005, nullptr, dw_bytes(256, 'A')), 0},
      {"long VR too short", {0x08, 0x00, 0x05, 0x00, 'O', 'B', 0, 0, 0, 0}, 0},
      {"garbage", dw_bytes(300, 0xEE), 0},
  };
  // A bare data set counts as DICOM only in the first case. Every case that is refused must leave
  // the record all zero, not half filled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dicom_info info = parse(c.b);
    EXPECT_EQ(info.is_dicom, c.is_dicom);
    if (!c.is_dicom) {
      EXPECT_TRUE(all_zero(info));
    }
  }
}

TEST(DicomParse, FullImageBothEncodings) {
  for (bool explicit_vr : {true, false}) {
    SCOPED_TRACE(explicit_vr);
    dw_image im;
    im.rows = 3;
    im.columns = 5;
    im.bits_allocated = 16;
    im.bits_stored = 12;
    im.pixel_representation = 1;
    im.instance_number = -7;
    im.position[0] = -12.5;
    im.position[1] = 3;
    im.position[2] = 100.25;
    im.pixel_spacing[0] = 0.25;
    im.pixel_spacing[1] = 0.3;
    im.slice_thickness = 0.75;
    dw_bytes file = dw_image_file(im, explicit_vr);
    dicom_info info = parse(file);
    EXPECT_EQ(info.is_dicom, 1);
    EXPECT_EQ(info.ok, 1);
    EXPECT_STREQ(info.transfer_syntax_uid, explicit_vr ? kDwExplicitLE : kDwImplicitLE);
    EXPECT_EQ(info.sop_class_uid, im.sop_class);
    EXPECT_EQ(info.sop_instance_uid, im.sop_instance);
    EXPECT_EQ(info.study_uid, im.study_uid);
    EXPECT_EQ(info.series_uid, im.series_uid);
    EXPECT_EQ(info.rows, 3u);
    EXPECT_EQ(info.columns, 5u);
    EXPECT_EQ(info.bits_stored, 12u);
    EXPECT_EQ(info.pixel_representation, 1u);
    EXPECT_STREQ(info.photometric, "MONOCHROME2");
    EXPECT_EQ(info.has_instance_number, 1);
    EXPECT_EQ(info.instance_number, -7);
    EXPECT_EQ(info.has_position, 1);
    EXPECT_DOUBLE_EQ(info.position[0], -12.5);
    EXPECT_DOUBLE_EQ(info.position[2], 100.25);
    EXPECT_EQ(info.has_orientation, 1);
    EXPECT_DOUBLE_EQ(info.orientation[0], 1.0);
    EXPECT_DOUBLE_EQ(info.orientation[4], 1.0);
    EXPECT_DOUBLE_EQ(info.pixel_spacing[1], 0.3);
    EXPECT_DOUBLE_EQ(info.slice_thickness, 0.75);
    EXPECT_EQ(info.has_spacing_between_slices, 0);
    dw_bytes px = dw_native_pixels(im);
    EXPECT_EQ(info.pixel_length, px.size());
    EXPECT_EQ(info.pixel_end, file.size());
    EXPECT_EQ(info.pixel_value_offset, file.size() - px.size());
    // The header before the value is 12 bytes in explicit VR (tag 4, VR 2, reserved 2, length 4)
    // and 8 in implicit VR (tag 4, length 4).
    EXPECT_EQ(info.pixel_element_offset, info.pixel_value_offset - (explicit_vr ? 12 : 8));
    EXPECT_EQ(info.pixel_undefined_length, 0);
  }
}

TEST(DicomParse, EncodingWithoutTransferSyntaxFollowsTheFirstElement) {
  // Bare data sets, a Part 10 file whose meta group names no syntax and
  // one whose named syntax does not match its data set.
  dw_image im;
  im.rows = 3;
  im.columns = 5;
  struct {
    const char* name;
    dw_bytes file;
    const char* syntax;
  } const cases[] = {
      {"bare implicit", dw_image_dataset(im, false).out, kDwImplicitLE},
      {"bare explicit", dw_image_dataset(im, true).out, kDwExplicitLE},
      {"implicit meta, implicit data set",
       [&] {
         dw_bytes f = dw_meta_implicit(kDwImplicitLE, im.sop_class, im.sop_instance);
         dw_bytes ds = dw_image_dataset(im, false).out;
         f.insert(f.end(), ds.begin(), ds.end());
         return f;
       }(),
       kDwImplicitLE},
      {"implicit meta, explicit data set",
       [&] {
         dw_bytes f = dw_meta_implicit(kDwExplicitLE, im.sop_class, im.sop_instance);
         dw_bytes ds = dw_image_dataset(im, true).out;
         f.insert(f.end(), ds.begin(), ds.end());
         return f;
       }(),
       kDwExplicitLE},
      // A bare data set opening with its meta group in implicit VR.
      {"bare, implicit meta, explicit data set",
       [&] {
         dw_bytes f = dw_meta_implicit(kDwExplicitLE, im.sop_class, im.sop_instance);
         // Erasing 132 bytes removes the preamble and "DICM", so the implicit-VR meta elements
         // open the buffer.
         f.erase(f.begin(), f.begin() + 132);
         dw_bytes ds = dw_image_dataset(im, true).out;
         f.insert(f.end(), ds.begin(), ds.end());
         return f;
       }(),
       kDwExplicitLE},
      {"bare, implicit meta, implicit data set",
       [&] {
         dw_bytes f = dw_meta_implicit(kDwImplicitLE, im.sop_class, im.sop_instance);
         f.erase(f.begin(), f.begin() + 132);
         dw_bytes ds = dw_image_dataset(im, false).out;
         f.insert(f.end(), ds.begin(), ds.end());
         return f;
       }(),
       kDwImplicitLE},
      // Some writers name explicit VR over an implicit data set.
      {"explicit syntax named, implicit data set",
       dw_part10(kDwExplicitLE, im.sop_class, im.sop_instance, dw_image_dataset(im, false).out),
       kDwImplicitLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dicom_info info = parse(c.file);
    EXPECT_EQ(info.is_dicom, 1);
    EXPECT_EQ(info.ok, 1) << info.message;
    EXPECT_STREQ(info.transfer_syntax_uid, c.syntax);
    EXPECT_EQ(info.rows, 3u);
    EXPECT_EQ(info.columns, 5u);
    EXPECT_EQ(info.sop_instance_uid, im.sop_instance);
    // The cursor reads the same elements.
    dicom_cursor cursor;
    // The element cursor is run over the same bytes to check that it picks the same encoding as
    // dicom_parse_info.
    dicom_cursor_begin(&cursor, c.file.data(), c.file.size());
    dicom_element e;
    int rows_seen = 0, steps = 0;
    int32_t rc;
    // dicom_next_element returns 1 for each element and 0 at a clean end. Rows must be met exactly
    // once, with its 2-byte value, so a misread encoding would show up here.
    while ((rc = dicom_next_element(&cursor, &e)) == 1) {
      ++steps;
      if (e.group == 0x0028 && e.element == 0x0010 && e.length == 2) ++rows_seen;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rows_seen, 1);
  }
}

TEST(DicomParse, UndefinedLengthUnHoldsImplicitItems) {
  // The item's contents are written in implicit VR: a private text element and a nested sequence
  // holding an undefined-length item.
  ds_writer item(false);
  item.text(0x0009, 0x1001, "LO", "HIDDEN").sequence(0x0009, 0x1002, {dw_item_undefined({})}, true);
  ds_writer w;
  w.text(0x0008, 0x0005, "CS", "ISO_IR 100");
  // An undefined-length UN element wraps that item. The parser has to walk through its implicit-VR
  // contents to reach Rows and Columns after it.
  w.raw(dw_undefined(true, 0x0009, 0x1010, "UN", {dw_item_undefined(item.out)}));
  w.us(0x0028, 0x0010, 7).us(0x0028, 0x0011, 9);
  dicom_info info = parse(w.out);
  EXPECT_EQ(info.ok, 1) << info.message;
  EXPECT_EQ(info.rows, 7u);
  EXPECT_EQ(info.columns, 9u);
}

TEST(DicomParse, TransferSyntaxPaddedWithNulIsImplicit) {
  ds_writer w(false);
  w.us(0x0028, 0x0010, 9);
  // The UID has an odd length, 17 characters, so the writer pads it. The parsed UID has no pad and
  // marks the data set as implicit, which is why Rows reads 9.
  dw_bytes file = dw_part10("1.2.840.10008.1.2", kDwCtImageStorage, "1.2.3", w.out);
  dicom_info info = parse(file);
  EXPECT_STREQ(info.transfer_syntax_uid, "1.2.840.10008.1.2");
  EXPECT_EQ(info.rows, 9u);
}

TEST(DicomParse, NumberOfFrames) {
  struct {
    const char* value;
    uint32_t frames;
  } const cases[] = {{"0", 1}, {"-3", 1}, {"", 1}, {"2 ", 2}, {" 12", 12}, {"x", 1},
                     {"99999999999999", 2147483647u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ds_writer w;
    w.text(0x0028, 0x0008, "IS", c.value);
    EXPECT_EQ(parse(explicit_file(w)).number_of_frames, c.frames);
  }
}

TEST(DicomParse, DecimalStrings) {
  {
    // An empty position is none: no slice is placed at 0.
    ds_writer w;
    w.text(0x0020, 0x0032, "DS", "");
    dicom_info info = parse(explicit_file(w));
    EXPECT_EQ(info.has_position, 0);
  }
  // A value that DS does not allow (words, no number) is not taken at all:
  // the geometry never computes with what a share slice would leave out.
  struct {
    const char* value;
    int has;
    double a, b;
  } const spacing[] = {{"0.5\\0.5", 1, 0.5, 0.5}, {"0.5", 1, 0.5, 0.0},
                       {"\\2", 1, 0.0, 2.0},      {"1\\", 1, 1.0, 0.0},
                       {" 3 \\ 4", 1, 3.0, 4.0},  {"abc\\1e1", 0, 0.0, 0.0},
                       {"0.5\\0.5DOE", 0, 0.0, 0.0}};
  // For pixel spacing, a missing or empty value reads as 0 with the flag still set. A word
  // anywhere leaves both values at 0 and the flag at 0.
  for (const auto& c : spacing) {
    SCOPED_TRACE(c.value);
    ds_writer w;
    w.text(0x0028, 0x0030, "DS", c.value);
    dicom_info info = parse(explicit_file(w));
    EXPECT_EQ(info.has_pixel_spacing, c.has);
    EXPECT_DOUBLE_EQ(info.pixel_spacing[0], c.a);
    EXPECT_DOUBLE_EQ(info.pixel_spacing[1], c.b);
  }
  {
    // Six 16-character values take 101 bytes; every one is read whole, so
    // an oblique slice keeps its column direction.
    std::string v = "1.00000000000001\\2.00000000000002\\3.00000000000003\\"
                    "4.12345678901234\\-0.7071067811865\\-0.7071067811866 ";
    ds_writer w;
    w.text(0x0020, 0x0037, "DS", v);
    dicom_info info = parse(explicit_file(w));
    EXPECT_DOUBLE_EQ(info.orientation[0], 1.00000000000001);
    EXPECT_DOUBLE_EQ(info.orientation[2], 3.00000000000003);
    EXPECT_DOUBLE_EQ(info.orientation[3], 4.12345678901234);
    EXPECT_DOUBLE_EQ(info.orientation[4], -0.7071067811865);
    EXPECT_DOUBLE_EQ(info.orientation[5], -0.7071067811866);
  }
}

// Every DS and IS the record takes agrees with what a share slice may copy:
// a value its VR does not allow leaves the flag at 0; the same value
// written properly sets it.
TEST(DicomParse, NumbersTheirVrDoesNotAllowAreNotTaken) {
  struct number_case {
    uint16_t group, element;
    const char* vr;
    const char* bad;
    const char* good;
    // A pointer to member, so one table can check a different has_ flag for each attribute.
    int32_t dicom_info::*flag;
  };
  const number_case cases[] = {
      {0x0018, 0x0050, "DS", "1.5 mm", "1.5", &dicom_info::has_slice_thickness},
      {0x0018, 0x0088, "DS", "1e5e5", "1e5", &dicom_info::has_spacing_between_slices},
      {0x0018, 0x1164, "DS", "0.3\\DOE", "0.3\\0.3", &dicom_info::has_imager_pixel_spacing},
      {0x0020, 0x0013, "IS", "SMUG-INST", "12", &dicom_info::has_instance_number},
      {0x0020, 0x0013, "IS", "2147483648", "2147483647", &dicom_info::has_instance_number},
      {0x0020, 0x0032, "DS", "-10\\-20\\DOE^JOHN", "-10\\-20\\30", &dicom_info::has_position},
      {0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\WORD", "1\\0\\0\\0\\1\\0",
       &dicom_info::has_orientation},
      {0x0020, 0x0037, "DS",
       "1\\0\\0\\0\\1\\0.000000000000000000000000000000000000000000000000000000000000000001",
       "1\\0\\0\\0\\1\\0.00000000000000001", &dicom_info::has_orientation},
      {0x0028, 0x0030, "DS", "nan\\nan", "0.5\\0.5", &dicom_info::has_pixel_spacing},
      // A position or orientation short of a value, or with an empty one,
      // is no geometry: the missing value would read as 0 ...
      {0x0020, 0x0032, "DS", "-10\\-20", "-10\\-20\\30", &dicom_info::has_position},
      {0x0020, 0x0032, "DS", "-10\\\\30", "-10\\+0\\30", &dicom_info::has_position},
      {0x0020, 0x0032, "DS", "   ", ".5\\5.\\-0", &dicom_info::has_position},
      {0x0020, 0x0037, "DS", "1\\0\\0\\0\\1", "1\\0\\0\\0\\1\\0 ",
       &dicom_info::has_orientation},
      {0x0020, 0x0037, "DS", "1\\0\\0\\ \\1\\0", "1\\0\\0\\0\\1\\1e0",
       &dicom_info::has_orientation},
      // ... and one with a value too many is not the attribute's either.
      {0x0020, 0x0032, "DS", "-10\\-20\\30\\40", "-10\\-20\\30", &dicom_info::has_position},
      {0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0\\0", "1\\0\\0\\0\\1\\0",
       &dicom_info::has_orientation},
  };
  for (const number_case& c : cases) {
    SCOPED_TRACE(c.bad);
    // Each case runs the bad value and then the good one, so the flag is shown to follow the value
    // alone. The same tag in the same file shape is set only when the value is allowed.
    for (bool bad : {true, false}) {
      ds_writer w;
      w.text(c.group, c.element, c.vr, bad ? c.bad : c.good);
      const dicom_info info = parse(explicit_file(w));
      EXPECT_EQ(info.*c.flag, bad ? 0 : 1) << (bad ? c.bad : c.good);
    }
  }
}

// A number only longer than its VR allows is read, as a share slice
// rewrites it within the limit: the geometry is what the slice says.
TEST(DicomParse, LongNumbersAreRead) {
  ds_writer w;
  // 19 characters, longer than DS's 16, is still read as 2.5. The IS value below has 13
  // characters, more than IS's 12, and is read as 7.
  w.text(0x0018, 0x0050, "DS", "2.50000000000000000");
  w.text(0x0020, 0x0013, "IS", "0000000000007");
  w.text(0x0020, 0x0032, "DS", "-100.000000000000\\  -99.5000000000000 \\50.0000000000000");
  const dicom_info info = parse(explicit_file(w));
  EXPECT_EQ(info.has_slice_thickness, 1);
  EXPECT_DOUBLE_EQ(info.slice_thickness, 2.5);
  EXPECT_EQ(info.has_instance_number, 1);
  EXPECT_EQ(info.instance_number, 7);
  ASSERT_EQ(info.has_position, 1);
  EXPECT_DOUBLE_EQ(info.position[0], -100);
  EXPECT_DOUBLE_EQ(info.position[1], -99.5);
  EXPECT_DOUBLE_EQ(info.position[2], 50);
}

TEST(DicomParse, TextsAreCutAndTrimmed) {
  std::string uid(100, '7');
  ds_writer w;
  w.uid(0x0020, 0x000D, uid).text(0x0028, 0x0004, "CS", " MONOCHROME1  ");
  w.element(0x0020, 0x000E, "UI", dw_bytes{'1', '.', '2', 0, ' ', 0});
  dicom_info info = parse(explicit_file(w));
  // A 100-character UID keeps only its first 79 characters.
  EXPECT_EQ(std::string(info.study_uid), uid.substr(0, 79));
  // A leading space is kept and only the trailing spaces are trimmed.
  EXPECT_STREQ(info.photometric, " MONOCHROME1");
  // The UID's value is "1.2" followed by a NUL, a space and a NUL; reading stops at the first NUL.
  EXPECT_STREQ(info.series_uid, "1.2");
}

TEST(DicomParse, LaterTagsOverwriteMeta) {
  ds_writer w;
  // A data set SOP class UID of length zero replaces the meta group's "1.1" with an empty string.
  // When the data set has no such element, as in the second file, the meta values stay.
  w.element(0x0008, 0x0016, "UI", {}).uid(0x0008, 0x0018, "9.9");
  dw_bytes file = dw_part10(kDwExplicitLE, "1.1", "2.2", w.out);
  dicom_info info = parse(file);
  EXPECT_STREQ(info.sop_class_uid, "");
  EXPECT_STREQ(info.sop_instance_uid, "9.9");
  ds_writer none;
  none.us(0x0028, 0x0010, 1);
  info = parse(dw_part10(kDwExplicitLE, "1.1", "2.2", none.out));
  EXPECT_STREQ(info.sop_class_uid, "1.1");
  EXPECT_STREQ(info.sop_instance_uid, "2.2");
}

TEST(DicomParse, ShortUsReadsZero) {
  ds_writer w;
  // A US value one byte long leaves Rows at 0 rather than reading half a number.
  w.element(0x0028, 0x0010, "US", dw_bytes{7});
  EXPECT_EQ(parse(explicit_file(w)).rows, 0u);
}

TEST(DicomParse, SequenceContentIsNotSeen) {
  for (bool undefined : {true, false}) {
    ds_writer w;
    // Rows inside the item must not be taken, whether the item has defined or undefined length.
    // Columns after the sequence must still be read.
    w.sequence(0x0040, 0xA730,
               {undefined ? dw_item_undefined(dw_element(true, 0x0028, 0x0010, "US", dw_u16(99)))
                          : dw_item(dw_element(true, 0x0028, 0x0010, "US", dw_u16(99)))},
               undefined);
    w.us(0x0028, 0x0011, 4);
    dicom_info info = parse(explicit_file(w));
    EXPECT_EQ(info.ok, 1);
    EXPECT_EQ(info.rows, 0u);
    EXPECT_EQ(info.columns, 4u);
  }
}

TEST(DicomParse, NothingAfterPixelDataIsRead) {
  ds_writer w;
  // Rows written after PixelData is never reached, and the parse still counts as ok.
  w.pixels(dw_bytes(8, 1), 8).us(0x0028, 0x0010, 5);
  dicom_info info = parse(explicit_file(w));
  EXPECT_EQ(info.rows, 0u);
  EXPECT_EQ(info.ok, 1);
}

TEST(DicomParse, PixelDataPastTheEndIsNoError) {
  ds_writer w;
  // The header claims 1000 bytes but only 10 follow. The parse still succeeds, and pixel_end
  // points past the file, so callers have to compare pixel_end with the size.
  w.raw(dw_header(true, 0x7FE0, 0x0010, "OW", 1000)).raw(dw_bytes(10, 0));
  dw_bytes file = explicit_file(w);
  dicom_info info = parse(file);
  EXPECT_EQ(info.ok, 1);
  EXPECT_GT(info.pixel_end, file.size());
  EXPECT_EQ(info.pixel_length, 1000u);
}

TEST(DicomParse, EncapsulatedPixelData) {
  ds_writer w;
  w.encapsulated({dw_bytes(10, 1), dw_bytes(4, 2)});
  dw_bytes file = explicit_file(w);
  dicom_info info = parse(file);
  EXPECT_EQ(info.ok, 1);
  EXPECT_EQ(info.pixel_undefined_length, 1);
  // Encapsulated pixel data reports the undefined-length marker as its length. pixel_end falls
  // after the sequence delimiter, which here is the end of the file.
  EXPECT_EQ(info.pixel_length, kDicomUndefinedLength);
  EXPECT_EQ(info.pixel_end, file.size());

  ds_writer cut;
  // The third argument leaves out the sequence delimiter. The parse is then not ok and pixel_end
  // is 0, but the element offset is still recorded.
  cut.encapsulated({dw_bytes(10, 1)}, {}, false);
  file = explicit_file(cut);
  info = parse(file);
  EXPECT_EQ(info.ok, 0);
  EXPECT_STREQ(info.message, "序列没有结束符");
  EXPECT_EQ(info.pixel_end, 0u);
  EXPECT_EQ(info.pixel_undefined_length, 1);
  EXPECT_NE(info.pixel_element_offset, 0u);
}

TEST(DicomParse, StructuralFaultsKeepWhatWasRead) {
  const dw_bytes rows = dw_element(true, 0x0028, 0x0010, "US", dw_u16(6));
  auto with = [&](const dw_bytes& tail) {
    dw_bytes ds = rows;
    ds.insert(ds.end(), tail.begin(), tail.end());
    return dw_part10(kDwExplicitLE, "1.1", "2.2", ds);
  };
  const dw_bytes undefined = dw_header(true, 0x0040, 0xA730, "SQ", 0xFFFFFFFFu);
  auto join = [](dw_bytes a, const dw_bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct {
    const char* name;
    dw_bytes tail;
    const char* text;
  } const cases[] = {
      {"long header cut", {0x09, 0x00, 0x10, 0x00, 'O', 'B', 0, 0}, "元素头不完整"},
      {"value past end", dw_header(true, 0x0028, 0x0011, "US", 4), "元素长度超出文件尾部"},
      {"sequence unclosed", join(undefined, dw_item({})), "序列没有结束符"},
      {"non-item", join(undefined, rows), "序列里出现非 Item 元素"},
      {"item past end", join(undefined, dw_header(true, 0xFFFE, 0xE000, nullptr, 99)),
       "Item 长度超出文件尾部"},
      {"item text passed on",
       join(undefined, dw_header(true, 0xFFFE, 0xE000, nullptr, 0xFFFFFFFFu)), "Item 没有结束符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each fault comes after the Rows element in the data set. The message names the fault while
    // Rows, the meta class and the syntax read before it are kept.
    dicom_info info = parse(with(c.tail));
    EXPECT_EQ(info.is_dicom, 1);
    EXPECT_EQ(info.ok, 0);
    EXPECT_STREQ(info.message, c.text);
    EXPECT_EQ(info.rows, 6u);
    EXPECT_STREQ(info.sop_class_uid, "1.1");
    EXPECT_STREQ(info.transfer_syntax_uid, kDwExplicitLE);
  }
}

TEST(DicomParse, BigEndianFileKeepsMetaValuesOnly) {
  // Rows stored big endian: 00 28 00 10, VR, length 00 02, value.
  dw_bytes ds = {0x00, 0x28, 0x00, 0x10, 'U', 'S', 0x00, 0x02, 0x00, 0x04,
                 0x00, 0x28, 0x00, 0x11, 'U', 'S', 0x00, 0x02, 0x00, 0x04};
  // With the Explicit VR Big Endian syntax, only the meta group is taken. The data set's Rows and
  // Columns, each holding 4 in big endian, are left at 0.
  dw_bytes file = dw_part10("1.2.840.10008.1.2.2", "1.1", "2.2", ds);
  dicom_info info = parse(file);
  EXPECT_STREQ(info.transfer_syntax_uid, "1.2.840.10008.1.2.2");
  EXPECT_STREQ(info.sop_class_uid, "1.1");
  EXPECT_STREQ(info.sop_instance_uid, "2.2");
  EXPECT_EQ(info.rows, 0u);
  EXPECT_EQ(info.columns, 0u);
}

TEST(DicomParse, EveryPrefixIsHandled) {
  dw_image im;
  ds_writer w = dw_image_dataset(im);
  w.sequence(0x0040, 0xA730, {dw_item_undefined(dw_element(true, 0x0008, 0x0100, "SH", dw_text("A")))},
             true);
  w.encapsulated({dw_bytes(9, 3)});
  dw_bytes file = explicit_file(w);
  for (size_t n = 0; n <= file.size(); ++n) {
    dicom_info info;
    int32_t r = dicom_parse_info(file.data(), n, &info);
    // Under 8 bytes is refused. Every longer prefix returns 0, and from 132 bytes on it is DICOM;
    // if it is not ok, there is a message saying why.
    if (n < 8) {
      EXPECT_EQ(r, -1);
      continue;
    }
    ASSERT_EQ(r, 0);
    if (n >= 132) {
      ASSERT_EQ(info.is_dicom, 1);
      if (!info.ok) {
        ASSERT_NE(info.message[0], '\0');
      }
    }
  }
}

// A bare data set's group 0002 is read as implicit VR only when the whole
// group reads so: not an implicit data set of other groups, not an explicit
// group whose VR letters or lengths are damaged.
TEST(DicomMetaIsImplicit, BareGroupReadsWholeInImplicitVr) {
  dw_image im;
  const dw_bytes ds = dw_image_dataset(im, true).out;
  auto bare = [&](dw_bytes meta, const dw_bytes& data_set) {
    meta.erase(meta.begin(), meta.begin() + 132);
    meta.insert(meta.end(), data_set.begin(), data_set.end());
    return meta;
  };
  const dw_bytes implicit_meta =
      bare(dw_meta_implicit(kDwExplicitLE, im.sop_class, im.sop_instance), ds);
  // The offset of (0002,0002)'s length: after (0002,0000) and (0002,0001).
  const size_t class_length = 12 + 10 + 4;
  struct meta_case {
    const char* what;
    dw_bytes file;
    int32_t implicit;
  };
  const meta_case cases[] = {
      {"bare, implicit meta group", implicit_meta, 1},
      {"with preamble", [&] {
         dw_bytes f = dw_meta_implicit(kDwExplicitLE, im.sop_class, im.sop_instance);
         f.insert(f.end(), ds.begin(), ds.end());
         return f;
       }(), 1},
      {"bare, explicit meta group", bare(dw_meta(kDwExplicitLE, im.sop_class, im.sop_instance), ds),
       0},
      {"bare implicit data set", dw_image_dataset(im, false).out, 0},
      {"explicit meta group, VR letters lost", [&] {
         dw_bytes f = bare(dw_meta(kDwExplicitLE, im.sop_class, im.sop_instance), ds);
         // Zeroing bytes 4 and 5 wipes the VR letters of the first explicit element, which must
         // still not pass as implicit VR.
         f[4] = f[5] = 0;
         return f;
       }(), 0},
      {"a length past the end", [&] {
         dw_bytes f = implicit_meta;
         // Byte 2 of the little-endian length adds 0x40 << 16 = 4194304 to it, far past the end of
         // the buffer.
         f[class_length + 2] = 0x40;
         return f;
       }(), 0},
      {"a length one byte long", [&] {
         dw_bytes f = implicit_meta;
         // The length grows by one, so the elements after it no longer line up and the group does
         // not read whole.
         f[class_length] += 1;
         return f;
       }(), 0},
      {"no transfer syntax UID", bare(dw_meta_implicit("EXPLICIT", im.sop_class, im.sop_instance),
                                      ds), 0},
      {"nothing after the group",
       bare(dw_meta_implicit(kDwExplicitLE, im.sop_class, im.sop_instance), {}), 0},
  };
  for (const meta_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dicom_meta_is_implicit(c.file.data(), c.file.size()), c.implicit);
  }
}

TEST(DicomMetaGroupEnd, FindsTheDataSet) {
  ds_writer w;
  w.us(0x0028, 0x0010, 1);
  dw_bytes file = dw_part10(kDwExplicitLE, "1.1", "2.2", w.out);
  // The data set is one US element of 8 header bytes and a 2-byte value, so the meta group ends 10
  // bytes before the end of the file.
  EXPECT_EQ(dicom_meta_group_end(file.data(), file.size()), file.size() - 10);
  // Meta group filling the whole buffer.
  dw_bytes meta = dw_meta(kDwDeflated, "1.1", "2.2");
  EXPECT_EQ(dicom_meta_group_end(meta.data(), meta.size()), meta.size());
  // Bare data set.
  EXPECT_EQ(dicom_meta_group_end(w.out.data(), w.out.size()), 0u);
  // A meta element running past the end.
  dw_bytes cut = meta;
  cut.resize(cut.size() - 3);
  // When the last meta element runs past the buffer, the end it declares is returned, so the
  // result is greater than the size.
  EXPECT_GT(dicom_meta_group_end(cut.data(), cut.size()), cut.size());
  // An undefined-length meta element stops the walk at its offset.
  dw_bytes odd(128, 0);
  odd.insert(odd.end(), {'D', 'I', 'C', 'M'});
  dw_bytes h = dw_header(true, 0x0002, 0x0001, "OB", 0xFFFFFFFFu);
  odd.insert(odd.end(), h.begin(), h.end());
  odd.insert(odd.end(), 8, 0);
  // An undefined-length meta element stops the walk at its own offset, 132, right after "DICM".
  EXPECT_EQ(dicom_meta_group_end(odd.data(), odd.size()), 132u);
}

TEST(DicomPredicates, TransferSyntaxAndPhotometric) {
  EXPECT_EQ(dicom_transfer_syntax_is_lossy("1.2.840.10008.1.2.4.50"), 1);
  EXPECT_EQ(dicom_transfer_syntax_is_lossy("1.2.840.10008.1.2.4.51"), 1);
  EXPECT_EQ(dicom_transfer_syntax_is_lossy("1.2.840.10008.1.2.4.81"), 1);
  EXPECT_EQ(dicom_transfer_syntax_is_lossy("1.2.840.10008.1.2.4.91"), 1);
  EXPECT_EQ(dicom_transfer_syntax_is_lossy("1.2.840.10008.1.2.4.70"), 0);
  // Matching is exact: a trailing space makes the same UID not lossy.
  EXPECT_EQ(dicom_transfer_syntax_is_lossy("1.2.840.10008.1.2.4.50 "), 0);

  dicom_info info{};
  struct {
    const char* ts;
    // Explicit and implicit Little Endian count as uncompressed, but Big Endian and a UID that
    // only extends Explicit Little Endian do not. JPEG 2000 means exactly .90 or .91, not the
    // shorter prefix .9.
    int uncompressed, j2k;
  } const ts[] = {{"1.2.840.10008.1.2", 1, 0},       {"1.2.840.10008.1.2.1", 1, 0},
                  {"1.2.840.10008.1.2.2", 0, 0},     {"1.2.840.10008.1.2.1.99", 0, 0},
                  {"1.2.840.10008.1.2.4.90", 0, 1},  {"1.2.840.10008.1.2.4.91", 0, 1},
                  {"1.2.840.10008.1.2.4.9", 0, 0}};
  for (const auto& c : ts) {
    std::strcpy(info.transfer_syntax_uid, c.ts);
    EXPECT_EQ(dicom_is_uncompressed(&info), c.uncompressed) << c.ts;
    EXPECT_EQ(dicom_is_jpeg2000(&info), c.j2k) << c.ts;
  }
  struct {
    const char* photometric;
    uint32_t samples;
    int grey;
  } const ph[] = {{"MONOCHROME2", 1, 1}, {"YBR_FULL_422", 1, 0}, {"PALETTE COLOR", 1, 0},
                  {"", 3, 0},            {"", 0, 1},             {"rgb", 1, 1}};
  for (const auto& c : ph) {
    std::strcpy(info.photometric, c.photometric);
    info.samples_per_pixel = c.samples;
    EXPECT_EQ(dicom_is_grayscale(&info), c.grey) << c.photometric;
  }
}

}  // namespace
