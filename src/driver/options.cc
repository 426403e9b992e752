#include "driver/options.h"

#include <string_view>

namespace natjoin {

unsigned parse_threads(std::string_view text) {
  if (text.empty() || text.size() > 4) return 0;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= kMaxThreads ? n : 0;
}

cli_options parse_options(int argc, char** argv) {
  cli_options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (a == "--explain") {
      o.explain = true;
    } else if (a == "--threads" || a.rfind("--threads=", 0) == 0) {
      std::string_view value;
      if (a == "--threads") {
        if (i + 1 == argc) {
          o.what = cli_options::action::usage_error;
          o.error = "--threads needs a number";
          return o;
        }
        value = argv[++i];
      } else {
        value = a.substr(std::string_view("--threads=").size());
      }
      o.threads = parse_threads(value);
      if (o.threads == 0) {
        o.what = cli_options::action::usage_error;
        o.error = "--threads takes a whole number from 1 to " + std::to_string(kMaxThreads) +
                  ", not '" + std::string(value) + "'";
        return o;
      }
    } else if (a == "--help" || a == "-h") {
      o.what = cli_options::action::help;
      return o;
    } else if (a == "--version") {
      o.what = cli_options::action::version;
      return o;
    } else if (a.size() > 1 && a[0] == '-') {
      o.what = cli_options::action::usage_error;
      o.error = "unknown option '" + std::string(a) + "'";
      return o;
    } else {
      break;
    }
  }
  if (argc - i < 2) {
    o.what = cli_options::action::usage_error;
    return o;
  }
  o.input = argv[i];
  o.output = argv[i + 1];
  return o;
}

}  // namespace natjoin
