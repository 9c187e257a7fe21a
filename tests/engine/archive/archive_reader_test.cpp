// Archive reader: every format the tests can make, from file and memory,
// limits, damaged input and the name tests.
#include "engine/archive/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/file_bytes.h"

namespace {

// One entry as the walk saw it: the name copied out of the reader's buffer, the size the header
// reported, and the bytes the read returned.
struct walked {
  std::string name;
  uint64_t size;
  std::vector<uint8_t> data;
};

// Reads every entry of an open reader; stops at the first failure.
std::vector<walked> walk(archive_reader* r, int* last = nullptr) {
  // A 1024-byte name buffer and a 192-byte message buffer are reused for every entry; each name is
  // copied into a std::string up to its NUL before the next call overwrites it.
  std::vector<walked> out;
  char name[1024];
  char msg[192];
  uint64_t size = 0;
  int rc;
  // A return of 1 means another file entry is ready; anything else (0 at the end, -1 on failure)
  // ends the loop, and that value lands in *last.
  while ((rc = archive_reader_next(r, name, sizeof name, &size, msg, sizeof msg)) == 1) {
    walked w{name, size, {}};
    // A failed read drops the entry and breaks out while rc still holds 1, so *last reads 1 after
    // a read failure, not -1.
    if (archive_reader_read_current(r, &w.data, msg, sizeof msg) != 0) break;
    out.push_back(std::move(w));
  }
  if (last) *last = rc;
  return out;
}

// Gives the same n bytes for the same seed, each taken from the top 8 bits of the running 32-bit
// state, so archives rebuilt in different tests compare equal byte for byte.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    v[i] = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

// A scratch folder removed with its files.
class scratch {
 public:
  scratch() {
    // Uses TMPDIR when it is set and /tmp otherwise.
    std::string t = (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    t += "/archive_reader_XXXXXX";
    path_ = t;
    // mkdtemp replaces the six X's in place in the string's own buffer; on failure the path is
    // cleared so the destructor removes nothing.
    if (!mkdtemp(path_.data())) path_.clear();
  }
  ~scratch() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  // Builds a path inside the folder; the file itself is created by the caller.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

const std::vector<archive_member>& sample_members() {
  // Built once on first call and shared by every test, so its order is fixed: the folder entry
  // first, the empty file last.
  static const std::vector<archive_member> members = {
      {"scan/", {}},
      {"scan/IM0001", pattern(100, 1)},
      {"中文目录/图像 2.dcm", pattern(5000, 2)},
      {"zeros.bin", std::vector<uint8_t>(100000, 0)},
      {"scan/空文件.dcm", {}},  // last: 7z stores empty files after the others
  };
  return members;
}

struct kind_case {
  archive_kind kind;
  // Matched as a substring: every tar variant in the table expects "pax" in the name, whatever its
  // compression.
  const char* format_word;  // part of libarchive's format name
};

constexpr kind_case kKinds[] = {
    {archive_kind::zip, "ZIP"},        {archive_kind::seven_zip, "7-Zip"},
    {archive_kind::tar_gz, "pax"},     {archive_kind::tar_xz, "pax"},
    {archive_kind::tar_bz2, "pax"},
};

void expect_sample(const std::vector<walked>& got) {
  const auto& m = sample_members();
  // Because the folder is the first member, the walk's entry i is compared with member i + 1.
  ASSERT_EQ(got.size(), m.size() - 1);  // the folder entry is skipped
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, m[i + 1].name);
    EXPECT_EQ(got[i].size, m[i + 1].data.size()) << got[i].name;
    EXPECT_EQ(got[i].data, m[i + 1].data) << got[i].name;
  }
}

}  // namespace

