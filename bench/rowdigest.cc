// Digests of a result's rows for bench/duckdb_run.sh's checks: the row
// count, a digest of the rows as a multiset (equal for the same rows in
// any order) and one of the rows in their order. Sorting results of tens of
// millions of rows to compare them takes longer than the runs measured;
// this reads a file once, with every core.
//
// usage: rowdigest FILE OFFSET SKIP
//   Starts at byte OFFSET, drops SKIP lines there (a header, the empty
//   line before natjoin's result), then digests each line, without its
//   line end (LF or CR LF). Prints "ROWS MULTISET SEQUENCE".
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "rowdigest: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

uint64_t fmix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t hash_line(const char* p, size_t n) {
  uint64_t h = 0x243f6a8885a308d3ULL ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = fmix(h ^ w);
  }
  uint64_t w = 0;
  std::memcpy(&w, p + i, n - i);
  return fmix(h ^ w ^ (uint64_t{0xff} << 56));
}

struct Part {
  const char* begin;
  const char* end;
  uint64_t rows = 0, first_row = 0, multiset = 0, sequence = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: rowdigest FILE OFFSET SKIP\n");
    return 2;
  }
  int fd = ::open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) die(std::string("cannot read ") + argv[1]);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t offset = std::strtoull(argv[2], nullptr, 10);
  long skip = std::strtol(argv[3], nullptr, 10);
  if (offset > size) offset = size;
  const char* data = "";
  if (size > 0) {
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) die("cannot map the file");
    data = static_cast<const char*>(m);
  }
  const char* p = data + offset;
  const char* end = data + size;
  for (; skip > 0 && p < end; --skip) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    p = nl ? nl + 1 : end;
  }

  // Parts end at line ends, so that each line lies in one part.
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  std::vector<Part> parts;
  for (unsigned i = 0; i < n; ++i) {
    const char* b = parts.empty() ? p : parts.back().end;
    const char* e = i + 1 == n ? end : p + (end - p) * (i + 1) / n;
    if (e < b) e = b;
    if (e < end && e > b) {
      const char* nl = static_cast<const char*>(std::memchr(e - 1, '\n', end - (e - 1)));
      e = nl ? nl + 1 : end;
    }
    parts.push_back({b, e});
  }
  auto lines = [](Part& part, bool digest) {
    uint64_t row = part.first_row;
    for (const char* q = part.begin; q < part.end;) {
      const char* nl = static_cast<const char*>(std::memchr(q, '\n', part.end - q));
      const char* e = nl ? nl : part.end;
      if (digest) {
        size_t len = static_cast<size_t>(e - q);
        if (len && q[len - 1] == '\r') --len;
        const uint64_t h = hash_line(q, len);
        part.multiset += fmix(h ^ 0x5851f42d4c957f2dULL);
        part.sequence += fmix(h ^ fmix(row + 0x14057b7ef767814fULL));
      }
      ++row;
      q = nl ? nl + 1 : part.end;
    }
    if (!digest) part.rows = row;
  };
  // First the lines of each part, then the digests, each row knowing its
  // place in the whole.
  for (bool digest : {false, true}) {
    std::vector<std::thread> pool;
    for (auto& part : parts) pool.emplace_back(lines, std::ref(part), digest);
    for (auto& t : pool) t.join();
    if (!digest) {
      uint64_t first = 0;
      for (auto& part : parts) {
        const uint64_t count = part.rows;
        part.first_row = first;
        first += count;
      }
    }
  }
  uint64_t rows = 0, multiset = 0, sequence = 0;
  for (auto& part : parts) {
    rows += part.rows;
    multiset += part.multiset;
    sequence += part.sequence;
  }
  std::printf("%llu %016llx %016llx\n", static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(multiset), static_cast<unsigned long long>(sequence));
  return 0;
}
