// Entry of nuviq-tool: serve mode, the usage text, or one job with its
// printed report.
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "engine/tool/tool.h"
#include "service/server.h"

int main(int argc, char** argv) {
  cli_command command;
  cli_parse(argc, argv, &command);
  switch (command.action) {
    case cli_serve:
      // The service has printed why it could not start.
      return server_run(command.port) == 0 ? 0 : 1;
    case cli_help:
      cli_print_usage(stdout, argv[0]);
      return 0;
    case cli_usage_error:
      cli_print_problem(stdout, &command);
      cli_print_usage(stdout, argv[0]);
      return 2;
    case cli_job:
      break;
  }
  char message[512];
  std::memset(message, 0, sizeof message);
  job_report report;
  std::memset(&report, 0, sizeof report);
  cli_guard_signals();
  // With the ZIP going to standard output, its bytes must be all it gets.
  FILE* out = cli_report_stream(command.output);
  cli_print_start(out, command.input);
  std::fflush(out);
  // The job aims at the target used; the report names the size given.
  job_options options = command.options;
  options.size_mb = cli_target_mb(options.size_mb);
  int rc = tool_run(command.input, command.output, &options, &report, message, sizeof message);
  cli_print_report(out, &command.options, &report, rc, message, command.output);
  return rc == 0 ? 0 : 1;
}