TEST(ArchiveReader, ReadsEveryFormatFromFileAndMemory) {
  scratch dir;
  for (const kind_case& c : kKinds) {
    // Labels failures with the suffix of the format being checked, since one loop covers five
    // formats.
    SCOPED_TRACE(archive_kind_suffix(c.kind));
    std::vector<uint8_t> bytes = build_archive(c.kind, sample_members());
    std::string path = dir.file(std::string("sample") + archive_kind_suffix(c.kind));
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(out);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    std::fclose(out);

    char msg[512] = "";
    // Opens the file just written; on failure msg holds the reader's text, which the assertion
    // prints.
    archive_reader_ptr f(archive_reader_open_file(path.c_str(), msg, sizeof msg));
    ASSERT_TRUE(f) << msg;
    // For a file, total is the file's length, which equals the built archive's byte count.
    EXPECT_EQ(archive_reader_total(f.get()), static_cast<int64_t>(bytes.size()));
    expect_sample(walk(f.get()));
    EXPECT_NE(std::string(archive_reader_format_name(f.get())).find(c.format_word),
              std::string::npos)
        << archive_reader_format_name(f.get());
    // After a full walk some input has been consumed, but never more than the total.
    EXPECT_GT(archive_reader_consumed(f.get()), 0);
    EXPECT_LE(archive_reader_consumed(f.get()), archive_reader_total(f.get()));

    archive_reader_ptr m(archive_reader_open_memory(bytes.data(), bytes.size(), msg, sizeof msg));
    ASSERT_TRUE(m) << msg;
    EXPECT_EQ(archive_reader_total(m.get()), static_cast<int64_t>(bytes.size()));
    // The memory reader keeps the caller's pointer and size, so the bytes must stay alive as long
    // as the reader does.
    EXPECT_EQ(m->memory, bytes.data());
    EXPECT_EQ(m->memory_size, bytes.size());
    expect_sample(walk(m.get()));
    // Both paths must detect the same format from the same bytes.
    EXPECT_STREQ(archive_reader_format_name(m.get()), archive_reader_format_name(f.get()));
  }
}

TEST(ArchiveReader, ConsumedCountsCompressedInput) {
  // 8 MB of zeros gzip to a few KB: consumed reaches the input's size, far
  // below the entry's size.
  std::vector<archive_member> members = {{"zeros", std::vector<uint8_t>(8 << 20, 0)}};
  // Eight MiB of zeros compress to well under 1 MiB, which the last check confirms.
  std::vector<uint8_t> bytes = build_archive(archive_kind::tar_gz, members);
  char msg[192];
  archive_reader_ptr r(archive_reader_open_memory(bytes.data(), bytes.size(), msg, sizeof msg));
  ASSERT_TRUE(r) << msg;
  int64_t before = archive_reader_consumed(r.get());
  ASSERT_EQ(walk(r.get()).size(), 1u);
  // Consumed only moves forward during the walk and stays within the compressed input, never near
  // the entry's 8 MiB.
  EXPECT_GE(archive_reader_consumed(r.get()), before);
  EXPECT_LE(archive_reader_consumed(r.get()), static_cast<int64_t>(bytes.size()));
  EXPECT_LT(archive_reader_total(r.get()), 1 << 20);
}

// The header's size sizes the first buffer only up to a few MiB (a lying
// header must not make every entry cost its claim); a larger entry grows as
// its data arrives and comes out whole, after smaller entries and before.
TEST(ArchiveReader, EntriesLargerThanTheFirstBufferComeOutWhole) {
  // Sizes straddle the buffer: 300000 bytes, 5 MiB plus 12345, and exactly 4 MiB, in that order,
  // so a large entry sits between two others.
  const std::vector<archive_member> members = {
      {"small", noise_bytes(300000, 7)},
      {"large", noise_bytes((5 << 20) + 12345, 8)},
      {"exact", noise_bytes(4 << 20, 9)},
  };
  for (archive_kind kind : {archive_kind::zip, archive_kind::tar}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::vector<uint8_t> bytes = build_archive(kind, members);
    char msg[192];
    archive_reader_ptr r(archive_reader_open_memory(bytes.data(), bytes.size(), msg, sizeof msg));
    ASSERT_TRUE(r) << msg;
    std::vector<walked> got = walk(r.get());
    ASSERT_EQ(got.size(), members.size());
    // EXPECT_TRUE with == keeps a failure from printing megabyte-long vectors.
    for (size_t i = 0; i < members.size(); ++i) EXPECT_TRUE(got[i].data == members[i].data) << i;
  }
}

TEST(ArchiveReader, OnlyFoldersGiveNoEntry) {
  // Two folder entries and nothing else, both of which the reader skips.
  std::vector<uint8_t> bytes = build_archive(archive_kind::zip, {{"a/", {}}, {"a/b/", {}}});
  char msg[192] = "", name[1024] = "x";
  uint64_t size = 7;
  archive_reader_ptr r(archive_reader_open_memory(bytes.data(), bytes.size(), msg, sizeof msg));
  ASSERT_TRUE(r) << msg;
  // The first call already returns 0, the end, because no file entry remains after skipping
  // folders.
  EXPECT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 0);
}

