// Repair road: walks the input archive (and archives nested one level in
// it) or the input folder, handing every DICOM-looking file to the repair.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "engine/archive/archive_reader.h"
#include "engine/common/expansion.h"
#include "engine/common/text.h"
#include "engine/repair/repair.h"
#include "engine/repair/repair_pipeline.h"
#include "engine/tool/tool.h"
#include "engine/zip/zip_writer.h"

namespace {

// Largest folder file read whole, the same limit as archive entries.
constexpr uint64_t kFolderFileLimit = kUnpackLimit;

void copy_format(job_context* ctx, const archive_reader* reader) {
  std::snprintf(ctx->report.format, sizeof ctx->report.format, "%s",
                archive_reader_format_name(reader));
}

// Repairs one file that passed the sniff; counts and notes a failure.
void repair_one(job_context* ctx, const char* name, const std::vector<uint8_t>& data, int depth) {
  ctx->report.dicom += 1;
  char buffer[kRepairMessageSize] = {0};
  repair_pipeline_file(name);
  if (process_repair(ctx, data.data(), data.size(), depth, buffer, sizeof buffer) == -1) {
    ctx->report.failed += 1;
    repair_pipeline_flush();
    append_named_note(&ctx->report, name, "%s", buffer);
  }
}

// Keeps the first cause an archive gave for what it could not yield.
void keep_cause(archive_fault* lost, archive_fault fault) {
  if (*lost == archive_fault::none) *lost = fault;
}

// A job that wrote nothing while an archive was encrypted or only one
// volume of several fails with that cause.
int end_walk(job_context* ctx, archive_fault lost, char* message, size_t message_size) {
  ctx->report.written = ctx->written;
  tool_budget_causes(ctx);
  if (ctx->written == 0 && lost != archive_fault::none) {
    set_message(message, message_size, "%s", archive_fault_text(lost));
    return -1;
  }
  return 0;
}

// Walks the archives nested in the outer archive, one level deep.
int walk_nested(job_context* ctx, const char* input, archive_causes* outer_causes,
                archive_fault lost, char* message, size_t message_size) {
  archive_reader_ptr outer(archive_reader_open_file(input, message, message_size));
  if (!outer) return -1;
  // The first walk's budget goes on: what it made counts here too.
  archive_reader_set_budget(outer.get(), &ctx->budget);
  append_note(&ctx->report, "外层没有 DICOM，已尝试展开内嵌压缩包");

  char name[1024];
  char error[192];
  uint64_t entry_size = 0;
  tool_progress_walk(1, 2);
  while (archive_reader_next(outer.get(), name, sizeof name, &entry_size, error, sizeof error) ==
         1) {
    tool_progress_entry(outer.get());
    if (!archive_reader_is_archive_name(name)) continue;
    std::vector<uint8_t> nested_data;
    if (archive_reader_read_current(outer.get(), &nested_data, error, sizeof error) != 0) {
      repair_pipeline_flush();
      keep_cause(&lost, note_archive_cause(&ctx->report, outer.get(), nullptr, outer_causes));
      continue;
    }
    error[0] = '\0';
    archive_reader_ptr nested(
        archive_reader_open_memory(nested_data.data(), nested_data.size(), error, sizeof error));
    if (!nested) {
      repair_pipeline_flush();
      // The library's text may quote what it could not open.
      append_note_parts(&ctx->report, nullptr, base_name(name),
                        note_text_may_name(error) ? kNoteOpaque : 0, "：%s", error);
      continue;
    }
    archive_reader_guard_with(nested.get(), outer.get());
    char inner_name[1024];
    archive_causes causes;
    int next_rc;
    while ((next_rc = archive_reader_next(nested.get(), inner_name, sizeof inner_name,
                                          &entry_size, error, sizeof error)) == 1) {
      if (is_junk_name(inner_name)) continue;
      std::vector<uint8_t> data;
      if (archive_reader_read_current(nested.get(), &data, error, sizeof error) != 0) {
        repair_pipeline_flush();
        if (note_stopped_entry(&ctx->report, nested.get(), inner_name, error))
          ctx->report.failed += 1;
        keep_cause(&lost, note_archive_cause(&ctx->report, nested.get(), name, &causes));
        continue;
      }
      tool_progress_inner(outer.get(), double(archive_reader_consumed(nested.get())) /
                                           double(nested_data.size()));
      if (!looks_like_dicom(data.data(), data.size())) {
        // Archives are opened one level deep only.
        if (archive_reader_is_archive_name(inner_name)) ctx->nested_too_deep += 1;
        continue;
      }
      repair_one(ctx, base_name(inner_name), data, 2);
    }
    if (next_rc == -1) {
      repair_pipeline_flush();
      keep_cause(&lost, note_archive_cause(&ctx->report, nested.get(), name, &causes));
    }
  }
  repair_pipeline_flush();
  return end_walk(ctx, lost, message, message_size);
}

// Reads a whole folder file of 1 byte to 1 GiB; false on any failure,
// with the size of a file past the limit in *too_large (else 0).
// name is opened in the folder dir_fd, through a link only when the walk
// found one there, and read only when it is still the regular file the
// walk saw (st): a file swapped for a pipe or device in between is not
// read. Opened without blocking so that a named pipe fails instead of
// hanging.
bool read_folder_file(int dir_fd, const char* name, bool link, const struct stat& st,
                      std::vector<uint8_t>* out, uint64_t* too_large) {
  *too_large = 0;
  int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino)
    return false;
  off_t size = lseek(fd, 0, SEEK_END);
  if (size > 0 && static_cast<uint64_t>(size) > kFolderFileLimit)
    *too_large = static_cast<uint64_t>(size);
  if (size < 1 || *too_large) return false;
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  try {
    out->resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int run_repair_archive(job_context* ctx, const char* input, char* message, size_t message_size) {
  repair_pipeline_guard pipeline(ctx);
  archive_reader_ptr reader(archive_reader_open_file(input, message, message_size));
  if (!reader) return -1;
  tool_budget_start(ctx);
  archive_reader_set_budget(reader.get(), &ctx->budget);
  copy_format(ctx, reader.get());

  bool saw_dicom = false;
  char name[1024];
  char error[192];
  uint64_t entry_size = 0;
  archive_causes causes;
  archive_fault lost = archive_fault::none;
  int next_rc;
  // Half the job until a DICOM file shows that no walk of nested archives
  // will follow.
  tool_progress_walk(0, 2);
  while ((next_rc = archive_reader_next(reader.get(), name, sizeof name, &entry_size, error,
                                        sizeof error)) == 1) {
    ctx->report.entries += 1;
    tool_progress_entry(reader.get());
    if (is_junk_name(name)) continue;
    std::vector<uint8_t> data;
    if (archive_reader_read_current(reader.get(), &data, error, sizeof error) != 0) {
      ctx->report.failed += 1;
      repair_pipeline_flush();
      if (!note_stopped_entry(&ctx->report, reader.get(), name, error))
        append_note_naming(&ctx->report, "读取失败：", base_name(name));
      keep_cause(&lost, note_archive_cause(&ctx->report, reader.get(), nullptr, &causes));
      continue;
    }
    if (!looks_like_dicom(data.data(), data.size())) continue;
    if (!saw_dicom) tool_progress_walk_is_last();
    saw_dicom = true;
    repair_one(ctx, base_name(name), data, 0);
  }
  if (next_rc == -1) {
    repair_pipeline_flush();
    keep_cause(&lost, note_archive_cause(&ctx->report, reader.get(), nullptr, &causes));
  }
  copy_format(ctx, reader.get());
  reader.reset();

  if (saw_dicom) {
    pipeline.flush();
    return end_walk(ctx, lost, message, message_size);
  }
  // An archive that failed for its cause before its first entry holds
  // nothing to open inside.
  if (lost != archive_fault::none && ctx->report.entries == 0)
    return end_walk(ctx, lost, message, message_size);
  return walk_nested(ctx, input, &causes, lost, message, message_size);
}

namespace {

// What a visitor tells the folder walk after each step.
enum class walk_step { go_on, stop, fail };

// Walks one folder level (dir_fd, owned, -1 when it could not be opened)
// and the folders below it, as find and tar do by default: a linked
// folder is not entered, only regular files are read (also through a
// link) and nothing else is ever opened. visited holds the folders already
// walked, so a folder reached twice (a bind mount) is walked once. The
// reading walk and the reach check share this route, so they cannot
// disagree.
template <typename Visitor>
walk_step walk_tree(int dir_fd, const char* folder, std::set<std::pair<dev_t, ino_t>>* visited,
                    Visitor* visitor) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(dir_fd >= 0 ? fdopendir(dir_fd) : nullptr, closedir);
  if (!dir) {
    if (dir_fd >= 0) close(dir_fd);
    return visitor->unreadable(folder);
  }
  const int fd = dirfd(dir.get());
  struct stat self;
  if (fstat(fd, &self) == 0 && !visited->insert({self.st_dev, self.st_ino}).second)
    return walk_step::go_on;
  while (struct dirent* entry = readdir(dir.get())) {
    const char* entry_name = entry->d_name;
    if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0) continue;
    // On the heap: one buffer per level of a possibly deep tree.
    std::vector<char> path_buffer(4096);
    char* path = path_buffer.data();
    std::snprintf(path, path_buffer.size(), "%s/%s", folder, entry_name);
    struct stat st;
    if (fstatat(fd, entry_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    walk_step step = walk_step::go_on;
    if (S_ISDIR(st.st_mode)) {
      const int sub = openat(fd, entry_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      step = walk_tree(sub, path, visited, visitor);
      if (step != walk_step::go_on) return step;
      continue;
    }
    const bool link = S_ISLNK(st.st_mode);
    // A link that leads nowhere is passed over like a vanished entry.
    if (link && fstatat(fd, entry_name, &st, 0) != 0) continue;
    if (link && S_ISDIR(st.st_mode)) {
      step = visitor->linked_folder(entry_name);
    } else if (is_junk_name(entry_name)) {
      continue;
    } else if (S_ISREG(st.st_mode)) {
      step = visitor->file(fd, entry_name, link, st);
    } else {
      step = visitor->special(entry_name);
    }
    if (step != walk_step::go_on) return step;
  }
  visitor->folder_done();
  return walk_step::go_on;
}

// Reads and repairs every DICOM-looking file; an unreadable folder fails the walk.
struct repair_visitor {
  job_context* ctx;
  char* message;
  size_t message_size;

  walk_step unreadable(const char* folder) {
    set_message(message, message_size, "打不开目录：%s", folder);
    return walk_step::fail;
  }
  walk_step linked_folder(const char* name) {
    repair_pipeline_flush();
    append_named_note(&ctx->report, name, "是指向目录的链接，未进入");
    return walk_step::go_on;
  }
  // Pipes, sockets and devices: counted as files that failed, never opened.
  walk_step special(const char* name) {
    ctx->report.entries += 1;
    ctx->report.failed += 1;
    repair_pipeline_flush();
    append_named_note(&ctx->report, name, "不是普通文件（管道、设备或套接字），未读取");
    return walk_step::go_on;
  }
  walk_step file(int dir_fd, const char* name, bool link, const struct stat& st) {
    // The job's own result file, when it is written inside the input folder.
    if (zip_writer_is_file(ctx->zip, st.st_dev, st.st_ino)) return walk_step::go_on;
    ctx->report.entries += 1;
    std::vector<uint8_t> data;
    uint64_t too_large = 0;
    if (!read_folder_file(dir_fd, name, link, st, &data, &too_large)) {
      ctx->report.failed += 1;
      if (too_large) {
        repair_pipeline_flush();
        char size_text[32], limit_text[32];
        expansion_size_text(size_text, sizeof size_text, too_large);
        expansion_limit_text(limit_text, sizeof limit_text, kFolderFileLimit);
        append_named_note(&ctx->report, name, "文件 %s，超过 %s 的上限，未读取", size_text,
                          limit_text);
      }
      return walk_step::go_on;
    }
    ctx->folder_bytes += data.size();
    // A folder's files are the package's bytes themselves.
    ctx->budget.input += data.size();
    expansion_begin_item(&ctx->budget, data.size());
    if (!looks_like_dicom(data.data(), data.size())) return walk_step::go_on;
    repair_one(ctx, name, data, 0);
    return walk_step::go_on;
  }
  void folder_done() {
    repair_pipeline_flush();
    ctx->report.written = ctx->written;
  }
};

// Reads nothing: stops when the walk would read the file (dev, ino); an
// unreadable folder is passed over.
struct reach_visitor {
  dev_t dev;
  ino_t ino;

  walk_step unreadable(const char*) { return walk_step::go_on; }
  walk_step linked_folder(const char*) { return walk_step::go_on; }
  walk_step special(const char*) { return walk_step::go_on; }
  walk_step file(int, const char*, bool, const struct stat& st) {
    return st.st_dev == dev && st.st_ino == ino ? walk_step::stop : walk_step::go_on;
  }
  void folder_done() {}
};

// The input folder itself may be reached through a link.
int open_folder(const char* folder) {
  return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int repair_directory_reads(const char* folder, dev_t dev, ino_t ino) {
  std::set<std::pair<dev_t, ino_t>> visited;
  reach_visitor visitor{dev, ino};
  return walk_tree(open_folder(folder), folder, &visited, &visitor) == walk_step::stop ? 1 : 0;
}

int run_repair_directory(job_context* ctx, const char* folder, char* message,
                         size_t message_size) {
  repair_pipeline_guard pipeline(ctx);
  tool_budget_start(ctx);
  std::set<std::pair<dev_t, ino_t>> visited;
  repair_visitor visitor{ctx, message, message_size};
  int result =
      walk_tree(open_folder(folder), folder, &visited, &visitor) == walk_step::fail ? -1 : 0;
  pipeline.flush();
  ctx->report.written = ctx->written;
  tool_budget_causes(ctx);
  return result;
}
