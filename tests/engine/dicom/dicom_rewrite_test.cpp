// Repair rewrite, meta group, element writer and the re-encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/common/uid_root.h"
#include "engine/dicom/dicom.h"
#include "support/dicom_writer.h"

namespace {

// Tests the file rewrite: dicom_rewrite re-emits a DICOM input as a 128-byte zero preamble, "DICM"
// and a freshly built meta group, followed by the data set. Along the way it gives
// undefined-length sequences and items defined lengths, drops elements it can step over but not
// re-encode, can substitute new pixel data, and completes or refuses a cut PixelData value. Inputs
// are assembled with the dw_ builders and ds_writer. Results are checked byte for byte against
// expected_meta plus the data set, or re-read with dicom_parse_info and the element cursor.
// Failure cases expect rc -1, the exact message text and an empty output. The lower layers are
// tested on their own: write_element, byte_buffer growth, normalize_items and write_raw_header.
constexpr uint16_t kSqG = 0x0040;
// Together with kSqG this is the sequence tag used throughout. The refusal message checked in
// MalformedItemsCannotMultiplyTheOutput prints it as (0040,A730).
constexpr uint16_t kSqE = 0xA730;

// Joins the parts in the order given, so a literal list reads as the byte layout it builds.
dw_bytes cat(std::initializer_list<dw_bytes> parts) {
  dw_bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A one-element data set, (0008,0100) SH, used as the content of test items. Its size differs
// between explicit and implicit VR, so lengths are always taken from the returned bytes rather
// than assumed.
dw_bytes item_ds(bool explicit_vr, const std::string& text) {
  return dw_element(explicit_vr, 0x0008, 0x0100, "SH", dw_text(text));
}

struct rewrite_result {
  int32_t rc;
  dw_bytes out;
  std::string message;
};

// The message buffer is zeroed first, so r.message is empty whenever dicom_rewrite writes no text.
rewrite_result rewrite(const dw_bytes& in, const rewrite_params& p = {}) {
  rewrite_result r;
  char msg[192] = {0};
  r.rc = dicom_rewrite(in.data(), in.size(), &p, &r.out, msg, sizeof msg);
  r.message = msg;
  return r;
}

// The return value of dicom_parse_info is ignored. Callers check info.ok, or compare whole
// results, instead.
dicom_info parse(const dw_bytes& b) {
  dicom_info info;
  dicom_parse_info(b.data(), b.size(), &info);
  return info;
}

// Everything the parser reads, offsets aside (the meta group changes size).
void expect_same_info(const dicom_info& a, const dicom_info& b) {
  EXPECT_EQ(a.is_dicom, b.is_dicom);
  EXPECT_STREQ(a.transfer_syntax_uid, b.transfer_syntax_uid);
  EXPECT_STREQ(a.sop_class_uid, b.sop_class_uid);
  EXPECT_STREQ(a.study_uid, b.study_uid);
  EXPECT_STREQ(a.series_uid, b.series_uid);
  EXPECT_STREQ(a.sop_instance_uid, b.sop_instance_uid);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.columns, b.columns);
  EXPECT_EQ(a.bits_allocated, b.bits_allocated);
  EXPECT_EQ(a.bits_stored, b.bits_stored);
  EXPECT_EQ(a.pixel_representation, b.pixel_representation);
  EXPECT_EQ(a.samples_per_pixel, b.samples_per_pixel);
  EXPECT_EQ(a.number_of_frames, b.number_of_frames);
  EXPECT_STREQ(a.photometric, b.photometric);
  EXPECT_EQ(a.has_instance_number, b.has_instance_number);
  EXPECT_EQ(a.instance_number, b.instance_number);
  EXPECT_EQ(a.has_position, b.has_position);
  // memcmp compares the doubles bit for bit, with no tolerance: a rewrite that re-formats position
  // values would fail here.
  EXPECT_EQ(std::memcmp(a.position, b.position, sizeof a.position), 0);
  EXPECT_EQ(a.has_pixel_spacing, b.has_pixel_spacing);
  EXPECT_EQ(std::memcmp(a.pixel_spacing, b.pixel_spacing, sizeof a.pixel_spacing), 0);
  EXPECT_EQ(a.has_orientation, b.has_orientation);
  EXPECT_EQ(std::memcmp(a.orientation, b.orientation, sizeof a.orientation), 0);
  EXPECT_EQ(a.has_slice_thickness, b.has_slice_thickness);
  EXPECT_EQ(a.slice_thickness, b.slice_thickness);
  EXPECT_EQ(a.has_spacing_between_slices, b.has_spacing_between_slices);
  EXPECT_EQ(a.spacing_between_slices, b.spacing_between_slices);
  EXPECT_EQ(a.pixel_undefined_length, b.pixel_undefined_length);
  EXPECT_EQ(a.pixel_length, b.pixel_length);
  EXPECT_EQ(a.ok, b.ok);
  EXPECT_STREQ(a.message, b.message);
}

// The meta group the rewrite writes, byte by byte.
dw_bytes expected_meta(const std::string& ts, const std::string& cls, const std::string& inst) {
  // The group is built first so that its size is known before the group-length element (0002,0000)
  // that precedes it is written. Every meta element uses explicit VR whatever the data set's
  // transfer syntax. The order of the elements is the exact order the rewrite must produce.
  dw_bytes group = cat({dw_element(true, 0x0002, 0x0001, "OB", {0x00, 0x01}),
                        dw_element(true, 0x0002, 0x0002, "UI", dw_uid(cls)),
                        dw_element(true, 0x0002, 0x0003, "UI", dw_uid(inst)),
                        dw_element(true, 0x0002, 0x0010, "UI", dw_uid(ts)),
                        dw_element(true, 0x0002, 0x0012, "UI", dw_uid(kImplementationUidRoot)),
                        dw_element(true, 0x0002, 0x0013, "SH", dw_text("NUVIQ-FIX"))});
  // The 128 zero bytes of preamble come before "DICM", so the group-length element starts at
  // offset 132.
  dw_bytes b(128, 0);
  b.insert(b.end(), {'D', 'I', 'C', 'M'});
  return cat({b, dw_element(true, 0x0002, 0x0000, "UL", dw_u32(static_cast<uint32_t>(group.size()))),
              group});
}

// A bare data set must start with a group of at most 0008h to be recognised.
ds_writer bare() {
  ds_writer w;
  w.text(0x0008, 0x0005, "CS", "ISO_IR 100");
  return w;
}

// Top-level elements of a file by the cursor.
std::vector<dicom_element> elements(const dw_bytes& file, bool explicit_vr) {
  dicom_cursor c;
  // dicom_cursor_begin is followed by setting explicit_vr, so the caller's choice overrides
  // whatever begin sets. Implicit-VR outputs could not be walked without this.
  dicom_cursor_begin(&c, file.data(), file.size());
  c.explicit_vr = explicit_vr;
  std::vector<dicom_element> out;
  dicom_element e;
  while (dicom_next_element(&c, &e) == 1) out.push_back(e);
  return out;
}

bool has_delimiter(const dw_bytes& b, size_t from, size_t to) {
  // Looks at each byte position for an item delimitation tag (FFFE,E00D) or a sequence
  // delimitation tag (FFFE,E0DD), written little-endian as FE FF 0D E0 or FE FF DD E0. The bound i
  // + 4 <= to keeps every read inside [from, to).
  for (size_t i = from; i + 4 <= to; ++i)
    if (b[i] == 0xFE && b[i + 1] == 0xFF && (b[i + 2] == 0x0D || b[i + 2] == 0xDD) &&
        b[i + 3] == 0xE0)
      return true;
  return false;
}

// Each expected value is the tag bytes 08 00 18 00, then the header form of the VR, then the
// padded value. UI "1.2.3" gets a zero pad byte to reach 6 bytes, and SH "ABC" a space to reach 4.
// OB and UT use the 12-byte form, with two zero bytes and a 4-byte length. An empty CS is a bare
// 8-byte header of length 0.
TEST(WriteElement, PaddingAndHeaders) {
  struct {
    const char* vr;
    std::string value;
    dw_bytes want;
  } const cases[] = {
      {"UI", "1.2.3", cat({{0x08, 0, 0x18, 0, 'U', 'I', 6, 0}, dw_bytes{'1', '.', '2', '.', '3', 0}})},
      {"SH", "ABC", cat({{0x08, 0, 0x18, 0, 'S', 'H', 4, 0}, dw_bytes{'A', 'B', 'C', ' '}})},
      {"OB", "x", cat({{0x08, 0, 0x18, 0, 'O', 'B', 0, 0, 2, 0, 0, 0}, dw_bytes{'x', 0}})},
      {"UT", "xyz", cat({{0x08, 0, 0x18, 0, 'U', 'T', 0, 0, 4, 0, 0, 0}, dw_bytes{'x', 'y', 'z', ' '}})},
      {"CS", "", {0x08, 0, 0x18, 0, 'C', 'S', 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vr);
    byte_buffer b;
    write_element(&b, 0x0008, 0x0018, c.vr, c.value.data(), c.value.size());
    EXPECT_EQ(b.failed, 0);
    EXPECT_EQ(b.data, c.want);
  }
}

TEST(WriteElement, OversizedShortValues) {
  // A 65536-byte source, so the same data can be offered at exactly the 16-bit limit and one byte
  // beyond it.
  std::vector<uint8_t> v(65536, 'a');
  byte_buffer b;
  write_element(&b, 0x0008, 0x0018, "LO", v.data(), 65535);
  EXPECT_EQ(b.failed, 0);
  // 65535 bytes fit the 2-byte length field (FF FF) and are written with no pad byte: the output
  // is 8 header bytes plus 65535 value bytes.
  ASSERT_EQ(b.data.size(), 8u + 65535u);
  EXPECT_EQ(b.data[6], 0xFF);
  EXPECT_EQ(b.data[7], 0xFF);
  byte_buffer c;
  write_element(&c, 0x0008, 0x0018, "LO", v.data(), 65536);
  // 65536 bytes do not fit the 16-bit length, so failed is set and nothing is appended.
  EXPECT_EQ(c.failed, 1);
  // A later, valid write after the failure still appends nothing: the buffer stays empty.
  write_element(&c, 0x0008, 0x0018, "LO", v.data(), 2);  // no-op once failed
  EXPECT_TRUE(c.data.empty());
}

TEST(ByteBuffer, GrowsByDoublingFrom64k) {
  byte_buffer b;
  std::vector<uint8_t> chunk(40000, 1);
  buffer_append(&b, chunk.data(), chunk.size());
  // The first 40000-byte append reserves 65536 bytes, not 40000: 64 KiB is the starting capacity.
  EXPECT_EQ(b.data.capacity(), 65536u);
  buffer_append(&b, chunk.data(), chunk.size());
  buffer_append(&b, chunk.data(), chunk.size());
  buffer_append(&b, chunk.data(), chunk.size());
  // Capacity doubles as the data grows: 65536 becomes 131072 once 80000 bytes are held, and 262144
  // once 160000 bytes exceed 131072.
  EXPECT_EQ(b.data.capacity(), 262144u);
  EXPECT_EQ(b.data.size(), 160000u);
}

TEST(DicomRewrite, DefinedDataSetIsCopiedByteForByte) {
  for (bool explicit_vr : {true, false}) {
    SCOPED_TRACE(explicit_vr);
    dw_image im;
    // Runs once with explicit and once with implicit VR. In both, everything at top level has a
    // defined length, so nothing should be re-encoded.
    ds_writer w = dw_image_dataset(im, explicit_vr);
    // A defined-length sequence whose item has undefined length inside stays.
    w.raw(dw_sequence(explicit_vr, kSqG, kSqE, {dw_item(cat({dw_sequence(explicit_vr, 0x0008, 0x1115,
                                                                        {dw_item_undefined(item_ds(explicit_vr, "A"))},
                                                                        true)}))},
                      false));
    // The (FFFC,FFFC) element written after the pixels checks that trailing elements after
    // PixelData survive too.
    w.pixels(dw_native_pixels(im), im.bits_allocated);
    w.text(0xFFFC, 0xFFFC, "OB", "tail!!");
    const char* ts = explicit_vr ? kDwExplicitLE : kDwImplicitLE;
    dw_bytes file = dw_part10(ts, im.sop_class, im.sop_instance, w.out);
    rewrite_result r = rewrite(file);
    ASSERT_EQ(r.rc, 0) << r.message;
    // The expected output is the new meta group followed by the untouched data set. The inner
    // undefined-length sequence sits inside a defined item, so it is copied as it stands,
    // delimiters and all.
    dw_bytes want = cat({expected_meta(ts, im.sop_class, im.sop_instance), w.out});
    EXPECT_EQ(r.out, want);

    // Offsets are left out of the comparison because the meta group may differ in size from the
    // original one.
    expect_same_info(parse(file), parse(r.out));
  }
}

TEST(DicomRewrite, BareDataSetGetsPreambleAndMeta) {
  dw_image im;
  ds_writer w = dw_image_dataset(im);
  w.pixels(dw_native_pixels(im), 16);
  // The input has no preamble and no meta group. The rewrite writes explicit VR little endian as
  // the transfer syntax and takes the class and instance UIDs from the data set itself.
  rewrite_result r = rewrite(w.out);
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.out, cat({expected_meta(kDwExplicitLE, im.sop_class, im.sop_instance), w.out}));
}

TEST(DicomRewrite, UndefinedSequencesBecomeDefined) {
  for (bool explicit_vr : {true, false}) {
    SCOPED_TRACE(explicit_vr);
    dw_image im;
    ds_writer w = dw_image_dataset(im, explicit_vr);
    dw_bytes ds1 = item_ds(explicit_vr, "FIRST");
    dw_bytes ds2 = cat({item_ds(explicit_vr, "SECOND"),
                        dw_sequence(explicit_vr, 0x0008, 0x1115,
                                    {dw_item_undefined(item_ds(explicit_vr, "DEEP"))}, true)});
    dw_bytes seq = dw_sequence(explicit_vr, kSqG, kSqE,
                               {dw_item_undefined(ds1), dw_item_undefined(ds2)}, true);
    w.raw(seq);
    dw_bytes px = dw_native_pixels(im);
    w.pixels(px, 16);
    dw_bytes file = dw_part10(explicit_vr ? kDwExplicitLE : kDwImplicitLE, im.sop_class,
                              im.sop_instance, w.out);
    rewrite_result r = rewrite(file);
    ASSERT_EQ(r.rc, 0) << r.message;

    auto els = elements(r.out, explicit_vr);
    const dicom_element* sq = nullptr;
    for (const auto& e : els)
      if (e.group == kSqG && e.element == kSqE) sq = &e;
    ASSERT_NE(sq, nullptr);
    // Each item: 8-byte header plus its data set; the nested sequence also
    // becomes defined (its header plus one 8-byte item header plus "DEEP").
    const uint64_t nested_header = explicit_vr ? 12 : 8;
    const uint64_t ds1_len = ds1.size();
    const uint64_t ds2_len = item_ds(explicit_vr, "SECOND").size() + nested_header + 8 +
                             item_ds(explicit_vr, "DEEP").size();
    EXPECT_EQ(sq->length, 16 + ds1_len + ds2_len);
    // No delimiter bytes may remain anywhere inside the re-encoded value.
    EXPECT_FALSE(has_delimiter(r.out, sq->value_offset, sq->end));
    // Same content: the first item's data set is unchanged.
    EXPECT_TRUE(std::equal(ds1.begin(), ds1.end(), r.out.begin() + sq->value_offset + 8));
    // Pixel data byte-identical, attributes unchanged.
    dicom_info a = parse(file), b = parse(r.out);
    ASSERT_EQ(b.ok, 1);
    expect_same_info(a, b);
    EXPECT_EQ(b.pixel_length, px.size());
    EXPECT_TRUE(std::equal(px.begin(), px.end(), r.out.begin() + b.pixel_value_offset));
    // PixelData must still end exactly at the end of the output file.
    EXPECT_EQ(b.pixel_end, r.out.size());
  }
}

TEST(DicomRewrite, EmptyUndefinedSequenceBecomesLengthZero) {
  ds_writer w = bare();
  // A sequence with no items at all, written with undefined length, followed by two bytes of 8-bit
  // pixel data.
  w.sequence(kSqG, kSqE, {}, true).pixels({1, 2}, 8);
  rewrite_result r = rewrite(w.out);
  ASSERT_EQ(r.rc, 0);
  auto els = elements(r.out, true);
  ASSERT_GE(els.size(), 2u);
  // The second-to-last element is the sequence, because PixelData is last. It must now have length
  // 0 and still be labelled SQ.
  EXPECT_EQ(els[els.size() - 2].length, 0u);
  EXPECT_STREQ(els[els.size() - 2].vr, "SQ");
}

TEST(DicomRewrite, UnencodableButSkippableIsDropped) {
  // An item whose content is a nested item: steps over, but does not read as
  // a data set.
  dw_bytes odd = cat({dw_header(true, 0xFFFE, 0xE000, nullptr, 0xFFFFFFFFu), dw_item({}),
                      dw_item_delimiter()});
  ds_writer w = bare();
  w.us(0x0028, 0x0010, 2);
  // The sequence holds one undefined item, and that item's first content is another item rather
  // than a data-set element.
  w.raw(cat({dw_header(true, kSqG, kSqE, "SQ", 0xFFFFFFFFu), odd, dw_sequence_delimiter()}));
  // A top-level group-FFFE element of undefined length is stepped over too.
  w.raw(cat({dw_header(true, 0xFFFE, 0xE000, nullptr, 0xFFFFFFFFu), dw_item({1, 2}),
             dw_sequence_delimiter()}));
  w.us(0x0028, 0x0011, 2).pixels({1, 2, 3, 4}, 8);
  rewrite_result r = rewrite(w.out);
  ASSERT_EQ(r.rc, 0) << r.message;
  auto els = elements(r.out, true);
  std::vector<uint32_t> tags;
  for (const auto& e : els) tags.push_back((uint32_t{e.group} << 16) | e.element);
  // Only the last three tags are compared. Rows, Columns and PixelData being adjacent proves that
  // both odd constructs between them were removed from the output.
  EXPECT_EQ(std::vector<uint32_t>(tags.end() - 3, tags.end()),
            (std::vector<uint32_t>{0x00280010, 0x00280011, 0x7FE00010}));
}

// A file within the nesting limit of 32 sequence levels is rewritten; one
// beyond it fails with the limit as its cause, never as "no PixelData".
TEST(DicomRewrite, NestingWithinTheLimitIsReadAndBeyondItNamed) {
  for (int levels : {17, 32, 33}) {
    SCOPED_TRACE(levels);
    // Built from the inside out: the innermost sequence holds one empty undefined item, and each
    // loop pass wraps it in one more sequence, so `levels` counts every sequence level.
    dw_bytes inner = dw_sequence(true, kSqG, kSqE, {dw_item_undefined({})}, true);
    for (int k = levels - 1; k >= 1; --k)
      inner = dw_sequence(true, kSqG, kSqE, {dw_item_undefined(inner)}, true);
    ds_writer w = bare();
    w.raw(inner).pixels({1, 2}, 8);
    rewrite_result r = rewrite(w.out);
    if (levels <= 32) {
      ASSERT_EQ(r.rc, 0) << r.message;
      auto els = elements(r.out, true);
      ASSERT_GE(els.size(), 2u);
      // At 17 and 32 levels the outermost sequence, second-to-last before PixelData, is re-encoded
      // with a defined length.
      EXPECT_NE(els[els.size() - 2].length, kDicomUndefinedLength);
    } else {
      // At 33 levels the rewrite fails, and the message must name the nesting limit rather than a
      // missing PixelData.
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.message, "Item 嵌套超过 32 层");
    }
  }
}

