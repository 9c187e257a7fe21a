// Result ZIP writer: structure, round trips through libarchive, unzip and
// 7-Zip, ZIP64 by member count and by offset, and write failures.
#include "engine/zip/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/archive_contents.h"  // make_temp_dir, remove_tree
#include "support/zip_check.h"

namespace {

// Linear congruential generator that keeps only the top byte of each 32-bit state, because the low
// bits of a power-of-two-modulus generator repeat with short periods. The same seed always gives
// the same bytes, and the ZIP tests expect this output to be stored rather than deflated.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the state never overflows into undefined
    // behaviour.
    seed = seed * 1664525u + 1013904223u;
    v[i] = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

// A CT-like slice: smooth 16-bit values with a little noise.
std::vector<uint8_t> slice(int w, int h, uint32_t seed) {
  // Two bytes per sample, w*h samples, so 256 x 256 gives 131072 bytes.
  std::vector<uint8_t> v(static_cast<size_t>(w) * h * 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // 1000 plus the squared distance from the centre over 64 plus 4 bits of noise (seed >> 28 is
      // 0..15). In a 256 x 256 slice the centre gives 1000..1015 and the corner (0,0) gives 1000 +
      // 32768/64 = 1512..1527, so every value fits 16 bits.
      int value = 1000 + ((x - w / 2) * (x - w / 2) + (y - h / 2) * (y - h / 2)) / 64 +
                  static_cast<int>(seed >> 28);
      // Byte index of sample (x, y) in row-major order; the low byte is written first, making the
      // samples little-endian.
      size_t i = (static_cast<size_t>(y) * w + x) * 2;
      v[i] = static_cast<uint8_t>(value);
      v[i + 1] = static_cast<uint8_t>(value >> 8);
    }
  return v;
}

// unzip or 7-Zip's name on this machine ("" when missing).
std::string tool_path(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string cmd = std::string("command -v ") + n + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return n;
  }
  return "";
}

// Runs the outside testers on a finished ZIP; both must accept it.
void expect_testers_accept(const std::string& path) {
  // An ASSERT in this void helper only returns from the helper, so the calling test goes on with
  // its own checks.
  std::string unzip = tool_path({"unzip"});
  std::string seven = tool_path({"7zz", "7z", "7za"});
  ASSERT_FALSE(unzip.empty()) << "unzip is not installed (scripts/bootstrap installs it)";
  ASSERT_FALSE(seven.empty()) << "7-Zip is not installed (scripts/bootstrap installs it)";
  // -tqq tests every member quietly; only the exit status is checked, and 0 means the archive
  // passed.
  EXPECT_EQ(std::system((unzip + " -tqq '" + path + "' >/dev/null 2>&1").c_str()), 0)
      << "unzip -t " << path;
  // The -bso0 -bsp0 -bse0 switches silence 7-Zip's output, progress and error streams, leaving the
  // exit status as the verdict.
  EXPECT_EQ(std::system((seven + " t -bso0 -bsp0 -bse0 '" + path + "'").c_str()), 0)
      << seven << " t " << path;
}

// Used both as writer input and as read_back output, so written and read members compare directly
// by name and bytes.
struct member_case {
  std::string name;
  std::vector<uint8_t> data;
};

// Every member of a ZIP as libarchive reads it, names as UTF-8.
std::vector<member_case> read_back(const std::string& path) {
  std::vector<member_case> out;
  // uselocale switches only this thread to UTF-8 so names can be converted to UTF-8. If C.UTF-8 is
  // unavailable, reading goes on under the current locale.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  locale_t old = utf8 ? uselocale(utf8) : nullptr;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // If open fails the result is empty, and the callers' size assertions report it.
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
    struct archive_entry* e;
    int rc;
    // ARCHIVE_WARN still delivers a usable header, so reading goes on. End of archive or an error
    // stops the loop.
    while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      const char* name = archive_entry_pathname_utf8(e);
      // A null name becomes a placeholder that matches no expected name, so the comparison fails
      // visibly instead of building a string from null.
      member_case m{name ? name : "<no UTF-8 name>", {}};
      uint8_t buf[65536];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.data.insert(m.data.end(), buf, buf + n);
      out.push_back(std::move(m));
    }
  }
  // Freed on every path, including a failed open, and the thread's previous locale is restored
  // after.
  archive_read_free(a);
  if (utf8) {
    uselocale(old);
    freelocale(utf8);
  }
  return out;
}

