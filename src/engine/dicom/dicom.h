// DICOM reading and rewriting core: header parser, element cursor,
// encapsulated pixel data, repair rewrite, re-encoding and Deflated expansion.
//
// Every function here reads untrusted bytes: offsets and lengths are checked
// against the buffer before use, recursion is bounded by kDicomMaxDepth and
// nothing allocates without a bound. No global state: all calls are safe on
// any thread, on shared read-only input buffers.
//
// Failure texts are written into a caller buffer (text, capacity) as
// NUL-terminated UTF-8 cut to capacity - 1 bytes, only when text is non-null
// and capacity > 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/common/expansion.h"

// Nesting limit of the sequence walkers and of the re-encoding: 32 levels
// of nested sequences. The walkers count a sequence and its items as one
// level each, so the depth they reach is twice that.
inline constexpr int kDicomMaxSequenceLevels = 32;
inline constexpr int kDicomMaxDepth = 2 * kDicomMaxSequenceLevels;
// "No end given" for the re-encoding: the value ends at its delimiter.
inline constexpr uint64_t kDicomNoEnd = ~uint64_t{0};
// The undefined length (PS3.5 7.1.1).
inline constexpr uint32_t kDicomUndefinedLength = 0xFFFFFFFFu;

// Why a slice fails whose pixel data is cut or damaged; a detail may follow
// after "：". The second names encapsulated pixel data that runs to the end
// of the file without its (FFFE,E0DD): its last item swallowed the
// delimiter, or the file ends inside it.
inline constexpr char kDicomPixelDamaged[] = "像素数据被截断或损坏";
inline constexpr char kDicomPixelUnclosed[] = "像素数据被截断或损坏：封装数据缺少结束符";

// ---------------------------------------------------------------------------
// Header parser (dicom_parse.cpp)

// One record per parsed buffer. dicom_parse_info zeroes it, then fills it.
struct dicom_info {
  int32_t is_dicom;
  char transfer_syntax_uid[80];
  char sop_class_uid[80];
  char study_uid[80];
  char series_uid[80];
  char sop_instance_uid[80];
  uint32_t rows;
  uint32_t columns;
  uint32_t bits_allocated;
  uint32_t bits_stored;
  int32_t has_bits_stored;
  int32_t has_high_bit;
  uint32_t high_bit;  // (0028,0102)
  uint32_t pixel_representation;
  uint32_t samples_per_pixel;
  uint32_t number_of_frames;
  char photometric[32];
  int32_t has_instance_number;
  int32_t instance_number;
  int32_t has_position;
  double position[3];
  int32_t has_pixel_spacing;
  double pixel_spacing[2];  // row spacing, column spacing
  int32_t has_orientation;
  double orientation[6];
  int32_t has_slice_thickness;
  double slice_thickness;
  int32_t has_spacing_between_slices;
  double spacing_between_slices;
  int32_t has_imager_pixel_spacing;
  double imager_pixel_spacing[2];  // (0018,1164) row, column
  int32_t burned_in_annotation;    // (0028,0301) says YES: text in the pixels
  int32_t pixel_undefined_length;  // 1: encapsulated (length FFFFFFFFh)
  uint64_t pixel_element_offset;   // 0: no top-level PixelData met
  uint64_t pixel_end;              // may exceed the buffer size; 0 when not found
  uint64_t pixel_value_offset;
  uint32_t pixel_length;  // as stored, FFFFFFFFh kept
  int32_t ok;             // 0 after a structural error
  char message[192];      // the structural error's text
};

// Parses the top-level elements of a whole DICOM file (Part 10 or bare data
// set) up to PixelData. A DS or IS value is taken (its has_ flag set) only
// when dicom_value_fits_vr accepts it or dicom_number_rewrite can write it
// within the limit, so what the geometry uses agrees with what a share
// slice may copy. Returns -1 (info all zero) when data is null or size
// < 8, else 0 whatever the buffer holds: callers test is_dicom, then ok.
// Never allocates, never writes to data.
int32_t dicom_parse_info(const uint8_t* data, uint64_t size, dicom_info* info);

