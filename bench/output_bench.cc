// The output file's writing alone: BYTES (default 1.33 GB) of 67-byte lines
// handed to the output in 64 KiB pieces, as the reader hands its echo, into
// the file PATH that this run opens, empties and writes as natjoin does.
// Prints the seconds from the open to the close. bench/output_run.sh runs
// it on tmpfs and on a disk's file system, at several thread counts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/platform.h"
#include "text/output.h"
#include "util/thread_pool.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: output_bench PATH [BYTES [THREADS]]\n");
    return 2;
  }
  const std::uint64_t total = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1332000000;
  if (argc > 3) natjoin::thread_pool::configure(static_cast<unsigned>(std::atoi(argv[3])));
  std::string piece;
  for (int i = 0; piece.size() < (64 << 10); ++i) {
    std::string line = "row" + std::to_string(i) + ",";
    line.resize(66, 'x');
    piece += line + "\n";
  }
  const auto start = std::chrono::steady_clock::now();
  natjoin::platform::file_identity none;
  bool same = false;
  std::string reason;
  auto sink = natjoin::platform::open_output(argv[1], none, &same, &reason);
  if (!sink) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[1], reason.c_str());
    return 1;
  }
  bool ok = true;
  {
    natjoin::output out(sink.get());
    for (std::uint64_t n = 0; n < total; n += piece.size()) {
      out.write_lines(piece.data(), piece.size());
    }
    ok = out.finish() && sink->close();
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %.3f s (%s)\n", ok ? "written" : "failed", s, sink->way().c_str());
  return ok ? 0 : 1;
}
