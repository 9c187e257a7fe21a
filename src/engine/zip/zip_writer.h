// Result ZIP writer: PKWARE ZIP container over libdeflate (level 6).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// One member ready to append: the deflated (or stored) bytes with their
// CRC-32 and sizes. Compressing is a pure function of the member's bytes,
// kept apart from appending so that the two may run on different threads.
struct zip_member {
  std::vector<uint8_t> data;   // compressed bytes as they go into the file
  uint32_t crc32 = 0;          // of the uncompressed bytes
  uint64_t size = 0;           // uncompressed size
  uint16_t method = 8;         // 8 deflate, 0 stored
};

// The open result ZIP. Opaque; made by zip_writer_open, freed by
// zip_writer_end.
struct zip_writer;

// Creates or truncates the file at path. Returns 0 and a writer through
// out, or -1 (errno tells why; nothing to end).
int zip_writer_open(zip_writer** out, const char* path);

// The same over a descriptor open for writing, which the writer takes over
// (closed by finalize or end, also when this fails). Writes start at the
// descriptor's offset.
int zip_writer_open_fd(zip_writer** out, int fd);

// True when the writer's file is the file (dev, ino); false for null.
bool zip_writer_is_file(const zip_writer* w, dev_t dev, ino_t ino);

// Deflates size bytes at data (default level 6; stored when deflate does
// not shrink them). Returns 0, or -1 when memory runs out. Thread-safe.
int zip_member_compress(const void* data, size_t size, zip_member* out);

// Appends one member named name (UTF-8, flagged with bit 11). Returns 0,
// or -1 when writing fails; the writer is then unusable except for end.
int zip_writer_append(zip_writer* w, const char* name, const zip_member* member);

// zip_member_compress + zip_writer_append, as miniz's add_mem does.
int zip_writer_add_mem(zip_writer* w, const char* name, const void* data, size_t size);

// Writes the central directory (ZIP64 records only when needed) and
// flushes the file. Returns 0 or -1.
int zip_writer_finalize(zip_writer* w);

// The error number of the writer's first failed write (ENOSPC, EFBIG, ...),
// or 0 when no write has failed; 0 for null.
int zip_writer_error(const zip_writer* w);

// Closes the file and frees the writer on every path; null is fine.
void zip_writer_end(zip_writer* w);
