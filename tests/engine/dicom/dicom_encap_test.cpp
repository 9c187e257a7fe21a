// Encapsulated pixel data listing and joining.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/dicom/dicom.h"
#include "support/dicom_writer.h"

namespace {

// Keeps the file together with the info parsed from it, since the info's pixel offsets point into
// these bytes.
struct encap_file {
  dw_bytes bytes;
  dicom_info info;
};

// A Part 10 file whose PixelData value is exactly `value` (after the
// undefined-length OB header).
encap_file with_pixel_value(const dw_bytes& value) {
  ds_writer w;
  // The PixelData header has undefined length, and value follows it with nothing added, so each
  // test decides for itself whether a sequence delimiter appears.
  w.us(0x0028, 0x0010, 1).raw(dw_header(true, 0x7FE0, 0x0010, "OB", 0xFFFFFFFFu)).raw(value);
  // The meta group names a JPEG transfer syntax, so the pixel data is read as encapsulated.
  encap_file f{dw_part10("1.2.840.10008.1.2.4.70", kDwCtImageStorage, "1.2.3", w.out), {}};
  dicom_parse_info(f.bytes.data(), f.bytes.size(), &f.info);
  return f;
}

dw_bytes cat(std::initializer_list<dw_bytes> parts) {
  dw_bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Checks capacity as well as the counters, so a failed parse or a free must leave no allocation
// behind, just like a freshly made list.
bool list_zero(const dicom_fragment_list& l) {
  return l.items.empty() && l.items.capacity() == 0 && l.count == 0 &&
         l.offset_table_entries == 0 && l.delimited == 0;
}

TEST(DicomEncap, NativePixelDataIsRefused) {
  dw_image im;
  dw_bytes file = dw_image_file(im);
  dicom_info info;
  dicom_parse_info(file.data(), file.size(), &info);
  dicom_fragment_list list{};
  char text[160] = {0};
  // Native pixel data is refused with -1 and a message, and the list is not touched.
  EXPECT_EQ(dicom_parse_encapsulation(file.data(), file.size(), &info, &list, text, sizeof text),
            -1);
  EXPECT_STREQ(text, "像素数据不是封装格式");
  EXPECT_TRUE(list_zero(list));
}

TEST(DicomEncap, OneFragment) {
  ds_writer w;
  w.encapsulated({dw_bytes(1000, 7)});
  dw_bytes file = dw_part10("1.2.840.10008.1.2.4.70", kDwCtImageStorage, "1.2.3", w.out);
  dicom_info info;
  dicom_parse_info(file.data(), file.size(), &info);
  dicom_fragment_list list{};
  // A null message buffer of size 0 is accepted.
  ASSERT_EQ(dicom_parse_encapsulation(file.data(), file.size(), &info, &list, nullptr, 0), 0);
  EXPECT_EQ(list.count, 1u);
  EXPECT_EQ(list.offset_table_entries, 0u);
  // The first fragment's value starts 16 bytes into PixelData: 8 bytes for the header of the empty
  // offset-table item, then 8 for the fragment's own item header.
  EXPECT_EQ(list.items[0].value_offset, info.pixel_value_offset + 16);
  EXPECT_EQ(list.items[0].length, 1000u);
  EXPECT_EQ(list.delimited, 1);
  dicom_free_encapsulation(&list);
  // Freeing the list resets delimited along with the items.
  EXPECT_EQ(list.delimited, 0);
}

TEST(DicomEncap, OffsetTableEntries) {
  struct {
    size_t table_bytes;
    uint64_t entries;
  } const cases[] = {{0, 0}, {4, 1}, {6, 1}, {12, 3}};
  for (const auto& c : cases) {
    encap_file f = with_pixel_value(cat({dw_item(dw_bytes(c.table_bytes, 0)),
                                         dw_item(dw_bytes(4, 1)), dw_sequence_delimiter()}));
    dicom_fragment_list list{};
    ASSERT_EQ(dicom_parse_encapsulation(f.bytes.data(), f.bytes.size(), &f.info, &list, nullptr, 0),
              0);
    EXPECT_EQ(list.offset_table_entries, c.entries);
    dicom_free_encapsulation(&list);
  }
}

// Listed, and marked: the callers fail the slice, as its last item may
// have swallowed the delimiter (the 4 bytes after it are then no item).
TEST(DicomEncap, RunReachingTheEndWithoutDelimiter) {
  // An empty table item followed by fragments of 3 and 5 bytes, with no delimiter. The tail is
  // either nothing or 4 zero bytes, which are too few for an 8-byte item header.
  const dw_bytes run = cat({dw_item({}), dw_item(dw_bytes(3, 1)), dw_item(dw_bytes(5, 2))});
  for (const dw_bytes& tail : {dw_bytes{}, dw_bytes{0, 0, 0, 0}}) {
    encap_file f = with_pixel_value(cat({run, tail}));
    dicom_fragment_list list{};
    ASSERT_EQ(
        dicom_parse_encapsulation(f.bytes.data(), f.bytes.size(), &f.info, &list, nullptr, 0), 0);
    ASSERT_EQ(list.count, 2u);
    // Only the two fragments are listed, not the table, and the last one must end exactly where
    // the tail begins.
    EXPECT_EQ(list.items[1].value_offset + list.items[1].length, f.bytes.size() - tail.size());
    EXPECT_EQ(list.delimited, 0);
    dicom_free_encapsulation(&list);
  }
}

TEST(DicomEncap, Faults) {
  const dw_bytes table = dw_item({});
  struct {
    const char* name;
    dw_bytes value;
    const char* text;
  } const cases[] = {
      {"nothing", {}, "封装数据里没有碎片"},
      {"table then delimiter", cat({table, dw_sequence_delimiter()}), "封装数据里没有碎片"},
      {"only a table", table, "封装数据里没有碎片"},
      {"delimiter first", dw_sequence_delimiter(), "封装数据里没有碎片"},
      {"non-item first", dw_element(true, 0x0008, 0x0016, "UI", dw_uid("1.2")),
       "封装数据里出现非 Item 标签"},
      {"unknown first", dw_item_delimiter(), "封装数据里出现未知 Item 类型"},
      {"table undefined", dw_header(true, 0xFFFE, 0xE000, nullptr, 0xFFFFFFFFu), "Item 长度非法"},
      {"table past end", dw_header(true, 0xFFFE, 0xE000, nullptr, 40), "Item 长度非法"},
      {"fragment past end", cat({table, dw_header(true, 0xFFFE, 0xE000, nullptr, 40)}),
       "Item 长度非法"},
      {"fragment undefined",
       cat({table, dw_header(true, 0xFFFE, 0xE000, nullptr, 0xFFFFFFFFu), dw_bytes(8, 0)}),
       "Item 长度非法"},
      {"item delimiter among fragments", cat({table, dw_item({1, 2}), dw_item_delimiter()}),
       "封装数据里出现未知 Item 类型"},
      {"element among fragments",
       cat({table, dw_item({1, 2}), dw_element(true, 0x0008, 0x0016, "UI", dw_uid("1.2"))}),
       "封装数据里出现非 Item 标签"},
  };
  // Every value follows a valid undefined-length header, so each fault comes from the fragment
  // walk. The walk must return -1 with the exact text and leave the list as freshly made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    encap_file f = with_pixel_value(c.value);
    ASSERT_EQ(f.info.pixel_undefined_length, 1);
    dicom_fragment_list list{};
    char text[160] = {0};
    EXPECT_EQ(dicom_parse_encapsulation(f.bytes.data(), f.bytes.size(), &f.info, &list, text,
                                        sizeof text),
              -1);
    EXPECT_STREQ(text, c.text);
    EXPECT_TRUE(list_zero(list));
  }
}

TEST(DicomEncap, ManyFragmentsGrowByDoubling) {
  std::vector<dw_bytes> frags;
  for (int i = 0; i < 200; ++i) frags.push_back(dw_bytes(2, static_cast<uint8_t>(i)));
  ds_writer w;
  w.encapsulated(frags);
  dw_bytes file = dw_part10("1.2.840.10008.1.2.5", kDwCtImageStorage, "1.2.3", w.out);
  dicom_info info;
  dicom_parse_info(file.data(), file.size(), &info);
  dicom_fragment_list list{};
  ASSERT_EQ(dicom_parse_encapsulation(file.data(), file.size(), &info, &list, nullptr, 0), 0);
  ASSERT_EQ(list.count, 200u);
  // 200 fragments leave a capacity of 256, the power of two above 200, as the list grows by
  // doubling.
  EXPECT_EQ(list.items.capacity(), 256u);
  // Each fragment's first byte is its index, so this also checks that the list keeps file order.
  for (size_t i = 0; i < 200; ++i) EXPECT_EQ(file[list.items[i].value_offset], i);
  dicom_free_encapsulation(&list);
  EXPECT_TRUE(list_zero(list));
  // A second free and a free of null must both do nothing.
  dicom_free_encapsulation(&list);
  dicom_free_encapsulation(nullptr);
}

TEST(DicomEncap, FrameBytesJoinsInOrder) {
  dw_bytes a(10, 0xA1), c(7, 0xC3);
  ds_writer w;
  w.encapsulated({a, {}, c});
  dw_bytes file = dw_part10("1.2.840.10008.1.2.5", kDwCtImageStorage, "1.2.3", w.out);
  dicom_info info;
  dicom_parse_info(file.data(), file.size(), &info);
  dicom_fragment_list list{};
  ASSERT_EQ(dicom_parse_encapsulation(file.data(), file.size(), &info, &list, nullptr, 0), 0);
  ASSERT_EQ(list.count, 3u);
  // joined starts with two stray bytes, which must be replaced, not appended to. The empty middle
  // fragment adds nothing to the result.
  std::vector<uint8_t> joined = {9, 9};
  ASSERT_EQ(dicom_frame_bytes(file.data(), &list, &joined), 0);
  dw_bytes want(a.size() + c.size());
  std::copy(c.begin(), c.end(), std::copy(a.begin(), a.end(), want.begin()));
  EXPECT_EQ(joined, want);
  EXPECT_EQ(list.count, 3u);
  dicom_free_encapsulation(&list);

  dicom_fragment_list empty{};
  // A hand-built list holding one zero-length fragment gives an empty result and still clears the
  // bytes left in joined.
  empty.items.push_back({0, 0});
  empty.count = 1;
  ASSERT_EQ(dicom_frame_bytes(file.data(), &empty, &joined), 0);
  EXPECT_TRUE(joined.empty());
}

}  // namespace
