// Where a job's result goes: outputs that would replace the input are
// refused before anything is written, the result is written beside the
// output and replaces it only as a finalised ZIP, and no temp file stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/common/file_copy.h"
#include "engine/tool/tool.h"
#include "engine/tool/tool_output.h"
#include "support/archive_builder.h"
#include "support/archive_contents.h"
#include "support/child_process.h"
#include "support/dicom_writer.h"
#include "support/file_bytes.h"
#include "support/zip_check.h"

namespace {

class ToolOutput : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("tool_output"); }
  void TearDown() override { remove_tree(dir_); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  static job_options options(int mode) {
    job_options o;
    std::memset(&o, 0, sizeof o);
    o.mode = mode;
    o.size_mb = 30;
    o.deid = 1;
    return o;
  }

  struct run_result {
    int rc;
    std::string message;
    job_report report;
  };
  static run_result run(const std::string& input, const std::string& output, int mode = 0) {
    run_result r;
    std::memset(&r.report, 0xAB, sizeof r.report);
    char message[512] = "";
    job_options o = options(mode);
    r.rc = tool_run(input.c_str(), output.c_str(), &o, &r.report, message, sizeof message);
    r.message = message;
    return r;
  }

  static bool all_zero(const job_report& r) {
    job_report z;
    std::memset(&z, 0, sizeof z);
    return std::memcmp(&r, &z, sizeof r) == 0;
  }

  static dw_bytes image_file(int index) {
    dw_image image;
    image.rows = 8;
    image.columns = 8;
    image.instance_number = index;
    image.sop_instance = "1.2.826.0.1.3680043.2.1125.9." + std::to_string(index);
    return dw_image_file(image);
  }

  // A package zip with two images, and a folder "scan" holding the same
  // two images (one in a subfolder).
  void make_inputs() {
    ASSERT_TRUE(write_archive(file("in.zip"), archive_kind::zip,
                              {{"IM1", image_file(1)}, {"IM2", image_file(2)}}));
    ASSERT_EQ(mkdir(file("scan").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(file("scan/sub").c_str(), 0700), 0);
    ASSERT_TRUE(save_file(file("scan/IM1"), image_file(1)));
    ASSERT_TRUE(save_file(file("scan/sub/IM2"), image_file(2)));
  }

  std::string dir_;
};

}  // namespace

TEST_F(ToolOutput, OutputThatIsTheInputIsRefusedBeforeWriting) {
  make_inputs();
  ASSERT_EQ(symlink("in.zip", file("link.zip").c_str()), 0);
  ASSERT_EQ(link(file("in.zip").c_str(), file("hard.zip").c_str()), 0);
  ASSERT_EQ(symlink("scan", file("scan-link").c_str()), 0);
  ASSERT_EQ(link(file("scan/IM1").c_str(), file("IM1-hard").c_str()), 0);
  const std::string same = "输出 ZIP 与输入是同一个文件：";
  const std::string in_folder = "输出 ZIP 会覆盖输入目录里的文件：";
  struct refusal_case {
    const char* label;
    std::string input, output;
    int mode;
    std::string message;
  } cases[] = {
      {"same path", file("in.zip"), file("in.zip"), 0, same},
      {"same path, share", file("in.zip"), file("in.zip"), 1, same},
      {"other spelling", file("in.zip"), dir_ + "/./in.zip", 0, same},
      {"output links to input", file("in.zip"), file("link.zip"), 0, same},
      {"input links to output", file("link.zip"), file("in.zip"), 1, same},
      {"hard link", file("in.zip"), file("hard.zip"), 0, same},
      {"folder is the output", file("scan"), file("scan"), 0, same},
      {"file the walk reads", file("scan"), file("scan/IM1"), 0, in_folder},
      {"file in a subfolder", file("scan"), file("scan/sub/IM2"), 0, in_folder},
      {"through a folder link", file("scan-link"), file("scan-link/IM1"), 0, in_folder},
      {"hard link to a file the walk reads", file("scan"), file("IM1-hard"), 0, in_folder},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> before = load_file(c.output);
    struct stat st_before;
    ASSERT_EQ(stat(c.output.c_str(), &st_before), 0) << c.label;
    tool_progress_step(5000, 5000);
    run_result r = run(c.input, c.output, c.mode);
    EXPECT_EQ(r.rc, -1) << c.label;
    EXPECT_EQ(r.message, c.message + c.output) << c.label;
    EXPECT_TRUE(all_zero(r.report)) << c.label;
    int done = -1, total = -1;
    tool_progress_get(&done, &total);
    EXPECT_EQ(done + total, 0) << c.label;
    struct stat st_after;
    ASSERT_EQ(stat(c.output.c_str(), &st_after), 0) << c.label;
    EXPECT_EQ(st_after.st_ino, st_before.st_ino) << c.label;
    EXPECT_EQ(st_after.st_mtime, st_before.st_mtime) << c.label;
    EXPECT_EQ(load_file(c.output), before) << c.label;
    EXPECT_TRUE(part_files(dir_).empty()) << c.label;
    EXPECT_TRUE(part_files(file("scan")).empty()) << c.label;
  }
}