// Returns an empty string on success, or names the failing step so that ASSERT_EQ(..., "") prints
// it. After a failed add, finalize is skipped but end is still called.
std::string write_zip(const std::string& path, const std::vector<member_case>& members) {
  zip_writer* w = nullptr;
  if (zip_writer_open(&w, path.c_str()) != 0) return "open failed";
  for (const member_case& m : members)
    if (zip_writer_add_mem(w, m.name.c_str(), m.data.data(), m.data.size()) != 0) {
      zip_writer_end(w);
      return "add failed: " + m.name;
    }
  int rc = zip_writer_finalize(w);
  zip_writer_end(w);
  return rc == 0 ? "" : "finalize failed";
}

// Each test writes into its own fresh temporary folder, which is removed after the test.
class ZipWriter : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("zip_writer"); }
  void TearDown() override { remove_tree(dir_); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

}  // namespace

// Method 0 is stored and 8 is deflate. Empty, one-byte and noisy data stay stored; long runs of
// zeros and the smooth slice are expected to be deflated.
TEST(ZipMemberCompress, ChoosesDeflateOrStoredAndKeepsTheCrc) {
  struct {
    const char* what;
    std::vector<uint8_t> data;
    uint16_t method;
  } const cases[] = {
      {"empty", {}, 0},
      {"one byte", {42}, 0},
      {"incompressible", noise(10000, 5), 0},
      {"zeros", std::vector<uint8_t>(100000, 0), 8},
      {"ct slice", slice(256, 256, 1), 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zip_member m;
    ASSERT_EQ(zip_member_compress(c.data.data(), c.data.size(), &m), 0);
    EXPECT_EQ(m.method, c.method);
    EXPECT_EQ(m.size, c.data.size());
    // The writer's CRC must equal zlib's CRC-32 of the uncompressed bytes, whichever method it
    // chose.
    EXPECT_EQ(m.crc32, crc32(0, c.data.data(), static_cast<uInt>(c.data.size())));
    if (m.method == 0) {
      EXPECT_EQ(m.data, c.data);
    } else {
      // A deflated member must be strictly smaller than its input.
      EXPECT_LT(m.data.size(), c.data.size());
      // Raw deflate: zlib inflates it back.
      std::vector<uint8_t> back(c.data.size());
      z_stream z{};
      // A negative window size of 15 makes zlib read raw deflate with no zlib header or trailer.
      ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
      z.next_in = const_cast<uint8_t*>(m.data.data());
      z.avail_in = static_cast<uInt>(m.data.size());
      z.next_out = back.data();
      // The output buffer is exactly the original size. Z_STREAM_END under Z_FINISH means the
      // stream ended within it, so an over-long stream fails here.
      z.avail_out = static_cast<uInt>(back.size());
      EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
      inflateEnd(&z);
      EXPECT_EQ(back, c.data);
    }
  }
}

TEST_F(ZipWriter, RoundTripsThroughLibarchiveUnzipAnd7Zip) {
  // Covers a large compressible slice, an empty member, a noisy member and a non-ASCII name
  // containing a space in another folder.
  std::vector<member_case> members = {
      {"case/000001.dcm", slice(512, 512, 7)},
      {"case/000002.dcm", {}},
      {"case/000003.dcm", noise(3000, 3)},
      {"病例/图像 1.dcm", std::vector<uint8_t>(70000, 0x20)},
  };
  std::string path = file("result.zip");
  ASSERT_EQ(write_zip(path, members), "");

  // zip_check_file reads the records directly. All offsets and sizes here are small, so no ZIP64
  // record or extra field may appear.
  zip_check_result check = zip_check_file(path);
  ASSERT_EQ(check.error, "");
  EXPECT_FALSE(check.zip64_end);
  ASSERT_EQ(check.entries.size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(check.entries[i].name, members[i].name);
    EXPECT_FALSE(check.entries[i].central_zip64 || check.entries[i].local_zip64);
  }

  // libarchive returns members in written order, so index i matches index i.
  std::vector<member_case> back = read_back(path);
  ASSERT_EQ(back.size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(back[i].name, members[i].name);
    EXPECT_EQ(back[i].data, members[i].data) << members[i].name;
  }
  expect_testers_accept(path);
}

TEST_F(ZipWriter, EmptyZipIsOnlyTheEndRecord) {
  std::string path = file("empty.zip");
  ASSERT_EQ(write_zip(path, {}), "");
  zip_check_result check = zip_check_file(path);
  EXPECT_EQ(check.error, "");
  EXPECT_TRUE(check.entries.empty());
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_TRUE(f);
  std::fseek(f, 0, SEEK_END);
  // 22 bytes is the minimum size of the end-of-central-directory record with no comment, so
  // nothing else was written.
  EXPECT_EQ(std::ftell(f), 22);
  std::fclose(f);
  std::string unzip = tool_path({"unzip"});
  // unzip calls an empty archive a warning (exit 1); 7-Zip accepts it.
  std::string seven = tool_path({"7zz", "7z", "7za"});
  // Only 7-Zip judges the empty archive.
  ASSERT_FALSE(seven.empty());
  EXPECT_EQ(std::system((seven + " t -bso0 -bsp0 -bse0 '" + path + "'").c_str()), 0);
}

TEST_F(ZipWriter, MoreThan65535MembersUseZip64EndRecords) {
  // 65,535 is itself the 16-bit field's escape value, so it needs ZIP64 too.
  for (int count : {65535, 65536}) {
    SCOPED_TRACE(count);
    std::string path = file("many.zip");
    // Both passes write to the same path.
    zip_writer* w = nullptr;
    ASSERT_EQ(zip_writer_open(&w, path.c_str()), 0);
    char name[64];
    for (int i = 1; i <= count; ++i) {
      std::snprintf(name, sizeof name, "case/%06d.dcm", i);
      // Each body holds i in three little-endian bytes plus a zero byte, so every member's content
      // is distinct.
      uint8_t body[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8),
                         static_cast<uint8_t>(i >> 16), 0};
      ASSERT_EQ(zip_writer_add_mem(w, name, body, sizeof body), 0);
    }
    ASSERT_EQ(zip_writer_finalize(w), 0);
    zip_writer_end(w);

    zip_check_result check = zip_check_file(path);
    ASSERT_EQ(check.error, "");
    // Both counts must produce the ZIP64 end records.
    EXPECT_EQ(check.zip64_end, count >= 65535);
    ASSERT_EQ(check.entries.size(), static_cast<size_t>(count));
    // Only 65536 is read back and passed to the outside testers, which keeps the run shorter.
    if (count != 65536) continue;
    std::vector<member_case> back = read_back(path);
    ASSERT_EQ(back.size(), static_cast<size_t>(count));
    // Checks every 997th member (1, 998, 1995, ...). back[i - 1] is member i because names start
    // at 1; for i = 998 the first byte is 998 & 0xFF = 230.
    for (int i = 1; i <= count; i += 997) {
      std::snprintf(name, sizeof name, "case/%06d.dcm", i);
      EXPECT_EQ(back[i - 1].name, name);
      EXPECT_EQ(back[i - 1].data[0], static_cast<uint8_t>(i));
    }
    expect_testers_accept(path);
  }
}

