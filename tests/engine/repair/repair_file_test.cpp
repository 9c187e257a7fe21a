// Per-file repair decisions, seen through whole repair jobs.
#include <gtest/gtest.h>
#include <algorithm>
#include <signal.h>
#include <sys/resource.h>

#include "engine/codec/codec.h"
#include "repair_fixtures.h"
#include "support/codec_streams.h"

namespace {

using codec_streams::make_jpeg;
using codec_streams::pattern;

// Runs a repair job over one archive holding the given files.
repair_result repair_files(const std::vector<archive_member>& files, bool keep_color = false) {
  temp_dir dir("file");
  write_archive(dir.file("in.zip"), archive_kind::zip, files);
  return run_repair(dir.file("in.zip"), dir.file("out.zip"), keep_color);
}

std::vector<uint8_t> le_bytes(const std::vector<uint16_t>& samples, int bytes) {
  std::vector<uint8_t> out;
  for (uint16_t s : samples) {
    out.push_back(static_cast<uint8_t>(s));
    if (bytes == 2) out.push_back(static_cast<uint8_t>(s >> 8));
  }
  return out;
}

// An encapsulated single-frame file of the given syntax around fragments.
dw_bytes encapsulated_file(const dw_image& image, const std::string& syntax,
                           const std::vector<dw_bytes>& fragments,
                           const std::vector<uint32_t>& offset_table = {}) {
  ds_writer ds = dw_image_dataset(image);
  ds.encapsulated(fragments, offset_table);
  return dw_part10(syntax, image.sop_class, image.sop_instance, ds.out);
}

TEST(RepairFile, LosslessJpegBecomesNativeExplicitLittleEndian) {
  dw_image image;
  image.rows = 16;
  image.columns = 24;
  image.bits_stored = 16;
  std::vector<uint16_t> samples = pattern(24, 16, 16);
  codec_streams::jpeg_options opt;
  opt.lossless = true;
  opt.precision = 16;
  opt.psv = 1;
  dw_bytes file = encapsulated_file(image, "1.2.840.10008.1.2.4.70", {make_jpeg(samples, 24, 16, opt)});
  repair_result r = repair_files({{"IM1", file}});
  ASSERT_EQ(r.members.size(), 1u) << r.report.notes;
  EXPECT_EQ(transfer_syntax_of(r.members[0].data), "1.2.840.10008.1.2.1");
  EXPECT_EQ(pixel_value(r.members[0].data), le_bytes(samples, 2));
}

TEST(RepairFile, BaselineJpegGivesOnePixelBufferOfTheFrameSize) {
  dw_image image;
  image.rows = 16;
  image.columns = 16;
  image.bits_allocated = 8;
  image.bits_stored = 8;
  codec_streams::jpeg_options opt;
  dw_bytes file = encapsulated_file(image, "1.2.840.10008.1.2.4.50",
                                    {make_jpeg(pattern(16, 16, 8), 16, 16, opt)});
  repair_result r = repair_files({{"IM1", file}});
  ASSERT_EQ(r.members.size(), 1u) << r.report.notes;
  EXPECT_EQ(transfer_syntax_of(r.members[0].data), "1.2.840.10008.1.2.1");
  EXPECT_EQ(pixel_value(r.members[0].data).size(), 256u);
}

// A progressive JPEG frame is labelled by none of the JPEG syntaxes, yet
// dcmtk and GDCM decode it under each: the file is written with a note
// naming it, a multi-frame file's note said once. A stream of thousands
// of scans fails that file at the decoder's scan limit.
TEST(RepairFile, ProgressiveJpegIsWrittenWithANoteAndThousandsOfScansFail) {
  constexpr char kNote[] = "：JPEG 是渐进式编码，与传输语法不符，已按实际编码解码";
  const int side = 24;
  const auto img8 = pattern(side, side, 8, 3);
  const auto img12 = pattern(side, side, 12, 3);
  codec_streams::jpeg_options p8, p12, arith;
  p8.progressive = p12.progressive = arith.progressive = arith.arithmetic = true;
  p12.precision = 12;
  const dw_bytes prog8 = make_jpeg(img8, side, side, p8);
  const dw_bytes prog12 = make_jpeg(img12, side, side, p12);
  const dw_bytes prog_arith = make_jpeg(img8, side, side, arith);
  dw_image grey8, grey12;
  grey8.rows = grey8.columns = grey12.rows = grey12.columns = side;
  grey8.bits_allocated = grey8.bits_stored = 8;
  grey12.bits_stored = 12;
  dw_image frames8 = grey8;
  frames8.frames = 2;
  frames8.sop_instance += ".2";
  ds_writer mf = dw_image_dataset(frames8);
  mf.encapsulated({prog8, prog_arith});
  const struct {
    const char* name;
    dw_bytes file;
    std::vector<dw_bytes> frames;  // the streams its members hold
  } cases[] = {
      {"P8", encapsulated_file(grey8, "1.2.840.10008.1.2.4.50", {prog8}), {prog8}},
      {"P12", encapsulated_file(grey12, "1.2.840.10008.1.2.4.51", {prog12}), {prog12}},
      {"PA", encapsulated_file(grey8, "1.2.840.10008.1.2.4.57", {prog_arith}), {prog_arith}},
      {"MF", dw_part10("1.2.840.10008.1.2.4.70", kDwEnhancedCtStorage, frames8.sop_instance, mf.out),
       {prog8, prog_arith}},
      {"MANY",
       encapsulated_file(grey8, "1.2.840.10008.1.2.4.50",
                         {codec_streams::with_repeated_last_scan(prog8, 3000)}),
       {}},
  };
  std::vector<archive_member> files;
  for (const auto& c : cases) files.push_back({c.name, c.file});
  repair_result r = repair_files(files);
  EXPECT_EQ(r.report.failed, 1);
  EXPECT_EQ(r.report.split_files, 1);
  ASSERT_EQ(r.members.size(), 5u) << r.report.notes;
  const std::string notes = r.report.notes;
  size_t member = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string note = std::string(c.name) + kNote + "\n";
    const size_t at = notes.find(note);
    if (c.frames.empty()) {
      EXPECT_EQ(at, std::string::npos);
      continue;
    }
    ASSERT_NE(at, std::string::npos) << notes;
    EXPECT_EQ(notes.find(note, at + 1), std::string::npos) << notes;
    for (const dw_bytes& stream : c.frames) {
      // The pixels the decoder gives the stream, within the DCT error of
      // the image it was made from.
      const int bits = stream == prog12 ? 16 : 8;
      codec_buffer want;
      uint64_t want_len = 0;
      char err[192] = "";
      ASSERT_EQ(codec_decode_frame("1.2.840.10008.1.2.4.50", stream.data(), stream.size(), side,
                                   side, bits, &want, &want_len, err, sizeof err),
                0)
          << err;
      const dw_bytes got = pixel_value(r.members[member++].data);
      ASSERT_EQ(got, dw_bytes(want.get(), want.get() + want_len));
      const auto& img = stream == prog12 ? img12 : img8;
      const auto samples = codec_streams::samples_of(got.data(), got.size(), bits / 8);
      for (size_t k = 0; k < img.size(); ++k)
        ASSERT_NEAR(samples[k], img[k], stream == prog12 ? 12 * 16 : 12) << k;
    }
  }
  EXPECT_TRUE(notes_contain(
      r.report, "MANY：jpeg: decompress failed: Progressive JPEG image has more than 100 scans\n"))
      << notes;
}