TEST_F(ToolOutput, OutputInsideTheInputFolderIsNeverRead) {
  make_inputs();
  ASSERT_TRUE(save_file(file("scan/notes.txt"), {'o', 'l', 'd'}));
  // A new file in the folder, and an existing one the walk skips by name:
  // the job's own temp file is not taken as input either.
  for (const char* name : {"scan/result.zip", "scan/sub/result.zip", "scan/notes.txt"}) {
    run_result r = run(file("scan"), file(name));
    EXPECT_EQ(r.rc, 0) << name << " " << r.message;
    EXPECT_EQ(r.report.entries, 2) << name;
    EXPECT_EQ(r.report.written, 2) << name;
    EXPECT_EQ(r.report.failed, 0) << name;
    EXPECT_EQ(read_archive_members(file(name)).size(), 2u) << name;
    unlink(file(name).c_str());
  }
  // Share mode never walks a folder, and its failure leaves the file there.
  ASSERT_TRUE(save_file(file("scan/IM9"), image_file(9)));
  run_result r = run(file("scan"), file("scan/IM9"), 1);
  EXPECT_EQ(r.message, "分享模式请使用 ZIP / RAR 压缩包");
  EXPECT_EQ(load_file(file("scan/IM9")), image_file(9));
  EXPECT_TRUE(part_files(file("scan")).empty());
}

