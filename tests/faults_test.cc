// Faults, end to end with the real binary: files that cannot be read or
// written, input and output that are one file, and signals that end a run in
// the middle of its result. Each case checks the exit status (or the signal),
// the message, and what the output file holds afterwards.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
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

// A temporary directory, removed with everything in it at the end of a test.
struct scratch {
  std::string dir = temp_dir();
  ~scratch() { remove_tree(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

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

// Starts the binary. When run_as is not 0 and this process may change users,
// the child runs as that user (so that permissions bind even for root), from
// a copy of the binary in `dir`, which that user can reach wherever the build
// lies.
child start_binary(const std::vector<std::string>& args, const std::string& dir,
                   uid_t run_as = 0, const std::string& stdout_path = "") {
  child c;
  c.out_path = stdout_path.empty() ? dir + "/stdout" : stdout_path;
  c.err_path = dir + "/stderr";
  const bool other_user = run_as != 0 && can_change_user();
  const std::string binary = other_user ? copy_of_binary(dir) : "";
  c.pid = fork();
  if (c.pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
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
  auto deadline = steady_clock::now() + limit;
  for (;;) {
    pid_t done = waitpid(c.pid, &wstatus, WNOHANG);
    if (done == c.pid) break;
    if (done < 0 && errno != EINTR) break;
    if (steady_clock::now() > deadline) {
      r.timed_out = true;
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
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
  uid_t run_as;               // 0: as this process
  const char* message;        // with %I for the input path, %O for the output path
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
     [](const scratch& s) { return std::make_pair(s.path("missing.txt"), s.path("out.txt")); },
     0, "natjoin: cannot read '%I': No such file or directory\n", open_fault::absent},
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
                 << temp_base << " (set TMPDIR to a directory that every user may enter): "
                 << not_run;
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
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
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

}  // namespace
}  // namespace natjoin::testing