// Why a parsed buffer has no PixelData: the structural fault that stopped
// the walk before it (info->message), else "找不到 PixelData".
const char* dicom_no_pixel_reason(const dicom_info* info);

// Offset where the data set begins after the group-0002 elements (may exceed
// size when a meta element runs past the end). 0 for a bare data set that
// does not start with group 0002.
uint64_t dicom_meta_group_end(const uint8_t* data, uint64_t size);

// 1 for the lossy JPEG / JPEG-LS near-lossless / JPEG 2000 syntaxes
// (.4.50, .4.51, .4.81, .4.91), else 0. Exact comparison.
int32_t dicom_transfer_syntax_is_lossy(const char* uid);
// 1 when samples_per_pixel <= 1 and photometric holds none of "RGB", "YBR",
// "PALETTE".
int32_t dicom_is_grayscale(const dicom_info* info);
// 1 for implicit or explicit VR little endian.
int32_t dicom_is_uncompressed(const dicom_info* info);
// 1 for Deflated Explicit VR Little Endian (1.2.840.10008.1.2.1.99).
int32_t dicom_is_deflated(const dicom_info* info);
// 1 for .4.90 and .4.91.
int32_t dicom_is_jpeg2000(const dicom_info* info);

// 1 when a Lossy Image Compression (0028,2110) value says "01" (spaces and
// NULs around it aside): the pixels went through lossy compression at some
// time, whatever their encoding now (PS3.3 C.7.6.1.1.5).
int32_t dicom_says_lossy(const uint8_t* value, uint64_t length);

// Encoding of the group-0002 elements: 1 when the buffer holds "DICM" and
// its first meta element carries no VR letters (a meta group written in
// implicit VR, which some writers do), or when a bare data set begins with
// a group 0002 that reads whole in implicit VR with a transfer syntax UID;
// else 0.
int32_t dicom_meta_is_implicit(const uint8_t* data, uint64_t size);

// 1 when the element header at pos has no VR letters at bytes 4-5, so the
// data set it begins is implicit VR little endian; 0 when they are a VR or
// fewer than 8 bytes remain.
int32_t dicom_starts_implicit(const uint8_t* data, uint64_t size, uint64_t pos);

// 1 when the two characters are a VR of PS3.5 6.2 (upper-case letters).
int32_t dicom_is_known_vr(char vr0, char vr1);

// 1 when the two letters are a VR with a 12-byte explicit header:
// OB OD OF OL OV OW SQ SV UC UN UR UT UV.
int32_t dicom_is_long_vr(char vr0, char vr1);

// ---------------------------------------------------------------------------
// Value checks by VR (dicom_vr.cpp)

// 1 when a value's bytes, as stored, are valid for vr, else 0. US: one
// 2-byte value. CS: values of at most 16 characters of A-Z, 0-9, space and
// underscore. DS: decimal numbers of at most 16 characters per value. IS:
// integers of at most 12 characters within 32 bits. LO: values of at most
// 64 characters without control characters (ESC aside). UI: one UID of
// digits and dots, at most 64 characters, no empty component, no component
// led by a zero but "0". Values are separated by backslashes (not in UI);
// DS and IS values may carry leading and trailing spaces; one trailing pad
// byte (space or NUL) is allowed; an empty value is valid. Other VRs: 0.
int32_t dicom_value_fits_vr(const char* vr, const uint8_t* value, uint64_t length);

// A DS or IS value whose values are numbers of the VR, some of them longer
// than it allows, rewritten so that each fits: a DS number as decimal_ds
// writes it (the "%.*g" text of the highest precision from 12 down that
// holds 16 characters), an IS number as its integer. A value that fits
// keeps its bytes, an empty one stays empty, the trailing pad byte goes.
// out (null: only the check) receives at most length bytes, their count in
// *out_length (may be null). Returns 1, or 0 when some value is no number
// of the VR (a word, an IS beyond 32 bits, a DS beyond double's range, a
// number of more than 64 characters) or vr is neither.
int32_t dicom_number_rewrite(const char* vr, const uint8_t* value, uint64_t length, uint8_t* out,
                             uint64_t* out_length);

// length without the one trailing pad byte (space or NUL), if there is one.
uint64_t dicom_value_unpadded(const uint8_t* value, uint64_t length);

