#include "driver/quote.h"

#include <cstddef>
#include <cstdio>

namespace natjoin {

namespace {

// The length of the valid UTF-8 sequence of a printable character that
// starts at s[i], or 0 when s[i] needs an escape. Overlong forms, UTF-16
// surrogates and code points past U+10FFFF are not valid.
std::size_t printable_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return c >= 0x20 && c != 0x7f ? 1 : 0;
  std::size_t len;
  unsigned min_second = 0x80, max_second = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) min_second = 0xa0;
    if (c == 0xed) max_second = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) min_second = 0x90;
    if (c == 0xf4) max_second = 0x8f;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < min_second || byte(i + 1) > max_second) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  }
  // C1 control characters (U+0080 to U+009F) move a terminal as C0 ones do.
  if (c == 0xc2 && byte(i + 1) < 0xa0) return 0;
  return len;
}

void append_escape(unsigned char c, std::string* out) {
  switch (c) {
    case '\t':
      *out += "\\t";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      *out += buf;
    }
  }
}

}  // namespace

std::string shell_quoted(std::string_view path) {
  if (path.empty()) return "''";
  enum { none, plain, escaped } run = none;  // the run being written
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    if (std::size_t len = printable_length(path, i)) {
      // Runs follow each other directly, and the shell joins their texts.
      if (run == escaped) out += '\'';
      if (run != plain) out += '\'';
      run = plain;
      if (path[i] == '\'') {
        out += "'\\''";
      } else {
        out.append(path.substr(i, len));
      }
      i += len;
    } else {
      if (run == plain) out += '\'';
      if (run != escaped) out += "$'";
      run = escaped;
      append_escape(static_cast<unsigned char>(path[i]), &out);
      ++i;
    }
  }
  out += '\'';
  return out;
}

std::string printable_path(std::string_view path) {
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t len = printable_length(path, i);
    if (len == 0) return shell_quoted(path);
    i += len;
  }
  return std::string(path);
}

}  // namespace natjoin
