/*
 * Turns a command line into one run of the program and an exit status. Help, version and usage
 * errors are answered first, and CSV runs are handed on whole. What remains is a text run: the
 * input is opened, then the output, process() carries lines from a line_reader to an output, and
 * the outcome is reported. The order matters: signal handling is set up before threads exist, the
 * thread pool is sized before the join, and the output is finished and closed before success is
 * reported. A stage variable follows the run so that a memory failure can name what it
 * interrupted.
 */
#include "driver/cli.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "driver/console_watch.h"
#include "driver/csv_mode.h"
#include "driver/options.h"
#include "driver/passes.h"
#include "driver/platform.h"
#include "driver/quote.h"
#include "driver/thread_budget.h"
#include "text/decompress.h"
#include "util/thread_pool.h"

#ifndef NATJOIN_VERSION
// Has to be a string literal: --version joins it to its neighbours at compile time, so this
// fallback prints "natjoin unknown".
#define NATJOIN_VERSION "unknown"
#endif

namespace natjoin {

namespace {

// Shown after a usage error in text mode. The same four lines open kHelp, so a changed option has
// to be changed in both.
constexpr const char kUsage[] =
    "usage: natjoin [-q] [--explain] [--threads N] [--] INPUT OUTPUT\n"
    "       natjoin --csv [-q] [--explain] [--threads N] [--tsv | --delimiter C]\n"
    "                     [-o RESULT] TABLE.csv...\n"
    "       natjoin --help | --version\n";

// Shown instead of kUsage once the options have settled on CSV mode, so the user sees only the
// form that applies. It repeats the CSV lines of kUsage and kHelp.
constexpr const char kCsvUsage[] =
    "usage: natjoin --csv [-q] [--explain] [--threads N] [--tsv | --delimiter C]\n"
    "                     [-o RESULT] TABLE.csv...\n";

// The text promises behaviour that lives elsewhere, such as the exit statuses of cli.h, and must
// change with it. Its example joins on b: row 1,2 of R meets row 2,'x,y' of S at b = 2 and gives
// 1,2,'x,y', the quoted comma staying inside one value.
constexpr const char kHelp[] =
    "usage: natjoin [-q] [--explain] [--threads N] [--] INPUT OUTPUT\n"
    "       natjoin --csv [-q] [--explain] [--threads N] [--tsv | --delimiter C]\n"
    "                     [-o RESULT] TABLE.csv...\n"
    "       natjoin --help | --version\n"
    "\n"
    "Computes the natural join of the tables that the query line of INPUT names.\n"
    "OUTPUT receives a copy of INPUT's query line and table blocks, then an empty\n"
    "line and the joined table in the same text form. Tables are joined in\n"
    "ascending order of their attribute names; attributes with equal names are\n"
    "matched, and values are compared as exact bytes. INPUT - is standard input,\n"
    "OUTPUT - standard output (a type conflict is then reported on standard error).\n"
    "\n"
    "Input format:\n"
    "  line 1        the query line: the tables to join, as (R,S) with no spaces\n"
    "  line 2        ignored\n"
    "  table blocks  a header line name(attr type,...) with the attributes in\n"
    "                ascending name order, then rows of comma-separated values;\n"
    "                an empty line ends a block. A value in single quotes may\n"
    "                hold commas.\n"
    "  Lines end in LF or CR LF. INPUT may be compressed with gzip, bzip2, xz or\n"
    "  zstd, told by its first bytes; a stream that does not decode is an error.\n"
    "\n"
    "Example input:\n"
    "  (R,S)\n"
    "\n"
    "  R(a int,b int)\n"
    "  1,2\n"
    "\n"
    "  S(b int,c text)\n"
    "  2,'x,y'\n"
    "gives, after the copy of the input, an empty line and:\n"
    "  result(a int,b int,c text)\n"
    "  1,2,'x,y'\n"
    "\n"
    "Options (before, between or after the paths; -- ends them; in the text mode\n"
    "words after OUTPUT are ignored):\n"
    "  -q, --quiet   no warnings and no progress line\n"
    "  --explain     after the run, report on standard error: the selected tables\n"
    "                with their rows and header lines, the join order, the\n"
    "                attributes each step matched and the rows it made, the\n"
    "                result's size, how the join was computed, and the time and\n"
    "                memory of each phase\n"
    "  --threads N   join on N threads (default: one per core); the result is\n"
    "                the same for every N\n"
    "  -h, --help    this text\n"
    "  --version     the version\n"
    "An option that takes one value may not be given twice with two values.\n"
    "\n"
    "Warnings: natjoin warns on standard error, as 'natjoin: warning: INPUT:LINE:\n"
    "text', of what most likely gives a result other than the one meant: a\n"
    "header whose attributes are not in ascending byte order, a name on the query\n"
    "line that no table has, a join with no shared attribute (a Cartesian\n"
    "product, with its row count), names equal but for letter case, a join that\n"
    "matched no rows, unmatched keys that would match with spaces, letter case or\n"
    "leading zeros ignored ('Kentucky' and 'Kentucky ', '4' and '004'), rows with\n"
    "more or fewer values than their header, quotes that never close, lines\n"
    "outside the format, and an input that looks binary. Those known before the\n"
    "join come before the result is written; a near miss, known once the join's\n"
    "keys are looked up, before its first row. Warnings change neither OUTPUT nor\n"
    "the exit status. On a terminal, a run longer than a second shows its\n"
    "progress.\n"
    "  Example: natjoin: warning: in.txt:6: 'S' (3 rows) shares no attribute name\n"
    "  with 'R' (2 rows): their Cartesian product makes 6 rows\n"
    "\n"
    "CSV mode: --csv, any option below, or CSV/TSV files (.csv .tsv .tab, also\n"
    "before .gz .bz2 .xz .zst) where INPUT and OUTPUT would stand; so\n"
    "'natjoin a.csv b.csv' joins the two and writes to standard output. Each file\n"
    "is a table named after the file without its extensions (flights.csv.gz is\n"
    "flights), its header row the attribute names, which natjoin puts in\n"
    "ascending order itself. The tables are joined as above and the result is\n"
    "written as CSV with a header row. Fields follow RFC 4180: quoted fields may\n"
    "hold delimiters, doubled quotes and line breaks; lines end in LF or CR LF; a\n"
    "UTF-8 byte-order mark is ignored. An empty field is the empty string and\n"
    "matches another empty field; a short row ends in empty fields. A result\n"
    "field is quoted only when it must be. .tsv and .tab files are read\n"
    "tab-separated, others comma-separated; the result is tab-separated when\n"
    "RESULT ends in .tsv or .tab, or is not a .csv file and every table is.\n"
    "  --tsv            every file, and the result, are tab-separated\n"
    "  --delimiter C    the one byte C separates the fields of all of them\n"
    "  -o RESULT        write the result to RESULT (default: standard output; - too)\n"
    "  -t, --table NAME=FILE\n"
    "                   FILE as a table named NAME (one file twice for a self-join)\n"
    "  -r, --rename TABLE:OLD=NEW[,OLD=NEW...]\n"
    "                   rename columns of TABLE before the join\n"
    "  --select COL[,COL...]\n"
    "                   write only these result columns, in this order\n"
    "  --header TABLE:COL[,COL...]\n"
    "                   TABLE's file has no header line: these are its columns\n"
    "  --comment C      skip the lines that begin with the byte C\n"
    "  -q, --explain, --threads N as above. TABLE.csv - is standard input. A file\n"
    "  may be compressed, as INPUT may.\n"
    "A table or column that these options name and that is not there ends the\n"
    "run with status 2 before anything is written. The warnings that apply to\n"
    "CSV (all but those of the text format's syntax) name FILE:LINE; a join step\n"
    "names the header line of the file it joins in. Three more: a header that\n"
    "looks binary, a header of one field holding tabs, semicolons or commas,\n"
    "and one file given twice with the same column names.\n"
    "Examples:\n"
    "  natjoin customers.csv orders.csv -o result.csv\n"
    "  natjoin flights.csv.gz airports.tsv -r airports:iata=origin\n"
    "  natjoin -t emp=staff.csv -t boss=staff.csv -r boss:id=manager,name=boss_name\n"
    "  natjoin --comment '#' --header zone1970:code,coord,tz,note zone1970.tab\n"
    "\n"
    "Other engines: the same join of the same files, with the same options,\n"
    "described instead of run, for an engine that spills to disk or runs on a\n"
    "cluster (docs/beyond-one-machine.md):\n"
    "  --plan           print the join as JSON: the tables in join order with their\n"
    "                   files and how they are read, the fields each step matches\n"
    "                   and the result's columns (contrib/dask/natjoin_dask.py)\n"
    "  --sql ENGINE     print the SQL that gives natjoin's exact result in ENGINE,\n"
    "                   duckdb or spark (untested here); with -o RESULT, DuckDB's\n"
    "                   writes RESULT as natjoin would. A file the engine would read\n"
    "                   otherwise than natjoin is refused with status 2.\n"
    "  Example: natjoin --sql duckdb customers.csv orders.csv -o result.csv | duckdb\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  type conflict in the input: an attribute declared with two different\n"
    "     types (reported on standard output; OUTPUT holds the copy only)\n"
    "  2  usage error, or INPUT cannot be read or OUTPUT cannot be written; in CSV\n"
    "     mode also a column name twice in one header or a quote never closed\n"
    "\n"
    "The manual page natjoin(1) describes the whole format, the join order and\n"
    "every message: man natjoin (or man ./natjoin.1 in the source tree).\n";

// What a run was doing when memory, or a thread, could not be had.
enum class stage { reading, joining, writing };

// Shared by the handlers inside and outside the join's block. The stage decides which path the
// message names; joining belongs to neither file and names none. The result is kExitFailure,
// through fail().
int out_of_memory(stage at, const std::string& input_path, const std::string& output_path) {
  switch (at) {
    case stage::reading:
      return fail("out of memory while reading " + shell_quoted(input_path));
    case stage::joining:
      return fail("out of memory while joining");
    case stage::writing:
      // Leaves the switch for the return below it, so that the function ends in a return whatever
      // the value. With no default label, a compiler can warn when a new stage is not handled.
      break;
  }
  return fail("out of memory while writing " + shell_quoted(output_path));
}

// Clears the flush a signal runs before the output it writes is destroyed.
struct termination_flush {
  ~termination_flush() { platform::on_termination(nullptr); }
};

// After a signal: the time the lines already formed get to reach the
// output, and then the time the line being written gets to be finished.
constexpr std::chrono::milliseconds kSignalPatience(1000);
constexpr std::chrono::milliseconds kSignalGrace(1000);

}  // namespace

// The message is an argument of %s and not the format itself, so a path holding a percent sign
// prints as it stands. Returning the status lets callers write "return fail(...)".
int fail(const std::string& message) {
  std::fprintf(stderr, "natjoin: %s\n", message.c_str());
  return kExitFailure;
}

void configure_threads(unsigned asked, std::uint64_t input_bytes) {
  // Zero means that no number was asked for. Only then do the cores, the address-space limit and
  // the input size count; a request for 8 threads is passed on as 8 even under a tight limit.
  if (asked == 0)
    asked = threads_within(usable_cores(), platform::address_space_limit(), input_bytes);
  thread_pool::configure(asked);
}

int fail_usage(const std::string& message, const char* usage) {
  // The status fail() returns is dropped here, since the same one is returned at the end.
  if (!message.empty()) fail(message);
  std::fputs(usage, stderr);
  std::fputs("Try 'natjoin --help' for more information.\n", stderr);
  return kExitFailure;
}

const char* usage_text() { return kHelp; }

// The decoder is asked first, and an empty answer means that the number is not one of its own; the
// system's text is then used. Asking the system first would give a decoding failure the words of
// some unrelated system error.
std::string read_error_text(int err) {
  std::string decoding = decode_error_text(err);
  return decoding.empty() ? platform::error_text(err) : decoding;
}

namespace {

// --help, --version and usage errors; nothing for a run.
std::optional<int> answer_without_run(const cli_options& options) {
  // A value means that the run is over and is its exit status; nullopt comes back only for the run
  // action.
  switch (options.what) {
    case cli_options::action::help:
      std::fputs(kHelp, stdout);
      // Standard output is buffered, so a full disk may show only at the flush. Checking both the
      // flush and the stream's error flag makes a help text that was cut short end with status 2
      // and not 0.
      return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? kExitOk : kExitFailure;
    case cli_options::action::version:
      std::fputs("natjoin " NATJOIN_VERSION "\n", stdout);
      return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? kExitOk : kExitFailure;
    case cli_options::action::usage_error:
      return fail_usage(options.error, options.mode == run_mode::csv ? kCsvUsage : kUsage);
    case cli_options::action::run:
      break;
  }
  return std::nullopt;
}

}  // namespace

int run_cli(int argc, char** argv) {
  const cli_options options = parse_options(argc, argv);
  // Settled before a file is opened or a thread is started, so a usage error leaves an existing
  // OUTPUT untouched.
  if (std::optional<int> status = answer_without_run(options)) return *status;
  // CSV mode opens its own files and reports its own outcome; everything below is for the text
  // mode only.
  if (options.mode == run_mode::csv) return run_csv_mode(options);
  const std::string& input_path = options.input;
  const std::string& output_path = options.output;

  // Before any thread starts, so that the signals reach only their watcher.
  platform::on_termination(nullptr);

  // Memory or a thread that cannot be had ends the run here, with the
  // output's committed lines written: the output then ends at a line end.
  stage at = stage::reading;
  try {
    std::string reason;
    // Filled in by opening the input and handed on when the output is opened, which is how
    // "natjoin a.txt a.txt" is noticed.
    platform::file_identity input_id;
    // "-" is standard input, or standard output.
    const bool input_is_stdin = input_path == "-";
    // Decides three things below: which sink is opened, where a conflict report goes and whether
    // the run may pause at its end.
    const bool output_is_stdout = output_path == "-";
    // Owns the input for the whole run. The reader below gets only a raw pointer, so source has to
    // outlive it; the same holds for sink and out.
    std::unique_ptr<byte_source> source =
        input_is_stdin ? platform::open_standard_input(&input_id, &reason)
                       : platform::open_input(input_path, &input_id, &reason);
    // Returning here, before the output is opened, means that a mistyped INPUT does not cost the
    // user an existing OUTPUT.
    if (!source) return fail("cannot read " + shell_quoted(input_path) + ": " + reason);
    // A compressed input's size says nothing of its tables': it counts as
    // unknown, as a pipe's.
    source = decoded_input(std::move(source));
    // Comes after decoded_input so that the hint is the one of the decoded source, and before
    // process(), as the pool must have its size before its first use.
    configure_threads(options.threads, source->size_hint());
    bool same_file = false;
    at = stage::writing;
    std::unique_ptr<byte_sink> sink =
        output_is_stdout ? platform::open_standard_output({input_id}, &same_file, &reason)
                         : platform::open_output(output_path, input_id, &same_file, &reason);
    // Tested ahead of the missing sink, so that a refusal for this reason gets its own message and
    // not the general one about writing.
    if (same_file) return fail("input and output are the same file: " + shell_quoted(output_path));
    if (!sink) return fail("cannot write " + shell_quoted(output_path) + ": " + reason);

    run_outcome outcome;
    bool written = false;
    // Lives outside the block below because the signal callback and both streams use it, and
    // because print() needs it after they are gone.
    console_watch console(options);
    {
      // The stage is set anew before each constructor, so that memory running out while the reader
      // is built is told with the input's path, and while the output is built with the output's.
      at = stage::reading;
      line_reader in(console.source(source.get()));
      at = stage::writing;
      output out(console.sink(sink.get()), platform::line_end());
      // Declared after out and therefore destroyed before it, on early returns and exceptions too.
      // The callback holds references to out and console; left in place, it could run on an output
      // that no longer exists.
      termination_flush clear_before_out_goes;
      // A signal leaves no progress line on the terminal, and the output
      // at its last whole line.
      platform::on_termination([&out, &console] {
        console.clear_progress_for_exit();
        // The two limits add up: at most 1000 ms for the lines already formed, then 1000 ms for
        // the one being written, about two seconds in all.
        out.flush_and_stop(kSignalPatience, kSignalGrace);
      });
      // Written by process() through a pointer, since a call that ends in an exception returns no
      // outcome to read the phase from.
      run_phase phase = run_phase::reading;
      bool exhausted = false;
      try {
        outcome = process(in, out, console.watch(), &phase);
      } catch (const std::bad_alloc&) {
        // Caught here and not by the outer handlers, because out must still exist for finish() to
        // write its committed lines. The flag brings both kinds of exception to one clean-up.
        exhausted = true;
      } catch (const std::system_error&) {
        // A thread that could not be started.
        exhausted = true;
      }
      // The output can have run out of memory without process() throwing, so its own flag is asked
      // as well.
      if (exhausted || out.out_of_memory()) {
        // The output's failure goes first, whatever the phase was: with it set during the join,
        // the message names the output's path and does not speak of joining.
        at = out.out_of_memory()           ? stage::writing
             : phase == run_phase::joining ? stage::joining
                                           : stage::reading;
        // The result is ignored, as the run fails either way; the call is made for the lines it
        // still writes.
        out.finish();
        console.stop_progress();
        return out_of_memory(at, input_path, output_path);
      }
      written = out.finish();
      int write_error = out.error();
      // Closing can bring up a write error that the earlier writes did not show, so it counts as
      // part of writing. It is tried only after a good finish(), which keeps the first error as
      // the one reported.
      if (written && !sink->close()) {
        written = false;
        write_error = sink->error();
      }
      console.stop_progress();
      // Looked at before any message is made, so that a reader that has gone away, as in "natjoin
      // in.txt - | head", is not treated as an ordinary write error.
      if (!written && platform::is_broken_pipe(write_error)) platform::die_of_broken_pipe();
      // Kept as text in the outer scope, because write_error ends with this block and the message
      // is printed after it.
      if (!written) reason = platform::error_text(write_error);
      // Inside the block because the error number belongs to the reader. It also comes before the
      // check for a failed write, so when both went wrong the input is the one named.
      if (outcome.status == run_status::read_failed) {
        return fail("cannot read " + shell_quoted(input_path) + ": " + read_error_text(in.error()));
      }
    }
    if (!written) return fail("cannot write " + shell_quoted(output_path) + ": " + reason);

    // Reached only when the output is completely written and closed, so what is printed here never
    // precedes a failure to write.
    console.print(outcome);
    if (outcome.status == run_status::type_conflict) {
      // With the output on standard output, the report goes to standard
      // error, and there is no pause: its prompt would join the output, or
      // the key press would be read from the input.
      std::string report = conflict_report(outcome.conflict);
      // With a file as OUTPUT the report goes to standard output; with - it goes to standard
      // error, and the echo there stays free of it.
      std::FILE* report_to = output_is_stdout ? stderr : stdout;
      std::fwrite(report.data(), 1, report.size(), report_to);
      std::fflush(report_to);
      // Waits only when both paths are files: "in.txt out.txt" pauses, while "- out.txt" and
      // "in.txt -" end at once.
      if (!input_is_stdin && !output_is_stdout) platform::wait_for_key_press();
      return kExitConflict;
    }
    return kExitOk;
  } catch (const std::bad_alloc&) {
    // Catches what fails outside the inner try, such as opening a file or building the reader. The
    // value of at was set before each of those steps, so the message fits the one that failed.
    return out_of_memory(at, input_path, output_path);
  } catch (const std::system_error&) {
    // A thread that cannot be started is told in the same words as missing memory.
    return out_of_memory(at, input_path, output_path);
  }
}

}  // namespace natjoin
