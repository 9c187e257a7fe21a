// Interoperability with dcmtk: native images made here are compressed by
// dcmtk's own encoders, packed in a ZIP and repaired; every member must hold
// the original pixels (dcmtk's own decode for lossy JPEG), carry Explicit VR
// Little Endian and read back in dcmdump without an error. Streams whose
// precision disagrees with their header are repaired as dcmtk's and GDCM's
// decoders read them, or fail where those do not agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "repair_fixtures.h"
#include "support/child_process.h"
#include "support/codec_streams.h"

namespace {

// Full path of a program on PATH, or "".
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs a dcmtk program; the failure text when it does not exit with 0.
std::string run_dcmtk(const std::string& work, const std::string& program,
                      std::vector<std::string> args) {
  args.insert(args.begin(), find_program(program));
  child_result r = child_run(args, {}, work);
  if (r.exit_code == 0) return "";
  return program + " exit " + std::to_string(r.exit_code) + ": " + r.err;
}

// One native test image.
struct fixture {
  std::string name;
  dw_image image;
  dw_bytes pixels;
  dw_bytes file;
};

// Smooth CT-like samples with some texture, within bits_stored; signed
// values are sign-extended to the full 16 bits as a scanner writes them.
dw_bytes ct_pixels(const dw_image& im) {
  dw_bytes out;
  const int top = 1 << im.bits_stored;
  for (int r = 0; r < im.rows; ++r) {
    for (int c = 0; c < im.columns; ++c) {
      int v = (r * 53 + c * 29 + (r * c) % 97) % top;
      if (im.pixel_representation == 1) v -= top / 2;  // -2048 .. 2047 for 12 bits
      uint16_t s = static_cast<uint16_t>(static_cast<int16_t>(v));
      out.push_back(static_cast<uint8_t>(s));
      if (im.bits_allocated > 8) out.push_back(static_cast<uint8_t>(s >> 8));
    }
  }
  return out;
}

// An undefined-length sequence holding an undefined-length item that holds
// another such sequence, down to a text dcmdump must still show.
dw_bytes nested_sequences() {
  ds_writer innermost;
  innermost.text(0x0008, 0x0104, "LO", "NUVIQ INNERMOST");
  ds_writer middle;
  middle.text(0x0008, 0x0100, "SH", "NQ1")
      .sequence(0x0008, 0x2218, {dw_item_undefined(innermost.out)}, true);
  return dw_sequence(true, 0x0040, 0x0260, {dw_item_undefined(middle.out)}, true);
}

fixture make_fixture(const std::string& name, dw_image im, bool explicit_vr, bool nested) {
  im.rows = 64;
  im.columns = 64;
  im.sop_instance = "1.2.826.0.1.3680043.2.1125.7." + std::to_string(name.size()) +
                    std::to_string(im.bits_stored) + std::to_string(im.pixel_representation);
  fixture f;
  f.name = name;
  f.image = im;
  f.pixels = ct_pixels(im);
  ds_writer ds = dw_image_dataset(im, explicit_vr);
  if (nested) ds.raw(nested_sequences());
  ds.pixels(f.pixels, im.bits_allocated);
  f.file = dw_part10(explicit_vr ? kDwExplicitLE : kDwImplicitLE, im.sop_class, im.sop_instance,
                     ds.out);
  return f;
}

std::vector<fixture> fixtures() {
  dw_image ct;  // 16-bit signed, 12 bits stored
  ct.bits_allocated = 16;
  ct.bits_stored = 12;
  ct.pixel_representation = 1;
  dw_image full;  // 16 bits stored, unsigned
  full.bits_allocated = 16;
  full.bits_stored = 16;
  dw_image mono8;
  mono8.bits_allocated = 8;
  mono8.bits_stored = 8;
  dw_image plain;  // 16-bit unsigned, 12 bits stored
  return {make_fixture("ct12s", ct, true, false), make_fixture("ct16u", full, true, false),
          make_fixture("mono8", mono8, true, false), make_fixture("implicit", plain, false, false),
          make_fixture("nested", plain, true, true)};
}

struct encoding {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  bool lossy;
  bool applies(const dw_image& im) const {
    if (name == "jpeg-baseline") return im.bits_allocated == 8;
    if (name == "jpeg-extended") return im.bits_stored <= 12;
    return true;
  }
};

const std::vector<encoding> kEncodings = {
    {"jpeg-baseline", "dcmcjpeg", {"+eb"}, true},
    {"jpeg-extended", "dcmcjpeg", {"+ee"}, true},
    {"jpeg-lossless-sv1", "dcmcjpeg", {"+e1"}, false},
    {"jpeg-lossless-sv4", "dcmcjpeg", {"+el", "+sv", "4"}, false},
    {"jpeg-fragments", "dcmcjpeg", {"+e1", "+fs", "1"}, false},  // 1 KB fragments
    {"jpegls", "dcmcjpls", {"+el"}, false},
    {"rle", "dcmcrle", {}, false},
    {"deflated", "dcmconv", {"+td"}, false},
};

TEST(RepairInterop, DcmtkEncodedFilesRepairToTheirPixels) {
  for (const char* tool : {"dcmcjpeg", "dcmcjpls", "dcmcrle", "dcmconv", "dcmdjpeg", "dcmdump"})
    if (find_program(tool).empty()) GTEST_SKIP() << tool << " not installed (dcmtk)";

  temp_dir dir("interop");
  struct input {
    std::string name;
    dw_bytes expected_pixels;
    bool nested;
  };
  std::vector<input> inputs;
  std::vector<archive_member> members;
  for (const fixture& f : fixtures()) {
    std::string native = dir.file(f.name + ".dcm");
    write_bytes(native, f.file);
    for (const encoding& e : kEncodings) {
      if (!e.applies(f.image)) continue;
      std::string name = f.name + "-" + e.name;
      std::string packed = dir.file(name + ".dcm");
      std::vector<std::string> args = e.args;
      args.push_back(native);
      args.push_back(packed);
      std::string failure = run_dcmtk(dir.path, e.program, args);
      ASSERT_EQ(failure, "") << name;
      input in{name, f.pixels, f.name == "nested"};
      if (e.lossy) {
        // The lossy ones are compared with dcmtk's own decode.
        std::string decoded = dir.file(name + "-dcmdjpeg.dcm");
        ASSERT_EQ(run_dcmtk(dir.path, "dcmdjpeg", {"+te", packed, decoded}), "") << name;
        in.expected_pixels = pixel_value(read_bytes(decoded));
        ASSERT_FALSE(in.expected_pixels.empty()) << name;
      }
      members.push_back({"study/" + name, read_bytes(packed)});
      inputs.push_back(in);
    }
  }

  write_archive(dir.file("in.zip"), archive_kind::zip, members);
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(r.report.dicom, static_cast<int>(inputs.size()));
  EXPECT_EQ(r.report.failed, 0);
  EXPECT_STREQ(r.report.notes, "");
  ASSERT_EQ(r.members.size(), inputs.size()) << r.report.notes;

  const std::string dcmdump = find_program("dcmdump");
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i].name);
    const std::vector<uint8_t>& out = r.members[i].data;
    EXPECT_EQ(transfer_syntax_of(out), "1.2.840.10008.1.2.1");
    EXPECT_TRUE(pixel_value(out) == inputs[i].expected_pixels) << "pixel data differs";
    std::string path = dir.file("member.dcm");
    write_bytes(path, out);
    child_result dump = child_run({dcmdump, "-dc", path}, {}, dir.path);
    EXPECT_EQ(dump.exit_code, 0) << dump.err;
    EXPECT_EQ(dump.err, "");
    if (inputs[i].nested) {
      EXPECT_NE(dump.out.find("NUVIQ INNERMOST"), std::string::npos);
    }
  }
}

