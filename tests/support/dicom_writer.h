// Tiny DICOM writer for test fixtures: elements, sequences and items of
// defined or undefined length, Part 10 files and bare data sets,
// encapsulated pixel data, native single- and multi-frame images.
//
// Everything is little endian. Nothing is sorted or validated: a test can
// build well-formed files and deliberately broken ones with the same calls.
// Values are written as given; use dw_text / dw_uid for padded strings.
//
// Typical use:
//   ds_writer ds;                                  // explicit VR
//   ds.text(0x0008, 0x0016, "UI", kCtImageStorage, '\0')
//     .us(0x0028, 0x0010, 4).us(0x0028, 0x0011, 4)
//     .pixels(pixel_bytes, 16);
//   std::vector<uint8_t> file = dw_part10("1.2.840.10008.1.2.1",
//                                         kCtImageStorage, "1.2.3.4", ds.out);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using dw_bytes = std::vector<uint8_t>;

inline constexpr char kDwExplicitLE[] = "1.2.840.10008.1.2.1";
inline constexpr char kDwImplicitLE[] = "1.2.840.10008.1.2";
inline constexpr char kDwDeflated[] = "1.2.840.10008.1.2.1.99";
inline constexpr char kDwCtImageStorage[] = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr char kDwEnhancedCtStorage[] = "1.2.840.10008.5.1.4.1.1.2.1";

// Element header only. Explicit VR: 12 bytes for a long VR (OB OD OF OL OV
// OW SQ SV UC UN UR UT UV), else 8 with the low 16 bits of length. Implicit
// VR (vr ignored) and group FFFE: 8 bytes with a 4-byte length.
dw_bytes dw_header(bool explicit_vr, uint16_t group, uint16_t element,
                   const char* vr, uint32_t length);

// Header plus value, length = value.size() (no padding added).
dw_bytes dw_element(bool explicit_vr, uint16_t group, uint16_t element,
                    const char* vr, const dw_bytes& value);

// String value padded to even length with pad (space for text, '\0' for UI).
dw_bytes dw_text(const std::string& s, char pad = ' ');
// UID value padded with '\0'.
dw_bytes dw_uid(const std::string& uid);
dw_bytes dw_u16(uint16_t v);
dw_bytes dw_u32(uint32_t v);

// Items and delimiters (group FFFE, always 8-byte headers).
dw_bytes dw_item(const dw_bytes& dataset);            // defined length
dw_bytes dw_item_undefined(const dw_bytes& dataset);  // FFFFFFFFh + (FFFE,E00D)
dw_bytes dw_item_delimiter();                         // (FFFE,E00D) 0
dw_bytes dw_sequence_delimiter();                     // (FFFE,E0DD) 0

// A sequence element holding already-encoded items. undefined: length
// FFFFFFFFh and a closing (FFFE,E0DD); else the items' total length.
dw_bytes dw_sequence(bool explicit_vr, uint16_t group, uint16_t element,
                     const std::vector<dw_bytes>& items, bool undefined);

// Any element of undefined length holding already-encoded items and a
// closing (FFFE,E0DD): a UN whose content is implicit VR, say.
dw_bytes dw_undefined(bool explicit_vr, uint16_t group, uint16_t element, const char* vr,
                      const std::vector<dw_bytes>& items);

// Encapsulated PixelData (7FE0,0010) OB, undefined length: the Basic Offset
// Table item (offset_table entries, may be empty), one item per fragment,
// and (FFFE,E0DD) when delimiter is true.
dw_bytes dw_encapsulated(bool explicit_vr, const std::vector<dw_bytes>& fragments,
                         const std::vector<uint32_t>& offset_table = {},
                         bool delimiter = true);

// 128 zero bytes, "DICM" and a meta group: (0002,0000) group length,
// (0002,0001), (0002,0002), (0002,0003), (0002,0010), (0002,0012).
dw_bytes dw_meta(const std::string& transfer_syntax, const std::string& sop_class,
                 const std::string& sop_instance);

// The same meta group written in implicit VR (8-byte headers, no VR
// letters), as some writers do.
dw_bytes dw_meta_implicit(const std::string& transfer_syntax, const std::string& sop_class,
                          const std::string& sop_instance);

