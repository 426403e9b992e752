// Faults, end to end with the real binary: files that cannot be read or
// written, input and output that are one file, signals that end a run in
// the middle of its result, memory that runs out, an output that fails or
// stalls, closed standard streams, two runs writing one file, and paths that
// hold any byte. Each case checks the exit status (or the signal), the
// message, and what the output file holds afterwards.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/cli.h"
#include "test_util.h"

namespace natjoin::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char kInput[] = "(R)\n\nR(a int)\n1\n";
constexpr const char kKept[] = "left from before\n";
constexpr uid_t kNobody = 65534;

// A started run of the binary; stdout and stderr go to files in `dir`.
struct child {
  pid_t pid = -1;
  std::string out_path, err_path;
};

// Whether this process runs as root, and so can run the binary as another
// user, for whom permissions bind.
bool can_change_user() { return geteuid() == 0; }

// Gives up root for `user` in a forked child: no supplementary group of
// root's is kept either.
bool become(uid_t user) {
  return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0;
}

// Whether `user` may run the file at `path` (each directory above it must
// let them through).
bool user_can_run(uid_t user, const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) _exit(become(user) && access(path.c_str(), X_OK) == 0 ? 0 : 1);
  int wstatus = 0;
  return pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) &&
         WEXITSTATUS(wstatus) == 0;
}

// Runs in the child just before the binary starts (limits, closed
// descriptors); only async-signal-safe calls belong here.
using child_setup = void (*)(const void* arg);

// Starts the binary. When run_as is not 0 and this process may change users,
// the child runs as that user (so that permissions bind even for root), from
// a copy of the binary in `dir`, which that user can reach wherever the build
// lies.
// stdout_mode is how standard output is opened: O_TRUNC as a shell's `>`,
// O_APPEND as its `>>`.
child start_binary(const std::vector<std::string>& args, const std::string& dir, uid_t run_as = 0,
                   const std::string& stdout_path = "", child_setup setup = nullptr,
                   const void* setup_arg = nullptr, int stdout_mode = O_TRUNC) {
  child c;
  c.out_path = stdout_path.empty() ? dir + "/stdout" : stdout_path;
  c.err_path = dir + "/stderr";
  const bool other_user = run_as != 0 && can_change_user();
  const std::string binary = other_user ? copy_of_binary(dir) : "";
  c.pid = fork();
  if (c.pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(c.out_path.c_str(), O_WRONLY | O_CREAT | stdout_mode, 0666);
    int err = open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A run that ends by SIGQUIT would otherwise leave a core file.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (setup != nullptr) setup(setup_arg);
    if (other_user) {
      // A coverage build writes its counts at exit; the other user cannot
      // write them beside the objects, so they go to the scratch directory.
      setenv("GCOV_PREFIX", (dir + "/gcov").c_str(), 1);
      if (binary.empty() || !become(run_as)) _exit(126);
    }
    exec_natjoin(args, binary);
  }
  return c;
}

