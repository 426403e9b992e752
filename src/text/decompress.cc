#include "text/decompress.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "util/check.h"

namespace natjoin {

namespace {

// Blocks of decoded bytes in flight, and their size: four of 1 MiB keep
// the reader fed (bench/RESULTS.md) and hold little.
constexpr std::size_t kBlocks = 4;
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
// The compressed bytes read from the input at once.
constexpr std::size_t kInputBytes = std::size_t{256} << 10;

// Decoding failures have error numbers of their own, below zero, where no
// system error number is: one per format and kind.
enum class failure { corrupt = 0, truncated = 1, no_decoder = 2 };
constexpr int kErrorBase = -100;

int error_number(compression c, failure f) {
  return kErrorBase - (static_cast<int>(c) * 4 + static_cast<int>(f));
}

// Reads up to n bytes from the start of a positional source; the count, or
// -1 on a failure.
long peek_at_start(byte_source& src, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const long r = src.read_at(got, buf + got, n - got);
    // A failure past the first bytes leaves those to tell the format by,
    // and to the reading to meet again.
    if (r < 0) return got > 0 ? static_cast<long>(got) : -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long>(got);
}

class decoding_source : public byte_source {
 public:
  // `known`: the input's format, when already told from its bytes (read in
  // place, so the input is still at its start); none: tell it from the
  // first bytes read.
  decoding_source(std::unique_ptr<byte_source> raw, compression known, bool told)
      : raw_(std::move(raw)), format_(known), told_(told) {}

  ~decoding_source() override {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
      }
      free_slot_.notify_all();
      thread_.join();
    }
  }

  long read(char* buf, std::size_t n) override {
    if (!told_ && !tell()) return -1;
    if (format_ == compression::none) return read_plain(buf, n);
    return read_decoded(buf, n);
  }

  int error() const override { return error_; }

  std::size_t size_hint() const override {
    return told_ && format_ == compression::none ? raw_->size_hint() : 0;
  }

 private:
  struct slot {
    unsigned char* data = nullptr;
    std::size_t size = 0;
  };

