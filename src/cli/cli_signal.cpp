// Ctrl+C, kill and a closed terminal during a job: the temp result file is
// removed before the signal ends the process as it would have.
#include <signal.h>

#include <cstring>

#include "cli/cli.h"
#include "engine/tool/tool.h"

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int signal_number) {
  tool_signal_cleanup();
  // SA_RESETHAND has restored the default action: the signal raised again
  // ends the process as soon as the handler returns, so the shell sees the
  // usual status.
  raise(signal_number);
}

}  // namespace

void cli_guard_signals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESETHAND;
  for (int s : kSignals) {
    struct sigaction old;
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}
