// The parallel I/O floor of bench/duckdb_run.sh: reads the input files and
// writes an output of a given size with every usable core, the least a
// program that reads those files and writes that output pays on this
// machine. cat-floor (bench/measure.sh) does the same with one core.
//
// usage: iofloor OUTPUT BYTES INPUT...
//
// The inputs and the output are cut into 8 MiB pieces; one thread per core
// (sched_getaffinity, so taskset narrows it) takes pieces in turn, reading
// with pread into its own buffer. Which way of writing is fastest depends
// on the file system: on tmpfs, writes to one file take its lock in turn
// and many threads write no faster than one, while stores into a shared
// mapping of the file run side by side; on ext4 it is the other way round.
// So the whole job runs twice, writing with pwrite, then through a mapping
// (the file's size set first), and the faster run is the floor. Each run's
// clock starts before the files are opened and stops after the output is
// closed; the output is removed before the second run, not on the clock.
// Prints "FLOOR_SECONDS PWRITE_SECONDS MAPPED_SECONDS THREADS".
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kPiece = uint64_t{8} << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "iofloor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

struct Piece {
  int fd;
  uint64_t offset, size;
  bool write;
};

unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

double run(const char* output, uint64_t out_bytes, const std::vector<const char*>& inputs,
           bool mapped, unsigned threads) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Piece> pieces;
  std::vector<int> fds;
  for (const char* path : inputs) {
    int fd = ::open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) die(std::string("cannot read ") + path);
    fds.push_back(fd);
    for (uint64_t o = 0; o < static_cast<uint64_t>(st.st_size); o += kPiece)
      pieces.push_back({fd, o, std::min<uint64_t>(kPiece, st.st_size - o), false});
  }
  int out =
      ::open(output, mapped ? O_RDWR | O_CREAT | O_TRUNC : O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) die(std::string("cannot write ") + output);
  char* map = nullptr;
  if (mapped && out_bytes > 0) {
    if (::ftruncate(out, static_cast<off_t>(out_bytes)) != 0) die("cannot size the output");
    void* m = ::mmap(nullptr, out_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
    if (m == MAP_FAILED) die("cannot map the output");
    map = static_cast<char*>(m);
  }
  for (uint64_t o = 0; o < out_bytes; o += kPiece)
    pieces.push_back({out, o, std::min(kPiece, out_bytes - o), true});

  std::atomic<size_t> next{0};
  auto work = [&] {
    std::vector<char> buf(kPiece, 'x');
    for (size_t i; (i = next.fetch_add(1)) < pieces.size();) {
      const Piece& p = pieces[i];
      if (p.write && map) {
        std::memcpy(map + p.offset, buf.data(), p.size);
        continue;
      }
      for (uint64_t done = 0; done < p.size;) {
        ssize_t n = p.write ? ::pwrite(p.fd, buf.data() + done, p.size - done, p.offset + done)
                            : ::pread(p.fd, buf.data() + done, p.size - done, p.offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die(p.write ? "cannot write the output" : "cannot read an input");
        done += static_cast<uint64_t>(n);
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  if (map && ::munmap(map, out_bytes) != 0) die("cannot unmap the output");
  if (::close(out) != 0) die("cannot write the output");
  for (int fd : fds) ::close(fd);
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: iofloor OUTPUT BYTES INPUT...\n");
    return 2;
  }
  const uint64_t out_bytes = std::strtoull(argv[2], nullptr, 10);
  const std::vector<const char*> inputs(argv + 3, argv + argc);
  const unsigned threads = usable_cores();
  const double written = run(argv[1], out_bytes, inputs, false, threads);
  ::unlink(argv[1]);
  const double mapped = run(argv[1], out_bytes, inputs, true, threads);
  std::printf("%.4f %.4f %.4f %u\n", std::min(written, mapped), written, mapped, threads);
  return 0;
}
