/*
 * Builds, prints, compares and runs everything the tests have in common. Expected results come
 * from the reference join: expect_engine_agrees turns plain tables into engine tables, plans the
 * chain once, then runs each engine entry point under every setting and compares values or bytes.
 * The settings and their thread pools are built on first use and shared by later callers in the
 * process. The in-memory sources and the sink stand in for files with chosen read sizes and
 * failures. For whole-program runs, a child process is forked with its output sent to files in a
 * temporary directory, which are read back once it has ended.
 */
#include "test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "text/reader.h"

namespace natjoin {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the
// namespace of the types they print, not in natjoin::testing.
void PrintTo(const rec_desc& d, std::ostream* os) {
  *os << testing::escape(d.name) << ":" << testing::escape(d.type);
}

void PrintTo(const table& t, std::ostream* os) { *os << testing::describe(t); }

}  // namespace natjoin

namespace natjoin::testing {

std::string run_in_memory(const std::string& input, run_outcome* outcome) {
  string_sink sink;
  run_outcome result;
  {
    // The inner scope finishes and destroys the output before sink.text is read, so nothing can
    // still be held back in it.
    line_reader in(input);
    output out(&sink);
    result = process(in, out);
    out.finish();
  }
  if (outcome != nullptr) *outcome = result;
  return sink.text;
}

table make_table(std::string name, std::vector<rec_desc> descs, std::vector<plain_row> rows) {
  return from_plain({std::move(name), std::move(descs), std::move(rows)});
}

std::vector<plain_row> rows_of(const table& t) { return to_plain(t).rows; }

// The backslash is escaped too, so a literal \x41 in the data cannot be mistaken for an escaped
// byte. The loop variable is unsigned because a negative char would be widened with its sign: byte
// 0xff has to print as \xff, not \xffffffff.
std::string escape(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string rows_text(const std::vector<plain_row>& rows) { return rows_text(rows, "\n"); }

// Values are neither quoted nor escaped, so a row of one empty value gives the line end alone.
std::string rows_text(const std::vector<plain_row>& rows, std::string_view line_end) {
  std::string text;
  for (const plain_row& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i > 0) text += ',';
      text += r[i];
    }
    text += line_end;
  }
  return text;
}

std::string csv_rows_text(const std::vector<plain_row>& rows, char delimiter,
                          std::string_view line_end) {
  std::string text;
  for (const plain_row& r : rows) {
    // Without the quotes this record would be a blank line. An empty field in a wider row needs
    // none: {"", "a"} gives ,a.
    if (r.size() == 1 && r[0].empty()) {
      text += "\"\"";
    } else {
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (i > 0) text += delimiter;
        const std::string& v = r[i];
        // Only the delimiter in use forces quotes: with ';' the value a,b is written as it is,
        // while a;b becomes "a;b". A value a"b becomes "a""b" under either.
        if (v.find_first_of(std::string{delimiter, '"', '\r', '\n'}) == std::string::npos) {
          text += v;
          continue;
        }
        text += '"';
        for (char c : v) {
          if (c == '"') text += '"';
          text += c;
        }
        text += '"';
      }
    }
    text += line_end;
  }
  return text;
}

std::string first_difference(std::string_view got, std::string_view want) {
  if (got == want) return "";
  std::size_t at = 0, line = 1;
  while (at < got.size() && at < want.size() && got[at] == want[at]) {
    if (got[at] == '\n') ++line;
    ++at;
  }
  // The search starts one byte before the difference, because the differing byte may itself be a
  // line feed in got. For got "a\nbc" and want "a\nbd", at is 3 and line is 2; the line feed found
  // is at 1, so both excerpts start at 2. The texts agree before at, so a start found in got also
  // fits want. When one text is a prefix of the other, at is the shorter one's length.
  const std::size_t from = got.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t start = from == std::string_view::npos || at == 0 ? 0 : from + 1;
  auto excerpt = [start](std::string_view text) {
    return escape(text.substr(std::min(start, text.size()), 120));
  };
  return "first difference on line " + std::to_string(line) + " (byte " + std::to_string(at) +
         "; " + std::to_string(got.size()) + " bytes against " + std::to_string(want.size()) +
         ")\n  got:  " + excerpt(got) + "\n  want: " + excerpt(want);
}

