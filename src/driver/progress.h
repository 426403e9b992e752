// The progress line of a long run on a terminal: once the run has taken
// more than its delay (a second), one line on standard error showing the
// bytes read of the input's size, then, once the result section has begun,
// the result rows written. Redrawn at most ten times a second, only when it
// changes, and cleared (spaces over it) when the run ends, before anything
// else is printed. The caller shows it only when standard error is a
// terminal, so it never reaches a pipe, a file or a CI log, and standard
// output is not that terminal, whose lines it would break into.
//
// The run's reading and writing are counted by wrapping its byte source and
// byte sink: a read or a write of a block adds to a counter, and the result
// rows are the line feeds the sink writes after the result's header line.
// Nothing on the reading or joining paths knows of it.
#ifndef NATJOIN_DRIVER_PROGRESS_H_
#define NATJOIN_DRIVER_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "text/line_reader.h"
#include "text/output.h"

namespace natjoin {

// What the run has done, as the wrappers below count it.
struct run_progress {
  std::atomic<std::uint64_t> bytes_read{0};
  // 0 when unknown. Set once the input is open, which may come after the
  // progress line's thread has started reading it.
  std::atomic<std::uint64_t> input_size{0};
  // The output byte where the result's rows begin; none until then.
  std::atomic<std::uint64_t> result_start{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<std::uint64_t> result_rows{0};
};

class counting_source : public byte_source {
 public:
  counting_source(byte_source* inner, run_progress* p) : inner_(inner), p_(p) {
    p_->input_size.store(inner->size_hint(), std::memory_order_relaxed);
  }
  long read(char* buf, std::size_t n) override;
  int error() const override { return inner_->error(); }
  std::size_t size_hint() const override { return inner_->size_hint(); }
  // Bytes read again at an offset are not progress.
  bool positional() const override { return inner_->positional(); }
  long read_at(std::uint64_t offset, char* buf, std::size_t n) override {
    return inner_->read_at(offset, buf, n);
  }

 private:
  byte_source* inner_;
  run_progress* p_;
};

class counting_sink : public byte_sink {
 public:
  counting_sink(byte_sink* inner, run_progress* p) : inner_(inner), p_(p) {}
  bool prepare() override { return inner_->prepare(); }
  bool write(const char* data, std::size_t n) override;
  int error() const override { return inner_->error(); }
  void cut_at_line_end() override { inner_->cut_at_line_end(); }
  void records_quoted() override { inner_->records_quoted(); }
  bool close() override { return inner_->close(); }

 private:
  byte_sink* inner_;
  run_progress* p_;
  std::uint64_t written_ = 0;  // the writer thread's only
};

// The delay before the line first shows: a second, unless the environment
// variable NATJOIN_PROGRESS_DELAY_MS gives another number of milliseconds
// (the tests lower it).
std::chrono::milliseconds progress_delay();

class progress_line {
 public:
  // Starts a thread that draws the line on `to` from `delay` on.
  progress_line(const run_progress* p, std::FILE* to, std::chrono::milliseconds delay);
  ~progress_line() { stop(); }
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;

  // Stops the thread and clears the line if it was drawn. Idempotent.
  void stop();

  // Clears the line if it was drawn and draws no more, without waiting for
  // the thread: for a process about to end on a signal, from the thread
  // that handles it. stop() may still follow, from the owner's thread.
  void clear_for_exit();

  // Writes `text` (whole lines) on the terminal where the line is, the
  // line cleared first and drawn again below it at its next refresh.
  void print_above(std::string_view text);

  // The line's text for what p has counted (no line end).
  static std::string text(const run_progress& p);

 private:
  void loop(std::chrono::milliseconds delay);
  // Stops the drawing and blanks the line drawn. REQUIRES: mu_ held.
  void clear_locked();

  const run_progress* p_;
  std::FILE* to_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::size_t drawn_ = 0;  // width of the line on the terminal; 0: none
  bool redraw_ = false;    // print_above() wrote over it: draw it again
  std::thread thread_;
};

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_PROGRESS_H_
