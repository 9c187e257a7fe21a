// Archive reader: what it tells about entries it cannot yield (encrypted
// archives, split volumes, cut archives) and the expansion guard.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/archive/archive_reader.h"
#include "support/archive_builder.h"
#include "support/archive_contents.h"
#include "support/archive_tools.h"
#include "support/file_bytes.h"

namespace {

// Mostly one value, like a slice of air with some anatomy: deflates
// about 5:1.
std::vector<uint8_t> mostly_air(size_t n, uint32_t seed) {
  std::vector<uint8_t> v = noise_bytes(n, seed);
  for (size_t i = 0; i < n; ++i)
    if (i % 16 != 0) v[i] = 0;
  return v;
}

struct scratch_dir {
  scratch_dir() : path(make_temp_dir("archive-fault")) {}
  ~scratch_dir() { remove_tree(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// What a whole walk of an archive gave.
struct walk_outcome {
  bool opened = false;
  std::string open_message;
  int entries_read = 0;
  archive_fault fault = archive_fault::none;  // of the first failure
  std::string message;                        // of the first failure
};

walk_outcome walk_noting(archive_reader* r) {
  walk_outcome w;
  w.opened = true;
  char name[1024];
  char msg[192];
  uint64_t size = 0;
  int rc;
  while ((rc = archive_reader_next(r, name, sizeof name, &size, msg, sizeof msg)) == 1) {
    std::vector<uint8_t> data;
    msg[0] = '\0';
    if (archive_reader_read_current(r, &data, msg, sizeof msg) == 0) {
      w.entries_read++;
    } else if (w.message.empty()) {
      w.fault = archive_reader_fault(r);
      w.message = msg;
    }
  }
  if (rc == -1 && w.message.empty()) {
    w.fault = archive_reader_fault(r);
    w.message = msg;
  }
  return w;
}

walk_outcome walk_file(const std::string& path) {
  char msg[512] = {0};
  archive_reader_ptr r(archive_reader_open_file(path.c_str(), msg, sizeof msg));
  if (!r) {
    walk_outcome w;
    w.open_message = msg;
    return w;
  }
  return walk_noting(r.get());
}

walk_outcome walk_memory(const std::vector<uint8_t>& bytes) {
  char msg[192] = {0};
  archive_reader_ptr r(archive_reader_open_memory(bytes.data(), bytes.size(), msg, sizeof msg));
  if (!r) {
    walk_outcome w;
    w.open_message = msg;
    return w;
  }
  return walk_noting(r.get());
}

// Three files of noise, 100 KB each: more than one 64 KB volume.
void write_inputs(const scratch_dir& dir) {
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(save_file(dir.file("IM" + std::to_string(i)), noise_bytes(100000, i)));
}

enum class needs { nothing, zip, seven_zip };

struct fault_case {
  const char* label;
  needs tool;
  // Makes the archive in the folder (the inputs are there) and returns
  // its file name, or "" when the tool failed.
  std::function<std::string(const scratch_dir&, const std::string& seven)> make;
  archive_fault fault;
  // Read from memory, as a nested archive is, without its name; none when
  // it then does not open at all.
  archive_fault memory_fault;
};

std::string if_ok(bool ok, const char* name) { return ok ? name : ""; }

// The first four bytes of a file.
std::string head_of(const std::string& path) {
  const std::vector<uint8_t> bytes = load_file(path);
  return std::string(bytes.begin(), bytes.begin() + (bytes.size() < 4 ? bytes.size() : 4));
}

// A split ZIP of three files of 30 KB whose volumes begin where
// begins_volume says (see write_split_zip); "" unless its volume named
// volume begins with head, so that each case tests the boundary it names.
std::string split_volume(const scratch_dir& d, std::vector<bool> begins_volume,
                         const std::string& volume, const char* head) {
  for (int i = 1; i <= 3; ++i)
    if (!save_file(d.file("S" + std::to_string(i)), noise_bytes(30000, 10 + i))) return "";
  if (write_split_zip(d.path, {"S1", "S2", "S3"}, begins_volume) == 0) return "";
  return head_of(d.file(volume)) == std::string(head, 4) ? volume : "";
}

const std::vector<fault_case>& fault_cases() {
  static const std::vector<fault_case> cases = {
      {"zip, ZipCrypto entries", needs::zip,
       [](const scratch_dir& d, const std::string&) {
         return if_ok(run_in_folder(d.path, "zip -q -P secret enc.zip IM1 IM2"), "enc.zip");
       },
       archive_fault::encrypted, archive_fault::encrypted},
      {"zip, AES entries", needs::seven_zip,
       [](const scratch_dir& d, const std::string& s) {
         return if_ok(run_in_folder(d.path, s + " a -tzip -psecret -mem=AES256 aes.zip IM1"),
                      "aes.zip");
       },
       archive_fault::encrypted, archive_fault::encrypted},
      {"7z, encrypted entries", needs::seven_zip,
       [](const scratch_dir& d, const std::string& s) {
         return if_ok(run_in_folder(d.path, s + " a -psecret -mhe=off ent.7z IM1"), "ent.7z");
       },
       archive_fault::encrypted, archive_fault::encrypted},
      {"7z, encrypted headers", needs::seven_zip,
       [](const scratch_dir& d, const std::string& s) {
         return if_ok(run_in_folder(d.path, s + " a -psecret -mhe=on hdr.7z IM1"), "hdr.7z");
       },
       archive_fault::encrypted, archive_fault::encrypted},
      // Without their names, the first volumes of 7-Zip's byte splits look
      // like archives cut short.
      {"7z, first volume .001", needs::seven_zip,
       [](const scratch_dir& d, const std::string& s) {
         return if_ok(run_in_folder(d.path, s + " a -mx0 -v64k vol.7z IM1 IM2 IM3"),
                      "vol.7z.001");
       },
       archive_fault::split, archive_fault::incomplete},
      {"zip, first volume .zip.001", needs::seven_zip,
       [](const scratch_dir& d, const std::string& s) {
         return if_ok(run_in_folder(d.path, s + " a -tzip -mx0 -v64k vol.zip IM1 IM2 IM3"),
                      "vol.zip.001");
       },
       archive_fault::split, archive_fault::incomplete},
      {"7z, a later volume .002", needs::seven_zip,
       [](const scratch_dir& d, const std::string& s) {
         return if_ok(run_in_folder(d.path, s + " a -mx0 -v64k vol.7z IM1 IM2 IM3"),
                      "vol.7z.002");
       },
       archive_fault::split, archive_fault::none},
      {"split zip, first part .z01", needs::zip,
       [](const scratch_dir& d, const std::string&) {
         return split_volume(d, {}, "pkg.z01", "PK\x07\x08");
       },
       archive_fault::split, archive_fault::split},
      {"split zip, last part beginning inside an entry", needs::zip,
       [](const scratch_dir& d, const std::string&) {
         return if_ok(run_in_folder(d.path, "zip -q -0 -s 64k split.zip IM1 IM2 IM3"),
                      "split.zip");
       },
       archive_fault::split, archive_fault::split},
      {"split zip, last part beginning at an entry", needs::zip,
       [](const scratch_dir& d, const std::string&) {
         return split_volume(d, {false, false, true}, "pkg.zip", "PK\x03\x04");
       },
       archive_fault::split, archive_fault::split},
      {"split zip, last part holding only the directory", needs::zip,
       [](const scratch_dir& d, const std::string&) {
         return split_volume(d, {false, false, false, true}, "pkg.zip", "PK\x01\x02");
       },
       archive_fault::split, archive_fault::split},
      // A middle volume has no end record: only its name tells it from an
      // archive cut short.
      {"split zip, a middle part beginning at an entry", needs::zip,
       [](const scratch_dir& d, const std::string&) {
         return split_volume(d, {false, true, true}, "pkg.z02", "PK\x03\x04");
       },
       archive_fault::split, archive_fault::incomplete},
      {"split zip, a middle part beginning inside an entry", needs::zip,
       [](const scratch_dir& d, const std::string&) {
         return if_ok(run_in_folder(d.path, "zip -q -0 -s 64k split.zip IM1 IM2 IM3"),
                      "split.z02");
       },
       archive_fault::split, archive_fault::none},
      {"RAR 4, first volume", needs::nothing,
       [](const scratch_dir& d, const std::string&) {
         return if_ok(save_file(d.file("v.part1.rar"),
                                rar_first_volume(4, "IM1", noise_bytes(5000, 1), 2000)),
                      "v.part1.rar");
       },
       archive_fault::split, archive_fault::split},
      {"RAR 5, first volume", needs::nothing,
       [](const scratch_dir& d, const std::string&) {
         return if_ok(save_file(d.file("v.part1.rar"),
                                rar_first_volume(5, "IM1", noise_bytes(5000, 1), 2000)),
                      "v.part1.rar");
       },
       archive_fault::split, archive_fault::split},
      {"tar cut inside an entry", needs::nothing,
       [](const scratch_dir& d, const std::string&) {
         std::vector<uint8_t> tar = build_archive(
             archive_kind::tar, {{"IM1", noise_bytes(100000, 1)}, {"IM2", noise_bytes(100000, 2)}});
         tar.resize(150000);
         return if_ok(save_file(d.file("cut.tar"), tar), "cut.tar");
       },
       archive_fault::incomplete, archive_fault::incomplete},
      {"zip cut inside an entry", needs::nothing,
       [](const scratch_dir& d, const std::string&) {
         std::vector<uint8_t> zip = build_archive(
             archive_kind::zip, {{"IM1", noise_bytes(100000, 1)}, {"IM2", noise_bytes(100000, 2)}});
         zip.resize(150000);
         return if_ok(save_file(d.file("cut.zip"), zip), "cut.zip");
       },
       archive_fault::incomplete, archive_fault::incomplete},
  };
  return cases;
}

// Every case opens (a volume or an archive cut short is refused at its
// first entry rather than at the open) and tells its cause.
TEST(ArchiveFaults, EncryptedAndSplitArchivesTellTheirCause) {
  const std::string seven = seven_zip_program();
  const bool zip = have_zip_program();
  int ran = 0;
  for (const fault_case& c : fault_cases()) {
    if ((c.tool == needs::zip && !zip) || (c.tool == needs::seven_zip && seven.empty())) continue;
    scratch_dir dir;
    write_inputs(dir);
    const std::string name = c.make(dir, seven);
    ASSERT_FALSE(name.empty()) << c.label;
    ran++;
    walk_outcome w = walk_file(dir.file(name));
    ASSERT_TRUE(w.opened) << c.label << ": " << w.open_message;
    EXPECT_EQ(w.fault, c.fault) << c.label << ": " << w.message;
    EXPECT_FALSE(w.message.empty()) << c.label;
    walk_outcome m = walk_memory(load_file(dir.file(name)));
    EXPECT_EQ(m.opened ? m.fault : archive_fault::none, c.memory_fault)
        << c.label << " (memory): " << m.message << m.open_message;
  }
  if (ran == 0) GTEST_SKIP() << "neither zip nor 7-Zip is installed";
}

// A volume alone is refused before any of its entries is yielded, also
// when libarchive could read some of them.
TEST(ArchiveFaults, LastVolumeOfASplitZipYieldsNoEntry) {
  if (!have_zip_program()) GTEST_SKIP() << "zip is not installed";
  scratch_dir dir;
  write_inputs(dir);
  ASSERT_FALSE(split_volume(dir, {false, false, true}, "pkg.zip", "PK\x03\x04").empty());
  char msg[512] = {0};
  archive_reader_ptr r(archive_reader_open_file(dir.file("pkg.zip").c_str(), msg, sizeof msg));
  ASSERT_TRUE(r) << msg;
  char name[1024];
  uint64_t size = 0;
  EXPECT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), -1);
  EXPECT_EQ(archive_reader_fault(r.get()), archive_fault::split);
  // Asked again, it says the same.
  EXPECT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), -1);
  EXPECT_EQ(archive_reader_fault(r.get()), archive_fault::split);
}

