// nuviq-tool's front end: the argument grammar, the usage text and the
// printed report. main only parses, dispatches and maps the result.
#pragma once
#include <cstdio>

#include "engine/tool/tool.h"

enum cli_action { cli_serve, cli_help, cli_usage_error, cli_job };

// What one command line asks for. input and output point into argv.
struct cli_command {
  cli_action action;
  int port;             // cli_serve
  job_options options;  // cli_job
  const char* input;
  const char* output;
  // cli_usage_error: the problem, as a text ending in "：" and the word it
  // is about (a pointer into argv), or as a text alone (a missing path,
  // problem_word null).
  const char* problem;
  const char* problem_word;
};

// Reads the argument words (argv[0] is the program). Never fails: a
// command line that fits no form gives cli_usage_error with its problem:
// a missing path, an option before the paths (a path that begins with
// "--"), a lone word that is no mode word or option, an unknown option, an
// option without its value or with a value that is not a number, a word
// beyond the paths (or the port) and a port outside 0 to 65535. --size is
// passed on as given.
void cli_parse(int argc, char** argv, cli_command* command);

// Share mode's target size range in MB. A job aims at the size asked held
// within it; the report says so when that changed the size.
inline constexpr double kMinTargetMb = 1;
inline constexpr double kMaxTargetMb = 200;

// The target a share job uses for the size asked (--size): the nearest
// size within kMinTargetMb to kMaxTargetMb.
double cli_target_mb(double size_mb);

// The line naming a usage error's problem (nothing when it has none).
void cli_print_problem(FILE* out, const cli_command* command);

// Where the job's lines go: standard error when output is the standard
// output's file (/dev/stdout, /dev/fd/1, a pipe or terminal named another
// way), which then takes the ZIP alone; else standard output.
FILE* cli_report_stream(const char* output);

// Makes SIGINT, SIGTERM and SIGHUP remove the job's temp result file
// before they end the process, or, once the output is replaced, let the
// job finish and report; ignores SIGXFSZ and SIGPIPE, so that a file size
// limit or a reader gone fails a write instead of ending the process. Call
// once, before the job.
void cli_guard_signals();

// The usage text, with program as the invocation name (escaped as the
// report escapes paths).
void cli_print_usage(FILE* out, const char* program);

// The line printed before a job: "处理中：" and the input path.
void cli_print_start(FILE* out, const char* input);

// The report printed after a job: a warning line for each archive-level
// cause of a job that succeeded with only part of its package, the
// counters, a line naming the size asked, the target used and the range
// when options (as given) asked for a share target outside it, notes and
// the closing line ("完成" with the output path when result is 0, else
// "失败" with message).
// Control characters in the paths, the notes and the message are shown as
// escapes such as "\x1b"; the notes keep their line ends.
void cli_print_report(FILE* out, const job_options* options, const job_report* report,
                      int result, const char* message, const char* output);
