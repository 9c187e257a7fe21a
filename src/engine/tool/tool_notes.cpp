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
  va_list ap;
  va_start(ap, format);
  int k = std::vsnprintf(notes + n, kNotesSize - n, format, ap);
  va_end(ap);
  if (k < 0) {
    notes[n] = '\0';
    return;
  }
  size_t len = n + static_cast<size_t>(k);
  if (len > kNotesSize - 1) {
    // Cut short: never inside a character (file names are mostly Chinese).
    len = utf8_cut_length(notes, kNotesSize - 1);
    notes[len] = '\0';
    if (len <= n) return;
  }
  if (len <= kNotesSize - 3) {
    notes[len] = '\n';
    notes[len + 1] = '\0';
  }
}
