// Value checks by VR: what a share slice may copy, value by value.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "engine/dicom/dicom.h"

namespace {

struct vr_case {
  const char* vr;
  std::string value;  // bytes as stored
  bool valid;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

int32_t fits(const vr_case& c) {
  return dicom_value_fits_vr(c.vr, reinterpret_cast<const uint8_t*>(c.value.data()),
                             c.value.size());
}

TEST(DicomValueFitsVr, EachVrByItsRules) {
  const vr_case cases[] = {
      // US: exactly one 2-byte value.
      {"US", std::string("\x01\x00", 2), true},
      {"US", std::string("\x01", 1), false},
      {"US", std::string("\x01\x00\x01\x00", 4), false},
      {"US", std::string(222, '\x01'), false},
      {"US", "", false},
      // CS: upper case, digits, space, underscore; 16 per value.
      {"CS", "CT", true},
      {"CS", "ORIGINAL\\PRIMARY\\AXIAL", true},
      {"CS", "MONOCHROME2 ", true},
      {"CS", "DERIVED\\\\AXIAL", true},
      {"CS", "ISO_IR 100", true},
      {"CS", "SIXTEEN_CHARS_OK", true},
      {"CS", "SEVENTEEN_CHARS_X", false},
      {"CS", "ORIGINAL\\SEVENTEEN_CHARS_X", false},
      {"CS", "ct", false},
      {"CS", "DOE^JOHN", false},
      {"CS", std::string("CT\0", 3) + "X", false},
      {"CS", std::string(60000, 'A'), false},
      {"CS", "", true},
      // DS: decimal numbers, spaces around them allowed, 16 per value.
      {"DS", "0.5\\0.5", true},
      {"DS", " -1.5e+02 ", true},
      {"DS", "+.5", true},
      {"DS", "5.", true},
      {"DS", "1E3", true},
      {"DS", "-0.948323660000", true},
      {"DS", "1\\0\\0\\0\\1\\0", true},
      {"DS", "-0.9483236600001", true},  // 16 characters
      {"DS", "-0.94832366000012", false},  // 17
      {"DS", "1\\0\\0\\0\\1\\DOE", false},
      {"DS", "40WORD", false},
      {"DS", ".", false},
      {"DS", "1e", false},
      {"DS", "1e+", false},
      {"DS", "nan", false},
      {"DS", "inf", false},
      {"DS", "0x10", false},
      {"DS", "1\\\\2", true},  // an empty value between them
      {"DS", "\\2", true},
      {"DS", "1\\  \\2", true},
      {"DS", "1 2", false},
      {"DS", std::string("40\0", 3), true},  // a NUL pad
      {"DS", std::string("40\0\0", 4), false},
      {"DS", "", true},
      {"DS", "  ", true},
      // IS: integers within 32 bits, 12 per value.
      {"IS", "7", true},
      {"IS", " -12 ", true},
      {"IS", "+2147483647", true},
      {"IS", "-2147483648", true},
      {"IS", "2147483648", false},
      {"IS", "-2147483649", false},
      {"IS", "SMUG-INST", false},
      {"IS", "1.5", false},
      {"IS", "-", false},
      {"IS", "0000000000001", false},  // 13 characters
      // LO: 64 characters per value, no control characters but ESC.
      {"LO", "ACME", true},
      {"LO", std::string(64, 'M'), true},
      {"LO", std::string(65, 'M'), false},
      {"LO", "\xE4\xB8\x9C\xE8\xBD\xAF", true},  // two characters in UTF-8
      {"LO", repeat("\xE4\xB8\x9C", 64), true},  // 192 bytes
      {"LO", repeat("\xE4\xB8\x9C", 65), false},
      {"LO", std::string(65, '\xB6'), false},  // bytes that are no UTF-8
      {"LO", "\x1B$)A\xB6\xAB", true},
      {"LO", "ACME\nDOE", false},
      {"LO", std::string("ACME\0DOE", 8), false},
      {"LO", "ACME\\CONEBEAM", true},
      // UI: digits and dots, no empty or zero-led component, 64 at most.
      {"UI", "1.2.840.10008.5.1.4.1.1.2", true},
      {"UI", std::string("1.2.840.10008.5.1.4.1.1.2\0", 26), true},
      {"UI", "1.2.840.10008.5.1.4.1.1.2 ", true},
      {"UI", "1.2.0.3", true},
      {"UI", "0", true},
      {"UI", "1.02.3", false},
      {"UI", "1..2", false},
      {"UI", ".1.2", false},
      {"UI", "1.2.", false},
      {"UI", "1.2.840.10008.5.1.4.1.1.2.NAME.TEXT", false},
      {"UI", std::string("1.2.840.10008.5.1.4.1.1.2\0DOE^JOHN", 34), false},
      {"UI", std::string("1.2.3\0\0", 7), false},
      {"UI", "1.2\\1.3", false},
      {"UI", "  ", false},
      {"UI", "", true},
      {"UI", "1." + std::string(62, '1'), true},   // 64 characters
      {"UI", "1." + std::string(63, '1'), false},  // 65
      // VRs outside the table are never taken for valid.
      {"PN", "DOE^JOHN", false},
      {"SH", "ABC", false},
      {"OB", "", false},
  };
  for (const vr_case& c : cases) {
    std::string shown = c.value.size() > 40 ? c.value.substr(0, 40) + "..." : c.value;
    EXPECT_EQ(fits(c), c.valid ? 1 : 0) << c.vr << " [" << shown << "] (" << c.value.size()
                                         << " bytes)";
  }
}

// A DS or IS whose numbers are only too long is rewritten within the VR's
// limit: DS by the "%.*g" rule of split slices (highest precision from 12
// down that holds 16 characters), IS as its integer; what fits stays.
TEST(DicomNumberRewrite, LongNumbersFitTheirVr) {
  struct rewrite_case {
    const char* vr;
    std::string value;
    const char* written;  // nullptr: cannot be kept
  } const cases[] = {
      {"DS", "-1024.000000000000", "-1024"},
      {"DS", "-1024.000000000000 ", "-1024"},
      {"DS", "1.00000000000000000", "1"},
      {"DS", "0.48828125000000000\\0.48828125000000000", "0.48828125\\0.48828125"},
      {"DS", "-123.4567890123456789", "-123.456789012"},
      {"DS", "0.000000000000000012345", "1.2345e-17"},
      {"DS", "123456789012345678901", "1.2345678901e+20"},
      {"DS", "  -1024.5         \\2", "-1024.5\\2"},   // spaces past the limit
      {"DS", " -1.5 \\-1024.000000000000", " -1.5 \\-1024"},  // a fitting value keeps its bytes
      {"DS", "\\-1024.000000000000", "\\-1024"},
      {"DS", "-1024", "-1024"},
      {"DS", "", ""},
      {"DS", "1" + std::string(63, '0'), "1e+63"},
      {"DS", "1" + std::string(64, '0'), nullptr},  // past 64 characters
      {"DS", "1e999", "1e999"},  // it fits as it stands
      {"DS", "1.0000000000000000e9999", nullptr},
      {"DS", "-1024.000000000000WORD", nullptr},
      {"DS", "nan", nullptr},
      {"IS", "0000000000007", "7"},
      {"IS", "+00000000000000042", "42"},
      {"IS", "-0000000002147483648", "-2147483648"},
      {"IS", "00000000002147483648", nullptr},
      {"IS", "7.0000000000000", nullptr},
      {"IS", "12", "12"},
      {"LO", "-1024.000000000000", nullptr},
  };
  for (const rewrite_case& c : cases) {
    SCOPED_TRACE(std::string(c.vr) + " [" + c.value + "]");
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.value.data());
    std::string out(c.value.size(), '#');
    uint64_t length = 99;
    const int32_t rc = dicom_number_rewrite(
        c.vr, bytes, c.value.size(), reinterpret_cast<uint8_t*>(out.data()), &length);
    EXPECT_EQ(dicom_number_rewrite(c.vr, bytes, c.value.size(), nullptr, nullptr), rc);
    if (!c.written) {
      EXPECT_EQ(rc, 0);
      continue;
    }
    ASSERT_EQ(rc, 1);
    out.resize(length);
    EXPECT_EQ(out, c.written);
    EXPECT_EQ(dicom_value_fits_vr(c.vr, reinterpret_cast<const uint8_t*>(out.data()), length), 1);
  }
}

TEST(DicomValueUnpadded, DropsOneTrailingPadByte) {
  const std::string values[] = {std::string("1.2\0", 4), "CT ", "CT", std::string("1\0\0", 3),
                                ""};
  const uint64_t lengths[] = {3, 2, 2, 2, 0};
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(dicom_value_unpadded(reinterpret_cast<const uint8_t*>(values[i].data()),
                                   values[i].size()),
              lengths[i])
        << i;
  }
}

TEST(DicomValueCount, CountsTheValuesOfAStringValue) {
  const std::pair<std::string, uint32_t> cases[] = {
      {"", 0},          {" ", 0},           {"   ", 0},  {std::string(1, '\0'), 0},
      {"CT", 1},        {"CT ", 1},         {"1\\2", 2}, {"DERIVED\\\\AXIAL ", 3},
      {"\\ISO 2022 IR 87", 2},
  };
  for (const auto& [value, count] : cases) {
    EXPECT_EQ(dicom_value_count(reinterpret_cast<const uint8_t*>(value.data()), value.size()),
              count)
        << "[" << value << "]";
  }
}

}  // namespace
