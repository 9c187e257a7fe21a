// The job API over real sockets: uploads and their options, the status
// JSON, the result download, a held job, and the upload's failure answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "service/server.h"
#include "service/server_internal.h"
#include "service_fixture.h"
#include "support/dicom_writer.h"
#include "support/file_bytes.h"

namespace {

const char* const kStatusKeys[] = {"state",  "done",          "total",   "message",
                                   "mode",   "input_mb",      "output_mb", "written",
                                   "series_slices", "factor", "stride",  "skipped_color",
                                   "skipped_nonimage", "skipped_multiframe", "skipped_syntax",
                                   "failed", "dicom", "expanded_frames",
                                   "format", "elapsed", "notes", "result_name", "job",
                                   "package", "causes", "note_records", "message_record"};

http_reply start_job(int port, const std::string& query, const std::string& body) {
  return http_exchange(port, http_post(port, with_token("/api/start" + query), body));
}

std::string text_of(const json_value& v, const char* key) {
  const json_value* m = v.get(key);
  return m ? m->text : "<missing " + std::string(key) + ">";
}
double num_of(const json_value& v, const char* key) {
  const json_value* m = v.get(key);
  return m && m->kind == json_value::number ? m->num : NAN;
}

// Runs the engine directly on the same package, as the service would.
struct direct_run {
  int result;
  job_report report;
  std::string message;
  std::string zip;
};
direct_run run_directly(const std::string& package, const job_options& options) {
  std::string dir = service_temp_dir();
  std::string in = dir + "/direct-input.zip";
  std::string out = dir + "/direct-output.zip";
  write_file_bytes(in, package);
  direct_run d;
  std::memset(&d.report, 0, sizeof d.report);
  char message[512] = {0};
  d.result = real_tool_run(in.c_str(), out.c_str(), &options, &d.report, message, sizeof message);
  d.message = message;
  d.zip = read_file_bytes(out);
  unlink(in.c_str());
  unlink(out.c_str());
  return d;
}

void expect_status_matches(const json_value& s, const direct_run& d, const char* mode) {
  EXPECT_EQ(text_of(s, "state"), d.result == 0 ? "done" : "error");
  EXPECT_EQ(text_of(s, "message"), d.result == 0 ? "" : (d.message.empty() ? "处理失败" : d.message));
  EXPECT_EQ(text_of(s, "mode"), mode);
  EXPECT_EQ(num_of(s, "written"), d.report.written);
  EXPECT_EQ(num_of(s, "dicom"), d.report.dicom);
  EXPECT_EQ(num_of(s, "failed"), d.report.failed);
  EXPECT_EQ(num_of(s, "skipped_color"), d.report.skipped_color);
  EXPECT_EQ(num_of(s, "skipped_nonimage"), d.report.skipped_nonimage);
  EXPECT_EQ(num_of(s, "skipped_multiframe"), d.report.skipped_multiframe);
  EXPECT_EQ(num_of(s, "skipped_syntax"), d.report.skipped_syntax);
  EXPECT_EQ(num_of(s, "expanded_frames"), d.report.expanded_frames);
  EXPECT_EQ(num_of(s, "series_slices"), d.report.series_slices);
  EXPECT_EQ(num_of(s, "factor"), d.report.factor);
  EXPECT_EQ(num_of(s, "stride"), d.report.stride);
  EXPECT_NEAR(num_of(s, "input_mb"), d.report.input_mb, 0.006);
  EXPECT_NEAR(num_of(s, "output_mb"), d.report.output_mb, 0.006);
  EXPECT_EQ(text_of(s, "format"), d.report.format);
}

void expect_result_matches(int port, const direct_run& d, bool same_bytes_per_member,
                           const std::string& name) {
  http_reply r = http_exchange(port, http_get(port, with_token("/api/result")));
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  std::vector<archive_member> got = zip_members(r.body);
  std::vector<archive_member> want = zip_members(d.zip);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].name, want[i].name);
    if (same_bytes_per_member) {
      EXPECT_TRUE(got[i].data == want[i].data) << got[i].name;
    }
  }
  EXPECT_EQ(r.body.empty(), d.zip.empty());
}

