// Share slice rebuild: only the whitelist, the identifiers and the pixels
// reach the new file.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/common/uid_root.h"
#include "engine/share/share.h"
#include "share_fixtures.h"
#include "support/dicom_writer.h"

namespace {

using share_test::element;
using share_test::find;
using share_test::list_elements;
using share_test::trimmed;

// Builds DICOM sources in memory with the test writer, rewrites them with dicom_rewrite_share and
// share_params from base_params, and reads the result back with list_elements to check what
// reached the new file. expect_only_allowed is the shared check: each element must be a listed
// meta element, a kWhitelist row, the lossy flag where expected, or PixelData. Tags must be
// strictly ascending, and PixelData must come last. source_with yields a plain 8-bit 2 x 2 source
// with chosen elements replaced or removed, so each case varies one attribute. The cases cover new
// identifiers, computed DS text, VR checks on copied values, character sets, pixel attributes
// whose bad values fail the slice, and error texts.
constexpr char kStudy[] = "2.25.111";
constexpr char kSeries[] = "2.25.222";
constexpr char kPatient[] = "P12345678";
constexpr char kSop[] = "2.25.333";
constexpr char kFrame[] = "2.25.444";

// A 2 x 2 slice whose pixels point into the caller's vector, which must therefore outlive every
// rewrite that uses these params. The has_* flags stay 0 from value initialisation, so spacing,
// position and thickness are copied from the source unless a test sets them. Eight bytes fit the
// 16-bit default; 8-bit tests pass four.
share_params base_params(const std::vector<uint8_t>& pixels, int bits = 16) {
  share_params p{};
  p.pixels = pixels.data();
  p.pixel_bytes = pixels.size();
  p.rows = 2;
  p.columns = 2;
  p.bits_allocated = bits;
  p.study_uid = kStudy;
  p.series_uid = kSeries;
  p.patient_id = kPatient;
  p.sop_instance_uid = kSop;
  p.frame_of_reference_uid = kFrame;
  return p;
}

// Uses EXPECT rather than ASSERT, so a failed rewrite is recorded with its message and the test
// goes on with whatever out holds, possibly empty.
std::vector<uint8_t> rebuild(const std::vector<uint8_t>& source, const share_params& p) {
  std::vector<uint8_t> out;
  char err[192] = {};
  EXPECT_EQ(dicom_rewrite_share(source.data(), source.size(), &p, &out, err, sizeof err), 0)
      << err;
  return out;
}

bool whitelisted(uint32_t tag) {
  for (const whitelist_row& r : kWhitelist)
    if (((uint32_t{r.group} << 16) | r.element) == tag) return true;
  return false;
}

// Every element of a share file is meta, whitelist, the lossy flag or
// PixelData, each once, in ascending order within the data set.
void expect_only_allowed(const std::vector<element>& els, bool lossy) {
  const std::set<uint32_t> meta = {0x00020000, 0x00020001, 0x00020002, 0x00020003,
                                   0x00020010, 0x00020012, 0x00020013};
  uint32_t last = 0;
  for (const element& e : els) {
    const uint32_t tag = e.tag();
    // Strictly greater, so the check fails on a repeated tag as well as on one out of order. last
    // starts at 0, so the first tag always passes.
    EXPECT_GT(tag, last) << std::hex << tag << " out of order or repeated";
    last = tag;
    if (e.group == 0x0002) {
      EXPECT_TRUE(meta.count(tag)) << std::hex << tag;
    } else if (tag == 0x00282110) {
      EXPECT_TRUE(lossy);
      EXPECT_EQ(trimmed(&e), "01");
    } else if (tag != 0x7FE00010) {
      EXPECT_TRUE(whitelisted(tag)) << "element " << std::hex << tag << " leaked";
    }
  }
  // An empty list compares as 0 and fails, so a rewrite that produced nothing cannot pass.
  EXPECT_EQ(els.empty() ? 0u : els.back().tag(), 0x7FE00010u);
}

TEST(DicomRewriteShare, WhitelistTableIsInAscendingTagOrder) {
  // Strictly ascending neighbours also mean no tag is listed twice.
  for (int i = 1; i < kWhitelistSize; ++i) {
    const uint32_t a = (uint32_t{kWhitelist[i - 1].group} << 16) | kWhitelist[i - 1].element;
    const uint32_t b = (uint32_t{kWhitelist[i].group} << 16) | kWhitelist[i].element;
    EXPECT_LT(a, b);
  }
}

// A source crowded with identifying data in every place it could hide.
std::vector<uint8_t> identifying_source() {
  // Identifying values two sequence levels down, inside an item of undefined length.
  const std::vector<dw_bytes> nested_items = {
      dw_item_undefined(ds_writer()
                            .text(0x0010, 0x0010, "PN", "NESTED^NAME")
                            .text(0x0020, 0x0013, "IS", "999")
                            .text(0x0008, 0x0070, "LO", "NESTED MAKER")
                            .out)};
  // One item of undefined length and one of defined length, so both item forms are walked.
  const std::vector<dw_bytes> outer_items = {
      dw_item_undefined(ds_writer()
                            .uid(0x0008, 0x1150, "1.2.840.10008.5.1.4.1.1.2")
                            .uid(0x0008, 0x1155, "1.2.3.4.5.6.7.8.SECRETUID")
                            .sequence(0x0008, 0x9215, nested_items, true)
                            .text(0x0010, 0x0020, "LO", "NESTEDPID")
                            .out),
      dw_item(ds_writer().text(0x0010, 0x0010, "PN", "SECOND^ITEM").out)};
  const std::vector<dw_bytes> defined_items = {
      dw_item(ds_writer().text(0x0032, 0x1032, "PN", "REQUESTING^DOCTOR").out)};
  // Source pixels of 0x11 bytes, which must not survive; the output takes the params' pixels
  // instead.
  dw_bytes pixels(8, 0x11);
  ds_writer ds;
  // A group-0002 element standing at the start of the data set.
  ds.text(0x0002, 0x0016, "AE", "SECRETAE")
      .text(0x0008, 0x0005, "CS", "ISO_IR 100")
      .text(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\AXIAL")
      .text(0x0008, 0x0012, "DA", "20240102")
      .text(0x0008, 0x0013, "TM", "101112.131415")
      .uid(0x0008, 0x0016, kDwCtImageStorage)
      .uid(0x0008, 0x0018, "1.2.3.4.5.6.7.8.SOURCESOP")
      .text(0x0008, 0x0020, "DA", "20240103")
      .text(0x0008, 0x0030, "TM", "091011")
      .text(0x0008, 0x0050, "SH", "ACC778899")
      .text(0x0008, 0x0060, "CS", "CT")
      .text(0x0008, 0x0070, "LO", "ACME")
      .text(0x0008, 0x0080, "LO", "GENERAL HOSPITAL OF SECRETVILLE")
      .text(0x0008, 0x0090, "PN", "REFERRING^PHYSICIAN")
      .text(0x0008, 0x1090, "LO", "CONEBEAM 9")
      .sequence(0x0008, 0x1140, outer_items, true)
      // A name in a VR that hides it from a VR-based filter.
      .element(0x0010, 0x0010, "UN", dw_text("DOE^JOHN"))
      .text(0x0010, 0x0020, "LO", "MRN0042")
      .text(0x0010, 0x0030, "DA", "19700101")
      .text(0x0010, 0x1000, "LO", "OTHERID77")
      .text(0x0018, 0x0050, "DS", "0.3")
      .text(0x0018, 0x1000, "LO", "SN-DEVICE-31337")
      .uid(0x0020, 0x000D, "1.2.3.4.5.6.7.8.SOURCESTUDY")
      .uid(0x0020, 0x000E, "1.2.3.4.5.6.7.8.SOURCESERIES")
      .text(0x0020, 0x0010, "SH", "STUDYID5")
      .text(0x0020, 0x0013, "IS", "7")
      .text(0x0020, 0x0032, "DS", "-10\\-20\\30")
      .text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0")
      .uid(0x0020, 0x0052, "1.2.3.4.5.6.7.8.SOURCEFRAME")
      .element(0x0029, 0x0010, "LO", dw_text("ACME PRIVATE"))
      .element(0x0029, 0x1010, "OB", dw_text("PRIVATE DOE^JOHN 19700101"))
      .sequence(0x0040, 0x0275, defined_items, false)
      .us(0x0028, 0x0002, 1)
      .text(0x0028, 0x0004, "CS", "MONOCHROME2")
      .us(0x0028, 0x0010, 2)
      .us(0x0028, 0x0011, 2)
      .text(0x0028, 0x0030, "DS", "0.3\\0.3")
      .us(0x0028, 0x0100, 16)
      .us(0x0028, 0x0101, 12)
      .us(0x0028, 0x0102, 11)
      .us(0x0028, 0x0103, 0)
      .text(0x0028, 0x1050, "DS", "40")
      .text(0x0028, 0x1051, "DS", "400")
      .text(0x0028, 0x1052, "DS", "-1024")
      .text(0x0028, 0x1053, "DS", "1")
      .pixels(pixels, 16)
      // Trailing data after the pixels is walked too, a second PixelData
      // included.
      .element(0x7FE1, 0x0010, "LO", dw_text("AFTER PIXELS DOE"))
      .element(0x7FE0, 0x0010, "OB", dw_text("SECOND PIXELS DOE"));
  // Wrapped as a Part 10 file in explicit VR little endian, with a SOP instance that must not
  // survive.
  return dw_part10(kDwExplicitLE, kDwCtImageStorage, "1.2.3.4.5.6.7.8.SOURCESOP", ds.out);
}

TEST(DicomRewriteShare, KeepsNothingOutsideTheWhitelist) {
  const std::vector<uint8_t> source = identifying_source();
  const std::vector<uint8_t> pixels = {1, 0, 2, 0, 3, 0, 4, 0};
  // Run both with and without a lossy source, since the flag changes which elements are allowed.
  for (int lossy : {0, 1}) {
    share_params p = base_params(pixels);
    p.lossy_source = lossy;
    const std::vector<uint8_t> out = rebuild(source, p);
    // A Part 10 file needs more than the 128-byte zero preamble and the four-byte "DICM" marker.
    ASSERT_GT(out.size(), 132u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 128), std::string(128, '\0'));
    EXPECT_EQ(std::string(out.begin() + 128, out.begin() + 132), "DICM");
    const std::vector<element> els = list_elements(out);
    expect_only_allowed(els, lossy);
    EXPECT_EQ(find(els, 0x0028, 0x2110) != nullptr, lossy == 1);

    // Identifiers are the new ones; the top-level Instance Number is kept,
    // never the one nested in the sequence.
    EXPECT_EQ(trimmed(find(els, 0x0002, 0x0003)), kSop);
    EXPECT_EQ(trimmed(find(els, 0x0008, 0x0018)), kSop);
    EXPECT_EQ(trimmed(find(els, 0x0010, 0x0020)), kPatient);
    EXPECT_EQ(trimmed(find(els, 0x0020, 0x000D)), kStudy);
    EXPECT_EQ(trimmed(find(els, 0x0020, 0x000E)), kSeries);
    EXPECT_EQ(trimmed(find(els, 0x0020, 0x0052)), kFrame);
    // The top-level Instance Number "7" is kept; the "999" nested in the sequence is not.
    EXPECT_EQ(trimmed(find(els, 0x0020, 0x0013)), "7");
    EXPECT_EQ(trimmed(find(els, 0x0008, 0x0070)), "ACME");
    EXPECT_EQ(trimmed(find(els, 0x0002, 0x0013)), "NUVIQ-SHARE");
    // The meta group carries the program's own implementation UID and version name, never the
    // source's.
    EXPECT_EQ(trimmed(find(els, 0x0002, 0x0012)), kImplementationUidRoot);
    // Output is always explicit VR little endian, whatever the source's syntax.
    EXPECT_EQ(trimmed(find(els, 0x0002, 0x0010)), "1.2.840.10008.1.2.1");
    // PixelData holds exactly the params' bytes.
    EXPECT_EQ(find(els, 0x7FE0, 0x0010)->value, std::string(pixels.begin(), pixels.end()));

    // No identifying byte string survives anywhere in the file.
    const std::string bytes(out.begin(), out.end());
    // Each string appears only in the source: names, dates, times, identifiers, private data, and
    // elements after the pixels. "ISO_IR" shows that the source's character set is dropped when
    // every copied text is ASCII.
    for (const char* secret :
         {"DOE", "JOHN", "NESTED", "SECOND^ITEM", "REQUESTING", "REFERRING", "20240102",
          "20240103", "19700101", "101112", "091011", "ACC778899", "HOSPITAL", "SECRETVILLE",
          "SN-DEVICE", "MRN0042", "OTHERID77", "STUDYID5", "SOURCESOP", "SOURCESTUDY",
          "SOURCESERIES", "SOURCEFRAME", "SECRETUID", "PRIVATE", "ISO_IR", "AFTER PIXELS",
          "SECOND PIXELS", "SECRETAE"}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " leaked";
    }
    // The dcmdump check runs only where the tool is installed.
    if (share_test::has_dcmdump()) {
      EXPECT_EQ(share_test::dcmdump_problems(out, "rebuild-deid"), "");
    }
  }
}

TEST(DicomRewriteShare, ComputedValuesAndTheirAbsence) {
  dw_image image;
  const std::vector<uint8_t> source = dw_image_file(image);
  const std::vector<uint8_t> pixels(8, 0);
  share_params p = base_params(pixels);
  // With a flag set, the params' value replaces the source's and is written with six decimals: 1.5
  // becomes "1.500000".
  p.has_pixel_spacing = 1;
  p.pixel_spacing[0] = 1.5;
  p.pixel_spacing[1] = 0.25;
  p.has_position = 1;
  p.position[0] = -99.25;
  p.position[1] = -99.4;
  p.position[2] = 50;
  p.has_thickness = 1;
  p.slice_thickness = 3.75;
  p.has_spacing = 1;
  p.spacing_between_slices = 3.75;
  std::vector<element> els = list_elements(rebuild(source, p));
  EXPECT_EQ(trimmed(find(els, 0x0028, 0x0030)), "1.500000\\0.250000");
  EXPECT_EQ(trimmed(find(els, 0x0020, 0x0032)), "-99.250000\\-99.400000\\50.000000");
  EXPECT_EQ(trimmed(find(els, 0x0018, 0x0050)), "3.750000");
  EXPECT_EQ(trimmed(find(els, 0x0018, 0x0088)), "3.750000");
  // Thickness is written with VR DS even though it is computed.
  EXPECT_EQ(find(els, 0x0018, 0x0050)->vr, "DS");

  // Without the flags the source's values are copied; absent ones stay absent.
  p.has_pixel_spacing = p.has_position = p.has_thickness = p.has_spacing = 0;
  // With the flags cleared, the default test image's values are copied as stored. Spacing Between
  // Slices, which that image lacks, stays absent.
  els = list_elements(rebuild(source, p));
  EXPECT_EQ(trimmed(find(els, 0x0028, 0x0030)), "0.5\\0.5");
  EXPECT_EQ(trimmed(find(els, 0x0020, 0x0032)), "0\\0\\0");
  EXPECT_EQ(trimmed(find(els, 0x0018, 0x0050)), "1");
  EXPECT_EQ(find(els, 0x0018, 0x0088), nullptr);

  // Values that are no numbers, or lengths of 0, are left out: the source's
  // text would not describe the new slice.
  p.has_pixel_spacing = 1;
  // An infinite spacing, a zero thickness or a NaN in any one coordinate each drop the whole
  // element rather than fall back to the source's text.
  p.pixel_spacing[0] = HUGE_VAL;
  p.pixel_spacing[1] = 1;
  p.has_thickness = 1;
  p.slice_thickness = 0;
  p.has_position = 1;
  p.position[0] = NAN;
  els = list_elements(rebuild(source, p));
  EXPECT_EQ(find(els, 0x0028, 0x0030), nullptr);
  EXPECT_EQ(find(els, 0x0018, 0x0050), nullptr);
  EXPECT_EQ(find(els, 0x0020, 0x0032), nullptr);
}

// Every computed value is a valid DS of at most 16 characters: six decimals
// as a rule, the most precise shorter form where six decimals would be too
// long, or would leave a length (spacing, thickness) with fewer than four
// significant digits. A coordinate keeps its six decimals down to zero.
TEST(DicomRewriteShare, ComputedValuesAreValidDecimalStrings) {
  struct ds_case {
    double value;
    bool length;  // written as a thickness, else as a coordinate
    const char* text;
  } const cases[] = {
      {1.5, true, "1.500000"},
      {0.964844, true, "0.964844"},
      {0.001, true, "0.001000"},
      {0.0005, true, "0.0005"},
      {2e-7, true, "2e-07"},
      {0.000123456789, true, "0.000123456789"},
      {246913578.246, true, "246913578.246000"},
      {10000000000.5, true, "10000000000.5"},
      {-99.4, false, "-99.400000"},
      {2e-7, false, "0.000000"},
      {-246913578.246, false, "-246913578.246"},
      {-1e30, false, "-1e+30"},
  };
  // Worked cases: 0.0005 at six decimals would be "0.000500", three significant digits, so the
  // shorter exact "0.0005" is written. 10000000000.5 at six decimals needs 18 characters, so
  // "10000000000.5" is written. As a coordinate, -246913578.246 would need 17, so it loses the
  // zeros. A coordinate of 2e-7 stays "0.000000".
  dw_image image;
  const std::vector<uint8_t> source = dw_image_file(image);
  const std::vector<uint8_t> pixels(8, 0);
  for (const ds_case& c : cases) {
    SCOPED_TRACE(c.text);
    share_params p = base_params(pixels);
    // A length case goes into Slice Thickness; a coordinate case fills all three position values,
    // so the expected text repeats it three times.
    if (c.length) {
      p.has_thickness = 1;
      p.slice_thickness = c.value;
    } else {
      p.has_position = 1;
      p.position[0] = p.position[1] = p.position[2] = c.value;
    }
    const std::vector<element> els = list_elements(rebuild(source, p));
    const std::string want =
        c.length ? std::string(c.text) : std::string(c.text) + "\\" + c.text + "\\" + c.text;
    EXPECT_EQ(trimmed(find(els, c.length ? 0x0018 : 0x0020, c.length ? 0x0050 : 0x0032)), want);
  }
}

// Imager Pixel Spacing is scaled like Pixel Spacing and written in the same
// form; without the flag the source's value is copied.
TEST(DicomRewriteShare, ImagerPixelSpacingIsWrittenLikePixelSpacing) {
  // The source holds 0.5\0.5 in both Imager Pixel Spacing and Pixel Spacing, so a copied value can
  // be told from a computed one.
  ds_writer ds;
  ds.text(0x0008, 0x0060, "CS", "CT")
      .text(0x0018, 0x1164, "DS", "0.5\\0.5")
      .text(0x0028, 0x0030, "DS", "0.5\\0.5")
      .pixels(dw_bytes(8, 0), 16);
  const std::vector<uint8_t> source =
      dw_part10(kDwExplicitLE, kDwCtImageStorage, "1.2.3", ds.out);
  const std::vector<uint8_t> pixels(8, 0);
  share_params p = base_params(pixels);
  p.has_pixel_spacing = p.has_imager_pixel_spacing = 1;
  p.pixel_spacing[0] = p.imager_pixel_spacing[0] = 1;
  p.pixel_spacing[1] = p.imager_pixel_spacing[1] = 1;
  std::vector<element> els = list_elements(rebuild(source, p));
  const element* imager = find(els, 0x0018, 0x1164);
  ASSERT_NE(imager, nullptr);
  EXPECT_EQ(imager->vr, "DS");
  // Scaled to 1\1, Imager Pixel Spacing must match Pixel Spacing byte for byte, pad included.
  EXPECT_EQ(imager->value, find(els, 0x0028, 0x0030)->value);
  EXPECT_NE(trimmed(imager), "0.5\\0.5");
  expect_only_allowed(els, false);

  // With only the imager flag cleared, the source's 0.5\0.5 is copied although Pixel Spacing is
  // still computed.
  p.has_imager_pixel_spacing = 0;
  els = list_elements(rebuild(source, p));
  EXPECT_EQ(trimmed(find(els, 0x0018, 0x1164)), "0.5\\0.5");
}

// The source's own Lossy Image Compression "01" survives, although its
// pixels are stored natively now; any other value is not taken for it.
TEST(DicomRewriteShare, SourcesOwnLossyHistoryIsKept) {
  struct lossy_case {
    const char* what;
    const char* value;  // null: no (0028,2110)
    bool explicit_vr;
    int lossy_source;
    bool expected;
  };
  // A leading space before "01" still counts as lossy. A lossy source syntax writes the flag even
  // over "00", and a source "01" together with a lossy syntax must still yield a single element,
  // which expect_only_allowed checks through strict tag order.
  const lossy_case cases[] = {
      {"\"01\" explicit", "01", true, 0, true},
      {"\"01\" implicit", "01", false, 0, true},
      {"\" 01\" with a leading space", " 01", true, 0, true},
      {"\"00\"", "00", true, 0, false},
      {"empty", "", true, 0, false},
      {"absent", nullptr, true, 0, false},
      {"\"00\" from a lossy syntax", "00", true, 1, true},
      {"\"01\" and a lossy syntax: written once", "01", true, 1, true},
  };
  const std::vector<uint8_t> pixels(4, 0);
  for (const lossy_case& c : cases) {
    ds_writer ds(c.explicit_vr);
    ds.text(0x0008, 0x0060, "CS", "CT").us(0x0028, 0x0103, 0);
    // A null value writes no (0028,2110) at all, unlike the empty-string case, which writes an
    // empty one.
    if (c.value) ds.text(0x0028, 0x2110, "CS", c.value);
    ds.pixels(dw_bytes(4, 0), 8);
    const std::vector<uint8_t> source = dw_part10(
        c.explicit_vr ? kDwExplicitLE : kDwImplicitLE, kDwCtImageStorage, "1.2.3", ds.out);
    share_params p = base_params(pixels, 8);
    p.lossy_source = c.lossy_source;
    const std::vector<element> els = list_elements(rebuild(source, p));
    EXPECT_EQ(find(els, 0x0028, 0x2110) != nullptr, c.expected) << c.what;
    expect_only_allowed(els, c.expected);
  }
}

TEST(DicomRewriteShare, AlwaysPresentValuesAndDefaults) {
  // No SOP class, no Rows/Columns, no identifiers at all in the source.
  ds_writer ds;
  ds.text(0x0008, 0x0060, "CS", "CT").pixels(dw_bytes(4, 0), 8);
  // The source has no preamble and no meta group, only a data set.
  const std::vector<uint8_t> source = ds.out;  // a bare data set
  // Three 8-bit pixels give an odd length, so the output pads them with one zero byte to four.
  const std::vector<uint8_t> pixels = {1, 2, 3};  // odd: padded
  share_params p = base_params(pixels, 8);
  p.rows = 3;
  p.columns = 1;
  const std::vector<element> els = list_elements(rebuild(source, p));
  // With no SOP class anywhere in the source, the meta group falls back to the CT Image Storage
  // UID, and no data-set SOP Class UID is written.
  EXPECT_EQ(trimmed(find(els, 0x0002, 0x0002)), "1.2.840.10008.5.1.4.1.1.2");
  EXPECT_EQ(find(els, 0x0008, 0x0016), nullptr);
  // Rows and Columns come from the params (3 and 1) as little-endian US, since the source has
  // none.
  EXPECT_EQ(find(els, 0x0028, 0x0010)->value, std::string("\x03\x00", 2));
  EXPECT_EQ(find(els, 0x0028, 0x0011)->value, std::string("\x01\x00", 2));
  // SOP Instance, Patient ID, Study and Series UIDs are always written from the params, even when
  // the source has none of them.
  for (uint32_t tag : {0x00080018u, 0x00100020u, 0x0020000Du, 0x0020000Eu})
    EXPECT_NE(find(els, tag >> 16, tag & 0xFFFF), nullptr) << std::hex << tag;
  const element* px = find(els, 0x7FE0, 0x0010);
  EXPECT_EQ(px->vr, "OB");
  EXPECT_EQ(px->value, std::string("\x01\x02\x03\x00", 4));
  expect_only_allowed(els, false);
}

TEST(DicomRewriteShare, PixelDataVrFollowsBitsAllocated) {
  const std::vector<uint8_t> source = dw_image_file(dw_image{});
  const std::vector<uint8_t> pixels(8, 0);
  // Twelve bits count as more than 8, so only the 8-bit case gets OB.
  for (int bits : {8, 12, 16}) {
    share_params p = base_params(pixels, bits);
    const std::vector<element> els = list_elements(rebuild(source, p));
    EXPECT_EQ(find(els, 0x7FE0, 0x0010)->vr, bits >= 9 ? "OW" : "OB") << bits;
  }
}

TEST(DicomRewriteShare, FirstTopLevelOccurrenceWinsAndDamageEndsTheWalk) {
  ds_writer ds;
  // Instance Number appears inside a sequence item ("99") and twice at top level ("5", "6"); only
  // the first top-level one may be copied.
  ds.text(0x0008, 0x0060, "CS", "CT")
      .sequence(0x0008, 0x1140, {dw_item(ds_writer().text(0x0020, 0x0013, "IS", "99").out)},
                false)
      .text(0x0020, 0x0013, "IS", "5")
      .text(0x0020, 0x0013, "IS", "6")
      .pixels(dw_bytes(4, 0), 8)
      .text(0x0028, 0x1050, "DS", "40")
      // Window Width claims more bytes than the file holds.
      .raw(dw_header(true, 0x0028, 0x1051, "DS", 200))
      .raw(dw_text("400"));
  const std::vector<uint8_t> source =
      dw_part10(kDwExplicitLE, kDwCtImageStorage, "1.2.3", ds.out);
  const std::vector<uint8_t> pixels(4, 0);
  const std::vector<element> els = list_elements(rebuild(source, base_params(pixels, 8)));
  EXPECT_EQ(trimmed(find(els, 0x0020, 0x0013)), "5");
  EXPECT_EQ(trimmed(find(els, 0x0028, 0x1050)), "40");
  // Window Width claims 200 bytes the file lacks, so the walk stops there. Window Center before it
  // is still kept, and the rewrite still succeeds.
  EXPECT_EQ(find(els, 0x0028, 0x1051), nullptr);
}

// A whitelisted tag that holds a sequence, or a value too long for the
// table's short VR, is left out; the rest of the file is still rebuilt.
TEST(DicomRewriteShare, SequencesAndOversizedValuesUnderWhitelistedTagsAreLeftOut) {
  const dw_bytes named_item = dw_item(ds_writer().text(0x0010, 0x0010, "PN", "DOE^JOHN").out);
  const dw_bytes implicit_item =
      dw_item(ds_writer(false).text(0x0010, 0x0010, "PN", "DOE^JOHN").out);
  struct hidden {
    const char* what;
    bool explicit_vr;
    dw_bytes element;
    uint16_t group, element_number;
  };
  // A sequence under a whitelisted tag must be dropped whether its VR is SQ or must be recognised
  // from implicit item data. Values over 65,535 bytes cannot be written under the table's VR with
  // its two-byte length, and must be dropped as well.
  const hidden cases[] = {
      {"explicit SQ of defined length", true,
       dw_sequence(true, 0x0008, 0x0070, {named_item}, false), 0x0008, 0x0070},
      {"implicit sequence of defined length", false,
       dw_sequence(false, 0x0008, 0x1090, {implicit_item}, false), 0x0008, 0x1090},
      {"implicit value over 65535 bytes", false,
       dw_element(false, 0x0008, 0x0008, "", dw_text("DOE^JOHN" + std::string(70000, 'X'))),
       0x0008, 0x0008},
      {"explicit UN value over 65535 bytes", true,
       dw_element(true, 0x0008, 0x0070, "UN", dw_text("DOE^JOHN" + std::string(70000, 'X'))),
       0x0008, 0x0070},
  };
  const std::vector<uint8_t> pixels(4, 0);
  for (const hidden& c : cases) {
    ds_writer ds(c.explicit_vr);
    ds.text(0x0008, 0x0060, "CS", "CT").raw(c.element).pixels(dw_bytes(4, 0), 8);
    const std::vector<uint8_t> source = dw_part10(
        c.explicit_vr ? kDwExplicitLE : kDwImplicitLE, kDwCtImageStorage, "1.2.3", ds.out);
    std::vector<uint8_t> out;
    char err[192] = {};
    share_params p = base_params(pixels, 8);
    ASSERT_EQ(dicom_rewrite_share(source.data(), source.size(), &p, &out, err, sizeof err), 0)
        << c.what << ": " << err;
    const std::vector<element> els = list_elements(out);
    EXPECT_EQ(find(els, c.group, c.element_number), nullptr) << c.what;
    EXPECT_EQ(trimmed(find(els, 0x0008, 0x0060)), "CT") << c.what;
    // The name nested in the dropped value appears nowhere in the output.
    EXPECT_EQ(std::string(out.begin(), out.end()).find("DOE"), std::string::npos) << c.what;
    expect_only_allowed(els, false);
  }
}

// A source's element by tag: VR as the source gives it and the value bytes.
struct source_element {
  // An empty vr asks source_with to remove the tag from the defaults.
  std::string vr;
  std::string value;
};

// A plain 8-bit 2 x 2 source whose elements are the defaults with the
// given ones put over them, written in tag order; pixels last.
std::vector<uint8_t> source_with(const std::map<uint32_t, source_element>& changes,
                                 bool explicit_vr = true,
                                 const std::string& meta_class = kDwCtImageStorage) {
  // Defaults already padded to even length: "7 " and "0.3 " carry the space pad, UIDs a trailing
  // NUL.
  std::map<uint32_t, source_element> els = {
      {0x00080008, {"CS", "ORIGINAL\\PRIMARY\\AXIAL "}},
      {0x00080016, {"UI", std::string(kDwCtImageStorage) + '\0'}},
      {0x00080060, {"CS", "CT"}},
      {0x00080070, {"LO", "ACME"}},
      {0x00081090, {"LO", "CONEBEAM 9 "}},
      {0x00180050, {"DS", "0.3 "}},
      {0x00181164, {"DS", "0.3\\0.3 "}},
      {0x00200013, {"IS", "7 "}},
      {0x00200032, {"DS", "-10\\-20\\30 "}},
      {0x00200037, {"DS", "1\\0\\0\\0\\1\\0 "}},
      {0x00201041, {"DS", "30"}},
      {0x00280002, {"US", std::string("\x01\x00", 2)}},
      {0x00280004, {"CS", "MONOCHROME2 "}},
      {0x00280010, {"US", std::string("\x02\x00", 2)}},
      {0x00280011, {"US", std::string("\x02\x00", 2)}},
      {0x00280030, {"DS", "0.3\\0.3 "}},
      {0x00280100, {"US", std::string("\x08\x00", 2)}},
      {0x00280101, {"US", std::string("\x08\x00", 2)}},
      {0x00280102, {"US", std::string("\x07\x00", 2)}},
      {0x00280103, {"US", std::string("\x00\x00", 2)}},
      {0x00281050, {"DS", "40"}},
      {0x00281051, {"DS", "400 "}},
      {0x00281052, {"DS", "0 "}},
      {0x00281053, {"DS", "1 "}},
  };
  // A change with a VR replaces or adds the element; one without a VR erases the default.
  for (const auto& [tag, el] : changes) {
    if (el.vr.empty())
      els.erase(tag);
    else
      els[tag] = el;
  }
  // std::map iterates in ascending key order, so elements are written in tag order, and PixelData,
  // appended afterwards, comes last.
  ds_writer ds(explicit_vr);
  for (const auto& [tag, el] : els)
    ds.element(static_cast<uint16_t>(tag >> 16), static_cast<uint16_t>(tag & 0xFFFF),
               el.vr.c_str(), dw_bytes(el.value.begin(), el.value.end()));
  ds.pixels(dw_bytes(4, 0x11), 8);
  // meta_class sets the meta group's SOP class independently of the data set's (0008,0016).
  return dw_part10(explicit_vr ? kDwExplicitLE : kDwImplicitLE, meta_class, "1.2.3", ds.out);
}

// Every copied row takes a value only when the row's VR allows it; a value
// that its VR does not allow is left out as if the source had none, and so
// is any text hidden in it.
TEST(DicomRewriteShare, CopiedValuesAreKeptOnlyWhenTheirVrAllowsThem) {
  struct copy_case {
    const char* what;
    uint32_t tag;
    source_element given;
    bool kept;
    const char* written = nullptr;  // when kept other than as given
  };
  const std::string long_modality(60000, 'A');
  std::string many_modalities = "CT";
  // "CT" followed by 4,000 further values, one name-bearing value each time.
  for (int i = 0; i < 4000; ++i) many_modalities += "\\DOE_JOHN_1970";
  // "ORIGINALS" is 9 bytes and each step adds 2, so the length stays odd and stops at exactly
  // 65,535.
  std::string odd_image_type = "ORIGINALS";  // valid values, 65,535 bytes
  while (odd_image_type.size() < 65535) odd_image_type += "\\X";
  // The loop adds 65-byte steps while they fit. The last value then fills the string to exactly
  // 65,535 bytes, and it is shorter than 64 characters because the loop stopped.
  std::string many_makers = "ACME";  // 65,535 bytes of 64-character values
  while (many_makers.size() + 65 <= 65535) many_makers += "\\" + std::string(64, 'M');
  many_makers += "\\" + std::string(65535 - many_makers.size() - 1, 'M');
  // The 65,535-byte Image Type is dropped while the 65,534-byte one is kept: padded to even length
  // it would need 65,536, more than a two-byte length holds. Over-long DS and IS text that still
  // reads as a number is rewritten shorter: "-1024.000000000000" (18 characters) becomes "-1024"
  // and "0000000000012" becomes "12".
  const copy_case cases[] = {
      {"Modality of 4,001 values", 0x00080060, {"CS", many_modalities}, false},
      {"Modality of two values", 0x00080060, {"CS", "CT\\MR"}, false},
      {"Manufacturer of 65,535 bytes in many values", 0x00080070, {"LO", many_makers}, false},
      {"Image Type of 65,535 bytes", 0x00080008, {"CS", odd_image_type}, false},
      {"Image Type of one value", 0x00080008, {"CS", "ORIGINAL"}, false},
      {"Image Type of 65,534 bytes", 0x00080008, {"CS", odd_image_type.substr(0, 65534)}, true},
      {"Slice Thickness of two values", 0x00180050, {"DS", "1\\2 "}, false},
      {"Imager Pixel Spacing of one value", 0x00181164, {"DS", "0.3 "}, false},
      {"Instance Number of two values", 0x00200013, {"IS", "5\\6 "}, false},
      {"position of two values", 0x00200032, {"DS", "-10\\-20 "}, false},
      {"position of four values", 0x00200032, {"DS", "-10\\-20\\30\\40 "}, false},
      {"orientation of seven values", 0x00200037, {"DS", "1\\0\\0\\0\\1\\0\\0 "}, false},
      {"Pixel Spacing of three values", 0x00280030, {"DS", "0.3\\0.3\\1 "}, false},
      {"Window Width of an empty value", 0x00281051, {"DS", ""}, true},
      {"Modality of 60,000 bytes", 0x00080060, {"CS", long_modality}, false},
      {"Image Type of 1 KB", 0x00080008, {"CS", "ORIGINAL\\" + std::string(1014, 'X')}, false},
      {"Image Type with a name", 0x00080008, {"CS", "ORIGINAL\\Doe^John"}, false},
      {"Modality in lower case", 0x00080060, {"CS", "ct"}, false},
      {"Image Type with an empty value", 0x00080008, {"CS", "DERIVED\\\\AXIAL "}, true},
      {"SOP Class UID with text after a NUL", 0x00080016,
       {"UI", std::string("1.2.840.10008.5.1.4.1.1.2\0DOE^JOHN", 34)}, false},
      {"SOP Class UID with text", 0x00080016, {"UI", "1.2.840.10008.5.1.4.1.1.2.DOE "}, false},
      {"SOP Class UID with a zero-led component", 0x00080016, {"UI", "1.2.840.010008.1"},
       false},
      {"SOP Class UID of 65 characters", 0x00080016, {"UI", "1." + std::string(63, '1') + '\0'},
       false},
      {"SOP Class UID with a 0 component", 0x00080016, {"UI", "1.2.0.5.1"}, true},
      {"Manufacturer of 65 characters", 0x00080070, {"LO", std::string(65, 'M') + ' '}, false},
      {"Manufacturer of 64 characters", 0x00080070, {"LO", std::string(64, 'M')}, true},
      {"Manufacturer with a line break", 0x00080070, {"LO", "ACME\r\nDOE^JOHN"}, false},
      {"Manufacturer in UTF-8 without a character set", 0x00080070,
       {"LO", "\xE4\xB8\x9C\xE8\xBD\xAF"}, false},
      {"Model name with a NUL inside", 0x00081090, {"LO", std::string("CB\0DOE^JOHN ", 12)},
       false},
      {"Instance Number of words", 0x00200013, {"IS", "SMUG-INST "}, false},
      {"Instance Number beyond 32 bits", 0x00200013, {"IS", "2147483648"}, false},
      {"Instance Number with spaces", 0x00200013, {"IS", " 12 "}, true},
      {"orientation holding words", 0x00200037, {"DS", "1\\0\\0\\0\\1\\DOE^JOHN"}, false},
      {"Window Center of words", 0x00281050, {"DS", "DOE^JOHN"}, false},
      {"Rescale Intercept of 18 characters, rewritten", 0x00281052,
       {"DS", "-1024.000000000000"}, true, "-1024"},
      {"Window Width of 17 characters, rewritten", 0x00281051, {"DS", "400.0000000000001 "},
       true, "400"},
      {"Slice Location of 19 characters, rewritten", 0x00201041, {"DS", "-123.45678901234567"},
       true, "-123.456789012"},
      {"Instance Number of 13 characters, rewritten", 0x00200013, {"IS", "0000000000012 "}, true,
       "12"},
      {"Window Center of 17 characters and words", 0x00281050,
       {"DS", "40.00000000000000\\DOE"}, false},
      {"Window Center of several values", 0x00281050, {"DS", "40\\-600 "}, true},
      {"Rescale Slope in exponent form", 0x00281053, {"DS", "1.0E+00 "}, true},
      {"Slice Location padded with two NULs", 0x00201041, {"DS", std::string("30.5\0\0", 6)},
       false},
      {"Slice Location of no number", 0x00201041, {"DS", "1e5e5 "}, false},
      {"Imager Pixel Spacing holding words", 0x00181164, {"DS", "0.3\\DOE"}, false},
      {"Slice Thickness of 16 characters", 0x00180050, {"DS", "0.30000000000000"}, true},
  };
  const std::vector<uint8_t> pixels(4, 0);
  // In the implicit encoding the source carries no VRs, so every check must hold with the VR taken
  // from the table.
  for (bool explicit_vr : {true, false}) {
    for (const copy_case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (explicit_vr ? " (explicit)" : " (implicit)"));
      const std::vector<uint8_t> source = source_with({{c.tag, c.given}}, explicit_vr);
      const std::vector<uint8_t> out = rebuild(source, base_params(pixels, 8));
      const std::vector<element> els = list_elements(out);
      const element* e = find(els, c.tag >> 16, c.tag & 0xFFFF);
      if (c.kept) {
        ASSERT_NE(e, nullptr);
        std::string want = c.written ? c.written : c.given.value;
        // Odd-length expected values get the pad the writer adds, a NUL for UI and a space
        // otherwise: "-1024" becomes "-1024 ".
        if (want.size() % 2) want += c.given.vr == "UI" ? '\0' : ' ';
        EXPECT_EQ(e->value, want);
      } else {
        EXPECT_EQ(e, nullptr) << trimmed(e);
      }
      // The rest of the slice is there; the hidden text is not.
      EXPECT_EQ(trimmed(find(els, 0x0028, 0x0004)), "MONOCHROME2");
      // The name must be gone whether the element was kept, dropped or rewritten.
      EXPECT_EQ(std::string(out.begin(), out.end()).find("DOE"), std::string::npos);
      expect_only_allowed(els, false);
      // Only dropped cases are dumped; kept cases hold deliberately odd values, such as an empty
      // Image Type component, that the tool may warn about.
      if (share_test::has_dcmdump() && !c.kept) {
        EXPECT_EQ(share_test::dcmdump_problems(out, "rebuild-vr"), "");
      }
    }
  }
}