  // Reads the first bytes and tells the format from them; false when the
  // read fails.
  bool tell() {
    told_ = true;
    head_.resize(kSignatureBytes);
    std::size_t got = 0;
    while (got < head_.size()) {
      const long r = raw_->read(head_.data() + got, head_.size() - got);
      if (r < 0) {
        if (got == 0) {
          error_ = raw_->error();
          head_.clear();
          return false;
        }
        // The bytes read come first, then the failure.
        pending_error_ = raw_->error();
        break;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
      if (!may_start_signature(std::string_view(head_.data(), got))) break;
    }
    head_.resize(got);
    format_ = detect_compression(head_);
    return true;
  }

  // The bytes as they stand: those read to tell the format, then the rest.
  long read_plain(char* buf, std::size_t n) {
    if (head_pos_ < head_.size()) {
      const std::size_t k = std::min(n, head_.size() - head_pos_);
      std::memcpy(buf, head_.data() + head_pos_, k);
      head_pos_ += k;
      return static_cast<long>(k);
    }
    if (pending_error_ != 0) {
      error_ = pending_error_;
      return -1;
    }
    const long r = raw_->read(buf, n);
    if (r < 0) error_ = raw_->error();
    return r;
  }

  long read_decoded(char* buf, std::size_t n) {
    if (!started_ && !start()) return -1;
    if (current_ == nullptr) {
      if (!next_block()) {
        error_ = failed_;
        return failed_ != 0 ? -1 : 0;
      }
    }
    const std::size_t k = std::min(n, current_->size - current_pos_);
    std::memcpy(buf, current_->data + current_pos_, k);
    current_pos_ += k;
    if (current_pos_ == current_->size) release_block();
    return static_cast<long>(k);
  }

  // Readies the decoder, the buffers and, when one can be had, the thread.
  bool start() {
    started_ = true;
    bool no_memory = false;
    codec_ = make_codec(format_, &no_memory);
    if (codec_ == nullptr) {
      error_ = no_memory ? ENOMEM : error_number(format_, failure::no_decoder);
      return false;
    }
    input_.reset(new (std::nothrow) unsigned char[kInputBytes]);
    blocks_.reset(new (std::nothrow) unsigned char[kBlocks * kBlockBytes]);
    if (input_ == nullptr || blocks_ == nullptr) {
      error_ = ENOMEM;
      return false;
    }
    for (std::size_t i = 0; i < kBlocks; ++i) slots_[i].data = blocks_.get() + i * kBlockBytes;
    // The bytes read to tell the format come first.
    std::memcpy(input_.get(), head_.data(), head_.size());
    in_ = input_.get();
    in_end_ = in_ + head_.size();
    try {
      thread_ = std::thread([this] { decode_ahead(); });
    } catch (const std::system_error&) {
      // No thread: the reader decodes each block itself when it needs it.
    }
    return true;
  }

  // The decoding thread: fills the free blocks, in turn, until the input
  // ends or fails or the source is destroyed.
  void decode_ahead() {
    for (std::uint64_t next = 0;; ++next) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        free_slot_.wait(lock, [&] { return stop_ || next - released_ < kBlocks; });
        if (stop_) return;
      }
      slot& s = slots_[next % kBlocks];
      const bool more = fill(&s);
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (s.size > 0) ++filled_;
        if (!more) ended_ = true;
      }
      full_slot_.notify_one();
      if (!more) return;
    }
  }

  // Makes the oldest filled block current; false when none is left.
  bool next_block() {
    if (!thread_.joinable()) {
      // Decoding on the reader's own thread, one block at a time.
      if (ended_) return false;
      slot& s = slots_[filled_ % kBlocks];
      ended_ = !fill(&s);
      if (s.size == 0) return false;
      ++filled_;
    } else {
      std::unique_lock<std::mutex> lock(mu_);
      full_slot_.wait(lock, [&] { return filled_ > released_ || ended_; });
      if (filled_ == released_) return false;
    }
    current_ = &slots_[released_ % kBlocks];
    current_pos_ = 0;
    return true;
  }

  void release_block() {
    current_ = nullptr;
    if (!thread_.joinable()) {
      ++released_;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++released_;
    }
    free_slot_.notify_one();
  }

  // Decodes into s until it is full or the input ends or fails; false when
  // nothing follows s (then failed_ tells whether the input failed).
  bool fill(slot* s) {
    unsigned char* out = s->data;
    unsigned char* const out_end = s->data + kBlockBytes;
    bool more = true;
    bool starved = false;  // the decoder wants more input than it holds
    while (out < out_end) {
      if ((in_ == in_end_ || starved) && !eof_ && pending_error_ != 0) {
        failed_ = pending_error_;
        more = false;
        break;
      }
      if ((in_ == in_end_ || starved) && !eof_) {
        // What is left moves to the front, and more is read behind it.
        const std::size_t left = static_cast<std::size_t>(in_end_ - in_);
        if (left == kInputBytes) {
          // No header is that long: the bytes are not the format's.
          failed_ = error_number(format_, failure::corrupt);
          more = false;
          break;
        }
        if (left > 0) std::memmove(input_.get(), in_, left);
        const long r = raw_->read(reinterpret_cast<char*>(input_.get()) + left, kInputBytes - left);
        if (r < 0) {
          failed_ = raw_->error();
          more = false;
          break;
        }
        if (r == 0) eof_ = true;
        in_ = input_.get();
        in_end_ = in_ + left + r;
        starved = false;
        continue;
      }
      if (member_done_) {
        if (in_ == in_end_) {  // and the input has ended
          more = false;
          break;
        }
        if (!codec_->restart()) {
          failed_ = ENOMEM;
          more = false;
          break;
        }
        member_done_ = false;
      }
      const unsigned char* const in_before = in_;
      unsigned char* const out_before = out;
      codec::result r = codec_->run(&in_, in_end_, &out, out_end, eof_);
      if (r == codec::result::member_end) {
        member_done_ = true;
        continue;
      }
      if (r == codec::result::more) {
        // A decoder that moves neither input nor output wants more input
        // at once than it was given (a header cut by a read).
        starved = in_ == in_before && out == out_before;
        if (!starved || !eof_) continue;
        r = codec::result::truncated;
      }
      failed_ = r == codec::result::no_memory   ? ENOMEM
                : r == codec::result::truncated ? error_number(format_, failure::truncated)
                                                : error_number(format_, failure::corrupt);
      more = false;
      break;
    }
    s->size = static_cast<std::size_t>(out - s->data);
    return more;
  }

  std::unique_ptr<byte_source> raw_;
  compression format_;
  bool told_;
  std::string head_;  // the bytes read to tell the format
  std::size_t head_pos_ = 0;
  int pending_error_ = 0;  // a read of the first bytes failed after some
  int error_ = 0;

  // The reader's side.
  bool started_ = false;
  slot* current_ = nullptr;
  std::size_t current_pos_ = 0;

  // The decoder's side: its input, what it has read of it, and the
  // decoder, used by the decoding thread only (or by the reader when
  // there is none).
  std::unique_ptr<codec> codec_;
  std::unique_ptr<unsigned char[]> input_;
  const unsigned char* in_ = nullptr;
  const unsigned char* in_end_ = nullptr;
  bool eof_ = false;
  bool member_done_ = false;
  int failed_ = 0;  // read by the reader after ended_

  // The blocks: slot i % kBlocks holds the i-th block; filled_ blocks are
  // decoded and released_ of them read, under mu_.
  std::unique_ptr<unsigned char[]> blocks_;
  slot slots_[kBlocks];
  std::mutex mu_;
  std::condition_variable free_slot_;
  std::condition_variable full_slot_;
  std::uint64_t filled_ = 0;
  std::uint64_t released_ = 0;
  bool ended_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<byte_source> decoded_input(std::unique_ptr<byte_source> raw) {
  NJ_CHECK(raw != nullptr);
  if (raw->positional()) {
    char head[kSignatureBytes];
    const long got = peek_at_start(*raw, head, sizeof head);
    if (got >= 0) {
      const compression c =
          detect_compression(std::string_view(head, static_cast<std::size_t>(got)));
      if (c == compression::none) return raw;
      return std::make_unique<decoding_source>(std::move(raw), c, true);
    }
  }
  return std::make_unique<decoding_source>(std::move(raw), compression::none, false);
}

std::string decode_error_text(int err) {
  if (err > kErrorBase) return {};
  const int code = kErrorBase - err;
  const int format = code / 4;
  if (format < static_cast<int>(compression::gzip) ||
      format > static_cast<int>(compression::zstd)) {
    return {};
  }
  const std::string name = compression_name(static_cast<compression>(format));
  switch (static_cast<failure>(code % 4)) {
    case failure::corrupt:
      return "corrupt " + name + " data";
    case failure::truncated:
      return "truncated " + name + " data";
    case failure::no_decoder: {
      const std::string why = missing_decoder_reason(static_cast<compression>(format));
      return "this natjoin has no " + name + " decoder" + (why.empty() ? "" : " (" + why + ")");
    }
  }
  return {};
}

}  // namespace natjoin
