// The manual's lists against the code: every message and warning the
// program prints is in the manual, every error message the manual lists
// is one the program has, and the signals that end a run as SIGTERM does
// are those the manual names. A message added to the code needs only its
// line in the manual's DIAGNOSTICS (or anywhere in the manual) for this to
// pass; no list in the tests needs it.

// g++ 12 with the sanitizers warns of a member that may be used
// uninitialized inside libstdc++'s <regex>: a false warning in the
// library's code, which this file's instantiations would otherwise raise.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "driver/platform.h"
#include "test_util.h"

namespace natjoin::testing {
namespace {

const std::string kSourceDir = NATJOIN_SOURCE_DIR;

// A string literal of a source file, its escapes read, and the file.
struct literal {
  std::string file;
  std::string text;
};

// The string literals of C++ source text, outside comments; adjacent ones
// stay apart. Character literals are skipped, and so, unless
// with_help_texts, are the help and usage texts: the literals of constexpr
// char arrays, which --help prints whole and the manual need not repeat.
std::vector<std::string> literals_of(const std::string& src, bool with_help_texts) {
  static const std::regex help_array(R"(constexpr\s+const\s+char\s+k\w+\[\]\s*=\s*$)");
  std::vector<std::string> out;
  std::string statement;  // the code of the statement so far, literals left out
  for (std::size_t i = 0; i < src.size();) {
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (src.compare(i, 2, "/*") == 0) {
      i = src.find("*/", i);
      if (i == std::string::npos) break;
      i += 2;
    } else if (src[i] == '\'' || src[i] == '"') {
      const char quote = src[i];
      std::string text;
      std::size_t j = i + 1;
      for (; j < src.size() && src[j] != quote; ++j) {
        if (src[j] != '\\') {
          text += src[j];
          continue;
        }
        const char e = src[++j];
        text += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      }
      if (quote == '"' && (with_help_texts || !std::regex_search(statement, help_array))) {
        out.push_back(text);
      }
      i = j + 1;
    } else {
      if (src[i] == ';' || src[i] == '{' || src[i] == '}') {
        statement.clear();
      } else {
        statement += src[i];
      }
      ++i;
    }
  }
  return out;
}

// The files whose texts are messages or warnings: every source file but
// the --explain report's, the progress line's and the internal check's,
// whose texts the manual describes by example rather than word for word,
// and those of --plan's JSON and --sql's statements, which are output.
std::vector<literal> message_literals(bool with_help_texts) {
  static const char* const kNotMessages[] = {"explain.cc", "physical_plan.cc", "progress.cc",
                                             "check.cc",   "plan_json.cc",     "sql_gen.cc"};
  std::vector<literal> all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSourceDir + "/src")) {
    const std::string path = entry.path().string();
    if (entry.path().extension() != ".cc") continue;
    const std::string name = entry.path().filename().string();
    if (std::find(std::begin(kNotMessages), std::end(kNotMessages), name) !=
        std::end(kNotMessages)) {
      continue;
    }
    for (std::string& text : literals_of(read_file(path), with_help_texts)) {
      all.push_back({name, std::move(text)});
    }
  }
  return all;
}

// A piece of text as it is compared: spaces and line ends as one space,
// without the punctuation and spaces that join it to its neighbours.
std::string trimmed(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  const char* const kEdges = " :;,.()'\"";
  const std::size_t from = out.find_first_not_of(kEdges);
  if (from == std::string::npos) return {};
  return out.substr(from, out.find_last_not_of(kEdges) - from + 1);
}

// Whether a piece says something: two words of two letters or more.
bool is_phrase(const std::string& piece) {
  static const std::regex word("[A-Za-z]{2,}");
  auto words = std::sregex_iterator(piece.begin(), piece.end(), word);
  return piece.find(' ') != std::string::npos && std::distance(words, std::sregex_iterator()) >= 2;
}

// The roff escapes of the manual as the reader sees them.
std::string unescaped(std::string text) {
  static const std::pair<const char*, const char*> kEscapes[] = {
      {"\\(aq", "'"}, {"\\(lq", "\""}, {"\\(rq", "\""}, {"\\(em", "-"}, {"\\-", "-"}, {"\\e", "\\"},
      {"\\fI", ""},   {"\\fB", ""},    {"\\fR", ""},    {"\\fP", ""},   {"\\&", ""},  {"\\ ", " "}};
  for (const auto& [from, to] : kEscapes) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos;) {
      text.replace(at, std::strlen(from), to);
      at += std::strlen(to);
    }
  }
  return text;
}

// The arguments of a font macro line (.B, .BI, .RB...), quotes removed.
std::vector<std::string> macro_args(const std::string& rest) {
  std::vector<std::string> args;
  static const std::regex arg(R"re("((?:[^"\\]|\\.)*)"|(\S+))re");
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), arg); it != std::sregex_iterator();
       ++it) {
    args.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  return args;
}

// A manual line as text: a font macro's arguments (joined by spaces for
// one font, run together for alternating fonts); other requests give
// nothing.
std::string line_text(const std::string& line) {
  static const std::regex font(R"(^\.(B|I|SM|SB|BI|IB|RB|BR|IR|RI)\s+(.*)$)");
  std::smatch m;
  if (std::regex_match(line, m, font)) {
    const std::vector<std::string> args = macro_args(m[2].str());
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0 && m[1].length() == 1) out += ' ';
      out += args[i];
    }
    return unescaped(out);
  }
  if (!line.empty() && line[0] == '.') return {};
  return unescaped(line);
}