TEST(ServiceJob, JsonEscapeRules) {
  struct escape_case {
    std::string in;
    size_t capacity;
    std::string out;
  } cases[] = {
      {"plain", 64, "plain"},
      {"a\nb", 64, "a\\nb"},
      {"line\r\n", 64, "line\\n"},
      {"say \"hi\"", 64, "say \\\"hi\\\""},
      {"C:\\dir", 64, "C:\\\\dir"},
      {"\x01\x1f", 64, "\\u0001\\u001f"},
      {"\x7f", 64, "\x7f"},
      {"图像：\xe2\x86\x92", 64, "图像：\xe2\x86\x92"},
      {"abcdef", 10, "ab"},               // converted only while fewer than C-8 are held
      {"图像图像", 13, "图"},             // a cut never splits a character
      {"图像图像", 14, "图像"},
      {"\x01\x01", 12, "\\u0001"},        // a 6-byte escape still fits
      {"", 16, ""},
      // Bytes that are not UTF-8 (a GBK entry name, a lone continuation,
      // an overlong form, a surrogate) each become U+FFFD.
      {"\xb2\xa1\xc0\xfd.dcm", 64, "\\ufffd\\ufffd\\ufffd\\ufffd.dcm"},
      {"a\x80" "b", 64, "a\\ufffdb"},
      {"\xc0\xaf", 64, "\\ufffd\\ufffd"},
      {"\xed\xa0\x80", 64, "\\ufffd\\ufffd\\ufffd"},
      {"\xe5\x9b", 64, "\\ufffd\\ufffd"},  // cut short by the end of the text
      {"\xf0\x9f\x98\x80", 64, "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    std::vector<char> out(c.capacity, 'Z');
    json_escape(c.in.c_str(), out.data(), out.size());
    EXPECT_EQ(std::string(out.data()), c.out) << "input: " << c.in;
  }
  // A long text stays inside the buffer and is valid JSON once quoted.
  std::string long_text;
  for (int i = 0; i < 500; i++) long_text += "\"\x02\\\n";
  char out[600];
  json_escape(long_text.c_str(), out, sizeof out);
  EXPECT_LT(std::strlen(out), sizeof out);
  json_value v;
  std::string error;
  EXPECT_TRUE(json_parse("\"" + std::string(out) + "\"", &v, &error)) << error;
}

TEST(ServiceJob, RepairUploadMatchesADirectRun) {
  int port = service_port();
  std::string package = sample_package();
  job_options options{};
  options.mode = 0;
  options.size_mb = 30;
  options.deid = 1;
  options.stride = 1;
  direct_run d = run_directly(package, options);
  EXPECT_EQ(d.report.skipped_nonimage, 1);  // the package's DICOMDIR

  const int job = static_cast<int>(num_of(get_status(port), "job")) + 1;
  http_reply r = start_job(port, "?mode=repair&name=scan%201.zip", package);
  const std::string ok = "{\"ok\":true,\"job\":" + std::to_string(job) + "}";
  ASSERT_EQ(r.raw,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(ok.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + ok);
  json_value s = wait_job_finished(port);
  ASSERT_EQ(s.members.size(), std::size(kStatusKeys));
  for (size_t i = 0; i < s.members.size(); i++) EXPECT_EQ(s.members[i].first, kStatusKeys[i]);
  expect_status_matches(s, d, "repair");
  EXPECT_EQ(text_of(s, "result_name"), "scan 1-repaired.zip");
  EXPECT_EQ(num_of(s, "job"), job);
  EXPECT_EQ(text_of(s, "package"), "scan 1.zip");
  expect_result_matches(port, d, /*same_bytes_per_member=*/true, "scan 1-repaired.zip");

  wrapped_call call = last_wrapped_call();
  EXPECT_TRUE(call.input_bytes == package) << "stored upload differs from the body sent";
  EXPECT_TRUE(job_temp_name(call.input_path, service_temp_dir(), getpid(), "input")) << call.input_path;
  EXPECT_EQ(call.output_path, server_result_path());
  EXPECT_TRUE(job_temp_name(call.output_path, service_temp_dir(), getpid(), "output")) << call.output_path;
  // The worker removes the upload; the result stays for the download.
  struct stat st;
  EXPECT_NE(stat(call.input_path.c_str(), &st), 0);
  ASSERT_EQ(stat(call.output_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Every kind of skipped file the report counts reaches the page.
TEST(ServiceJob, StatusCountsEverySkip) {
  int port = service_port();
  std::vector<archive_member> members = series_members(2, 8);
  dw_image colour;
  colour.samples_per_pixel = 3;
  colour.photometric = "RGB";
  colour.bits_allocated = colour.bits_stored = 8;
  members.push_back({"scan/COLOUR", dw_image_file(colour)});
  dw_image frames;
  frames.frames = 3;
  members.push_back({"scan/IMPLICIT_MF", dw_image_file(frames, /*explicit_vr=*/false)});
  dw_image big;
  ds_writer ds = dw_image_dataset(big);
  members.push_back({"scan/BE", dw_part10("1.2.840.10008.1.2.2", big.sop_class, big.sop_instance, ds.out)});
  std::vector<uint8_t> bytes = build_archive(archive_kind::zip, members);
  std::string package(bytes.begin(), bytes.end());
  job_options options{};
  options.size_mb = 30;
  options.deid = 1;
  options.stride = 1;
  direct_run d = run_directly(package, options);
  EXPECT_EQ(d.report.skipped_color, 1);
  EXPECT_EQ(d.report.skipped_multiframe, 1);
  EXPECT_EQ(d.report.skipped_syntax, 1);

  ASSERT_EQ(start_job(port, "?mode=repair", package).status, 200);
  json_value s = wait_job_finished(port);
  expect_status_matches(s, d, "repair");
}

TEST(ServiceJob, ShareUploadMatchesADirectRun) {
  int port = service_port();
  std::string package = sample_package(archive_kind::tar_gz);
  job_options options{};
  options.mode = 1;
  options.size_mb = 5;
  options.deid = 1;
  options.factor = 2;
  options.stride = 2;
  direct_run d = run_directly(package, options);

  http_reply r = start_job(port, "?mode=share&name=a.tgz&factor=2&stride=2&size=5", package);
  ASSERT_EQ(r.status, 200);
  json_value s = wait_job_finished(port);
  expect_status_matches(s, d, "share");
  // Share mode draws new identifiers per package: compare names only.
  expect_result_matches(port, d, /*same_bytes_per_member=*/false, "nuviq-share.zip");
}

TEST(ServiceJob, QueryOptionsAreReadAndClamped) {
  int port = service_port();
  struct option_case {
    const char* query;
    int mode;
    double size;
    int factor;
    int stride;
  } cases[] = {
      {"", 0, 30, 0, 1},
      {"?mode=repair&name=x.zip", 0, 30, 0, 1},
      {"?mode=share&size=12.5", 1, 12.5, 0, 1},
      {"?mode=share&size=0", 1, 1, 0, 1},
      {"?mode=share&size=abc", 1, 1, 0, 1},
      {"?mode=share&size=-5", 1, 1, 0, 1},
      {"?mode=share&size=1000", 1, 200, 0, 1},
      {"?mode=share&factor=-3&stride=0", 1, 30, 0, 1},
      {"?mode=share&factor=99&stride=99", 1, 30, 16, 32},
      {"?mode=share&factor=4&stride=3", 1, 30, 4, 3},
      {"?mode=share&factor=99999999999999", 1, 30, 16, 1},
      {"?mode=Share", 0, 30, 0, 1},
      {"?name=xmode=share", 1, 30, 0, 1},
      {"?name=mysize=7.zip", 0, 7, 0, 1},
  };
  for (const auto& c : cases) {
    fake_next_job(0, "", "");
    http_reply r = start_job(port, c.query, "package");
    ASSERT_EQ(r.status, 200) << c.query;
    wait_job_finished(port);
    job_options o = last_wrapped_call().options;
    EXPECT_EQ(o.mode, c.mode) << c.query;
    EXPECT_DOUBLE_EQ(o.size_mb, c.size) << c.query;
    EXPECT_EQ(o.deid, 1);
    EXPECT_EQ(o.keep_color, 0);
    EXPECT_EQ(o.factor, c.factor) << c.query;
    EXPECT_EQ(o.stride, c.stride) << c.query;
    EXPECT_EQ(o.reserved, 0);
  }
  fake_next_job(0, "", "");
  ASSERT_EQ(start_job(port, "?mode=share&size=nan", "package").status, 200);
  wait_job_finished(port);
  EXPECT_TRUE(std::isnan(last_wrapped_call().options.size_mb));
}

TEST(ServiceJob, HeldJobRefusesASecondStart) {
  int port = service_port();
  std::string package = sample_package();
  job_options options{};
  options.size_mb = 30;
  options.deid = 1;
  options.stride = 1;
  direct_run d = run_directly(package, options);

  hold_jobs();
  ASSERT_EQ(start_job(port, "?mode=repair", package).status, 200);
  ASSERT_TRUE(wait_job_entered());
  json_value s = get_status(port);
  EXPECT_EQ(text_of(s, "state"), "running");
  EXPECT_EQ(text_of(s, "message"), "");
  for (const char* key : {"written", "dicom", "failed", "factor", "stride", "series_slices"})
    EXPECT_EQ(num_of(s, key), 0) << key;
  EXPECT_EQ(text_of(s, "notes"), "");

  http_reply busy = start_job(port, "?mode=share", "other package");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.reason, "Conflict");
  EXPECT_EQ(busy.body, "busy");
  // The file being written is not offered as a result.
  http_reply during = http_exchange(port, http_get(port, with_token("/api/result")));
  EXPECT_EQ(during.status, 409);
  EXPECT_EQ(during.body, "job running");

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_GE(num_of(get_status(port), "elapsed"), 1);
  release_jobs();

  s = wait_job_finished(port);
  expect_status_matches(s, d, "repair");
  expect_result_matches(port, d, true, "nuviq-result.zip");  // the refused start named nothing
  EXPECT_TRUE(last_wrapped_call().input_bytes == package) << "the refused start disturbed the job";
  // The ended job's time stands still, for every page that asks later.
  const double elapsed = num_of(s, "elapsed");
  EXPECT_GE(elapsed, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(num_of(get_status(port), "elapsed"), elapsed);
}

// Every page can tell which job the slot holds and which package it is:
// a number one more with each upload, the package's name as sent. A
// result asked for by job number is that job's, or none.
TEST(ServiceJob, StatusNamesTheJobAndItsPackage) {
  int port = service_port();
  const std::string chinese = "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E CT 2024.zip";  // 王小明 CT 2024.zip
  struct name_case {
    std::string query;
    std::string package;
  } cases[] = {
      {"?mode=repair&name=%E7%8E%8B%E5%B0%8F%E6%98%8E%20CT%202024.zip", chinese},
      {"?mode=share&name=%E7%8E%8B%E5%B0%8F%E6%98%8E%20CT%202024.zip", chinese},
      {"?mode=repair&name=%22%3Cb%3E%0A%01.zip", "\"<b>\n\x01.zip"},
      {"?mode=repair&name=dir%2Fscan.zip", "scan.zip"},
      {"?mode=repair&name=%FF.zip", "\xEF\xBF\xBD.zip"},  // no UTF-8: U+FFFD in the JSON
      {"?mode=repair&name=%%", ""},
      {"?mode=repair", ""},
  };
  int last = static_cast<int>(num_of(get_status(port), "job"));
  for (const auto& c : cases) {
    fake_next_job(0, "", "");
    http_reply r = start_job(port, c.query, "zip");
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, "{\"ok\":true,\"job\":" + std::to_string(last + 1) + "}") << c.query;
    json_value s = wait_job_finished(port);
    EXPECT_EQ(num_of(s, "job"), last + 1) << c.query;
    EXPECT_EQ(text_of(s, "package"), c.package) << c.query;
    last++;
  }
  // The longest name a file system takes, in Chinese: whole.
  std::string name;
  std::string encoded;
  for (int i = 0; i < 85; i++) {
    name += "\xE7\x8E\x8B";
    encoded += "%E7%8E%8B";
  }
  fake_next_job(0, "", "");
  ASSERT_EQ(start_job(port, "?mode=repair&name=" + encoded, "zip").status, 200);
  EXPECT_EQ(text_of(wait_job_finished(port), "package"), name);
  last++;

  write_file_bytes(server_result_path(), "PK");
  struct result_case {
    std::string query;
    int status;
    const char* body;
  } results[] = {
      {"?job=" + std::to_string(last) + "&", 200, "PK"},
      {"?", 200, "PK"},  // no number: the slot's result
      {"?job=" + std::to_string(last - 1) + "&", 410, "result replaced"},
      {"?job=" + std::to_string(last + 1) + "&", 410, "result replaced"},
      {"?job=&", 410, "result replaced"},
      {"?job=x" + std::to_string(last) + "&", 410, "result replaced"},
  };
  for (const auto& c : results) {
    std::string target = "/api/result" + c.query + "t=" + server_token();
    http_reply r = http_exchange(port, http_get(port, target));
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  // A running job's number asks for a result that does not exist yet.
  hold_jobs();
  ASSERT_EQ(start_job(port, "?mode=repair&name=next.zip", "zip").status, 200);
  ASSERT_TRUE(wait_job_entered());
  json_value s = get_status(port);
  EXPECT_EQ(text_of(s, "package"), "next.zip");
  EXPECT_EQ(num_of(s, "job"), last + 1);
  http_reply old = http_exchange(
      port, http_get(port, "/api/result?job=" + std::to_string(last) + "&t=" + server_token()));
  EXPECT_EQ(old.status, 410);
  http_reply during = http_exchange(
      port, http_get(port, "/api/result?job=" + std::to_string(last + 1) + "&t=" + server_token()));
  EXPECT_EQ(during.status, 409);
  EXPECT_EQ(during.body, "job running");
  release_jobs();
  wait_job_finished(port);
}

TEST(ServiceJob, FailedJobMessageAndNotesAreEscaped) {
  int port = service_port();
  fake_next_job(-1, "坏包 \"x\" C:\\y\r\nz\x01", "a.dcm：失败\r\nb.dcm：\"q\"\n");
  ASSERT_EQ(start_job(port, "", "zip").status, 200);
  json_value s = wait_job_finished(port);
  EXPECT_EQ(text_of(s, "state"), "error");
  EXPECT_EQ(text_of(s, "message"), "坏包 \"x\" C:\\y\nz\x01");
  EXPECT_EQ(text_of(s, "notes"), "a.dcm：失败\nb.dcm：\"q\"\n");

  fake_next_job(-1, "", "");
  ASSERT_EQ(start_job(port, "", "zip").status, 200);
  EXPECT_EQ(text_of(wait_job_finished(port), "message"), "处理失败");

  fake_next_job(0, "ignored", "");
  ASSERT_EQ(start_job(port, "", "zip").status, 200);
  s = wait_job_finished(port);
  EXPECT_EQ(text_of(s, "state"), "done");
  EXPECT_EQ(text_of(s, "message"), "");
}

// A record as the page reads it: lead, file and text, or the text alone.
std::string record_of(const json_value& r) {
  if (r.kind != json_value::object) return "<not an object>";
  if (!r.get("file")) return "[" + text_of(r, "text") + "]";
  return "[" + text_of(r, "lead") + "|" + text_of(r, "file") + "|" + text_of(r, "text") + "]";
}

// The status gives each note line that the diagnostics may quote with its
// file's name apart, whatever the name holds; lines cut at the limit, or
// that may hold a name nobody can tell apart, are not given.
TEST(ServiceJob, NoteRecordsGiveEachNameApart) {
  int port = service_port();
  auto report = std::make_unique<job_report>();
  append_named_note(report.get(), "患者：王五_CT.dcm", "缺少 Rows/Columns");
  append_note(report.get(), "外层没有 DICOM，已尝试展开内嵌压缩包");
  append_note_naming(report.get(), "读取失败：", "a\"b\\c");
  append_note(report.get(), "%s：%s", "李四.dcm", "封装解析失败");  // not named apart
  append_note_parts(report.get(), nullptr, "x.zip", kNoteOpaque, "：%s", "Failed to open 'y'");
  append_named_note(report.get(), "多帧文件已拆成 3 层", "多帧文件已拆成 %u 层（%s）", 3u, "几何取自功能组");
  // Whole lines up to where the next one is cut inside its name.
  while (std::strlen(report->notes) < 2016) append_named_note(report.get(), "f.dcm", "取帧失败");
  append_named_note(report.get(), "36__张三丰_头颅CBCT_2024.dcm", "封装解析失败");  // cut
  fake_next_report(0, "", *report);
  ASSERT_EQ(start_job(port, "", "zip").status, 200);
  json_value s = wait_job_finished(port);
  EXPECT_EQ(text_of(s, "notes"), report->notes);
  const json_value* records = s.get("note_records");
  ASSERT_TRUE(records && records->kind == json_value::array);
  std::vector<std::string> got;
  for (const json_value& r : records->items) got.push_back(record_of(r));
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], "[|患者：王五_CT.dcm|：缺少 Rows/Columns]");
  EXPECT_EQ(got[1], "[外层没有 DICOM，已尝试展开内嵌压缩包]");
  EXPECT_EQ(got[2], "[读取失败：|a\"b\\c|]");
  EXPECT_EQ(got[3], "[|多帧文件已拆成 3 层|：多帧文件已拆成 3 层（几何取自功能组）]");
  for (size_t i = 4; i < got.size(); i++) EXPECT_EQ(got[i], "[|f.dcm|：取帧失败]");
  const std::string notes = report->notes;
  size_t whole = 0;
  for (size_t at = notes.find("f.dcm：取帧失败\n"); at != std::string::npos;
       at = notes.find("f.dcm：取帧失败\n", at + 1))
    whole++;
  EXPECT_EQ(got.size() - 4, whole);
  EXPECT_NE(notes.rfind("\n36__"), std::string::npos);  // in the notes, cut
  EXPECT_NE(notes.back(), '\n');
}

// A failed job's text names the upload by the name the page sent, not by
// the service's temp path, and the status says where the name stands.
TEST(ServiceJob, FailureTextNamesTheUploadByItsOwnName) {
  int port = service_port();
  struct {
    std::string query;
    std::string message;  // as the engine gives it
    std::string shown;
    std::string record;   // "null" when the name in it cannot be told
  } const cases[] = {
      {"?mode=repair&name=%E6%82%A3%E8%80%85%EF%BC%9A%E7%8E%8B%E4%BA%94.zip",
       "打不开压缩包：Failed to open '{input}'", "打不开压缩包：Failed to open '患者：王五.zip'",
       "[打不开压缩包：Failed to open '|患者：王五.zip|']"},
      {"?mode=share&name=scans%2F%E5%BC%A0%E4%B8%89.7z", "打不开压缩包：{input_base}: bad",
       "打不开压缩包：张三.7z: bad", "[打不开压缩包：|张三.7z|: bad]"},
      {"", "打不开压缩包：Failed to open '{input}'", "打不开压缩包：Failed to open 'upload'",
       "[打不开压缩包：Failed to open '|upload|']"},
      {"?name=a.zip", "{input} and {input_base}", "a.zip and a.zip", "null"},
      {"?name=a.zip", "压缩包已加密，请先解密后再处理", "压缩包已加密，请先解密后再处理",
       "[压缩包已加密，请先解密后再处理]"},
      {"?name=" + std::string(200, 'n') + ".zip", std::string(400, 'x') + "{input}",
       (std::string(400, 'x') + std::string(200, 'n')).substr(0, kJobMessageSize - 1), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.message);
    fake_next_job(-1, c.message, "");
    ASSERT_EQ(start_job(port, c.query, "zip").status, 200);
    json_value s = wait_job_finished(port);
    EXPECT_EQ(text_of(s, "state"), "error");
    EXPECT_EQ(text_of(s, "message"), c.shown);
    const json_value* record = s.get("message_record");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind == json_value::null_value ? "null" : record_of(*record), c.record);
    const std::string temp = last_wrapped_call().input_path;
    http_reply r = http_exchange(port, http_get(port, with_token("/api/status")));
    EXPECT_EQ(r.body.find(temp.substr(temp.rfind('/') + 1)), std::string::npos) << r.body;
  }
  // A job that goes well has no failure text to name anything in.
  fake_next_job(0, "", "");
  ASSERT_EQ(start_job(port, "?name=a.zip", "zip").status, 200);
  json_value s = wait_job_finished(port);
  const json_value* record = s.get("message_record");
  ASSERT_TRUE(record);
  EXPECT_EQ(record_of(*record), "[]");
}

TEST(ServiceJob, ResultOnlyFromAJobThatFinishedWithOne) {
  int port = service_port();
  struct job_case {
    int result;
    int status;
    const char* body;
  } cases[] = {
      {0, 200, "PK"},
      {-1, 409, "job failed"},  // a failed job's ZIP is not offered
      {0, 200, "PK"},
  };
  for (const auto& c : cases) {
    fake_next_job(c.result, "", "");
    ASSERT_EQ(start_job(port, "", "zip").status, 200);
    wait_job_finished(port);
    // The fake job writes nothing: stand in for the ZIP the engine finishes
    // on every path.
    write_file_bytes(server_result_path(), "PK");
    http_reply r = http_exchange(port, http_get(port, with_token("/api/result")));
    EXPECT_EQ(r.status, c.status) << c.result;
    EXPECT_EQ(r.body, c.body) << c.result;
    EXPECT_EQ(r.header("Content-Type"),
              c.status == 200 ? "application/zip" : "text/plain; charset=utf-8");
  }
}

// The result is offered under the package's own name in safe characters,
// without its archive suffix; a share package never carries it, since
// exporters often name packages after the patient.
TEST(ServiceJob, ResultIsNamedAfterThePackage) {
  int port = service_port();
  const std::string long_name(100, 'a');
  struct name_case {
    std::string query;
    std::string name;
    std::string disposition;  // "" : the plain filename of name
  } cases[] = {
      {"?mode=repair&name=CT%202024.zip", "CT 2024-repaired.zip", ""},
      {"?mode=repair&name=scan.TAR.gz", "scan-repaired.zip", ""},
      {"?mode=repair&name=scan.tbz2", "scan-repaired.zip", ""},
      {"?name=case.7z&mode=repair", "case-repaired.zip", ""},
      {"?mode=repair&name=CT_folder.2024", "CT_folder.2024-repaired.zip", ""},
      {"?mode=repair&name=..%2F..%2Fetc%2Fpasswd", "passwd-repaired.zip", ""},
      {"?mode=repair&name=a%22b%0D%0AX-Evil%3A%201.zip", "a_b_X-Evil_ 1-repaired.zip", ""},
      {"?mode=repair&name=--help.rar", "help-repaired.zip", ""},
      {"?mode=repair&name=.hidden", "hidden-repaired.zip", ""},
      {"?mode=repair&name=%E2%80%AEpiz.exe", "piz.exe-repaired.zip", ""},  // no direction mark
      // Format and invisible characters go without a trace; other blanks
      // are unsafe; a name with nothing visible left gets the default.
      {"?mode=repair&name=CT%E2%80%AE2024%E2%80%8B.zip", "CT2024-repaired.zip", ""},
      {"?mode=repair&name=x%D8%9Cy%EF%BB%BF.zip", "xy-repaired.zip", ""},
      {"?mode=repair&name=scan%F3%A0%81%81%F3%A0%81%BF.zip", "scan-repaired.zip", ""},
      {"?mode=repair&name=a%C2%A0b%E3%80%80c.zip", "a_b_c-repaired.zip", ""},
      {"?mode=repair&name=%C2%A0CT%C2%A0.zip", "CT-repaired.zip", ""},
      {"?mode=repair&name=%C2%A0.zip", "nuviq-result.zip", ""},
      {"?mode=repair&name=%E3%85%A4", "nuviq-result.zip", ""},
      {"?mode=repair&name=%E2%81%A6%E2%80%8D%EF%B8%8F%E1%85%9F.rar", "nuviq-result.zip", ""},
      {"?mode=repair&name=" + long_name + ".zip", long_name.substr(0, 64) + "-repaired.zip", ""},
      {"?mode=repair&name=%E5%BC%A0%E4%B8%89%20CT.ZIP", "张三 CT-repaired.zip",
       "attachment; filename=\"nuviq-result.zip\"; "
       "filename*=UTF-8''%E5%BC%A0%E4%B8%89%20CT-repaired.zip"},
      {"?mode=repair&name=%FF%FE.zip", "nuviq-result.zip", ""},
      {"?mode=repair&name=%%", "nuviq-result.zip", ""},
      {"?mode=repair&name=...", "nuviq-result.zip", ""},
      {"?mode=repair", "nuviq-result.zip", ""},
      {"", "nuviq-result.zip", ""},
      {"?mode=share&name=Zhang_San.zip", "nuviq-share.zip", ""},
  };
  for (const auto& c : cases) {
    fake_next_job(0, "", "");
    ASSERT_EQ(start_job(port, c.query, "zip").status, 200) << c.query;
    json_value s = wait_job_finished(port);
    EXPECT_EQ(text_of(s, "result_name"), c.name) << c.query;
    char name[256];
    server_result_name(name, sizeof name);
    EXPECT_EQ(std::string(name), c.name) << c.query;
    write_file_bytes(server_result_path(), "PK");
    http_reply r = http_exchange(port, http_get(port, with_token("/api/result")));
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.header("Content-Disposition"),
              c.disposition.empty() ? "attachment; filename=\"" + c.name + "\"" : c.disposition)
        << c.query;
  }
}

// A failed job after a good one: the good result went with the upload, and
// the failed job's file takes its place neither on disk nor in the
// download; the desktop's export asks the same question.
TEST(ServiceJob, FailedJobAfterAGoodOneLeavesNoResult) {
  int port = service_port();
  const std::string package = sample_package();
  const std::vector<uint8_t> text =
      build_archive(archive_kind::zip, {text_member("readme", "no scans here")});
  const std::string text_zip(text.begin(), text.end());
  struct job_case {
    std::string body;
    const char* state;
    int status;
  } cases[] = {
      {package, "done", 200},
      {"not an archive", "error", 409},
      {package, "done", 200},
      // An archive without an image fails too, with the counts in its message.
      {text_zip, "error", 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ASSERT_EQ(start_job(port, "?mode=repair", c.body).status, 200);
    json_value s = wait_job_finished(port);
    EXPECT_EQ(text_of(s, "state"), c.state);
    http_reply r = http_exchange(port, http_get(port, with_token("/api/result")));
    EXPECT_EQ(r.status, c.status);
    const bool done = c.status == 200;
    EXPECT_EQ(server_result_ready(), done);
    struct stat st;
    EXPECT_EQ(stat(server_result_path(), &st) == 0, done);
    if (done) {
      EXPECT_EQ(zip_members(r.body).size(), zip_members(read_file_bytes(server_result_path())).size());
      EXPECT_FALSE(zip_members(r.body).empty());
    } else {
      EXPECT_FALSE(text_of(s, "message").empty());
      EXPECT_EQ(r.body, "job failed");
      EXPECT_EQ(num_of(s, "written"), 0);
      EXPECT_EQ(num_of(s, "output_mb"), 0);
    }
    for (const std::string& name : part_files(service_temp_dir())) ADD_FAILURE() << name;
  }
}

// Notes filled to the brim by the engine with Chinese file names, long
// enough once escaped to be cut in the status too: the status still
// parses, and its notes are a whole-character prefix of the report's.
TEST(ServiceJob, OverflowingChineseNotesKeepTheStatusValid) {
  int port = service_port();
  job_report report{};
  for (int i = 0; i < 100; ++i)
    append_note(&report, "%s：%s", ("病例\t\"\"\"\"\"影像" + std::to_string(i) + ".dcm").c_str(),
                "不支持的传输语法：1.2.840.10008.1.2.4.90");
  const std::string notes(report.notes);
  ASSERT_GE(notes.size(), 2040u);
  EXPECT_TRUE(json_utf8_valid(notes));
  fake_next_job(0, "", notes);
  ASSERT_EQ(start_job(port, "", "zip").status, 200);
  json_value s = wait_job_finished(port);  // fails the test when it does not parse
  const std::string got = text_of(s, "notes");
  EXPECT_GT(got.size(), 1900u);
  EXPECT_LT(got.size(), notes.size());
  EXPECT_EQ(notes.compare(0, got.size(), got), 0);
}

TEST(ServiceJob, StartRequestsRefusedBeforeTheUpload) {
  int port = service_port();
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string target = with_token("/api/start");
  struct refuse_case {
    const char* what;
    std::string head_lines;
    int status;
    const char* body;
  } cases[] = {
      {"no length", "", 411, "missing content-length"},
      {"chunked", "Transfer-Encoding: chunked\r\n", 411, "missing content-length"},
      {"length 0", "Content-Length: 0\r\n", 400, "empty body"},
      {"negative", "Content-Length: -5\r\n", 400, "empty body"},
      {"not a number", "Content-Length: abc\r\n", 400, "empty body"},
      {"name with a space before the colon", "Content-Length : 5\r\n", 411, "missing content-length"},
  };
  int calls = last_wrapped_call().calls;
  for (const auto& c : cases) {
    http_reply r = http_exchange(port, "POST " + target + " HTTP/1.1\r\n" + host + c.head_lines + "\r\nhello");
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
  EXPECT_EQ(last_wrapped_call().calls, calls);

  // Lower-case name is found; bytes beyond the length are ignored.
  fake_next_job(0, "", "");
  http_reply r = http_exchange(port, "POST " + target + " HTTP/1.1\r\n" + host +
                                         "content-length: 5\r\n\r\nhelloEXTRA");
  EXPECT_EQ(r.status, 200);
  wait_job_finished(port);
  EXPECT_EQ(last_wrapped_call().input_bytes, "hello");
}

TEST(ServiceJob, BodyStreamedAfterTheHeadIsStoredWhole) {
  int port = service_port();
  std::string body(700000, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>(i * 131 + (i >> 9));
  std::string request = http_post(port, with_token("/api/start"), body);
  fake_next_job(0, "", "");
  int sock = http_connect(port);
  ASSERT_GE(sock, 0);
  // The head with a few body bytes first, then the rest in pieces.
  size_t head = request.find("\r\n\r\n") + 4 + 10;
  ASSERT_TRUE(http_send(sock, request.substr(0, head)));
  for (size_t at = head; at < request.size(); at += 100000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(http_send(sock, request.substr(at, 100000)));
  }
  http_reply r = http_read_reply(sock);
  close(sock);
  EXPECT_EQ(r.status, 200);
  wait_job_finished(port);
  EXPECT_TRUE(last_wrapped_call().input_bytes == body);
}

TEST(ServiceJob, InterruptedUploadIsAFailedJobWithoutResult) {
  int port = service_port();
  struct cut_case {
    const char* name;
    bool half_close;  // else the client stalls until the service's time-out
  } cases[] = {{"peer closes", true}, {"peer stalls", false}};
  for (const auto& c : cases) {
    fake_next_job(0, "", "");
    ASSERT_EQ(start_job(port, "?mode=share", "first").status, 200);
    ASSERT_EQ(text_of(wait_job_finished(port), "state"), "done") << c.name;
    ASSERT_EQ(http_exchange(port, http_get(port, with_token("/api/result"))).status, 200) << c.name;
    int calls = last_wrapped_call().calls;

    std::string request = "POST " + with_token("/api/start") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\nContent-Length: 1000\r\n\r\nonly a few";
    http_reply r = http_exchange(port, request, c.half_close);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, "upload interrupted") << c.name;
    EXPECT_EQ(last_wrapped_call().calls, calls) << c.name;

    // The earlier result went with the upload: the status no longer says
    // done, and the result route agrees.
    json_value after = get_status(port);
    EXPECT_EQ(text_of(after, "state"), "error") << c.name;
    EXPECT_EQ(text_of(after, "message"), "upload interrupted") << c.name;
    EXPECT_EQ(num_of(after, "written"), 0) << c.name;
    http_reply result = http_exchange(port, http_get(port, with_token("/api/result")));
    EXPECT_EQ(result.status, 409) << c.name;
    EXPECT_EQ(result.body, "job failed") << c.name;
    // What arrived of the package goes with the request.
    EXPECT_EQ(nuviq_entries(service_temp_dir()), "") << c.name;
  }
  // The slot is free again.
  fake_next_job(0, "", "");
  ASSERT_EQ(start_job(port, "", "third").status, 200);
  EXPECT_EQ(text_of(wait_job_finished(port), "state"), "done");
}

TEST(ServiceJob, StalledUploadIsAnsweredAfterTheTimeOut) {
  int port = service_port();
  int sock = http_connect(port);
  ASSERT_GE(sock, 0);
  ASSERT_TRUE(http_send(sock, "POST " + with_token("/api/start") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(port) + "\r\nContent-Length: 100\r\n\r\nabc"));
  http_reply r = http_read_reply(sock, 10000);
  close(sock);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "upload interrupted");
}

TEST(ServiceJob, TricklingUploadIsCutAndHoldsUpStatusNoLonger) {
  int port = service_port();
  int calls = last_wrapped_call().calls;
  // Each byte comes well within the receive time-out but far below the
  // minimum rate, so only the rate ends the upload.
  trickle_client slow(port, "POST " + with_token("/api/start") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\nContent-Length: 1000000\r\n\r\nabc");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Queued behind the upload until its grace has run out.
  json_value s = get_status(port);
  EXPECT_NE(text_of(s, "state"), "running");
  http_reply r = http_read_reply(slow.sock(), 10000);
  slow.stop();
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.body, "upload interrupted");
  EXPECT_EQ(last_wrapped_call().calls, calls);
}

TEST(ServiceJob, WorkerThatCannotStartLeavesAnErrorAndNoResult) {
  int port = service_port();
  fake_next_job(0, "", "");
  ASSERT_EQ(start_job(port, "", "first").status, 200);
  wait_job_finished(port);
  int calls = last_wrapped_call().calls;

  fail_next_worker_start();
  http_reply r = start_job(port, "?mode=share", "second");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.reason, "Internal Server Error");
  EXPECT_EQ(r.body, "cannot start worker");
  EXPECT_EQ(last_wrapped_call().calls, calls);
  json_value s = get_status(port);
  EXPECT_EQ(text_of(s, "state"), "error");
  EXPECT_EQ(text_of(s, "message"), "cannot start worker");
  EXPECT_EQ(text_of(s, "mode"), "share");
  // The previous result went with the upload, and no job made a new one.
  http_reply result = http_exchange(port, http_get(port, with_token("/api/result")));
  EXPECT_EQ(result.status, 409);
  EXPECT_EQ(result.body, "job failed");
  // The slot is free again.
  fake_next_job(0, "", "");
  EXPECT_EQ(start_job(port, "", "third").status, 200);
  EXPECT_EQ(text_of(wait_job_finished(port), "state"), "done");
}

// Another local user sees the temp folder and the service's pid. Names
// taken before an upload, the fixed names of earlier versions and the
// names the last upload used, block nothing: every upload makes its two
// files under new unguessable names, private to this user.
TEST(ServiceJob, TakenTempNamesBlockNoUpload) {
  int port = service_port();
  const std::string dir = service_temp_dir();
  const std::string prefix = dir + "/nuviq-" + std::to_string(getpid());
  for (const char* taken : {"-input.zip", "-output.zip"}) ASSERT_EQ(mkdir((prefix + taken).c_str(), 0700), 0);
  std::vector<std::string> seen;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    fake_next_job(0, "", "");
    ASSERT_EQ(start_job(port, "", "data " + std::to_string(round)).status, 200);
    ASSERT_EQ(text_of(wait_job_finished(port), "state"), "done");
    wrapped_call call = last_wrapped_call();
    EXPECT_EQ(call.input_bytes, "data " + std::to_string(round));
    for (const std::string& path : {call.input_path, call.output_path}) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), path), 0) << path;
      seen.push_back(path);
    }
    struct stat st;
    ASSERT_EQ(lstat(call.output_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(job_temp_files(dir, getpid(), "output"), std::vector<std::string>{call.output_path});
    // The names just used are taken for the next round.
    ASSERT_EQ(mkdir(call.input_path.c_str(), 0700), 0);
  }
  for (const std::string& path : seen)
    if (job_temp_name(path, dir, getpid(), "input")) rmdir(path.c_str());
  for (const char* taken : {"-input.zip", "-output.zip"}) rmdir((prefix + taken).c_str());

  // A link put in place of the result is not followed by the download.
  std::string secret = dir + "/secret.txt";
  write_file_bytes(secret, "secret");
  unlink(server_result_path());
  ASSERT_EQ(symlink(secret.c_str(), server_result_path()), 0);
  http_reply r = http_exchange(port, http_get(port, with_token("/api/result")));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
  unlink(server_result_path());
  unlink(secret.c_str());
}