TEST(RepairFile, Jpeg2000PassesThroughUnchanged) {
  dw_image image;
  dw_bytes fragment = {0xFF, 0x4F, 0xFF, 0x51, 1, 2, 3, 4};
  dw_bytes file = encapsulated_file(image, "1.2.840.10008.1.2.4.90", {fragment});
  repair_result r = repair_files({{"IM1", file}});
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(transfer_syntax_of(r.members[0].data), "1.2.840.10008.1.2.4.90");
  const auto& out = r.members[0].data;
  EXPECT_NE(std::search(out.begin(), out.end(), fragment.begin(), fragment.end()), out.end());
}

TEST(RepairFile, DeflatedOuterFileIsInflatedAndRepaired) {
  dw_image image;
  repair_result r = repair_files({{"IM1", deflated_file(image)}});
  ASSERT_EQ(r.members.size(), 1u) << r.report.notes;
  EXPECT_EQ(transfer_syntax_of(r.members[0].data), "1.2.840.10008.1.2.1");
  EXPECT_EQ(pixel_value(r.members[0].data), dw_native_pixels(image));
}

TEST(RepairFile, BigEndianIsSkippedWithNote) {
  dw_image image;
  image.rows = 0;  // whatever its size
  ds_writer ds = dw_image_dataset(image);
  dw_bytes file = dw_part10("1.2.840.10008.1.2.2", image.sop_class, image.sop_instance, ds.out);
  repair_result r = repair_files({{"IM1", file}});
  EXPECT_EQ(r.report.skipped_syntax, 1);
  EXPECT_EQ(r.report.failed, 0);
  EXPECT_STREQ(r.report.notes, "IM1：Big Endian 暂不支持（极少见）\n");
}

TEST(RepairFile, ColourSingleFrameSkippedUnlessKept) {
  dw_image image;
  image.samples_per_pixel = 3;
  image.photometric = "RGB";
  image.bits_allocated = 8;
  image.bits_stored = 8;
  dw_bytes file = dw_image_file(image);
  repair_result skipped = repair_files({{"IM1", file}});
  EXPECT_EQ(skipped.report.skipped_color, 1);
  EXPECT_TRUE(skipped.members.empty());
  EXPECT_STREQ(skipped.report.notes, "");
  repair_result kept = repair_files({{"IM1", file}}, true);
  EXPECT_EQ(kept.report.skipped_color, 0);
  ASSERT_EQ(kept.members.size(), 1u);
  EXPECT_EQ(pixel_value(kept.members[0].data), dw_native_pixels(image));
}

TEST(RepairFile, ColourMultiFrameSkippedAsColourOrWithKeepAsMultiFrame) {
  dw_image image;
  image.samples_per_pixel = 3;
  image.photometric = "RGB";
  image.bits_allocated = 8;
  image.bits_stored = 8;
  image.frames = 3;
  dw_bytes file = dw_image_file(image);
  repair_result plain = repair_files({{"IM1", file}});
  EXPECT_EQ(plain.report.skipped_color, 1);
  EXPECT_EQ(plain.report.skipped_multiframe, 0);
  EXPECT_STREQ(plain.report.notes, "");
  repair_result kept = repair_files({{"IM1", file}}, true);
  EXPECT_EQ(kept.report.skipped_multiframe, 1);
  EXPECT_STREQ(kept.report.notes, "IM1：多帧文件已跳过：3 帧（彩色多帧）\n");
}

TEST(RepairFile, GreyMultiFrameIsSplitIntoConsecutiveMembers) {
  dw_image image;
  image.frames = 5;
  dw_bytes native = dw_native_pixels(image);
  repair_result r = repair_files({{"IM0", grey_file(9)}, {"MF", dw_image_file(image)}});
  ASSERT_EQ(r.members.size(), 6u) << r.report.notes;
  EXPECT_EQ(r.report.split_files, 1);
  EXPECT_EQ(r.report.expanded_frames, 5);
  EXPECT_EQ(r.members[5].name, "case/000006.dcm");
  const size_t frame_bytes = native.size() / 5;
  for (size_t i = 0; i < 5; ++i) {
    std::vector<uint8_t> expected(native.begin() + i * frame_bytes,
                                  native.begin() + (i + 1) * frame_bytes);
    EXPECT_EQ(pixel_value(r.members[1 + i].data), expected) << "frame " << i + 1;
  }
  EXPECT_TRUE(notes_contain(r.report, "MF：多帧文件已拆成 5 层（")) << r.report.notes;
}