// A copied text with characters beyond ASCII goes out with the source's
// Specific Character Set, so that it reads as it did; without one it is
// left out. The character set is copied only when it holds defined terms,
// and only with such a text.
TEST(DicomRewriteShare, TextBeyondAsciiTravelsWithItsCharacterSet) {
  const std::string lianying_utf8 = "\xE8\x81\x94\xE5\xBD\xB1";  // the same two
  const std::string lianying_gb = "\xC1\xAA\xD3\xB0";              // characters
  struct charset_case {
    const char* what;
    std::optional<std::string> charset;  // the source's (0008,0005)
    std::string maker;                   // its (0008,0070)
    bool kept;
    std::optional<std::string> written;  // (0008,0005) in the slice
    std::string shown;                   // the maker as dcmdump +U8 shows it
  };
  // The written character set is the source's without its pad, as "GB18030 " shows. The shown text
  // is the maker as dcmdump decodes it to UTF-8. The ISO 2022 case has no shown text, so its
  // decoded form goes unchecked.
  const charset_case cases[] = {
      {"UTF-8", std::string("ISO_IR 192"), lianying_utf8, true, std::string("ISO_IR 192"),
       lianying_utf8},
      {"GB18030", std::string("GB18030 "), lianying_gb, true, std::string("GB18030"),
       lianying_utf8},
      {"Latin-1", std::string("ISO_IR 100"), "M\xFCLLER", true, std::string("ISO_IR 100"),
       "M\xC3\xBCLLER"},
      {"ISO 2022 with an empty first value", std::string("\\ISO 2022 IR 87"),
       "\x1B$B;3ED\x1B(B", true, std::string("\\ISO 2022 IR 87"), ""},
      {"UTF-8 without a character set", std::nullopt, lianying_utf8, false, std::nullopt, ""},
      {"an escape without a character set", std::nullopt, "\x1B$B;3ED\x1B(B", false,
       std::nullopt, ""},
      {"a character set holding a name", std::string("ISO_IR 192\\DOE"), lianying_utf8, false,
       std::nullopt, ""},
      {"a character set that is no defined term", std::string("ISO_IR 6"), lianying_utf8, false,
       std::nullopt, ""},
      {"ASCII: no character set is written", std::string("ISO_IR 100"), "ACME", true,
       std::nullopt, "ACME"},
  };
  const std::vector<uint8_t> pixels(4, 0);
  for (bool explicit_vr : {true, false}) {
    for (const charset_case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (explicit_vr ? " (explicit)" : " (implicit)"));
      std::map<uint32_t, source_element> changes = {{0x00080070, {"LO", c.maker}}};
      // Specific Character Set is added only when the case gives one, so the nullopt cases have
      // none in the source.
      if (c.charset) changes[0x00080005] = {"CS", *c.charset};
      const std::vector<uint8_t> out =
          rebuild(source_with(changes, explicit_vr), base_params(pixels, 8));
      const std::vector<element> els = list_elements(out);
      const element* maker = find(els, 0x0008, 0x0070);
      EXPECT_EQ(maker != nullptr, c.kept);
      if (maker) {
        // A kept maker holds the source's bytes unchanged, not transcoded.
        EXPECT_EQ(trimmed(maker), c.maker);
      }
      EXPECT_EQ(trimmed(find(els, 0x0008, 0x0005)), c.written ? *c.written : "<absent>");
      expect_only_allowed(els, false);
      EXPECT_EQ(std::string(out.begin(), out.end()).find("DOE"), std::string::npos);
      if (!share_test::has_dcmdump()) continue;
      EXPECT_EQ(share_test::dcmdump_problems(out, "rebuild-charset"), "");
      if (c.shown.empty()) continue;
      std::string text;
      // +U8 asks dcmdump to convert text to UTF-8 using the written character set, and +P prints
      // only the maker.
      share_test::read_with("dcmdump +U8 +P 0008,0070", out, "rebuild-charset-u8", &text);
      EXPECT_NE(text.find("[" + c.shown + "]"), std::string::npos) << text;
    }
  }
}