// Sends bytes in a thread as a browser sends a large upload, recording
// how many went out and the error that stopped it.
struct body_sender {
  int sock;
  size_t sent = 0;
  int error = 0;
  std::thread thread;
  body_sender(int s, const std::string& bytes, bool end_with_shutdown) : sock(s) {
    thread = std::thread([this, &bytes, end_with_shutdown] {
      while (sent < bytes.size()) {
        ssize_t n = send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          error = n < 0 ? errno : -1;
          return;
        }
        sent += static_cast<size_t>(n);
      }
      if (end_with_shutdown) shutdown(sock, SHUT_WR);
    });
  }
  void join() { thread.join(); }
};

// The owner's start answered before its body is read, while the client is
// still sending a body far larger than the socket buffers: the client
// sends it whole, reads the whole answer and sees the connection end,
// never reset, so a browser shows the answer and not a network error.
// (A request refused before its token is shown is not drained: see the
// serve-mode tests.)
TEST(ServiceJob, RefusedUploadIsReceivedWithoutAReset) {
  int port = service_port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string body(48 << 20, 'x');
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct refusal_case {
    const char* what;
    std::string head;
    std::string stream;  // sent after the head
    int status;
    const char* text;
  } cases[] = {
      {"busy", "POST " + with_token("/api/start") + " HTTP/1.1\r\n" + host + length + "\r\n", body, 409, "busy"},
      {"chunked", "POST " + with_token("/api/start") + " HTTP/1.1\r\n" + host +
                      "Transfer-Encoding: chunked\r\n\r\n",
       "3000000\r\n" + body + "\r\n0\r\n\r\n", 411, "missing content-length"},
  };
  hold_jobs();
  fake_next_job(0, "", "");
  ASSERT_EQ(start_job(port, "", "held").status, 200);
  ASSERT_TRUE(wait_job_entered());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "chunked") {
      release_jobs();
      wait_job_finished(port);
    }
    int sock = http_connect(port);
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(http_send(sock, c.head));
    body_sender sender(sock, c.stream, /*end_with_shutdown=*/std::string(c.what) == "chunked");
    std::string raw;
    int read_error = 0;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_error = errno;
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    sender.join();
    close(sock);
    EXPECT_EQ(read_error, 0) << std::strerror(read_error);
    EXPECT_EQ(sender.error, 0) << std::strerror(sender.error);
    EXPECT_EQ(sender.sent, c.stream.size());
    http_reply r;
    http_parse(raw, &r);
    EXPECT_EQ(r.status, c.status) << raw.substr(0, 200);
    EXPECT_EQ(r.body, c.text);
  }
  release_jobs();
  EXPECT_EQ(text_of(wait_job_finished(port), "state"), "done");
  EXPECT_EQ(last_wrapped_call().input_bytes, "held") << "a refused start reached the engine";
}

