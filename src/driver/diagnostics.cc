/*
 * Collects the warnings of a run and puts them into text, with the small formatters that messages
 * share. add() stores a warning or, past the cap, only counts it against one already stored;
 * render() sorts and prints what is stored. The two meet in warnings_, whose indexes seen_ keeps,
 * so its entries must never be moved or removed.
 */
#include "driver/diagnostics.h"

#include <algorithm>
#include <cstdio>

#include "driver/quote.h"

namespace natjoin {

warning_sink::warning_sink(std::string_view input_path)
    : input_paths_{printable_path(input_path)} {}

warning_sink::warning_sink(const std::vector<std::string>& input_paths) {
  for (const std::string& path : input_paths) input_paths_.push_back(printable_path(path));
}

void warning_sink::add(warning_kind kind, std::uint64_t line, std::string_view scope,
                       std::string text, std::size_t input) {
  // A key seen for the first time starts with a count of zero. Of five like warnings the first
  // three are stored, and the third ends with more = 2, shown as "(and 2 more like it)".
  auto& [last, count] = seen_[{static_cast<int>(kind), input, std::string(scope)}];
  if (count++ < kShown) {
    last = warnings_.size();
    warnings_.push_back({input, line, std::move(text), 0});
  } else {
    ++warnings_[last].more;
  }
}

std::string warning_sink::render() const {
  // Indexes are sorted rather than warnings_ itself, since add() may still reach entries by their
  // place.
  std::vector<std::size_t> order(warnings_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    const warning& x = warnings_[a];
    const warning& y = warnings_[b];
    return x.input != y.input ? x.input < y.input : x.line < y.line;
  });
  std::string out;
  for (std::size_t i : order) {
    const warning& w = warnings_[i];
    out +=
        "natjoin: warning: " + input_paths_[w.input] + ":" + std::to_string(w.line) + ": " + w.text;
    if (w.more > 0) out += " (and " + grouped(w.more) + " more like it)";
    out += '\n';
  }
  return out;
}

std::string quoted_text(std::string_view bytes) {
  constexpr std::size_t kLongest = 40;
  std::string out = "'";
  for (std::size_t i = 0; i < bytes.size() && i < kLongest; ++i) {
    // Unsigned, so that byte 0xe9 prints as \xe9 and is not sign-extended.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (bytes.size() > kLongest) out += "...";
  out += "'";
  return out;
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: for 1457, at i = 1, three remain,
    // giving 1,457.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string counted(std::uint64_t n, std::string_view word) {
  std::string out = grouped(n) + " ";
  out += word;
  if (n != 1) out += 's';
  return out;
}

}  // namespace natjoin
