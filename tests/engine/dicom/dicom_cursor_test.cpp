// Element cursor and the undefined-length walkers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dicom/dicom.h"
#include "support/dicom_writer.h"

namespace {

// Tag (0040,A730), used for every sequence these tests build.
constexpr uint16_t kSeqGroup = 0x0040;
constexpr uint16_t kSeqElement = 0xA730;

dw_bytes cat(std::initializer_list<dw_bytes> parts) {
  dw_bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A top-level undefined-length sequence nesting `levels` sequence levels,
// each holding one undefined-length item; the last level holds an item only
// when last_has_item.
dw_bytes nested(int levels, bool last_has_item, bool explicit_vr = true) {
  // Built innermost first: the deepest sequence is made, then each loop pass wraps it in one
  // undefined-length item inside a new undefined-length sequence. For example, levels 3 gives
  // sequence, item, sequence, item, sequence, plus a final item only when last_has_item.
  dw_bytes inner = dw_sequence(explicit_vr, kSeqGroup, kSeqElement,
                               last_has_item ? std::vector<dw_bytes>{dw_item_undefined({})}
                                             : std::vector<dw_bytes>{},
                               true);
  for (int k = levels - 1; k >= 1; --k)
    inner = dw_sequence(explicit_vr, kSeqGroup, kSeqElement, {dw_item_undefined(inner)}, true);
  return inner;
}

// Collects every element and leaves the last return of dicom_next_element in *last; the tests
// below expect 0 for a clean end and -1 for a failure.
std::vector<dicom_element> walk_all(const dw_bytes& file, int32_t* last) {
  dicom_cursor c;
  dicom_cursor_begin(&c, file.data(), file.size());
  std::vector<dicom_element> out;
  dicom_element e;
  while ((*last = dicom_next_element(&c, &e)) == 1) out.push_back(e);
  return out;
}

// 128-byte preamble, "DICM", then only 4 bytes, too few for an 8-byte element header. The cursor
// starts at 132 and reports the end, again on a repeated call.
TEST(DicomCursor, ShortBufferWithDicmEndsAtOnce) {
  dw_bytes b(136, 0);
  std::memcpy(b.data() + 128, "DICM", 4);
  dicom_cursor c;
  dicom_cursor_begin(&c, b.data(), b.size());
  EXPECT_EQ(c.pos, 132u);
  dicom_element e;
  EXPECT_EQ(dicom_next_element(&c, &e), 0);
  EXPECT_EQ(dicom_next_element(&c, &e), 0);
}

// Without "DICM" at byte 128 the data set starts at byte 0, and real VR letters in the first
// element mark it explicit.
TEST(DicomCursor, BareDataSetStartsAtZero) {
  ds_writer w;
  w.text(0x0008, 0x0005, "CS", "ISO_IR 100");
  dicom_cursor c;
  dicom_cursor_begin(&c, w.out.data(), w.out.size());
  EXPECT_EQ(c.pos, 0u);
  EXPECT_EQ(c.explicit_vr, 1);
}

// The meta group is always read explicit. The implicit transfer syntax switches only the data set,
// whose elements have no VR and an 8-byte header (4-byte tag, 4-byte length).
TEST(DicomCursor, ImplicitFileReadsMetaExplicitAndDataSetImplicit) {
  ds_writer w(false);
  w.us(0x0028, 0x0010, 4).text(0x0010, 0x0010, "PN", "DOE^J");
  dw_bytes file = dw_part10(kDwImplicitLE, kDwCtImageStorage, "1.2.3", w.out);
  int32_t last = 0;
  auto els = walk_all(file, &last);
  EXPECT_EQ(last, 0);
  ASSERT_EQ(els.size(), 8u);  // 6 meta + 2
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(els[i].group, 0x0002);
    EXPECT_NE(els[i].vr[0], '\0');
  }
  EXPECT_STREQ(els[5].vr, "UI");  // (0002,0012) after (0002,0010), still explicit
  for (size_t i = 6; i < 8; ++i) {
    EXPECT_EQ(els[i].vr[0], '\0');
    EXPECT_EQ(els[i].header_length, 8u);
  }
  EXPECT_EQ(els[6].group, 0x0028);
  EXPECT_EQ(els[6].length, 2u);
  EXPECT_EQ(els[7].element, 0x0010);
  EXPECT_EQ(els[7].end, file.size());
}

// OB, OD, OF, OL, OV, OW, SQ, SV, UC, UN, UR, UT and UV take a 12-byte header (tag, VR, 2 reserved
// bytes, 4-byte length); other VRs take 8. Lowercase "ob" and digits "12" fall in the 8-byte
// group. For "UN" at offset at, the value starts at at + 12 and ends at at + 16.
TEST(DicomCursor, ExplicitHeaderLengthsFollowTheVr) {
  struct {
    const char* vr;
    uint64_t header;
  } const cases[] = {{"OB", 12}, {"OD", 12}, {"OF", 12}, {"OL", 12}, {"OV", 12},
                     {"OW", 12}, {"SQ", 12}, {"SV", 12}, {"UC", 12}, {"UN", 12},
                     {"UR", 12}, {"UT", 12}, {"UV", 12}, {"CS", 8},  {"US", 8},
                     {"DS", 8},  {"UI", 8},  {"ob", 8},  {"12", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vr);
    // A first element with real VR letters marks the bare data set explicit.
    ds_writer w;
    w.text(0x0008, 0x0005, "CS", "ISO_IR 100");
    const uint64_t at = w.out.size();
    w.element(0x0009, 0x1000, c.vr, dw_bytes(4, 'x')).us(0x0028, 0x0010, 7);
    int32_t last = 0;
    auto els = walk_all(w.out, &last);
    EXPECT_EQ(last, 0);
    ASSERT_EQ(els.size(), 3u);
    EXPECT_EQ(std::string(els[1].vr), c.vr);
    EXPECT_EQ(els[1].header_length, c.header);
    EXPECT_EQ(els[1].length, 4u);
    EXPECT_EQ(els[1].value_offset, at + c.header);
    EXPECT_EQ(els[1].end, at + c.header + 4);
    EXPECT_EQ(els[2].offset, at + c.header + 4);
  }
}

// An undefined-length sequence comes back as one element ending after its delimiter, with the
// nested undefined sequences skipped inside it, so the next element is (0028,0010).
TEST(DicomCursor, UndefinedSequenceIsOneElement) {
  dw_bytes inner = dw_sequence(true, 0x0008, 0x1115, {dw_item_undefined({})}, true);
  dw_bytes seq = dw_sequence(true, kSeqGroup, kSeqElement,
                             {dw_item_undefined(inner), dw_item_undefined(inner)}, true);
  ds_writer w;
  w.raw(seq).us(0x0028, 0x0010, 2);
  int32_t last = 0;
  auto els = walk_all(w.out, &last);
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(els[0].length, kDicomUndefinedLength);
  EXPECT_EQ(els[0].end, seq.size());
  EXPECT_EQ(els[1].group, 0x0028);
}

// 12-byte SQ header plus 16 value bytes gives end 28; the 0xAB bytes are never parsed.
TEST(DicomCursor, DefinedSequenceIsNotLookedInto) {
  // Garbage inside a defined-length SQ does not matter to the cursor.
  dw_bytes body(16, 0xAB);
  ds_writer w;
  w.element(kSeqGroup, kSeqElement, "SQ", body).us(0x0028, 0x0010, 2);
  int32_t last = 0;
  auto els = walk_all(w.out, &last);
  EXPECT_EQ(last, 0);
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(els[0].length, 16u);
  EXPECT_EQ(els[0].end, 28u);
}

// The second header claims 40 bytes past the end. The call fails without moving pos, and a
// repeated call fails the same way.
TEST(DicomCursor, ValuePastTheEndFailsAndStays) {
  ds_writer w;
  w.us(0x0028, 0x0010, 2).raw(dw_header(true, 0x0028, 0x0011, "US", 40));
  dicom_cursor c;
  dicom_cursor_begin(&c, w.out.data(), w.out.size());
  dicom_element e;
  EXPECT_EQ(dicom_next_element(&c, &e), 1);
  uint64_t pos = c.pos;
  EXPECT_EQ(dicom_next_element(&c, &e), -1);
  EXPECT_EQ(c.pos, pos);
  EXPECT_EQ(dicom_next_element(&c, &e), -1);
}

// Tag (0009,1000), VR OB, 2 reserved bytes, then only 2 of the 4 length bytes.
TEST(DicomCursor, LongVrHeaderCutOffFails) {
  ds_writer w;
  w.raw({0x09, 0x00, 0x00, 0x10, 'O', 'B', 0, 0, 4, 0});  // 10 bytes of a 12-byte header
  int32_t last = 0;
  walk_all(w.out, &last);
  EXPECT_EQ(last, -1);
}

TEST(DicomCursor, ItemClosedBySequenceDelimiterEndsThere) {
  // Item content, then (FFFE,E0DD) closing the item, then the sequence's own.
  dw_bytes item = cat({dw_header(true, 0xFFFE, 0xE000, nullptr, 0xFFFFFFFFu),
                       dw_element(true, 0x0008, 0x0100, "SH", dw_text("AB")),
                       dw_sequence_delimiter()});
  dw_bytes seq = cat({dw_header(true, kSeqGroup, kSeqElement, "SQ", 0xFFFFFFFFu), item,
                      dw_sequence_delimiter()});
  ds_writer w;
  w.raw(seq).us(0x0028, 0x0010, 2);
  int32_t last = 0;
  auto els = walk_all(w.out, &last);
  ASSERT_EQ(els.size(), 2u);
  // The element must end after the second delimiter, so the first is taken as the item's end, not
  // the sequence's.
  EXPECT_EQ(els[0].end, seq.size());
}

// 32 levels of nested sequences, each with an item, are read whole (dcmtk
// and GDCM read far deeper); a 33rd level is read only while it is empty.
TEST(DicomCursor, NestingLimit) {
  {
    dw_bytes seq = nested(32, true);
    int32_t last = 0;
    auto els = walk_all(seq, &last);
    EXPECT_EQ(last, 0);
    ASSERT_EQ(els.size(), 1u);
    EXPECT_EQ(els[0].end, seq.size());
  }
  {
    // The 33rd sequence is empty, so no item is read at that depth and the walk succeeds.
    dw_bytes seq = nested(33, false);
    int32_t last = 0;
    auto els = walk_all(seq, &last);
    EXPECT_EQ(last, 0);
    ASSERT_EQ(els.size(), 1u);
  }
  {
    dw_bytes seq = nested(33, true);
    int32_t last = 0;
    walk_all(seq, &last);
    EXPECT_EQ(last, -1);
    char text[128] = {0};
    // Offset 12 is just past the top sequence's 12-byte explicit SQ header, where its value
    // starts; the call starts at depth 0. A return of 0 marks failure, and the reason is written
    // to text.
    EXPECT_EQ(dicom_skip_undefined(seq.data(), seq.size(), 12, 1, 0, text, sizeof text), 0u);
    EXPECT_STREQ(text, "Item 嵌套超过 32 层");
  }
}

// (FFFE,E0DD) at top level closes nothing, so it is returned as an ordinary 8-byte element with no
// VR and walking goes on.
TEST(DicomCursor, StraySequenceDelimiterIsAnElement) {
  ds_writer w;
  w.raw(dw_sequence_delimiter()).us(0x0028, 0x0010, 2);
  int32_t last = 0;
  auto els = walk_all(w.out, &last);
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(els[0].group, 0xFFFE);
  EXPECT_EQ(els[0].element, 0xE0DD);
  EXPECT_EQ(els[0].vr[0], '\0');
  EXPECT_EQ(els[0].end, 8u);
}

TEST(DicomCursor, DefinedTransferSyntaxSwitchesEncoding) {
  // A padded implicit UID in the meta group switches the data set to implicit.
  dw_bytes meta = dw_meta(kDwImplicitLE, kDwCtImageStorage, "1.2.3");
  ds_writer w(false);
  w.ul(0x0018, 0x0050, 0x01020304);
  dw_bytes file = cat({meta, w.out});
  int32_t last = 0;
  auto els = walk_all(file, &last);
  ASSERT_FALSE(els.empty());
  EXPECT_EQ(els.back().group, 0x0018);
  EXPECT_EQ(els.back().length, 4u);
  // The element after the meta group must get the 8-byte implicit header.
  EXPECT_EQ(els.back().header_length, 8u);
}

// A real image file with a 3-level nested sequence inserted at byte 332 is cut at every length. No
// element may end past the prefix, and the 10000-element guard makes a cursor that never advances
// fail instead of hang.
TEST(DicomCursor, EveryPrefixEndsCleanly) {
  dw_image im;
  dw_bytes file = dw_image_file(im);
  dw_bytes seq = nested(3, true);
  file.insert(file.begin() + 132 + 200, seq.begin(), seq.end());  // anywhere: we only
  for (size_t n = 0; n <= file.size(); ++n) {                     // need no crash
    dw_bytes prefix(file.begin(), file.begin() + n);
    dicom_cursor c;
    dicom_cursor_begin(&c, prefix.data(), prefix.size());
    dicom_element e;
    int guard = 0;
    int32_t r;
    while ((r = dicom_next_element(&c, &e)) == 1) {
      ASSERT_LE(e.end, prefix.size());
      ASSERT_LT(++guard, 10000);
    }
  }
}

// Every text of the two walkers, each from a small item list.
TEST(DicomSkip, FaultTexts) {
  // An undefined-length item header (FFFE,E000) with length 0xFFFFFFFF and no VR.
  const dw_bytes item_start = dw_header(true, 0xFFFE, 0xE000, nullptr, 0xFFFFFFFFu);
  struct {
    const char* name;
    dw_bytes value;
    bool explicit_vr;
    const char* text;
  } const cases[] = {
      {"no delimiter", dw_item({}), true, "序列没有结束符"},
      {"non-item", cat({dw_element(true, 0x0008, 0x0016, "UI", dw_uid("1.2"))}), true,
       "序列里出现非 Item 元素"},
      {"item delimiter in sequence", dw_item_delimiter(), true, "序列里出现非 Item 元素"},
      {"item past end", dw_header(true, 0xFFFE, 0xE000, nullptr, 100), true,
       "Item 长度超出文件尾部"},
      {"item without end", cat({item_start, dw_element(true, 0x0008, 0x0100, "SH", dw_text("AB"))}),
       true, "Item 没有结束符"},
      {"nested item past end", cat({item_start, dw_header(true, 0xFFFE, 0xE000, nullptr, 64)}), true,
       "嵌套 Item 长度越界"},
      {"unknown FFFE", cat({item_start, dw_header(true, 0xFFFE, 0xE001, nullptr, 0)}), true,
       "Item 里出现未知 FFFE 元素"},
      {"long header cut", cat({item_start, dw_bytes{0x09, 0x00, 0x10, 0x00, 'O', 'B', 0, 0}}), true,
       "元素头不完整"},
      {"value past end", cat({item_start, dw_header(true, 0x0008, 0x0100, "SH", 30)}), true,
       "元素长度超出文件尾部"},
      {"implicit value past end", cat({item_start, dw_header(false, 0x0008, 0x0100, nullptr, 30)}),
       false, "元素长度超出文件尾部"},
      {"inner sequence unclosed",
       cat({item_start, dw_header(true, kSeqGroup, kSeqElement, "SQ", 0xFFFFFFFFu)}), true,
       "序列没有结束符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char text[128];
    // The 'z' fill plus the terminator means an unwritten text fails the string compare. Each
    // value is walked as a sequence value from offset 0 at depth 0, and 0 is the failure return.
    std::memset(text, 'z', sizeof text);
    text[127] = 0;
    EXPECT_EQ(dicom_skip_undefined(c.value.data(), c.value.size(), 0, c.explicit_vr, 0, text,
                                   sizeof text),
              0u);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(DicomSkip, DepthAboveLimitFailsAtOnce) {
  dw_bytes d = dw_sequence_delimiter();
  char text[64] = {0};
  // Depth 64 is still accepted and returns 8, the delimiter's length; 65 fails before anything is
  // read.
  EXPECT_EQ(skip_sequence(d.data(), d.size(), 0, 1, 65, text, sizeof text), 0u);
  EXPECT_STREQ(text, "序列嵌套超过 32 层");
  EXPECT_EQ(skip_sequence(d.data(), d.size(), 0, 1, 64, text, sizeof text), 8u);
  EXPECT_EQ(skip_item(d.data(), d.size(), 0, 1, 65, text, sizeof text), 0u);
  EXPECT_STREQ(text, "Item 嵌套超过 32 层");
}

TEST(DicomSkip, TextIsCutAndWrittenOnlyWithRoom) {
  dw_bytes v = dw_item({});
  char text[8];
  std::memset(text, 'q', sizeof text);
  // Capacity 0 leaves the buffer untouched, and a null text with room is tolerated. With capacity
  // 4, the text is cut to 3 bytes, exactly its first 3-byte character, plus the terminator.
  EXPECT_EQ(skip_sequence(v.data(), v.size(), 0, 1, 0, text, 0), 0u);
  EXPECT_EQ(text[0], 'q');
  EXPECT_EQ(skip_sequence(v.data(), v.size(), 0, 1, 0, nullptr, 64), 0u);
  EXPECT_EQ(skip_sequence(v.data(), v.size(), 0, 1, 0, text, 4), 0u);
  EXPECT_EQ(std::strlen(text), 3u);
  // Success writes nothing.
  dw_bytes ok = cat({dw_item({}), dw_sequence_delimiter()});
  std::memset(text, 'q', sizeof text);
  // 16 bytes is an empty 8-byte item header plus the 8-byte delimiter, and text keeps its 'q'
  // fill.
  EXPECT_EQ(skip_sequence(ok.data(), ok.size(), 0, 1, 0, text, sizeof text), 16u);
  EXPECT_EQ(text[0], 'q');
}

}  // namespace
