// The command line, end to end: the real binary on files in a fresh
// directory.
#include "driver/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace natjoin::testing {
namespace {

// The tables share attribute b. Row 1,2 of R meets row 2,y of S and gives 1,2,y; row 3,4 has no
// partner, so it is in the echo but not in the result.
const char kInput[] = "(R,S)\n\nR(a int,b int)\n1,2\n3,4\n\nS(b int,c x)\n2,y\n";
const char kOutput[] =
    "(R,S)\n\nR(a int,b int)\n1,2\n3,4\n\nS(b int,c x)\n2,y\n\nresult(a int,b int,c x)\n1,2,y\n";
// Put in the output path before a run, to show afterwards whether the run replaced, emptied or
// left alone what was there.
const char kPrecious[] = "an earlier output that must survive\n";

// Messages are expected with the system's own text for the error number, so the tests do not spell
// that wording out.
std::string reason(int err) { return std::strerror(err); }

// GoogleTest builds a new fixture for each test, so each one starts in its own directory and
// cannot see files left by another.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir(); }
  void TearDown() override { remove_tree(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(Cli, UsageHelpAndVersion) {
  struct usage_case {
    std::vector<std::string> args;
    int status;
    bool usage_on_stderr;  // else: what stdout must hold
    std::string out;
    // When this is left empty, the usage text itself must be the first thing on stderr.
    std::string first_error_line = {};  // before the usage text
  };
  std::string version = "natjoin ";
#ifdef NATJOIN_PROJECT_VERSION
  // Without the macro only the program's name is checked at the start of the version line.
  version += NATJOIN_PROJECT_VERSION;
#endif
  const std::vector<usage_case> cases = {
      {{}, 2, true, ""},
      {{"only-one.txt"}, 2, true, ""},
      {{"--version-"}, 2, true, "", "natjoin: unknown option '--version-'\n"},
      {{"-x", "in.txt", "out.txt"}, 2, true, "", "natjoin: unknown option '-x'\n"},
      {{"-q", "--explain", "only-one.txt"}, 2, true, ""},
      {{"--", "only-one.txt"}, 2, true, ""},
      {{"--help"}, 0, false, usage_text()},
      {{"-h"}, 0, false, usage_text()},
      {{"-q", "--explain", "--help", "in.txt", "out.txt"}, 0, false, usage_text()},
      {{"--threads", "0", "in.txt", "out.txt"},
       2,
       true,
       "",
       "natjoin: --threads takes a whole number from 1 to 1024, not '0'\n"},
      {{"--threads=x", "in.txt", "out.txt"},
       2,
       true,
       "",
       "natjoin: --threads takes a whole number from 1 to 1024, not 'x'\n"},
      {{"--threads=1025", "in.txt", "out.txt"},
       2,
       true,
       "",
       "natjoin: --threads takes a whole number from 1 to 1024, not '1025'\n"},
      {{"--threads"}, 2, true, "", "natjoin: --threads needs a number\n"},
  };
  for (const usage_case& c : cases) {
    std::string label = "args:";
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    process_result r = run_binary(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.usage_on_stderr) {
      EXPECT_EQ(r.out, "");
      // rfind with position 0 can match only at the start, so this is a prefix test: the error
      // line, if there is one, directly followed by the first usage line. The rest of the usage
      // text is left open.
      EXPECT_EQ(r.err.rfind(c.first_error_line +
                                "usage: natjoin [-q] [--explain] [--threads N] [--] INPUT OUTPUT\n",
                            0),
                0u)
          << r.err;
    } else {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "");
    }
  }
  process_result r = run_binary({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Only the beginning is fixed, so more may follow the version on the line. The check is fatal
  // because back() below needs a string that is not empty.
  ASSERT_EQ(r.out.rfind(version, 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
}

TEST_F(Cli, RunWritesTheOutputAndArgumentsAfterTheSecondAreIgnored) {
  write_file(path("in.txt"), kInput);
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"extra", "--help", path("in.txt")}}) {
    std::vector<std::string> args = {path("in.txt"), path("out.txt")};
    args.insert(args.end(), extra.begin(), extra.end());
    // Written anew in each round; otherwise the second run could pass on the output the first one
    // left.
    write_file(path("out.txt"), kPrecious);  // an existing output is replaced
    process_result r = run_binary(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path("out.txt")), kOutput);
    EXPECT_EQ(read_file(path("in.txt")), kInput);
  }
}

// A run that must fail with exit status 2 and one message on stderr.
struct failure_case {
  std::string label;
  // May be null, for a case that needs no files of its own.
  std::function<void(const std::string& dir)> setup;
  std::string input, output;  // under the test directory unless absolute
  // Receives the paths exactly as they were passed to the binary, because the messages quote them
  // in that spelling.
  std::function<std::string(const std::string& in, const std::string& out)> message;
  // What the output path holds afterwards: its old bytes, no file at all,
  // none of its old bytes, or anything.
  enum { untouched, absent, emptied, any } output_after;
  bool relative;  // run inside the test directory with the paths as given
};

TEST_F(Cli, FilesThatCannotBeUsed) {
  auto cannot_read = [](int err) {
    // err is captured by value: the inner function is called long after cannot_read has returned.
    return [err](const std::string& in, const std::string&) {
      return "natjoin: cannot read '" + in + "': " + reason(err) + "\n";
    };
  };
  auto cannot_write = [](int err) {
    return [err](const std::string&, const std::string& out) {
      return "natjoin: cannot write '" + out + "': " + reason(err) + "\n";
    };
  };
  auto same_file = [](const std::string&, const std::string& out) {
    return "natjoin: input and output are the same file: '" + out + "'\n";
  };
  auto with_input = [](const std::string& dir) { write_file(dir + "/in.txt", kInput); };
  // Two paths bring on errors that only appear once a file is open. /proc/self/mem opens, but
  // reading at its start, where nothing is mapped, fails with EIO; /dev/full opens and fails
  // writes with ENOSPC. The same-file cases reach one file by equal paths, other spellings, a hard
  // link and symlinks in both directions, so comparing the path strings would not be enough.
  const std::vector<failure_case> cases = {
      {"missing input, no output yet", nullptr, "in.txt", "out.txt", cannot_read(ENOENT),
       failure_case::absent, false},
      {"missing input keeps an existing output",
       [](const std::string& dir) { write_file(dir + "/out.txt", kPrecious); }, "in.txt", "out.txt",
       cannot_read(ENOENT), failure_case::untouched, false},
      {"input is a directory, no output yet",
       [](const std::string& dir) { mkdir((dir + "/in.txt").c_str(), 0755); }, "in.txt", "out.txt",
       cannot_read(EISDIR), failure_case::absent, false},
      {"input is a directory keeps an existing output",
       [](const std::string& dir) {
         mkdir((dir + "/in.txt").c_str(), 0755);
         write_file(dir + "/out.txt", kPrecious);
       },
       "in.txt", "out.txt", cannot_read(EISDIR), failure_case::untouched, false},
      {"a missing input is reported before a bad output", nullptr, "in.txt", "no/such/dir/out.txt",
       cannot_read(ENOENT), failure_case::absent, false},
      {"a read error after the output is open", nullptr, "/proc/self/mem", "out.txt",
       cannot_read(EIO), failure_case::any, false},
      {"a read error after the output is open empties an old output",
       [](const std::string& dir) { write_file(dir + "/out.txt", kPrecious); }, "/proc/self/mem",
       "out.txt", cannot_read(EIO), failure_case::emptied, false},
      {"output in a missing directory", with_input, "in.txt", "missing/out.txt",
       cannot_write(ENOENT), failure_case::absent, false},
      {"output is a directory",
       [](const std::string& dir) {
         write_file(dir + "/in.txt", kInput);
         mkdir((dir + "/out.txt").c_str(), 0755);
       },
       "in.txt", "out.txt", cannot_write(EISDIR), failure_case::any, false},
      {"output on a full device", with_input, "in.txt", "/dev/full", cannot_write(ENOSPC),
       failure_case::any, false},
      {"the same path twice", with_input, "in.txt", "in.txt", same_file, failure_case::untouched,
       false},
      {"the same file as a.txt and ./a.txt", with_input, "in.txt", "./in.txt", same_file,
       failure_case::untouched, true},
      {"the same file through another spelling", with_input, "in.txt", "sub/../in.txt", same_file,
       failure_case::untouched, false},
      {"the same file through a hard link",
       [](const std::string& dir) {
         write_file(dir + "/in.txt", kInput);
         // A failed ASSERT leaves only this lambda, not the test, so the case's run still follows;
         // its own checks then report under the same label.
         ASSERT_EQ(link((dir + "/in.txt").c_str(), (dir + "/out.txt").c_str()), 0);
       },
       "in.txt", "out.txt", same_file, failure_case::untouched, false},
      {"the output is a symlink to the input",
       [](const std::string& dir) {
         write_file(dir + "/in.txt", kInput);
         ASSERT_EQ(symlink((dir + "/in.txt").c_str(), (dir + "/out.txt").c_str()), 0);
       },
       "in.txt", "out.txt", same_file, failure_case::untouched, false},
      {"the input is a symlink to the output",
       [](const std::string& dir) {
         write_file(dir + "/out.txt", kInput);
         ASSERT_EQ(symlink((dir + "/out.txt").c_str(), (dir + "/in.txt").c_str()), 0);
       },
       "in.txt", "out.txt", same_file, failure_case::untouched, false},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own directory, because the setups use the same names for different
    // things: in.txt is a file in one and a directory in another.
    scratch s;
    const std::string& dir = s.dir;
    // Must exist for "sub/../in.txt" to resolve, since the system looks up sub before it steps
    // back out of it.
    mkdir((dir + "/sub").c_str(), 0755);
    if (c.setup) c.setup(dir);
    // The spelling handed to the binary. Paths of a relative case stay as they are, so "./in.txt"
    // is passed just like that and the binary runs inside dir.
    auto where = [&](const std::string& p) {
      if (p[0] == '/' || c.relative) return p;
      return dir + "/" + p;
    };
    // The path by which the test itself reaches the file. The test does not change its own
    // directory, so even "./in.txt" of a relative case needs dir in front.
    auto local = [&](const std::string& p) { return p[0] == '/' ? p : dir + "/" + p; };
    const std::string in = where(c.input), out = where(c.output);
    // A device counts as not existing, so that it is not read: /dev/full delivers zero bytes
    // without end.
    const bool out_existed = file_exists(local(c.output)) && c.output.rfind("/dev/", 0) != 0;
    const std::string out_before = out_existed ? read_file(local(c.output)) : "";
    const std::string in_before = read_file(local(c.input));

    process_result r = run_binary({in, out}, "/dev/null", c.relative ? dir : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Compares all of stderr, so a second message or a stray line fails the case too.
    EXPECT_EQ(r.err, c.message(in, out));
    if (c.output_after == failure_case::absent) {
      EXPECT_FALSE(file_exists(local(c.output))) << "the output is not created";
    } else if (c.output_after == failure_case::untouched) {
      // Without this, a case that never made an output could pass by comparing nothing with
      // nothing.
      EXPECT_TRUE(out_existed);
      EXPECT_EQ(read_file(local(c.output)), out_before) << "the output keeps its bytes";
    } else if (c.output_after == failure_case::emptied) {
      EXPECT_TRUE(out_existed);
      // Asks only that the old text is gone; what the run wrote before the read error is left
      // open.
      EXPECT_EQ(read_file(local(c.output)).find(out_before), std::string::npos)
          << "the old output is emptied";
    }
    // With nothing read beforehand, as for a missing input, there is nothing to compare.
    if (!in_before.empty()) {
      EXPECT_EQ(read_file(local(c.input)), in_before) << "the input keeps its bytes";
    }
  }
}

TEST_F(Cli, UnreadableInputWhenPermissionsApply) {
  write_file(path("in.txt"), kInput);
  chmod(path("in.txt").c_str(), 0);
  // Root may read a file whatever its mode bits say, so the missing permission is tested for
  // rather than assumed after chmod.
  if (access(path("in.txt").c_str(), R_OK) == 0) {
    GTEST_SKIP() << "running as root: the file stays readable";
  }
  write_file(path("out.txt"), kPrecious);
  process_result r = run_binary({path("in.txt"), path("out.txt")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "natjoin: cannot read '" + path("in.txt") + "': " + reason(EACCES) + "\n");
  EXPECT_EQ(read_file(path("out.txt")), kPrecious);
}

// Options stand before the paths, `--` ends them, and words after OUTPUT
// are ignored even when they look like options.
TEST_F(Cli, OptionsBeforeThePathsAndDoubleDashEndsThem) {
  // The name has to reach the binary with its dash in front, which a full path would hide behind a
  // slash. So both runs take dir_ as their working directory and use bare names.
  write_file(path("-in.txt"), kInput);
  process_result r =
      run_binary({"-q", "--", "-in.txt", "out.txt", "--explain", "-x"}, "/dev/null", dir_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(path("out.txt")), kOutput);
  // Here --explain stands before the paths and does report, even together with -q; in the run
  // above it came after them, and stderr stayed empty.
  r = run_binary({"--explain", "-q", "--", "-in.txt", "out2.txt"}, "/dev/null", dir_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("natjoin: explain: -in.txt", 0), 0u) << r.err;
  EXPECT_EQ(read_file(path("out2.txt")), kOutput);
}

// A large table and a small one after it, from a file and from the same
// file as standard input, on one thread and several: the small table is
// indexed whatever the input's order, and the output is the same.
TEST_F(Cli, ALargeTableAndASmallOneAfterItOnEveryThreadCount) {
  const std::size_t rows = 5'000'000;  // about 68 MB: over the size from which files are mapped
  std::string input = "(L,S)\n\nL(a int,k int)\n";
  // The longest row, "4999999,99999" with its line feed, is 14 bytes, so 15 a row also leaves room
  // for the headers and the small table without growing the string again.
  input.reserve(rows * 15);
  for (std::size_t i = 0; i < rows; ++i) {
    input += std::to_string(i);
    input += ',';
    // 7919 shares no factor with 100,000, so the keys run through all values from 0 to 99,999 in
    // scattered order, each one 50 times over the 5,000,000 rows.
    input += std::to_string(i * 7919 % 100'000);
    input += '\n';
  }
  input += "\nS(k int,v text)\n17,x\n5,y\n17,z\n";
  // The output starts with an echo of the whole input, followed by an empty line and the result's
  // header.
  std::string expected = input + "\nresult(a int,k int,v text)\n";
  for (std::size_t i = 0; i < rows; ++i) {
    // Must stay the same formula as in the loop that writes the input.
    const std::size_t k = i * 7919 % 100'000;
    const std::string left = std::to_string(i) + "," + std::to_string(k) + ",";
    // Result rows follow the order of L and, for one row of L, the order of S: x before z. This
    // order must hold although the index is built on S. Key 17 gives 50 times 2 rows and key 5
    // gives 50, so 150 in all.
    if (k == 17) expected += left + "x\n" + left + "z\n";
    if (k == 5) expected += left + "y\n";
  }
  write_file(path("in.txt"), input);
  for (const char* threads : {"1", "2", "7"}) {
    // For standard input the path is "-" and the file is passed as the run's stdin, so the same
    // bytes arrive both ways.
    for (bool from_stdin : {false, true}) {
      SCOPED_TRACE(std::string(from_stdin ? "standard input" : "a path") + ", threads " + threads);
      process_result r =
          from_stdin
              ? run_binary({"--explain", "--threads", threads, "-", path("out.txt")},
                           path("in.txt"))
              : run_binary({"--explain", "--threads", threads, path("in.txt"), path("out.txt")});
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.err.find("'L'  line 3, 5,000,000 rows\n"), std::string::npos) << r.err;
      // The small table is indexed, whichever comes first in the input.
      EXPECT_NE(r.err.find("build on the right: index 'S' (3 rows)"), std::string::npos) << r.err;
      // A plain comparison in EXPECT_TRUE, because EXPECT_EQ would try to print both strings on a
      // failure, and each is tens of megabytes long.
      EXPECT_TRUE(read_file(path("out.txt")) == expected);
    }
  }
}

TEST_F(Cli, TypeConflictEndToEnd) {
  const std::string input = "(R,S)\n\nR(a int,b int)\n1,2\n\nS(b char,c x)\n2,y\n";
  write_file(path("in.txt"), input);
  // Standard input is a pipe that stays open and silent: a wait for a key
  // would never end, so the run must not wait when stdin is not a terminal.
  process_result r = run_binary_with_idle_stdin({path("in.txt"), path("out.txt")});
  EXPECT_FALSE(r.timed_out) << "the run waited on a standard input that is not a terminal";
  // A conflict in the data ends with status 1, unlike the 2 of usage errors and files that cannot
  // be used.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Hiba a bemeneti adatokban!\nb int eltero b char\n");
  EXPECT_EQ(r.err, "natjoin: type conflict: attribute 'b' is 'int' in 'R' (" + path("in.txt") +
                       ":3) and 'char' in 'S' (" + path("in.txt") +
                       ":6): a matched attribute must have one type\n");
  EXPECT_EQ(read_file(path("out.txt")), input) << "the output holds the echo only";
}

// Polls until pred() holds or about 30 seconds have passed (a guard against a
// hang, not a measurement).
bool eventually(const std::function<bool()>& pred) {
  // 6000 rounds of 5 ms make the 30 seconds.
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look, for a condition that became true during the last sleep.
  return pred();
}

TEST_F(Cli, TypeConflictWaitsForOneKeyOnATerminal) {
  const std::string input = "(R,S)\n\nR(b int)\n\nS(b char)\n";
  const std::string report = "Hiba a bemeneti adatokban!\nb int eltero b char\n";
  write_file(path("in.txt"), input);
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process
  // itself.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
  const std::string slave_name = ptsname(master);
  // The test keeps its own descriptor on the terminal side, through which it reads the settings
  // before the run and again after the child has ended.
  int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before;
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  // Both flags must be on at the start; otherwise the comparison at the end could not show that
  // raw mode was undone.
  ASSERT_TRUE((before.c_lflag & ICANON) && (before.c_lflag & ECHO));

  const std::string out_path = path("stdout"), err_path = path("stderr");
  pid_t pid = fork();
  if (pid == 0) {
    // A new session has no controlling terminal, so the child is detached from the one the tests
    // were started on before it opens the new one.
    setsid();
    int tty = open(slave_name.c_str(), O_RDWR);
    // Only stdin is the terminal. Stdout and stderr go to files, which the parent can poll while
    // the child is still waiting.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(tty, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::string binary = NATJOIN_BINARY, in = path("in.txt"), result = path("out.txt");
    // argv only points into the three strings above, which therefore have to live until execv
    // replaces the process.
    char* argv[] = {binary.data(), in.data(), result.data(), nullptr};
    execv(binary.c_str(), argv);
    // Reached only if execv failed. _exit skips the exit handlers and buffered output copied from
    // the test process by fork, and 127 cannot be mistaken for the expected status 1.
    _exit(127);
  }
  // Has to stop the test here: with a pid of -1, waitpid would accept any child and kill would
  // signal every process it may reach.
  ASSERT_GT(pid, 0);
  // The report comes first, then a prompt; the run then waits for a key.
  bool prompted = eventually([&] { return read_file(out_path).size() > report.size(); });
  int wstatus = 0;
  // WNOHANG makes waitpid return 0 while the child still runs. If it returns pid, the child is
  // reaped and must not be waited for again, which is why ended_early comes first in the condition
  // further down.
  bool ended_early = waitpid(pid, &wstatus, WNOHANG) == pid;
  // One key, no Enter: the terminal is in raw mode while it waits.
  ASSERT_EQ(write(master, "x", 1), 1);
  bool ended = ended_early || eventually([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; });
  // A child that ignored the key is killed and reaped, so no process outlives the test; wstatus
  // then records a signal, and the exit status check fails as well.
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
  }
  EXPECT_TRUE(prompted) << "no prompt after the report";
  EXPECT_FALSE(ended_early) << "the run did not wait for a key";
  EXPECT_TRUE(ended) << "one key press did not end the wait";
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1);
  // Only the beginning is compared, since the prompt follows the report and its wording is not
  // fixed here.
  EXPECT_EQ(read_file(out_path).rfind(report, 0), 0u) << read_file(out_path);
  EXPECT_EQ(read_file(err_path), "natjoin: type conflict: attribute 'b' is 'int' in 'R' (" +
                                     path("in.txt") + ":3) and 'char' in 'S' (" + path("in.txt") +
                                     ":5): a matched attribute must have one type\n");
  EXPECT_EQ(read_file(path("out.txt")), input);
  termios after;
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  // Compares just the two flags that were required to be on before the run; other settings are not
  // checked.
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO))
      << "the terminal is restored";
  close(slave);
  close(master);
}

}  // namespace
}  // namespace natjoin::testing
