// Notes of what an archive tells about entries it could not yield:
// encryption, a split volume or a cut archive, and stopped expansions.
#include "engine/archive/archive_reader.h"
#include "engine/common/text.h"
#include "engine/tool/tool.h"

archive_fault note_archive_cause(job_report* report, const archive_reader* reader,
                                 const char* owner, archive_causes* causes) {
  const archive_fault fault = archive_reader_fault(reader);
  bool* noted = fault == archive_fault::encrypted    ? &causes->encrypted
                : fault == archive_fault::incomplete ? &causes->incomplete
                : fault == archive_fault::halted     ? &causes->halted
                                                     : nullptr;
  if (!noted) return archive_fault::none;
  if (fault == archive_fault::halted) report->causes |= kCauseExpansion;
  if (!*noted) {
    *noted = true;
    if (owner)
      append_note(report, "%s：%s", base_name(owner), archive_fault_text(fault));
    else
      append_note(report, "%s", archive_fault_text(fault));
  }
  return fault;
}

bool note_stopped_entry(job_report* report, const archive_reader* reader, const char* name,
                        const char* reason) {
  if (archive_reader_fault(reader) != archive_fault::expansion) return false;
  report->causes |= kCauseExpansion;
  append_note(report, "%s：%s", base_name(name), reason);
  return true;
}

void tool_budget_start(job_context* ctx) {
  const int32_t stops = ctx->budget.stops;
  ctx->budget = archive_reader_new_budget();
  ctx->budget.stops = stops;
}

void tool_budget_causes(job_context* ctx) {
  if (ctx->budget.stops > 0) ctx->report.causes |= kCauseExpansion;
}
