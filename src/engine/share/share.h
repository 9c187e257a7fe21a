// Share mode: the whitelist rebuild, box downsampling and the share road's
// selection helpers (candidate order, factor and stride, identifiers).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/archive/archive_reader.h"
#include "engine/dicom/dicom.h"
#include "engine/zip/zip_writer.h"

struct job_context;

// The new values of one share slice, filled by the second walk and read by
// dicom_rewrite_share. Texts and pixels stay owned by the caller.
struct share_params {
  const uint8_t* pixels;    // rows x columns samples, 1 byte each when bits_allocated <= 8, else 2 (LE)
  uint64_t pixel_bytes;
  int32_t rows;
  int32_t columns;
  int32_t bits_allocated;   // 9 or more: PixelData OW, else OB
  int32_t has_pixel_spacing;
  double pixel_spacing[2];  // row spacing, column spacing (mm)
  int32_t has_imager_pixel_spacing;
  double imager_pixel_spacing[2];  // as pixel_spacing, for (0018,1164)
  int32_t has_position;
  double position[3];
  int32_t has_thickness;
  double slice_thickness;
  int32_t has_spacing;
  double spacing_between_slices;
  int32_t lossy_source;     // non-zero: Lossy Image Compression "01"
  int32_t high_bit_moved;   // non-zero: samples moved down to bit 0; High Bit is Bits Stored - 1
  const char* study_uid;
  const char* series_uid;
  const char* patient_id;
  const char* sop_instance_uid;
  const char* frame_of_reference_uid;  // the package's, the same on every slice
};

// One attribute kept in a share slice; the rows are in ascending tag order.
// A copied value holds vm_min to vm_max values (vm_max 0: no limit).
struct whitelist_row {
  uint16_t group;
  uint16_t element;
  char vr[3];
  uint8_t vm_min;
  uint8_t vm_max;
};
inline constexpr int kWhitelistSize = 32;
extern const whitelist_row kWhitelist[kWhitelistSize];

// Rebuilds one source DICOM file (single-frame) as a share slice: new meta
// group, the whitelisted top-level attributes, the identifiers, geometry and
// pixels of params. A copied value is kept only when it fits its row's VR
// and value multiplicity and can be written with an even length; a text
// with characters beyond ASCII only with the source's Specific Character
// Set. Lossy Image Compression "01" is written when
// params->lossy_source is set or the source says "01" itself. Returns 0
// with the new file in *out (replacing its content), or -1 with the reason
// in err (cut to err_size); *out is left untouched on failure. Thread-safe;
// data is only read.
int dicom_rewrite_share(const uint8_t* data, uint64_t size, const share_params* params,
                        std::vector<uint8_t>* out, char* err, size_t err_size);

// Box downsampling of one slice of 16-bit samples by factor (below 2 means
// 1): each output sample is the mean of its F x F block (clipped at the last
// row and column), rounded half away from zero. Samples are read signed or
// unsigned by pixel_representation from their low bits_stored bits (1 to 15;
// other values read the whole word). Returns 0 with
// ceil(rows/F) x ceil(columns/F) samples in *out and the size through the
// non-null pointers, or -1 when memory runs out (nothing written then).
// Thread-safe.
int downsample_box_16(const uint16_t* src, uint32_t rows, uint32_t columns, int factor,
                      int pixel_representation, int bits_stored, std::vector<uint16_t>* out,
                      uint32_t* out_rows, uint32_t* out_columns);

// Implementation limit: candidate slices of one package in share mode. A
// candidate keeps a whole header (under 1 KiB), and a file of 1-byte frames
// would otherwise make a few KiB of archive cost gigabytes.
inline constexpr uint32_t kMaxShareCandidates = 100000;

// One candidate slice of the share road.
struct share_item {
  int32_t file_ordinal;  // ordinal among the entries that passed the sniff, from 0
  int32_t frame_index;   // -1 single-frame; else the 0-based frame
  dicom_info info;       // the file's header, or the frame's derived header
  double sort_key;       // position along the stack
};

// Position of a slice along the stack: position . (row x column) when both
// are known, else z, else the instance number, else 0.
double share_sort_key(const dicom_info* info);

// Sort order of the selection: position key, then instance number, then
// archive order. Negative, zero or positive.
int compare_entries(const share_item* a, const share_item* b);

// Turns the candidates of the chosen series (in table order) into the stack
// a package holds: one candidate per stored instance (SOP Instance UID and
// frame, at the same place), the largest group of slices with one
// orientation (a tie goes to the group met first), sorted by
// compare_entries, one slice per position (the first in that order).
// Returns how many were left out; *repeats (when not null) receives how
// many of them were repeats of an instance.
int share_keep_stack(std::vector<share_item>* series, int* repeats = nullptr);

// The stack share mode writes from the candidates (in table order): of
// each series (one Series Instance UID) the stack share_keep_stack keeps,
// the one holding the most slices the program can read; between equal
// stacks the series with the most candidates (each instance once), then
// the one met first. *stack receives it, *count its series' candidates
// and *left_out what share_keep_stack left out. false for an empty table.
bool share_choose_stack(const std::vector<share_item>& items, std::vector<share_item>* stack,
                        int* count, int* left_out);