// Waits for the child; kills it when it outlives `limit` (timed_out is then
// set). No child is ever left behind.
process_result wait_binary(const child& c, milliseconds limit = milliseconds(20000)) {
  process_result r;
  int wstatus = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  auto deadline = steady_clock::now() + limit;
  for (;;) {
    pid_t done = wait4(c.pid, &wstatus, WNOHANG, &usage);
    if (done == c.pid) break;
    if (done < 0 && errno != EINTR) break;
    if (steady_clock::now() > deadline) {
      r.timed_out = true;
      kill(c.pid, SIGKILL);
      wait4(c.pid, &wstatus, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  r.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  // Standard output may be a device such as /dev/full, which never ends.
  struct stat st;
  if (stat(c.out_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) r.out = read_file(c.out_path);
  r.err = read_file(c.err_path);
  return r;
}

process_result run_in(const std::string& dir, const std::vector<std::string>& args,
                      uid_t run_as = 0) {
  return wait_binary(start_binary(args, dir, run_as));
}

long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// ---------------------------------------------------------------------------
// Files that cannot be opened, and input and output that are one file.

struct open_fault {
  const char* name;
  // Prepares the directory; returns {input path, output path}.
  std::function<std::pair<std::string, std::string>(const scratch&)> setup;
  uid_t run_as;         // 0: as this process
  const char* message;  // with %I for the input path, %O for the output path
  // What must hold for the output path afterwards.
  enum { untouched, absent, directory, not_checked } output_state;
};

std::string expand(std::string text, const std::string& in, const std::string& out) {
  for (std::size_t p; (p = text.find("%I")) != std::string::npos;) text.replace(p, 2, in);
  for (std::size_t p; (p = text.find("%O")) != std::string::npos;) text.replace(p, 2, out);
  return text;
}

const open_fault kOpenFaults[] = {
    {"missing input",
     [](const scratch& s) {
       write_file(s.path("out.txt"), kKept);
       return std::make_pair(s.path("missing.txt"), s.path("out.txt"));
     },
     0, "natjoin: cannot read '%I': No such file or directory\n", open_fault::untouched},
    {"input is a directory",
     [](const scratch& s) {
       mkdir(s.path("in").c_str(), 0755);
       write_file(s.path("out.txt"), kKept);
       return std::make_pair(s.path("in"), s.path("out.txt"));
     },
     0, "natjoin: cannot read '%I': Is a directory\n", open_fault::untouched},
    {"unreadable input",
     [](const scratch& s) {
       write_file(s.path("in.txt"), kInput);
       chmod(s.path("in.txt").c_str(), 0);
       write_file(s.path("out.txt"), kKept);
       chmod(s.path("out.txt").c_str(), 0666);
       return std::make_pair(s.path("in.txt"), s.path("out.txt"));
     },
     kNobody, "natjoin: cannot read '%I': Permission denied\n", open_fault::untouched},
    {"unreadable input, no output yet",
     [](const scratch& s) {
       write_file(s.path("in.txt"), kInput);
       chmod(s.path("in.txt").c_str(), 0);
       return std::make_pair(s.path("in.txt"), s.path("out.txt"));
     },
     kNobody, "natjoin: cannot read '%I': Permission denied\n", open_fault::absent},
    {"missing input, no output yet",
     [](const scratch& s) { return std::make_pair(s.path("missing.txt"), s.path("out.txt")); }, 0,
     "natjoin: cannot read '%I': No such file or directory\n", open_fault::absent},
    {"output in a missing directory",
     [](const scratch& s) {
       write_file(s.path("in.txt"), kInput);
       return std::make_pair(s.path("in.txt"), s.path("no/such/out.txt"));
     },
     0, "natjoin: cannot write '%O': No such file or directory\n", open_fault::absent},
    {"output is a directory",
     [](const scratch& s) {
       write_file(s.path("in.txt"), kInput);
       mkdir(s.path("out").c_str(), 0755);
       return std::make_pair(s.path("in.txt"), s.path("out"));
     },
     0, "natjoin: cannot write '%O': Is a directory\n", open_fault::directory},
    {"output not writable",
     [](const scratch& s) {
       write_file(s.path("in.txt"), kInput);
       chmod(s.path("in.txt").c_str(), 0644);
       write_file(s.path("out.txt"), kKept);
       chmod(s.path("out.txt").c_str(), 0444);
       return std::make_pair(s.path("in.txt"), s.path("out.txt"));
     },
     kNobody, "natjoin: cannot write '%O': Permission denied\n", open_fault::untouched},
    {"output on a full device",
     [](const scratch& s) {
       write_file(s.path("in.txt"), kInput);
       return std::make_pair(s.path("in.txt"), std::string("/dev/full"));
     },
     0, "natjoin: cannot write '%O': No space left on device\n", open_fault::not_checked},
    {"output on a full device, failing in the middle of the copy",
     [](const scratch& s) {
       // Several chunks of output: the copy is still going when the first
       // write fails, and it stops there.
       std::string big = "(R)\n\nR(a t)\n";
       for (int i = 0; i < 400000; ++i) big += "row " + std::to_string(i) + "\n";
       write_file(s.path("in.txt"), big);
       return std::make_pair(s.path("in.txt"), std::string("/dev/full"));
     },
     0, "natjoin: cannot write '%O': No space left on device\n", open_fault::not_checked},
    {"output is the input through a symlink",
     [](const scratch& s) {
       write_file(s.path("in.txt"), kInput);
       EXPECT_EQ(symlink(s.path("in.txt").c_str(), s.path("link.txt").c_str()), 0);
       return std::make_pair(s.path("in.txt"), s.path("link.txt"));
     },
     0, "natjoin: input and output are the same file: '%O'\n", open_fault::not_checked},
    {"input is the output through a symlink",
     [](const scratch& s) {
       write_file(s.path("out.txt"), kInput);
       EXPECT_EQ(symlink("out.txt", s.path("link.txt").c_str()), 0);
       return std::make_pair(s.path("link.txt"), s.path("out.txt"));
     },
     0, "natjoin: input and output are the same file: '%O'\n", open_fault::not_checked},
    {"output is the input through a hard link",
     [](const scratch& s) {
       write_file(s.path("in.txt"), kInput);
       EXPECT_EQ(link(s.path("in.txt").c_str(), s.path("hard.txt").c_str()), 0);
       return std::make_pair(s.path("in.txt"), s.path("hard.txt"));
     },
     0, "natjoin: input and output are the same file: '%O'\n", open_fault::not_checked},
    {"output is the input through a directory symlink",
     [](const scratch& s) {
       mkdir(s.path("d").c_str(), 0755);
       write_file(s.path("d/in.txt"), kInput);
       EXPECT_EQ(symlink("d", s.path("alias").c_str()), 0);
       return std::make_pair(s.path("d/in.txt"), s.path("alias/./in.txt"));
     },
     0, "natjoin: input and output are the same file: '%O'\n", open_fault::not_checked},
};

TEST(Faults, FilesThatCannotBeUsedFailBeforeTheOutputIsTouched) {
  std::string not_run;  // the cases the other user could not run
  std::string temp_base;
  for (const open_fault& f : kOpenFaults) {
    SCOPED_TRACE(f.name);
    scratch s;
    // The user a run may switch to must reach the directory.
    if (f.run_as != 0) chmod(s.dir.c_str(), 0777);
    if (f.run_as != 0 && can_change_user()) {
      // Only when the temporary directory itself lies out of the user's
      // reach (TMPDIR in a private folder) does this fail.
      const std::string binary = copy_of_binary(s.dir);
      ASSERT_FALSE(binary.empty()) << "cannot copy the binary into " << s.dir;
      if (!user_can_run(f.run_as, binary)) {
        not_run += std::string(not_run.empty() ? "" : "; ") + f.name;
        temp_base = s.dir.substr(0, s.dir.rfind('/'));
        continue;
      }
    }
    auto [in, out] = f.setup(s);
    const std::string input_before = read_file(in);
    process_result r = run_in(s.dir, {in, out}, f.run_as);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.err, expand(f.message, in, out));
    EXPECT_EQ(r.out, "");
    struct stat st;
    switch (f.output_state) {
      case open_fault::untouched:
        chmod(out.c_str(), 0644);
        EXPECT_EQ(read_file(out), kKept);
        break;
      case open_fault::absent:
        EXPECT_FALSE(file_exists(out));
        break;
      case open_fault::directory:
        EXPECT_TRUE(stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        break;
      case open_fault::not_checked:
        break;
    }
    // Whatever failed, the input is never changed.
    chmod(in.c_str(), 0644);
    if (!input_before.empty()) {
      EXPECT_EQ(read_file(in), input_before);
    }
  }
  if (!not_run.empty()) {
    GTEST_SKIP() << "not run, since user " << kNobody << " cannot reach the temporary directory "
                 << temp_base
                 << " (set TMPDIR to a directory that every user may enter): " << not_run;
  }
}

TEST(Faults, HelpAndVersionOnAFullDeviceFail) {
  for (const char* arg : {"--help", "--version"}) {
    SCOPED_TRACE(arg);
    scratch s;
    process_result r = wait_binary(start_binary({arg}, s.dir, 0, "/dev/full"));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, kExitFailure);
  }
}

TEST(Faults, InputFromAPipeIsReadToItsEnd) {
  // Not a regular file: no size to go by, the bytes arrive as they come.
  scratch s;
  const std::string fifo = s.path("fifo"), out = s.path("out.txt");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string input = "(R,S)\n\nR(a int)\n";
  for (int i = 0; i < 50000; ++i) input += std::to_string(i % 7) + "\n";
  input += "\nS(a int,b t)\n3,x\n";
  child c = start_binary({fifo, out}, s.dir);
  int wr = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(wr, 0);
  for (std::size_t at = 0; at < input.size();) {
    ssize_t n = write(wr, input.data() + at, std::min<std::size_t>(4096, input.size() - at));
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  close(wr);
  process_result r = wait_binary(c, milliseconds(10000));
  EXPECT_EQ(r.status, kExitOk) << r.err;
  std::string want = input + "\nresult(a int,b t)\n";
  for (int i = 0; i < 50000; ++i) {
    if (i % 7 == 3) want += "3,x\n";
  }
  EXPECT_TRUE(read_file(out) == want);
}

// ---------------------------------------------------------------------------
// Signals during a long result write.

// A cross join of two tables of n rows each, "x<i>" and "y<j>": n*n result
// rows in left-row-major order, far more than any test waits for.
struct cross_join {
  int n;
  std::string input;
  std::string head;  // the echo, the empty line and the result header

  explicit cross_join(int rows) : n(rows) {
    input = "(X,Y)\n\nX(x t)\n";
    for (int i = 0; i < n; ++i) input += "x" + std::to_string(i) + "\n";
    input += "\nY(y t)\n";
    for (int j = 0; j < n; ++j) input += "y" + std::to_string(j) + "\n";
    head = input + "\nresult(x t,y t)\n";
  }

  // Checks that text is a prefix of the whole expected output that ends at
  // a line end; returns the number of result rows it holds.
  long check_prefix(const std::string& text) const {
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the output ends inside a line";
    std::size_t common = std::min(text.size(), head.size());
    EXPECT_EQ(text.compare(0, common, head, 0, common), 0) << "the echo differs";
    if (text.size() <= head.size()) return 0;
    std::size_t pos = head.size();
    long row = 0;
    std::string want;
    while (pos < text.size()) {
      std::size_t lf = text.find('\n', pos);
      if (lf == std::string::npos) break;
      want = "x" + std::to_string(row / n) + ",y" + std::to_string(row % n);
      if (text.compare(pos, lf - pos, want) != 0) {
        ADD_FAILURE() << "result row " << row << " is '" << text.substr(pos, lf - pos)
                      << "', expected '" << want << "'";
        return row;
      }
      ++row;
      pos = lf + 1;
    }
    return row;
  }
};

TEST(Faults, TerminationSignalDuringTheResultLeavesWholeLines) {
  // 20,000 x 20,000 rows: about 5 GB of result, so the run is always still
  // writing when the signal comes.
  const cross_join join(20000);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    scratch s;
    write_file(s.path("in.txt"), join.input);
    const std::string out = s.path("out.txt");
    child c = start_binary({s.path("in.txt"), out}, s.dir);
    // Wait until the result has started to reach the file.
    auto deadline = steady_clock::now() + milliseconds(10000);
    long seen = 0;
    while ((seen = file_size(out)) <= static_cast<long>(join.head.size()) &&
           steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    kill(c.pid, sig);
    process_result r = wait_binary(c, milliseconds(10000));
    ASSERT_GT(seen, static_cast<long>(join.head.size())) << "the result never started";
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, sig) << "exit status " << r.status << ", stderr: " << r.err;
    EXPECT_EQ(r.out, "");
    std::string text = read_file(out);
    // Every line written before the signal is still there, and nothing after
    // the last whole line.
    EXPECT_GE(static_cast<long>(text.size()), seen);
    long rows = join.check_prefix(text);
    EXPECT_GT(rows, 0);
    EXPECT_LT(rows, 20000L * 20000L);
  }
}

TEST(Faults, ReaderOfAPipeLeavingEarlyEndsTheRunByBrokenPipe) {
  const cross_join join(20000);
  scratch s;
  write_file(s.path("in.txt"), join.input);
  const std::string fifo = s.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Open the reading end first without blocking, so that the run's open of
  // the writing end succeeds at once.
  int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  child c = start_binary({s.path("in.txt"), fifo}, s.dir);
  std::string got;
  char buf[1 << 16];
  auto deadline = steady_clock::now() + milliseconds(10000);
  while (got.size() < join.head.size() + (1 << 20) && steady_clock::now() < deadline) {
    // Until the run has opened its end, a read finds nothing (0 or EAGAIN).
    ssize_t n = read(rd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  close(rd);
  process_result r = wait_binary(c, milliseconds(10000));
  EXPECT_FALSE(r.timed_out) << "the run hung after its reader left";
  EXPECT_EQ(r.signal, SIGPIPE) << "exit status " << r.status << ", stderr: " << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_GT(got.size(), join.head.size());
  // What the reader got is the start of the output (it may stop inside a
  // line: the reader, not the run, chose where to stop).
  got.resize(got.rfind('\n') + 1);
  join.check_prefix(got);
}

// ---------------------------------------------------------------------------
// Resources that run out, outputs that fail or stall, and what else a hostile
// caller may do: each case holds one of the failures natjoin once met, with
// the outcome it must have now.

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

void limit_address_space(const void* bytes) {
  const rlim_t n = *static_cast<const rlim_t*>(bytes);
  struct rlimit lim = {n, n};
  setrlimit(RLIMIT_AS, &lim);
}

void limit_file_size(const void* bytes) {
  const rlim_t n = *static_cast<const rlim_t*>(bytes);
  struct rlimit lim = {n, n};
  setrlimit(RLIMIT_FSIZE, &lim);
}

// Closes the descriptors of a -1-terminated list.
void close_descriptors(const void* list) {
  for (const int* fd = static_cast<const int*>(list); *fd >= 0; ++fd) close(*fd);
}

// text is the start of want and ends at a line end (or is empty).
void expect_whole_line_prefix(const std::string& text, const std::string& want) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the output ends inside a line";
  EXPECT_TRUE(text.size() <= want.size() && want.compare(0, text.size(), text) == 0)
      << "the output is not the start of the whole output (" << text.size() << " bytes)";
}

// Two tables of n rows joined one to one, the right one in another order:
// from 65,536 rows on, large enough for every thread a run may start (the
// output's writer, two threads filling an index, the index built ahead, two
// cores writing the result).
std::string pair_input(int n) {
  std::string in = "(R,S)\n\nR(a t,b int)\n";
  for (int i = 0; i < n; ++i) {
    in += "v" + std::to_string(i) + "," + std::to_string((i * 7919L) % n) + "\n";
  }
  in += "\nS(b int,c t)\n";
  for (int i = 0; i < n; ++i) in += std::to_string(i) + ",w" + std::to_string(i) + "\n";
  return in;
}

// Fault 1: memory, or a thread, that cannot be had.
TEST(Faults, OutOfMemoryEndsTheRunWithOneLineAtEveryLimit) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space limit";
  }
  // A join of two tables of distinct keys, and a large table of repeated
  // keys after a small one.
  std::string repeated = "(S,R)\n\nS(a int,k int)\n";
  for (int i = 0; i < 100; ++i) {
    repeated += std::to_string(i) + "," + std::to_string(i * 100) + "\n";
  }
  repeated += "\nR(k int,v int)\n";
  for (int i = 0; i < 300000; ++i) {
    repeated += std::to_string(i % 10000) + "," + std::to_string(i) + "\n";
  }
  for (const std::string& input : {pair_input(70000), repeated}) {
    scratch s;
    const std::string in = s.path("in.txt"), out = s.path("out.txt");
    write_file(in, input);
    process_result full = run_in(s.dir, {in, s.path("full.txt")});
    ASSERT_EQ(full.status, kExitOk) << full.err;
    const std::string want = read_file(s.path("full.txt"));
    const std::vector<std::string> messages = {
        "natjoin: out of memory while reading '" + in + "'\n",
        "natjoin: out of memory while joining\n",
        "natjoin: out of memory while writing '" + out + "'\n",
    };
    // The limits cross every stage: loading the program, starting threads
    // (each takes 8 MiB of stack and up to 64 MiB of malloc arena), reading
    // the tables, indexing them and writing the result.
    int failed = 0, passed = 0;
    for (rlim_t mib = 4; mib <= 130; mib += 3) {
      SCOPED_TRACE(std::to_string(mib) + " MiB of address space, " + input.substr(0, 6));
      unlink(out.c_str());
      const rlim_t bytes = mib << 20;
      process_result r =
          wait_binary(start_binary({in, out}, s.dir, 0, "", limit_address_space, &bytes));
      EXPECT_FALSE(r.timed_out);
      ASSERT_EQ(r.signal, 0) << "stderr: " << r.err;
      if (r.status == kExitOk) {
        ++passed;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(out) == want) << "a run that succeeds writes the whole output";
      } else {
        ++failed;
        EXPECT_EQ(r.status, kExitFailure);
        EXPECT_NE(std::find(messages.begin(), messages.end(), r.err), messages.end()) << r.err;
        expect_whole_line_prefix(read_file(out), want);
      }
      EXPECT_EQ(r.out, "");
    }
    EXPECT_GT(failed, 0) << "no limit was tight enough to fail the run";
    EXPECT_GT(passed, 0) << "no limit was loose enough for the run";
  }
}

// A join of 20,000 by 20,000 rows on one key: 400 million result rows, some
// 5 GB, in about 20 MB of memory.
std::string one_key_input() {
  std::string in = "(R,S)\n\nR(a int,k int)\n";
  for (int i = 0; i < 20000; ++i) in += std::to_string(i) + ",1\n";
  in += "\nS(b int,k int)\n";
  for (int i = 0; i < 20000; ++i) in += std::to_string(i) + ",1\n";
  return in;
}

// Well above the about 20 MB such a join takes whatever its output, far
// below what holding the result would take.
constexpr long kOneKeyPeakKb = 100 * 1024;

// Fault 2: an output that fails, or whose reader leaves, stops the join at
// its first failed write.
TEST(Faults, FailedOutputStopsAJoinOfRepeatedKeys) {
  scratch s;
  const std::string in = s.path("in.txt");
  write_file(in, one_key_input());
  // A child's peak counts this process's memory at the fork, which the
  // tests before this one have grown: the limit stands above what a run
  // that does nothing reports.
  const long limit_kb = run_in(s.dir, {"--version"}).max_rss_kb + kOneKeyPeakKb;
  {
    SCOPED_TRACE("a full device");
    process_result r = run_in(s.dir, {in, "/dev/full"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.err, "natjoin: cannot write '/dev/full': No space left on device\n");
    EXPECT_LT(r.max_rss_kb, limit_kb);
  }
  {
    SCOPED_TRACE("a reader that takes 1000 bytes and leaves");
    const std::string fifo = s.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    child c = start_binary({in, fifo}, s.dir);
    std::size_t got = 0;
    char buf[1000];
    auto deadline = steady_clock::now() + milliseconds(10000);
    while (got < sizeof buf && steady_clock::now() < deadline) {
      ssize_t n = read(rd, buf, sizeof buf - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else {
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    close(rd);
    process_result r = wait_binary(c);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGPIPE) << "exit status " << r.status << ", stderr: " << r.err;
    EXPECT_LT(r.max_rss_kb, limit_kb);
  }
}

// Fault 3: with standard streams closed at start, the files natjoin opens
// would take their numbers, and its messages would land in the output.
TEST(Faults, ClosedStandardStreamsKeepMessagesOutOfTheOutput) {
  static const int kAllThree[] = {0, 1, 2, -1};
  static const int kInputAndErrors[] = {0, 2, -1};
  struct closed_case {
    const char* name;
    const int* closed;
    std::string input;  // a path, or the input's bytes for in.txt
    int status;
    std::string output;  // what OUTPUT must hold
  };
  const std::string conflict = "(R,S)\n\nR(id int)\n1\n\nS(id text)\n1\n";
  const closed_case cases[] = {
      // Its two console lines would go into OUTPUT.
      {"a type conflict, all three closed", kAllThree, conflict, kExitConflict, conflict},
      // Reading /proc/self/mem at offset 0 fails at once (EIO): the
      // message would take OUTPUT's place as standard error. No line was
      // read, so none is copied.
      {"a read error, input and errors closed", kInputAndErrors, "/proc/self/mem", kExitFailure,
       ""},
  };
  for (const closed_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch s;
    std::string in = c.input;
    if (c.input[0] != '/') {
      in = s.path("in.txt");
      write_file(in, c.input);
    }
    const std::string out = s.path("out.txt");
    process_result r =
        wait_binary(start_binary({in, out}, s.dir, 0, "", close_descriptors, c.closed));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(escape(read_file(out)), escape(c.output));
  }
}

// Fault 4: a signal while the output goes to a slow pipe. The lines formed
// go out while the reader takes them; after a second the line being
// written is finished and nothing follows; a reader that takes nothing more
// for another second finds the output ending inside that line.
TEST(Faults, SignalWithASlowReaderFinishesTheLineInProgress) {
  const cross_join join(3000);
  struct slow_case {
    int sig;
    int reader_pause_ms;  // after the signal
    bool whole_lines;     // the output must end at a line end
  };
  const slow_case cases[] = {
      {SIGTERM, 200, true},                          // all lines formed go out
      {SIGQUIT, 200, true}, {SIGTERM, 1500, true},   // the line in progress is finished
      {SIGINT, 1500, true}, {SIGTERM, 3500, false},  // the run has ended inside a line
  };
  for (const slow_case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + ", reader paused for " +
                 std::to_string(c.reader_pause_ms) + " ms");
    scratch s;
    write_file(s.path("in.txt"), join.input);
    const std::string fifo = s.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    child ch = start_binary({s.path("in.txt"), fifo}, s.dir);
    std::string got;
    char buf[1 << 16];
    // Takes what there is until `enough` bytes, or until the end when
    // `to_the_end` (a read finds no writer: before the run has opened its
    // end, or after it has ended).
    auto take = [&](std::size_t enough, bool to_the_end) {
      auto deadline = steady_clock::now() + milliseconds(10000);
      while (got.size() < enough && steady_clock::now() < deadline) {
        ssize_t n = read(rd, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 && to_the_end) {
          break;
        } else {
          std::this_thread::sleep_for(milliseconds(1));
        }
      }
    };
    // Enough for the pipe to be full and the run to wait for the reader
    // inside a write.
    take(join.head.size() + 300000, false);
    kill(ch.pid, c.sig);
    std::this_thread::sleep_for(milliseconds(c.reader_pause_ms));
    take(std::string::npos, true);
    close(rd);
    process_result r = wait_binary(ch);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, c.sig) << "exit status " << r.status << ", stderr: " << r.err;
    ASSERT_GT(got.size(), join.head.size());
    if (c.whole_lines) {
      join.check_prefix(got);
    } else {
      got.resize(got.rfind('\n') + 1);
      join.check_prefix(got);
    }
  }
}

// Fault 5: a write that fails on a regular file (a full disk, a quota, here
// a file-size limit) after part of a line.
TEST(Faults, FailedWriteLeavesTheFileAtItsLastLineEnd) {
  const cross_join join(300);
  // The limit binds standard error too: each leaves room for the message.
  for (rlim_t limit : {rlim_t{200}, rlim_t{2000}, rlim_t{100000}, rlim_t{500001}}) {
    SCOPED_TRACE("files limited to " + std::to_string(limit) + " bytes");
    scratch s;
    write_file(s.path("in.txt"), join.input);
    const std::string out = s.path("out.txt");
    // The limit's signal keeps its default action here: natjoin ignores it
    // itself, or it would end the run. Quiet: the product's warning comes
    // before the result, and so before the failure.
    process_result r = wait_binary(
        start_binary({"-q", s.path("in.txt"), out}, s.dir, 0, "", limit_file_size, &limit));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.err, "natjoin: cannot write '" + out + "': File too large\n");
    const std::string text = read_file(out);
    join.check_prefix(text);
    // Only the line the limit cut is gone.
    EXPECT_LE(text.size(), limit);
    EXPECT_GT(text.size() + 16, limit);
  }
}

// Fault 7: two runs writing one file.
TEST(Faults, SecondRunOnALockedOutputRefusesAndLeavesItAlone) {
  scratch s;
  const std::string in = s.path("in.txt"), out = s.path("out.txt");
  write_file(in, kInput);
  const std::string refused = "natjoin: cannot write '" + out + "': locked by another process\n";
  {
    SCOPED_TRACE("locked by this process");
    write_file(out, kKept);
    int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    process_result r = run_in(s.dir, {in, out});
    close(fd);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(read_file(out), kKept);
  }
  {
    SCOPED_TRACE("written by another natjoin");
    const cross_join join(2000);
    write_file(s.path("big.txt"), join.input);
    unlink(out.c_str());
    child first = start_binary({s.path("big.txt"), out}, s.dir);
    auto deadline = steady_clock::now() + milliseconds(10000);
    while (file_size(out) <= 0 && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    // Held still while the second run tries: stopped once every thread has
    // left the system call it was in, a large write included.
    kill(first.pid, SIGSTOP);
    int stopped = 0;
    ASSERT_EQ(waitpid(first.pid, &stopped, WUNTRACED), first.pid);
    ASSERT_TRUE(WIFSTOPPED(stopped)) << "the first run ended too soon";
    const std::string before = read_file(out);
    scratch other;
    process_result second = wait_binary(start_binary({in, out}, other.dir));
    EXPECT_EQ(second.status, kExitFailure);
    EXPECT_EQ(second.err, refused);
    EXPECT_TRUE(read_file(out) == before);
    kill(first.pid, SIGCONT);
    process_result r = wait_binary(first);
    EXPECT_EQ(r.status, kExitOk) << r.err;
    const std::string text = read_file(out);
    EXPECT_EQ(join.check_prefix(text), 2000L * 2000L);
  }
}

// Fault 8: a path whose bytes would break the message's line.
TEST(Faults, PathsInMessagesAreQuotedOnOneLine) {
  scratch s;
  const std::string missing = s.path("miss\ning\xff.txt");
  process_result r = run_in(s.dir, {missing, s.path("out.txt")});
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_EQ(r.err, "natjoin: cannot read '" + s.dir +
                       "/miss'$'\\n''ing'$'\\xFF''.txt': No such file or directory\n");
}

// ---------------------------------------------------------------------------
// The same promises through standard output, in CSV records, on a close
// that fails, on a read that fails, and for every signal that ends a run.

// A CSV cross join whose left values hold line feeds inside quotes: after
// the header x,y, n*n records "x<i>\n<filler>z",y<j>, in left-row-major
// order.
struct csv_cross {
  int n;
  std::string filler;
  std::string left = "x\n", right = "y\n";
  static constexpr const char* kHead = "x,y\n";

  explicit csv_cross(int rows, std::string more = "") : n(rows), filler(std::move(more)) {
    for (int i = 0; i < n; ++i) left += "\"x" + std::to_string(i) + "\n" + filler + "z\"\n";
    for (int j = 0; j < n; ++j) right += "y" + std::to_string(j) + "\n";
  }

  // Checks that text is the start of the result and ends at a record end;
  // returns the number of records after the header.
  long check_prefix(const std::string& text) const {
    const std::string head = kHead;
    if (text.size() <= head.size()) {
      EXPECT_EQ(text, head.substr(0, text.size()));
      EXPECT_TRUE(text.empty() || text == head) << "the output ends inside the header";
      return 0;
    }
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << "the header differs";
    std::size_t pos = head.size();
    long row = 0;
    while (pos < text.size()) {
      const std::string want = "\"x" + std::to_string(row / n) + "\n" + filler + "z\",y" +
                               std::to_string(row % n) + "\n";
      if (text.compare(pos, want.size(), want) != 0) {
        ADD_FAILURE() << "record " << row << " is " << escape(text.substr(pos, want.size()))
                      << ", expected " << escape(want)
                      << (text.size() - pos < want.size() ? " (the output ends inside it)" : "");
        return row;
      }
      ++row;
      pos += want.size();
    }
    return row;
  }
};

// The two modes, each with a join whose result outlasts every test: the
// arguments for a run writing `out` ("-": standard output), the bytes before
// the result's rows, and the check of what the output holds.
struct endless_run {
  const char* mode;
  std::function<std::vector<std::string>(const scratch&, const std::string& out)> args;
  std::size_t head;  // bytes before the first result row
  std::function<long(const std::string&)> check_prefix;
};

const std::vector<endless_run>& endless_runs() {
  static const cross_join text(20000);
  static const csv_cross csv(20000);
  static const std::vector<endless_run> runs = {
      {"text",
       [](const scratch& s, const std::string& out) {
         if (!file_exists(s.path("in.txt"))) write_file(s.path("in.txt"), text.input);
         return std::vector<std::string>{"-q", s.path("in.txt"), out};
       },
       text.head.size(), [](const std::string& t) { return text.check_prefix(t); }},
      {"csv",
       [](const scratch& s, const std::string& out) {
         if (!file_exists(s.path("X.csv"))) {
           write_file(s.path("X.csv"), csv.left);
           write_file(s.path("Y.csv"), csv.right);
         }
         return std::vector<std::string>{"--csv",         "-q", s.path("X.csv"),
                                         s.path("Y.csv"), "-o", out};
       },
       std::strlen(csv_cross::kHead), [](const std::string& t) { return csv.check_prefix(t); }},
  };
  return runs;
}

// Waits until the file at path holds more than `bytes`; false after 10 s.
bool wait_for_growth(const std::string& path, std::size_t bytes) {
  const auto deadline = steady_clock::now() + milliseconds(10000);
  while (file_size(path) <= static_cast<long>(bytes)) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A file natjoin wrote in CSV mode reads back as a table.
void expect_reads_back_as_csv(const std::string& path) {
  process_result back = run_binary({"--csv", "-q", path, "-o", "/dev/null"});
  EXPECT_EQ(back.status, kExitOk) << back.err;
}

std::string signal_name(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(sig);
}

TEST(Faults, EverySignalThatEndsARunLeavesWholeLinesOrRecords) {
  // The signals a user or the system may send a run, each on its own.
  const std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGPIPE,  SIGALRM,      SIGTERM,
                                    SIGUSR1, SIGUSR2, SIGXCPU,   SIGXFSZ,  SIGVTALRM,    SIGPROF,
                                    SIGIO,   SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
  for (const endless_run& run : endless_runs()) {
    scratch s;
    for (int sig : signals) {
      SCOPED_TRACE(std::string(run.mode) + ", " + signal_name(sig));
      const std::string out = s.path("out");
      unlink(out.c_str());
      child c = start_binary(run.args(s, out), s.dir);
      const bool started = wait_for_growth(out, run.head);
      const long seen = file_size(out);
      kill(c.pid, sig);
      process_result r = wait_binary(c);
      ASSERT_TRUE(started) << "the result never started";
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.signal, sig) << "exit status " << r.status << ", stderr: " << r.err;
      const std::string text = read_file(out);
      EXPECT_GE(static_cast<long>(text.size()), seen) << "lines written before the signal went";
      EXPECT_GT(run.check_prefix(text), 0);
      if (std::string(run.mode) == "csv") expect_reads_back_as_csv(out);
    }
  }
}

// The SIGXFSZ that comes with a write past the file-size limit is not one
// of them: the write fails, in both modes, and the file is cut back to its
// last record end, the bytes of the line feed in a quoted field included.
TEST(Faults, FailedWriteLeavesARecordEndInCsvMode) {
  const endless_run& run = endless_runs()[1];
  // The limit binds standard error too: each leaves room for the message.
  for (rlim_t limit : {rlim_t{200}, rlim_t{4099}, rlim_t{100000}, rlim_t{1500001}}) {
    SCOPED_TRACE("files limited to " + std::to_string(limit) + " bytes");
    scratch s;
    const std::string out = s.path("out.csv");
    const std::vector<std::string> args = run.args(s, out);
    process_result r = wait_binary(start_binary(args, s.dir, 0, "", limit_file_size, &limit));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.err, "natjoin: cannot write '" + out + "': File too large\n");
    const std::string text = read_file(out);
    run.check_prefix(text);
    EXPECT_LE(text.size(), limit);
    EXPECT_GT(text.size() + 24, limit) << "more than the record the limit cut is gone";
    expect_reads_back_as_csv(out);
  }
}

// Standard output that is a regular file is the output file: a failed
// write cuts it back to the last line (or record) end of this run, after
// the bytes it held before (`>>`).
TEST(Faults, FailedWriteThroughStandardOutputLeavesItsLastLineEnd) {
  for (const endless_run& run : endless_runs()) {
    for (const int mode : {O_TRUNC, O_APPEND}) {
      for (rlim_t limit : {rlim_t{200}, rlim_t{2000}, rlim_t{100000}}) {
        const std::string before = mode == O_APPEND ? kKept : "";
        SCOPED_TRACE(std::string(run.mode) + (mode == O_APPEND ? ", >>" : ", >") +
                     ", files limited to " + std::to_string(limit) + " bytes");
        scratch s;
        const std::string out = s.path("out");
        write_file(out, before);
        const std::vector<std::string> args = run.args(s, "-");
        process_result r =
            wait_binary(start_binary(args, s.dir, 0, out, limit_file_size, &limit, mode));
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, kExitFailure);
        EXPECT_EQ(r.err, "natjoin: cannot write '-': File too large\n");
        const std::string text = read_file(out);
        ASSERT_EQ(text.compare(0, before.size(), before), 0) << "the bytes from before are gone";
        const std::string added = text.substr(before.size());
        if (std::string(run.mode) == "csv") {
          run.check_prefix(added);
        } else {
          expect_whole_line_prefix(added, cross_join(20000).head);
        }
        EXPECT_LE(text.size(), limit);
        EXPECT_GT(text.size() + 24, limit);
      }
    }
  }
}