// The bits a file's header gives its samples, and the samples' values
// read through them (Bits Stored bits ending at High Bit, signed by Pixel
// Representation).
struct read_pixels {
  uint32_t allocated = 0, stored = 0, high_bit = 0, representation = 0;
  dw_bytes bytes;
  std::vector<int32_t> values;
};

read_pixels read_back(const std::vector<uint8_t>& file) {
  read_pixels r;
  dicom_info info;
  if (dicom_parse_info(file.data(), file.size(), &info) != 0) return r;
  r.allocated = info.bits_allocated;
  r.stored = info.bits_stored;
  r.high_bit = info.has_high_bit ? info.high_bit : 99;
  r.representation = info.pixel_representation;
  r.bytes = pixel_value(file);
  const size_t step = r.allocated > 8 ? 2 : 1;
  const uint32_t mask = r.stored >= 1 && r.stored < 32 ? (1u << r.stored) - 1 : ~0u;
  for (size_t i = 0; i + step <= r.bytes.size(); i += step) {
    uint32_t v = r.bytes[i] | (step == 2 ? r.bytes[i + 1] << 8 : 0);
    if (info.has_high_bit && r.stored >= 1 && r.high_bit + 1 > r.stored && r.high_bit < 32)
      v >>= r.high_bit + 1 - r.stored;
    v &= mask;
    int32_t value = static_cast<int32_t>(v);
    if (r.representation == 1 && r.stored >= 1 && (v >> (r.stored - 1)) & 1)
      value -= static_cast<int32_t>(1u << r.stored);
    r.values.push_back(value);
  }
  return r;
}

