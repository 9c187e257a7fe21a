// Which multi-frame files can be split, and the reasons given for the others.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/dicom/dicom.h"
#include "engine/multiframe/mf.h"
#include "mf_fixture.h"

namespace {

// Returns a dicom_info that mf_classify accepts with 1. It uses explicit VR little endian,
// MONOCHROME2, one sample, 3 frames of 4x4 and 16 bits allocated, so each case below needs to
// change only the fields that decide its outcome.
dicom_info splittable() {
  dicom_info info{};
  info.is_dicom = 1;
  info.ok = 1;
  std::strcpy(info.transfer_syntax_uid, "1.2.840.10008.1.2.1");
  std::strcpy(info.photometric, "MONOCHROME2");
  info.samples_per_pixel = 1;
  info.number_of_frames = 3;
  info.rows = 4;
  info.columns = 4;
  info.bits_allocated = 16;
  return info;
}

// One table row: a change applied to the splittable baseline, the expected mf_classify return (1
// splittable, 0 not multi-frame, -1 refused) and the exact reason text, which is empty when none
// is written.
struct classify_case {
  const char* name;
  void (*change)(dicom_info*);
  int result;
  const char* reason;
};

// The rows that change two fields pin the order of the checks. The frame count comes before
// colour, colour before the transfer syntax, and Rows/Columns before bit depth, so only the first
// failing check's reason is reported.
const classify_case kCases[] = {
    {"splittable 16-bit", [](dicom_info*) {}, 1, ""},
    {"splittable 8-bit", [](dicom_info* i) { i->bits_allocated = 8; }, 1, ""},
    {"compressed syntax passes",
     [](dicom_info* i) { std::strcpy(i->transfer_syntax_uid, "1.2.840.10008.1.2.4.70"); }, 1, ""},
    {"single frame", [](dicom_info* i) { i->number_of_frames = 1; }, 0, ""},
    {"single frame even when colour",
     [](dicom_info* i) {
       // A single frame gives 0 with no reason even though RGB alone is refused, so the frame
       // count is decided before colour.
       i->number_of_frames = 1;
       std::strcpy(i->photometric, "RGB");
     },
     0, ""},
    {"rgb", [](dicom_info* i) { std::strcpy(i->photometric, "RGB"); }, -1, "彩色多帧"},
    {"three samples", [](dicom_info* i) { i->samples_per_pixel = 3; }, -1, "彩色多帧"},
    {"palette", [](dicom_info* i) { std::strcpy(i->photometric, "PALETTE COLOR"); }, -1,
     "彩色多帧"},
    {"colour before implicit VR",
     [](dicom_info* i) {
       // YBR colour combined with the implicit VR syntax still yields the colour reason, because
       // colour is checked before the syntax.
       std::strcpy(i->photometric, "YBR_FULL_422");
       std::strcpy(i->transfer_syntax_uid, "1.2.840.10008.1.2");
     },
     -1, "彩色多帧"},
    {"implicit VR", [](dicom_info* i) { std::strcpy(i->transfer_syntax_uid, "1.2.840.10008.1.2"); },
     -1, "隐式 VR 的多帧文件暂不支持"},
    {"big endian",
     [](dicom_info* i) { std::strcpy(i->transfer_syntax_uid, "1.2.840.10008.1.2.2"); }, -1,
     "Big Endian 多帧暂不支持"},
    {"no rows", [](dicom_info* i) { i->rows = 0; }, -1, "多帧文件缺少 Rows/Columns"},
    {"no columns before bit depth",
     [](dicom_info* i) {
       // Zero columns combined with 12 bits gives the Rows/Columns reason rather than the
       // BitsAllocated one.
       i->columns = 0;
       i->bits_allocated = 12;
     },
     -1, "多帧文件缺少 Rows/Columns"},
    {"12-bit", [](dicom_info* i) { i->bits_allocated = 12; }, -1,
     "多帧文件的 BitsAllocated 不是 8 或 16"},
    {"32-bit", [](dicom_info* i) { i->bits_allocated = 32; }, -1,
     "多帧文件的 BitsAllocated 不是 8 或 16"},
};

TEST(MfClassify, DecidesInTheDocumentedOrder) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline for each case keeps one case's changes from leaking into the next.
    dicom_info info = splittable();
    c.change(&info);
    // Zero-filled so that a case for which mf_classify writes nothing compares equal to the empty
    // expected reason.
    char reason[160] = {};
    EXPECT_EQ(mf_classify(&info, reason, sizeof reason), c.result);
    EXPECT_STREQ(reason, c.reason);
  }
}