// A damaged frame costs only its own slice: the frames after it are
// written too, the frame fails with a note naming it, and the result is
// partial.
TEST(RepairFile, FailedFrameCostsOnlyItsOwnSlice) {
  dw_image image;
  image.rows = 8;
  image.columns = 8;
  image.bits_stored = 16;
  image.frames = 3;
  codec_streams::jpeg_options opt;
  opt.lossless = true;
  opt.precision = 16;
  dw_bytes good = make_jpeg(pattern(8, 8, 16), 8, 8, opt);
  dw_bytes bad = good;
  bad.resize(bad.size() / 3);  // truncated codestream
  ds_writer ds = dw_image_dataset(image);
  ds.encapsulated({good, bad, good});
  dw_bytes file = dw_part10("1.2.840.10008.1.2.4.70", kDwEnhancedCtStorage, image.sop_instance,
                            ds.out);
  repair_result r = repair_files({{"MF", file}});
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.report.failed, 1);
  ASSERT_EQ(r.members.size(), 2u);
  for (const archive_member& m : r.members)
    EXPECT_EQ(pixel_value(m.data), le_bytes(pattern(8, 8, 16), 2));
  EXPECT_EQ(r.report.split_files, 1);
  EXPECT_EQ(r.report.expanded_frames, 2);
  EXPECT_EQ(r.report.causes, kCauseFrameFailed);
  EXPECT_TRUE(notes_contain(r.report, "MF：多帧拆分失败（第 2 帧）：")) << r.report.notes;
  EXPECT_TRUE(notes_contain(r.report, "MF：多帧文件已拆成 2 层（")) << r.report.notes;
}

// A ten-frame RLE file whose fifth frame is damaged, or its second and
// ninth: every intact frame is written, in order, each damaged one noted.
TEST(RepairFile, DamagedRleFramesCostOnlyTheirSlices) {
  dw_image image;
  image.rows = image.columns = 16;
  image.bits_stored = 12;
  image.frames = 10;
  std::vector<dw_bytes> streams, native;
  for (uint32_t k = 0; k < 10; ++k) {
    const auto samples = pattern(16, 16, 12, k + 1);
    streams.push_back(codec_streams::make_rle(samples, 2));
    native.push_back(le_bytes(samples, 2));
  }
  for (const std::vector<uint32_t>& damaged :
       {std::vector<uint32_t>{5}, std::vector<uint32_t>{2, 9}}) {
    std::vector<dw_bytes> fragments = streams;
    // An RLE header that names more segments than there can be.
    for (uint32_t frame : damaged) fragments[frame - 1][0] = 16;
    ds_writer ds = dw_image_dataset(image);
    ds.encapsulated(fragments);
    const dw_bytes file =
        dw_part10("1.2.840.10008.1.2.5", kDwEnhancedCtStorage, image.sop_instance, ds.out);
    repair_result r = repair_files({{"MF", file}, {"IM", grey_file(3)}});
    ASSERT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.report.failed, static_cast<int>(damaged.size()));
    EXPECT_EQ(r.report.split_files, 1);
    EXPECT_EQ(r.report.expanded_frames, 10 - static_cast<int>(damaged.size()));
    EXPECT_EQ(r.report.causes, kCauseFrameFailed);
    ASSERT_EQ(r.members.size(), 11 - damaged.size());
    size_t member = 0;
    for (uint32_t frame = 1; frame <= 10; ++frame) {
      if (std::find(damaged.begin(), damaged.end(), frame) != damaged.end()) {
        EXPECT_TRUE(notes_contain(r.report, "MF：多帧拆分失败（第 " + std::to_string(frame) +
                                                " 帧）："))
            << r.report.notes;
        continue;
      }
      EXPECT_EQ(pixel_value(r.members[member++].data), native[frame - 1]) << frame;
    }
    EXPECT_EQ(pixel_value(r.members.back().data), pixel_value(grey_file(3)));
  }
}

