// Notes of what an archive tells about entries it could not yield:
// encryption, a split volume or a cut archive, and stopped expansions.
#include "engine/archive/archive_reader.h"
#include "engine/common/text.h"
#include "engine/tool/tool.h"

namespace {

// The text job_cause_text returns when only the expansion cause is set.
constexpr char kExpansionText[] =
    "压缩包里的内容解压后超出上限（疑似压缩炸弹或过大），已停止读取";

}  // namespace

// The reader's fault picks one flag in causes, which remembers that fault for this archive. Faults
// outside the four listed return none and touch nothing. A known fault sets its report cause bit
// every time, but the note line is added only when its flag was still false, so many failed
// entries of one archive give one note.
archive_fault note_archive_cause(job_report* report, const archive_reader* reader,
                                 const char* owner, archive_causes* causes) {
  const archive_fault fault = archive_reader_fault(reader);
  bool* noted = fault == archive_fault::encrypted    ? &causes->encrypted
                : fault == archive_fault::incomplete ? &causes->incomplete
                : fault == archive_fault::split      ? &causes->split
                : fault == archive_fault::halted     ? &causes->halted
                                                     : nullptr;
  if (!noted) return archive_fault::none;
  // halted falls to the last arm and so counts as kCauseExpansion.
  report->causes |= fault == archive_fault::encrypted    ? kCauseEncrypted
                    : fault == archive_fault::incomplete ? kCauseIncomplete
                    : fault == archive_fault::split      ? kCauseSplit
                                                         : kCauseExpansion;
  if (!*noted) {
    *noted = true;
    if (owner)
      append_named_note(report, base_name(owner), "%s", archive_fault_text(fault));
    else
      append_note(report, "%s", archive_fault_text(fault));
  }
  return fault;
}

// One text for the strongest cause. For example, kCauseEncrypted | kCauseIncomplete gives the
// split text, because that test comes first. No known bit gives an empty string.
const char* job_cause_text(int32_t causes) {
  // A missing volume or a cut download first: mending it may bring the rest.
  if (causes & (kCauseSplit | kCauseIncomplete)) return archive_fault_text(archive_fault::split);
  if (causes & kCauseEncrypted) return archive_fault_text(archive_fault::encrypted);
  if (causes & kCauseExpansion) return kExpansionText;
  return "";
}

bool note_stopped_entry(job_report* report, const archive_reader* reader, const char* name,
                        const char* reason) {
  // Only an expansion fault is noted here; any other fault returns false with the report
  // untouched.
  if (archive_reader_fault(reader) != archive_fault::expansion) return false;
  report->causes |= kCauseExpansion;
  append_named_note(report, base_name(name), "%s", reason);
  return true;
}

// A fresh budget for the next archive, but stops is carried over, so it counts stops across the
// whole job.
void tool_budget_start(job_context* ctx) {
  const int32_t stops = ctx->budget.stops;
  ctx->budget = archive_reader_new_budget();
  ctx->budget.stops = stops;
}

void tool_budget_causes(job_context* ctx) {
  // A single stop in any archive marks the job with the expansion cause.
  if (ctx->budget.stops > 0) ctx->report.causes |= kCauseExpansion;
}
