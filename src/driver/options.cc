/*
 * Turns argv into one cli_options value without opening a file. parse_options has read_words cut
 * the whole command line into words, picks the mode from them, and only then applies the options,
 * because an option late on the line can still change how the earlier paths are taken.
 * option_reader writes the options one by one into the shared result and stops at the first
 * refusal; checks on combinations come last. The path helpers below work on the file name alone
 * and decide format, table name and delimiter from it.
 */
#include "driver/options.h"

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "driver/quote.h"

namespace natjoin {

namespace {

// The options, with what each takes. A single-valued option's value is
// kept per `slot`, so that two spellings of one setting meet.
struct option_def {
  std::string_view long_name;
  std::string_view short_name;  // empty: none
  bool takes_value;
  bool csv_only;
  std::string_view slot;  // single-valued: its slot; empty: may repeat
};

// take() tells options apart by long_name, so a new entry also needs a branch there, and one in
// what_it_needs() if it takes a value. --tsv and --delimiter share the slot "delimiter", which
// makes them compete for one value. csv_only alone is enough to switch the run to CSV mode.
constexpr std::array<option_def, 16> kOptions = {{
    {"--csv", "", false, true, ""},
    {"--quiet", "-q", false, false, ""},
    {"--explain", "", false, false, ""},
    {"--threads", "", true, false, "--threads"},
    {"--help", "-h", false, false, ""},
    {"--version", "", false, false, ""},
    {"--tsv", "", false, true, "delimiter"},
    {"--delimiter", "", true, true, "delimiter"},
    {"--output", "-o", true, true, "-o"},
    {"--table", "-t", true, true, ""},
    {"--rename", "-r", true, true, ""},
    {"--select", "", true, true, "--select"},
    {"--header", "", true, true, ""},
    {"--comment", "", true, true, "--comment"},
    {"--plan", "", false, true, ""},
    {"--sql", "", true, true, "--sql"},
}};

// One argument as read: a path, or an option with its value.
struct word {
  // Points into kOptions, so it stays valid for the whole program.
  const option_def* def = nullptr;  // null: a path, or an unknown option
  std::string text;                 // the argument as given (a path: the path)
  // Empty for an option without a value, but also for `--sql=`; missing_value tells the case where
  // no value could be read at all.
  std::string value;
  bool path = false;
  bool missing_value = false;  // the option is the last argument
};

// The match is exact and case-sensitive, with no abbreviations: `--thread` is unknown.
const option_def* find_option(std::string_view name) {
  for (const option_def& o : kOptions) {
    if (o.long_name == name || (!o.short_name.empty() && o.short_name == name)) return &o;
  }
  return nullptr;
}

// Knows nothing of modes and refuses nothing: an unknown option or a lacking value is only marked
// in its word, so that parse_options can look for --help first.
std::vector<word> read_words(int argc, char** argv) {
  std::vector<word> words;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    word w;
    w.text = std::string(a);
    // The length test makes "" and "-" paths. options_end is tested first, so a second "--" is a
    // path as well.
    if (options_end || a.size() < 2 || a[0] != '-') {
      w.path = true;
    } else if (a == "--") {
      // The marker itself leaves no word behind, so it is not counted as a path.
      options_end = true;
      continue;
    } else {
      std::string_view name = a;
      const std::size_t eq = a.find('=');
      // Only a long option is split at '='. `-o=x` is looked up whole, is not found and ends as an
      // unknown option.
      const bool inline_value = a.rfind("--", 0) == 0 && eq != std::string_view::npos;
      if (inline_value) name = a.substr(0, eq);
      w.def = find_option(name);
      // An option that takes no value does not take one after '=' either.
      if (w.def && inline_value && !w.def->takes_value) w.def = nullptr;
      if (w.def && w.def->takes_value) {
        if (inline_value) {
          w.value = std::string(a.substr(eq + 1));
        } else if (i + 1 < argc) {
          // The next argument is taken whatever it looks like: in `-o --help` the word --help is a
          // file name and asks for no help. Advancing i keeps it from being read again as a word
          // of its own.
          w.value = argv[++i];
        } else {
          w.missing_value = true;
        }
      }
    }
    words.push_back(std::move(w));
  }
  return words;
}

// Splits "a,b,c" at its commas; an empty list or an empty name gives {}.
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = text.find(',', at);
    // At the last name comma is npos, and npos - at is still at least the rest of the text, so
    // substr runs to the end.
    const std::string_view name = text.substr(at, comma - at);
    // Also catches a trailing comma: for "a," the second round starts at 2, the end of the text,
    // and finds an empty name. The names already gathered are dropped, so callers need only test
    // for an empty result.
    if (name.empty()) return {};
    names.emplace_back(name);
    if (comma == std::string_view::npos) return names;
    at = comma + 1;
  }
}