TEST(MfClassify, ReasonIsCutToTheBufferAndOptional) {
  dicom_info info = splittable();
  info.bits_allocated = 12;
  // Filled with 'x' and no terminator, so the string comparison below passes only if mf_classify
  // writes its own NUL within the 5 bytes.
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(mf_classify(&info, small, sizeof small), -1);
  // Cut between characters: one of three bytes fits in four.
  EXPECT_EQ(std::string(small), "多");
  // A null buffer of size zero must still yield the classification.
  EXPECT_EQ(mf_classify(&info, nullptr, 0), -1);
  char untouched[4] = "abc";
  // A size of zero means nothing is written, not even a terminator, so "abc" survives.
  EXPECT_EQ(mf_classify(&info, untouched, 0), -1);
  EXPECT_STREQ(untouched, "abc");
}

// Checks that mf_layout_open refuses the same inputs with the same messages. The exception is a
// single frame: mf_classify returns 0 silently for it, but opening the layout reports its own
// message.
TEST(MfClassify, LayoutRefusesWhatClassificationRefuses) {
  struct layout_case {
    const char* name;
    mf_test::image image;
    const char* ts;
    const char* message;
  };
  mf_test::image single;
  single.frames = 1;
  mf_test::image colour;
  colour.samples = 3;
  colour.photometric = "RGB";
  mf_test::image twelve;
  twelve.bits = 12;
  const layout_case cases[] = {
      {"single frame", single, kDwExplicitLE, "不是可拆的多帧文件"},
      {"colour", colour, kDwExplicitLE, "彩色多帧"},
      {"12-bit", twelve, kDwExplicitLE, "多帧文件的 BitsAllocated 不是 8 或 16"},
      {"big endian", mf_test::image{}, "1.2.840.10008.1.2.2", "Big Endian 多帧暂不支持"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ds_writer w = mf_test::header(c.image);
    // Pixel data is present, so each refusal comes from the header attributes and not from a
    // missing PixelData element.
    w.pixels(dw_bytes(64), 16);
    mf_test::split_result r = mf_test::split(mf_test::file(c.ts, c.image, w.out));
    EXPECT_EQ(r.open, -1);
    EXPECT_EQ(r.error, c.message);
    mf_layout_close(&r.layout);
  }
}

TEST(MfClassify, ImplicitVrFileIsRefusedBeforeAnyWalk) {
  dw_image im;
  im.frames = 3;
  dw_bytes bytes = dw_image_file(im, false);
  mf_test::split_result r = mf_test::split(bytes);
  // split records only the layout's message in error, so the layout open must report the same
  // implicit VR reason that classification gives.
  EXPECT_EQ(r.classification, -1);
  EXPECT_EQ(r.error, "隐式 VR 的多帧文件暂不支持");
}

TEST(MfClassify, NoPixelDataIsRefused) {
  mf_test::image im;
  ds_writer w = mf_test::header(im);
  // The header has no PixelData element. Classification passes with 1 because it only inspects
  // attributes, and the failure comes from opening the layout.
  mf_test::split_result r = mf_test::split(mf_test::file(kDwExplicitLE, im, w.out));
  EXPECT_EQ(r.classification, 1);
  EXPECT_EQ(r.error, "找不到 PixelData");
}

}  // namespace