std::string reference_rows_text(const std::vector<plain_table>& list) {
  const reference_result r = reference_join_all(list);
  EXPECT_FALSE(r.conflict);
  return rows_text(r.result.rows);
}

thread_pool& test_pool(unsigned threads) {
  static std::mutex mu;
  static std::map<unsigned, std::unique_ptr<thread_pool>> pools;
  // The lock is held while a pool is made, so two callers asking for the same size get the same
  // one. The map owns pools through pointers, and a returned reference stays valid when other
  // sizes are added.
  std::lock_guard<std::mutex> lock(mu);
  std::unique_ptr<thread_pool>& pool = pools[threads];
  if (!pool) pool = std::make_unique<thread_pool>(threads);
  return *pool;
}

const std::vector<engine_setting>& engine_settings() {
  // Three sides, two unit sizes and four pool sizes give 24 settings, with the thread count
  // changing fastest. The options point at pools owned by test_pool, which outlive this list:
  // their map is fully constructed while the list is still being built, so it is destroyed after
  // it.
  static const std::vector<engine_setting> settings = [] {
    std::vector<engine_setting> list;
    const std::pair<std::optional<build_side>, const char*> sides[] = {
        {build_side::right, "built on the right"},
        {build_side::left, "built on the left where it can"},
        {std::nullopt, "the plan's own sides"}};
    // About one unit per thread, or so many that every unit holds a few
    // rows and the matches of any row with more than a few are cut up.
    const std::pair<std::size_t, const char*> units[] = {{1, "one unit per thread"},
                                                         {std::size_t{1} << 20, "finest units"}};
    for (const auto& [side, side_label] : sides) {
      for (const auto& [per_thread, units_label] : units) {
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
          engine_setting s;
          s.label = std::string(side_label) + ", " + units_label + ", " + std::to_string(threads) +
                    (threads == 1 ? " thread" : " threads");
          s.options.pool = &test_pool(threads);
          s.options.settings.side = side;
          s.options.settings.units_per_thread = per_thread;
          // Only the finest-units settings lower this bound; the others keep the default of the
          // join settings.
          if (per_thread > 1) s.options.settings.min_unit_work = 3;
          list.push_back(std::move(s));
        }
      }
    }
    return list;
  }();
  return settings;
}