// The rows that say how to read the pixels cannot be left out: a value
// their VR does not allow, and cannot be rewritten to allow, fails the
// slice, naming the attribute. Rescale Slope and Intercept are such rows.
TEST(DicomRewriteShare, PixelRowsThatTheirVrDoesNotAllowFailTheSlice) {
  struct pixel_case {
    uint32_t tag;
    source_element given;
    const char* message;
  };
  // Failures cover a wrong VR of 222 bytes, a US of two values, a US of one byte, a US of six
  // bytes, extra CS values, a DS of two values, words, trailing text, and an exponent out of
  // range.
  const pixel_case cases[] = {
      {0x00280002, {"OB", std::string(222, '\x01')}, "(0028,0002) 的值不符合 US"},
      {0x00280103, {"OB", std::string(222, '\x01')}, "(0028,0103) 的值不符合 US"},
      {0x00280100, {"US", std::string("\x08\x00\x08\x00", 4)}, "(0028,0100) 的值不符合 US"},
      {0x00280101, {"US", std::string("\x08", 1)}, "(0028,0101) 的值不符合 US"},
      {0x00280102, {"US", std::string(6, '\x07')}, "(0028,0102) 的值不符合 US"},
      {0x00280004, {"CS", "MONOCHROME2\\DOE^JOHN"}, "(0028,0004) 的值不符合 CS"},
      {0x00280004, {"CS", "MONOCHROME2\\ZHANGSAN"}, "(0028,0004) 的值不符合 CS"},
      {0x00281053, {"DS", "1\\1 "}, "(0028,1053) 的值不符合 DS"},
      {0x00281053, {"DS", "ONE "}, "(0028,1053) 的值不符合 DS"},
      {0x00281052, {"DS", "-1024.000000000000HU"}, "(0028,1052) 的值不符合 DS"},
      {0x00281052, {"DS", "-1.0000000000000000e999"}, "(0028,1052) 的值不符合 DS"},
  };
  const std::vector<uint8_t> pixels(4, 0);
  for (const pixel_case& c : cases) {
    const std::vector<uint8_t> source = source_with({{c.tag, c.given}});
    // out starts non-empty so the test can show that a failed rewrite leaves it untouched.
    std::vector<uint8_t> out = {42};
    char err[192] = {};
    const share_params p = base_params(pixels, 8);
    EXPECT_EQ(dicom_rewrite_share(source.data(), source.size(), &p, &out, err, sizeof err), -1)
        << c.message;
    EXPECT_STREQ(err, c.message);
    EXPECT_EQ(out, std::vector<uint8_t>{42});
  }
  // Absent, they stay absent as before.
  const std::vector<uint8_t> source = source_with({{0x00280103, {}}});
  const std::vector<element> els = list_elements(rebuild(source, base_params(pixels, 8)));
  EXPECT_EQ(find(els, 0x0028, 0x0103), nullptr);
}