// Streams made by the libraries' own encoders under headers whose bits
// disagree with them. Where the repair writes the file, it must hold
// dcmdjpeg's (dcmdjpls's) samples byte for byte under the same bits, and
// the values of gdcmconv --raw wherever GDCM decodes it; where it fails the
// file, naming the mismatch, the two must not agree.
// The samples dcmtk's decoder (dcmdjpeg or dcmdjpls) and gdcmconv --raw
// give a file, each with whether it read the file at all.
struct reference_reads {
  bool dcmtk_ok = false, gdcm_ok = false;
  read_pixels dcmtk, gdcm;
};

reference_reads read_by_references(const temp_dir& dir, const std::string& decoder,
                                   const std::string& input, const std::string& name) {
  reference_reads r;
  const std::string by_dcmtk = dir.file(name + "-dcmtk.dcm");
  const std::string by_gdcm = dir.file(name + "-gdcm.dcm");
  r.dcmtk_ok = run_dcmtk(dir.path, decoder, {"+te", input, by_dcmtk}).empty();
  r.gdcm_ok =
      child_run({find_program("gdcmconv"), "--raw", input, by_gdcm}, {}, dir.path).exit_code == 0;
  if (r.dcmtk_ok) r.dcmtk = read_back(read_bytes(by_dcmtk));
  if (r.gdcm_ok) r.gdcm = read_back(read_bytes(by_gdcm));
  return r;
}