// Two runs writing one file, by its path or through standard output opened
// with `>` or `>>`: whichever comes second is refused while the first is
// writing. A second run through `>` has had the file emptied by the shell
// before it starts, which no program can refuse; the refusal still keeps
// it from writing.
TEST(Faults, SecondWriterOfAFileIsRefusedByEveryRoute) {
  enum route { by_path, truncating, appending };
  const char* const kRouteNames[] = {"by path", "through - >", "through - >>"};
  for (const endless_run& run : endless_runs()) {
    // A result that takes a while: the smaller join of the mode.
    for (const route first : {by_path, truncating, appending}) {
      for (const route second : {by_path, truncating, appending}) {
        SCOPED_TRACE(std::string(run.mode) + ": first " + kRouteNames[first] + ", second " +
                     kRouteNames[second]);
        scratch s, other;
        const std::string out = s.path("out");
        write_file(out, kKept);
        auto start = [&](route how, const scratch& where) {
          if (how == by_path) return start_binary(run.args(s, out), where.dir);
          return start_binary(run.args(s, "-"), where.dir, 0, out, nullptr, nullptr,
                              how == appending ? O_APPEND : O_TRUNC);
        };
        child one = start(first, s);
        const bool started = wait_for_growth(out, std::strlen(kKept) + run.head);
        kill(one.pid, SIGSTOP);
        int stopped = 0;
        ASSERT_EQ(waitpid(one.pid, &stopped, WUNTRACED), one.pid);
        ASSERT_TRUE(WIFSTOPPED(stopped)) << "the first run ended too soon";
        ASSERT_TRUE(started);
        const std::string held = read_file(out);
        process_result two = wait_binary(start(second, other));
        EXPECT_EQ(two.status, kExitFailure);
        EXPECT_EQ(two.err, "natjoin: cannot write '" + std::string(second == by_path ? out : "-") +
                               "': locked by another process\n");
        if (second != truncating) {
          EXPECT_TRUE(read_file(out) == held) << "the second run wrote";
        }
        // The first goes on unharmed, as far as the second could leave it.
        kill(one.pid, SIGTERM);
        kill(one.pid, SIGCONT);
        process_result r = wait_binary(one);
        EXPECT_EQ(r.signal, SIGTERM);
        if (second == truncating) continue;
        const std::string text = read_file(out);
        const std::size_t kept = first == appending ? std::strlen(kKept) : 0;
        ASSERT_EQ(text.compare(0, kept, kKept, kept), 0);
        EXPECT_GT(run.check_prefix(text.substr(kept)), 0);
      }
    }
  }
}