// The meta group's SOP class is a UID or the default, never the source's
// text: the data set's class when it is a UID, else the source meta
// group's, else CT Image Storage.
TEST(DicomRewriteShare, MetaSopClassIsAlwaysAValidUid) {
  constexpr char kMr[] = "1.2.840.10008.5.1.4.1.1.4";
  constexpr char kDefault[] = "1.2.840.10008.5.1.4.1.1.2";
  struct class_case {
    const char* what;
    std::optional<std::string> data_set;  // (0008,0016), unpadded
    std::string meta;                      // (0002,0002) as written by dw_meta
    std::string expected;
  };
  // Worked cases: "1.2.3.DOE" in the data set is not a UID, so the meta group's MR UID is used.
  // Text in both places, a zero-led component, or text after a NUL all fall back to CT Image
  // Storage.
  const class_case cases[] = {
      {"data set's UID", std::string(kMr), kDwCtImageStorage, kMr},
      {"none in the data set: the meta group's", std::nullopt, kMr, kMr},
      {"none in the data set, text in the meta group", std::nullopt,
       "1.2.840.10008.5.1.4.1.1.2.NAME.TEXT.DOE^JOHN.0123456789.0123456789.0123456789.0",
       kDefault},
      {"none in the data set, text after a NUL in the meta group", std::nullopt,
       std::string("1.2.840.10008.5.1.4.1.1.4\0DOE", 29), kDefault},
      {"text in the data set, a UID in the meta group", std::string("1.2.3.DOE"), kMr, kMr},
      {"text in both", std::string("1.2.3.DOE"), "1.2.DOE", kDefault},
      {"a zero-led component in the meta group", std::nullopt, "1.2.840.10008.05", kDefault},
  };
  const std::vector<uint8_t> pixels(4, 0);
  for (const class_case& c : cases) {
    // Left default-constructed, the change has no VR, so source_with removes the data set's SOP
    // Class UID.
    source_element given;  // no VR: left out
    if (c.data_set) {
      given = {"UI", *c.data_set};
      // UIDs are padded to even length with a NUL, as the writer would store them.
      if (given.value.size() % 2) given.value += '\0';
    }
    const std::map<uint32_t, source_element> changes = {{0x00080016, given}};
    const std::vector<uint8_t> source = source_with(changes, true, c.meta);
    const std::vector<uint8_t> out = rebuild(source, base_params(pixels, 8));
    const std::vector<element> els = list_elements(out);
    const element* meta = find(els, 0x0002, 0x0002);
    ASSERT_NE(meta, nullptr) << c.what;
    EXPECT_EQ(trimmed(meta), c.expected) << c.what;
    // The value must have even length, so an odd UID like CT Image Storage carries its NUL pad.
    EXPECT_EQ(meta->value.size() % 2, 0u) << c.what;
    EXPECT_EQ(std::string(out.begin(), out.end()).find("DOE"), std::string::npos) << c.what;
    EXPECT_EQ(std::string(out.begin(), out.end()).find("NAME"), std::string::npos) << c.what;
  }
}

