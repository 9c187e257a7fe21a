// Ctrl+C, kill and a closed terminal during a job: the temp result file is
// removed before the signal ends the process as it would have. Once the
// output is replaced the job is done: it finishes and reports instead.
#include <signal.h>

#include <cstring>

#include "cli/cli.h"
#include "engine/tool/tool.h"

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int signal_number) {
  if (tool_result_committed()) return;
  tool_signal_cleanup();
  // The default action restored, the signal raised again ends the process
  // as soon as the handler returns, so the shell sees the usual status.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

void cli_guard_signals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  // A signal that lets the job finish must not cut the report's write.
  action.sa_flags = SA_RESTART;
  for (int s : kSignals) {
    struct sigaction old;
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
  // A file size limit (ulimit -f) makes writes fail with EFBIG, which
  // fails the job with its cause, instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
  // A reader of the report that has gone (| head -c1) must not turn the
  // job's outcome into a death by SIGPIPE; the ZIP's own pipe reports
  // EPIPE as the job's failure.
  signal(SIGPIPE, SIG_IGN);
}
