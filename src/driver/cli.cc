#include "driver/cli.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/csv_mode.h"
#include "driver/passes.h"
#include "driver/platform.h"

#ifndef NATJOIN_VERSION
#define NATJOIN_VERSION "unknown"
#endif

namespace natjoin {

namespace {

constexpr const char kUsage[] =
    "usage: natjoin INPUT OUTPUT\n"
    "       natjoin --csv [--tsv | --delimiter C] [-o RESULT] TABLE.csv...\n"
    "       natjoin --help | --version\n";

constexpr const char kHelp[] =
    "usage: natjoin INPUT OUTPUT\n"
    "       natjoin --csv [--tsv | --delimiter C] [-o RESULT] TABLE.csv...\n"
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
    "  Lines end in LF or CR LF.\n"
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
    "CSV mode (--csv): each TABLE.csv is a table named after the file, its header\n"
    "row the attribute names, which natjoin puts in ascending order itself. The\n"
    "tables are joined as above and the result is written as CSV with a header row.\n"
    "Fields follow RFC 4180: quoted fields may hold delimiters, doubled quotes and\n"
    "line breaks; lines end in LF or CR LF; a UTF-8 byte-order mark is ignored. An\n"
    "empty field is the empty string and matches another empty field; a short row\n"
    "ends in empty fields. A result field is quoted only when it must be.\n"
    "  --tsv          the files, and the result, are tab-separated\n"
    "  --delimiter C  the one byte C separates the fields (default ,)\n"
    "  -o RESULT      write the result to RESULT (default: standard output; - too)\n"
    "  TABLE.csv - is standard input.\n"
    "Example: natjoin --csv customers.csv orders.csv -o result.csv\n"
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

int fail(const std::string& message) {
  std::fprintf(stderr, "natjoin: %s\n", message.c_str());
  return kExitFailure;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

const char* usage_text() { return kHelp; }

int run_cli(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--csv") == 0) return run_csv_mode(argc, argv);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("natjoin " NATJOIN_VERSION "\n", stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
  }
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    std::fputs("Try 'natjoin --help' for more information.\n", stderr);
    return kExitFailure;
  }
  const std::string input_path = argv[1];
  const std::string output_path = argv[2];

  // Before any thread starts, so that the signals reach only their watcher.
  platform::on_termination(nullptr);

  std::string reason;
  platform::file_identity input_id;
  // "-" is standard input, or standard output.
  const bool input_is_stdin = input_path == "-";
  const bool output_is_stdout = output_path == "-";
  std::unique_ptr<byte_source> source =
      input_is_stdin ? platform::open_standard_input(&input_id, &reason)
                     : platform::open_input(input_path, &input_id, &reason);
  if (!source) return fail("cannot read " + quoted(input_path) + ": " + reason);
  bool same_file = false;
  std::unique_ptr<byte_sink> sink =
      output_is_stdout ? platform::open_standard_output({input_id}, &same_file, &reason)
                       : platform::open_output(output_path, input_id, &same_file, &reason);
  if (same_file) return fail("input and output are the same file: " + quoted(output_path));
  if (!sink) return fail("cannot write " + quoted(output_path) + ": " + reason);

  run_outcome outcome;
  bool written = false;
  {
    line_reader in(source.get());
    output out(sink.get(), platform::line_end());
    platform::on_termination(
        [&out] { out.flush_and_stop(std::chrono::milliseconds(2000)); });
    outcome = process(in, out);
    written = out.finish();
    if (!written && platform::is_broken_pipe(out.error())) platform::die_of_broken_pipe();
    if (!written) reason = platform::error_text(out.error());
    if (outcome.status == run_status::read_failed) {
      std::string why = platform::error_text(in.error());
      platform::on_termination(nullptr);
      return fail("cannot read " + quoted(input_path) + ": " + why);
    }
    platform::on_termination(nullptr);
  }
  if (!written) return fail("cannot write " + quoted(output_path) + ": " + reason);

  if (outcome.status == run_status::type_conflict) {
    // With the output on standard output, the report goes to standard error,
    // and there is no pause: its prompt would join the output, or the key
    // press would be read from the input.
    std::string report = conflict_report(outcome.conflict);
    std::FILE* console = output_is_stdout ? stderr : stdout;
    std::fwrite(report.data(), 1, report.size(), console);
    std::fflush(console);
    if (!input_is_stdin && !output_is_stdout) platform::wait_for_key_press();
    return kExitConflict;
  }
  return kExitOk;
}

}  // namespace natjoin