// The same programs' whole archives, and a damaged one, read or fail
// without a cause.
TEST(ArchiveFaults, CompressedTarsCutBeforeTheirFirstEntryTellTheyAreIncomplete) {
  for (archive_kind kind : {archive_kind::tar_gz, archive_kind::tar_xz, archive_kind::tar_bz2}) {
    std::vector<uint8_t> bytes = build_archive(kind, {{"IM1", noise_bytes(200000, 3)}});
    bytes.resize(60);
    for (bool memory : {false, true}) {
      SCOPED_TRACE(std::string(archive_kind_suffix(kind)) + (memory ? " in memory" : " file"));
      scratch_dir dir;
      ASSERT_TRUE(save_file(dir.file("in"), bytes));
      char msg[512] = {0};
      archive_reader_ptr r(memory ? archive_reader_open_memory(bytes.data(), bytes.size(), msg,
                                                               sizeof msg)
                                  : archive_reader_open_file(dir.file("in").c_str(), msg,
                                                             sizeof msg));
      walk_outcome w = r ? walk_noting(r.get()) : walk_outcome{};
      const std::string said = r ? w.message : msg;
      EXPECT_NE(said.find(archive_fault_text(archive_fault::incomplete)), std::string::npos)
          << said;
    }
  }
}

TEST(ArchiveFaults, WholeOrDamagedArchivesTellNoCause) {
  scratch_dir dir;
  write_inputs(dir);
  std::vector<std::string> names;
  ASSERT_TRUE(save_file(dir.file("whole4.rar"),
                        rar_first_volume(4, "IM1", noise_bytes(5000, 1), 5000, false)));
  ASSERT_TRUE(save_file(dir.file("whole5.rar"),
                        rar_first_volume(5, "IM1", noise_bytes(5000, 1), 5000, false)));
  names = {"whole4.rar", "whole5.rar"};
  const std::string seven = seven_zip_program();
  if (!seven.empty() && run_in_folder(dir.path, seven + " a -mx0 whole.7z IM1 IM2 IM3"))
    names.push_back("whole.7z");
  if (have_zip_program() && run_in_folder(dir.path, "zip -q whole.zip IM1 IM2 IM3"))
    names.push_back("whole.zip");
  // Split into one volume: a split marker at its start, but the end record
  // of a single volume.
  if (have_zip_program() && run_in_folder(dir.path, "zip -q -s 1m single.zip IM1 IM2 IM3"))
    names.push_back("single.zip");
  for (const std::string& name : names) {
    walk_outcome w = walk_file(dir.file(name));
    ASSERT_TRUE(w.opened) << name << ": " << w.open_message;
    EXPECT_EQ(w.fault, archive_fault::none) << name << ": " << w.message;
    EXPECT_TRUE(w.message.empty()) << name << ": " << w.message;
    EXPECT_EQ(w.entries_read, name.find(".rar") != std::string::npos ? 1 : 3) << name;
  }

  // A DICOM file (or any file) named like a volume that is no archive is
  // not called one when it begins as DICOM does.
  std::vector<uint8_t> dicom(200, 0);
  std::memcpy(dicom.data() + 128, "DICM", 4);
  ASSERT_TRUE(save_file(dir.file("IM.001"), dicom));
  walk_outcome named = walk_file(dir.file("IM.001"));
  EXPECT_FALSE(named.opened);
  EXPECT_EQ(named.open_message.find(archive_fault_text(archive_fault::incomplete)),
            std::string::npos)
      << named.open_message;

  // Stored data damaged in the middle: a CRC failure, not a cut archive.
  std::vector<uint8_t> zip = build_archive(archive_kind::zip, {{"IM1", noise_bytes(50000, 1)}});
  std::vector<uint8_t> stored;
  for (size_t i = 0; i < 60000; ++i) stored.push_back(static_cast<uint8_t>(i * 7));
  std::vector<uint8_t> bad = build_archive(archive_kind::zip, {{"IM2", stored}});
  bad[bad.size() / 2] ^= 0x55;
  walk_outcome w = walk_memory(bad);
  ASSERT_TRUE(w.opened);
  EXPECT_EQ(w.fault, archive_fault::none) << w.message;
}

