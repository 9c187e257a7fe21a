// Tiny DICOM writer for test fixtures.
#include "support/dicom_writer.h"

#include "support/file_bytes.h"

#include <zlib.h>

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Picks between the 12-byte explicit-VR header (two zero reserved bytes and a 32-bit length) and
// the 8-byte one with a 16-bit length. Only the first two letters of vr are compared, and a null
// vr counts as short.
bool is_long_vr(const char* vr) {
  static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                      "SV", "UC", "UN", "UR", "UT", "UV"};
  if (!vr) return false;
  for (const char* l : kLong)
    if (vr[0] == l[0] && vr[1] == l[1]) return true;
  return false;
}

// Little endian, low byte first: 0x1234 becomes 34 12.
void put16(dw_bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// The same order over four bytes: 0x00000010 becomes 10 00 00 00.
void put32(dw_bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void append(dw_bytes& b, const dw_bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// "%g", with a point whatever the process locale.
std::string ds_text(double v) {
  char buf[32];
  // Six significant digits in general form give the output of %g without consulting the locale:
  // 0.5 gives "0.5" and 1.0 gives "1". The text ends at r.ptr and has no terminating NUL.
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  return std::string(buf, r.ptr);
}

}  // namespace

dw_bytes dw_header(bool explicit_vr, uint16_t group, uint16_t element, const char* vr,
                   uint32_t length) {
  dw_bytes b;
  put16(b, group);
  put16(b, element);
  // Items and delimiters (group FFFE), and every implicit-VR element outside group 0002, get the
  // tag plus a 4-byte length. Group 0002 falls through to explicit VR even when explicit_vr is
  // false.
  if (group == 0xFFFE || (!explicit_vr && group != 0x0002)) {
    put32(b, length);
    return b;
  }
  // A null vr writes the letters UN.
  b.push_back(static_cast<uint8_t>(vr ? vr[0] : 'U'));
  b.push_back(static_cast<uint8_t>(vr ? vr[1] : 'N'));
  if (is_long_vr(vr)) {
    put16(b, 0);
    put32(b, length);
  } else {
    // Only the low 16 bits survive, so a 70000-byte value is written with length 4464 (70000 -
    // 65536).
    put16(b, static_cast<uint16_t>(length));
  }
  return b;
}

dw_bytes dw_element(bool explicit_vr, uint16_t group, uint16_t element, const char* vr,
                    const dw_bytes& value) {
  // No padding is added, so a value of odd size gives an odd length.
  dw_bytes b = dw_header(explicit_vr, group, element, vr, static_cast<uint32_t>(value.size()));
  append(b, value);
  return b;
}

dw_bytes dw_text(const std::string& s, char pad) {
  dw_bytes b(s.begin(), s.end());
  // Only an odd-length string gains a pad byte: "CT1" becomes "CT1 " with the default pad, and
  // "AB" stays two bytes.
  if (b.size() % 2) b.push_back(static_cast<uint8_t>(pad));
  return b;
}
dw_bytes dw_uid(const std::string& uid) { return dw_text(uid, '\0'); }
dw_bytes dw_u16(uint16_t v) {
  dw_bytes b;
  put16(b, v);
  return b;
}
dw_bytes dw_u32(uint32_t v) {
  dw_bytes b;
  put32(b, v);
  return b;
}

dw_bytes dw_item(const dw_bytes& dataset) {
  // The explicit_vr argument has no effect here, because group FFFE always takes the 8-byte form
  // with a 32-bit length.
  dw_bytes b = dw_header(true, 0xFFFE, 0xE000, nullptr, static_cast<uint32_t>(dataset.size()));
  append(b, dataset);
  return b;
}
dw_bytes dw_item_undefined(const dw_bytes& dataset) {
  // A length of FFFFFFFFh marks the item as undefined length, so it ends at the (FFFE,E00D)
  // appended after the data set.
  dw_bytes b = dw_header(true, 0xFFFE, 0xE000, nullptr, 0xFFFFFFFFu);
  append(b, dataset);
  append(b, dw_item_delimiter());
  return b;
}
dw_bytes dw_item_delimiter() { return dw_header(true, 0xFFFE, 0xE00D, nullptr, 0); }
dw_bytes dw_sequence_delimiter() { return dw_header(true, 0xFFFE, 0xE0DD, nullptr, 0); }

dw_bytes dw_sequence(bool explicit_vr, uint16_t group, uint16_t element,
                     const std::vector<dw_bytes>& items, bool undefined) {
  dw_bytes body;
  // Items are concatenated as given, so each must already carry its own item header.
  for (const auto& it : items) append(body, it);
  if (undefined) {
    dw_bytes b = dw_header(explicit_vr, group, element, "SQ", 0xFFFFFFFFu);
    append(b, body);
    append(b, dw_sequence_delimiter());
    return b;
  }
  // The defined length is the byte total of all encoded items, their headers included.
  dw_bytes b = dw_header(explicit_vr, group, element, "SQ", static_cast<uint32_t>(body.size()));
  append(b, body);
  return b;
}

dw_bytes dw_undefined(bool explicit_vr, uint16_t group, uint16_t element, const char* vr,
                      const std::vector<dw_bytes>& items) {
  // The items follow the header directly and only the sequence delimiter closes them; no item
  // delimiter is added here.
  dw_bytes b = dw_header(explicit_vr, group, element, vr, 0xFFFFFFFFu);
  for (const auto& it : items) append(b, it);
  append(b, dw_sequence_delimiter());
  return b;
}

dw_bytes dw_encapsulated(bool explicit_vr, const std::vector<dw_bytes>& fragments,
                         const std::vector<uint32_t>& offset_table, bool delimiter) {
  // OB is a long VR, so explicit VR gets the 12-byte header holding FFFFFFFFh, and implicit VR
  // gets the 8-byte one.
  dw_bytes b = dw_header(explicit_vr, 0x7FE0, 0x0010, "OB", 0xFFFFFFFFu);
  dw_bytes table;
  for (uint32_t o : offset_table) put32(table, o);
  // The offset table item always comes first, even with no entries: then it is an 8-byte item of
  // length 0. Each entry takes four little-endian bytes.
  append(b, dw_item(table));
  for (const auto& f : fragments) append(b, dw_item(f));
  if (delimiter) append(b, dw_sequence_delimiter());
  return b;
}

namespace {

// The 128 zero bytes and "DICM" that open a DICOM file.
dw_bytes preamble() {
  // 132 zero bytes, then "DICM" overwrites bytes 128 to 131.
  dw_bytes b(132, 0);
  std::memcpy(b.data() + 128, "DICM", 4);
  return b;
}

}  // namespace

dw_bytes dw_meta(const std::string& transfer_syntax, const std::string& sop_class,
                 const std::string& sop_instance) {
  dw_bytes group;
  append(group, dw_element(true, 0x0002, 0x0001, "OB", dw_bytes{0x00, 0x01}));
  append(group, dw_element(true, 0x0002, 0x0002, "UI", dw_uid(sop_class)));
  append(group, dw_element(true, 0x0002, 0x0003, "UI", dw_uid(sop_instance)));
  append(group, dw_element(true, 0x0002, 0x0010, "UI", dw_uid(transfer_syntax)));
  append(group, dw_element(true, 0x0002, 0x0012, "UI", dw_uid("1.2.826.0.1.3680043.2.1125.99")));
  dw_bytes b = preamble();
  // The group length is written only after the rest of the group has been built, because its value
  // is the byte size of (0002,0001) onward. That size leaves out this element's own 12 bytes (an
  // 8-byte header and a 4-byte value).
  append(b, dw_element(true, 0x0002, 0x0000, "UL", dw_u32(static_cast<uint32_t>(group.size()))));
  append(b, group);
  return b;
}

dw_bytes dw_meta_implicit(const std::string& transfer_syntax, const std::string& sop_class,
                          const std::string& sop_instance) {
  // dw_header writes group 0002 explicit whatever it is told: build by hand.
  auto element = [](uint16_t e, const dw_bytes& value) {
    dw_bytes b;
    put16(b, 0x0002);
    put16(b, e);
    put32(b, static_cast<uint32_t>(value.size()));
    append(b, value);
    return b;
  };
  dw_bytes group;
  append(group, element(0x0001, dw_bytes{0x00, 0x01}));
  append(group, element(0x0002, dw_uid(sop_class)));
  append(group, element(0x0003, dw_uid(sop_instance)));
  append(group, element(0x0010, dw_uid(transfer_syntax)));
  append(group, element(0x0012, dw_uid("1.2.826.0.1.3680043.2.1125.99")));
  dw_bytes b = preamble();
  append(b, element(0x0000, dw_u32(static_cast<uint32_t>(group.size()))));
  append(b, group);
  return b;
}

dw_bytes dw_part10(const std::string& transfer_syntax, const std::string& sop_class,
                   const std::string& sop_instance, const dw_bytes& dataset) {
  // The data set is appended as is, so its encoding must match transfer_syntax; nothing checks
  // this.
  dw_bytes b = dw_meta(transfer_syntax, sop_class, sop_instance);
  append(b, dataset);
  return b;
}

ds_writer& ds_writer::raw(const dw_bytes& b) {
  append(out, b);
  return *this;
}
ds_writer& ds_writer::element(uint16_t g, uint16_t e, const char* vr, const dw_bytes& value) {
  // Each call encodes with the explicit_vr that was fixed when the writer was constructed.
  return raw(dw_element(explicit_vr, g, e, vr, value));
}
ds_writer& ds_writer::text(uint16_t g, uint16_t e, const char* vr, const std::string& s,
                           char pad) {
  return element(g, e, vr, dw_text(s, pad));
}
ds_writer& ds_writer::uid(uint16_t g, uint16_t e, const std::string& s) {
  return element(g, e, "UI", dw_uid(s));
}
ds_writer& ds_writer::us(uint16_t g, uint16_t e, uint16_t v) { return element(g, e, "US", dw_u16(v)); }
ds_writer& ds_writer::ul(uint16_t g, uint16_t e, uint32_t v) { return element(g, e, "UL", dw_u32(v)); }
ds_writer& ds_writer::sequence(uint16_t g, uint16_t e, const std::vector<dw_bytes>& items,
                               bool undefined) {
  return raw(dw_sequence(explicit_vr, g, e, items, undefined));
}
ds_writer& ds_writer::pixels(const dw_bytes& data, unsigned bits_allocated) {
  dw_bytes v = data;
  // An odd buffer gains one zero byte, so 63 bytes become 64. The work is done on a copy, so the
  // caller's bytes are unchanged.
  if (v.size() % 2) v.push_back(0);
  return element(0x7FE0, 0x0010, bits_allocated <= 8 ? "OB" : "OW", v);
}
ds_writer& ds_writer::encapsulated(const std::vector<dw_bytes>& fragments,
                                   const std::vector<uint32_t>& offset_table, bool delimiter) {
  return raw(dw_encapsulated(explicit_vr, fragments, offset_table, delimiter));
}

ds_writer dw_image_dataset(const dw_image& im, bool explicit_vr) {
  ds_writer w(explicit_vr);
  // Calls follow ascending tag order because the writer appends without sorting.
  w.uid(0x0008, 0x0016, im.sop_class).uid(0x0008, 0x0018, im.sop_instance);
  w.text(0x0018, 0x0050, "DS", ds_text(im.slice_thickness));
  w.uid(0x0020, 0x000D, im.study_uid).uid(0x0020, 0x000E, im.series_uid);
  w.text(0x0020, 0x0013, "IS", std::to_string(im.instance_number));
  w.text(0x0020, 0x0032, "DS",
         ds_text(im.position[0]) + "\\" + ds_text(im.position[1]) + "\\" + ds_text(im.position[2]));
  w.text(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
  w.us(0x0028, 0x0002, im.samples_per_pixel);
  w.text(0x0028, 0x0004, "CS", im.photometric);
  // (0028,0008) is written only for more than one frame; a frames value of 1 or less leaves it
  // out.
  if (im.frames > 1) w.text(0x0028, 0x0008, "IS", std::to_string(im.frames));
  w.us(0x0028, 0x0010, im.rows).us(0x0028, 0x0011, im.columns);
  w.text(0x0028, 0x0030, "DS", ds_text(im.pixel_spacing[0]) + "\\" + ds_text(im.pixel_spacing[1]));
  w.us(0x0028, 0x0100, im.bits_allocated);
  if (im.has_bits_stored) w.us(0x0028, 0x0101, im.bits_stored);
  // The default high_bit of -1 leaves (0028,0102) out.
  if (im.high_bit >= 0) w.us(0x0028, 0x0102, static_cast<uint16_t>(im.high_bit));
  w.us(0x0028, 0x0103, im.pixel_representation);
  return w;
}

dw_bytes dw_native_pixels(const dw_image& im) {
  // Any bits_allocated above 8 gives two bytes per sample, so 12 and 16 both give 2.
  size_t bytes_per = im.bits_allocated <= 8 ? 1 : 2;
  // A frames value of 0 or below counts as one frame.
  size_t frames = im.frames > 1 ? static_cast<size_t>(im.frames) : 1;
  // With the defaults (4 x 4, one sample, one frame), n is 16 samples, or 32 bytes.
  size_t n = static_cast<size_t>(im.rows) * im.columns * im.samples_per_pixel * frames;
  dw_bytes b(n * bytes_per);
  for (size_t i = 0; i < n; ++i) {
    // Values stay below 4096 so that they fit in 12 bits. Sample 0 is 11, sample 1 is 48, and
    // sample 111 is (4107 + 11) % 4096 = 22. One-byte samples keep only the low 8 bits.
    uint32_t v = static_cast<uint32_t>((i * 37 + 11) % 4096);
    if (bytes_per == 1) {
      b[i] = static_cast<uint8_t>(v);
    } else {
      b[2 * i] = static_cast<uint8_t>(v);
      b[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
  return b;
}

dw_bytes dw_image_file(const dw_image& im, bool explicit_vr) {
  ds_writer w = dw_image_dataset(im, explicit_vr);
  w.pixels(dw_native_pixels(im), im.bits_allocated);
  // The transfer syntax is chosen to match the VR encoding used for the data set.
  return dw_part10(explicit_vr ? kDwExplicitLE : kDwImplicitLE, im.sop_class, im.sop_instance,
                   w.out);
}

dw_bytes dw_noise_image_file(const dw_image& im, uint32_t seed) {
  ds_writer w = dw_image_dataset(im);
  // The size is rows x columns x 2 x frames, always 16-bit, and frames is used as given. The
  // defaults give 32 bytes.
  w.pixels(noise_bytes(size_t{im.rows} * im.columns * 2 * static_cast<size_t>(im.frames), seed), 16);
  return dw_part10(kDwExplicitLE, im.sop_class, im.sop_instance, w.out);
}

dw_bytes dw_dicomdir_file() {
  const std::string sop = "1.2.826.0.1.3680043.2.1125.6.99";
  ds_writer record;
  // In the directory record, offsets of zero mean there is no next record and no lower-level
  // record.
  record.ul(0x0004, 0x1400, 0).us(0x0004, 0x1410, 0xFFFF).ul(0x0004, 0x1420, 0);
  record.text(0x0004, 0x1430, "CS", "PATIENT");
  ds_writer ds;
  ds.text(0x0004, 0x1130, "CS", "SCAN");
  ds.ul(0x0004, 0x1200, 0).ul(0x0004, 0x1202, 0).us(0x0004, 0x1212, 0);
  // The single record goes in as a defined-length item inside a defined-length sequence.
  ds.sequence(0x0004, 0x1220, {dw_item(record.out)}, false);
  return dw_part10(kDwExplicitLE, "1.2.840.10008.1.3.10", sop, ds.out);
}

dw_bytes dw_lose_in_last_fragment(dw_bytes file, size_t length, size_t count, size_t after) {
  // This offset assumes the file ends with the last fragment's data, then the 8-byte delimiter,
  // then after bytes. Example: size 1000, after 0, length 100 puts the data at 892 to 991, so at
  // is 1000 - 8 - 100 + 50 = 942. A count of 10 removes 942 to 951, and the item still claims
  // bytes up to 991 of a 990-byte file.
  const size_t at = file.size() - after - 8 - length + length / 2;
  file.erase(file.begin() + static_cast<std::ptrdiff_t>(at),
             file.begin() + static_cast<std::ptrdiff_t>(at + count));
  return file;
}

dw_bytes dw_deflate_raw(const dw_bytes& in) {
  z_stream z{};
  // A windowBits of -15 selects raw deflate, with no zlib header or checksum.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the buffer so that a single Z_FINISH call can write the whole stream.
  dw_bytes out(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The buffer is trimmed to the bytes actually produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