// A frame of a multi-frame file whose stream is narrower than the header
// the slices share: the split fails naming the mismatch, as long as the
// header would give its samples other values.
TEST(RepairFile, SplitFailsOnAFrameNarrowerThanItsHeader) {
  // The stream of a 16-bit frame whose SOF says precision 8.
  codec_streams::jpeg_options wide;
  wide.lossless = true;
  wide.precision = 16;
  dw_bytes relabelled = make_jpeg(pattern(8, 8, 16, 2), 8, 8, wide);
  const size_t sof = std::string(relabelled.begin(), relabelled.end()).find("\xFF\xC3");
  ASSERT_NE(sof, std::string::npos);
  relabelled[sof + 4] = 8;
  codec_streams::jpeg_options narrow = wide;
  narrow.precision = 8;
  codec_streams::jpeg_options twelve = wide;
  twelve.precision = 12;
  struct split_case {
    const char* what;
    const char* syntax;
    uint16_t representation;
    std::vector<dw_bytes> frames;
    const char* failure;  // the note, or null when the split succeeds
  } cases[] = {
      // One such frame among others: only it fails.
      {"an 8-bit frame among 16-bit ones", "1.2.840.10008.1.2.4.70", 1,
       {make_jpeg(pattern(8, 8, 16, 1), 8, 8, wide), make_jpeg(pattern(8, 8, 8, 2), 8, 8, narrow),
        make_jpeg(pattern(8, 8, 16, 3), 8, 8, wide)},
       "MF：多帧拆分失败（第 2 帧）：JPEG 帧精度 8 位与 BitsAllocated 16、BitsStored 16 不匹配\n"
       "MF：多帧文件已拆成 2 层（几何由顶层位置推算）\n"},
      {"a 16-bit frame whose SOF says 8", "1.2.840.10008.1.2.4.70", 1,
       {make_jpeg(pattern(8, 8, 16, 1), 8, 8, wide), relabelled,
        make_jpeg(pattern(8, 8, 16, 3), 8, 8, wide)},
       "MF：多帧拆分失败（第 2 帧）：JPEG 帧精度 8 位与 BitsAllocated 16、BitsStored 16 不匹配\n"
       "MF：多帧文件已拆成 2 层（几何由顶层位置推算）\n"},
      // Every frame so: the file fails.
      {"unsigned 8-bit frames", "1.2.840.10008.1.2.4.70", 0,
       {make_jpeg(pattern(8, 8, 8, 1), 8, 8, narrow), make_jpeg(pattern(8, 8, 8, 2), 8, 8, narrow)},
       "MF：多帧拆分失败（第 1 帧）：JPEG 帧精度 8 位与 BitsAllocated 16、BitsStored 16 不匹配\n"},
      {"signed 12-bit frames", "1.2.840.10008.1.2.4.70", 1,
       {make_jpeg(pattern(8, 8, 12, 1), 8, 8, twelve)},
       "MF：多帧拆分失败（第 1 帧）：JPEG 帧精度 12 位与 BitsAllocated 16、BitsStored 16 不匹配\n"},
      {"8-bit JPEG-LS frames", "1.2.840.10008.1.2.4.80", 0,
       {codec_streams::make_jpegls(pattern(8, 8, 8, 1), 8, 8, 8),
        codec_streams::make_jpegls(pattern(8, 8, 8, 2), 8, 8, 8)},
       "MF：多帧拆分失败（第 1 帧）：JPEG-LS 帧精度 8 位与 BitsAllocated 16、BitsStored 16 不匹配\n"},
      // Unsigned samples of fewer bits than stored mean the same: split.
      {"unsigned 12-bit frames", "1.2.840.10008.1.2.4.70", 0,
       {make_jpeg(pattern(8, 8, 12, 1), 8, 8, twelve), make_jpeg(pattern(8, 8, 12, 2), 8, 8, twelve)},
       nullptr},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.what);
    dw_image image;
    image.rows = 8;
    image.columns = 8;
    image.bits_stored = 16;
    image.high_bit = 15;
    image.pixel_representation = c.representation;
    image.frames = static_cast<int>(c.frames.size());
    if (image.frames == 1) image.frames = 2;
    std::vector<dw_bytes> fragments = c.frames;
    if (fragments.size() == 1) fragments.push_back(fragments[0]);
    ds_writer ds = dw_image_dataset(image);
    ds.encapsulated(fragments);
    dw_bytes file = dw_part10(c.syntax, kDwEnhancedCtStorage, image.sop_instance, ds.out);
    repair_result r = repair_files({{"MF", file}});
    if (!c.failure) {
      EXPECT_EQ(r.report.failed, 0) << r.report.notes;
      ASSERT_EQ(r.members.size(), fragments.size());
      for (size_t k = 0; k < fragments.size(); ++k)
        EXPECT_EQ(pixel_value(r.members[k].data), le_bytes(pattern(8, 8, 12, k + 1), 2));
      continue;
    }
    EXPECT_EQ(r.report.failed, 1);
    const bool partial = c.frames.size() == 3;
    EXPECT_EQ(r.report.split_files, partial ? 1 : 0);
    EXPECT_STREQ(r.report.notes, c.failure);
    ASSERT_EQ(r.members.size(), partial ? 2u : 0u);
    for (size_t k = 0; k < r.members.size(); ++k)
      EXPECT_EQ(pixel_value(r.members[k].data), le_bytes(pattern(8, 8, 16, 2 * k + 1), 2));
  }
}

// Bytes lost inside the last fragment: every item keeps its length, so the
// last one swallows (part of) the delimiter and its frame may still decode,
// to other pixels. Each such file fails with a note naming it, and the job
// goes on; more than 8 bytes lost leave an item past the end of the file.
// Where only the delimiter is missing, the last item ends whole at the end
// of the file and its frame decodes cleanly: it is written with a note,
// as from the intact file. A JPEG 2000 frame is not decoded: it fails.
TEST(RepairFile, PixelDataLosingBytesInItsLastFragmentFailsWithANote) {
  std::vector<coded_file> coded = coded_files(256);
  coded_file j2k;
  j2k.name = "jpeg2000";
  j2k.stream.assign(400, 0x5A);
  j2k.stream[0] = 0xFF;
  j2k.stream[1] = 0x4F;
  j2k.file = encapsulated_file(dw_image{}, "1.2.840.10008.1.2.4.90", {j2k.stream});
  coded.push_back(j2k);
  for (const coded_file& c : coded) {
    SCOPED_TRACE(c.name);
    std::vector<archive_member> files;
    std::string notes;
    const bool decoded = c.name != "jpeg2000";
    for (int lost : {-1, 1, 4, 7, 8, 12}) {  // -1: the delimiter alone is missing
      const std::string name = c.name + "-" + (lost < 0 ? "nodelimiter" : std::to_string(lost));
      files.push_back({name, lost < 0 ? dw_bytes(c.file.begin(), c.file.end() - 8)
                                      : dw_lose_in_last_fragment(c.file, c.stream.size(),
                                                                 static_cast<size_t>(lost))});
      std::string reason = "像素数据被截断或损坏：封装数据缺少结束符";
      if (lost < 0 && decoded) reason = kDicomPixelUnclosedWhole;
      if (lost == 12)
        reason = c.name == "jpeg2000" ? "像素数据被截断：缺少 4 字节" : "封装解析失败：Item 长度非法";
      notes += name + "：" + reason + "\n";
    }
    files.push_back({c.name, c.file});
    repair_result r = repair_files(files);
    ASSERT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.report.failed, decoded ? 5 : 6);
    EXPECT_EQ(r.report.notes, notes);
    ASSERT_EQ(r.members.size(), decoded ? 2u : 1u);
    if (decoded) {
      EXPECT_EQ(r.members[0].data, r.members[1].data);
    }
  }
}