std::vector<plain_row> expect_engine_agrees(const std::vector<plain_table>& list,
                                            const std::vector<engine_setting>& settings) {
  const reference_result want = reference_join_all(list);
  // ADD_FAILURE records a failure but does not leave the function, so each check here returns by
  // itself. This one returns no rows; the later ones return the reference's rows.
  if (list.size() < 2 || want.conflict) {
    ADD_FAILURE() << "not a chain of two tables or more without a type conflict";
    return {};
  }
  const std::vector<plain_row>& rows = want.result.rows;
  std::vector<table> tables;
  for (const plain_table& p : list) tables.push_back(from_plain(p));
  // The chain holds addresses of elements of tables, so it is filled only once that vector has
  // stopped growing.
  std::vector<const table*> chain;
  for (const table& t : tables) chain.push_back(&t);
  chain_plan plan;
  // A value from plan_chain counts as a failure here. The merged descriptors must match the
  // reference before any rows are compared, since every later call uses this plan.
  if (plan_chain(chain, &plan).has_value() || plan.descs != want.result.descs) {
    ADD_FAILURE() << "plan_chain disagrees with the reference's merge";
    return rows;
  }
  const std::string text = rows_text(rows, "\n");
  struct written {
    row_format format;
    std::string_view line_end;
    std::string want;
  };
  const written formats[] = {
      {row_format{}, "\n", text},
      {row_format{}, "\r\n", rows_text(rows, "\r\n")},
      {row_format{true, ',', false}, "\n", csv_rows_text(rows, ',', "\n")},
      {row_format{true, ';', false}, "\r\n", csv_rows_text(rows, ';', "\r\n")},
  };
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const engine_setting& s = settings[i];
    SCOPED_TRACE(s.label);
    row_list got;
    chain_rows(chain, plan, &got, s.options);
    // The rows are put into a table without name or descriptors only so that rows_of can convert
    // them.
    table stored;
    stored.rows = std::move(got);
    const std::vector<plain_row> stored_rows = rows_of(stored);
    if (stored_rows != rows) {
      ADD_FAILURE() << "chain_rows: " << first_difference(rows_text(stored_rows), text);
      return rows;
    }
    const join_result all = join_all(tables, s.options);
    if (all.conflict || to_plain(all.result).rows != rows ||
        all.result.descs != want.result.descs) {
      ADD_FAILURE() << "join_all: " << first_difference(rows_text(rows_of(all.result)), text);
      return rows;
    }
    std::vector<std::string> first;
    const chain_count counted = count_chain_rows(chain, plan, &first, s.options);
    // With no result rows, the first row must come back empty.
    if (counted.rows != rows.size() || first != (rows.empty() ? plain_row{} : rows[0])) {
      ADD_FAILURE() << "count_chain_rows: " << counted.rows << " rows against " << rows.size()
                    << ", first row " << rows_text({first});
      return rows;
    }
    // The text with "\n" under every setting, and the other formats in
    // turn: each meets every side, unit size and pool over the settings.
    for (const written* f : {&formats[0], &formats[1 + i % 3]}) {
      // The second format index runs 1, 2, 3, 1 and so on as i grows. Thread counts repeat every 4
      // settings and formats every 3, so 12 default settings in a row pair each pool size with
      // each of these formats.
      const written& w = *f;
      const std::string out = output_text(
          [&](output& o) { write_chain_rows(chain, plan, o, w.format, s.options); }, w.line_end);
      if (out != w.want) {
        ADD_FAILURE() << "write_chain_rows, " << (w.format.csv ? "CSV" : "text") << ", "
                      << escape(w.line_end) << ": " << first_difference(out, w.want);
        return rows;
      }
    }
  }
  return rows;
}

std::string header_text(const std::string& name, const std::vector<rec_desc>& descs) {
  std::string text = name + "(";
  for (std::size_t i = 0; i < descs.size(); ++i) {
    if (i > 0) text += ',';
    text += descs[i].name + " " + descs[i].type;
  }
  return text + ")";
}

std::string block_text(const plain_table& t) {
  return header_text(t.name, t.descs) + "\n" + rows_text(t.rows);
}

std::string describe(const plain_table& t) {
  std::string out = escape(t.name) + "(";
  for (std::size_t i = 0; i < t.descs.size(); ++i) {
    if (i > 0) out += ",";
    out += escape(t.descs[i].name) + ":" + escape(t.descs[i].type);
  }
  out += ")";
  for (const plain_row& r : t.rows) {
    out += " [";
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i > 0) out += "|";
      out += escape(r[i]);
    }
    out += "]";
  }
  return out;
}

std::string describe(const table& t) { return describe(to_plain(t)); }

long trickle_source::read(char* buf, std::size_t n) {
  // The failure point is tested before the end of the bytes, and a read is cut short so as not to
  // pass it. With 5 bytes, a step of 2 and fail_after 3, the reads give 2, 1 and then -1. If
  // fail_after equals the length, the read after the last byte fails instead of returning 0; if it
  // is larger, the end is an ordinary 0.
  if (pos_ >= fail_after_) return -1;
  std::size_t limit = std::min(fail_after_, bytes_.size());
  std::size_t take = std::min({n, step_, limit - pos_});
  std::copy_n(bytes_.data() + pos_, take, buf);
  pos_ += take;
  return static_cast<long>(take);
}

long file_source::read(char* buf, std::size_t n) {
  const std::size_t take = std::min({n, step_, bytes_.size() - pos_});
  std::copy_n(bytes_.data() + pos_, take, buf);
  pos_ += take;
  return static_cast<long>(take);
}

// Leaves pos_ alone, so positional and sequential reads do not disturb each other. Calls at or
// past the end count in reads_at as well. The offset is compared at its full 64 bits before it is
// narrowed.
long file_source::read_at(std::uint64_t offset, char* buf, std::size_t n) {
  ++reads_at;
  if (offset >= bytes_.size()) return 0;
  const std::size_t at = static_cast<std::size_t>(offset);
  const std::size_t take = std::min({n, step_, bytes_.size() - at});
  std::copy_n(bytes_.data() + at, take, buf);
  return static_cast<long>(take);
}

