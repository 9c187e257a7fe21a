// Text-only decisions of the desktop shell (see desk_rules.h).
#include "desk/desk_rules.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char kResultPath[] = "/api/result";
constexpr const char kAttachment[] = "attachment";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as URL path readers do; a broken escape gives false.
bool percent_decode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (in.size() - i < 3) return false;
    int hi = hex_value(in[i + 1]);
    int lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

std::string desk_page_address(int port, const char* token) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "http://127.0.0.1:%d/?t=%s", port, token ? token : "");
  return buf;
}

std::string desk_log_address(int port) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "http://127.0.0.1:%d/", port);
  return buf;
}

bool desk_is_result_path(const char* path) {
  return path != nullptr && std::strcmp(path, kResultPath) == 0;
}

std::string desk_url_path(const char* url) {
  if (url == nullptr) return "";
  std::string s(url);
  size_t end = s.find_first_of("?#");
  if (end != std::string::npos) s.resize(end);
  size_t start = 0;
  size_t scheme = s.find("://");
  if (scheme != std::string::npos) {
    // Skip the authority: host, port and any user part.
    start = s.find('/', scheme + 3);
    if (start == std::string::npos) return "";
  } else {
    size_t colon = s.find(':');
    if (colon != std::string::npos) start = colon + 1;
  }
  std::string decoded;
  if (!percent_decode(s.substr(start), &decoded)) return "";
  return decoded;
}

int desk_export_source(const char* result_path, std::string* source) {
  if (result_path == nullptr || result_path[0] == '\0') return -1;
  source->assign(result_path);
  return 0;
}

std::string desk_export_name(const std::string& source) {
  size_t end = source.find_last_not_of('/');
  if (end == std::string::npos) return kDeskDefaultResultName;
  size_t slash = source.rfind('/', end);
  std::string name = source.substr(slash == std::string::npos ? 0 : slash + 1,
                                   slash == std::string::npos ? end + 1 : end - slash);
  if (name.empty()) return kDeskDefaultResultName;
  return name;
}

bool desk_is_attachment(const char* content_disposition) {
  return content_disposition != nullptr && std::strstr(content_disposition, kAttachment) != nullptr;
}

std::string desk_download_name(const char* suggested) {
  if (suggested == nullptr || suggested[0] == '\0') return kDeskDefaultResultName;
  return suggested;
}