// dw_meta(...) followed by the data set.
dw_bytes dw_part10(const std::string& transfer_syntax, const std::string& sop_class,
                   const std::string& sop_instance, const dw_bytes& dataset);

// Raw deflate (no zlib wrapper) at level 6, as a Deflated data set is stored.
dw_bytes dw_deflate_raw(const dw_bytes& in);

// A file whose encapsulated pixel data, closed by its delimiter, is followed
// by `after` bytes of other elements (0: it ends the file), with count bytes
// lost from the middle of its last fragment (length bytes long). Every item
// keeps its stated length, so the last one swallows as much of the
// delimiter and the elements after it, or runs beyond the end of the file:
// what a transfer that drops bytes leaves.
dw_bytes dw_lose_in_last_fragment(dw_bytes file, size_t length, size_t count, size_t after = 0);

// Chained data set builder. Elements are appended in call order.
struct ds_writer {
  explicit ds_writer(bool explicit_vr = true) : explicit_vr(explicit_vr) {}
  bool explicit_vr;
  dw_bytes out;

  ds_writer& raw(const dw_bytes& b);  // appended as is
  ds_writer& element(uint16_t g, uint16_t e, const char* vr, const dw_bytes& value);
  // Text value padded to even length (pad '\0' for UI gives dw_uid).
  ds_writer& text(uint16_t g, uint16_t e, const char* vr, const std::string& s,
                  char pad = ' ');
  ds_writer& uid(uint16_t g, uint16_t e, const std::string& s);
  ds_writer& us(uint16_t g, uint16_t e, uint16_t v);
  ds_writer& ul(uint16_t g, uint16_t e, uint32_t v);
  ds_writer& sequence(uint16_t g, uint16_t e, const std::vector<dw_bytes>& items,
                      bool undefined);
  // Native PixelData: OB when bits_allocated <= 8, else OW.
  ds_writer& pixels(const dw_bytes& data, unsigned bits_allocated);
  ds_writer& encapsulated(const std::vector<dw_bytes>& fragments,
                          const std::vector<uint32_t>& offset_table = {},
                          bool delimiter = true);
};

// Attributes of a plain test image.
struct dw_image {
  uint16_t rows = 4;
  uint16_t columns = 4;
  uint16_t bits_allocated = 16;
  uint16_t bits_stored = 12;
  uint16_t pixel_representation = 0;
  int high_bit = -1;  // >= 0 writes (0028,0102)
  uint16_t samples_per_pixel = 1;
  std::string photometric = "MONOCHROME2";
  int frames = 1;  // > 1 writes (0028,0008)
  std::string sop_class = kDwCtImageStorage;
  std::string sop_instance = "1.2.826.0.1.3680043.2.1125.1.1";
  std::string study_uid = "1.2.826.0.1.3680043.2.1125.2";
  std::string series_uid = "1.2.826.0.1.3680043.2.1125.3";
  int instance_number = 1;
  double position[3] = {0.0, 0.0, 0.0};
  double pixel_spacing[2] = {0.5, 0.5};
  double slice_thickness = 1.0;
  bool has_bits_stored = true;  // false leaves (0028,0101) out
};

// The image's top-level attributes before PixelData, in tag order:
// SOP class/instance, thickness, study/series, instance number, position,
// orientation (identity), samples, photometric, frames, rows, columns,
// spacing, bits allocated/stored, high bit (when set), pixel representation.
ds_writer dw_image_dataset(const dw_image& image, bool explicit_vr = true);

// Deterministic native pixel bytes for the image: rows x columns x samples x
// frames samples of bits_allocated/8 bytes (1 byte when <= 8).
dw_bytes dw_native_pixels(const dw_image& image);

// A complete Part 10 native image file (attributes + dw_native_pixels) in
// explicit or implicit VR little endian.
dw_bytes dw_image_file(const dw_image& image, bool explicit_vr = true);

// The same in explicit VR with 16-bit pixels of noise_bytes(seed): members
// deflate cannot shrink, so they outgrow the writers' buffers.
dw_bytes dw_noise_image_file(const dw_image& image, uint32_t seed);

// A DICOMDIR (Media Storage Directory Storage) with one patient record, as
// exports put beside their series: DICOM without pixel data.
dw_bytes dw_dicomdir_file();
