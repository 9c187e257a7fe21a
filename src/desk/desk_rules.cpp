// Text-only decisions of the desktop shell (see desk_rules.h).
#include "desk/desk_rules.h"

#include <cstdio>
#include <cstring>

#include "engine/common/text.h"

namespace {

constexpr const char kResultPath[] = "/api/result";
constexpr const char kAttachment[] = "attachment";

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
  // Cut first, so a '/' inside the query or fragment can never be taken as the path's start.
  size_t end = s.find_first_of("?#");
  if (end != std::string::npos) s.resize(end);
  size_t start = 0;
  size_t scheme = s.find("://");
  if (scheme != std::string::npos) {
    // Skip the authority: host, port and any user part.
    start = s.find('/', scheme + 3);
    if (start == std::string::npos) return "";
  } else {
    // Without "://", the text after the first colon is the path, so "about:blank" gives "blank";
    // text with no colon is all path.
    size_t colon = s.find(':');
    if (colon != std::string::npos) start = colon + 1;
  }
  std::string decoded;
  // A failed decode gives "", which matches no route.
  if (!url_decode(s.data() + start, s.size() - start, &decoded)) return "";
  return decoded;
}

int desk_export_source(const char* result_path, std::string* source) {
  if (result_path == nullptr || result_path[0] == '\0') return -1;
  source->assign(result_path);
  return 0;
}

bool desk_is_attachment(const char* content_disposition) {
  // A plain substring test, so "inline; filename=attachment.zip" counts too, while "Attachment"
  // does not.
  return content_disposition != nullptr && std::strstr(content_disposition, kAttachment) != nullptr;
}

std::string desk_proposed_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return kDeskDefaultResultName;
  return name;
}
