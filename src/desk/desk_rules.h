// Decisions of the desktop shell that depend only on texts: the page
// address, which navigation is the result download, the names proposed in
// the save dialogs, and which responses are attachments. No toolkit here.
#pragma once

#include <cstddef>
#include <string>

// Application title: window title and the end of the Quit item's title.
inline constexpr const char kDeskAppTitle[] = "NUVIQ 影像处理";
// Name proposed when no other name is at hand (both save roads).
inline constexpr const char kDeskDefaultResultName[] = "nuviq-result.zip";

// The page address with the bound port and the access token.
std::string desk_page_address(int port, const char* token);

// The page address without its query, for the debug log: the token never
// reaches it.
std::string desk_log_address(int port);

// True when `path` (a URL's path alone, no query) is exactly the result
// route; case and a trailing slash matter. A null path is no match.
bool desk_is_result_path(const char* path);

// Path of a URL: the decoded path component, "" when the text is not a URL
// that can be parsed. Used on every navigation action.
std::string desk_url_path(const char* url);

// The export's source: `result_path` as given by the service. Returns -1
// when it is null or empty (no result exists yet), else 0 with *source set.
int desk_export_source(const char* result_path, std::string* source);

// True when a Content-Disposition value marks an attachment: the value
// contains "attachment" anywhere, case-sensitive. Null is no value.
bool desk_is_attachment(const char* content_disposition);

// Name proposed in a save dialog: the service's name for the result on the
// export road, the suggested name of a web download, or
// kDeskDefaultResultName when it is null or empty.
std::string desk_proposed_name(const char* name);
