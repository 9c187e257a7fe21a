// Text-only decisions of the desktop shell.
#include "desk/desk_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The page address is the loopback host with the given port and the token passed as the t query
// value.
TEST(DeskRules, PageAddressCarriesPortAndToken) {
  EXPECT_EQ(desk_page_address(51234, "abcDEF0123456789abcdefGH"),
            "http://127.0.0.1:51234/?t=abcDEF0123456789abcdefGH");
}

// The logged address has no query at all, so the t token from the page address cannot appear in
// it.
TEST(DeskRules, LogAddressLeavesOutTheQuery) {
  std::string logged = desk_log_address(51234);
  EXPECT_EQ(logged, "http://127.0.0.1:51234/");
  EXPECT_EQ(logged.find('?'), std::string::npos);
}

TEST(DeskRules, OnlyTheExactResultPathIsIntercepted) {
  struct Case {
    const char* url;
    bool intercepted;
  };
  // The path is percent-decoded and must equal "/api/result" exactly and case-sensitively, with no
  // trailing slash or extra segment. Scheme, host, port, query and fragment are ignored.
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/result?t=abc", true},
      {"http://127.0.0.1:8080/api/result", true},
      {"http://localhost:1/api/result?t=", true},    // host and port play no part
      {"https://example.org/api/result#x", true},
      {"http://127.0.0.1:8080/api/%72esult?t=a", true},  // the path is read decoded
      {"http://127.0.0.1:8080/api/result/?t=abc", false},
      {"http://127.0.0.1:8080/api/Result?t=abc", false},
      {"http://127.0.0.1:8080/API/RESULT", false},
      {"http://127.0.0.1:8080/api/results", false},
      {"http://127.0.0.1:8080/x/api/result", false},
      {"http://127.0.0.1:8080/?t=/api/result", false},  // in the query only
      {"http://127.0.0.1:8080/api/status?t=abc", false},
      {"http://127.0.0.1:8080/", false},
      {"http://127.0.0.1:8080", false},
      {"http://127.0.0.1:8080/api/%7", false},           // broken escape
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string path = desk_url_path(c.url);
    EXPECT_EQ(desk_is_result_path(path.c_str()), c.intercepted) << c.url;
  }
  // Null input gives false for the path test and an empty string for the path.
  EXPECT_FALSE(desk_is_result_path(nullptr));
  EXPECT_EQ(desk_url_path(nullptr), "");
}

// A null or empty result path returns -1 and leaves the output string as it was; any other path
// returns 0 and is copied into it.
TEST(DeskRules, NoResultPathMeansNoExport) {
  std::string source = "unchanged";
  EXPECT_EQ(desk_export_source(nullptr, &source), -1);
  EXPECT_EQ(desk_export_source("", &source), -1);
  EXPECT_EQ(source, "unchanged");
  EXPECT_EQ(desk_export_source("/tmp/nuviq-42-output.zip", &source), 0);
  EXPECT_EQ(source, "/tmp/nuviq-42-output.zip");
}

// The header value counts as an attachment when it contains "attachment" anywhere, in lower case
// only; null counts as no attachment.
TEST(DeskRules, AttachmentIsACaseSensitiveSubstring) {
  struct Case {
    const char* value;
    bool attachment;
  };
  const Case cases[] = {
      {"attachment; filename=\"nuviq-result.zip\"", true},
      {"attachment", true},
      {"form-data; x=attachment", true},
      {"inline", false},
      {"inline; filename=\"a.zip\"", false},
      {"Attachment; filename=\"a.zip\"", false},
      {"ATTACHMENT", false},
      {"attach", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desk_is_attachment(c.value), c.attachment) << (c.value ? c.value : "(null)");
  }
}

// Both save dialogs propose the name they are given (the service's name
// for the result, a download's suggestion), never the temp file's.
TEST(DeskRules, SaveDialogsProposeTheGivenName) {
  // A non-empty name is proposed unchanged; an empty or null name falls back to nuviq-result.zip.
  EXPECT_EQ(desk_proposed_name("CT 2024-repaired.zip"), "CT 2024-repaired.zip");
  EXPECT_EQ(desk_proposed_name("other.bin"), "other.bin");
  EXPECT_EQ(desk_proposed_name(""), "nuviq-result.zip");
  EXPECT_EQ(desk_proposed_name(nullptr), "nuviq-result.zip");
}

}  // namespace
