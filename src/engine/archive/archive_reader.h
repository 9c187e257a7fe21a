// Archive reader: any archive libarchive recognises, from a file or from
// memory, walked entry by entry with each entry read whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/expansion.h"

struct archive;
struct archive_entry;

// Largest entry read whole, the same limit folder files and Deflated data
// sets have (1 GiB). Implementation limit: a hostile header or a stream
// that inflates without end must not exhaust memory.
constexpr uint64_t kArchiveEntryLimit = kUnpackLimit;

// Expansion guard for entries (engine/common/expansion.h).
constexpr uint64_t kArchiveExpansionFloor = kExpansionFloor;
constexpr uint64_t kArchiveExpansionRatio = kExpansionRatio;
// Test hook: the floor in force (kArchiveExpansionFloor unless a test
// lowers it to keep its fixtures small).
extern uint64_t g_archive_expansion_floor;
// The same guard over all entries of one archive together, so that many
// entries each under the floor cannot add up to a bomb. Once it stops an
// entry, every later entry of that archive is stopped unread. Test hook as
// above.
constexpr uint64_t kArchivePackageExpansionFloor = kPackageExpansionFloor;
extern uint64_t g_archive_package_expansion_floor;

// Why the last failed call on a reader failed, when the archive tells.
enum class archive_fault {
  none,
  encrypted,   // an encrypted entry or encrypted headers: no passphrase is ever asked
  incomplete,  // an archive cut short (a download broken off)
  expansion,   // an entry stopped by the expansion guard or by the size limit
  split,       // one volume of a split archive
  halted,      // the rest not read: passing an entry would unpack more than the budget allows
};

// One open archive. Made by the open operations, released by
// archive_reader_close.
struct archive_reader {
  struct archive* archive;      // libarchive read handle, owned
  struct archive_entry* entry;  // current header, owned by the handle; null before the first entry
  const uint8_t* memory;        // caller's buffer for an archive in memory (not owned), else null
  uint64_t memory_size;         // its length; 0 for a file
  int64_t total_size;           // raw input size: the file's size (0 when stat fails) or the buffer's length
  char format_name[64];         // last non-empty format name seen after a header; "" until then
  std::string path;             // the file's path; empty for an archive in memory
  int64_t entry_count;          // archive_reader_entry_count's answer; -1 until asked
  archive_fault fault;          // cause of the last failed next or read; none otherwise
  int64_t entry_raw_start;      // raw input consumed before the current entry's header
  bool yielded;                 // an entry has been yielded
  int64_t raw_seen;             // most raw input consumed so far
  int64_t entry_left;           // bytes of the current entry by its header not read yet; -1 unknown
  bool halted;                  // passing an entry costs more than the budget: the rest is not read
  bool nested;                  // counts in another reader's budget, whose input is the package
  expansion_budget own_budget;  // the guard over all entries, unless a budget was given
  expansion_budget* budget;     // the budget counted in: own_budget, or not owned
  archive_fault refused;        // split or incomplete: the whole archive is refused
                                // at its first entry; none otherwise
};

// Opens the archive file at path; the format is found by content. Returns a
// new reader the caller closes, or null with "打不开压缩包：..." (or
// "无法创建 libarchive 句柄") in message, cut to message_size.
archive_reader* archive_reader_open_file(const char* path, char* message, size_t message_size);

// Opens an archive held in memory. data must stay valid until the reader is
// closed. Returns a new reader, or null with "打不开内嵌压缩包：..." in message.
// Either open gives a refused reader, whose first archive_reader_next fails
// with the cause, for one volume of a split archive (even when its entries
// could be read: a volume alone is never the package) and for an archive
// cut short that libarchive cannot open.
archive_reader* archive_reader_open_memory(const void* data, size_t size, char* message,
                                           size_t message_size);

// Advances to the next entry that is not a directory. Returns 1 with the
// entry's path (UTF-8 when libarchive has it, cut to name_size) in name and
// its size from the header (0 when unknown) in *size; 0 at the end; -1 with
// "读取条目失败：..." in message. After -1 the reader must still be closed.
// Passing an entry not read to its end unpacks it where the format keeps
// no index to seek by (a compressed tar, 7z, RAR...): that costs the
// package's budget, and when the entry's rest is unknown or more than the
// budget allows, the walk ends here with archive_fault::halted instead.
int archive_reader_next(archive_reader* reader, char* name, size_t name_size, uint64_t* size,
                        char* message, size_t message_size);

