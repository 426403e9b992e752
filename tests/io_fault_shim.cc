// A fault-injection shim for the end-to-end tests, loaded into the natjoin
// binary with LD_PRELOAD. It stands between the program and the system's
// close(), read() and pread() and makes them fail as failing disks and
// network file systems do, as the environment asks:
//
//   NATJOIN_SHIM_CLOSE_ERRNO=N  a close() of a regular file open for
//       writing closes it and then reports error number N.
//   NATJOIN_SHIM_READ_LIMIT=B   a regular file open only for reading reads
//       as far as its byte B; a read that reaches past it returns the
//       bytes before B, and the next one fails with EIO (as a bad sector).
//
// Without these variables every call goes through unchanged.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using close_fn = int (*)(int);
using read_fn = ssize_t (*)(int, void*, size_t);
using pread_fn = ssize_t (*)(int, void*, size_t, off_t);

template <typename F>
F next_of(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

long env_number(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? -1 : std::strtol(v, nullptr, 10);
}

bool is_regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int access_mode(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags < 0 ? -1 : (flags & O_ACCMODE);
}

// The bytes of a read of n at `offset` that lie before the limit; -1 for a
// read the limit does not touch.
long limited(int fd, off_t offset, size_t n) {
  const long limit = env_number("NATJOIN_SHIM_READ_LIMIT");
  if (limit < 0 || offset < 0 || !is_regular(fd) || access_mode(fd) != O_RDONLY) return -1;
  if (static_cast<unsigned long>(offset) + n <= static_cast<unsigned long>(limit)) return -1;
  return offset >= limit ? 0 : limit - offset;
}

}  // namespace

extern "C" int close(int fd) {
  static const close_fn real = next_of<close_fn>("close");
  const long err = env_number("NATJOIN_SHIM_CLOSE_ERRNO");
  const bool fail = err > 0 && is_regular(fd) && access_mode(fd) != O_RDONLY;
  const int r = real(fd);
  if (r != 0 || !fail) return r;
  errno = static_cast<int>(err);
  return -1;
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  static const read_fn real = next_of<read_fn>("read");
  const long room = limited(fd, lseek(fd, 0, SEEK_CUR), n);
  if (room < 0) return real(fd, buf, n);
  if (room == 0) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, static_cast<size_t>(room));
}

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  static const pread_fn real = next_of<pread_fn>("pread");
  const long room = limited(fd, offset, n);
  if (room < 0) return real(fd, buf, n, offset);
  if (room == 0) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, static_cast<size_t>(room), offset);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t n, off_t offset) {
  return pread(fd, buf, n, offset);
}