TEST(DicomRewrite, SkipFailureAndBoundsFaults) {
  // A meta element of VR SV is long to the parser but short to the meta
  // group walk, so the rewrite sees an element the parser never saw.
  dw_bytes sv = {0x02, 0x00, 0x00, 0x01, 'S', 'V', 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
                 'S',  'Q',  0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  ds_writer w;
  w.raw(sv).us(0x0028, 0x0010, 2).pixels({1, 2}, 8);
  dw_bytes file(128, 0);
  file.insert(file.end(), {'D', 'I', 'C', 'M'});
  file.insert(file.end(), w.out.begin(), w.out.end());
  // The parser alone accepts this file, so any failure that follows comes from the rewrite.
  ASSERT_EQ(parse(file).ok, 1);
  rewrite_result r = rewrite(file);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message, "跳过未定长度元素失败：序列里出现非 Item 元素");
  EXPECT_TRUE(r.out.empty());

  // Implicit data set holding a group-0002 element: explicit to the parser,
  // implicit (and far too long) to the rewrite.
  ds_writer imp(false);
  // Read as implicit VR, the raw element's 4-byte length is the bytes 55 53 02 00, that is
  // 0x00025355 = 152405 bytes, far past the end of the buffer.
  imp.us(0x0008, 0x0001, 1).raw({0x02, 0x00, 0x50, 0x00, 'U', 'S', 0x02, 0x00, 0x01, 0x00}).pixels({1, 2}, 8);
  r = rewrite(dw_part10(kDwImplicitLE, "1.1", "2.2", imp.out));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message, "元素长度越界");
}