TEST(RepairInterop, StreamsDisagreeingWithTheirHeaderRepairAsTheReferenceDecodersReadThem) {
  for (const char* tool : {"dcmdjpeg", "dcmdjpls", "gdcmconv"})
    if (find_program(tool).empty()) GTEST_SKIP() << tool << " not installed (dcmtk, GDCM)";
  constexpr const char* kLossless = "1.2.840.10008.1.2.4.70";
  constexpr const char* kBaseline = "1.2.840.10008.1.2.4.50";
  constexpr const char* kExtended = "1.2.840.10008.1.2.4.51";
  constexpr const char* kJls = "1.2.840.10008.1.2.4.80";
  struct mismatch {
    const char* ts;
    int precision;
    uint16_t allocated, stored, high_bit, representation;
    bool refused;
    const char* reason = nullptr;  // else the mismatch named in Chinese
  } cases[] = {
      // 8-bit streams under Bits Allocated 16.
      {kLossless, 8, 16, 16, 15, 1, false},
      {kLossless, 8, 16, 16, 15, 0, false},
      {kBaseline, 8, 16, 16, 15, 1, false},
      {kLossless, 8, 16, 12, 11, 1, false},
      {kLossless, 8, 16, 8, 7, 1, false},
      {kLossless, 8, 16, 7, 6, 0, false},
      // Precisions below Bits Stored.
      {kLossless, 12, 16, 16, 15, 1, false},
      {kExtended, 12, 16, 14, 13, 0, false},
      {kLossless, 14, 16, 16, 15, 1, false},
      {kLossless, 10, 16, 16, 15, 0, false},
      {kLossless, 7, 8, 8, 7, 0, false},
      // Streams holding more bits than stored: decoded as always.
      {kLossless, 16, 16, 12, 11, 1, false},
      {kLossless, 12, 16, 8, 7, 1, false},
      {kLossless, 8, 8, 7, 6, 1, false},
      {kJls, 16, 16, 12, 11, 1, false},
      {kJls, 8, 8, 7, 6, 1, false},
      // A narrower JPEG-LS stream in the same word keeps its header.
      {kJls, 12, 16, 16, 15, 1, false},
      // Sign bits placed apart, or no reference answer at all.
      {kLossless, 10, 16, 16, 15, 1, true},
      {kLossless, 7, 8, 8, 7, 1, true},
      {kLossless, 6, 16, 16, 15, 1, true},
      {kJls, 8, 16, 16, 15, 0, true},
      {kJls, 8, 16, 8, 7, 1, true},
      // A High Bit the stream's bits never reach: moved to their top.
      {kLossless, 8, 16, 8, 15, 1, false},
      {kBaseline, 8, 16, 8, 15, 0, false},
      {kLossless, 8, 8, 8, 15, 0, false},
      {kExtended, 12, 16, 12, 15, 0, false},
      // High Bits placed apart, or a header without Bits Stored (0 here).
      {kLossless, 8, 16, 7, 15, 0, true,
       "JPEG 帧精度 8 位与 BitsAllocated 16、BitsStored 7、HighBit 15 不匹配"},
      {kLossless, 8, 16, 7, 7, 0, true,
       "JPEG 帧精度 8 位与 BitsAllocated 16、BitsStored 7、HighBit 7 不匹配"},
      {kJls, 12, 16, 12, 15, 1, true,
       "JPEG-LS 帧精度 12 位与 BitsAllocated 16、BitsStored 12、HighBit 15 不匹配"},
      {kLossless, 8, 16, 0, 15, 1, true,
       "JPEG 帧精度 8 位与头里的位数不匹配，且缺少 BitsStored 或 HighBit"},
      // Wider than Bits Allocated 8: refused by the decoders themselves.
      {kLossless, 16, 8, 8, 7, 0, true, "jpeg: precision 16 needs BitsAllocated 16"},
      {kJls, 12, 8, 8, 7, 0, true, "jpegls: precision 12 needs BitsAllocated 16"},
  };
  temp_dir dir("narrow");
  const int w = 16, h = 12;
  int index = 0;
  for (const mismatch& c : cases) {
    const bool jls = std::string(c.ts) == kJls;
    const std::string name = std::string(jls ? "jls" : "jpeg") + std::to_string(c.precision) +
                             "-in-" + std::to_string(c.allocated) + "-" +
                             std::to_string(c.stored) + (c.representation ? "s" : "u") + "-" +
                             std::to_string(++index);
    SCOPED_TRACE(name + " (" + c.ts + ")");
    const auto samples = codec_streams::pattern(w, h, c.precision, static_cast<uint32_t>(index));
    codec_streams::jpeg_options opt;
    opt.precision = c.precision;
    opt.lossless = std::string(c.ts) == kLossless;
    const dw_bytes stream = jls ? codec_streams::make_jpegls(samples, w, h, c.precision)
                                : codec_streams::make_jpeg(samples, w, h, opt);
    ASSERT_FALSE(stream.empty());
    dw_image im;
    im.rows = h;
    im.columns = w;
    im.bits_allocated = c.allocated;
    im.bits_stored = c.stored;
    im.has_bits_stored = c.stored > 0;
    im.high_bit = c.high_bit;
    im.pixel_representation = c.representation;
    im.sop_instance = "1.2.826.0.1.3680043.2.1125.9." + std::to_string(index);
    ds_writer ds = dw_image_dataset(im);
    ds.encapsulated({stream});
    const std::string input = dir.file(name + ".dcm");
    write_bytes(input, dw_part10(c.ts, im.sop_class, im.sop_instance, ds.out));

    const reference_reads refs =
        read_by_references(dir, jls ? "dcmdjpls" : "dcmdjpeg", input, name);
    const bool dcmtk_ok = refs.dcmtk_ok, gdcm_ok = refs.gdcm_ok;
    const read_pixels& dcmtk = refs.dcmtk;
    const read_pixels& gdcm = refs.gdcm;

    const std::string zip = dir.file(name + ".zip");
    write_archive(zip, archive_kind::zip, {{name, read_bytes(input)}});
    repair_result r = run_repair(zip, dir.file(name + "-out.zip"));
    // A refused file is the job's only one: nothing is delivered.
    ASSERT_EQ(r.rc, c.refused ? -1 : 0) << r.message;
    if (c.refused) {
      EXPECT_EQ(r.report.failed, 1);
      EXPECT_TRUE(r.members.empty());
      const std::string reason =
          c.reason ? c.reason
                   : std::string(jls ? "JPEG-LS" : "JPEG") + " 帧精度 " +
                         std::to_string(c.precision) + " 位与 BitsAllocated " +
                         std::to_string(c.allocated) + "、BitsStored " + std::to_string(c.stored) +
                         " 不匹配";
      EXPECT_EQ(std::string(r.report.notes), name + "：" + reason + "\n");
      EXPECT_FALSE(dcmtk_ok && gdcm_ok && dcmtk.values == gdcm.values)
          << "both reference decoders agree";
      continue;
    }
    ASSERT_EQ(r.members.size(), 1u) << r.report.notes;
    EXPECT_EQ(r.report.failed, 0);
    const read_pixels ours = read_back(r.members[0].data);
    ASSERT_TRUE(dcmtk_ok) << "dcmtk decodes every file the repair writes";
    EXPECT_EQ(ours.allocated, dcmtk.allocated);
    EXPECT_EQ(ours.stored, dcmtk.stored);
    EXPECT_EQ(ours.high_bit, dcmtk.high_bit);
    EXPECT_EQ(ours.representation, dcmtk.representation);
    EXPECT_TRUE(ours.bytes == dcmtk.bytes) << "samples differ from dcmtk's";
    if (gdcm_ok) {
      EXPECT_EQ(ours.values, gdcm.values) << "values differ from GDCM's";
    }
  }
}

