#include "text/output.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

namespace natjoin {

output::output(byte_sink* sink, std::string_view line_end, std::chrono::milliseconds flush_interval)
    : sink_(sink), line_end_(line_end), flush_interval_(flush_interval) {
  const unsigned writers = sink->writers();
  // Each writer at offsets holds a chunk while it writes: as many more may
  // wait, so that none waits for the producer's next.
  if (writers > 1) max_queued_ = kMaxQueued + writers;
  // Room for every chunk the writer may hand back, so that handing one back
  // never allocates.
  free_.reserve(max_queued_);
  cur_ = new_chunk(kChunkSize);
  try {
    if (writers > 1) {
      writer_ = std::thread([this] { store_loop(0); });
    } else {
      writer_ = std::thread([this] { writer_loop(); });
    }
    threaded_ = true;
  } catch (const std::system_error&) {
    // No second thread: the producer writes each chunk itself.
    threaded_ = false;
  }
  if (!threaded_ || writers <= 1) return;
  // A writer that cannot be started leaves the others to write.
  try {
    more_writers_.reserve(writers - 1);
    for (unsigned w = 1; w < writers; ++w) more_writers_.emplace_back([this, w] { store_loop(w); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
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
                        [this] { return (queue_.size() < max_queued_ && !stopping_) || stopped_; });
    if (cap == kChunkSize && !free_.empty()) {
      next.reset(free_.back());
      free_.pop_back();
    }
  }
  if (!next) next.reset(new_chunk(cap));
  next->committed.store(0, std::memory_order_relaxed);
  next->written = 0;
  next->offset = handed_;
  next->taken = false;
  next->done = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) {
      // Nothing will write it any more: drop it.
      if (old->cap == kChunkSize && free_.size() < max_queued_) {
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
      if (c->cap == kChunkSize && free_.size() < max_queued_) {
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

void output::store(chunk* c, std::unique_lock<std::mutex>& lock) {
  c->taken = true;
  const std::size_t end = c->committed.load(std::memory_order_acquire);
  const std::size_t from = c->written;
  const std::uint64_t at = c->offset + from;
  const bool skipped = failed_.load(std::memory_order_relaxed);
  int err = 0;
  std::size_t kept = 0;
  if (end > from && !skipped) {
    lock.unlock();
    try {
      err = sink_->write_at(at, c->buf.data() + from, end - from, &kept);
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
      kept = 0;
    }
    lock.lock();
  }
  c->written = end;
  c->taken = false;
  if (end > from && skipped) gap_at_ = std::min(gap_at_, at);
  if (err != 0) {
    gap_at_ = std::min(gap_at_, at + kept);
    if (err == ENOMEM) out_of_memory_.store(true, std::memory_order_relaxed);
    if (!failed_.load(std::memory_order_relaxed)) {
      error_ = err;
      failed_.store(true, std::memory_order_relaxed);
    }
  }
}

void output::retire_done() {
  while (!queue_.empty() && queue_.front()->done) {
    chunk* c = queue_.front();
    queue_.pop_front();
    if (c->cap == kChunkSize && free_.size() < max_queued_) {
      free_.push_back(c);
    } else {
      delete c;
    }
  }
  wake_producer_.notify_all();
  // The first writer may wait for the queue to empty.
  wake_writer_.notify_all();
}

void output::store_loop(unsigned w) {
  const bool first = w == 0;
  // No byte is written before the sink is ready: its prepare() empties
  // the file.
  if (first) make_sink_ready();
  std::unique_lock<std::mutex> lock(mu_);
  if (first) {
    sink_ready_ = true;
    wake_writer_.notify_all();
  } else {
    wake_writer_.wait(lock, [this] { return sink_ready_; });
  }
  for (;;) {
    chunk* c = nullptr;
    for (chunk* q : queue_) {
      if (!q->taken && !q->done) {
        c = q;
        break;
      }
    }
    if (c != nullptr) {
      store(c, lock);
      c->done = true;
      retire_done();
      continue;
    }
    if (stopping_) {
      if (!first) return;
      if (!queue_.empty()) {
        wake_writer_.wait(lock);
        continue;
      }
      // Every chunk handed over is written: then the lines of the last.
      store(cur_, lock);
      const std::uint64_t end = cur_->offset + cur_->written;
      const std::uint64_t size = std::min(gap_at_, end);
      lock.unlock();
      const bool settled = sink_->settle(size);
      lock.lock();
      if (!settled && !failed_.load(std::memory_order_relaxed)) {
        error_ = sink_->error();
        failed_.store(true, std::memory_order_relaxed);
      }
      stopped_ = true;
      wake_producer_.notify_all();
      return;
    }
    if (!first) {
      wake_writer_.wait(lock);
    } else if (wake_writer_.wait_for(lock, flush_interval_) == std::cv_status::timeout &&
               queue_.empty() && !stopping_) {
      // Nothing handed over for a while: write the lines committed so far.
      store(cur_, lock);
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
      wake_writer_.notify_all();
      writer_.join();
      for (std::thread& w : more_writers_) w.join();
      more_writers_.clear();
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
  wake_writer_.notify_all();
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