// A file cut right after a whole item whose frame goes on in the next one:
// its last item ends at the end of the file, but the frame does not decode
// completely (no EOI, a short plane), so it fails.
TEST(RepairFile, AFrameCutAtAnItemBoundaryFails) {
  for (const coded_file& c : coded_files(64)) {
    SCOPED_TRACE(c.name);
    const size_t half = c.stream.size() / 2 & ~size_t{1};
    const dw_bytes first(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(half));
    const dw_bytes second(c.stream.begin() + static_cast<std::ptrdiff_t>(half), c.stream.end());
    const dw_bytes file = encapsulated_file(c.image, c.syntax, {first, second});
    repair_result r = repair_files({{"whole", file},
                                    {"cut", dw_bytes(file.begin(), file.end() - 16 -
                                                                       static_cast<std::ptrdiff_t>(second.size()))}});
    EXPECT_EQ(r.report.failed, 1);
    EXPECT_EQ(r.report.notes, std::string("cut：像素数据被截断或损坏：封装数据缺少结束符\n"));
    EXPECT_EQ(r.members.size(), 1u);
  }
}

// What encoders leave after a frame's data is no damage: one byte after an
// RLE segment's plane (the pad of an odd segment), 00h or FFh or more bytes
// after a JPEG or JPEG-LS EOI.
TEST(RepairFile, TrailingBytesOfIntactFramesDecodeAsBefore) {
  std::vector<archive_member> files;
  std::vector<dw_bytes> expected(2);
  for (int bytes : {1, 2})
    files.push_back({"rle-padded-" + std::to_string(bytes),
                     rle_padded_file(bytes, &expected[bytes - 1])});
  // Each JPEG and JPEG-LS file with tails after its EOI, then as it is: its
  // own member gives the pixels that the others must give.
  std::vector<size_t> intact;  // per file: the index of its intact twin
  for (const coded_file& c : coded_files(64)) {
    if (c.syntax == "1.2.840.10008.1.2.5") continue;
    const size_t twin = files.size() + 4;
    for (const dw_bytes& tail : {dw_bytes{0x00, 0x00}, dw_bytes{0xFF, 0xFF}, dw_bytes(10, 0x00),
                                 dw_bytes{0x00, 0xFF}}) {
      dw_bytes stream = c.stream;
      stream.insert(stream.end(), tail.begin(), tail.end());
      files.push_back({c.name + "-tail" + std::to_string(files.size()),
                       encapsulated_file(c.image, c.syntax, {stream})});
      intact.push_back(twin);
    }
    files.push_back({c.name, c.file});
    intact.push_back(twin);
  }
  repair_result r = repair_files(files);
  ASSERT_EQ(r.report.failed, 0) << r.report.notes;
  ASSERT_EQ(r.members.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    const dw_bytes pixels = pixel_value(r.members[i].data);
    EXPECT_FALSE(pixels.empty());
    EXPECT_EQ(pixels, i < 2 ? expected[i] : pixel_value(r.members[intact[i - 2]].data));
  }
}

// Bytes an encoder leaves after a filled RLE plane: one more literal run,
// a two-byte replicate run or a 00 00 pad. The plane is cut at its size, as
// dcmtk and GDCM read it, in a single frame and in each frame of a
// multi-frame file, and where only the delimiter is missing too (noted).
// One byte more is damage: the file, or each frame, fails.
TEST(RepairFile, RleBytesEncodersLeavePastAFilledPlaneAreIgnored) {
  const std::string unclosed_whole = std::string("：") + kDicomPixelUnclosedWhole + "\n";
  dw_image image;
  image.rows = image.columns = 31;
  image.bits_stored = 12;
  image.high_bit = 11;
  const dw_bytes tails[] = {{0x00, 0x2A}, {0xFF, 0x2A}, {0x00, 0x00}, {0x00, 0x2A, 0x00}};
  for (const dw_bytes& tail : tails) {
    SCOPED_TRACE(testing::PrintToString(tail));
    const bool damaged = tail.size() > 2;
    std::vector<dw_bytes> streams, native;
    for (uint32_t k = 0; k < 3; ++k) {
      const auto samples = pattern(31, 31, 12, k + 3);
      streams.push_back(codec_streams::make_rle(samples, 2, tail));
      native.push_back(le_bytes(samples, 2));
    }
    const dw_bytes single = encapsulated_file(image, "1.2.840.10008.1.2.5", {streams[0]});
    dw_image multi = image;
    multi.frames = 3;
    ds_writer ds = dw_image_dataset(multi);
    ds.encapsulated(streams);
    const dw_bytes split =
        dw_part10("1.2.840.10008.1.2.5", kDwEnhancedCtStorage, multi.sop_instance, ds.out);
    for (bool delimited : {true, false}) {
      SCOPED_TRACE(delimited ? "delimited" : "no delimiter");
      const size_t cut = delimited ? 0 : 8;
      repair_result r = repair_files({{"IM", dw_bytes(single.begin(), single.end() - cut)},
                                      {"MF", dw_bytes(split.begin(), split.end() - cut)}});
      if (damaged) {
        EXPECT_EQ(r.members.size(), 0u);
        EXPECT_EQ(r.report.failed, 2);
        EXPECT_TRUE(notes_contain(r.report, delimited
                                                ? "IM：像素数据被截断或损坏：RLE 段的数据超出图像大小\n"
                                                : "IM：像素数据被截断或损坏：封装数据缺少结束符\n"))
            << r.report.notes;
        continue;
      }
      EXPECT_EQ(r.report.failed, 0) << r.report.notes;
      ASSERT_EQ(r.members.size(), 4u);
      EXPECT_EQ(pixel_value(r.members[0].data), native[0]);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(pixel_value(r.members[k + 1].data), native[k]) << k;
      EXPECT_EQ(notes_contain(r.report, "IM" + unclosed_whole), !delimited) << r.report.notes;
      EXPECT_EQ(notes_contain(r.report, "MF" + unclosed_whole), !delimited) << r.report.notes;
    }
  }
}

