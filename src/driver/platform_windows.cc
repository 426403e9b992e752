// The platform module for Windows (built with mingw-w64).
//
// Files are opened through the C run time in binary mode: the reader finds
// the line ends itself (a carriage return before a line feed belongs to the
// line end, byte 0x1A is an ordinary byte) and the output writes "\r\n"
// itself. Errors are C run-time error numbers, so their text comes from
// strerror as on the other platforms.
#include <conio.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h: the process memory counters, from kernel32.
#define PSAPI_VERSION 2
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "driver/platform.h"

namespace natjoin::platform {

namespace {

// What a process ended by Ctrl-C, Ctrl-Break or closing its console returns.
constexpr UINT kControlCExit = 0xC000013AU;

class crt_source : public byte_source {
 public:
  explicit crt_source(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
  ~crt_source() override {
    if (owned_) _close(fd_);
  }
  long read(char* buf, std::size_t n) override {
    unsigned int want = n > (1U << 30) ? (1U << 30) : static_cast<unsigned int>(n);
    int got = _read(fd_, buf, want);
    if (got >= 0) return got;
    error_ = errno;
    return -1;
  }
  int error() const override { return error_; }

 private:
  int fd_;
  bool owned_;
  int error_ = 0;
};

class crt_sink : public byte_sink {
 public:
  explicit crt_sink(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
  ~crt_sink() override {
    if (owned_) _close(fd_);
  }
  bool write(const char* data, std::size_t n) override {
    while (n > 0) {
      unsigned int want = n > (1U << 30) ? (1U << 30) : static_cast<unsigned int>(n);
      int put = _write(fd_, data, want);
      if (put < 0) {
        error_ = errno;
        return false;
      }
      if (put == 0) {
        error_ = ENOSPC;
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
  bool owned_;
  int error_ = 0;
};

// The volume serial number and file index name one file on one volume,
// whatever path reached it.
bool identify(int fd, file_identity* id) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info;
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return false;
  id->known = true;
  id->device = info.dwVolumeSerialNumber;
  id->inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool is_one_of(int fd, const std::vector<file_identity>& files) {
  file_identity id;
  if (!identify(fd, &id)) return false;
  for (const file_identity& f : files) {
    if (f.known && f.device == id.device && f.inode == id.inode) return true;
  }
  return false;
}

bool is_directory(const std::string& path) {
  DWORD attrs = GetFileAttributesA(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::mutex g_termination_mu;
std::function<void()> g_flush;  // guarded by g_termination_mu
bool g_watching = false;        // guarded by g_termination_mu

// Runs on a thread of its own, which the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  // Held until the process ends, so that nobody replaces or destroys what
  // the flush writes from.
  g_termination_mu.lock();
  if (g_flush) g_flush();
  // The output is written with _write, which keeps no buffer of its own:
  // what the flush wrote is in the file, and nothing else needs to run.
  TerminateProcess(GetCurrentProcess(), kControlCExit);
  return TRUE;
}

}  // namespace

void prepare_process() {
  // A standard stream with no handle behind it: the next file opened could
  // take its number, so it is opened on the null device first.
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2) continue;
    int null_fd = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      _dup2(null_fd, fd);
      _close(null_fd);
    }
  }
}

std::string_view line_end() { return "\r\n"; }

std::string error_text(int err) { return std::strerror(err); }

std::unique_ptr<byte_source> open_input(const std::string& path, file_identity* id,
                                        std::string* reason) {
  if (is_directory(path)) {
    *reason = error_text(EISDIR);
    return nullptr;
  }
  int fd = -1;
  errno_t err = _sopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
  if (err != 0 || fd < 0) {
    *reason = error_text(err != 0 ? err : errno);
    return nullptr;
  }
  identify(fd, id);
  return std::make_unique<crt_source>(fd);
}

std::unique_ptr<byte_sink> open_output(const std::string& path, const file_identity& input,
                                       bool* same_file, std::string* reason) {
  return open_output(path, std::vector<file_identity>{input}, same_file, reason);
}

std::unique_ptr<byte_sink> open_output(const std::string& path,
                                       const std::vector<file_identity>& inputs, bool* same_file,
                                       std::string* reason) {
  *same_file = false;
  if (is_directory(path)) {
    *reason = error_text(EISDIR);
    return nullptr;
  }
  // Opened without truncation first: the file is emptied only once it is
  // known not to be an input. Others may read it meanwhile but not write
  // it: a second run finds it in use and leaves it as it is.
  int fd = -1;
  errno_t err = _sopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                         _SH_DENYWR, _S_IREAD | _S_IWRITE);
  if (err != 0 || fd < 0) {
    // The system's error of the failed CreateFile, which the C run time
    // reports as a bare EACCES.
    const DWORD os_error = GetLastError();
    *reason = os_error == ERROR_SHARING_VIOLATION ? std::string("locked by another process")
                                                  : error_text(err != 0 ? err : errno);
    return nullptr;
  }
  if (is_one_of(fd, inputs)) {
    *same_file = true;
    _close(fd);
    return nullptr;
  }
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (GetFileType(h) == FILE_TYPE_DISK) {
    err = _chsize_s(fd, 0);
    if (err != 0) {
      *reason = error_text(err);
      _close(fd);
      return nullptr;
    }
  }
  return std::make_unique<crt_sink>(fd);
}

std::unique_ptr<byte_source> open_standard_input(file_identity* id, std::string*) {
  const int fd = _fileno(stdin);
  _setmode(fd, _O_BINARY);
  identify(fd, id);
  return std::make_unique<crt_source>(fd, false);
}

std::unique_ptr<byte_sink> open_standard_output(const std::vector<file_identity>& inputs,
                                                bool* same_file, std::string*) {
  *same_file = false;
  const int fd = _fileno(stdout);
  std::fflush(stdout);
  _setmode(fd, _O_BINARY);
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (GetFileType(h) == FILE_TYPE_DISK && is_one_of(fd, inputs)) {
    *same_file = true;
    return nullptr;
  }
  return std::make_unique<crt_sink>(fd, false);
}

// The console's events take their place (see on_termination).
std::vector<int> termination_signals() { return {}; }

void on_termination(std::function<void()> flush) {
  std::lock_guard<std::mutex> lock(g_termination_mu);
  g_flush = std::move(flush);
  if (g_watching) return;
  g_watching = true;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

// A write to a pipe with no reader fails like any other write here.
bool is_broken_pipe(int) { return false; }

void die_of_broken_pipe() {
  std::lock_guard<std::mutex> lock(g_termination_mu);
  std::_Exit(EXIT_FAILURE);
}

// Standard input is a console. _isatty alone also holds for the NUL device
// and other character devices, from which no key press ever comes.
bool stdin_is_console() {
  DWORD mode = 0;
  return _isatty(_fileno(stdin)) && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode);
}

void wait_for_key_press() {
  if (!stdin_is_console()) return;
  std::fputs("Press any key to continue . . . ", stdout);
  std::fflush(stdout);
  // One key from the console, unechoed; a function or arrow key comes as two
  // codes, the second of which is read too.
  int c = _getch();
  if (c == 0 || c == 0xE0) _getch();
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool stdout_is_stderr_terminal() {
  DWORD mode = 0;
  return stderr_is_terminal() && GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::uint64_t peak_memory_bytes() {
  PROCESS_MEMORY_COUNTERS counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
}

std::uint64_t address_space_limit() { return 0; }

}  // namespace natjoin::platform