TEST(DicomRewrite, Refusals) {
  // 300 bytes of 0xEE: "DICM" is not at offset 128, and the data set does not begin with a low
  // group either.
  rewrite_result r = rewrite(dw_bytes(300, 0xEE));
  EXPECT_EQ(r.message, "不是 DICOM 文件");
  // Five bytes are too few to hold either form of a file.
  r = rewrite(dw_bytes(5, 0));
  EXPECT_EQ(r.message, "不是 DICOM 文件");
  ds_writer w = bare();
  w.us(0x0028, 0x0010, 2);
  r = rewrite(w.out);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message, "找不到 PixelData");

  // The meta group holds an undefined-length OB element containing an empty item and a sequence
  // delimiter. The parser steps over it and finds PixelData, but the rewrite refuses the file.
  dw_bytes meta(128, 0);
  meta.insert(meta.end(), {'D', 'I', 'C', 'M'});
  meta = cat({meta, dw_header(true, 0x0002, 0x0001, "OB", 0xFFFFFFFFu), dw_item({}),
              dw_sequence_delimiter(), dw_element(true, 0x7FE0, 0x0010, "OB", {1, 2})});
  ASSERT_NE(parse(meta).pixel_element_offset, 0u);
  r = rewrite(meta);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message, "meta group 里有未定长度元素");
}