// Value multiplicity of a string value: its backslash-separated values,
// 0 when it is empty or spaces only (its pad byte aside).
uint32_t dicom_value_count(const uint8_t* value, uint64_t length);

// ---------------------------------------------------------------------------
// Element cursor and sequence skipping (dicom_cursor.cpp)

// Iterator over the top-level elements of a buffer; owned by the caller.
struct dicom_cursor {
  const uint8_t* data;  // the whole buffer; offsets count from here
  uint64_t size;
  uint64_t pos;          // offset of the next element's tag
  int32_t explicit_vr;   // 1 explicit, 0 implicit (data set encoding)
};

// One element as stepped over by the cursor.
struct dicom_element {
  uint16_t group;
  uint16_t element;
  char vr[3];  // all NUL in implicit VR and for group FFFE
  uint32_t length;  // as stored; FFFFFFFFh for undefined
  uint64_t offset;
  uint64_t header_length;  // 8 or 12
  uint64_t value_offset;
  uint64_t end;  // after the value, or after the closing (FFFE,E0DD)
};

// Starts at 132 after "DICM" at 128, else at 0; explicit_vr 1. A caller may
// set explicit_vr before the first step.
void dicom_cursor_begin(dicom_cursor* cursor, const uint8_t* data, uint64_t size);

// 1: one element read into out, cursor moved to its end. 0: fewer than 8
// bytes left (out untouched). -1: structural fault, cursor unchanged (out may
// be partly filled). A defined-length (0002,0010) sets explicit_vr.
int32_t dicom_next_element(dicom_cursor* cursor, dicom_element* out);

// Steps over the items of an undefined-length value whose first item tag is
// at start; explicit_vr is the encoding inside the items. Returns the offset
// just past the closing (FFFE,E0DD), or 0 with the fault's text written.
uint64_t dicom_skip_undefined(const uint8_t* data, uint64_t size, uint64_t start,
                              int explicit_vr, int depth, char* error_text,
                              size_t error_capacity);
// Same as dicom_skip_undefined.
uint64_t skip_sequence(const uint8_t* data, uint64_t size, uint64_t start,
                       int explicit_vr, int depth, char* error_text,
                       size_t error_capacity);
// Steps over the elements of an undefined-length item starting just after
// its 8-byte header. Returns the offset just past its delimiter, or 0.
uint64_t skip_item(const uint8_t* data, uint64_t size, uint64_t start,
                   int explicit_vr, int depth, char* error_text,
                   size_t error_capacity);

// ---------------------------------------------------------------------------
// Encapsulated pixel data (dicom_encap.cpp)

struct dicom_fragment {
  uint64_t value_offset;  // first byte, just after the 8-byte item header
  uint64_t length;
};

// Fragments of encapsulated PixelData in file order, pointing into the
// caller's file buffer. items starts with room for 64 and doubles.
// Value-initialise it (dicom_fragment_list list{};), never memset it.
struct dicom_fragment_list {
  std::vector<dicom_fragment> items;
  uint64_t count;                 // == items.size()
  uint64_t offset_table_entries;  // Basic Offset Table length / 4
  // 1 when (FFFE,E0DD) closed the fragments; 0 when they ran to the end of
  // the buffer, so the last one may hold cut or swallowed bytes.
  int32_t delimited;
};

// Lists the fragments after the Basic Offset Table. Reads only
// info->pixel_undefined_length and info->pixel_value_offset; bounded by size.
// 0: list filled (count >= 1), release with dicom_free_encapsulation. A run
// without its delimiter is listed all the same, delimited 0.
// -1: list all zero, error_text holds the reason (none when out of memory).
int32_t dicom_parse_encapsulation(const uint8_t* data, uint64_t size,
                                  const dicom_info* info,
                                  dicom_fragment_list* list, char* error_text,
                                  size_t error_capacity);

// Releases the list's storage and zeroes it. Null or all-zero lists are fine.
void dicom_free_encapsulation(dicom_fragment_list* list);

