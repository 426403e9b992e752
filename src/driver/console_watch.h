// Everything a run tells the person at the console besides its errors:
// the warnings, the --explain report and the progress line, wired around
// one run. The run's byte source and sink are wrapped for the progress line
// only when it can show. The warnings known before the result section are
// printed before it begins; the rest, and the report, once the output is
// complete.
#ifndef NATJOIN_DRIVER_CONSOLE_WATCH_H_
#define NATJOIN_DRIVER_CONSOLE_WATCH_H_

#include <memory>
#include <optional>
#include <string>

#include "driver/diagnostics.h"
#include "driver/explain.h"
#include "driver/options.h"
#include "driver/passes.h"
#include "driver/progress.h"
#include "driver/traps.h"

namespace natjoin {

class console_watch {
 public:
  // Warnings unless quiet; the report with explain; the progress line when
  // not quiet and standard error is a terminal.
  explicit console_watch(const cli_options& options);
  console_watch(const console_watch&) = delete;
  console_watch& operator=(const console_watch&) = delete;

  // The source and sink the run is to use: the given ones, or wrappers that
  // count for the progress line. Call once each, before the run.
  byte_source* source(byte_source* s);
  byte_sink* sink(byte_sink* s);

  // What process() takes.
  run_watch* watch() { return &watch_; }

  // Ends the progress line, clearing it. Due before anything is printed.
  void stop_progress();
  // Clears the progress line for a process ending on a signal, from the
  // thread that handles it (progress_line::clear_for_exit).
  void clear_progress_for_exit();

  // Prints the warnings (unless quiet), then the report (with --explain),
  // then for a type conflict its English line, all on standard error.
  void print(const run_outcome& outcome);

 private:
  cli_options options_;
  warning_sink warnings_;
  warning_sink later_;  // the warnings added after the result section began
  bool early_told_ = false;
  input_watch input_;
  explain_report explain_;
  run_watch watch_;
  run_progress progress_;
  std::unique_ptr<progress_line> line_;
  std::unique_ptr<counting_source> source_;
  std::unique_ptr<counting_sink> sink_;
};

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_CONSOLE_WATCH_H_
