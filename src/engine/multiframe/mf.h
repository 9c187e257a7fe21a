// Multi-frame splitter: classification, frame layout and slice builder.
//
// A greyscale multi-frame file (enhanced CT, classic multi-frame) is split
// into single-slice Part 10 files. mf_classify decides whether a parsed file
// can be split; mf_layout_open maps every frame's attributes and pixel bytes
// without copying pixel data; mf_build_frame makes one slice at a time.
// No global state: calls on different files may run on different threads;
// one layout is used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct dicom_info;
struct expansion_budget;

// Implementation limit: top-level elements a slice copies from its source.
// Real files hold a few hundred; past this, mf_build_frame fails the frame.
inline constexpr uint32_t kMaxCopiedElements = 100000;

// The attributes one frame's slice carries. A value counts only when its
// flag is 1 (the window values: when their bit in window_flags is set).
struct mf_frame_attrs {
  int32_t has_position;
  double position[3];  // (0020,0032) x, y, z in mm
  int32_t has_orientation;
  double orientation[6];  // (0020,0037) row cosines, then column cosines
  int32_t has_pixel_spacing;
  double pixel_spacing[2];  // (0028,0030) as stored
  int32_t has_slice_thickness;
  double slice_thickness;  // (0018,0050)
  int32_t has_spacing_between_slices;
  double spacing_between_slices;  // (0018,0088)
  int32_t has_rescale_intercept;
  double rescale_intercept;  // (0028,1052)
  int32_t has_rescale_slope;
  double rescale_slope;  // (0028,1053)
  char rescale_type[20];  // (0028,1054); empty when none was found
  int32_t window_flags;   // bit 0: window_center, bit 1: window_width
  double window_center;   // first value of (0028,1050)
  double window_width;    // first value of (0028,1051)
  // Every window of the frame, up to kMaxFrameWindows: a frame may offer
  // several (centre and width pair by position).
  int32_t window_center_count;
  double window_centers[8];
  int32_t window_width_count;
  double window_widths[8];
  // A Lossy Image Compression "01" met in the frame's groups (converted
  // attributes keep it there): the pixels were lossy once, for good.
  int32_t lossy_history;
};
inline constexpr int kMaxFrameWindows = 8;

// One item of encapsulated PixelData: offset of its first value byte in the
// file buffer and its stored length.
struct mf_fragment {
  uint64_t value_offset;
  uint64_t length;
};

// The layout of one multi-frame file. Offsets refer to the caller's file
// buffer, which must outlive the layout. Declare it value-initialised
// (mf_layout layout;) and never memset it: it owns its arrays until
// mf_layout_close.
struct mf_layout {
  uint32_t frame_count = 0;            // NumberOfFrames
  std::vector<mf_frame_attrs> frames;  // frame_count entries once open
  int32_t geometry_from_groups = 0;    // a top-level (5200,9229) or (5200,9230) was seen
  int32_t encapsulated = 0;            // PixelData of undefined length
  uint64_t frame_bytes = 0;            // native: bytes per frame
  std::vector<mf_fragment> fragments;  // encapsulated: every fragment in file order
  uint64_t fragment_count = 0;
  // Encapsulated: 1 when the fragments run to the end of the file without
  // their (FFFE,E0DD), the last one perhaps cut there; its frame is damaged
  // unless the last item ends at the end of the file (dicom_last_item_whole,
  // then last_item_whole is 1) as its codestream ends, and decodes cleanly.
  int32_t unterminated = 0;
  int32_t last_item_whole = 0;
  std::vector<uint64_t> first_fragment;            // encapsulated: per frame
  std::vector<uint64_t> fragment_count_per_frame;  // encapsulated: per frame
};

// 0 when info->number_of_frames is below 2 (nothing written); 1 when the file
// can be split; -1 when it cannot, with the reason in reason (cut to
// reason_size, written only when reason is given and reason_size > 0).
int mf_classify(const dicom_info* info, char* reason, size_t reason_size);

// Builds the layout of the multi-frame file data[0, size) whose parsed header
// is info. 0 on success; -1 with the reason in message (callers pass 192
// bytes). The caller calls mf_layout_close after every call.
int mf_layout_open(const uint8_t* data, uint64_t size, const dicom_info* info,
                   mf_layout* layout, char* message, size_t message_size);

// Releases the layout's arrays and zeroes it. Null and repeated calls are
// harmless.
void mf_layout_close(mf_layout* layout);

// Fills out with the dicom_info of frame index (0-based) of the file
// described by info and its open layout: number_of_frames 1, instance number
// index + 1 and the frame's geometry where the frame has its own.
void mf_frame_info(const dicom_info* info, const mf_layout* layout, uint32_t index,
                   dicom_info* out);

// Builds frame index (0-based) of the multi-frame file data[0, size) as a
// complete single-frame Part 10 file in *out (cleared first). 0 on success;
// -1 with the reason in message (callers pass 192 bytes) and out empty. The
// source buffer, info and the layout are only read.
int mf_build_frame(const uint8_t* data, uint64_t size, const dicom_info* info,
                   const mf_layout* layout, uint32_t index, std::vector<uint8_t>* out,
                   char* message, size_t message_size);
// The same, the slice counted in budget (may be null) before anything is
// allocated for it: a decoded frame's pixels, then what the slice adds to
// the file (its copied elements). A slice past the budget fails with the
// bomb note. *progressive (when given) tells whether its frame was a
// progressive JPEG one (kCodecProgressiveNote).
int mf_build_frame(const uint8_t* data, uint64_t size, const dicom_info* info,
                   const mf_layout* layout, uint32_t index, expansion_budget* budget,
                   std::vector<uint8_t>* out, char* message, size_t message_size,
                   bool* progressive = nullptr);