// Factor F and stride S for n sorted slices of rows x columns samples of
// bits_allocated bits (0 counts as 16). A forced factor (> 0) is taken with
// its stride (below 2 means 1); otherwise the smallest F, then the smallest
// S, whose ceil(n/S) slices fit size_mb and are at least 12, or all n of a
// shorter series. Returns 1 when nothing fits and the maximum reduction was
// taken (the caller notes it), else 0.
int share_choose_factor(int n, uint32_t rows, uint32_t columns, uint32_t bits_allocated,
                        double size_mb, int forced_factor, int forced_stride, int* factor,
                        int* stride);

// The spacing written on the slices of a sorted stack of which every
// stride-th is kept, and what the kept slices' gaps show.
struct share_gaps {
  double spacing;    // Spacing Between Slices written; 0 when nothing tells
  double thickness;  // Slice Thickness written; 0: each slice keeps its own
  int centres;       // gaps are measured centre to centre, as spacing was
  double min_gap;    // of neighbouring slices along the normal; 0 without
  double max_gap;
  int uneven;        // some gap differs from spacing by more than 10 %
};

// Spacing of the kept slices: the median distance along the normal between
// neighbouring kept slices (the reference slice's Spacing Between Slices,
// times stride, when it agrees up to rounding, centre to centre included).
// Without positions: the declared spacing, else the Slice Thickness, times
// stride; else 0. The thickness written is that spacing, but a lone kept
// slice keeps its own, and its spacing is the stack's (stride 1).
share_gaps share_spacing(const std::vector<share_item>& sorted, int stride);

// Judges the gaps between neighbouring slices of written (sorted, the
// slices that were written) against g's spacing: min_gap, max_gap, uneven.
void share_judge_gaps(const std::vector<share_item>& written, share_gaps* g);

// The process-wide state of the fallback generator: 0 while identifiers
// are drawn from the system's random source. It runs (seeded from the
// clock and the process id) only when that source fails, or from a state
// a test sets. Used by the job's thread only.
extern uint64_t g_random_state;

// One draw, a 31-bit number: from the system's source while
// g_random_state is 0, else from the generator (Knuth's MMIX LCG).
uint32_t share_random_draw();

// A new UID: the implementation root, ".", then 12 random digits, the first
// not 0. out must hold at least 80 bytes.
void make_random_uid(char* out);

// A new share PatientID: "P" and 8 random digits. out holds 10 bytes.
void make_random_patient_id(char* out);

// One finished share slice waiting for its member: deflated when that
// succeeded, else the rebuilt file itself, deflated again when written.
struct share_slot {
  bool filled = false;
  bool packed = false;
  zip_member member;          // when packed
  std::vector<uint8_t> file;  // when not packed
};

// What the first half of the share road hands to the second walk.
struct share_plan {
  std::vector<share_item> selection;  // the chosen series in sorted order
  std::vector<int> slot;              // per selected candidate: output slot, or -1
  std::vector<uint8_t> wanted;        // per sniffed ordinal (+1): 1 when it holds a selected slice
  std::vector<int> ordinal_entry;     // per sniffed ordinal: its entry's index in the archive
  std::vector<share_slot> slots;      // finished slices, in output order
  int factor;
  int stride;
  uint32_t bits_allocated;
  double spacing;    // Spacing Between Slices of the kept slices (0: the source's)
  double thickness;  // their Slice Thickness (0: the source's)
  double shift;    // (F - 1) x 0.5
  char study_uid[80];
  char series_uid[80];
  char patient_id[16];
  char frame_uid[80];  // Frame of Reference UID of the package
  std::string failure;  // after the walk: the most common reason a slice failed
  std::vector<int> written;  // after the walk: the selection's slices written, in order
};

// Steps of one selected slice after its source is known: pixels to 16
// bits (decoding compressed data), box averaging, narrowing for an 8-bit
// series, geometry and the whitelist rebuild, then deflating the file for
// its member. source/header: the entry or built frame and its parsed
// header; lossy_entry: the entry's own syntax is lossy; sop_uid: the
// slice's drawn SOP Instance UID. Returns 0 with *slot filled, or -1 with
// the reason (cut to reason_size). Thread-safe: reads plan and source only.
int share_build_slice(const uint8_t* source, uint64_t size, const dicom_info& header,
                      const share_plan& plan, int lossy_entry, const char* sop_uid,
                      share_slot* slot, char* reason, size_t reason_size);

// A Deflated data set, read whole, expanded in place as repair expands it,
// within what budget lets the entry make: *data and *info then hold the
// Explicit VR Little Endian file. 1 when it was expanded, 0 when it is no
// Deflated file, -1 with the reason (cut to reason_size) when it cannot be.
int share_inflate(expansion_budget* budget, std::vector<uint8_t>* data, dicom_info* info,
                  char* reason, size_t reason_size);

// The share road's second walk over the re-opened reader (closed once the
// walk ends), then the writing of the slots in order. The job thread reads
// the entries, builds frames and draws the UIDs; the rest of each slice runs
// on a few worker threads, and counters, notes and slots are settled in the
// order a one-by-one walk gives them. Returns 0, or -1 with
// a text in message when a member cannot be added.
int share_second_walk(job_context* ctx, archive_reader_ptr reader, share_plan* plan,
                      char* message, size_t message_size);
