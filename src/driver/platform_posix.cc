#include <errno.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "driver/platform.h"
#include "text/record_ends.h"

namespace natjoin::platform {

namespace {

class fd_source : public byte_source {
 public:
  // base: where the input starts in a regular file, for read_at(); -1 for
  // a file that cannot be read at offsets.
  fd_source(int fd, std::size_t size, bool owned = true, off_t base = -1)
      : fd_(fd), size_(size), owned_(owned), base_(base) {}
  ~fd_source() override {
    if (owned_) ::close(fd_);
  }
  long read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<long>(got);
      if (errno == EINTR) continue;
      error_ = errno;
      return -1;
    }
  }
  int error() const override { return error_; }
  std::size_t size_hint() const override { return size_; }
  bool positional() const override { return base_ >= 0; }
  long read_at(std::uint64_t offset, char* buf, std::size_t n) override {
    if (base_ < 0 || offset > static_cast<std::uint64_t>(kMaxOffset - base_)) return -1;
    for (;;) {
      ssize_t got = ::pread(fd_, buf, n, base_ + static_cast<off_t>(offset));
      if (got >= 0) return static_cast<long>(got);
      if (errno != EINTR) return -1;
    }
  }

 private:
  static constexpr off_t kMaxOffset = std::numeric_limits<off_t>::max();
  int fd_;
  std::size_t size_;
  bool owned_;
  off_t base_;
  int error_ = 0;
};

// Sent to the thread writing the output to interrupt a write that waits
// for a slow reader. Ignored by default, so one from elsewhere changes
// nothing but a retried system call.
constexpr int kInterruptSignal = SIGURG;

void on_interrupt(int) {}

class fd_sink : public byte_sink {
 public:
  // `regular`: a regular file, which a failed write cuts back to its last
  // record end. `base`: where this run's bytes start in it. `to_empty`:
  // a file this run empties (in prepare()) rather than adds to. `owned`:
  // the descriptor is closed with the sink (not so for standard output,
  // whose lock is let go instead).
  fd_sink(int fd, bool regular, bool owned, bool to_empty, off_t base = 0)
      : fd_(fd), regular_(regular), owned_(owned), to_empty_(to_empty), base_(base) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a write in progress returns
    sigaction(kInterruptSignal, &sa, nullptr);
  }
  ~fd_sink() override {
    // A run that ends before its output was ready still leaves the file
    // empty, as if it had been emptied when opened.
    if (to_empty_) empty();
    let_go();
  }

  bool prepare() override {
    if (!to_empty_) return true;
    if (empty()) return true;
    error_ = errno;
    return false;
  }

  void records_quoted() override { quoted_ = true; }

  // Every call starts at a record start: the output hands over whole lines.
  bool write(const char* data, std::size_t n) override {
    const char* const start = data;
    const char* end = data + n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      writer_ = pthread_self();
      writing_ = true;
    }
    bool ok = true;
    bool cut = false;
    while (data < end) {
      if (!cut && cut_.load(std::memory_order_acquire)) {
        // Only the rest of the record in progress, if any.
        cut = true;
        const std::string_view bytes(start, n);
        const std::size_t stop =
            next_record_end(bytes, static_cast<std::size_t>(data - start), quoted_);
        if (stop != std::string_view::npos) end = start + stop;
        if (data >= end) break;
      }
      ssize_t put = ::write(fd_, data, static_cast<std::size_t>(end - data));
      if (put < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        ok = false;
        break;
      }
      data += put;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      writing_ = false;
    }
    if (!ok && regular_) {
      // A full disk or a quota took part of a record: the file goes back to
      // its last record end. Nothing is written after a failure.
      cut_back(size_ + last_record_end({start, static_cast<std::size_t>(data - start)}, quoted_));
    } else {
      size_ += static_cast<std::size_t>(data - start);
    }
    return ok;
  }
  int error() const override { return error_; }

  void cut_at_line_end() override {
    cut_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(mu_);
    if (writing_) pthread_kill(writer_, kInterruptSignal);
  }

  bool close() override {
    if (to_empty_ && !empty()) {
      error_ = errno;
      return false;
    }
    // A network file system may tell of a write that failed only when a
    // descriptor of the file closes; closing a copy of it first leaves
    // this one to cut the file back with. What was written ends at a
    // record end: a file the system may have written only partly keeps
    // no more than that.
    bool ok = close_checked(dup(fd_));
    if (!ok && regular_) cut_back(size_);
    if (!let_go() && ok) {
      error_ = errno;
      ok = false;
    }
    return ok;
  }

 private:
  bool empty() {
    to_empty_ = false;
    return ftruncate(fd_, 0) == 0;
  }

  // Closes fd; false when the close reports an error (EINTR does not:
  // the descriptor is closed then, and nothing was lost).
  bool close_checked(int fd) {
    if (fd < 0) {
      error_ = errno;
      return false;
    }
    if (::close(fd) == 0 || errno == EINTR) return true;
    error_ = errno;
    return false;
  }

  // Cuts the file to this run's first `keep` bytes, and puts the place
  // written next at their end (standard output is written on by others
  // after this run).
  void cut_back(std::size_t keep) {
    if (ftruncate(fd_, base_ + static_cast<off_t>(keep)) == 0) size_ = keep;
    lseek(fd_, base_ + static_cast<off_t>(size_), SEEK_SET);
  }

  // Closes the descriptor this run opened, or lets go of the lock on
  // standard output; once. False with errno set when the close fails.
  bool let_go() {
    if (gone_) return true;
    gone_ = true;
    if (owned_) return ::close(fd_) == 0 || errno == EINTR;
    if (regular_) flock(fd_, LOCK_UN);
    return true;
  }

  int fd_;
  bool regular_;
  bool owned_;
  bool to_empty_;  // a regular file not emptied yet
  off_t base_;
  bool quoted_ = false;  // records may hold quoted line feeds
  bool gone_ = false;    // closed, or its lock let go
  int error_ = 0;
  std::size_t size_ = 0;  // bytes written
  std::atomic<bool> cut_{false};
  std::mutex mu_;
  pthread_t writer_{};    // guarded by mu_; the thread in write() while writing_
  bool writing_ = false;  // guarded by mu_
};

