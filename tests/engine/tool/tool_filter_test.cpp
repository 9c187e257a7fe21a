// The junk-name filter and the DICOM sniff.
#include <gtest/gtest.h>

#include <vector>

#include "engine/tool/tool.h"

// Each row pairs a member name with the expected result of is_junk_name, 1 for names the filter
// drops and 0 for names it keeps.
TEST(IsJunkName, Table) {
  struct {
    const char* name;
    int junk;
  } const cases[] = {
      {"__MACOSX/scan/IM0001", 1},
      {"study/__macosx/IM0001", 1},
      {"scan/._IM0001", 1},
      {"._IM0001", 1},
      {".DS_Store", 1},
      {"a/.ds_store", 1},
      {"Report.PDF", 1},
      {"x.cab", 1},
      {"disc.ISO", 1},
      {"data/", 1},
      {"", 1},
      {".txt", 1},  // exactly as long as the suffix
      {"viewer/app.Manifest", 1},
      {"setup.yfim", 1},
      {"IM0001.DCM", 0},
      {"readme", 0},
      {"study.zip", 0},
      {"scan/IM.0001", 0},
      {"a._b", 0},
      {"ds_store", 0},
      {"x.txt.dcm", 0},
      {"\xC3\x89.TXT", 1},    // suffix folds, the rest is not compared
      {"IM\xEF\xBC\x8E""db", 0},  // full-width dot is not "."
  };
  // On a mismatch the quoted name is printed, so an empty or odd name stays visible in the failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(is_junk_name(c.name), c.junk) << "'" << c.name << "'";
}

TEST(LooksLikeDicom, Table) {
  // Builds n filler bytes of 0x41 and sets only the first two, so the first two bytes alone drive
  // the leading-bytes test; the guards keep sizes 0 and 1 in range.
  auto bytes = [](size_t n, uint8_t b0, uint8_t b1) {
    std::vector<uint8_t> v(n, 0x41);
    if (n > 0) v[0] = b0;
    if (n > 1) v[1] = b1;
    return v;
  };
  // Puts "DICM" at offsets 128–131 behind a 20 00 start, which fails the leading-bytes test by
  // itself, so a true result can only come from the magic; n must be at least 132.
  auto with_dicm = [&](size_t n) {
    std::vector<uint8_t> v = bytes(n, 0x20, 0x00);
    v[128] = 'D';
    v[129] = 'I';
    v[130] = 'C';
    v[131] = 'M';
    return v;
  };
  struct {
    const char* what;
    std::vector<uint8_t> data;
    bool dicom;
  } const cases[] = {
      {"100 bytes beginning 08 00", bytes(100, 0x08, 0x00), true},
      {"7 bytes beginning 08 00", bytes(7, 0x08, 0x00), false},
      {"8 bytes beginning 08 00", bytes(8, 0x08, 0x00), true},
      {"200 bytes with DICM", with_dicm(200), true},
      {"exactly 132 bytes with DICM", with_dicm(132), true},
      {"200 bytes beginning 10 00", bytes(200, 0x10, 0x00), true},
      {"200 bytes beginning 20 00", bytes(200, 0x20, 0x00), false},
      {"group 0002", bytes(50, 0x02, 0x00), true},
      {"group 0028", bytes(50, 0x28, 0x00), true},
      {"big-endian group 0008", bytes(50, 0x00, 0x08), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(looks_like_dicom(c.data.data(), c.data.size()), c.dicom) << c.what;
  // 131 bytes cannot hold the magic; the group test decides.
  std::vector<uint8_t> short_magic = with_dicm(132);
  // Dropping the last byte leaves 131 bytes, which end at "DIC".
  short_magic.pop_back();
  EXPECT_FALSE(looks_like_dicom(short_magic.data(), short_magic.size()));
}