TEST(DicomRewrite, ReplacedPixels) {
  struct {
    uint16_t bits;
    size_t bytes;
    const char* vr;
  } const cases[] = {{16, 32, "OW"}, {8, 15, "OB"}, {0, 4, "OW"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    dw_image im;
    im.bits_allocated = c.bits;
    ds_writer w = dw_image_dataset(im);
    // The old encapsulated pixels run to the end of the buffer with no delimiter. Because they are
    // replaced here, the file is still accepted.
    w.encapsulated({dw_bytes(50, 9)}, {}, false);  // runs to the end, no delimiter
    dw_bytes file = dw_part10("1.2.840.10008.1.2.4.70", im.sop_class, im.sop_instance, w.out);
    dw_bytes px(c.bytes);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i + 1);
    rewrite_params p{};
    p.replace_pixels = 1;
    p.pixels = px.data();
    p.pixels_length = px.size();
    p.rows = 0x10203;  // low 16 bits written
    p.columns = 7;
    p.transfer_syntax = kDwExplicitLE;
    rewrite_result r = rewrite(file, p);
    ASSERT_EQ(r.rc, 0) << r.message;
    dicom_info b = parse(r.out);
    EXPECT_STREQ(b.transfer_syntax_uid, kDwExplicitLE);
    EXPECT_EQ(b.rows, 0x0203u);
    EXPECT_EQ(b.columns, 7u);
    // An odd length rounds up to the next even number: 15 becomes 16, while 32 and 4 stay as they
    // are.
    EXPECT_EQ(b.pixel_length, (c.bytes + 1) & ~size_t{1});
    // pixel_element_offset + 4 skips the 4 tag bytes and lands on the 2 VR characters of the
    // explicit header.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.out.data() + b.pixel_element_offset + 4), 2),
              c.vr);
    EXPECT_TRUE(std::equal(px.begin(), px.end(), r.out.begin() + b.pixel_value_offset));
    if (c.bytes % 2) {
      EXPECT_EQ(r.out.back(), 0);
    }
    // Whatever followed the old pixels is gone from the output.
    EXPECT_EQ(b.pixel_end, r.out.size());  // nothing after the new PixelData
  }
}