// Damage inside RLE fragments closed by their delimiter: 4 bytes lost inside
// a segment (the item's length and the header's offsets as they were
// written), a segment offset moved by 2, one control byte changed. The
// runs fall out of step and the plane fills with bytes left over, or comes
// out short: the file fails with the damage note, and in a multi-frame file
// the damaged frame fails; no slice of other pixels is written.
TEST(RepairFile, RleDamageInsideClosedFragmentsFailsItsFrame) {
  dw_image image;
  image.rows = image.columns = 48;
  image.bits_stored = 12;
  image.high_bit = 11;
  std::vector<dw_bytes> streams, native;
  for (uint32_t k = 0; k < 3; ++k) {
    const auto samples = pattern(48, 48, 12, k + 11);
    streams.push_back(codec_streams::make_rle(samples, 2));
    native.push_back(le_bytes(samples, 2));
  }
  const dw_bytes& rle = streams[1];
  const uint32_t second = rle[8] | rle[9] << 8 | rle[10] << 16 | static_cast<uint32_t>(rle[11]) << 24;
  // The control byte at about the middle of the first segment.
  size_t control = 64;
  for (size_t n = 0; n < 48 * 48 / 2;) {
    const unsigned b = rle[control];
    n += b < 128 ? b + 1 : 257 - b;
    control += b < 128 ? b + 2 : 2;
  }
  struct damage {
    const char* name;
    dw_bytes stream;
  };
  std::vector<damage> cases;
  for (size_t at : {size_t{second} / 2, (size_t{second} + rle.size()) / 2}) {
    damage d{at < second ? "4 bytes lost in the first segment" : "4 bytes lost in the second",
             rle};
    d.stream.erase(d.stream.begin() + static_cast<std::ptrdiff_t>(at),
                   d.stream.begin() + static_cast<std::ptrdiff_t>(at + 4));
    cases.push_back(d);
  }
  for (int moved : {-2, 2}) {
    damage d{moved < 0 ? "second offset 2 bytes early" : "second offset 2 bytes late", rle};
    const uint32_t v = second + static_cast<uint32_t>(moved);
    for (int b = 0; b < 4; ++b) d.stream[8 + b] = static_cast<uint8_t>(v >> (8 * b));
    cases.push_back(d);
  }
  damage flipped{"a control byte flipped", rle};
  flipped.stream[control] ^= 0x80;
  cases.push_back(flipped);

  for (const damage& d : cases) {
    SCOPED_TRACE(d.name);
    const dw_bytes single = encapsulated_file(image, "1.2.840.10008.1.2.5", {d.stream});
    dw_image multi = image;
    multi.frames = 3;
    ds_writer ds = dw_image_dataset(multi);
    ds.encapsulated({streams[0], d.stream, streams[2]});
    const dw_bytes split =
        dw_part10("1.2.840.10008.1.2.5", kDwEnhancedCtStorage, multi.sop_instance, ds.out);
    repair_result r = repair_files({{"IM", single}, {"MF", split}});
    EXPECT_TRUE(notes_contain(r.report, "IM：像素数据被截断或损坏：RLE ")) << r.report.notes;
    EXPECT_TRUE(notes_contain(r.report, "第 2 帧")) << r.report.notes;
    EXPECT_GE(r.report.failed, 2);
    for (const archive_member& m : r.members) {
      const dw_bytes pixels = pixel_value(m.data);
      EXPECT_TRUE(pixels == native[0] || pixels == native[2]) << m.name;
    }
  }
}

// A slice followed by other elements (trailing padding, a private tag)
// that lost, inside its last fragment, as many bytes as the delimiter and
// those elements take: the last item, its length untouched, then ends at
// the end of the file on those elements' bytes. Its codestream does not end
// there, so it fails, even where the bytes lost leave a stream that
// decodes (a JPEG comment's); with nothing lost it is written.
TEST(RepairFile, ALastFragmentThatDoesNotEndItsCodestreamFails) {
  ds_writer after;
  after.element(0x7FE1, 0x0010, "LO", {'N', 'U', 'V', 'I', 'Q', ' '})
      .element(0xFFFC, 0xFFFC, "OB", dw_bytes(24, 0x00));
  const dw_bytes& tail = after.out;
  for (const coded_file& c : coded_files(64)) {
    const bool jpeg = c.syntax == "1.2.840.10008.1.2.4.50" || c.syntax == "1.2.840.10008.1.2.4.70";
    for (bool comment : {false, true}) {
      if (comment && !jpeg) continue;
      SCOPED_TRACE(c.name + (comment ? " with a comment" : ""));
      dw_bytes stream = c.stream;
      const size_t lost = 8 + tail.size();
      if (comment) {
        // A COM segment right after SOI, exactly as long as what is lost.
        dw_bytes com = {0xFF, 0xFE, static_cast<uint8_t>((lost - 2) >> 8),
                        static_cast<uint8_t>(lost - 2)};
        com.resize(lost, 'x');
        stream.insert(stream.begin() + 2, com.begin(), com.end());
      }
      ds_writer ds = dw_image_dataset(c.image);
      ds.encapsulated({stream}).raw(tail);
      const dw_bytes file = dw_part10(c.syntax, c.image.sop_class, c.image.sop_instance, ds.out);
      dw_bytes damaged;
      if (comment) {
        damaged = file;
        const size_t at = file.size() - tail.size() - 8 - stream.size() + 2;
        damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(at),
                      damaged.begin() + static_cast<std::ptrdiff_t>(at + lost));
      } else {
        damaged = dw_lose_in_last_fragment(file, stream.size(), lost, tail.size());
      }
      repair_result r = repair_files({{"whole", file}, {"lost", damaged}});
      EXPECT_EQ(r.report.failed, 1);
      EXPECT_EQ(std::string(r.report.notes), "lost：像素数据被截断或损坏：封装数据缺少结束符\n");
      ASSERT_EQ(r.members.size(), 1u);
      EXPECT_EQ(r.members[0].name.find("lost"), std::string::npos);
    }
  }
}