// A progressive JPEG frame under a sequential or lossless syntax: the
// reference decoders read it whole (a Huffman-coded one), and the repair
// writes their samples with a note.
TEST(RepairInterop, ProgressiveJpegUnderEverySyntaxRepairsAsTheReferenceDecodersReadIt) {
  for (const char* tool : {"dcmdjpeg", "gdcmconv"})
    if (find_program(tool).empty()) GTEST_SKIP() << tool << " not installed (dcmtk, GDCM)";
  const struct {
    const char* ts;
    int precision;
    bool arithmetic;
  } cases[] = {
      {"1.2.840.10008.1.2.4.50", 8, false}, {"1.2.840.10008.1.2.4.51", 8, false},
      {"1.2.840.10008.1.2.4.57", 8, false}, {"1.2.840.10008.1.2.4.70", 8, false},
      {"1.2.840.10008.1.2.4.51", 12, false}, {"1.2.840.10008.1.2.4.70", 12, false},
      {"1.2.840.10008.1.2.4.50", 8, true},
  };
  temp_dir dir("progressive");
  const int w = 40, h = 24;
  int index = 0;
  for (const auto& c : cases) {
    const std::string name = "prog" + std::to_string(c.precision) +
                             (c.arithmetic ? "a-" : "-") + std::to_string(++index);
    SCOPED_TRACE(name + " (" + c.ts + ")");
    const auto samples = codec_streams::pattern(w, h, c.precision, static_cast<uint32_t>(index));
    codec_streams::jpeg_options opt;
    opt.precision = c.precision;
    opt.progressive = true;
    opt.arithmetic = c.arithmetic;
    const dw_bytes stream = codec_streams::make_jpeg(samples, w, h, opt);
    ASSERT_FALSE(stream.empty());
    dw_image im;
    im.rows = h;
    im.columns = w;
    im.bits_allocated = c.precision > 8 ? 16 : 8;
    im.bits_stored = static_cast<uint16_t>(c.precision);
    im.high_bit = c.precision - 1;
    im.sop_instance = "1.2.826.0.1.3680043.2.1125.11." + std::to_string(index);
    ds_writer ds = dw_image_dataset(im);
    ds.encapsulated({stream});
    const std::string input = dir.file(name + ".dcm");
    write_bytes(input, dw_part10(c.ts, im.sop_class, im.sop_instance, ds.out));

    const reference_reads refs = read_by_references(dir, "dcmdjpeg", input, name);
    // Their IJG builds have no arithmetic decoder; it was decoded before
    // and still is.
    EXPECT_EQ(refs.dcmtk_ok, !c.arithmetic);

    const std::string zip = dir.file(name + ".zip");
    write_archive(zip, archive_kind::zip, {{name, read_bytes(input)}});
    repair_result r = run_repair(zip, dir.file(name + "-out.zip"));
    ASSERT_EQ(r.rc, 0) << r.message;
    ASSERT_EQ(r.members.size(), 1u) << r.report.notes;
    EXPECT_EQ(std::string(r.report.notes),
              name + "：JPEG 是渐进式编码，与传输语法不符，已按实际编码解码\n");
    const read_pixels ours = read_back(r.members[0].data);
    if (refs.dcmtk_ok) {
      EXPECT_TRUE(ours.bytes == refs.dcmtk.bytes) << "dcmtk";
    }
    if (refs.gdcm_ok) {
      EXPECT_EQ(ours.values, refs.gdcm.values) << "GDCM";
    }
  }
}

