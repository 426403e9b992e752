#include "text/output.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

namespace natjoin {

output::output(byte_sink* sink, std::string_view line_end, std::chrono::milliseconds flush_interval)
    : sink_(sink), line_end_(line_end), flush_interval_(flush_interval) {
  // Room for every chunk the writer may hand back, so that handing one back
  // never allocates.
  free_.reserve(kMaxQueued);
  cur_ = new_chunk(kChunkSize);
  try {
    writer_ = std::thread([this] { writer_loop(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    // No second thread: the producer writes each chunk itself.
    threaded_ = false;
  }
}

output::~output() {
  finish();
  for (chunk* c : queue_) delete c;
  for (chunk* c : free_) delete c;
  delete cur_;
}

output::chunk* output::new_chunk(std::size_t cap) {
  try {
    auto c = std::make_unique<chunk>();
    c->buf.resize(cap);
    c->cap = cap;
    return c.release();
  } catch (const std::bad_alloc&) {
    out_of_memory_.store(true, std::memory_order_relaxed);
    throw;
  }
}

void output::rotate(std::size_t need) {
  if (!threaded_) {
    rotate_here(need);
    return;
  }
  // The current chunk, which holds whole lines only, goes to the writer and
  // the next line starts a fresh chunk, large enough for it. A chunk's
  // buffer never moves while the writer may read it.
  chunk* old = cur_;
  handed_ += old->committed.load(std::memory_order_relaxed);
  std::size_t cap = std::max(kChunkSize, need);
  std::unique_ptr<chunk> next;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Once stopping, the producer hands over nothing more until the writer
    // has stopped: what goes out after a signal is what was committed when
    // it came.
    wake_producer_.wait(lock,
                        [this] { return (queue_.size() < kMaxQueued && !stopping_) || stopped_; });
    if (cap == kChunkSize && !free_.empty()) {
      next.reset(free_.back());
      free_.pop_back();
    }
  }
  if (!next) next.reset(new_chunk(cap));
  next->committed.store(0, std::memory_order_relaxed);
  next->written = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) {
      // Nothing will write it any more: drop it.
      if (old->cap == kChunkSize && free_.size() < kMaxQueued) {
        free_.push_back(old);
      } else {
        delete old;
      }
    } else {
      try {
        queue_.push_back(old);
      } catch (const std::bad_alloc&) {
        out_of_memory_.store(true, std::memory_order_relaxed);
        throw;  // old stays the current chunk, next goes
      }
    }
    cur_ = next.release();
  }
  wake_writer_.notify_one();
}

void output::rotate_here(std::size_t need) {
  std::lock_guard<std::timed_mutex> lock(sink_mu_);
  if (!stopped_) write_out(cur_);
  if (cur_->cap < need) {
    chunk* next = new_chunk(need);
    delete cur_;
    cur_ = next;
  }
  cur_->committed.store(0, std::memory_order_relaxed);
  cur_->written = 0;
}

void output::make_sink_ready() {
  if (!prepared_) {
    prepared_ = true;
    bool ok = false;
    try {
      ok = sink_->prepare();
      if (!ok) error_ = sink_->error();
    } catch (const std::bad_alloc&) {
      out_of_memory_.store(true, std::memory_order_relaxed);
      error_ = ENOMEM;
    }
    if (!ok) failed_.store(true, std::memory_order_relaxed);
  }
}

void output::write_out(chunk* c) {
  make_sink_ready();
  std::size_t end = c->committed.load(std::memory_order_acquire);
  if (end <= c->written) return;
  if (!failed_.load(std::memory_order_relaxed)) {
    bool ok = false;
    try {
      ok = sink_->write(c->buf.data() + c->written, end - c->written);
      if (!ok) error_ = sink_->error();
    } catch (const std::bad_alloc&) {
      // Only a sink of the tests allocates.
      out_of_memory_.store(true, std::memory_order_relaxed);
      error_ = ENOMEM;
    }
    if (!ok) failed_.store(true, std::memory_order_relaxed);
  }
  c->written = end;
}

void output::writer_loop() {
  // At once, while the producer's first chunks fill.
  make_sink_ready();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      chunk* c = queue_.front();
      lock.unlock();
      write_out(c);
      lock.lock();
      queue_.pop_front();
      if (c->cap == kChunkSize && free_.size() < kMaxQueued) {
        free_.push_back(c);
      } else {
        delete c;
      }
      wake_producer_.notify_all();
      continue;
    }
    chunk* c = cur_;
    if (stopping_) {
      lock.unlock();
      write_out(c);
      lock.lock();
      stopped_ = true;
      wake_producer_.notify_all();
      return;
    }
    if (wake_writer_.wait_for(lock, flush_interval_) == std::cv_status::timeout && queue_.empty() &&
        !stopping_) {
      // Nothing handed over for a while: write the lines committed so far.
      c = cur_;
      lock.unlock();
      write_out(c);
      lock.lock();
    }
  }
}

bool output::finish() {
  if (threaded_) {
    if (writer_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
      }
      wake_writer_.notify_one();
      writer_.join();
    }
  } else {
    std::lock_guard<std::timed_mutex> lock(sink_mu_);
    if (!stopped_) write_out(cur_);
    stopped_ = true;
  }
  return !failed();
}

bool output::flush_and_stop(std::chrono::milliseconds patience, std::chrono::milliseconds grace) {
  using clock = std::chrono::steady_clock;
  // How often a write that waits for the reader is interrupted again, in
  // case the last interruption came just before it began.
  constexpr std::chrono::milliseconds kRetry(5);
  if (!threaded_) {
    std::unique_lock<std::timed_mutex> lock(sink_mu_, std::defer_lock);
    if (!lock.try_lock_for(patience)) {
      // The producer is inside a write the reader does not take.
      const auto deadline = clock::now() + grace;
      do {
        sink_->cut_at_line_end();
      } while (!lock.try_lock_for(kRetry) && clock::now() < deadline);
      if (!lock.owns_lock()) return false;
    }
    if (!stopped_) write_out(cur_);
    stopped_ = true;
    return true;
  }
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  wake_writer_.notify_one();
  if (wake_producer_.wait_for(lock, patience, [this] { return stopped_; })) return true;
  // The reader takes the lines slowly or not at all: the line being written
  // is finished and nothing follows it.
  const auto deadline = clock::now() + grace;
  while (!stopped_ && clock::now() < deadline) {
    sink_->cut_at_line_end();
    wake_producer_.wait_for(lock, kRetry, [this] { return stopped_; });
  }
  return stopped_;
}

}  // namespace natjoin
