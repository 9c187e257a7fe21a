// The service inside a process whose locale has a decimal comma, as in the
// desktop program (its toolkit sets the user's locale): the size option,
// the status JSON and the result's geometry keep the point.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "engine/dicom/dicom.h"
#include "service_fixture.h"
#include "support/locale_scope.h"

namespace {

// Three 256 x 256 CT slices with a spacing that a comma locale misreads;
// large enough that the status shows sizes above 0.00 MB.
std::string package_bytes() {
  std::vector<uint8_t> bytes = build_archive(archive_kind::zip, series_members(3, 256, 0.482422));
  return std::string(bytes.begin(), bytes.end());
}

// The raw text of a top-level element of a share slice (explicit VR LE).
std::string element_text(const std::string& file, uint16_t group, uint16_t element) {
  const auto* data = reinterpret_cast<const uint8_t*>(file.data());
  dicom_cursor cursor;
  dicom_cursor_begin(&cursor, data, file.size());
  dicom_element el;
  while (dicom_next_element(&cursor, &el) == 1) {
    if (el.group != group || el.element != element) continue;
    std::string v(file, el.value_offset, el.length);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
    return v;
  }
  return "<absent>";
}

// The number's text as it stands in the JSON body after "key":.
std::string json_number_text(const std::string& body, const std::string& key) {
  size_t at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return "<missing>";
  at += key.size() + 3;
  size_t end = body.find_first_of(",}", at);
  return body.substr(at, end - at);
}

TEST(ServiceLocale, ShareJobUnderACommaLocaleKeepsTheJsonAndGeometry) {
  const int port = service_port();
  const std::string package = package_bytes();
  job_options options{};
  options.mode = 1;
  options.size_mb = 7.5;
  options.deid = 1;
  options.factor = 2;
  options.stride = 1;
  // What the C locale gives: the input's size as the status shows it.
  job_report reference{};
  char message[256] = {};
  {
    const std::string in = service_temp_dir() + "/locale-input.zip";
    const std::string out = service_temp_dir() + "/locale-output.zip";
    ASSERT_TRUE(write_file_bytes(in, package));
    ASSERT_EQ(real_tool_run(in.c_str(), out.c_str(), &options, &reference, message, sizeof message), 0)
        << message;
    std::remove(in.c_str());
    std::remove(out.c_str());
  }
  char input_mb[32];
  std::snprintf(input_mb, sizeof input_mb, "%.2f", reference.input_mb);

  locale_scope comma(kCommaLocale);
  ASSERT_TRUE(comma.ok()) << comma.missing();
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");

  http_reply r = http_exchange(
      port, http_post(port, with_token("/api/start?mode=share&size=7.5&factor=2&stride=1"), package));
  ASSERT_EQ(r.status, 200) << r.raw;
  json_value s = wait_job_finished(port);
  ASSERT_NE(s.get("state"), nullptr);
  EXPECT_EQ(s.get("state")->text, "done");
  EXPECT_DOUBLE_EQ(last_wrapped_call().options.size_mb, 7.5);
  for (const char* key : {"input_mb", "output_mb"}) {
    const json_value* v = s.get(key);
    ASSERT_NE(v, nullptr) << key;
    EXPECT_EQ(v->kind, json_value::number) << key;
    EXPECT_GT(v->num, 0.0) << key;
  }
  http_reply raw = http_exchange(port, http_get(port, with_token("/api/status")));
  EXPECT_EQ(json_number_text(raw.body, "input_mb"), input_mb) << raw.body;
  EXPECT_EQ(s.get("written")->num, 3);

  // The spacing is doubled by the downsampling, the position moved by half
  // a source pixel.
  http_reply result = http_exchange(port, http_get(port, with_token("/api/result")));
  ASSERT_EQ(result.status, 200);
  std::vector<archive_member> members = zip_members(result.body);
  ASSERT_EQ(members.size(), 3u);
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string file(members[i].data.begin(), members[i].data.end());
    EXPECT_EQ(element_text(file, 0x0028, 0x0030), "0.964844\\0.964844") << members[i].name;
    EXPECT_EQ(element_text(file, 0x0018, 0x0050), "1.000000") << members[i].name;
    EXPECT_EQ(element_text(file, 0x0020, 0x0032),
              "0.241211\\0.241211\\" + std::to_string(i) + ".000000")
        << members[i].name;
  }
}

}  // namespace
