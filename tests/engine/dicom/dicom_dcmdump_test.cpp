// Rewritten files read back by an independent toolkit (dcmtk's dcmdump).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/dicom/dicom.h"
#include "support/dicom_writer.h"

namespace {

// system returns 0 only when the shell finds dcmdump on PATH.
bool have_dcmdump() { return std::system("command -v dcmdump >/dev/null 2>&1") == 0; }

// Runs dcmdump on the bytes; returns its exit status and output (both streams).
int dcmdump(const std::vector<uint8_t>& bytes, const std::string& name, std::string* text) {
  // The pid and case name keep concurrent runs from sharing a file. The inner scope closes the
  // stream before dcmdump reads the file.
  std::string path = testing::TempDir() + "nuviq_dcmdump_" + std::to_string(getpid()) + "_" + name + ".dcm";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // 2>&1 merges dcmdump's messages into the captured output, so warnings can be searched for
  // below.
  std::string cmd = "dcmdump +fo -ll warn '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text->append(buf, n);
  int status = pclose(p);
  std::remove(path.c_str());
  // -1 also covers a dcmdump run that did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An undefined-length (0040,A730) with three items. "ONE" is undefined-length, "MID" is
// undefined-length and holds an undefined (0008,1115) whose item holds "DEEP", and "TWO" is
// defined-length.
dw_bytes nested_sequences(bool explicit_vr) {
  auto sh = [&](const char* t) { return dw_element(explicit_vr, 0x0008, 0x0100, "SH", dw_text(t)); };
  dw_bytes deep = dw_sequence(explicit_vr, 0x0008, 0x1115, {dw_item_undefined(sh("DEEP"))}, true);
  dw_bytes mid = sh("MID");
  mid.insert(mid.end(), deep.begin(), deep.end());
  return dw_sequence(explicit_vr, 0x0040, 0xA730,
                     {dw_item_undefined(sh("ONE")), dw_item_undefined(mid), dw_item(sh("TWO"))}, true);
}

TEST(DicomDcmdump, RewrittenFilesReadWithoutError) {
  if (!have_dcmdump()) GTEST_SKIP() << "dcmdump not installed";
  struct fixture {
    std::string name;
    dw_bytes input;
    rewrite_params params;
    bool deflated;
  };
  std::vector<fixture> cases;
  dw_image im;
  dw_bytes px = dw_native_pixels(im);
  // For each encoding, a plain image and one carrying the nested sequences.
  for (bool explicit_vr : {true, false}) {
    ds_writer w = dw_image_dataset(im, explicit_vr);
    w.pixels(px, 16);
    cases.push_back({explicit_vr ? "explicit" : "implicit",
                     dw_part10(explicit_vr ? kDwExplicitLE : kDwImplicitLE, im.sop_class, im.sop_instance, w.out),
                     {}, false});
    ds_writer n = dw_image_dataset(im, explicit_vr);
    n.raw(nested_sequences(explicit_vr)).pixels(px, 16);
    cases.push_back({explicit_vr ? "nested_explicit" : "nested_implicit",
                     dw_part10(explicit_vr ? kDwExplicitLE : kDwImplicitLE, im.sop_class, im.sop_instance, n.out),
                     {}, false});
  }
  // Replaced pixels: an 8-bit image, odd pixel count, new size.
  static dw_bytes replacement(3 * 5, 0x42);
  {
    // A 3×5 8-bit image gives 15 bytes, an odd pixel count. replacement is static, so p.pixels
    // still points at live data when the loop runs.
    dw_image small = im;
    small.bits_allocated = 8;
    small.bits_stored = 8;
    ds_writer w = dw_image_dataset(small);
    w.encapsulated({dw_bytes(40, 1)});
    rewrite_params p{};
    p.replace_pixels = 1;
    p.pixels = replacement.data();
    p.pixels_length = replacement.size();
    p.rows = 3;
    p.columns = 5;
    p.transfer_syntax = kDwExplicitLE;
    // The input is encapsulated under a compressed transfer syntax; the rewrite swaps in the
    // native replacement pixels with explicit little endian.
    cases.push_back({"replaced", dw_part10("1.2.840.10008.1.2.4.70", im.sop_class, im.sop_instance, w.out), p,
                     false});
  }
  {
    ds_writer w = dw_image_dataset(im);
    w.raw(nested_sequences(true)).pixels(px, 16);
    // The data set is raw-deflated here and must be expanded before the rewrite.
    cases.push_back({"deflated", dw_part10(kDwDeflated, im.sop_class, im.sop_instance, dw_deflate_raw(w.out)), {},
                     true});
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    char msg[192] = {0};
    dw_bytes input = c.input;
    if (c.deflated) {
      std::vector<uint8_t> expanded;
      ASSERT_EQ(dicom_expand_deflated(input.data(), input.size(), &expanded, msg, sizeof msg), 0) << msg;
      input = expanded;
    }
    std::vector<uint8_t> out;
    ASSERT_EQ(dicom_rewrite(input.data(), input.size(), &c.params, &out, msg, sizeof msg), 0) << msg;
    std::string text;
    EXPECT_EQ(dcmdump(out, c.name, &text), 0) << text;
    // The dump must carry no error or warning line and no undefined length ("u/l"), and it must
    // contain NUVIQ-FIX.
    EXPECT_EQ(text.find("E: "), std::string::npos) << text;
    EXPECT_EQ(text.find("W: "), std::string::npos) << text;
    EXPECT_NE(text.find("NUVIQ-FIX"), std::string::npos) << text;
    EXPECT_EQ(text.find("undefined length"), std::string::npos) << text;
    EXPECT_EQ(text.find("u/l"), std::string::npos) << text;
    if (c.name.rfind("nested", 0) == 0 || c.deflated) {
      EXPECT_NE(text.find("DEEP"), std::string::npos) << text;
      // The top sequence must come out with an explicit length and all three items, with the
      // deepest text still readable.
      EXPECT_NE(text.find("Sequence with explicit length #=3"), std::string::npos) << text;
    }
    if (c.name == "replaced") {
      // The replaced PixelData must be OB holding the 0x42 bytes.
      EXPECT_NE(text.find("(7fe0,0010) OB 42\\42"), std::string::npos) << text;
    }
  }
}

}  // namespace
