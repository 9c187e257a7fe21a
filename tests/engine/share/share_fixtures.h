// Helpers of the share tests: run a share job on an archive built in
// memory, read the result ZIP back and list a file's top-level elements.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// Runs dcmdump on a file; "" when it read the file without an error, else
// its complaint.
inline std::string dcmdump_problems(const std::vector<uint8_t>& file, const std::string& stem) {
  const std::string path = temp_path(stem + ".dcm");
  const std::string log = path + ".log";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "cannot write " + path;
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
  const std::string cmd = "dcmdump '" + path + "' >/dev/null 2>'" + log + "'";
  const int status = std::system(cmd.c_str());
  std::string text;
  if (FILE* l = std::fopen(log.c_str(), "rb")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, l)) > 0) text.append(buf, n);
    std::fclose(l);
  }
  std::remove(path.c_str());
  std::remove(log.c_str());
  if (status != 0) return "dcmdump exit status " + std::to_string(status) + ": " + text;
  if (text.find("E: ") != std::string::npos || text.find("F: ") != std::string::npos) return text;
  return "";
}

inline bool has_dcmdump() { return std::system("command -v dcmdump >/dev/null 2>&1") == 0; }

}  // namespace share_test
