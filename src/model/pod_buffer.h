// A growable array of trivially copyable elements, kept with malloc and
// realloc. Large blocks grow in place (the allocator remaps them), so growing
// a buffer of hundreds of megabytes never holds the old and the new copy at
// once, as std::vector's allocate-copy-free growth does.
#ifndef NATJOIN_MODEL_POD_BUFFER_H_
#define NATJOIN_MODEL_POD_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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
        capacity_(std::exchange(other.capacity_, 0)) {}
  pod_buffer& operator=(const pod_buffer& other) {
    if (this != &other) assign(other.data_, other.size_);
    return *this;
  }
  pod_buffer& operator=(pod_buffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~pod_buffer() { std::free(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  void clear() { size_ = 0; }
  void reserve(std::size_t n) {
    if (n > capacity_) grow_to(n);
  }
  // Makes room for n elements in one step if memory allows; a hint only, so
  // a failure leaves the buffer as it was.
  void try_reserve(std::size_t n) {
    if (n <= capacity_ || n > SIZE_MAX / sizeof(T)) return;
    void* p = std::realloc(data_, n * sizeof(T));
    if (p == nullptr) return;
    data_ = static_cast<T*>(p);
    capacity_ = n;
    advise_huge_pages();
  }
  // Gives back the room beyond size().
  void shrink_to_fit() {
    if (size_ == capacity_ || size_ == 0) return;
    void* p = std::realloc(data_, size_ * sizeof(T));
    if (p == nullptr) return;
    data_ = static_cast<T*>(p);
    capacity_ = size_;
  }
  void resize(std::size_t n) {
    reserve(n);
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
  void grow_to(std::size_t need) {
    std::size_t cap = capacity_ < 16 ? 16 : capacity_;
    while (cap < need) cap += cap / 2 + 16;
    void* p = std::realloc(data_, cap * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = cap;
    advise_huge_pages();
  }

  // Large buffers are read at random (hash probes, row lookups); with 2 MiB
  // pages their translations stay cached. Measured on the chain workload:
  // see bench/.
  void advise_huge_pages() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    std::size_t bytes = capacity_ * sizeof(T);
    if (bytes < 2 * kHuge) return;
    auto begin = reinterpret_cast<std::uintptr_t>(data_);
    std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_MODEL_POD_BUFFER_H_