// 1 when the last item of a run without its (FFFE,E0DD), its value at
// value_offset of the stated length, ends exactly at size, and not on a
// delimiter tag followed by zeros, which an item that lost bytes inside it
// swallows. A frame ending so is written when its codestream ends there too
// and it decodes cleanly (codec_end::open; kDicomPixelUnclosedWhole notes
// it). 0 otherwise.
int32_t dicom_last_item_whole(const uint8_t* data, uint64_t size, uint64_t value_offset,
                              uint64_t length);
inline constexpr char kDicomPixelUnclosedWhole[] =
    "封装数据缺少结束符，但最后一个碎片的编码流在文件末尾结束、解码无误，已写出";

// Joins all fragments of list, in order, into *out (replacing its contents).
// 0 on success (out->size() is the total, possibly 0), -1 when memory runs
// out (out then empty).
int32_t dicom_frame_bytes(const uint8_t* data, const dicom_fragment_list* list,
                          std::vector<uint8_t>* out);

// ---------------------------------------------------------------------------
// Output buffer, element writer, meta group and repair rewrite
// (dicom_rewrite.cpp, dicom_write.cpp)

// Growing output buffer. Grows from 65536 bytes by doubling; a growth that
// fails sets failed, keeps the bytes held and makes every later append a
// no-op. The owner ends its operation with "内存不足".
struct byte_buffer {
  std::vector<uint8_t> data;  // data.size() is the length in use
  int32_t failed = 0;
};

// Appends count bytes (bytes may be null only when count is 0).
void buffer_append(byte_buffer* buffer, const void* bytes, uint64_t count);

// Appends one explicit-VR little-endian element; an odd value gets one pad
// byte (00h for OB and UI, a space otherwise). A short-VR value of 65535
// bytes is written unpadded with length FFFFh (it came from a 2-byte field);
// a longer one marks the buffer failed.
void write_element(byte_buffer* buffer, uint16_t group, uint16_t element,
                   const char* vr, const void* value, uint64_t length);

// Inputs of dicom_rewrite.
struct rewrite_params {
  int32_t replace_pixels;     // non-zero: PixelData replaced by pixels
  const uint8_t* pixels;      // native little-endian samples, borrowed
  uint64_t pixels_length;
  uint32_t rows;
  uint32_t columns;
  const char* transfer_syntax;  // null or empty keeps the file's own
  // Non-zero with replace_pixels: the pixels are laid out as the three
  // values below say, not as the file's header does (a JPEG stream
  // narrower than its header); PixelData's VR follows bits_allocated.
  int32_t relabel_bits;
  uint32_t bits_allocated;
  uint32_t bits_stored;
  uint32_t high_bit;
};

// What dicom_rewrite did that the caller notes.
struct rewrite_outcome {
  // Zero bytes written for the missing tail of a native PixelData cut short
  // by the end of the file.
  uint64_t missing_pixel_bytes;
  // Tag (group << 16 | element) of a top-level element removed because it
  // nests encapsulated pixel data (an icon) while replace_pixels is set; 0
  // when none was.
  uint32_t removed_tag;
  // Bytes after PixelData left out because they hold no whole element.
  uint64_t dropped_tail_bytes;
  // Bytes a native PixelData shorter than its image took from what follows
  // it: exactly its image's missing bytes, up to the end of the file.
  uint64_t taken_pixel_bytes;
};

// The bytes a defined-length PixelData value of an uncompressed file lacks
// of its image
// (rows x columns x samples x frames cells of bits_allocated bits, packed),
// 0 when it lacks none or the header tells no size. *follows is 1 when
// exactly those bytes follow the value to the end of the buffer (an odd
// image's pad byte aside): a length written short over the whole image.
uint64_t dicom_native_shortfall(const dicom_info* info, const uint8_t* data, uint64_t size,
                                int32_t* follows);

// Appends 128 zero bytes, "DICM" and a new meta group (transfer_syntax, or
// info->transfer_syntax_uid when null/empty; Implementation Class UID
// kImplementationUidRoot; version "NUVIQ-FIX") to output, and hands back
// where the file's data set starts. 0 or -1 with message.
int32_t rebuild_meta_group(const uint8_t* data, uint64_t size,
                           const dicom_info* info, const char* transfer_syntax,
                           byte_buffer* output, uint64_t* data_set_start,
                           char* message, size_t message_size);