std::vector<std::string> manual_lines() {
  std::vector<std::string> lines;
  const std::string man = read_file(kSourceDir + "/natjoin.1");
  for (std::size_t at = 0; at < man.size();) {
    std::size_t lf = man.find('\n', at);
    if (lf == std::string::npos) lf = man.size();
    lines.push_back(man.substr(at, lf - at));
    at = lf + 1;
  }
  return lines;
}

// The whole manual as the reader sees it, on one line.
std::string manual_text() {
  std::string text;
  for (const std::string& line : manual_lines()) text += line_text(line) + " ";
  return trimmed(text);
}

TEST(Manual, ListsEveryMessageTheProgramPrints) {
  const std::string manual = manual_text();
  std::set<std::string> missing;
  for (const literal& l : message_literals(false)) {
    const std::string piece = trimmed(l.text);
    if (is_phrase(piece) && manual.find(piece) == std::string::npos) {
      missing.insert(l.file + ": \"" + escape(piece) + "\"");
    }
  }
  std::string list;
  for (const std::string& m : missing) list += "\n  " + m;
  EXPECT_TRUE(missing.empty()) << "printed, but not in natjoin.1:" << list;
}

TEST(Manual, EveryErrorMessageItListsIsOneTheProgramHas) {
  // The messages of DIAGNOSTICS, up to its warnings: the line after each
  // .TP or .TQ. Their words in bold, those the program prints as they
  // stand, each part between placeholders, must be in the source.
  std::string source;
  for (const literal& l : message_literals(true)) source += trimmed(l.text) + "\n";
  const std::vector<std::string> lines = manual_lines();
  auto from = std::find(lines.begin(), lines.end(), ".SH DIAGNOSTICS");
  auto to = std::find(from, lines.end(), ".SS Warnings");
  ASSERT_NE(from, lines.end());
  ASSERT_NE(to, lines.end());
  std::size_t heads = 0;
  std::string unknown;
  static const std::regex head(R"(^\.(B|BI|IB)\s+(.*)$)");
  for (auto it = from; it + 1 < to; ++it) {
    if (*it != ".TP" && *it != ".TQ") continue;
    std::smatch m;
    if (!std::regex_match(it[1], m, head)) continue;
    ++heads;
    const std::vector<std::string> args = macro_args(m[2].str());
    const bool bold_first = m[1].str() != "IB";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (m[1].length() == 2 && (i % 2 == 0) != bold_first) continue;  // a placeholder
      std::string text = trimmed(unescaped(args[i]));
      if (text.rfind("natjoin: ", 0) == 0) text = text.substr(9);
      // An option's name is often the code's variable: the words between
      // option names are what the source must hold.
      static const std::regex option_name(R"((^| )--?[a-z][a-z-]*)");
      std::sregex_token_iterator it(text.begin(), text.end(), option_name, -1), end;
      for (; it != end; ++it) {
        const std::string piece = trimmed(it->str());
        if (is_phrase(piece) && source.find(piece) == std::string::npos) {
          unknown += "\n  " + piece;
        }
      }
    }
  }
  EXPECT_GE(heads, 8u) << "the messages of DIAGNOSTICS were not found";
  EXPECT_TRUE(unknown.empty()) << "natjoin.1 lists messages the source does not print:" << unknown;
}

std::string signal_name(int sig) {
  // SIGPOLL and SIGIO are one signal; the manual calls it SIGIO.
  if (sig == SIGIO) return "SIGIO";
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

TEST(Manual, NamesTheSignalsThatEndARunAsTerminateDoes) {
  // The paragraph of SIGNALS that lists them, up to the next paragraph.
  const std::vector<std::string> lines = manual_lines();
  auto from = std::find(lines.begin(), lines.end(), ".SH SIGNALS");
  ASSERT_NE(from, lines.end());
  from = std::find_if(from, lines.end(), [](const std::string& l) {
    return l.find("The signals that end a run this way:") != std::string::npos;
  });
  ASSERT_NE(from, lines.end());
  std::string paragraph;
  for (auto it = from; it != lines.end() && *it != ".PP"; ++it) paragraph += line_text(*it) + " ";
  std::set<std::string> named;
  static const std::regex sig_word("SIG[A-Z0-9]+");
  for (auto it = std::sregex_iterator(paragraph.begin(), paragraph.end(), sig_word);
       it != std::sregex_iterator(); ++it) {
    named.insert(it->str());
  }
  std::set<std::string> handled;
  bool real_time = false;
  for (int sig : platform::termination_signals()) {
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
      real_time = true;
    } else {
      handled.insert(signal_name(sig));
    }
  }
  if (real_time) {
    // "every real-time signal, SIGRTMIN to SIGRTMAX": all of them.
    std::size_t count = 0;
    for (int sig : platform::termination_signals()) count += sig >= SIGRTMIN && sig <= SIGRTMAX;
    EXPECT_EQ(count, static_cast<std::size_t>(SIGRTMAX - SIGRTMIN + 1));
    handled.insert("SIGRTMIN");
    handled.insert("SIGRTMAX");
  }
  EXPECT_EQ(named, handled);
}

}  // namespace
}  // namespace natjoin::testing