// Threads of this process.
int thread_count() {
  std::string status = read_file_bytes("/proc/self/status");
  size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// Busy starts of the owner that announce a huge body and send none: each
// is answered, its drain runs aside, a bounded number at a time, and the
// status is answered while all of them are still open.
TEST(ServiceJob, BusyStartsAreDrainedAsideAndHoldUpNobody) {
  int port = service_port();
  const std::string head = "POST " + with_token("/api/start") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(port) + "\r\nContent-Length: 1000000000\r\n\r\n";
  hold_jobs();
  fake_next_job(0, "", "");
  ASSERT_EQ(start_job(port, "", "held").status, 200);
  ASSERT_TRUE(wait_job_entered());
  const int threads_before = thread_count();
  std::vector<int> socks;
  for (int i = 0; i < 12; i++) {
    int sock = http_connect(port);
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(http_send(sock, head));
    socks.push_back(sock);
  }
  // Twelve drains one after another would hold it for many seconds.
  http_reply status = http_exchange(port, http_get(port, with_token("/api/status")), false, 10000);
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"state\":\"running\""), std::string::npos) << status.body;
  EXPECT_LE(thread_count() - threads_before, kMaxDrains);
  for (int sock : socks) {
    http_reply r = http_read_reply(sock, 10000);
    EXPECT_EQ(r.status, 409) << r.raw.substr(0, 100);
    EXPECT_EQ(r.body, "busy");
    close(sock);
  }
  release_jobs();
  EXPECT_EQ(text_of(wait_job_finished(port), "state"), "done");
}