// Rewrites a whole file for the repair mode: new preamble and meta group,
// top-level undefined-length elements before PixelData re-encoded with
// defined lengths (or dropped), data-set group lengths dropped, PixelData
// kept or replaced, the whole elements after it copied. A native PixelData
// cut short, or shorter than its image, is completed with zeros up to the
// image's size (missing_pixel_bytes), or takes the image's bytes that follow
// it to the end of the file (taken_pixel_bytes); an item or value reaching
// past its parent fails the file.
// 0: *out holds the new file. -1: *out emptied, message holds the reason.
int32_t dicom_rewrite(const uint8_t* data, uint64_t size,
                      const rewrite_params* params, std::vector<uint8_t>* out,
                      char* message, size_t message_size);
// Same, filling *outcome (zeroed first) on success.
int32_t dicom_rewrite(const uint8_t* data, uint64_t size,
                      const rewrite_params* params, rewrite_outcome* outcome,
                      std::vector<uint8_t>* out, char* message, size_t message_size);

// ---------------------------------------------------------------------------
// Undefined-length re-encoding (dicom_normalize.cpp)

// Re-encodes an item list starting at position (the first item tag) with
// defined lengths only. end is kDicomNoEnd or where a defined-length value
// stops. On 0, *next is just past the (FFFE,E0DD), or end. -1 on any fault
// (no message); the caller discards output.
int32_t normalize_items(byte_buffer* output, const uint8_t* data, uint64_t size,
                        uint64_t position, uint64_t end, int explicit_vr,
                        int depth, uint64_t* next);
// Re-encodes one item's data set; *next is just past the group-FFFE tag
// that ended it, or the position at which end was reached.
int32_t normalize_dataset(byte_buffer* output, const uint8_t* data,
                          uint64_t size, uint64_t position, uint64_t end,
                          int explicit_vr, int depth, uint64_t* next);
// Appends an element header with a 32-bit length (12 bytes for an explicit
// long VR, else 8; the low 16 bits for an explicit short VR).
void write_raw_header(byte_buffer* output, int explicit_vr, uint16_t group,
                      uint16_t element, char vr0, char vr1, uint32_t length);

// ---------------------------------------------------------------------------
// Deflated expansion (dicom_deflate.cpp)

// Most a Deflated data set may inflate to: the same 1 GiB an archive entry
// may hold.
inline constexpr uint64_t kInflateCap = kUnpackLimit;

// Expands a Deflated Explicit VR Little Endian file into an Explicit VR
// Little Endian one (new meta group, inflated data set). 0: *out holds the
// file. -1: *out emptied, message holds the reason: past kInflateCap it
// names the limit ("Deflated 数据集解压后超过 1 GiB 的上限，未处理"), past the
// guard of engine/common/expansion.h it is a bomb.
int32_t dicom_expand_deflated(const uint8_t* data, uint64_t size,
                              std::vector<uint8_t>* out, char* message,
                              size_t message_size);
// The same within what budget (may be null) lets the current file make;
// the inflated bytes are counted in it, and a stop by it or by the limit
// counts as one of its stops.
int32_t dicom_expand_deflated(const uint8_t* data, uint64_t size, expansion_budget* budget,
                              std::vector<uint8_t>* out, char* message,
                              size_t message_size);

// Inflates source (window_bits -15 raw, 15 zlib-wrapped) into *out. 0 on a
// complete stream of at most limit bytes (kInflateCap when not given); -2
// (*out emptied) once it expands past the guard of engine/common/expansion.h,
// the sign of a bomb, not of the wrong wrapping; -3 (*out emptied) when it
// would pass limit; -1 otherwise (*out emptied).
int32_t inflate_raw_or_zlib(const uint8_t* source, uint64_t length,
                            int window_bits, std::vector<uint8_t>* out);
int32_t inflate_raw_or_zlib(const uint8_t* source, uint64_t length, int window_bits,
                            uint64_t limit, std::vector<uint8_t>* out);

// First output capacity for a compressed length: 4 x length + 4096, at least
// 256 KiB and at most 512 MiB.
uint64_t inflate_initial_capacity(uint64_t length);
