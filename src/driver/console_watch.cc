#include "driver/console_watch.h"

#include <cstdio>

#include "driver/platform.h"

namespace natjoin {

console_watch::console_watch(const cli_options& options)
    : options_(options), warnings_(options.input), later_(options.input), input_(&warnings_) {
  watch_.input_path = options.input;
  // The lines are counted also when quiet: the report and the line of a
  // type conflict name header lines.
  watch_.watch_input = &input_;
  if (!options.quiet) {
    watch_.warnings = &warnings_;
    // What is known before the result is told before it; what the join
    // shows is kept for the end.
    watch_.before_result = [this] {
      const std::string text = warnings_.render();
      watch_.warnings = &later_;
      early_told_ = true;
      watch_.tell(text);
    };
    watch_.tell = [this](const std::string& text) {
      if (text.empty()) return;
      if (line_) {
        line_->print_above(text);
      } else {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      }
    };
  }
  if (options.explain) watch_.explain = &explain_;
  // Not between the lines of an output on the same terminal.
  if (!options.quiet && platform::stderr_is_terminal() && !platform::stdout_is_stderr_terminal()) {
    watch_.result_start = &progress_.result_start;
    line_ = std::make_unique<progress_line>(&progress_, stderr, progress_delay());
  }
}

byte_source* console_watch::source(byte_source* s) {
  // Taken before the early return, as the report needs it without progress too.
  explain_.input_bytes = s->size_hint();
  if (!line_) return s;
  source_ = std::make_unique<counting_source>(s, &progress_);
  return source_.get();
}

byte_sink* console_watch::sink(byte_sink* s) {
  if (!line_) return s;
  sink_ = std::make_unique<counting_sink>(s, &progress_);
  return sink_.get();
}

void console_watch::stop_progress() {
  if (line_) line_->stop();
}

void console_watch::clear_progress_for_exit() {
  if (line_) line_->clear_for_exit();
}

void console_watch::print(const run_outcome& outcome) {
  stop_progress();
  std::string text;
  if (!options_.quiet) text += (early_told_ ? later_ : warnings_).render();
  if (options_.explain) text += render_explain(explain_, options_.input);
  if (outcome.status == run_status::type_conflict && !outcome.conflict_line.empty()) {
    text += outcome.conflict_line + "\n";
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace natjoin