// Reads the whole current entry into *out (replacing its content). Returns
// 0, or -1 with out emptied: without a message when there is no current
// entry; with a message when the entry is encrypted, decompressing fails,
// the data ends before the size its header gives, the entry passes
// kArchiveEntryLimit (by its header or by its data) or the expansion guard
// stops it (both archive_fault::expansion, the limit named with the size:
// "内嵌压缩包 1.2 GB，超过 1 GiB 的上限，未打开"). On success the entry is
// the budget's current file. Call at most once per entry; the reader stays
// usable after a failure.
int archive_reader_read_current(archive_reader* reader, std::vector<uint8_t>* out,
                                char* message, size_t message_size);

// archive_reader_read_current with another limit than kArchiveEntryLimit.
int archive_reader_read_limited(archive_reader* reader, std::vector<uint8_t>* out,
                                uint64_t limit, char* message, size_t message_size);

// Makes nested, an archive read out of an entry of outer, count its entries
// in outer's budget, measured against outer's raw input, so that archives
// packed inside one small package cannot each expand anew. outer must
// outlive nested.
void archive_reader_guard_with(archive_reader* nested, archive_reader* outer);

// A budget under the guard's floors in force, nothing counted yet.
expansion_budget archive_reader_new_budget();

// Makes reader, opened on a package, count its entries in budget (which
// must outlive it) instead of its own, its raw input as the package's.
void archive_reader_set_budget(archive_reader* reader, expansion_budget* budget);

// Cause of the last failed archive_reader_next or archive_reader_read_*
// (archive_fault::none when it had none the archive tells, or succeeded).
archive_fault archive_reader_fault(const archive_reader* reader);

// The text for a whole package lost to fault: encrypted, incomplete or
// split or halted; "" for the others.
const char* archive_fault_text(archive_fault fault);

// Bytes of the raw input consumed so far (before decompression); 0 without
// a handle. May move backwards for some formats (7z).
int64_t archive_reader_consumed(const archive_reader* reader);

// Entries of the archive (directories not counted) when its format tells
// them without decompressing: 7z keeps its whole index in one header, so a
// second handle lists it for the price of that header. 0 when unknown:
// other formats (where listing costs a full pass), a compression filter
// around the archive, an archive in memory, or a listing that fails. Lists
// at most once per reader; ask after the first entry, when the format is
// known.
int64_t archive_reader_entry_count(archive_reader* reader);

// The raw input's total size in bytes (the total_size field).
int64_t archive_reader_total(const archive_reader* reader);

// The format's name: "" for a null reader; the name seen with the last
// entry; before the first entry libarchive's current name or "". Owned by
// the reader or libarchive, valid until close.
const char* archive_reader_format_name(const archive_reader* reader);

// Releases the handle and the reader; null is fine.
void archive_reader_close(archive_reader* reader);

// 1 when name ends (ignoring ASCII case) with .zip .rar .7z .tar .gz .tgz
// .xz .bz2 .cab or .iso, else 0.
int archive_reader_is_archive_name(const char* name);

// 1 when name ends with suffix ignoring ASCII case (1 for an empty suffix),
// else 0.
int has_suffix(const char* name, const char* suffix);

// ---------------------------------------------------------------------------
// Split volumes and archives cut short (archive_split.cpp)

// The raw input of a reader: a file by its path, or a buffer (memory not
// null, memory_size bytes).
struct archive_raw_input {
  const char* path;
  const uint8_t* memory;
  uint64_t memory_size;
};

// Whether the raw input shows itself to be one volume of a split archive
// (its own structure says so, for ZIP and RAR, or its name is a volume's:
// "x.001", "x.z01", "x.r00", "x.part2.rar") or an archive cut short (7z and
// ZIP structure, or libarchive's error text about the failure, which may be
// null); archive_fault::split, incomplete or none. A file that is not a
// regular file is never opened to read it.
archive_fault archive_partial_kind(const archive_raw_input& in, const char* error);

// For an archive that opened: split when its ZIP end record says it is one
// volume of several (whatever entries it begins with, it is never the
// package), else none.
archive_fault archive_volume_at_open(const archive_raw_input& in);

// Owning handle for callers that want RAII.
struct archive_reader_closer {
  void operator()(archive_reader* reader) const { archive_reader_close(reader); }
};
using archive_reader_ptr = std::unique_ptr<archive_reader, archive_reader_closer>;