// The data set's SOP class is copied as the UID it is: a source's space
// pad becomes the NUL a UID is padded with.
TEST(DicomRewriteShare, CopiedSopClassIsPaddedWithNul) {
  const std::vector<uint8_t> pixels(4, 0);
  // A trailing space and a trailing NUL must both come out as the single NUL pad of a UID.
  for (const std::string& pad : {std::string(" "), std::string(1, '\0')}) {
    const std::string uid = "1.2.840.10008.5.1.4.1.1.4";
    const std::vector<uint8_t> source = source_with({{0x00080016, {"UI", uid + pad}}});
    const std::vector<element> els = list_elements(rebuild(source, base_params(pixels, 8)));
    const element* e = find(els, 0x0008, 0x0016);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, uid + std::string(1, '\0'));
  }
}

// Burned In Annotation YES stays with the pixels; any other value, or none,
// writes nothing.
TEST(DicomRewriteShare, BurnedInAnnotationYesIsKept) {
  struct burned_case {
    std::optional<std::string> value;
    bool kept;
  };
  // Lower-case "yes " still counts, and is written as "YES "; a second value or anything but YES
  // writes nothing.
  const burned_case cases[] = {
      {std::string("YES "), true}, {std::string("YES"), true},  {std::string("yes "), true},
      {std::string("NO"), false},  {std::string(""), false},    {std::nullopt, false},
      {std::string("YES\\DOE"), false},
  };
  const std::vector<uint8_t> pixels(4, 0);
  for (bool explicit_vr : {true, false}) {
    for (const burned_case& c : cases) {
      const std::string shown = c.value ? *c.value : "<absent>";
      std::map<uint32_t, source_element> changes;
      if (c.value) changes[0x00280301] = {"CS", *c.value};
      const std::vector<uint8_t> source = source_with(changes, explicit_vr);
      dicom_info info;
      // The parser's burned_in_annotation flag must agree with what the rewrite keeps.
      ASSERT_EQ(dicom_parse_info(source.data(), source.size(), &info), 0);
      EXPECT_EQ(info.burned_in_annotation, c.kept ? 1 : 0) << shown;
      const std::vector<element> els = list_elements(rebuild(source, base_params(pixels, 8)));
      const element* e = find(els, 0x0028, 0x0301);
      if (c.kept) {
        ASSERT_NE(e, nullptr) << shown;
        EXPECT_EQ(e->vr, "CS");
        EXPECT_EQ(e->value, "YES ");
      } else {
        EXPECT_EQ(e, nullptr) << shown;
      }
      expect_only_allowed(els, false);
    }
  }
}