// Pixel data that lost bytes inside its last fragment: dcmdrle, dcmdjpeg
// and dcmdjpls refuse each file, and the repair fails it. With the trailing
// bytes encoders leave, or RLE runs past a filled plane, dcmtk decodes it
// and the repair writes dcmtk's samples. Missing only its delimiter, dcmtk
// refuses it but gdcmconv --raw decodes it, and the repair writes GDCM's.
TEST(RepairInterop, DamagedPixelDataIsRefusedAsDcmtkRefusesIt) {
  for (const char* tool : {"dcmdrle", "dcmdjpeg", "dcmdjpls", "gdcmconv"})
    if (find_program(tool).empty()) GTEST_SKIP() << tool << " not installed";
  temp_dir dir("damaged");
  enum class outcome { damaged, dcmtk, gdcm };
  struct input {
    std::string name;
    std::string decoder;
    dw_bytes file;
    outcome expected;
  };
  std::vector<input> inputs;
  for (const coded_file& c : coded_files(128)) {
    const std::string decoder = c.syntax == "1.2.840.10008.1.2.5"      ? "dcmdrle"
                                : c.syntax == "1.2.840.10008.1.2.4.80" ? "dcmdjpls"
                                                                       : "dcmdjpeg";
    inputs.push_back({c.name + "-nodelimiter", decoder,
                      dw_bytes(c.file.begin(), c.file.end() - 8), outcome::gdcm});
    for (size_t lost : {4u, 7u, 8u})
      inputs.push_back({c.name + "-" + std::to_string(lost), decoder,
                        dw_lose_in_last_fragment(c.file, c.stream.size(), lost),
                        outcome::damaged});
    if (decoder == "dcmdrle") continue;
    dw_bytes stream = c.stream;
    stream.insert(stream.end(), {0x00, 0xFF, 0x00, 0x00});
    ds_writer ds = dw_image_dataset(c.image);
    ds.encapsulated({stream});
    inputs.push_back({c.name + "-trailing", decoder,
                      dw_part10(c.syntax, c.image.sop_class, c.image.sop_instance, ds.out),
                      outcome::dcmtk});
  }
  // RLE segments of an odd plane, each followed by a pad byte.
  for (int bytes : {1, 2}) {
    dw_bytes pixels;
    inputs.push_back({"rle-padded-" + std::to_string(bytes), "dcmdrle",
                      rle_padded_file(bytes, &pixels), outcome::dcmtk});
  }
  // RLE segments with a literal run, a replicate run or 00 00 past the plane.
  for (const dw_bytes& tail : {dw_bytes{0x00, 0x2A}, dw_bytes{0xFF, 0x2A}, dw_bytes{0x00, 0x00}}) {
    dw_image image;
    image.rows = image.columns = 33;
    image.bits_stored = 12;
    image.high_bit = 11;
    const auto samples = codec_streams::pattern(33, 33, 12, tail[0] + 1u);
    ds_writer ds = dw_image_dataset(image);
    ds.encapsulated({codec_streams::make_rle(samples, 2, tail)});
    inputs.push_back({"rle-past-plane-" + std::to_string(tail[0]), "dcmdrle",
                      dw_part10("1.2.840.10008.1.2.5", image.sop_class, image.sop_instance, ds.out),
                      outcome::dcmtk});
  }

  std::vector<archive_member> members;
  for (const input& in : inputs) members.push_back({in.name, in.file});
  write_archive(dir.file("in.zip"), archive_kind::zip, members);
  repair_result r = run_repair(dir.file("in.zip"), dir.file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;

  size_t written = 0;
  for (const input& in : inputs) {
    SCOPED_TRACE(in.name);
    const std::string path = dir.file(in.name + ".dcm");
    const std::string decoded = dir.file(in.name + "-ref.dcm");
    write_bytes(path, in.file);
    const std::string refusal = run_dcmtk(dir.path, in.decoder, {"+te", path, decoded});
    if (in.expected != outcome::dcmtk) {
      EXPECT_NE(refusal, "") << "dcmtk decodes it";
      if (in.expected == outcome::damaged) continue;
      ASSERT_EQ(child_run({find_program("gdcmconv"), "--raw", path, decoded}, {}, dir.path)
                    .exit_code,
                0);
    } else {
      ASSERT_EQ(refusal, "");
    }
    ASSERT_LT(written, r.members.size());
    EXPECT_EQ(pixel_value(r.members[written].data), pixel_value(read_bytes(decoded)));
    ++written;
  }
  EXPECT_EQ(r.members.size(), written);
  EXPECT_EQ(r.report.failed, static_cast<int>(inputs.size() - written));
}

}  // namespace