// Pixels laid out otherwise than the header says (a narrower JPEG
// stream): Bits Allocated, Stored and High Bit are rewritten and the VR of
// PixelData follows the new Bits Allocated; Rows and Columns as always.
TEST(DicomRewrite, ReplacedPixelsWithRelabelledBits) {
  dw_image im;
  im.bits_allocated = 16;
  im.bits_stored = 16;
  im.high_bit = 15;
  im.pixel_representation = 1;
  ds_writer w = dw_image_dataset(im);
  w.encapsulated({dw_bytes(50, 9)});
  dw_bytes file = dw_part10("1.2.840.10008.1.2.4.70", im.sop_class, im.sop_instance, w.out);
  const dw_bytes px(15, 0xA8);
  rewrite_params p{};
  p.replace_pixels = 1;
  p.pixels = px.data();
  p.pixels_length = px.size();
  p.rows = 3;
  p.columns = 5;
  p.transfer_syntax = kDwExplicitLE;
  // relabel_bits makes the rewrite also write Bits Allocated, Bits Stored and High Bit from the
  // params. Pixel Representation is not part of the relabelling and keeps its original value, 1.
  p.relabel_bits = 1;
  p.bits_allocated = 8;
  p.bits_stored = 8;
  p.high_bit = 7;
  rewrite_result r = rewrite(file, p);
  ASSERT_EQ(r.rc, 0) << r.message;
  dicom_info b = parse(r.out);
  EXPECT_EQ(b.rows, 3u);
  EXPECT_EQ(b.columns, 5u);
  EXPECT_EQ(b.bits_allocated, 8u);
  EXPECT_EQ(b.bits_stored, 8u);
  EXPECT_EQ(b.has_high_bit, 1);
  EXPECT_EQ(b.high_bit, 7u);
  EXPECT_EQ(b.pixel_representation, 1u);
  // 15 bytes of new pixels are stored as 16, and the VR becomes OB because Bits Allocated is now
  // 8.
  EXPECT_EQ(b.pixel_length, 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.out.data() + b.pixel_element_offset + 4), 2),
            "OB");
  EXPECT_TRUE(std::equal(px.begin(), px.end(), r.out.begin() + b.pixel_value_offset));
  EXPECT_EQ(r.out.back(), 0);  // the pad of an odd OB value
}

TEST(DicomRewrite, PixelDataToTheEndOfTheBuffer) {
  // Encapsulated without delimiter: its last item may have swallowed it, so
  // the codestream passed on may hold other bytes. Refused.
  ds_writer w = bare();
  w.us(0x0028, 0x0010, 1).encapsulated({dw_bytes(21, 5)}, {}, false);
  rewrite_result r = rewrite(w.out);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message, "像素数据被截断或损坏：封装数据缺少结束符");
  EXPECT_TRUE(r.out.empty());
  // Only the 4 tag bytes of a sequence delimiter, with no length field after them, are still not
  // accepted as an end.
  w.out.insert(w.out.end(), {0xFE, 0xFF, 0xDD, 0xE0});  // half a delimiter
  r = rewrite(w.out);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message, "像素数据被截断或损坏：封装数据缺少结束符");

  // Its last fragment cut by the end of the file: refused.
  ds_writer frag = bare();
  frag.us(0x0028, 0x0010, 1).encapsulated({dw_bytes(21, 5)}, {}, false);
  // Dropping the last 5 bytes cuts the 21-byte fragment, and the message reports exactly those 5
  // bytes as missing.
  frag.out.erase(frag.out.end() - 5, frag.out.end());
  r = rewrite(frag.out);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message, "像素数据被截断：缺少 5 字节");
  EXPECT_TRUE(r.out.empty());
}