// A signal while the result goes to a slow pipe in CSV mode: the record
// being written when the reader stalls is finished, quoted line feeds and
// all, and nothing follows it.
TEST(Faults, SignalWithASlowReaderFinishesTheRecordInProgress) {
  // Records that are mostly a quoted field of many lines: a write the
  // signal cuts short nearly always stops inside one.
  std::string filler;
  for (int i = 0; i < 60; ++i) filler += "ab\n";
  const csv_cross join(3000, filler);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    scratch s;
    write_file(s.path("X.csv"), join.left);
    write_file(s.path("Y.csv"), join.right);
    const std::string fifo = s.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    child ch = start_binary({"--csv", "-q", s.path("X.csv"), s.path("Y.csv"), "-o", fifo}, s.dir);
    std::string got;
    char buf[1 << 16];
    auto take = [&](std::size_t enough, bool to_the_end) {
      const auto deadline = steady_clock::now() + milliseconds(10000);
      while (got.size() < enough && steady_clock::now() < deadline) {
        const ssize_t n = read(rd, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 && to_the_end) {
          break;
        } else {
          std::this_thread::sleep_for(milliseconds(1));
        }
      }
    };
    // The pipe full, and the run inside a write that waits for the reader.
    take(300000 + static_cast<std::size_t>(attempt) * 7, false);
    kill(ch.pid, SIGTERM);
    std::this_thread::sleep_for(milliseconds(1500));
    take(std::string::npos, true);
    close(rd);
    process_result r = wait_binary(ch);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGTERM) << "exit status " << r.status << ", stderr: " << r.err;
    EXPECT_GT(join.check_prefix(got), 0);
  }
}

