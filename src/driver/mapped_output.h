// Writing a regular output file from several threads at once, each storing
// its bytes at their offsets through a shared mapping of the file. Only on
// tmpfs does it pay: there one write() at a time holds the file's lock
// while the file system finds and zeroes each new page, so one writer is
// the bound of a run that writes much; stores into a mapping fault their
// pages in on every writer's core at once. On a disk's file system one
// write() is faster than faulting the pages of a mapping, and one writer
// stays (as for pipes, terminals and standard output).
//
// The file is made longer than what is written, ahead of the stores (a
// store past a file's end faults), so that while the run writes, the file
// holds NUL bytes past its last whole line and in the places of pieces not
// yet stored; settle() cuts it to exactly the bytes written. The file is
// mapped a window at a time, and each piece's pages are let go of as soon
// as it is stored, so that no more of the output than the pieces in
// progress counts in the process's memory. A mapping or unmapping stops
// every thread's faults while it runs, and a window's pages are let go of
// without it: a mapping per piece made the writers wait for each other.
//
// A store into a file's mapping faults (SIGBUS) when the file system has
// no page to give it (a full tmpfs, a memory limit). So each piece's pages
// are had first with MADV_POPULATE_WRITE, which reports that as an error
// instead, and the piece then goes through pwrite(), which fails as any
// write does (ENOSPC), or succeeds when room was found meanwhile. That
// costs one system call per piece and the faults taken there rather than
// in the copy, which measured as nothing (bench/output_bench.cc); a SIGBUS handler would cost
// nothing until a fault, but it would be a second way of handling signals
// beside the watcher of the termination signals, and would stand between
// every other bus fault and the debuggers and sanitizers that look for
// them. A file truncated by another process between a piece's populating
// and its copy still faults: the lock on the output keeps out only those
// that ask for it.
#ifndef NATJOIN_DRIVER_MAPPED_OUTPUT_H_
#define NATJOIN_DRIVER_MAPPED_OUTPUT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace natjoin::platform {

class mapped_output {
 public:
  // The one place where the way of writing an output file is chosen: for
  // `fd`, a regular file this run opened for writing and empties, on a run
  // of `threads` threads that it may run at once (the run's, at most its
  // cores). nullptr where one writer stays: not on tmpfs, too few threads
  // to spare any, under an address-space limit, or no descriptor that may
  // map the file.
  static std::unique_ptr<mapped_output> open_for(int fd, unsigned threads);
  ~mapped_output();
  mapped_output(const mapped_output&) = delete;
  mapped_output& operator=(const mapped_output&) = delete;

  // The threads that write at once.
  unsigned writers() const { return writers_; }

  // Writes n bytes at `at`, from any number of threads at once; as
  // byte_sink::write_at() (text/output.h), quoted as records_quoted().
  int write_at(std::uint64_t at, const char* data, std::size_t n, bool quoted, std::size_t* kept);

  // The file holds exactly `size` bytes; false with errno set on a failure.
  bool settle(std::uint64_t size);

  // Lets go of the descriptor that maps; false with errno set when its
  // close reports an error. Once.
  bool close();

 private:
  mapped_output(int rw, unsigned writers) : fd_(rw), writers_(writers) {}
  // The file reaches at least `end`; false when it cannot be made so long.
  bool extend(std::uint64_t end);
  // Where the bytes from `at` to `end` are mapped, within one window held
  // for them (*slot; release() when done); nullptr when no window can be
  // had for them.
  char* hold(std::uint64_t at, std::uint64_t end, std::size_t* slot);
  void release(std::size_t slot);
  // Stores the bytes through a mapping; false when their pages could not
  // be had.
  bool store(std::uint64_t at, const char* data, std::size_t n);

  struct window {
    std::uint64_t index = UINT64_MAX;  // of the file's windows; none
    char* base = nullptr;
    unsigned users = 0;
  };
  static constexpr std::size_t kWindows = 4;

  int fd_;  // the file, open for reading and writing, as a mapping needs
  unsigned writers_;
  std::mutex mu_;
  std::uint64_t extent_ = 0;  // guarded by mu_: the file's length
  window windows_[kWindows];  // guarded by mu_
  // false once the system turned populating down: every piece is written.
  std::atomic<bool> populate_{true};
};

}  // namespace natjoin::platform

#endif  // NATJOIN_DRIVER_MAPPED_OUTPUT_H_