// Lowers the expansion guard's floor for one test.
struct floor_scope {
  explicit floor_scope(uint64_t floor) { g_archive_expansion_floor = floor; }
  ~floor_scope() { g_archive_expansion_floor = kArchiveExpansionFloor; }
};

TEST(ArchiveFaults, EntriesThatExpandFarBeyondTheirBytesAreStoppedWhileRead) {
  constexpr uint64_t kFloor = 1 << 20;
  floor_scope scope(kFloor);
  const std::vector<uint8_t> zeros(4 << 20, 0);
  const std::vector<uint8_t> air = mostly_air(4 << 20, 7);
  for (archive_kind kind : {archive_kind::zip, archive_kind::seven_zip, archive_kind::tar_gz,
                            archive_kind::tar_xz, archive_kind::tar_bz2}) {
    const std::vector<uint8_t> bytes = build_archive(
        kind, {{"a/IM1", air}, {"a/BOMB", zeros}, {"a/IM2", noise_bytes(1000, 2)}});
    for (bool memory : {false, true}) {
      SCOPED_TRACE(std::string(archive_kind_suffix(kind)) + (memory ? " in memory" : " file"));
      scratch_dir dir;
      ASSERT_TRUE(save_file(dir.file("in"), bytes));
      char msg[192] = {0};
      archive_reader_ptr r(memory ? archive_reader_open_memory(bytes.data(), bytes.size(), msg,
                                                               sizeof msg)
                                  : archive_reader_open_file(dir.file("in").c_str(), msg,
                                                             sizeof msg));
      ASSERT_TRUE(r) << msg;
      char name[1024];
      uint64_t size = 0;
      std::vector<uint8_t> data;
      // Air compresses a few times over: read whole.
      ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
      ASSERT_EQ(archive_reader_read_current(r.get(), &data, msg, sizeof msg), 0) << msg;
      EXPECT_EQ(data, air);
      // Zeros: stopped soon after the floor, with the cause.
      ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
      msg[0] = '\0';
      EXPECT_EQ(archive_reader_read_current(r.get(), &data, msg, sizeof msg), -1);
      EXPECT_EQ(archive_reader_fault(r.get()), archive_fault::expansion);
      EXPECT_TRUE(data.empty());
      unsigned long long at = 0;
      ASSERT_EQ(std::sscanf(msg, "解压到 %llu 字节时", &at), 1) << msg;
      EXPECT_GT(at, kFloor);
      EXPECT_LE(at, 2 * kFloor);
      EXPECT_NE(std::string(msg).find("压缩炸弹"), std::string::npos) << msg;
      // The walk goes on.
      ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
      ASSERT_EQ(archive_reader_read_current(r.get(), &data, msg, sizeof msg), 0) << msg;
      EXPECT_EQ(archive_reader_fault(r.get()), archive_fault::none);
      EXPECT_EQ(std::string(name), "a/IM2");
    }
  }
}

