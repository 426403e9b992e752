/*
 * Counts the bytes read and the lines written through a wrapped source and sink, and shows them
 * from a separate thread as one terminal line rewritten in place. The wrappers and the thread
 * share only run_progress, whose relaxed atomics are enough because a slightly old number just
 * stands until the next refresh. The drawing state is guarded by mu_, which loop() gives up only
 * while it waits on wake_, so text from print_above() falls between two drawings.
 */
#include "driver/progress.h"

#include <algorithm>
#include <cstdlib>

#include "driver/diagnostics.h"

namespace natjoin {

long counting_source::read(char* buf, std::size_t n) {
  long got = inner_->read(buf, n);
  if (got > 0) p_->bytes_read.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
  return got;
}

bool counting_sink::write(const char* data, std::size_t n) {
  const std::uint64_t start = p_->result_start.load(std::memory_order_relaxed);
  const std::uint64_t end = written_ + n;
  if (end > start) {
    // The block may straddle the start: with start 10, written_ 4 and n 20, end is 24 and from is
    // 6, so 6 bytes are passed over and the line feeds in the other 14 are counted.
    const std::size_t from = start > written_ ? static_cast<std::size_t>(start - written_) : 0;
    const auto rows = std::count(data + from, data + n, '\n');
    p_->result_rows.fetch_add(static_cast<std::uint64_t>(rows), std::memory_order_relaxed);
  }
  written_ = end;
  return inner_->write(data, n);
}

std::chrono::milliseconds progress_delay() {
  if (const char* env = std::getenv("NATJOIN_PROGRESS_DELAY_MS")) {
    char* end = nullptr;
    long ms = std::strtol(env, &end, 10);
    // An empty value, trailing text or a negative number falls back to the default: "250" gives
    // 250 ms, "250ms" gives 1000.
    if (end != env && *end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(1000);
}

progress_line::progress_line(const run_progress* p, std::FILE* to, std::chrono::milliseconds delay)
    : p_(p), to_(to) {
  thread_ = std::thread([this, delay] { loop(delay); });
}

std::string progress_line::text(const run_progress& p) {
  const std::uint64_t read = p.bytes_read.load(std::memory_order_relaxed);
  const std::uint64_t size = p.input_size.load(std::memory_order_relaxed);
  char buf[96];
  if (p.result_start.load(std::memory_order_relaxed) != std::numeric_limits<std::uint64_t>::max()) {
    std::string line = "natjoin: ";
    line.append(counted(p.result_rows.load(std::memory_order_relaxed), "result row"));
    line.append(" written");
    return line;
  }
  if (size > 0 && read < size) {
    std::snprintf(buf, sizeof buf, "natjoin: reading: %.1f of %.1f MB (%d%%)",
                  static_cast<double>(read) / 1e6, static_cast<double>(size) / 1e6,
                  static_cast<int>(100.0 * static_cast<double>(read) / static_cast<double>(size)));
  } else if (size == 0 && read > 0) {
    std::snprintf(buf, sizeof buf, "natjoin: reading: %.1f MB", static_cast<double>(read) / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "natjoin: read %.1f MB; joining",
                  static_cast<double>(read) / 1e6);
  }
  return buf;
}

void progress_line::loop(std::chrono::milliseconds delay) {
  constexpr std::chrono::milliseconds kRefresh(100);
  std::unique_lock<std::mutex> lock(mu_);
  if (wake_.wait_for(lock, delay, [this] { return stopping_; })) return;
  std::string shown;
  for (;;) {
    std::string now = text(*p_);
    if (redraw_) {
      // With shown empty the comparison below differs, so even an unchanged text is drawn again
      // after print_above() wiped it.
      shown.clear();
      redraw_ = false;
    }
    if (now != shown) {
      // Spaces over what a longer line left.
      std::string line(1, '\r');
      line.append(now);
      if (now.size() < drawn_) line.append(drawn_ - now.size(), ' ');
      std::fputs(line.c_str(), to_);
      std::fflush(to_);
      // The widest width is kept: after texts of 40 and 30 bytes, 10 spaces were added and drawn_
      // stays 40, so blanking covers both.
      drawn_ = std::max(drawn_, now.size());
      shown = std::move(now);
    }
    if (wake_.wait_for(lock, kRefresh, [this] { return stopping_; })) return;
  }
}

void progress_line::clear_locked() {
  stopping_ = true;
  if (drawn_ > 0) {
    std::string blank(1, '\r');
    blank.append(drawn_, ' ');
    blank += '\r';
    std::fputs(blank.c_str(), to_);
    std::fflush(to_);
    // A later call then finds nothing to blank, as when stop() follows clear_for_exit().
    drawn_ = 0;
  }
}

void progress_line::print_above(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (drawn_ > 0) {
    std::string blank(1, '\r');
    blank.append(drawn_, ' ');
    blank += '\r';
    std::fputs(blank.c_str(), to_);
    drawn_ = 0;
    redraw_ = true;
  }
  std::fwrite(text.data(), 1, text.size(), to_);
  std::fflush(to_);
}

void progress_line::stop() {
  {
    // This lock must be released before the join: loop() needs mu_ to return from its wait, so
    // holding it here would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  clear_locked();
}

void progress_line::clear_for_exit() {
  {
    // The thread draws only under the lock: once it is held, no line is
    // half drawn, and none comes after.
    std::lock_guard<std::mutex> lock(mu_);
    clear_locked();
  }
  wake_.notify_all();
}

}  // namespace natjoin