// Runs in the child: loads the fault shim, with the faults `vars` asks
// for ("NAME=VALUE" pairs, a null-terminated list).
void load_fault_shim(const void* vars) {
  setenv("LD_PRELOAD", NATJOIN_IO_FAULT_SHIM, 1);
  // A sanitizer's runtime loaded as a library (GCC's) wants to come first;
  // the shim only passes calls on, so the order does not matter.
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string options =
      std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
  for (const char* const* v = static_cast<const char* const*>(vars); *v != nullptr; ++v) {
    putenv(const_cast<char*>(*v));
  }
}

// A close of the output that fails (as on a network file system that
// tells of a lost write only then) fails the run, in both modes, by path
// and through standard output; a run with the shim and no fault passes.
TEST(Faults, CloseOfTheOutputThatFailsEndsTheRunWithStatus2) {
  static const char* const kFailingClose[] = {"NATJOIN_SHIM_CLOSE_ERRNO=5", nullptr};
  static const char* const kNoFault[] = {nullptr};
  scratch s;
  const std::string in = s.path("in.txt");
  write_file(in, kInput);
  write_file(s.path("a.csv"), "k,v\n1,\"x\ny\"\n");
  write_file(s.path("b.csv"), "k,w\n1,z\n");
  const std::string text_out = std::string(kInput) + "\nR(a int)\n1\n";
  const std::string csv_out = "k,v,w\n1,\"x\ny\",z\n";
  struct close_case {
    const char* name;
    std::vector<std::string> args;
    bool to_stdout;
    std::string want;
  };
  const std::string out = s.path("out");
  const close_case cases[] = {
      {"text, by path", {in, out}, false, text_out},
      {"text, through -", {in, "-"}, true, text_out},
      {"csv, by path", {"--csv", s.path("a.csv"), s.path("b.csv"), "-o", out}, false, csv_out},
      {"csv, through -", {"--csv", s.path("a.csv"), s.path("b.csv")}, true, csv_out},
  };
  for (const close_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* const* vars : {kNoFault, kFailingClose}) {
      const bool fails = vars == kFailingClose;
      unlink(out.c_str());
      process_result r = wait_binary(
          start_binary(c.args, s.dir, 0, c.to_stdout ? out : "", load_fault_shim, vars));
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, fails ? kExitFailure : kExitOk);
      EXPECT_EQ(r.err, fails ? "natjoin: cannot write '" + (c.to_stdout ? std::string("-") : out) +
                                   "': Input/output error\n"
                             : "");
      // All of it was written, whole lines, before the close.
      EXPECT_EQ(escape(read_file(out)), escape(c.want));
    }
  }
}