TEST(ArchiveFaults, ManyEntriesUnderTheFloorThatAddUpToABombAreStopped) {
  // Each entry alone stays under its floor; together they pass the floor
  // over the whole archive far beyond the ratio.
  floor_scope scope(2 << 20);
  g_archive_package_expansion_floor = 4 << 20;
  std::vector<archive_member> members;
  for (int i = 0; i < 40; ++i)
    members.push_back({"b/E" + std::to_string(i), std::vector<uint8_t>(1 << 20, 0)});
  for (archive_kind kind : {archive_kind::zip, archive_kind::seven_zip, archive_kind::tar_gz,
                            archive_kind::tar_xz, archive_kind::tar_bz2}) {
    SCOPED_TRACE(archive_kind_suffix(kind));
    walk_outcome w = walk_memory(build_archive(kind, members));
    EXPECT_TRUE(w.opened) << w.open_message;
    EXPECT_GE(w.entries_read, 4);
    EXPECT_LT(w.entries_read, 30);
    EXPECT_EQ(w.fault, archive_fault::expansion);
    EXPECT_NE(w.message.find("压缩炸弹"), std::string::npos) << w.message;
  }
  g_archive_package_expansion_floor = kArchivePackageExpansionFloor;
}

TEST(ArchiveFaults, ArchivesNestedInOnePackageShareItsGuard) {
  // Each nested archive alone stays under the floor over all its entries;
  // counted against the outer package's bytes they pass it.
  floor_scope scope(2 << 20);
  g_archive_package_expansion_floor = 4 << 20;
  std::vector<archive_member> blanks;
  for (int i = 0; i < 3; ++i)
    blanks.push_back({"E" + std::to_string(i), std::vector<uint8_t>(1 << 20, 0)});
  std::vector<archive_member> inner;
  for (int i = 0; i < 10; ++i)
    inner.push_back({"in" + std::to_string(i) + ".zip", build_archive(archive_kind::zip, blanks)});
  const std::vector<uint8_t> outer_bytes = build_archive(archive_kind::zip, inner);
  char msg[192] = {0};
  archive_reader_ptr outer(
      archive_reader_open_memory(outer_bytes.data(), outer_bytes.size(), msg, sizeof msg));
  ASSERT_TRUE(outer) << msg;
  char name[1024];
  uint64_t size = 0;
  int read = 0;
  int nested_opened = 0;
  archive_fault fault = archive_fault::none;
  while (archive_reader_next(outer.get(), name, sizeof name, &size, msg, sizeof msg) == 1) {
    std::vector<uint8_t> data;
    if (archive_reader_read_current(outer.get(), &data, msg, sizeof msg) != 0) {
      fault = archive_reader_fault(outer.get());
      continue;
    }
    archive_reader_ptr nested(
        archive_reader_open_memory(data.data(), data.size(), msg, sizeof msg));
    ASSERT_TRUE(nested) << msg;
    nested_opened++;
    archive_reader_guard_with(nested.get(), outer.get());
    walk_outcome w = walk_noting(nested.get());
    read += w.entries_read;
    if (w.fault != archive_fault::none) fault = w.fault;
  }
  EXPECT_GE(read, 3);  // the first nested archive whole
  EXPECT_LT(read, 20);
  EXPECT_GE(nested_opened, 2);
  EXPECT_EQ(fault, archive_fault::expansion);
  g_archive_package_expansion_floor = kArchivePackageExpansionFloor;
}

