// The expansion guard and the budget of one package: every byte a job makes
// out of a package's bytes (archive entries, Deflated data sets, decoded
// frames, split slices, rewritten files) is counted against them.
#pragma once
#include <cstddef>
#include <cstdint>

// Trusted up to kExpansionFloor bytes whatever they compress to: a slice of
// pure air or a blank padding slice deflates about 1000:1 and may compress
// far more in a solid 7z, tar.xz or tar.zst. Past the floor, more than
// kExpansionRatio bytes out for each compressed byte in is a bomb: deflate
// tops out near 1032:1 on zeros, while a real image of that size would have
// to be more than 99.8% one value to get there (a 500 MB enhanced CT with
// lots of air zips to about 25:1).
inline constexpr uint64_t kExpansionFloor = 64u << 20;
inline constexpr uint64_t kExpansionRatio = 500;
// The same rule over a whole package, so that many files each under the
// floor cannot add up to a bomb; as high as the largest file taken, far
// beyond the blank slices of any real package.
inline constexpr uint64_t kPackageExpansionFloor = 1u << 30;

// Implementation limit: the most one file or data set may be unpacked to,
// an archive entry, a folder file, a Deflated data set or a decoded frame.
inline constexpr uint64_t kUnpackLimit = 1u << 30;

// True once produced bytes made from consumed ones pass the guard.
inline bool expansion_exceeded(uint64_t produced, uint64_t consumed, uint64_t floor) {
  return produced > floor && produced / kExpansionRatio > consumed;
}

// One package's budget, for one walk over it. A file (the item) is held to
// the guard against the package bytes behind it, the package to the guard
// against all its bytes read so far. Bytes a step only carries over from a
// buffer already counted (a file's own pixels in its slices or its rewrite)
// are not counted again. Used by the job's thread only.
struct expansion_budget {
  uint64_t item_floor;
  uint64_t package_floor;
  uint64_t input;          // package bytes read so far
  uint64_t produced;       // bytes made from them so far
  uint64_t item_input;     // the package bytes behind the current file
  uint64_t item_produced;  // bytes made from the current file so far
  bool item_stopped;       // the current file has passed its share
  bool stopped;            // the package has passed its share: nothing more is made
  uint64_t reached;        // what the current file would have reached when stopped
  bool by_package;         // the current file was stopped by the package's share, not its own
  int32_t stops;           // expansions stopped, by the guard or by a size limit
};

// A budget under the given floors, nothing counted yet.
expansion_budget expansion_budget_make(uint64_t item_floor, uint64_t package_floor);

// Starts the next file, with input package bytes behind it and nothing
// made of it yet.
void expansion_begin_item(expansion_budget* budget, uint64_t input);

// Counts bytes made for the current file. true while the file and the
// package stay within the guard; false once either passes it (the file,
// or the package from then on, counts as stopped). A null budget allows all.
bool expansion_add(expansion_budget* budget, uint64_t bytes);

// Stops the current file for a limit of its own (a size limit, a guard
// of its own data) and counts the stop. A null budget is left alone.
void expansion_stop_item(expansion_budget* budget);

// expansion_add that, on false, writes the stop note (expansion_stop_note).
bool expansion_take(expansion_budget* budget, uint64_t bytes, char* message,
                    size_t message_size);

// Most bytes the current file may still make (0 once stopped). A null
// budget allows all.
uint64_t expansion_room(const expansion_budget* budget);

// Most bytes the package may still make (0 once stopped).
uint64_t expansion_package_room(const expansion_budget* budget);

// True when the current file or the package has stopped. A null budget
// never stops.
bool expansion_item_stopped(const expansion_budget* budget);

// The bomb note for a stop at produced bytes, cut to message_size:
// "解压到 %llu 字节时已超过压缩数据的 500 倍，疑似压缩炸弹，已停止读取".
void expansion_stop_text(char* message, size_t message_size, uint64_t produced);

// The note for a file the package's spent share stopped (the package's
// total, not the file's own bytes, passed the guard), cut to message_size.
void expansion_package_text(char* message, size_t message_size);

// The note for the current file once it or the package has stopped: the
// package's text when the package's share stopped it, else the bomb note
// with what the file would have reached.
void expansion_stop_note(const expansion_budget* budget, char* message, size_t message_size);

// A size as a file manager shows it, in decimal units with one decimal
// ("1.1 GB", "577.0 MB", "3.2 KB"), or "%llu 字节" below 1000.
void expansion_size_text(char* out, size_t out_size, uint64_t bytes);

// A limit in binary units: "1 GiB", "64 MiB", else "%llu 字节".
void expansion_limit_text(char* out, size_t out_size, uint64_t bytes);
