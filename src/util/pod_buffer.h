// A growable array of trivially copyable elements. Small blocks are kept
// with malloc and realloc; large ones, where the system has them, in huge
// pages (util/huge_pages.h). A mapped block grows by moving its pages to a
// larger mapping, never by copying them, so growing a buffer of hundreds of
// megabytes never holds the old and the new copy at once, as std::vector's
// growth does. Allocation failures throw std::bad_alloc, except in the
// hints (try_reserve, shrink_to_fit), which then leave the buffer as it was.
#ifndef NATJOIN_UTIL_POD_BUFFER_H_
#define NATJOIN_UTIL_POD_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "util/huge_pages.h"

namespace natjoin {

template <typename T>
class pod_buffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  pod_buffer() = default;
  pod_buffer(const pod_buffer& other) { assign(other.data_, other.size_); }
  pod_buffer(pod_buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        mapped_(std::exchange(other.mapped_, false)),
        small_(std::exchange(other.small_, false)) {}
  pod_buffer& operator=(const pod_buffer& other) {
    if (this != &other) assign(other.data_, other.size_);
    return *this;
  }
  pod_buffer& operator=(pod_buffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapped_, other.mapped_);
    std::swap(small_, other.small_);
    return *this;
  }
  ~pod_buffer() {
    release(data_, capacity_, mapped_);
    set_small(false);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  // Bytes reserved beyond the elements held, from data() + size() on.
  std::size_t spare_bytes() const { return (capacity_ - size_) * sizeof(T); }

  void clear() { size_ = 0; }
  void reserve(std::size_t n) {
    if (n > capacity_) grow_to(n);
  }
  // Makes room for n elements in one step if memory allows; a hint only, so
  // a failure leaves the buffer as it was.
  void try_reserve(std::size_t n) {
    if (n <= capacity_ || n > kMaxElements) return;
    reallocate(n);
  }
  // Gives back the room beyond size() (a mapped block keeps its last 2 MiB
  // page whole).
  void shrink_to_fit() {
    if (size_ == capacity_ || size_ == 0) return;
    reallocate(size_);
  }
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  // Makes the buffer n elements of zero bytes. A mapped block is mapped
  // afresh, and the system gives its pages zeroed when first touched: none
  // is written here, and a page never touched costs no memory.
  void assign_zeros(std::size_t n) {
    if (n > kMaxElements) throw std::bad_alloc();
    size_ = 0;
    if (!fresh_zeros(n)) {
      resize(n);
      if (n > 0) std::memset(static_cast<void*>(data_), 0, n * sizeof(T));
    }
    size_ = n;
  }
  void push_back(const T& value) {
    if (size_ == capacity_) grow_to(size_ + 1);
    data_[size_++] = value;
  }
  void append(const T* values, std::size_t n) {
    if (n == 0) return;
    reserve(size_ + n);
    std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
  }
  // Makes room for n more elements and returns where they go; the caller
  // then calls commit() with the number actually written.
  T* extend(std::size_t n) {
    reserve(size_ + n);
    return data_ + size_;
  }
  void commit(std::size_t n) { size_ += n; }

 private:
  void assign(const T* values, std::size_t n) {
    size_ = 0;
    append(values, n);
  }
  static constexpr std::size_t kMaxElements = SIZE_MAX / 2 / sizeof(T);

  void grow_to(std::size_t need) {
    if (need > kMaxElements) throw std::bad_alloc();
    std::size_t cap = capacity_ < 16 ? 16 : capacity_;
    while (cap < need) cap += cap / 2 + 16;
    if (cap > kMaxElements) cap = need;
    if (!reallocate(cap)) throw std::bad_alloc();
  }

  // Blocks from kMapFrom bytes are mappings of their own; from kSmallFrom,
  // while a small-block claim is free (see util/huge_pages.h). Mapping only
  // from 1 MiB cost fanout many more faults (guarded by the join
  // benchmarks of bench/join_bench.cc).
  static constexpr std::size_t kMapFrom = std::size_t{1} << 20;
  static constexpr std::size_t kSmallFrom = std::size_t{1} << 18;

  // Whether a block of `bytes` is to be a mapping of its own. A small block
  // needs a claim: kept if the block holds one already, else taken if free.
  bool may_map(std::size_t bytes) {
    if (!huge_pages::available() || bytes < kSmallFrom) return false;
    if (bytes >= kMapFrom || small_) return true;
    if (!huge_pages::claim_small()) return false;
    small_ = true;
    return true;
  }
  // Records whether the block is a small one: takes no claim, but gives
  // back one no longer needed.
  void set_small(bool small) {
    if (small_ && !small) huge_pages::release_small();
    small_ = small_ && small;
  }

  // Replaces the block by a fresh mapping of at least n elements when n
  // elements make a mapped block; false, changing nothing, otherwise.
  bool fresh_zeros(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    const bool was_small = small_;
    if (!may_map(bytes)) return false;
    void* p = huge_pages::map(huge_pages::round_up(bytes));
    if (p == nullptr) {
      if (!was_small) set_small(false);
      throw std::bad_alloc();
    }
    release(data_, capacity_, mapped_);
    set_small(bytes < kMapFrom);
    data_ = static_cast<T*>(p);
    mapped_ = true;
    capacity_ = huge_pages::round_up(bytes) / sizeof(T);
    return true;
  }

  static void release(T* data, std::size_t capacity, bool mapped) {
    if (mapped) {
      huge_pages::unmap(data, huge_pages::round_up(capacity * sizeof(T)));
    } else {
      std::free(data);
    }
  }

  // Makes the capacity at least cap (exactly cap for a malloc block),
  // keeping the first min(size_, cap) elements. False, changing nothing,
  // when memory runs out.
  bool reallocate(std::size_t cap) {
    const std::size_t bytes = cap * sizeof(T);
    const std::size_t keep = (size_ < cap ? size_ : cap) * sizeof(T);
    const bool was_small = small_;
    if (!may_map(bytes)) {
      if (!mapped_) {
        void* p = std::realloc(data_, bytes);
        if (p == nullptr && bytes > 0) return false;
        data_ = static_cast<T*>(p);
      } else {
        void* p = std::malloc(bytes);
        if (p == nullptr) return false;
        std::memcpy(p, data_, keep);
        release(data_, capacity_, true);
        data_ = static_cast<T*>(p);
        mapped_ = false;
        set_small(false);
      }
      capacity_ = cap;
      return true;
    }
    const std::size_t want = huge_pages::round_up(bytes);
    const std::size_t have = mapped_ ? huge_pages::round_up(capacity_ * sizeof(T)) : 0;
    if (mapped_ && want <= have) {
      // Shrinking: the pages past the new end go.
      if (want < have) huge_pages::unmap(reinterpret_cast<char*>(data_) + want, have - want);
    } else {
      void* p = huge_pages::map(want);
      if (p == nullptr) {
        if (!was_small) set_small(false);
        return false;
      }
      if (mapped_) {
        // The old pages move to the front of the new mapping as they are.
        if (!huge_pages::move(data_, have, p)) {
          std::memcpy(p, data_, keep);
          huge_pages::unmap(data_, have);
        }
      } else {
        if (keep > 0) std::memcpy(p, data_, keep);
        std::free(data_);
      }
      data_ = static_cast<T*>(p);
      mapped_ = true;
    }
    set_small(bytes < kMapFrom);
    capacity_ = want / sizeof(T);
    return true;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // data_ is a mapping of its own, not a malloc block
  bool small_ = false;   // and one of less than kMapFrom, holding a claim
};

}  // namespace natjoin

#endif  // NATJOIN_UTIL_POD_BUFFER_H_