TEST(DicomRewrite, CutNativePixelDataIsCompletedWithZeros) {
  // 2 x 1000 16-bit samples declared; as many zeros as bytes present at
  // most complete them.
  for (size_t present : {3970u, 2000u}) {
    ds_writer cut = bare();
    cut.us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 1000);
    cut.raw(dw_header(true, 0x7FE0, 0x0010, "OW", 4000)).raw(dw_bytes(present, 3));
    rewrite_params p{};
    rewrite_outcome outcome{};
    dw_bytes out;
    char msg[192] = {0};
    ASSERT_EQ(dicom_rewrite(cut.out.data(), cut.out.size(), &p, &outcome, &out, msg, sizeof msg),
              0)
        << msg;
    // The outcome reports how many zero bytes were appended to complete the value.
    EXPECT_EQ(outcome.missing_pixel_bytes, 4000 - present);
    dw_bytes zeros(4000 - present, 0);
    // The expected UIDs are empty because the bare data set has no SOP UIDs. The original bytes
    // are kept as they are, and the zeros are appended after them.
    EXPECT_EQ(out, cat({expected_meta(kDwExplicitLE, "", ""), cut.out, zeros}));
    dicom_info again = parse(out);
    EXPECT_EQ(again.pixel_end, out.size());
  }

  // More missing than present: a few bytes that claim a large image are
  // no image to complete.
  for (size_t present : {1999u, 30u}) {
    ds_writer cut = bare();
    cut.us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 1000);
    cut.raw(dw_header(true, 0x7FE0, 0x0010, "OW", 4000)).raw(dw_bytes(present, 3));
    rewrite_result r = rewrite(cut.out);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.message, "像素数据被截断：缺少 " + std::to_string(4000 - present) + " 字节");
    EXPECT_TRUE(r.out.empty());
  }
  // 4096 x 4096 x 16 bits (32 MiB) declared, 1 KB present.
  {
    ds_writer cut = bare();
    cut.us(0x0028, 0x0010, 4096).us(0x0028, 0x0011, 4096);
    cut.raw(dw_header(true, 0x7FE0, 0x0010, "OW", 33554432)).raw(dw_bytes(1024, 3));
    rewrite_result r = rewrite(cut.out);
    EXPECT_EQ(r.rc, -1);
    // 4096 × 4096 × 2 = 33554432 bytes declared; 33554432 − 1024 = 33553408 missing.
    EXPECT_EQ(r.message, "像素数据被截断：缺少 33553408 字节");
  }

  // A declared length beyond the image's size is no cut to complete.
  ds_writer huge = bare();
  huge.us(0x0028, 0x0010, 2).us(0x0028, 0x0011, 2);
  huge.raw(dw_header(true, 0x7FE0, 0x0010, "OW", 4000)).raw(dw_bytes(30, 3));
  rewrite_result r = rewrite(huge.out);
  EXPECT_EQ(r.rc, -1);
  // The value declares 4000 bytes for a 2 × 2 image, so the length itself exceeds the image size,
  // and the message adds that clause to the count of 3970 missing bytes.
  EXPECT_EQ(r.message, "像素数据被截断：缺少 3970 字节，且长度超出图像大小");
}

// A native value whose length says less than its image: never written
// short. The image's missing bytes taken where exactly they follow the
// value to the end of the file, else zeros as for a cut value, or a failure
// where more is missing than is there; packed cells are no shortfall.
TEST(DicomRewrite, PixelDataShorterThanItsImageIsNeverWrittenShort) {
  struct short_case {
    const char* what;
    bool explicit_vr;
    uint16_t rows, columns, bits;
    uint32_t length;  // the value's stated length
    dw_bytes after;   // what follows the value, bytes of the image first
    uint64_t taken, missing;
    dw_bytes tail;  // what the rewrite keeps after the value
    const char* failure;
  };
  // A trailing element after PixelData, written in both VR forms, used to show that a following
  // element is kept rather than taken as pixel bytes.
  const dw_bytes padding = dw_element(true, 0xFFFC, 0xFFFC, "OB", dw_bytes(4, 0));
  const dw_bytes implicit_padding = dw_element(false, 0xFFFC, 0xFFFC, "OB", dw_bytes(4, 0));
  const short_case cases[] = {
      {"8 bytes short, the image's last bytes after it", true, 16, 16, 16, 504, dw_bytes(8, 7), 8,
       0, {}, nullptr},
      {"64 bytes short", true, 16, 16, 16, 448, dw_bytes(64, 7), 64, 0, {}, nullptr},
      {"implicit VR", false, 16, 16, 16, 448, dw_bytes(64, 7), 64, 0, {}, nullptr},
      {"odd 8-bit image with its pad byte", true, 3, 3, 8, 4, {7, 7, 7, 7, 7, 0}, 5, 0, {},
       nullptr},
      {"short, an element after it", true, 16, 16, 16, 504, padding, 0, 8, padding, nullptr},
      {"implicit VR, an element after it", false, 16, 16, 16, 504, implicit_padding, 0, 8,
       implicit_padding, nullptr},
      {"one byte of the image lost at the end", true, 16, 16, 16, 504, dw_bytes(7, 7), 0, 8, {},
       nullptr},
      {"a byte more than the image lacks", true, 16, 16, 16, 504, dw_bytes(9, 7), 0, 8, {},
       nullptr},
      {"more missing than present", true, 16, 16, 16, 200, {}, 0, 0, {},
       "像素数据被截断：缺少 312 字节"},
      // Cells of 1 and 12 bits are packed: no shortfall.
      {"1-bit cells", true, 16, 16, 1, 32, {}, 0, 0, {}, nullptr},
      {"packed 12-bit cells", true, 16, 16, 12, 384, {}, 0, 0, {}, nullptr},
  };
  for (const short_case& c : cases) {
    SCOPED_TRACE(c.what);
    ds_writer w(c.explicit_vr);
    w.text(0x0008, 0x0005, "CS", "ISO_IR 100");
    w.us(0x0028, 0x0010, c.rows).us(0x0028, 0x0011, c.columns).us(0x0028, 0x0100, c.bits);
    dw_bytes value(c.length);
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
    const dw_bytes head = w.out;
    // Bits of 8 or fewer are written as OB, anything wider as OW. The expected header below uses
    // the same rule.
    w.raw(dw_header(c.explicit_vr, 0x7FE0, 0x0010, c.bits <= 8 ? "OB" : "OW", c.length))
        .raw(value)
        .raw(c.after);
    const dw_bytes file = dw_part10(c.explicit_vr ? kDwExplicitLE : kDwImplicitLE, "", "", w.out);
    rewrite_params p{};
    rewrite_outcome outcome{};
    dw_bytes out;
    char msg[192] = {0};
    const int32_t rc = dicom_rewrite(file.data(), file.size(), &p, &outcome, &out, msg, sizeof msg);
    if (c.failure) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(msg, c.failure);
      continue;
    }
    ASSERT_EQ(rc, 0) << msg;
    EXPECT_EQ(outcome.taken_pixel_bytes, c.taken);
    EXPECT_EQ(outcome.missing_pixel_bytes, c.missing);
    // Trailing bytes count as dropped only when nothing was taken, some bytes were missing and no
    // element was kept. In the 7-byte and 9-byte cases that is all of c.after.
    EXPECT_EQ(outcome.dropped_tail_bytes, c.taken || c.missing == 0 || !c.tail.empty()
                                              ? 0u
                                              : c.after.size());
    // The image size in bytes, rounded up to whole bytes, so packed cells are sized correctly.
    const uint64_t image = (uint64_t{c.rows} * c.columns * c.bits + 7) / 8;
    dw_bytes pixels = value;
    if (c.taken) pixels.insert(pixels.end(), c.after.begin(), c.after.begin() + c.taken);
    // Never shorter than the stated value; any shortfall is filled with zeros.
    pixels.resize(std::max<uint64_t>(image, value.size()), 0);
    if (pixels.size() & 1) pixels.push_back(0);
    const dw_bytes expected =
        cat({expected_meta(c.explicit_vr ? kDwExplicitLE : kDwImplicitLE, "", ""), head,
             dw_header(c.explicit_vr, 0x7FE0, 0x0010, c.bits <= 8 ? "OB" : "OW",
                       static_cast<uint32_t>(pixels.size())),
             pixels, c.tail});
    EXPECT_EQ(out, expected);
    dicom_info again = parse(out);
    EXPECT_EQ(again.pixel_length, pixels.size());
  }
}

