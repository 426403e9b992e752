#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "driver/platform.h"

namespace natjoin::platform {

namespace {

class fd_source : public byte_source {
 public:
  fd_source(int fd, std::size_t size) : fd_(fd), size_(size) {}
  ~fd_source() override { ::close(fd_); }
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

 private:
  int fd_;
  std::size_t size_;
  int error_ = 0;
};

class fd_sink : public byte_sink {
 public:
  explicit fd_sink(int fd) : fd_(fd) {}
  ~fd_sink() override { ::close(fd_); }
  bool write(const char* data, std::size_t n) override {
    while (n > 0) {
      ssize_t put = ::write(fd_, data, n);
      if (put < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      data += put;
      n -= static_cast<std::size_t>(put);
    }
    return true;
  }
  int error() const override { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

const int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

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
  while (sigwait(&set, &sig) != 0) {
  }
  {
    // Held until the process ends, so that nobody replaces or destroys what
    // the flush writes from.
    g_termination_mu.lock();
    if (g_flush) g_flush();
  }
  die_of(sig);
}

}  // namespace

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
  std::size_t size = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  return std::make_unique<fd_source>(fd, size);
}

std::unique_ptr<byte_sink> open_output(const std::string& path, const file_identity& input,
                                       bool* same_file, std::string* reason) {
  *same_file = false;
  // Opened without truncation first: the file is emptied only once it is
  // known not to be the input.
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
  if (input.known && static_cast<std::uint64_t>(st.st_dev) == input.device &&
      static_cast<std::uint64_t>(st.st_ino) == input.inode) {
    *same_file = true;
    ::close(fd);
    return nullptr;
  }
  if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    *reason = error_text(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<fd_sink>(fd);
}

void on_termination(std::function<void()> flush) {
  std::lock_guard<std::mutex> lock(g_termination_mu);
  g_flush = std::move(flush);
  if (g_watching) return;
  g_watching = true;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminationSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(watch, set).detach();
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

}  // namespace natjoin::platform