// Called only for an option whose value is missing. The last return serves --select, and would
// serve any new option not listed here.
std::string what_it_needs(const option_def& o) {
  if (o.long_name == "--threads") return "a number";
  if (o.long_name == "--delimiter" || o.long_name == "--comment") return "a character";
  if (o.long_name == "--output") return "a file name";
  if (o.long_name == "--table") return "NAME=FILE";
  if (o.long_name == "--rename") return "TABLE:OLD=NEW";
  if (o.long_name == "--header") return "TABLE:COL[,COL...]";
  if (o.long_name == "--sql") return "an engine: duckdb or spark";
  return "COL[,COL...]";
}

// The spelling a message uses for an option: as the user gave it.
std::string spelling(const word& w) {
  // `--output=x.csv` gives "--output", while "-o" stays as it is.
  const std::size_t eq = w.text.find('=');
  return w.text.rfind("--", 0) == 0 && eq != std::string::npos ? w.text.substr(0, eq) : w.text;
}

// Applies words in command-line order and remembers in given_ what each slot received, so one
// reader must serve the whole command line. After a refusal the options taken before it remain set
// in *o_; the caller is expected to stop.
class option_reader {
 public:
  explicit option_reader(cli_options* o) : o_(o) {}

  // Takes one option; false, with o_->error set, when it is refused.
  bool take(const word& w) {
    // The caller must have ruled out paths and unknown options, whose def is null.
    const option_def& s = *w.def;
    if (w.missing_value) return refuse(spelling(w) + " needs " + what_it_needs(s));
    // Runs before the value is checked, so a second, different value is reported as a change even
    // when it is malformed too.
    if (!s.slot.empty() && !once(s, w)) return false;
    const std::string_view n = s.long_name;
    if (n == "--quiet") {
      o_->quiet = true;
    } else if (n == "--explain") {
      o_->explain = true;
    } else if (n == "--threads") {
      o_->threads = parse_threads(w.value);
      // 0 stands for "not given" in cli_options, so a typed 0 has to be refused like any other bad
      // number.
      if (o_->threads == 0) {
        return refuse("--threads takes a whole number from 1 to " + std::to_string(kMaxThreads) +
                      ", not " + shell_quoted(w.value));
      }
    } else if (n == "--tsv") {
      o_->delimiter = '\t';
    } else if (n == "--delimiter") {
      // Counts bytes, not characters: a UTF-8 character of several bytes is refused.
      if (w.value.size() != 1)
        return refuse("the delimiter must be one byte: " + shell_quoted(w.value));
      // These bytes already have a role in CSV, as quotes and line ends, and could not be told
      // from a delimiter.
      if (w.value[0] == '"' || w.value[0] == '\r' || w.value[0] == '\n') {
        return refuse("the delimiter cannot be a double quote, CR or LF");
      }
      o_->delimiter = w.value[0];
    } else if (n == "--output") {
      o_->result = w.value;
      // Separates an explicit `-o -` from the default result, which is "-" too.
      o_->result_given = true;
    } else if (n == "--table") {
      const std::size_t eq = w.value.find('=');
      // The first '=' splits, so a path may contain more of them: "t=a=b.csv" is table t in file
      // a=b.csv. Both sides must be non-empty.
      if (eq == std::string::npos || eq == 0 || eq + 1 == w.value.size()) {
        return refuse(spelling(w) + " takes NAME=FILE, not " + shell_quoted(w.value));
      }
      o_->tables.push_back({w.value.substr(0, eq), w.value.substr(eq + 1), true});
    } else if (n == "--rename") {
      rename_arg r;
      // "T:a=b,c=d" becomes table T with the pairs (a, b) and (c, d). The work is done on the
      // local r, so a refused argument leaves nothing in o_->renames.
      const std::size_t colon = w.value.find(':');
      bool good = colon != std::string::npos && colon > 0;
      if (good) {
        r.table = w.value.substr(0, colon);
        for (const std::string& pair : split_names(std::string_view(w.value).substr(colon + 1))) {
          const std::size_t eq = pair.find('=');
          if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) {
            good = false;
            break;
          }
          r.columns.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        }
        // split_names gives no pairs for an empty or badly separated list; the loop then never
        // runs, and this test is what refuses it.
        good = good && !r.columns.empty();
      }
      if (!good) {
        return refuse(spelling(w) + " takes TABLE:OLD=NEW[,OLD=NEW...], not " +
                      shell_quoted(w.value));
      }
      o_->renames.push_back(std::move(r));
    } else if (n == "--header") {
      header_arg h;
      const std::size_t colon = w.value.find(':');
      if (colon != std::string::npos && colon > 0) {
        h.table = w.value.substr(0, colon);
        h.columns = split_names(std::string_view(w.value).substr(colon + 1));
      }
      // One test for every bad form: without a colon, or with an empty table name, columns was
      // never filled, and split_names returns nothing for an empty column.
      if (h.columns.empty()) {
        return refuse("--header takes TABLE:COL[,COL...], not " + shell_quoted(w.value));
      }
      o_->headers.push_back(std::move(h));
    } else if (n == "--select") {
      o_->select = split_names(w.value);
      // An empty select means all columns to later code, so a malformed list must be refused here
      // and not passed on.
      if (o_->select.empty()) {
        return refuse("--select takes COL[,COL...], not " + shell_quoted(w.value));
      }
    } else if (n == "--comment") {
      if (w.value.size() != 1 || w.value[0] == '\r' || w.value[0] == '\n') {
        return refuse("the comment character must be one byte other than CR or LF: " +
                      shell_quoted(w.value));
      }
      o_->comment = w.value[0];
    } else if (n == "--plan") {
      o_->plan = true;
    } else if (n == "--sql") {
      // The comparison is case-sensitive. A non-empty sql_engine is also how parse_options knows
      // that --sql was given.
      if (w.value != "duckdb" && w.value != "spark") {
        return refuse("unknown engine " + shell_quoted(w.value) + " for --sql: duckdb or spark");
      }
      o_->sql_engine = w.value;
    }
    // --csv gets here without a branch of its own: its whole effect is on the mode, which is
    // settled before any option is taken.
    return true;
  }

 private:
  // Returns false so that a caller can set the error and leave in one statement.
  bool refuse(std::string message) {
    o_->what = cli_options::action::usage_error;
    o_->error = std::move(message);
    return false;
  }

  // A single-valued option: its value may be given again, not changed.
  bool once(const option_def& s, const word& w) {
    // Values are compared by meaning, not spelling: `--threads 4` and `--threads 04` agree, and
    // --tsv counts as a delimiter of one tab.
    const std::string value = s.long_name == "--tsv"       ? std::string(1, '\t')
                              : s.long_name == "--threads" ? std::to_string(parse_threads(w.value))
                                                           : w.value;
    // emplace leaves an existing entry alone, so `it` refers to the first spelling and value. The
    // key is a view of a literal in kOptions and cannot dangle.
    const auto [it, first] = given_.emplace(s.slot, std::make_pair(spelling(w), value));
    if (first || it->second.second == value) return true;
    // The slot has two spellings, so the general message, which names just the first, would
    // mislead.
    if (s.slot == "delimiter") return refuse("give one delimiter: --tsv or --delimiter C");
    return refuse(it->second.first + " is given twice with different values: " +
                  shell_quoted(it->second.second) + " and " + shell_quoted(value));
  }

  cli_options* o_;
  std::map<std::string_view, std::pair<std::string, std::string>> given_;
};

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Changes ASCII letters only, whatever the locale; the bytes of UTF-8 names pass through unchanged
// and the length stays the same.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The file name without its folders.
std::string_view base_name(std::string_view path) {
  // Both separators count on every platform, so a backslash in a file name also ends a folder.
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The base name without a compression extension.
std::string_view without_compression(std::string_view name) {
  // The lowered copy is for comparing only. What is returned is a view of the caller's text, with
  // its case kept, and must not outlive it.
  const std::string low = lower(name);
  for (std::string_view ext : {".gz", ".bz2", ".xz", ".zst"}) {
    // A file called just ".gz" keeps its name. One extension at most is removed: "a.gz.gz" gives
    // "a.gz".
    if (ends_with(low, ext) && name.size() > ext.size())
      return name.substr(0, name.size() - ext.size());
  }
  return name;
}

}  // namespace