// Real encoders pad a JPEG or JPEG-LS stream after its EOI with one 00h or
// FFh byte; such a last fragment missing only its delimiter is written,
// noted.
TEST(RepairFile, AnUndelimitedFragmentPaddedAfterItsEoiIsWritten) {
  for (const coded_file& c : coded_files(40)) {
    if (c.syntax == "1.2.840.10008.1.2.5") continue;
    for (uint8_t pad : {uint8_t{0x00}, uint8_t{0xFF}}) {
      SCOPED_TRACE(c.name + " " + std::to_string(pad));
      dw_bytes stream = c.stream;
      while (stream.back() != 0xD9) stream.pop_back();
      stream.push_back(pad);
      ds_writer ds = dw_image_dataset(c.image);
      ds.encapsulated({stream}, {}, false);
      const dw_bytes file = dw_part10(c.syntax, c.image.sop_class, c.image.sop_instance, ds.out);
      repair_result r = repair_files({{"pad", file}, {"whole", c.file}});
      ASSERT_EQ(r.members.size(), 2u) << r.report.notes;
      EXPECT_EQ(pixel_value(r.members[0].data), pixel_value(r.members[1].data));
      EXPECT_EQ(std::string(r.report.notes),
                std::string("pad：") + kDicomPixelUnclosedWhole + "\n");
    }
  }
}

// A multi-frame file losing bytes in its last fragment: the frames before
// it are written, the damaged one fails.
TEST(RepairFile, SplitFailsAtTheFrameHoldingTheDamagedLastFragment) {
  dw_image image;
  image.rows = 32;
  image.columns = 32;
  image.frames = 3;
  std::vector<dw_bytes> streams;
  std::vector<dw_bytes> native;
  for (int k = 0; k < 3; ++k) {
    const auto samples = pattern(32, 32, 12, static_cast<uint32_t>(k + 7));
    streams.push_back(codec_streams::make_rle(samples, 2));
    native.push_back(le_bytes(samples, 2));
  }
  ds_writer ds = dw_image_dataset(image);
  ds.encapsulated(streams);
  const dw_bytes file =
      dw_part10("1.2.840.10008.1.2.5", kDwEnhancedCtStorage, image.sop_instance, ds.out);
  for (int lost : {4, 7, 8, 12}) {
    SCOPED_TRACE(lost);
    repair_result r = repair_files(
        {{"MF", dw_lose_in_last_fragment(file, streams[2].size(), static_cast<size_t>(lost))}});
    EXPECT_EQ(r.report.failed, 1);
    EXPECT_EQ(r.report.split_files, 1);
    EXPECT_EQ(r.report.causes, kCauseFrameFailed);
    EXPECT_STREQ(r.report.notes,
                 "MF：多帧拆分失败（第 3 帧）：像素数据被截断或损坏：封装数据缺少结束符\n"
                 "MF：多帧文件已拆成 2 层（几何由顶层位置推算）\n");
    ASSERT_EQ(r.members.size(), 2u);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(pixel_value(r.members[k].data), native[k]) << k;
  }
  // Only the delimiter missing: every frame is written, the file noted.
  repair_result r = repair_files({{"MF", dw_bytes(file.begin(), file.end() - 8)}});
  EXPECT_EQ(r.report.failed, 0);
  EXPECT_EQ(r.report.split_files, 1);
  EXPECT_EQ(std::string(r.report.notes), std::string("MF：") + kDicomPixelUnclosedWhole +
                                            "\nMF：多帧文件已拆成 3 层（几何由顶层位置推算）\n");
  ASSERT_EQ(r.members.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(pixel_value(r.members[k].data), native[k]) << k;
}

TEST(RepairFile, SingleFrameWithSeveralOffsetTableEntriesIsSkipped) {
  dw_image image;
  image.rows = 8;
  image.columns = 8;
  codec_streams::jpeg_options opt;
  opt.lossless = true;
  opt.precision = 12;
  dw_bytes jpeg = make_jpeg(pattern(8, 8, 12), 8, 8, opt);
  dw_bytes file = encapsulated_file(image, "1.2.840.10008.1.2.4.70", {jpeg, jpeg, jpeg},
                                    {0, static_cast<uint32_t>(jpeg.size() + 8),
                                     static_cast<uint32_t>(2 * (jpeg.size() + 8))});
  repair_result r = repair_files({{"IM1", file}});
  EXPECT_EQ(r.report.skipped_multiframe, 1);
  EXPECT_STREQ(r.report.notes, "");
  EXPECT_TRUE(r.members.empty());
}

TEST(RepairFile, UnknownEncapsulatedSyntaxIsSkippedNotFailed) {
  dw_image image;
  dw_bytes file = encapsulated_file(image, "1.2.840.10008.1.2.4.201", {{1, 2, 3, 4}});
  repair_result r = repair_files({{"IM1", file}});
  EXPECT_EQ(r.report.skipped_syntax, 1);
  EXPECT_EQ(r.report.failed, 0);
  EXPECT_STREQ(r.report.notes, "IM1：不支持的传输语法：1.2.840.10008.1.2.4.201\n");
}

// A DICOMDIR or any file read to its end without pixel data is no image:
// skipped and counted as such. An image without Rows/Columns still fails.
TEST(RepairFile, FileWithoutPixelDataIsSkippedAsNoImage) {
  ds_writer report;
  report.uid(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.88.11");
  report.uid(0x0008, 0x0018, "1.2.826.0.1.3680043.2.1125.6.98");
  report.text(0x0040, 0xA040, "CS", "CONTAINER");
  dw_image no_rows;
  no_rows.rows = 0;
  repair_result r = repair_files(
      {{"a/DIRFILE", dw_dicomdir_file()},
       {"a/SR1", dw_part10(kDwExplicitLE, "1.2.840.10008.5.1.4.1.1.88.11",
                           "1.2.826.0.1.3680043.2.1125.6.98", report.out)},
       {"a/IM1", grey_file(1)},
       {"a/IM2", dw_image_file(no_rows)}});
  EXPECT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.report.dicom, 4);
  EXPECT_EQ(r.report.skipped_nonimage, 2);
  EXPECT_EQ(r.report.failed, 1);
  EXPECT_EQ(r.members.size(), 1u);
  EXPECT_STREQ(r.report.notes, "IM2：缺少 Rows/Columns\n");
}

TEST(RepairFile, BareDataSetTheParserRejectsCountsOnlyAsDicom) {
  ds_writer ds;
  ds.text(0x0010, 0x0010, "PN", "DOE^JOHN").us(0x0028, 0x0010, 4);
  repair_result r = repair_files({{"IM1", ds.out}});
  EXPECT_EQ(r.report.dicom, 1);
  EXPECT_EQ(r.report.failed, 0);
  EXPECT_EQ(r.report.written, 0);
  EXPECT_EQ(r.report.skipped_color + r.report.skipped_syntax + r.report.skipped_multiframe, 0);
}

TEST(RepairFile, ImplicitVrFileKeepsItsEncodingAndPixels) {
  dw_image image;
  repair_result r = repair_files({{"IM1", dw_image_file(image, false)}});
  ASSERT_EQ(r.members.size(), 1u) << r.report.notes;
  EXPECT_EQ(transfer_syntax_of(r.members[0].data), "1.2.840.10008.1.2");
  EXPECT_EQ(pixel_value(r.members[0].data), dw_native_pixels(image));
}

// Pixels deflate cannot shrink, so members outgrow the writer's buffers.
dw_bytes noise_file(int index, int frames, uint16_t side = 512) {
  dw_image image;
  image.rows = side;
  image.columns = side;
  image.bits_stored = 16;
  image.frames = frames;
  image.sop_instance = "1.2.826.0.1.3680043.2.1125.9." + std::to_string(index);
  return dw_noise_image_file(image, 2463534242u + static_cast<uint32_t>(index));
}

// Under a file size limit of 0 (its signal ignored) the result file takes
// the buffered bytes and refuses them on the first flush, as a full disk.
repair_result repair_into_full_device(const std::vector<archive_member>& files) {
  temp_dir dir("full");
  write_archive(dir.file("in.zip"), archive_kind::zip, files);
  repair_result r;
  job_options options{};
  char message[512] = {0};
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  const struct rlimit none = {0, saved.rlim_max};
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &none);
  r.rc = tool_run(dir.file("in.zip").c_str(), dir.file("out.zip").c_str(), &options, &r.report,
                  message, sizeof message);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  r.message = message;
  return r;
}