// A read that fails midway: the output holds the copy of the whole lines
// read, never a line end the input does not have; in CSV mode no result.
TEST(Faults, ReadErrorMidwayLeavesTheLinesReadAndNoOther) {
  scratch s;
  // Small, and large enough for the reader's windows of 2 MiB.
  std::string small = "(R,S)\n\nR(a int,b t)\n1,x\n22,yy\n\nS(b t)\nx\n";
  std::string large = "(R,S)\n\nR(a int,b t)\n";
  for (int i = 0; i < 600000; ++i)
    large += std::to_string(i) + ",v" + std::to_string(i % 97) + "\n";
  large += "\nS(b t)\nv3\n";
  struct read_case {
    const std::string* input;
    std::size_t limit;  // the first byte that cannot be read
  };
  const read_case cases[] = {
      {&small, 0},
      {&small, 3},
      {&small, 6},
      {&small, 7},
      {&small, 12},
      {&small, 22},
      {&small, 25},
      {&small, small.size() - 1},
      {&large, large.size() / 2},
      {&large, large.find('\n', large.size() / 3) + 1},
      {&large, (std::size_t{5} << 20) + 3},
  };
  for (const read_case& c : cases) {
    const std::string& input = *c.input;
    SCOPED_TRACE(std::to_string(input.size()) + "-byte input, unreadable from byte " +
                 std::to_string(c.limit));
    const std::string in = s.path("in.txt"), out = s.path("out.txt");
    write_file(in, input);
    const std::string limit = "NATJOIN_SHIM_READ_LIMIT=" + std::to_string(c.limit);
    const char* const vars[] = {limit.c_str(), nullptr};
    process_result r =
        wait_binary(start_binary({"-q", in, out}, s.dir, 0, "", load_fault_shim, vars));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.err, "natjoin: cannot read '" + in + "': Input/output error\n");
    const std::size_t lf = c.limit == 0 ? std::string::npos : input.rfind('\n', c.limit - 1);
    std::string want = lf == std::string::npos ? "" : input.substr(0, lf + 1);
    // Line 2 is not copied: the empty line before a block stands there.
    if (want == "(R,S)\n\n") want = "(R,S)\n";
    EXPECT_TRUE(read_file(out) == want) << first_difference(read_file(out), want);
  }
  {
    SCOPED_TRACE("csv");
    write_file(s.path("a.csv"), "k,v\n1,x\n2,y\n");
    write_file(s.path("b.csv"), "k,w\n1,z\n");
    const std::string out = s.path("out.csv");
    write_file(out, kKept);
    const char* const vars[] = {"NATJOIN_SHIM_READ_LIMIT=9", nullptr};
    process_result r =
        wait_binary(start_binary({"--csv", s.path("a.csv"), s.path("b.csv"), "-o", out}, s.dir, 0,
                                 "", load_fault_shim, vars));
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.err, "natjoin: cannot read '" + s.path("a.csv") + "': Input/output error\n");
    // The headers are read, and this read fails, before the result is
    // opened: it is left as it was.
    EXPECT_EQ(read_file(out), kKept);
  }
}