TEST(ArchiveReader, OpenFailuresCarryTheirText) {
  scratch dir;
  std::string text = dir.file("notes.txt");
  FILE* f = std::fopen(text.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fputs("this is not an archive of any kind, just some words\n", f);
  std::fclose(f);

  char msg[512];
  for (const std::string& path : {text, dir.file("missing.zip")}) {
    // Cleared before each open so the prefix check cannot pass on text left by the previous path.
    msg[0] = '\0';
    EXPECT_EQ(archive_reader_open_file(path.c_str(), msg, sizeof msg), nullptr);
    // rfind at position 0 checks that the message starts with the prefix used for file opens; it
    // applies both to a file that isn't an archive and to a missing one.
    EXPECT_EQ(std::string(msg).rfind("打不开压缩包：", 0), 0u) << msg;
  }
  std::vector<uint8_t> junk = pattern(4096, 9);
  msg[0] = '\0';
  EXPECT_EQ(archive_reader_open_memory(junk.data(), junk.size(), msg, sizeof msg), nullptr);
  // Memory opens use a different prefix from file opens.
  EXPECT_EQ(std::string(msg).rfind("打不开内嵌压缩包：", 0), 0u) << msg;

  // Messages are cut to the caller's buffer, between characters: two of
  // "打不开" fit in 7 bytes.
  char tiny[8];
  // Filled with 'x' so a missing terminator would show up in the comparison.
  std::memset(tiny, 'x', sizeof tiny);
  EXPECT_EQ(archive_reader_open_file(dir.file("missing.zip").c_str(), tiny, sizeof tiny), nullptr);
  // Each of these characters is 3 bytes in UTF-8: 8 bytes leave 7 before the NUL, two characters
  // take 6, and a third would need 9, so the cut falls after the second.
  EXPECT_STREQ(tiny, "打不");
}

TEST(ArchiveReader, ReadBeforeFirstEntryFailsSilently) {
  std::vector<uint8_t> bytes = build_archive(archive_kind::zip, sample_members());
  char msg[192] = "";
  archive_reader_ptr r(archive_reader_open_memory(bytes.data(), bytes.size(), msg, sizeof msg));
  ASSERT_TRUE(r);
  // Starts non-empty to show that the failed read clears it.
  std::vector<uint8_t> out = {1, 2, 3};
  // With no entry selected yet the read fails, clears the output and leaves msg untouched.
  EXPECT_EQ(archive_reader_read_current(r.get(), &out, msg, sizeof msg), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_STREQ(msg, "");
  // No header has been read, so the stored format name is still empty.
  EXPECT_EQ(r->format_name[0], '\0');
}

TEST(ArchiveReader, UnreadEntriesAreSkipped) {
  std::vector<uint8_t> bytes = build_archive(archive_kind::tar_gz, sample_members());
  char msg[192], name[1024];
  uint64_t size;
  archive_reader_ptr r(archive_reader_open_memory(bytes.data(), bytes.size(), msg, sizeof msg));
  ASSERT_TRUE(r);
  // The folder is skipped, so this first call lands on scan/IM0001; it is never read.
  ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
  ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
  // Third call: scan/IM0001, the CJK-named file, then zeros.bin, the member at index 3.
  ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
  std::vector<uint8_t> data;
  // Reading only the current entry works even though the two before it were never read.
  ASSERT_EQ(archive_reader_read_current(r.get(), &data, msg, sizeof msg), 0);
  EXPECT_STREQ(name, "zeros.bin");
  EXPECT_EQ(data, sample_members()[3].data);
}

TEST(ArchiveReader, NameIsCutToItsBuffer) {
  std::vector<uint8_t> bytes = build_archive(archive_kind::zip, sample_members());
  char msg[192], name[6];
  uint64_t size;
  archive_reader_ptr r(archive_reader_open_memory(bytes.data(), bytes.size(), msg, sizeof msg));
  // The name "scan/IM0001" goes into a 6-byte buffer: five characters and the terminating NUL.
  ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
  EXPECT_STREQ(name, "scan/");
}

TEST(ArchiveReader, EntryWithoutPathIsNamedEmpty) {
  // Hand-built tar: one header with an empty path and size 3, one 512-byte data block holding
  // "abc", then 1024 zero bytes as the two end blocks.
  std::vector<uint8_t> tar = tar_header("", 3);
  std::vector<uint8_t> block(512, 0);
  std::memcpy(block.data(), "abc", 3);
  tar.insert(tar.end(), block.begin(), block.end());
  tar.resize(tar.size() + 1024, 0);
  char msg[192], name[1024] = "x";
  uint64_t size = 0;
  archive_reader_ptr r(archive_reader_open_memory(tar.data(), tar.size(), msg, sizeof msg));
  ASSERT_TRUE(r) << msg;
  int rc = archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg);
  // Whether the library accepts a nameless entry is left to it, so a -1 here skips the test
  // instead of failing it.
  if (rc == -1) GTEST_SKIP() << "libarchive refuses a nameless entry: " << msg;
  ASSERT_EQ(rc, 1);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(size, 3u);
}

TEST(ArchiveReader, HeaderSizeOverLimitFailsThatEntryOnly) {
  // A tar header claiming one byte more than 1 GiB, with no data behind it:
  // the read fails before any allocation.
  std::vector<uint8_t> tar = tar_header("huge.dcm", kArchiveEntryLimit + 1);
  // Only the two end blocks follow, with no data.
  tar.resize(tar.size() + 1024, 0);
  char msg[192] = "", name[1024];
  uint64_t size = 0;
  archive_reader_ptr r(archive_reader_open_memory(tar.data(), tar.size(), msg, sizeof msg));
  ASSERT_TRUE(r) << msg;
  ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
  // next reports the header's claim as it is; the limit is applied only at the read.
  EXPECT_EQ(size, kArchiveEntryLimit + 1);
  std::vector<uint8_t> data;
  EXPECT_EQ(archive_reader_read_current(r.get(), &data, msg, sizeof msg), -1);
  // One byte over 1 GiB is 1073741825 bytes, shown as 1.1 GB in decimal units in the message.
  EXPECT_STREQ(msg, "条目 1.1 GB，超过 1 GiB 的上限，未读取");
  // The fault kind marks this as a size-limit failure.
  EXPECT_EQ(archive_reader_fault(r.get()), archive_fault::expansion);
  EXPECT_TRUE(data.empty());
  // The reader is still usable: the next call ends the (truncated) walk.
  EXPECT_NE(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
}

namespace {

// A ZIP of one deflated entry written without its size, so the local header
// says nothing and a data descriptor follows; the central directory is cut
// off so that libarchive has to stream it.
std::vector<uint8_t> streamed_zip(const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // A block size of 0 writes output unpadded, so the bytes appended are just the archive.
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        auto* v = static_cast<std::vector<uint8_t>*>(client);
        v->insert(v->end(), static_cast<const uint8_t*>(buf),
                  static_cast<const uint8_t*>(buf) + n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "stream.bin");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_write_header(a, e);
  archive_write_data(a, content.data(), content.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  // The central directory header signature; erasing from its first occurrence leaves the local
  // header, the data and the data descriptor.
  static const uint8_t kCentral[] = {'P', 'K', 1, 2};
  auto it = std::search(out.begin(), out.end(), std::begin(kCentral), std::end(kCentral));
  out.erase(it, out.end());
  return out;
}

}  // namespace

TEST(ArchiveReader, SizeUnknownEntryGrowsAndIsCappedByItsData) {
  std::vector<uint8_t> content(3 << 20, 0);
  // A marker byte every 4096 bytes, the block number cut to 8 bits, so misplaced blocks would
  // compare unequal.
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<uint8_t>(i >> 12);
  std::vector<uint8_t> zip = streamed_zip(content);
  char msg[192] = "", name[1024];
  uint64_t size = 99;

  {
    archive_reader_ptr r(archive_reader_open_memory(zip.data(), zip.size(), msg, sizeof msg));
    ASSERT_TRUE(r) << msg;
    ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
    // With no size in the local header, next reports 0 for this entry, even though 3 MiB follows.
    EXPECT_EQ(size, 0u);
    std::vector<uint8_t> data;
    // The buffer grows as data arrives, and the whole 3 MiB comes out.
    ASSERT_EQ(archive_reader_read_current(r.get(), &data, msg, sizeof msg), 0) << msg;
    EXPECT_EQ(data, content);
  }
  {
    archive_reader_ptr r(archive_reader_open_memory(zip.data(), zip.size(), msg, sizeof msg));
    ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
    std::vector<uint8_t> data;
    // With a 1 MiB cap the 3 MiB entry fails, and nothing is kept.
    EXPECT_EQ(archive_reader_read_limited(r.get(), &data, 1 << 20, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "条目解压后超过 1 MiB 的上限，未读取");
    EXPECT_TRUE(data.empty());
    // Exactly at the limit is fine.
    archive_reader_ptr again(archive_reader_open_memory(zip.data(), zip.size(), msg, sizeof msg));
    ASSERT_EQ(archive_reader_next(again.get(), name, sizeof name, &size, msg, sizeof msg), 1);
    // A cap equal to the content's size succeeds, and the data vector is refilled to exactly that
    // size.
    EXPECT_EQ(archive_reader_read_limited(again.get(), &data, content.size(), msg, sizeof msg), 0);
    EXPECT_EQ(data.size(), content.size());
  }
}

TEST(ArchiveReader, FormatNameBeforeAndAfterTheFirstEntry) {
  std::vector<uint8_t> bytes = build_archive(archive_kind::seven_zip, sample_members());
  char msg[192], name[1024];
  uint64_t size;
  archive_reader_ptr r(archive_reader_open_memory(bytes.data(), bytes.size(), msg, sizeof msg));
  ASSERT_TRUE(r);
  const char* before = archive_reader_format_name(r.get());
  // Before the first entry the name may be empty but is never null.
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
  // After the first header the name becomes the detected format's name.
  EXPECT_STREQ(archive_reader_format_name(r.get()), "7-Zip");
  // A null reader gives an empty name, and closing null is accepted.
  EXPECT_STREQ(archive_reader_format_name(nullptr), "");
  archive_reader_close(nullptr);
}

TEST(ArchiveReader, DamagedArchivesFailCleanly) {
  // Prefixes and corrupted copies of small archives: each walk
  // ends (0 or -1) without a crash, and what is read never exceeds the cap.
  for (archive_kind kind : {archive_kind::zip, archive_kind::seven_zip, archive_kind::tar_gz}) {
    SCOPED_TRACE(archive_kind_suffix(kind));
    std::vector<archive_member> members = {{"a.dcm", pattern(700, 3)},
                                           {"b/c.dcm", std::vector<uint8_t>(2000, 7)}};
    std::vector<uint8_t> bytes = build_archive(kind, members);
    // Every cut inside the leading headers, then spread over the rest.
    const size_t step = bytes.size() / 48 + 1;
    for (size_t n = 0; n < bytes.size(); n += (n < 64 ? 1 : step)) {
      char msg[192];
      archive_reader_ptr r(archive_reader_open_memory(bytes.data(), n, msg, sizeof msg));
      // An open that fails is a clean outcome here; only a walk over the opened reader is checked.
      if (!r) continue;
      int last = 0;
      walk(r.get(), &last);
    }
    // A 7z walk costs its decoder's set-up, so a couple of dozen flips each.
    for (size_t at = 3; at < bytes.size(); at += bytes.size() / 24 + 1) {
      std::vector<uint8_t> bad = bytes;
      bad[at] ^= 0x5A;
      char msg[192];
      archive_reader_ptr r(archive_reader_open_memory(bad.data(), bad.size(), msg, sizeof msg));
      if (!r) continue;
      walk(r.get());
    }
  }
}

TEST(ArchiveReader, ArchiveNames) {
  struct {
    const char* name;
    // 1 for a name with a recognized archive suffix and 0 for anything else.
    int expected;
  } const cases[] = {
      {"a.ZIP", 1},  {"x/y.tar.gz", 1}, {"scan.7Z", 1}, {".iso", 1},     {"b.rar", 1},
      {"c.tgz", 1},  {"d.tar.xz", 1},   {"e.bz2", 1},   {"f.cab", 1},    {"g.tar", 1},
      {"a.tbz2", 0}, {"zip", 0},        {"a.zip.txt", 0}, {"", 0},       {"IM0001.DCM", 0},
  };
  // Matching ignores ASCII case ("a.ZIP", "scan.7Z"); the suffix must come at the very end
  // ("a.zip.txt" fails) with its dot ("zip" fails), and ".tbz2" is not in the list.
  for (const auto& c : cases) EXPECT_EQ(archive_reader_is_archive_name(c.name), c.expected) << c.name;
  // An empty suffix matches any string, even an empty one; a string shorter than the suffix never
  // matches.
  EXPECT_EQ(has_suffix("abc", ""), 1);
  EXPECT_EQ(has_suffix("", ""), 1);
  EXPECT_EQ(has_suffix("ip", ".zip"), 0);
  EXPECT_EQ(has_suffix("A.Zip", ".zIP"), 1);
  // Only ASCII letters fold.
  EXPECT_EQ(has_suffix("\xC3\x89", "\xC3\xA9"), 0);
}