unsigned parse_threads(std::string_view text) {
  // Four digits suffice for kMaxThreads and keep n at 9999 or less, so it cannot overflow. "00004"
  // is refused for its length.
  if (text.empty() || text.size() > 4) return 0;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= kMaxThreads ? n : 0;
}

std::string format_extension(std::string_view path) {
  const std::string_view name = without_compression(base_name(path));
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden file's name, not an extension: ".csv" has none.
  if (dot == std::string_view::npos || dot == 0) return {};
  return lower(name.substr(dot + 1));
}

bool is_table_file(std::string_view path) {
  // "-" has no extension, so standard input as a first path does not select the CSV mode by
  // itself.
  const std::string ext = format_extension(path);
  return ext == "csv" || ext == "tsv" || ext == "tab";
}

std::string table_name(std::string_view path) {
  std::string_view name = without_compression(base_name(path));
  const std::size_t dot = name.rfind('.');
  // Removes whatever the last extension is, not just the known ones: "notes.txt" is table notes.
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

char file_delimiter(std::string_view path) {
  const std::string ext = format_extension(path);
  return ext == "tsv" || ext == "tab" ? '\t' : ',';
}

char result_delimiter(const cli_options& o) {
  if (o.delimiter != 0) return o.delimiter;
  if (o.result != "-") {
    const std::string ext = format_extension(o.result);
    if (ext == "tsv" || ext == "tab") return '\t';
    if (ext == "csv") return ',';
  }
  // Without this test the loop below would find no comma file among zero tables and answer with a
  // tab.
  if (o.tables.empty()) return ',';
  for (const table_arg& t : o.tables) {
    // One comma-separated table decides: a.tsv with b.csv gives a comma. Standard input counts as
    // comma-separated.
    if (file_delimiter(t.path) != '\t') return ',';
  }
  return '\t';
}

cli_options parse_options(int argc, char** argv) {
  cli_options o;
  const std::vector<word> words = read_words(argc, argv);

  // The first two paths, where INPUT and OUTPUT would stand, decide: a
  // CSV or TSV file there is a table.
  std::vector<std::string_view> first_paths;
  bool csv_option = false;
  for (const word& w : words) {
    if (w.path) {
      // The views refer to the strings in `words`, which is const and outlives them.
      if (first_paths.size() < 2) first_paths.push_back(w.text);
    } else if (w.def && w.def->csv_only) {
      csv_option = true;
    }
  }
  // Starts false when there is no path; otherwise the loop would count an empty list as all
  // tables.
  bool tables_named = !first_paths.empty();
  // All of them must match: "a.csv out.txt" stays in the text mode, "a.csv" alone is a CSV run.
  for (std::string_view p : first_paths) tables_named = tables_named && is_table_file(p);
  o.mode = csv_option || tables_named ? run_mode::csv : run_mode::text;

  // The text mode reads no further than OUTPUT.
  std::size_t end = words.size();
  if (o.mode == run_mode::text) {
    std::size_t seen = 0;
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (words[k].path && ++seen == 2) {
        // Keeps OUTPUT itself and cuts what follows. With fewer than two paths, `end` stays at the
        // full count.
        end = k + 1;
        break;
      }
    }
  }

  // A pass of its own before any option is taken, so `--bogus --help` shows the help and not an
  // error.
  for (std::size_t k = 0; k < end; ++k) {
    if (!words[k].def) continue;
    if (words[k].def->long_name == "--help") {
      o.what = cli_options::action::help;
      return o;
    }
    if (words[k].def->long_name == "--version") {
      o.what = cli_options::action::version;
      return o;
    }
  }

  option_reader reader(&o);
  std::vector<std::string> text_paths;
  for (std::size_t k = 0; k < end; ++k) {
    const word& w = words[k];
    if (w.path) {
      if (o.mode == run_mode::text) {
        text_paths.push_back(w.text);
      } else {
        o.tables.push_back({table_name(w.text), w.text, false});
      }
    } else if (!w.def) {
      // Neither a path nor a known option. The whole argument is quoted, including any "=value"
      // part.
      o.what = cli_options::action::usage_error;
      o.error = "unknown option " + shell_quoted(w.text);
      return o;
    } else if (!reader.take(w)) {
      return o;
    }
  }

  if (o.mode == run_mode::text) {
    if (text_paths.size() < 2) {
      o.what = cli_options::action::usage_error;
      return o;
    }
    // There are exactly two paths here, since `end` stops at the second.
    o.input = text_paths[0];
    o.output = text_paths[1];
    return o;
  }
  if (o.tables.empty()) {
    o.what = cli_options::action::usage_error;
    o.error = "no table given";
    return o;
  }
  if (o.plan && !o.sql_engine.empty()) {
    o.what = cli_options::action::usage_error;
    o.error = "give one of --plan and --sql";
    return o;
  }
  if ((o.plan || !o.sql_engine.empty()) && o.explain) {
    o.what = cli_options::action::usage_error;
    o.error = "--explain reports a run; --plan and --sql do not join";
    return o;
  }
  bool standard_input = false;
  // Looks at the path, so `--table NAME=-` counts as well as a bare "-". Standard input can be
  // read only once.
  for (const table_arg& t : o.tables) {
    if (t.path != "-") continue;
    if (standard_input) {
      o.what = cli_options::action::usage_error;
      o.error = "standard input ('-') given twice";
      return o;
    }
    standard_input = true;
  }
  return o;
}

}  // namespace natjoin