TEST(ArchiveFaults, EntryPastTheSizeLimitIsNamedWithItsSizeAndTheLimit) {
  struct limit_case {
    const char* name;
    const char* message;
  };
  const limit_case cases[] = {
      {"pkg/IM1", "条目 3.0 MB，超过 1 MiB 的上限，未读取"},
      {"pkg/export.zip", "内嵌压缩包 3.0 MB，超过 1 MiB 的上限，未打开"},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes =
        build_archive(archive_kind::zip, {{c.name, noise_bytes(3000000, 4)}});
    char msg[192] = {0}, name[1024];
    uint64_t size = 0;
    archive_reader_ptr r(archive_reader_open_memory(bytes.data(), bytes.size(), msg, sizeof msg));
    ASSERT_TRUE(r) << msg;
    ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
    std::vector<uint8_t> data;
    EXPECT_EQ(archive_reader_read_limited(r.get(), &data, 1 << 20, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, c.message);
    EXPECT_EQ(archive_reader_fault(r.get()), archive_fault::expansion);
    EXPECT_EQ(r->budget->stops, 1);
  }
}

// Passing an entry not read to its end unpacks it in a compressed tar or a
// 7z: when that costs more than the package's budget, the walk ends there,
// the rest unread; a ZIP seeks past it and goes on.
TEST(ArchiveFaults, PassingAnEntryThatWouldUnpackPastTheBudgetEndsTheWalk) {
  floor_scope scope(1 << 20);
  g_archive_package_expansion_floor = 2 << 20;
  const std::vector<archive_member> members = {{"a/BIG", std::vector<uint8_t>(4 << 20, 0)},
                                               {"a/IM2", noise_bytes(1000, 2)}};
  struct kind_case {
    archive_kind kind;
    bool halts;
  };
  const kind_case kinds[] = {{archive_kind::zip, false},      {archive_kind::seven_zip, true},
                             {archive_kind::tar_gz, true},    {archive_kind::tar_xz, true},
                             {archive_kind::tar_bz2, true}};
  for (const kind_case& k : kinds) {
    const std::vector<uint8_t> bytes = build_archive(k.kind, members);
    // Read and stopped by the guard, or never read at all.
    for (bool read_big : {true, false}) {
      SCOPED_TRACE(std::string(archive_kind_suffix(k.kind)) + (read_big ? " read" : " not read"));
      char msg[192] = {0}, name[1024];
      uint64_t size = 0;
      archive_reader_ptr r(
          archive_reader_open_memory(bytes.data(), bytes.size(), msg, sizeof msg));
      ASSERT_TRUE(r) << msg;
      ASSERT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), 1);
      std::vector<uint8_t> data;
      if (read_big) {
        EXPECT_EQ(archive_reader_read_current(r.get(), &data, msg, sizeof msg), -1);
        EXPECT_EQ(archive_reader_fault(r.get()), archive_fault::expansion);
      }
      const int rc = archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg);
      if (k.halts) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(archive_reader_fault(r.get()), archive_fault::halted);
        EXPECT_NE(std::string(msg).find(archive_fault_text(archive_fault::halted)),
                  std::string::npos)
            << msg;
        // And it stays ended.
        EXPECT_EQ(archive_reader_next(r.get(), name, sizeof name, &size, msg, sizeof msg), -1);
      } else {
        ASSERT_EQ(rc, 1) << msg;
        EXPECT_STREQ(name, "a/IM2");
        EXPECT_EQ(archive_reader_read_current(r.get(), &data, msg, sizeof msg), 0) << msg;
      }
    }
  }
  g_archive_package_expansion_floor = kArchivePackageExpansionFloor;
}

TEST(ArchiveFaults, StoredEntriesAndEntriesUnderTheFloorAreNeverStopped) {
  // Uncompressed: as many raw bytes as it gives, far past the floor.
  {
    floor_scope scope(1 << 20);
    const std::vector<uint8_t> zeros(4 << 20, 0);
    walk_outcome w = walk_memory(build_archive(archive_kind::tar, {{"BLANK", zeros}}));
    EXPECT_EQ(w.entries_read, 1);
    EXPECT_TRUE(w.message.empty()) << w.message;
  }
  // Blank slices (512 x 512, 16 bits, all zero) at the real floor, in
  // every kind, solid ones included.
  std::vector<archive_member> blanks;
  for (int i = 0; i < 6; ++i)
    blanks.push_back({"s/IM" + std::to_string(i), std::vector<uint8_t>(524288, 0)});
  for (archive_kind kind : {archive_kind::zip, archive_kind::seven_zip, archive_kind::tar_gz,
                            archive_kind::tar_xz, archive_kind::tar_bz2}) {
    walk_outcome w = walk_memory(build_archive(kind, blanks));
    EXPECT_EQ(w.entries_read, 6) << archive_kind_suffix(kind) << ": " << w.message;
  }
}

}  // namespace