TEST_F(ToolOutput, ResultReplacesAnOldFileOnlyWhenTheJobIsDone) {
  make_inputs();
  ASSERT_TRUE(write_archive(file("text.zip"), archive_kind::zip, {text_member("readme", "x")}));
  const std::vector<uint8_t> old_bytes(5000, 'x');
  ASSERT_TRUE(save_file(file("out.zip"), old_bytes));
  ASSERT_EQ(chmod(file("out.zip").c_str(), 0600), 0);

  // Done: the result replaces it and keeps its permission bits.
  run_result r = run(file("in.zip"), file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  EXPECT_EQ(read_archive_members(file("out.zip")).size(), 2u);
  struct stat st;
  ASSERT_EQ(stat(file("out.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(part_files(dir_).empty());

  // Failed, early or late: an old file keeps its bytes, and where there was
  // none no file is made. The report gives no output size.
  struct failure_case {
    const char* label;
    std::string input;
    int mode;
    std::string message_start;
  } cases[] = {
      {"missing input", file("missing.zip"), 0, "输入文件不存在："},
      {"not an archive", file("scan/IM1"), 0, "打不开压缩包："},
      {"share given a folder", file("scan"), 1, "分享模式请使用 ZIP / RAR 压缩包"},
      {"share without a usable slice", file("text.zip"), 1, "压缩包里没有可用的灰度 DICOM"},
  };
  for (const auto& c : cases) {
    for (bool previous : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (previous ? ", old file" : ", no file"));
      const std::string output = file(previous ? "old.zip" : "new.zip");
      if (previous) {
        ASSERT_TRUE(save_file(output, old_bytes));
      }
      struct stat before;
      ASSERT_EQ(stat(output.c_str(), &before) == 0, previous);
      r = run(c.input, output, c.mode);
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.message.rfind(c.message_start, 0), 0u) << r.message;
      EXPECT_EQ(r.report.written, 0);
      EXPECT_EQ(r.report.output_mb, 0.0);
      EXPECT_TRUE(part_files(dir_).empty());
      if (previous) {
        EXPECT_EQ(load_file(output), old_bytes);
        struct stat after;
        ASSERT_EQ(stat(output.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
      } else {
        EXPECT_FALSE(path_exists(output));
      }
    }
  }

  // Not created: a folder at the output path, or an output in a folder
  // that does not exist. Nothing is left behind.
  ASSERT_EQ(mkdir(file("taken").c_str(), 0700), 0);
  for (const std::string& output : {file("taken"), file("none/out.zip")}) {
    r = run(file("in.zip"), output);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.message, "无法创建输出 ZIP：" + output);
    EXPECT_TRUE(all_zero(r.report));
  }
  EXPECT_TRUE(part_files(dir_).empty());
}

TEST_F(ToolOutput, WritableFileInAFolderThatTakesNoNewFileIsWrittenInPlace) {
  // Root may create files anywhere: the job runs as nobody then. Its result
  // waits in the temp folder until the job is done.
  make_inputs();
  ASSERT_EQ(mkdir(file("ro").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(file("tmp").c_str(), 0777), 0);
  // Longer than the result: what is left of it past the new end goes.
  const std::vector<uint8_t> old_bytes(200000, 'x');
  ASSERT_TRUE(save_file(file("ro/out.zip"), old_bytes));
  for (const char* name : {"", "in.zip", "ro/out.zip", "tmp"})
    ASSERT_EQ(chmod(file(name).c_str(), name[0] == 'r' ? 0666 : name[0] == 't' ? 0777 : 0755), 0)
        << name;
  ASSERT_EQ(chmod(file("ro").c_str(), 0555), 0);
  const auto as_nobody = [&](const std::string& input) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
      setenv("TMPDIR", file("tmp").c_str(), 1);
      const run_result r = run(input, file("ro/out.zip"));
      _exit(r.rc == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  struct stat before;
  ASSERT_EQ(stat(file("ro/out.zip").c_str(), &before), 0);

  // A failed job leaves the file as it was.
  EXPECT_EQ(as_nobody(file("missing.zip")), 1);
  EXPECT_EQ(load_file(file("ro/out.zip")), old_bytes);
  EXPECT_TRUE(part_files(file("tmp")).empty());

  EXPECT_EQ(as_nobody(file("in.zip")), 0);
  chmod(file("ro").c_str(), 0755);
  EXPECT_EQ(read_archive_members(file("ro/out.zip")).size(), 2u);
  EXPECT_EQ(zip_check_file(file("ro/out.zip")).error, "");
  const std::vector<uint8_t> written = load_file(file("ro/out.zip"));
  ASSERT_GE(written.size(), 22u);
  EXPECT_LT(written.size(), old_bytes.size());
  EXPECT_EQ(std::string(written.end() - 22, written.end() - 18), "PK\x05\x06");  // the end record ends it
  struct stat after;
  ASSERT_EQ(stat(file("ro/out.zip").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0666u);
  EXPECT_TRUE(part_files(file("ro")).empty());
  EXPECT_TRUE(part_files(file("tmp")).empty());
}

// Any signal that comes while the result is copied into a file in a folder
// that takes no new file waits until the copy is whole and the temp file
// gone; only then does it end the job. The copy is held at its start by a
// read lease on the file: the job's open for writing waits until the test
// gives the lease up, and the signal comes meanwhile.
TEST_F(ToolOutput, SignalDuringTheCopyInPlaceWaitsForTheWholeCopy) {
  make_inputs();
  ASSERT_EQ(mkdir(file("ro").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(file("tmp").c_str(), 0777), 0);
  const std::vector<uint8_t> old_bytes(200000, 'x');
  const std::string output = file("ro/out.zip");
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(file("in.zip").c_str(), 0644), 0);
  ASSERT_EQ(chmod(file("tmp").c_str(), 0777), 0);
  // The break of the test's lease is told by SIGIO, whose default ends a
  // process.
  struct sigaction ignore_io = {}, saved_io;
  ignore_io.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGIO, &ignore_io, &saved_io), 0);
  for (int sig : {SIGQUIT, SIGUSR1, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_EQ(chmod(file("ro").c_str(), 0755), 0);
    ASSERT_TRUE(save_file(output, old_bytes));
    ASSERT_EQ(chmod(output.c_str(), 0666), 0);
    ASSERT_EQ(chmod(file("ro").c_str(), 0555), 0);
    fd_closer lease(open(output.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(lease.get(), 0);
    if (fcntl(lease.get(), F_SETLEASE, F_RDLCK) != 0) {
      sigaction(SIGIO, &saved_io, nullptr);
      GTEST_SKIP() << "no file lease here: " << std::strerror(errno);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      signal(sig, SIG_DFL);
      // Root may create files anywhere: the job runs as nobody.
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
      setenv("TMPDIR", file("tmp").c_str(), 1);
      const run_result r = run(file("in.zip"), output);
      _exit(r.rc == 0 ? 0 : 1);
    }
    // The job has come to the copy once its open breaks the lease.
    bool breaking = false;
    for (int i = 0; i < 120000 && !breaking; i++) {
      breaking = fcntl(lease.get(), F_GETLEASE) == F_UNLCK;
      if (!breaking) usleep(1000);
    }
    EXPECT_TRUE(breaking);
    ASSERT_EQ(kill(pid, sig), 0);
    usleep(100000);  // a signal not held back has ended the job by now
    EXPECT_EQ(fcntl(lease.get(), F_SETLEASE, F_UNLCK), 0);
    lease.close_now();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    ASSERT_EQ(chmod(file("ro").c_str(), 0755), 0);
    EXPECT_EQ(zip_check_file(output).error, "");
    EXPECT_EQ(read_archive_members(output).size(), 2u);
    EXPECT_TRUE(part_files(file("ro")).empty());
    EXPECT_TRUE(part_files(file("tmp")).empty());
  }
  sigaction(SIGIO, &saved_io, nullptr);
}

TEST_F(ToolOutput, OutputLinkToAnotherFileIsWrittenThrough) {
  make_inputs();
  ASSERT_EQ(mkdir(file("elsewhere").c_str(), 0700), 0);
  ASSERT_TRUE(save_file(file("elsewhere/result.zip"), {'o', 'l', 'd'}));
  ASSERT_EQ(symlink("elsewhere/result.zip", file("out.zip").c_str()), 0);
  run_result r = run(file("in.zip"), file("out.zip"));
  ASSERT_EQ(r.rc, 0) << r.message;
  struct stat st;
  ASSERT_EQ(lstat(file("out.zip").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_archive_members(file("elsewhere/result.zip")).size(), 2u);
  EXPECT_TRUE(part_files(file("elsewhere")).empty());
  EXPECT_TRUE(part_files(dir_).empty());
}

namespace {

// 512 KiB of images that deflate cannot shrink.
std::vector<archive_member> incompressible_package() {
  std::vector<archive_member> members;
  for (int i = 1; i <= 4; i++) {
    dw_image image;
    image.rows = image.columns = 256;
    image.bits_stored = 16;
    image.sop_instance = "1.2.826.0.1.3680043.2.1125.8." + std::to_string(i);
    members.push_back({"IM" + std::to_string(i),
                       dw_noise_image_file(image, 2463534242u + static_cast<uint32_t>(i))});
  }
  return members;
}

// Writes all of text to fd.
void send_text(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = write(fd, text.data() + sent, text.size() - sent);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

TEST_F(ToolOutput, FailedWriteLeavesTheOldFile) {
  // Written under a 64 KiB file size limit: the writes fail as on a full
  // disk.
  ASSERT_TRUE(write_archive(file("big.zip"), archive_kind::zip, incompressible_package()));
  const std::vector<uint8_t> old_bytes(1000, 'x');
  ASSERT_TRUE(save_file(file("out.zip"), old_bytes));

  const auto job = [&] {
    run_result r = run(file("big.zip"), file("out.zip"));
    return r.rc == -1 && r.message == "超出文件大小限制，输出 ZIP 未改动：" + file("out.zip") ? 0 : 1;
  };
  EXPECT_EQ(child_fork_with_file_limit(64 << 10, job), 0);
  EXPECT_EQ(load_file(file("out.zip")), old_bytes);
  EXPECT_TRUE(part_files(dir_).empty());
}

// A disk too full for the new ZIP: the file at the output keeps every
// byte, no temp file stays, and the job names the cause; both for a file
// in a folder that takes no new file (its bytes are copied in place) and
// for one in a writable folder (a temp file beside it is renamed over it).
// The disk is a small tmpfs in a mount namespace of a child process.
TEST_F(ToolOutput, FullDiskLeavesTheFileAtTheOutputAsItWas) {
  ASSERT_TRUE(write_archive(file("big.zip"), archive_kind::zip, incompressible_package()));
  ASSERT_EQ(mkdir(file("small").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(file("tmp").c_str(), 0777), 0);
  for (const char* name : {"", "big.zip"}) ASSERT_EQ(chmod(file(name).c_str(), 0755), 0);
  ASSERT_EQ(chmod(file("tmp").c_str(), 0777), 0);
  for (mode_t folder_mode : {mode_t{0555}, mode_t{0777}}) {
    SCOPED_TRACE(folder_mode);
    const std::string folder = file(folder_mode == 0555 ? "small/ro" : "small/rw");
    const std::string output = folder + "/out.zip";
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(channel[0]);
      const int out = channel[1];
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", file("small").c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
        send_text(out, std::string("skip: no tmpfs of our own: ") + std::strerror(errno));
        _exit(0);
      }
      const std::vector<uint8_t> old_bytes(64 << 10, 'x');
      if (mkdir(folder.c_str(), 0755) != 0 || !save_file(output, old_bytes) ||
          chmod(output.c_str(), 0666) != 0 ||
          chmod(folder.c_str(), folder_mode == 0555 ? 0555 : 0777) != 0) {
        send_text(out, "set-up failed");
        _exit(0);
      }
      // Root may create files anywhere: the job runs as nobody.
      const pid_t job = fork();
      if (job == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        setenv("TMPDIR", file("tmp").c_str(), 1);
        const run_result r = run(file("big.zip"), output);
        send_text(out, std::to_string(r.rc) + " " + r.message + "\n");
        _exit(0);
      }
      int status = 0;
      waitpid(job, &status, 0);
      send_text(out, load_file(output) == old_bytes ? "kept" : "changed");
      send_text(out, part_files(folder).empty() ? "\n" : " with a temp file left\n");
      _exit(0);
    }
    close(channel[1]);
    const std::string said = child_read_fd(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (said.rfind("skip: ", 0) == 0) GTEST_SKIP() << said;
    EXPECT_EQ(said, "-1 磁盘空间不足，输出 ZIP 未改动：" + output + "\nkept\n");
    EXPECT_TRUE(part_files(file("tmp")).empty());
  }
}

// The result stays readable by this user alone until it is complete, then
// takes the bits a new file would have under the umask.
TEST_F(ToolOutput, ResultIsPrivateUntilItIsInPlace) {
  for (mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t saved = umask(mask);
    const std::string output = file("new.zip");
    {
      tool_output out;
      ASSERT_EQ(tool_output_open(output.c_str(), &out), 0);
      EXPECT_EQ(out.temp.rfind(output + ".", 0), 0u) << out.temp;
      struct stat st;
      ASSERT_EQ(stat(out.temp.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(tool_output_commit(&out), 0);
    }
    umask(saved);
    struct stat st;
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    EXPECT_TRUE(part_files(dir_).empty());
    unlink(output.c_str());
  }
}