bool failing_sink::write(const char* data, std::size_t n) {
  // A write is taken whole or not at all. With a limit of 4 and "abc" stored, "de" is refused and
  // text stays "abc", though a single byte would still fit.
  if (text.size() + n > limit_) return false;
  text.append(data, n);
  return true;
}

std::vector<std::string> all_lines(line_reader& in) {
  std::vector<std::string> lines;
  std::string_view line;
  while (in.next(&line)) lines.emplace_back(line);
  return lines;
}

blocks_read read_all_blocks(std::string_view input) {
  blocks_read r;
  // The tables are collected as a side effect while the echo is written; output_text returns only
  // after finishing the output, so the echo is complete.
  r.echo = output_text([&](output& out) {
    line_reader in(input);
    while (std::optional<table> t = read_table(in, out)) r.tables.push_back(std::move(*t));
  });
  return r;
}

namespace {

// Runs the binary with the given descriptor as stdin; the caller closes it.
process_result run_with_stdin(const std::vector<std::string>& args, int stdin_fd,
                              int close_in_child, int limit_seconds, const std::string& cwd) {
  std::string dir = temp_dir();
  // Output goes to files rather than pipes, so a child that prints a lot cannot block on a full
  // pipe while the parent merely polls for its end.
  std::string out_path = dir + "/stdout", err_path = dir + "/stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(stdin_fd, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (close_in_child >= 0) close(close_in_child);
    // The output files are opened before the directory changes, so a relative temporary path still
    // means the parent's directory. _exit skips the exit handlers and stdio buffers inherited from
    // the test process.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    exec_natjoin(args);
  }
  process_result r;
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  for (;;) {
    // WNOHANG makes this return 0 while the child still runs, which lets the loop check the
    // deadline between sleeps.
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      // The killed child is reaped here, which also fills wstatus: a timed-out run normally
      // reports SIGKILL as its signal and keeps status -1.
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  remove_tree(dir);
  return r;
}

}  // namespace

process_result run_binary(const std::vector<std::string>& args, const std::string& stdin_path,
                          const std::string& cwd) {
  int in = open(stdin_path.c_str(), O_RDONLY);
  process_result r = run_with_stdin(args, in, -1, 600, cwd);
  if (in >= 0) close(in);
  return r;
}

process_result run_binary_with_idle_stdin(const std::vector<std::string>& args, int limit_seconds) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // The parent holds the writing end until the run is over, so a read of stdin waits instead of
  // seeing end of file. The child closes its own copy.
  process_result r = run_with_stdin(args, fds[0], fds[1], limit_seconds, "");
  close(fds[0]);
  close(fds[1]);
  return r;
}

void exec_natjoin(const std::vector<std::string>& args, const std::string& binary) {
  std::vector<char*> argv;
  std::string path = binary.empty() ? std::string(NATJOIN_BINARY) : binary;
  argv.push_back(path.data());
  // execv takes non-const pointers, so the arguments are copied first. The vector is complete
  // before addresses are taken, as growing it could move the strings. The list must end in a null
  // pointer.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(path.c_str(), argv.data());
  _exit(127);
}

std::string copy_of_binary(const std::string& dir) {
  std::string path = dir + "/natjoin";
  std::error_code ec;
  std::filesystem::copy_file(NATJOIN_BINARY, path,
                             std::filesystem::copy_options::overwrite_existing, ec);
  // chmod sets the mode exactly, whatever the umask; the copy alone would not ensure that other
  // users may run it.
  if (ec || chmod(path.c_str(), 0755) != 0) return "";
  return path;
}

std::string temp_dir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/natjoin-test-XXXXXX";
  // mkdtemp replaces the six X's in place, hence the writable string. On failure the result is an
  // empty string.
  char* made = mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

// Errors go into ec and are dropped, so cleanup from the destructor of scratch does not throw on a
// file system error.
void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing, and so does a
  // directory.
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace natjoin::testing
