// The report's notes text: one printf-style line per note, at most 2047 bytes.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/common/text.h"
#include "engine/tool/tool.h"

namespace {
constexpr size_t kNotesSize = sizeof(job_report::notes);  // 2048, terminator included
}

void append_note(job_report* report, const char* format, ...) {
  if (!report || !format) return;
  char* notes = report->notes;
  size_t n = strnlen(notes, kNotesSize);
  // Leave room for at least one byte of text and its "\n"; a full text
  // drops further notes.
  if (n >= kNotesSize - 2) return;
  char line[kNotesSize];
  va_list ap;
  va_start(ap, format);
  int k = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (k < 0) {
    notes[n] = '\0';
    return;
  }
  // Cut short: never inside a character (file names are mostly Chinese).
  if (static_cast<size_t>(k) >= sizeof line) line[utf8_cut_length(line, sizeof line - 1)] = '\0';
  // Names and texts come from the package: a control byte in them must not
  // end the line early or reach a terminal, so it is written as an escape.
  // The only raw control byte of the notes is each line's own "\n".
  size_t len = n;
  const char* p = line;
  while (*p) {
    char shown[kVisibleCharMax];
    size_t used = 0;
    size_t m = text_visible_char(p, shown, &used);
    if (len + m > kNotesSize - 1) break;
    std::memcpy(notes + len, shown, m);
    len += m;
    p += used;
  }
  notes[len] = '\0';
  if (*p && len <= n) return;
  if (len <= kNotesSize - 3) {
    notes[len] = '\n';
    notes[len + 1] = '\0';
  }
}