TEST(DicomRewriteShare, ImplicitSourceIsReadImplicitAndWrittenWithTableVrs) {
  dw_image image;
  // The false argument writes the default image in implicit VR, so the rewrite must take its VRs
  // from the table.
  const std::vector<uint8_t> source = dw_image_file(image, false);
  const std::vector<uint8_t> pixels(8, 0);
  const std::vector<element> els = list_elements(rebuild(source, base_params(pixels)));
  EXPECT_EQ(find(els, 0x0028, 0x0100)->vr, "US");
  // Bits Allocated is 16, so its value bytes are 10h 00h in little endian.
  EXPECT_EQ(find(els, 0x0028, 0x0100)->value, std::string("\x10\x00", 2));
  EXPECT_EQ(find(els, 0x0020, 0x0037)->vr, "DS");
  EXPECT_EQ(find(els, 0x0028, 0x0004)->vr, "CS");
  EXPECT_EQ(trimmed(find(els, 0x0028, 0x0004)), "MONOCHROME2");
  expect_only_allowed(els, false);
}

TEST(DicomRewriteShare, FailureTexts) {
  const std::vector<uint8_t> pixels(4, 0);
  const share_params p = base_params(pixels);
  struct failure {
    const char* what;
    std::vector<uint8_t> source;
    const char* message;
  };
  // A 3-byte file and 64 bytes of 55h both fail as not DICOM; a valid file without PixelData fails
  // with its own message.
  const failure cases[] = {
      {"too short", {1, 2, 3}, "不是 DICOM 文件"},
      {"not recognised", std::vector<uint8_t>(64, 0x55), "不是 DICOM 文件"},
      {"no PixelData",
       dw_part10(kDwExplicitLE, kDwCtImageStorage, "1.2.3",
                 ds_writer().text(0x0008, 0x0060, "CS", "CT").out),
       "找不到 PixelData"},
  };
  for (const failure& c : cases) {
    std::vector<uint8_t> out = {42};
    char err[192] = {};
    EXPECT_EQ(dicom_rewrite_share(c.source.data(), c.source.size(), &p, &out, err, sizeof err),
              -1)
        << c.what;
    EXPECT_STREQ(err, c.message) << c.what;
    EXPECT_EQ(out, std::vector<uint8_t>{42}) << c.what;
  }
  // The message is cut to the caller's buffer.
  std::vector<uint8_t> out;
  // A 4-byte buffer holds three bytes of the message and its terminating NUL, so the text is cut
  // rather than overrunning.
  char small[4];
  const std::vector<uint8_t> junk(64, 0x55);
  EXPECT_EQ(dicom_rewrite_share(junk.data(), junk.size(), &p, &out, small, sizeof small), -1);
  EXPECT_EQ(std::strlen(small), 3u);
}

}  // namespace
