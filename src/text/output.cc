#include "text/output.h"

#include <algorithm>

namespace natjoin {

output::output(byte_sink* sink, std::string_view line_end,
               std::chrono::milliseconds flush_interval)
    : sink_(sink), line_end_(line_end), flush_interval_(flush_interval) {
  cur_ = new_chunk(kChunkSize);
  writer_ = std::thread([this] { writer_loop(); });
}

output::~output() {
  finish();
  for (chunk* c : queue_) delete c;
  for (chunk* c : free_) delete c;
  delete cur_;
}

output::chunk* output::new_chunk(std::size_t cap) {
  auto* c = new chunk;
  c->buf.resize(cap);
  c->cap = cap;
  return c;
}

void output::rotate(std::size_t need) {
  // The current chunk, which holds whole lines only, goes to the writer and
  // the next line starts a fresh chunk, large enough for it. A chunk's
  // buffer never moves while the writer may read it.
  chunk* old = cur_;
  handed_ += old->committed.load(std::memory_order_relaxed);
  std::size_t cap = std::max(kChunkSize, need);
  chunk* next = nullptr;
  {
    std::unique_lock<std::mutex> lock(mu_);
    wake_producer_.wait(lock, [this] { return queue_.size() < kMaxQueued || stopped_; });
    if (cap == kChunkSize && !free_.empty()) {
      next = free_.back();
      free_.pop_back();
    }
  }
  if (next == nullptr) next = new_chunk(cap);
  next->committed.store(0, std::memory_order_relaxed);
  next->written = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) {
      // Nothing will write it any more: drop it.
      if (old->cap == kChunkSize) {
        free_.push_back(old);
      } else {
        delete old;
      }
    } else {
      queue_.push_back(old);
    }
    cur_ = next;
  }
  wake_writer_.notify_one();
}

void output::write_out(chunk* c) {
  std::size_t end = c->committed.load(std::memory_order_acquire);
  if (end <= c->written) return;
  if (!failed_.load(std::memory_order_relaxed)) {
    if (!sink_->write(c->buf.data() + c->written, end - c->written)) {
      error_ = sink_->error();
      failed_.store(true, std::memory_order_relaxed);
    }
  }
  c->written = end;
}

void output::writer_loop() {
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
    if (wake_writer_.wait_for(lock, flush_interval_) == std::cv_status::timeout &&
        queue_.empty() && !stopping_) {
      // Nothing handed over for a while: write the lines committed so far.
      c = cur_;
      lock.unlock();
      write_out(c);
      lock.lock();
    }
  }
}

bool output::finish() {
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_writer_.notify_one();
    writer_.join();
  }
  return !failed();
}

bool output::flush_and_stop(std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  wake_writer_.notify_one();
  return wake_producer_.wait_for(lock, patience, [this] { return stopped_; });
}

}  // namespace natjoin
