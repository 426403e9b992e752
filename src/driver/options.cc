/*
 * Turns argv into cli_options in one scan from left to right, then takes the two paths. The scan
 * returns at the first help, version or unknown option, so whichever comes first decides.
 */
#include "driver/options.h"

#include <string_view>

namespace natjoin {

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