TEST_F(ZipWriter, OpenFailsInAMissingFolder) {
  // A non-null value proves that a failed open clears the out pointer. errno is reset so that
  // ENOENT can only come from this call.
  zip_writer* w = reinterpret_cast<zip_writer*>(1);
  errno = 0;
  EXPECT_EQ(zip_writer_open(&w, file("no/such/folder/out.zip").c_str()), -1);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(errno, ENOENT);
  // end must accept a null writer.
  zip_writer_end(nullptr);
}

TEST_F(ZipWriter, WriteFailuresAreReported) {
  // /dev/full takes the open and fails every write; the buffer hides the
  // first small members, so the failure shows at the latest on finalise.
  zip_writer* w = nullptr;
  ASSERT_EQ(zip_writer_open(&w, "/dev/full"), 0);
  // 4 << 20 is 4 MiB of noise, which barely compresses, so the test expects this member to force a
  // write that fails at once.
  std::vector<uint8_t> big = noise(4 << 20, 1);
  EXPECT_EQ(zip_writer_add_mem(w, "a", "x", 1), 0);
  EXPECT_EQ(zip_writer_add_mem(w, "b", big.data(), big.size()), -1);
  EXPECT_EQ(zip_writer_add_mem(w, "c", "x", 1), -1);  // unusable from now on
  EXPECT_EQ(zip_writer_finalize(w), -1);
  zip_writer_end(w);

  // A second writer adds only one tiny member, so the failure can only surface at finalize.
  ASSERT_EQ(zip_writer_open(&w, "/dev/full"), 0);
  EXPECT_EQ(zip_writer_add_mem(w, "a", "x", 1), 0);
  EXPECT_EQ(zip_writer_finalize(w), -1);
  zip_writer_end(w);
}

