// The report's notes text: one printf-style line per note, at most 2047
// bytes, and beside it where each line stands and which file it names.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/common/text.h"
#include "engine/tool/tool.h"

namespace {
constexpr size_t kNotesSize = sizeof(job_report::notes);  // 2048, terminator included
constexpr char kNameLead[] = "：";                         // after a file's name

// Appends lead + name + the formatted text as one line. name may be null.
void add_line(job_report* report, const char* lead, const char* name, uint8_t flags,
              const char* format, va_list ap) {
  if (!report || !format) return;
  char* notes = report->notes;
  size_t n = strnlen(notes, kNotesSize);
  // Leave room for at least one byte of text and its "\n"; a full text
  // drops further notes.
  if (n >= kNotesSize - 2) return;
  char line[kNotesSize];
  size_t name_at = 0;
  size_t name_end = 0;
  int k = std::snprintf(line, sizeof line, "%s", lead ? lead : "");
  if (name && k >= 0 && static_cast<size_t>(k) < sizeof line) {
    name_at = static_cast<size_t>(k);
    int m = std::snprintf(line + name_at, sizeof line - name_at, "%s", name);
    k = m < 0 ? m : static_cast<int>(name_at) + m;
    name_end = k < 0 ? name_at : std::min(static_cast<size_t>(k), sizeof line - 1);
  } else {
    name_at = name_end = sizeof line;
  }
  if (k >= 0 && static_cast<size_t>(k) < sizeof line) {
    const size_t at = static_cast<size_t>(k);
    int m = std::vsnprintf(line + at, sizeof line - at, format, ap);
    k = m < 0 ? m : static_cast<int>(at) + m;
  }
  if (k < 0) {
    notes[n] = '\0';
    return;
  }
  bool cut = false;
  // Cut short: never inside a character (file names are mostly Chinese).
  if (static_cast<size_t>(k) >= sizeof line) {
    line[utf8_cut_length(line, sizeof line - 1)] = '\0';
    cut = true;
  }
  // Names and texts come from the package: a control byte in them must not
  // end the line early or reach a terminal, so it is written as an escape.
  // The only raw control byte of the notes is each line's own "\n".
  constexpr size_t kUnset = ~size_t{0};
  size_t len = n;
  size_t shown_at = kUnset;
  size_t shown_end = kUnset;
  const char* p = line;
  for (;;) {
    // Where the name begins and ends in the escaped text.
    const size_t offset = static_cast<size_t>(p - line);
    if (shown_at == kUnset && offset >= name_at) shown_at = len;
    if (shown_end == kUnset && offset >= name_end) shown_end = len;
    if (!*p) break;
    char shown[kVisibleCharMax];
    size_t used = 0;
    size_t m = text_visible_char(p, shown, &used);
    if (len + m > kNotesSize - 1) break;
    std::memcpy(notes + len, shown, m);
    len += m;
    p += used;
  }
  notes[len] = '\0';
  if (*p) cut = true;
  if (*p && len <= n) return;
  if (len <= kNotesSize - 3) {
    notes[len] = '\n';
    notes[len + 1] = '\0';
  } else {
    cut = true;  // no room for its line end
  }
  if (report->note_count < 0 || report->note_count >= kNoteRecordMax) return;
  note_record& r = report->note_records[report->note_count++];
  r.start = static_cast<uint16_t>(n);
  r.length = static_cast<uint16_t>(len - n);
  r.flags = static_cast<uint8_t>(flags | (cut ? kNoteCut : 0));
  r.name_at = 0;
  r.name_length = 0;
  if (name) {
    r.flags |= kNoteNamed;
    if (shown_at == kUnset) shown_at = len;
    if (shown_end == kUnset || shown_end < shown_at) shown_end = shown_at;
    r.name_at = static_cast<uint16_t>(shown_at - n);
    r.name_length = static_cast<uint16_t>(shown_end - shown_at);
  }
}

}  // namespace

void append_note(job_report* report, const char* format, ...) {
  // A file's name put in with "%s" cannot be told from the text.
  const uint8_t flags =
      format && std::strncmp(format, "%s", 2) == 0 && std::strncmp(format + 2, kNameLead, sizeof kNameLead - 1) == 0
          ? kNoteOpaque
          : 0;
  va_list ap;
  va_start(ap, format);
  add_line(report, nullptr, nullptr, flags, format, ap);
  va_end(ap);
}

void append_named_note(job_report* report, const char* name, const char* format, ...) {
  if (!format) return;
  std::string rest = kNameLead;
  va_list ap;
  va_start(ap, format);
  char text[kNotesSize];
  int k = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (k < 0) return;
  rest += text;
  append_note_parts(report, nullptr, name ? name : "", 0, "%s", rest.c_str());
}

void append_note_naming(job_report* report, const char* lead, const char* name) {
  append_note_parts(report, lead, name ? name : "", 0, "%s", "");
}

void append_note_parts(job_report* report, const char* lead, const char* name, uint8_t flags,
                       const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  add_line(report, lead, name, flags, format, ap);
  va_end(ap);
}

bool note_text_may_name(const char* text) {
  if (!text) return false;
  static const char* const kMarks[] = {"'", "\"", "`", "/", "\\", "‘", "’", "“", "”", "「", "」"};
  for (const char* mark : kMarks)
    if (std::strstr(text, mark)) return true;
  return false;
}

void notes_drop(job_report* report, size_t begin, size_t end) {
  char* notes = report->notes;
  const size_t length = std::strlen(notes);
  if (begin >= end || end > length) return;
  std::memmove(notes + begin, notes + end, length - end + 1);
  const size_t gone = end - begin;
  int kept = 0;
  for (int i = 0; i < report->note_count && i < kNoteRecordMax; i++) {
    note_record r = report->note_records[i];
    if (r.start >= begin && r.start < end) continue;
    if (r.start >= end) r.start = static_cast<uint16_t>(r.start - gone);
    report->note_records[kept++] = r;
  }
  report->note_count = kept;
}

void notes_insert(job_report* report, size_t at, const char* line) {
  char* notes = report->notes;
  const size_t length = std::strlen(notes);
  const size_t add = std::strlen(line);
  if (at > length || add == 0) return;
  std::string text(notes, at);
  text.append(line, add);
  text.append(notes + at, length - at);
  const size_t room = sizeof report->notes - 1;
  if (text.size() > room) {
    const size_t cut = text.rfind('\n', room - 1);
    text.resize(cut == std::string::npos || cut < at + add - 1 ? at : cut + 1);
  }
  std::memcpy(notes, text.c_str(), text.size() + 1);
  // The records follow their lines; those of lines lost at the end go.
  note_record added{};
  added.start = static_cast<uint16_t>(at);
  added.length = static_cast<uint16_t>(line[add - 1] == '\n' ? add - 1 : add);
  note_record kept[kNoteRecordMax];
  int count = 0;
  auto keep = [&](note_record r) {
    if (r.start < text.size() && count < kNoteRecordMax) kept[count++] = r;
  };
  bool placed = false;
  for (int i = 0; i < report->note_count && i < kNoteRecordMax; i++) {
    note_record r = report->note_records[i];
    if (r.start >= at) {
      if (!placed) keep(added);
      placed = true;
      r.start = static_cast<uint16_t>(r.start + add);
    }
    keep(r);
  }
  if (!placed) keep(added);
  std::memcpy(report->note_records, kept, sizeof kept[0] * static_cast<size_t>(count));
  report->note_count = count;
}