TEST(DicomRewrite, MalformedItemsCannotMultiplyTheOutput) {
  // Many sequences, each holding a defined item whose only element claims
  // every byte to the end of the file: re-encoded naively each copies the
  // rest of the file. The element does not lie inside its item.
  const int n = 1000;
  // One unit is a 12-byte SQ header, an 8-byte item header, a 12-byte OB header and an 8-byte
  // sequence delimiter: 40 bytes. The total adds the final 12-byte PixelData header and its 2
  // bytes of value.
  const size_t unit = 12 + 8 + 12 + 8;
  ds_writer w = bare();
  w.us(0x0028, 0x0010, 1);
  const size_t start = w.out.size();
  const size_t total = start + n * unit + 12 + 2;
  for (int i = 0; i < n; ++i) {
    // Each OB value starts 32 bytes into its unit, and its stated length reaches the last byte of
    // the file.
    size_t value_start = start + i * unit + 12 + 8 + 12;
    w.raw(dw_header(true, kSqG, kSqE, "SQ", 0xFFFFFFFFu));
    // The item's length of 12 covers only the OB header, so the OB value overruns its parent item.
    w.raw(dw_header(true, 0xFFFE, 0xE000, nullptr, 12));
    w.raw(dw_header(true, 0x0009, 0x1001, "OB", static_cast<uint32_t>(total - value_start)));
    w.raw(dw_sequence_delimiter());
  }
  w.pixels({1, 2}, 8);
  ASSERT_EQ(w.out.size(), total);
  rewrite_result r = rewrite(w.out);
  EXPECT_EQ(r.rc, -1);
  // Copying each overrunning element in full would write roughly 40 × (1000 + 999 + … + 1) ≈ 20
  // MB. The rewrite refuses instead and names the sequence in its message.
  EXPECT_EQ(r.message, "(0040,A730) 里的 Item 或元素超出其上级的长度");
  EXPECT_TRUE(r.out.empty());
}

TEST(DicomRewrite, EveryPrefixFailsCleanlyOrSucceeds) {
  dw_image im;
  ds_writer w = dw_image_dataset(im);
  w.sequence(kSqG, kSqE, {dw_item_undefined(item_ds(true, "A")), dw_item(item_ds(true, "B"))}, true);
  w.pixels(dw_native_pixels(im), 16);
  dw_bytes file = dw_part10(kDwExplicitLE, im.sop_class, im.sop_instance, w.out);
  // Every length from 0 up to the full file is tried. Success is allowed, for example when cut
  // native pixels can be completed. Any failure must come with a message and an empty output.
  for (size_t n = 0; n <= file.size(); ++n) {
    dw_bytes prefix(file.begin(), file.begin() + n);
    rewrite_result r = rewrite(prefix);
    if (r.rc != 0) {
      ASSERT_FALSE(r.message.empty());
      ASSERT_TRUE(r.out.empty());
    }
  }
}

// --- The re-encoding itself ------------------------------------------------

struct norm_result {
  int32_t rc;
  dw_bytes out;
  uint64_t next;
};

// normalize_items starts at offset 0 with depth 0. By default kDicomNoEnd is passed, so the value
// must end with a sequence delimiter. r.next receives the offset just past what was consumed.
norm_result norm(const dw_bytes& value, bool explicit_vr, uint64_t end = kDicomNoEnd) {
  norm_result r{};
  byte_buffer b;
  r.rc = normalize_items(&b, value.data(), value.size(), 0, end, explicit_vr, 0, &r.next);
  r.out = b.data;
  return r;
}

