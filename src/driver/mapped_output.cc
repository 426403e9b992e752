#include "driver/mapped_output.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "driver/platform.h"
#include "text/record_ends.h"

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older systems answer EINVAL
#endif

namespace natjoin::platform {

namespace {

// The file grows ahead of the stores by this much at a time: few calls,
// and a reader sees no more NUL bytes past the last line than this.
constexpr std::uint64_t kAhead = std::uint64_t{64} << 20;

// A window of the file's mapping: few mappings, and little address space.
constexpr std::uint64_t kWindow = std::uint64_t{32} << 20;

// Writers for a run of `threads` threads. Page after page joins the
// file's page cache under one lock, so that two writers were slower than
// one; alone, eight wrote fastest, but beside the workers of a run four
// did (bench/output_bench.cc).
unsigned writers_for(unsigned threads) { return threads < 3 ? 1 : std::min(threads, 4u); }

}  // namespace

std::unique_ptr<mapped_output> mapped_output::open_for(int fd, unsigned threads) {
#if defined(__linux__)
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC) return nullptr;
  // The windows take address space that a limit may have given the data.
  if (address_space_limit() != 0) return nullptr;
  const unsigned writers = writers_for(threads);
  if (writers < 2) return nullptr;
  // A file open for writing only cannot be mapped for writing: the same
  // file again, for reading too (not its path, which may name another
  // file by now).
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int rw = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
  if (rw < 0) return nullptr;
  return std::unique_ptr<mapped_output>(new mapped_output(rw, writers));
#else
  (void)fd, (void)threads;
  return nullptr;
#endif
}

mapped_output::~mapped_output() { close(); }

bool mapped_output::close() {
  for (window& w : windows_) {
    if (w.base != nullptr) munmap(w.base, kWindow);
    w = window();
  }
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0 || errno == EINTR;
}

bool mapped_output::extend(std::uint64_t end) {
  std::lock_guard<std::mutex> lock(mu_);
  if (end <= extent_) return true;
  const std::uint64_t ahead = (end + kAhead - 1) / kAhead * kAhead;
  // Where the file-size limit allows no more than the bytes themselves.
  for (std::uint64_t to : {ahead, end}) {
    if (ftruncate(fd_, static_cast<off_t>(to)) == 0) {
      extent_ = to;
      return true;
    }
  }
  return false;
}

char* mapped_output::hold(std::uint64_t at, std::uint64_t end, std::size_t* slot) {
  const std::uint64_t index = at / kWindow;
  if ((end - 1) / kWindow != index) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t free = kWindows;
  for (std::size_t k = 0; k < kWindows; ++k) {
    window& w = windows_[k];
    if (w.index == index) {
      ++w.users;
      *slot = k;
      return w.base + (at - index * kWindow);
    }
    // The earliest window no one uses goes: the output moves forward.
    if (w.users == 0 && (free == kWindows || w.index < windows_[free].index)) free = k;
  }
  if (free == kWindows) return nullptr;
  window& w = windows_[free];
  if (w.base != nullptr) munmap(w.base, kWindow);
  w = window();
  void* m = mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                 static_cast<off_t>(index * kWindow));
  if (m == MAP_FAILED) return nullptr;
  w.index = index;
  w.base = static_cast<char*>(m);
  w.users = 1;
  *slot = free;
  return w.base + (at - index * kWindow);
}

void mapped_output::release(std::size_t slot) {
  std::lock_guard<std::mutex> lock(mu_);
  --windows_[slot].users;
}

bool mapped_output::store(std::uint64_t at, const char* data, std::size_t n) {
#if defined(__linux__)
  if (!populate_.load(std::memory_order_relaxed) || !extend(at + n)) return false;
  std::size_t slot = 0;
  char* to = hold(at, at + n, &slot);
  if (to == nullptr) return false;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(to);
  const auto last = first + n;
  char* from_page = reinterpret_cast<char*>(first / page * page);
  const std::size_t len = static_cast<std::size_t>(last - first / page * page);
  int got;
  while ((got = madvise(from_page, len, MADV_POPULATE_WRITE)) != 0 && errno == EINTR) {
  }
  if (got != 0) {
    if (errno == EINVAL) populate_.store(false, std::memory_order_relaxed);
    release(slot);
    return false;
  }
  std::memcpy(to, data, n);
  // Its pages leave the process's memory; the file keeps them. Those it
  // shares with the pieces beside it go with the window.
  const std::uintptr_t inner = (first + page - 1) / page * page;
  const std::uintptr_t inner_end = last / page * page;
  if (inner_end > inner) {
    madvise(reinterpret_cast<char*>(inner), inner_end - inner, MADV_DONTNEED);
  }
  release(slot);
  return true;
#else
  (void)at, (void)data, (void)n;
  return false;
#endif
}

int mapped_output::write_at(std::uint64_t at, const char* data, std::size_t n, bool quoted,
                            std::size_t* kept) {
  if (store(at, data, n)) {
    *kept = n;
    return 0;
  }
  // No page to be had, no mapping, or no populating: written as a write()
  // would be, failing as it fails.
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = pwrite(fd_, data + done, n - done, static_cast<off_t>(at + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      *kept = last_record_end(std::string_view(data, done), quoted);
      return err;
    }
    done += static_cast<std::size_t>(put);
  }
  *kept = n;
  return 0;
}

bool mapped_output::settle(std::uint64_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return false;
  extent_ = size;
  return true;
}

}  // namespace natjoin::platform