TEST_F(ZipWriter, RefusesMembersItCannotRecord) {
  zip_writer* w = nullptr;
  ASSERT_EQ(zip_writer_open(&w, file("bad.zip").c_str()), 0);
  // 70000 bytes is more than the 16-bit name-length field can hold, so the member must be refused.
  std::string long_name(70000, 'n');
  EXPECT_EQ(zip_writer_add_mem(w, long_name.c_str(), "x", 1), -1);
  zip_member m;
  m.method = 0;
  m.size = 5;
  m.data = {1, 2};  // stored, but the sizes disagree
  // append takes an already-built member, so it must check that stored data matches the declared
  // size.
  EXPECT_EQ(zip_writer_append(w, "x", &m), -1);
  zip_writer_end(w);
}

// Offsets past 4 GiB: 17 stored members of 256 MiB and a small one behind
// them. Writes and reads about 4.3 GB, so it runs under the label "long"
// (tests/CMakeLists.txt) and stays disabled in the ordinary run.
TEST_F(ZipWriter, DISABLED_OffsetsPast4GiBUseZip64) {
  // 17 chunks of 256 MiB are 4352 MiB. The 16 chunks before the 17th already fill exactly 4 GiB,
  // so the last two members start past 0xFFFFFFFF.
  constexpr size_t kChunk = 256u << 20;
  constexpr int kChunks = 17;
  std::string path = file("big.zip");
  zip_member chunk;
  chunk.method = 0;
  chunk.data.resize(kChunk);
  // Sets one byte per 4 KiB, the page index truncated to 8 bits, and leaves the rest zero. This
  // gives distinct content cheaply.
  for (size_t i = 0; i < kChunk; i += 4096) chunk.data[i] = static_cast<uint8_t>(i >> 12);
  chunk.size = kChunk;
  // The CRC is computed once and reused for all 17 identical appended members; append takes
  // method, size and CRC as given.
  chunk.crc32 = static_cast<uint32_t>(crc32(0, chunk.data.data(), kChunk));

  zip_writer* w = nullptr;
  ASSERT_EQ(zip_writer_open(&w, path.c_str()), 0);
  char name[64];
  for (int i = 1; i <= kChunks; ++i) {
    std::snprintf(name, sizeof name, "case/%06d.dcm", i);
    ASSERT_EQ(zip_writer_append(w, name, &chunk), 0);
  }
  std::vector<uint8_t> tail_data = slice(64, 64, 9);
  ASSERT_EQ(zip_writer_add_mem(w, "case/000018.dcm", tail_data.data(), tail_data.size()), 0);
  ASSERT_EQ(zip_writer_finalize(w), 0);
  zip_writer_end(w);

  zip_check_result check = zip_check_file(path);
  ASSERT_EQ(check.error, "");
  EXPECT_TRUE(check.zip64_end);
  ASSERT_EQ(check.entries.size(), 18u);
  // An offset past 32 bits forces ZIP64 in the central entry. Local headers carry no offset, and
  // the sizes fit 32 bits, so the local header needs none.
  EXPECT_GT(check.entries.back().offset, 0xFFFFFFFFull);
  EXPECT_TRUE(check.entries.back().central_zip64);
  EXPECT_FALSE(check.entries.back().local_zip64);  // sizes are small
  // The first member sits at offset 0 and needs no ZIP64.
  EXPECT_FALSE(check.entries.front().central_zip64);

  // libarchive member by member, without holding them all.
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  ASSERT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 20), ARCHIVE_OK);
  struct archive_entry* e;
  int n = 0;
  std::vector<uint8_t> buf(1 << 20);
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ++n;
    std::snprintf(name, sizeof name, "case/%06d.dcm", n);
    EXPECT_STREQ(archive_entry_pathname(e), name);
    // crc32(0, nullptr, 0) gives zlib's starting value. The CRC is updated chunk by chunk, so
    // memory stays at the 1 MiB buffer.
    uLong crc = crc32(0, nullptr, 0);
    uint64_t total = 0;
    la_ssize_t got;
    while ((got = archive_read_data(a, buf.data(), buf.size())) > 0) {
      crc = crc32(crc, buf.data(), static_cast<uInt>(got));
      total += static_cast<uint64_t>(got);
    }
    // 0 is a clean end of data; a negative value is an error, reported with libarchive's message.
    EXPECT_EQ(got, 0) << archive_error_string(a);
    // Members 1 to 17 are the chunks and member 18 is the slice tail.
    EXPECT_EQ(total, n <= kChunks ? kChunk : tail_data.size());
    EXPECT_EQ(crc, n <= kChunks ? chunk.crc32 : crc32(0, tail_data.data(), tail_data.size()));
  }
  // Counts the headers read: a loop that stopped early on an error leaves fewer than 18.
  EXPECT_EQ(n, 18);
  archive_read_free(a);
  expect_testers_accept(path);
}