TEST(Normalize, TwoUndefinedItems) {
  for (bool explicit_vr : {true, false}) {
    dw_bytes a = item_ds(explicit_vr, "ONE"), b = item_ds(explicit_vr, "TWO2");
    dw_bytes value = cat({dw_item_undefined(a), dw_item_undefined(b), dw_sequence_delimiter()});
    norm_result r = norm(value, explicit_vr);
    ASSERT_EQ(r.rc, 0);
    // next counts the consumed sequence delimiter as well, even though the output omits it.
    EXPECT_EQ(r.next, value.size());
    EXPECT_EQ(r.out, cat({dw_item(a), dw_item(b)}));
    // 16 is the two 8-byte item headers; the delimiters add nothing.
    EXPECT_EQ(r.out.size(), 16 + a.size() + b.size());
  }
}

TEST(Normalize, DefinedItemKeepsContentAndNestedIsRecomputed) {
  dw_bytes inner = item_ds(true, "IN");
  dw_bytes ds = cat({item_ds(true, "X"), dw_sequence(true, 0x0008, 0x1115, {dw_item_undefined(inner)}, true)});
  dw_bytes value = cat({dw_item(ds), dw_sequence_delimiter()});
  norm_result r = norm(value, true);
  ASSERT_EQ(r.rc, 0);
  // The outer item had a defined length, but it nests an undefined sequence. Its content is
  // therefore re-encoded, and the item's length is computed anew from the result.
  dw_bytes want_ds = cat({item_ds(true, "X"), dw_sequence(true, 0x0008, 0x1115, {dw_item(inner)}, false)});
  EXPECT_EQ(r.out, dw_item(want_ds));
}

TEST(Normalize, DefinedSequenceInsideItem) {
  // Explicit: re-encoded (its item had undefined length). Implicit: copied.
  for (bool explicit_vr : {true, false}) {
    dw_bytes inner = item_ds(explicit_vr, "IN");
    dw_bytes sq = dw_sequence(explicit_vr, 0x0008, 0x1115, {dw_item_undefined(inner)}, false);
    dw_bytes value = cat({dw_item_undefined(sq), dw_sequence_delimiter()});
    norm_result r = norm(value, explicit_vr);
    ASSERT_EQ(r.rc, 0);
    dw_bytes want = explicit_vr ? dw_sequence(true, 0x0008, 0x1115, {dw_item(inner)}, false) : sq;
    EXPECT_EQ(r.out, dw_item(want));
  }
}

TEST(Normalize, EndGivenStopsThere) {
  dw_bytes a = item_ds(true, "A");
  // The trailing 8 bytes of 0xEE lie past the given end and must never be read.
  dw_bytes value = cat({dw_item(a), dw_item(a), dw_bytes(8, 0xEE)});
  norm_result r = norm(value, true, 2 * (8 + a.size()));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.next, 2 * (8 + a.size()));
  EXPECT_EQ(r.out, cat({dw_item(a), dw_item(a)}));
}

TEST(Normalize, NestingLimit) {
  auto build = [](int levels) {
    // build returns the content of the level-1 sequence. The innermost level holds one empty
    // undefined item, and each loop pass adds an item holding one more undefined SQ.
    dw_bytes inner = dw_sequence_delimiter();  // level `levels`: holds one item
    inner = cat({dw_item_undefined({}), inner});
    for (int k = levels - 1; k >= 1; --k)
      inner = cat({dw_item_undefined(cat({dw_header(true, kSqG, kSqE, "SQ", 0xFFFFFFFFu), inner})),
                   dw_sequence_delimiter()});
    return inner;  // value of the level-1 sequence
  };
  // 32 levels are accepted and 33 are not, the same limit as in the full rewrite.
  EXPECT_EQ(norm(build(32), true).rc, 0);
  EXPECT_EQ(norm(build(33), true).rc, -1);
}

TEST(Normalize, Faults) {
  struct {
    const char* name;
    dw_bytes value;
  } const cases[] = {
      {"non-item", cat({item_ds(true, "A"), dw_sequence_delimiter()})},
      {"no delimiter", dw_item(item_ds(true, "A"))},
      {"item past end", dw_header(true, 0xFFFE, 0xE000, nullptr, 50)},
      {"element past end", cat({dw_header(true, 0xFFFE, 0xE000, nullptr, 0xFFFFFFFFu),
                                dw_header(true, 0x0008, 0x0100, "SH", 40)})},
      {"long header cut", cat({dw_header(true, 0xFFFE, 0xE000, nullptr, 0xFFFFFFFFu),
                               dw_bytes{0x08, 0x00, 0x00, 0x01, 'O', 'B', 0, 0}})},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(norm(c.value, true).rc, -1);
  }
}

TEST(Normalize, RawHeaders) {
  byte_buffer b;
  // Explicit VR with SQ gives the long form: 2 zero bytes, then all 4 length bytes, little-endian.
  write_raw_header(&b, 1, 0x0040, 0xA730, 'S', 'Q', 0x01020304);
  // The short form keeps only the low 16 bits of the length, so 0x00012345 is written as 45 23.
  write_raw_header(&b, 1, 0x0008, 0x0100, 'S', 'H', 0x00012345);
  // With implicit VR (0) the header is just the tag followed by the 4-byte length, with no VR.
  write_raw_header(&b, 0, 0x0040, 0xA730, 'S', 'Q', 0x01020304);
  EXPECT_EQ(b.data, (dw_bytes{0x40, 0, 0x30, 0xA7, 'S', 'Q', 0, 0, 4, 3, 2, 1,
                              0x08, 0, 0x00, 0x01, 'S', 'H', 0x45, 0x23,
                              0x40, 0, 0x30, 0xA7, 4, 3, 2, 1}));
}

}  // namespace