// The causes of the report come out as words, in bit order,
// for a done job and for a failed one alike.
TEST(ServiceJob, StatusNamesTheCauses) {
  int port = service_port();
  struct cause_case {
    int result;
    int causes;
    const char* json;
  } cases[] = {
      {0, 0, "\"causes\":[]"},
      {0, kCauseIncomplete, "\"causes\":[\"incomplete\"]"},
      {0, kCauseEncrypted | kCauseExpansion, "\"causes\":[\"encrypted\",\"expansion\"]"},
      {-1, kCauseSplit, "\"causes\":[\"split\"]"},
      {0, kCauseZeroFilled, "\"causes\":[\"zerofilled\"]"},
      {0, kCauseFrameFailed, "\"causes\":[\"framefailed\"]"},
      {0, kCauseEncrypted | kCauseIncomplete | kCauseSplit | kCauseExpansion | kCauseZeroFilled |
              kCauseFrameFailed | 0xC0,
       "\"causes\":[\"encrypted\",\"incomplete\",\"split\",\"expansion\",\"zerofilled\","
       "\"framefailed\"]"},
  };
  for (const auto& c : cases) {
    fake_next_job(c.result, "", "", c.causes);
    ASSERT_EQ(start_job(port, "", "zip").status, 200);
    wait_job_finished(port);
    http_reply r = http_exchange(port, http_get(port, with_token("/api/status")));
    EXPECT_NE(r.body.find(std::string(c.json) + ",\"note_records\":"), std::string::npos) << r.body;
    json_value v;
    EXPECT_TRUE(json_parse(r.body, &v, nullptr)) << r.body;
  }
  // While a job runs the report is cleared, its causes too.
  hold_jobs();
  fake_next_job(0, "", "", kCauseSplit);
  ASSERT_EQ(start_job(port, "", "zip").status, 200);
  ASSERT_TRUE(wait_job_entered());
  const json_value status = get_status(port);
  const json_value* causes = status.get("causes");
  ASSERT_NE(causes, nullptr);
  EXPECT_EQ(causes->kind, json_value::array);
  EXPECT_TRUE(causes->items.empty());
  release_jobs();
  wait_job_finished(port);
}

}  // namespace
