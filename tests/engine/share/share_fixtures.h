// Helpers of the share tests: run a share job on an archive built in
// memory, read the result ZIP back and list a file's top-level elements.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/archive/archive_reader.h"
#include "engine/dicom/dicom.h"
#include "engine/tool/tool.h"
#include "support/archive_builder.h"

namespace share_test {

struct element {
  uint16_t group;
  uint16_t element;
  std::string vr;
  std::string value;  // raw value bytes
  uint32_t tag() const { return (uint32_t{group} << 16) | element; }
};

// Top-level elements of a file in explicit VR little endian.
inline std::vector<element> list_elements(const std::vector<uint8_t>& file) {
  std::vector<element> out;
  dicom_cursor cursor;
  dicom_cursor_begin(&cursor, file.data(), file.size());
  dicom_element el;
  while (dicom_next_element(&cursor, &el) == 1) {
    element e;
    e.group = el.group;
    e.element = el.element;
    e.vr = el.vr;
    if (el.length != kDicomUndefinedLength)
      e.value.assign(reinterpret_cast<const char*>(file.data() + el.value_offset), el.length);
    out.push_back(e);
  }
  return out;
}

inline const element* find(const std::vector<element>& els, uint16_t g, uint16_t e) {
  for (const element& x : els)
    if (x.group == g && x.element == e) return &x;
  return nullptr;
}

// A value without its trailing NUL or space pad.
inline std::string trimmed(const element* e) {
  if (!e) return "<absent>";
  std::string s = e->value;
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

struct zip_entry {
  std::string name;
  std::vector<uint8_t> data;
};

inline std::vector<zip_entry> read_zip(const std::string& path) {
  std::vector<zip_entry> out;
  char message[192];
  archive_reader_ptr reader(archive_reader_open_file(path.c_str(), message, sizeof message));
  if (!reader) return out;
  char name[1024];
  uint64_t size = 0;
  while (archive_reader_next(reader.get(), name, sizeof name, &size, message, sizeof message) ==
         1) {
    zip_entry e;
    e.name = name;
    archive_reader_read_current(reader.get(), &e.data, message, sizeof message);
    out.push_back(std::move(e));
  }
  return out;
}

inline std::string temp_path(const std::string& stem) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/nuviq-share-test-" +
         std::to_string(getpid()) + "-" + stem;
}

struct share_run {
  int rc = -1;
  job_report report{};
  char message[512] = {};
  std::vector<zip_entry> members;
};

inline job_options share_options(double size_mb = 30, int factor = 0, int stride = 0) {
  job_options o{};
  o.mode = 1;
  o.size_mb = size_mb;
  o.deid = 1;
  o.factor = factor;
  o.stride = stride;
  return o;
}

// Runs a whole share job (tool_run, or one pass) on an archive file.
inline share_run run_share_file(const std::string& in, const job_options& options,
                                const std::string& stem, bool one_pass = false) {
  share_run run;
  const std::string out = temp_path(stem + "-out.zip");
  run.rc = one_pass ? tool_run_once(in.c_str(), out.c_str(), &options, &run.report, run.message,
                                    sizeof run.message)
                    : tool_run(in.c_str(), out.c_str(), &options, &run.report, run.message,
                               sizeof run.message);
  run.members = read_zip(out);
  std::remove(out.c_str());
  return run;
}

// The same on a ZIP of members.
inline share_run run_share(const std::vector<archive_member>& members, const job_options& options,
                           const std::string& stem, bool one_pass = false) {
  const std::string in = temp_path(stem + "-in.zip");
  write_archive(in, archive_kind::zip, members);
  share_run run = run_share_file(in, options, stem, one_pass);
  std::remove(in.c_str());
  return run;
}

// Output (both streams) and exit status of a shell command.
inline int run_command(const std::string& command, std::string* text) {
  text->clear();
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text->append(buf, n);
  return pclose(p);
}

// Runs a reader on a file written to a temp path; its exit status, and
// its output in *text.
inline int read_with(const std::string& tool, const std::vector<uint8_t>& file,
                     const std::string& stem, std::string* text) {
  const std::string path = temp_path(stem + ".dcm");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *text = "cannot write " + path;
    return -1;
  }
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
  const int status = run_command(tool + " '" + path + "'", text);
  std::remove(path.c_str());
  return status;
}

// Runs dcmdump (printing what it can of a damaged file) on a file; "" when
// it read the file without an error or a warning, else its complaint.
inline std::string dcmdump_problems(const std::vector<uint8_t>& file, const std::string& stem) {
  std::string text;
  const int status = read_with("dcmdump +E", file, stem, &text);
  if (status != 0) return "dcmdump exit status " + std::to_string(status) + ": " + text;
  std::string problems;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.rfind("E: ", 0) == 0 || line.rfind("F: ", 0) == 0 || line.rfind("W: ", 0) == 0)
      problems += line + "\n";
    at = end + 1;
  }
  return problems;
}

inline bool has_dcmdump() { return std::system("command -v dcmdump >/dev/null 2>&1") == 0; }

inline bool has_gdcmdump() { return std::system("command -v gdcmdump >/dev/null 2>&1") == 0; }

// GDCM's dump of a file; "" when the exit status is not 0. A value of odd
// length shows as "# 3 (4)".
inline std::string gdcmdump_text(const std::vector<uint8_t>& file, const std::string& stem) {
  std::string text;
  return read_with("gdcmdump", file, stem, &text) == 0 ? text : std::string();
}

}  // namespace share_test