// An address-space limit: every limit from the lowest at which a run
// passes up to far above it passes too, in both modes, on every core; the
// lowest is near what the run holds (its peak resident memory).
TEST(Faults, EveryAddressSpaceLimitAboveARunsNeedPasses) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space limit";
  }
  scratch s;
  const int n = 200000;
  std::string left = "b,a\n", right = "b,c\n";
  for (int i = 0; i < n; ++i) {
    left += std::to_string((i * 7919L) % n) + ",v" + std::to_string(i) + "\n";
    right += std::to_string(i) + ",w" + std::to_string(i) + "\n";
  }
  write_file(s.path("a.csv"), left);
  write_file(s.path("b.csv"), right);
  write_file(s.path("in.txt"), pair_input(n));
  struct sweep {
    const char* mode;
    std::vector<std::string> args;
    std::vector<std::string> reading;  // the inputs a message may name
  };
  const std::string out = s.path("out");
  const sweep sweeps[] = {
      {"text", {"-q", s.path("in.txt"), out}, {s.path("in.txt")}},
      {"csv",
       {"--csv", "-q", s.path("a.csv"), s.path("b.csv"), "-o", out},
       {s.path("a.csv"), s.path("b.csv")}},
  };
  for (const sweep& w : sweeps) {
    SCOPED_TRACE(w.mode);
    process_result full = wait_binary(start_binary(w.args, s.dir));
    ASSERT_EQ(full.status, kExitOk) << full.err;
    const std::string want = read_file(out);
    // The manual's three messages, and no other.
    std::vector<std::string> messages = {"natjoin: out of memory while joining\n",
                                         "natjoin: out of memory while writing '" + out + "'\n"};
    for (const std::string& in : w.reading) {
      messages.push_back("natjoin: out of memory while reading '" + in + "'\n");
    }
    rlim_t lowest = 0;
    for (rlim_t mib = 8; mib <= 400; mib += 6) {
      SCOPED_TRACE(std::to_string(mib) + " MiB");
      unlink(out.c_str());
      const rlim_t bytes = mib << 20;
      process_result r =
          wait_binary(start_binary(w.args, s.dir, 0, "", limit_address_space, &bytes));
      ASSERT_EQ(r.signal, 0) << r.err;
      if (lowest == 0 && r.status == kExitOk) lowest = mib;
      if (lowest != 0) {
        EXPECT_EQ(r.status, kExitOk) << "passed at " << lowest << " MiB, fails here: " << r.err;
        EXPECT_TRUE(read_file(out) == want);
      } else {
        EXPECT_EQ(r.status, kExitFailure);
        EXPECT_NE(std::find(messages.begin(), messages.end(), r.err), messages.end()) << r.err;
        if (file_exists(out)) expect_whole_line_prefix(read_file(out), want);
      }
    }
    ASSERT_NE(lowest, 0u);
    // The reserve of the threads and of the program's own mappings above
    // what the data holds.
    EXPECT_LT(static_cast<long>(lowest) * 1024, full.max_rss_kb + 48 * 1024)
        << "peak resident " << full.max_rss_kb / 1024 << " MiB, lowest limit " << lowest << " MiB";
  }
}

}  // namespace
}  // namespace natjoin::testing
