// Buffered output of whole lines.
//
// Lines are composed in large chunks and handed to a writer thread, which
// writes them to the sink while the producer goes on; at most kMaxQueued
// chunks wait for it, and then the producer waits. The writer first makes
// the sink ready (byte_sink::prepare(), which empties an old output file),
// while the producer fills its first chunks. The sink only ever
// receives whole lines: a line becomes visible to the writer when it is
// committed (end_line / write_line), never before, and each write the sink
// gets starts at a line start and ends at a line end. The writer also
// writes whatever is committed at least every 100 ms, so a person watching
// the file sees it grow, and flush_and_stop() writes everything committed
// so far from any thread (used on the way out of a signal).
//
// When no thread can be started for the writer, the producer writes each
// full chunk itself, and nothing is written at intervals.
#ifndef NATJOIN_TEXT_OUTPUT_H_
#define NATJOIN_TEXT_OUTPUT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/pod_buffer.h"

namespace natjoin {

// Where output bytes go.
class byte_sink {
 public:
  virtual ~byte_sink() = default;
  // Makes the sink ready for its writes: called once, before the first
  // write, on the thread that writes, even when nothing is ever written.
  // A file output opened by this run is emptied here rather than when it
  // is opened: emptying hundreds of megabytes of an earlier output then
  // costs the writer's time, not the reader's. false on a failure (then
  // error() is the errno), and nothing is written.
  virtual bool prepare() { return true; }
  // Writes all n bytes; false on a failure (then error() is the errno).
  virtual bool write(const char* data, std::size_t n) = 0;
  virtual int error() const { return 0; }
  // From any thread, any number of times: the write in progress, and every
  // later one, end at the end of the line being written (every write
  // starts at a line start), returning without waiting any longer for the
  // rest.
  virtual void cut_at_line_end() {}
  // Before the first write: the lines are CSV records, and a line feed
  // inside a quoted field ends none (see text/record_ends.h). Every cut,
  // above and after a failed write, then ends at a record end.
  virtual void records_quoted() {}
  // After the last write: lets go of the output, false when the system
  // reports that what was written may not have reached it (then error() is
  // the errno), as a network file system may only on close.
  virtual bool close() { return true; }
};

// Collects the output in memory (tests, fuzzing).
class string_sink : public byte_sink {
 public:
  bool write(const char* data, std::size_t n) override {
    text.append(data, n);
    return true;
  }
  std::string text;
};

class output {
 public:
  static constexpr std::size_t kChunkSize = 1 << 20;
  static constexpr std::size_t kMaxQueued = 4;

  // line_end is written after every line ("\n", or "\r\n" on Windows).
  explicit output(byte_sink* sink, std::string_view line_end = "\n",
                  std::chrono::milliseconds flush_interval = std::chrono::milliseconds(100));
  ~output();
  output(const output&) = delete;
  output& operator=(const output&) = delete;

  std::string_view line_end() const { return line_end_; }

  // Writes text and a line end as one committed line.
  void write_line(std::string_view text) {
    char* p = reserve(text.size() + line_end_.size());
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    std::memcpy(p + text.size(), line_end_.data(), line_end_.size());
    commit(p + text.size() + line_end_.size());
  }

  // Writes bytes made of whole lines, each with its line end, committing
  // them together.
  void write_lines(const char* data, std::size_t n) {
    if (n == 0) return;
    char* p = reserve(n);
    std::memcpy(p, data, n);
    commit(p + n);
  }

  // Composing a line in place: reserve() returns room for n more bytes of the
  // line being built; end_line(p) appends the line end after p and commits
  // the line; commit_line(p) commits a line that already ends at p.
  char* reserve(std::size_t n) {
    std::size_t used = cur_->committed.load(std::memory_order_relaxed);
    if (cur_->cap - used < n) rotate(n);
    return cur_->buf.data() + cur_->committed.load(std::memory_order_relaxed);
  }
  void end_line(char* end) {
    std::memcpy(end, line_end_.data(), line_end_.size());
    commit(end + line_end_.size());
  }
  void commit_line(char* end) { commit(end); }

  // Writes every committed line and stops the writer; an unfinished line is
  // dropped. Returns false if any write failed. Called once by the producer.
  bool finish();
  // Writes every line committed so far and stops the writer, from any
  // thread; the producer hands over nothing more from then on. When that
  // has not happened after `patience` (a slow or stalled reader), the write
  // in progress is cut at the end of its line, and the writer given `grace`
  // more to finish that line. Returns true when the writer stopped, the
  // sink then ending at a line end.
  bool flush_and_stop(std::chrono::milliseconds patience, std::chrono::milliseconds grace);

  // Bytes of the lines committed so far. Called by the producer only.
  std::uint64_t committed_bytes() const {
    return handed_ + cur_->committed.load(std::memory_order_relaxed);
  }

  // A write failed: nothing more reaches the sink.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  int error() const { return error_; }
  // An allocation of the output's failed (the bad_alloc went on to the
  // producer, or the write failed with ENOMEM).
  bool out_of_memory() const { return out_of_memory_.load(std::memory_order_relaxed); }

 private:
  struct chunk {
    pod_buffer<char> buf;  // its size is the chunk's capacity
    std::size_t cap = 0;
    // Bytes of whole lines; only the producer writes it, and a line is
    // always composed after one reserve() and committed before the next.
    std::atomic<std::size_t> committed{0};
    std::size_t written = 0;  // writer only
  };

  void commit(char* end) {
    std::size_t n = static_cast<std::size_t>(end - cur_->buf.data());
    cur_->committed.store(n, std::memory_order_release);
  }
  void rotate(std::size_t need);
  void rotate_here(std::size_t need);  // without a writer thread
  chunk* new_chunk(std::size_t cap);
  void writer_loop();
  void write_out(chunk* c);
  // Calls the sink's prepare() the first time; a failure fails the output.
  // Called by whoever writes to the sink.
  void make_sink_ready();

  byte_sink* sink_;
  std::string line_end_;
  std::chrono::milliseconds flush_interval_;

  bool threaded_ = false;  // a writer thread runs
  // Without a writer thread: held by whoever writes to the sink (the
  // producer, or a signal's flush_and_stop); guards stopped_ then.
  std::timed_mutex sink_mu_;

  std::mutex mu_;
  std::condition_variable wake_writer_;
  std::condition_variable wake_producer_;
  std::deque<chunk*> queue_;  // full chunks, oldest first
  std::vector<chunk*> free_;  // chunks of kChunkSize ready for reuse
  chunk* cur_ = nullptr;      // the chunk being filled
  std::uint64_t handed_ = 0;  // bytes of the chunks before it (producer only)
  bool prepared_ = false;     // prepare() was called (by whoever writes)
  bool stopping_ = false;
  bool stopped_ = false;  // the writer has written its last bytes
  std::atomic<bool> failed_{false};
  std::atomic<bool> out_of_memory_{false};
  int error_ = 0;
  std::thread writer_;
};

}  // namespace natjoin

#endif  // NATJOIN_TEXT_OUTPUT_H_