// Locks a regular output file for the run, without waiting: false, with
// *reason set, when another process holds its lock. A file system without
// locks (some network ones) is written unlocked.
bool lock_output(int fd, std::string* reason) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;
    *reason = "locked by another process";
    return false;
  }
  return true;
}

// Every signal whose default action ends the process and that a process may
// catch, but those that tell of a fault of the process itself (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT): after such a fault no
// buffer can be trusted, and blocking them would hide the fault from a
// debugger or a sanitizer. The real-time signals follow (see
// termination_signals()).
const int kTerminationSignals[] = {
    SIGHUP,
    SIGINT,
    SIGQUIT,
    SIGPIPE,
    SIGALRM,
    SIGTERM,
    SIGUSR1,
    SIGUSR2,
    SIGXCPU,
    SIGXFSZ,
    SIGPROF,
    SIGVTALRM,
#if defined(__linux__)
    // Elsewhere SIGIO is ignored by default, and the other two do not exist.
    SIGIO,
    SIGPWR,
    SIGSTKFLT,
#endif
};

std::mutex g_termination_mu;
std::function<void()> g_flush;  // guarded by g_termination_mu
bool g_watching = false;        // guarded by g_termination_mu

std::mutex g_terminal_mu;
bool g_terminal_saved = false;  // guarded by g_terminal_mu
termios g_terminal;             // guarded by g_terminal_mu

void restore_terminal() {
  std::lock_guard<std::mutex> lock(g_terminal_mu);
  if (g_terminal_saved) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal);
    g_terminal_saved = false;
  }
}

[[noreturn]] void die_of(int sig) {
  restore_terminal();
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void watch(sigset_t set) {
  int sig = 0;
  for (;;) {
    siginfo_t info;
    sig = sigwaitinfo(&set, &info);
    if (sig < 0) continue;
    // A write past the file-size limit sends the writer's own process
    // SIGXFSZ as well as failing: the failed write is what ends the run.
    if (sig == SIGXFSZ && info.si_code == SI_USER && info.si_pid == getpid()) continue;
    break;
  }
  {
    // Held until the process ends, so that nobody replaces or destroys what
    // the flush writes from.
    g_termination_mu.lock();
    if (g_flush) g_flush();
  }
  die_of(sig);
}

bool is_one_of(const struct stat& st, const std::vector<file_identity>& files) {
  for (const file_identity& f : files) {
    if (f.known && static_cast<std::uint64_t>(st.st_dev) == f.device &&
        static_cast<std::uint64_t>(st.st_ino) == f.inode) {
      return true;
    }
  }
  return false;
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: fd itself, as the lower ones are open.
    int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
  }
  signal(SIGXFSZ, SIG_IGN);
#if defined(__GLIBC__)
  // Each thread that allocates would otherwise get a malloc arena of its
  // own, 64 MiB of address space each (and 128 MiB for a moment while one
  // is made): with a worker per core that alone can pass an address-space
  // limit that the run's data fits in. The workers allocate rarely (their
  // buffers once, a part's scratch once per index), so two shared arenas
  // cost no time; under a limit one, the main arena, which grows by what
  // is used, costs a few percent (bench/RESULTS.md).
  struct rlimit as;
  const bool limited = getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
  mallopt(M_ARENA_MAX, limited ? 1 : 2);
#endif
}

std::string_view line_end() { return "\n"; }

std::string error_text(int err) { return std::strerror(err); }

std::unique_ptr<byte_source> open_input(const std::string& path, file_identity* id,
                                        std::string* reason) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = error_text(errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *reason = error_text(errno);
    ::close(fd);
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    *reason = error_text(EISDIR);
    ::close(fd);
    return nullptr;
  }
  id->known = true;
  id->device = static_cast<std::uint64_t>(st.st_dev);
  id->inode = static_cast<std::uint64_t>(st.st_ino);
  const bool regular = S_ISREG(st.st_mode);
  id->regular = regular;
  std::size_t size = regular ? static_cast<std::size_t>(st.st_size) : 0;
  return std::make_unique<fd_source>(fd, size, true, regular ? 0 : -1);
}