TEST(RepairFile, RefusedMemberFailsAndLaterFilesKeepItsNumber) {
  std::vector<archive_member> files;
  for (int i = 1; i <= 4; ++i) files.push_back({"d/IM" + std::to_string(i), noise_file(i, 1)});
  repair_result r = repair_into_full_device(files);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.message.rfind("超出文件大小限制，输出 ZIP 未改动：", 0), 0u) << r.message;
  const int written = r.report.written;
  ASSERT_GE(r.report.failed, 1);
  EXPECT_EQ(written + r.report.failed, 4);
  // Every file from the refused one on fails under the same member name.
  std::string expected;
  char name[32];
  std::snprintf(name, sizeof name, "case/%06d.dcm", written + 1);
  for (int i = written + 1; i <= 4; ++i)
    expected += "IM" + std::to_string(i) + "：写入 ZIP 失败：" + name + "\n";
  EXPECT_EQ(r.report.notes, expected);
}

// A refused member is noted where its file came, before the notes of the
// files after it.
TEST(RepairFile, RefusedMemberIsNotedInFileOrder) {
  dw_image image;
  ds_writer ds = dw_image_dataset(image);
  dw_bytes big_endian =
      dw_part10("1.2.840.10008.1.2.2", image.sop_class, image.sop_instance, ds.out);
  // 2 MiB of noise passes the writer's file buffer: refused at once.
  repair_result r = repair_into_full_device(
      {{"d/IM1", noise_file(1, 1, 1024)}, {"d/BE", big_endian}, {"d/IM2", noise_file(2, 1, 1024)}});
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.report.written, 0);
  EXPECT_EQ(r.report.failed, 2);
  EXPECT_EQ(r.report.skipped_syntax, 1);
  EXPECT_STREQ(r.report.notes,
               "IM1：写入 ZIP 失败：case/000001.dcm\n"
               "BE：Big Endian 暂不支持（极少见）\n"
               "IM2：写入 ZIP 失败：case/000001.dcm\n");
}

TEST(RepairFile, RefusedFrameMemberFailsTheSplitAtThatFrame) {
  repair_result r = repair_into_full_device({{"MF", noise_file(1, 4)}});
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.report.failed, 1);
  EXPECT_EQ(r.report.split_files, 0);
  EXPECT_EQ(r.report.expanded_frames, 0);
  const int written = r.report.written;
  ASSERT_LT(written, 4);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "MF：多帧拆分失败（第 %d 帧）：写入 ZIP 失败：case/%06d.dcm\n", written + 1,
                written + 1);
  EXPECT_STREQ(r.report.notes, expected);
}

}  // namespace