std::unique_ptr<byte_sink> open_output(const std::string& path, const file_identity& input,
                                       bool* same_file, std::string* reason) {
  return open_output(path, std::vector<file_identity>{input}, same_file, reason);
}

std::unique_ptr<byte_sink> open_output(const std::string& path,
                                       const std::vector<file_identity>& inputs, bool* same_file,
                                       std::string* reason) {
  *same_file = false;
  // Opened without truncation first: the file is emptied only once it is
  // known not to be an input.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    *reason = error_text(errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *reason = error_text(errno);
    ::close(fd);
    return nullptr;
  }
  if (is_one_of(st, inputs)) {
    *same_file = true;
    ::close(fd);
    return nullptr;
  }
  const bool regular = S_ISREG(st.st_mode);
  // Locked before it is emptied: a second run that finds the lock leaves
  // the first one's output as it is. The lock goes with the descriptor.
  if (regular && !lock_output(fd, reason)) {
    ::close(fd);
    return nullptr;
  }
  // Emptied by the sink's prepare(), on the thread that writes it.
  return std::make_unique<fd_sink>(fd, regular, true, regular);
}

std::unique_ptr<byte_source> open_standard_input(file_identity* id, std::string* reason) {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) {
    *reason = error_text(errno);
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    *reason = error_text(EISDIR);
    return nullptr;
  }
  id->known = true;
  id->device = static_cast<std::uint64_t>(st.st_dev);
  id->inode = static_cast<std::uint64_t>(st.st_ino);
  id->regular = S_ISREG(st.st_mode);
  // Standard input may have been read from already: what is left of it.
  std::size_t size = 0;
  off_t base = -1;
  if (S_ISREG(st.st_mode)) {
    off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) size = static_cast<std::size_t>(st.st_size - at);
    base = at;
  }
  return std::make_unique<fd_source>(STDIN_FILENO, size, false, base);
}

std::unique_ptr<byte_sink> open_standard_output(const std::vector<file_identity>& inputs,
                                                bool* same_file, std::string* reason) {
  *same_file = false;
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) {
    *reason = error_text(errno);
    return nullptr;
  }
  // A pipe or a terminal may be standard input and output at once without
  // being one file.
  if (S_ISREG(st.st_mode) && is_one_of(st, inputs)) {
    *same_file = true;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) return std::make_unique<fd_sink>(STDOUT_FILENO, false, false, false);
  // A regular file is the output file, locked as one, but not emptied: a
  // shell's `>` has done that, and `>>` means to add to it. This run's
  // bytes start where the descriptor writes, its end when it appends.
  if (!lock_output(STDOUT_FILENO, reason)) return nullptr;
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  off_t base =
      flags >= 0 && (flags & O_APPEND) != 0 ? st.st_size : lseek(STDOUT_FILENO, 0, SEEK_CUR);
  if (base < 0) base = st.st_size;
  return std::make_unique<fd_sink>(STDOUT_FILENO, true, false, false, base);
}

std::vector<int> termination_signals() {
  std::vector<int> all(std::begin(kTerminationSignals), std::end(kTerminationSignals));
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) all.push_back(sig);
#endif
  return all;
}

void on_termination(std::function<void()> flush) {
  std::lock_guard<std::mutex> lock(g_termination_mu);
  g_flush = std::move(flush);
  if (g_watching) return;
  g_watching = true;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : termination_signals()) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread(watch, set).detach();
  } catch (const std::exception&) {
    // No thread to take them (the system's limit, or no memory for the
    // thread's state): the signals end the process at once, as they do by
    // default.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

bool is_broken_pipe(int err) { return err == EPIPE; }

void die_of_broken_pipe() {
  std::lock_guard<std::mutex> lock(g_termination_mu);
  die_of(SIGPIPE);
}

void wait_for_key_press() {
  if (!isatty(STDIN_FILENO)) return;
  std::fputs("Press any key to continue . . . ", stdout);
  std::fflush(stdout);
  termios saved;
  bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (raw) {
    {
      std::lock_guard<std::mutex> lock(g_terminal_mu);
      g_terminal = saved;
      g_terminal_saved = true;
    }
    termios t = saved;
    // One key, unechoed; interrupt keys keep working.
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  char c;
  while (::read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
  }
  if (raw) restore_terminal();
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) != 0; }

bool stdout_is_stderr_terminal() {
  struct stat out, err;
  return isatty(STDOUT_FILENO) != 0 && isatty(STDERR_FILENO) != 0 &&
         fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
         out.st_rdev == err.st_rdev;
}

std::uint64_t peak_memory_bytes() {
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    // Linux gives kilobytes, macOS bytes.
#if defined(__APPLE__)
  return static_cast<std::uint64_t>(usage.ru_maxrss);
#else
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
#endif
}

std::uint64_t address_space_limit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace natjoin::platform
