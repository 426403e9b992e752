/*
 * Writes a join plan as JSON text by appending to one string, front to back, with no JSON library.
 * plan_json walks the tables, the steps and the result columns in the order the plan holds them,
 * and passes names, paths and delimiters through json_string. That function asks utf8_length at
 * each position whether to copy a whole sequence, escape one character or turn one stray byte into
 * a surrogate escape. Nothing is kept between calls.
 */
#include "driver/plan_json.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace natjoin {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads at i + 1 and beyond, which a sequence cut off by the end of the
  // string would take out of bounds.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

void put_escape(unsigned code, std::string* out) {
  // Six characters and the terminating null fit as long as code is at most 0xFFFF.
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  *out += buf;
}

std::string number(std::size_t n) { return std::to_string(n); }

}  // namespace

std::string json_string(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    const std::size_t n = utf8_length(bytes, i);
    if (n == 0) {
      put_escape(0xDC00 + c, &out);
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(bytes.substr(i, n));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      put_escape(c, &out);
    } else {
      out += static_cast<char>(c);
    }
    i += n;
  }
  return out + "\"";
}

std::string plan_json(const join_plan& plan) {
  std::string j = "{\"format\": \"natjoin-plan\", \"version\": 1,\n \"tables\": [";
  for (std::size_t t = 0; t < plan.tables.size(); ++t) {
    const plan_table& tb = plan.tables[t];
    // The separator goes before each element but the first, so an empty list comes out as [] and
    // no comma trails.
    j += t == 0 ? "\n" : ",\n";
    j += "  {\"name\": " + json_string(tb.name) + ", \"file\": " + json_string(tb.file) +
         ", \"input\": " + number(tb.input) +
         ",\n   \"read\": {\"delimiter\": " + json_string(std::string(1, tb.delimiter)) +
         ", \"quote\": \"\\\"\", \"header\": " + (tb.header_line ? "true" : "false") +
         ", \"blank_lines_before_header\": " + number(tb.blank_lines_before_header) +
         ", \"comment\": " + (tb.comment != 0 ? json_string(std::string(1, tb.comment)) : "null") +
         ", \"compression\": " + json_string(tb.compression) + "},\n   \"fields\": [";
    for (std::size_t f = 0; f < tb.fields.size(); ++f) {
      j += (f == 0 ? "" : ", ") + json_string(tb.fields[f]);
    }
    j += "],\n   \"columns\": [";
    for (std::size_t c = 0; c < tb.columns.size(); ++c) {
      // The std::string is needed: the conditional gives a plain pointer, and two pointers cannot
      // be added.
      j += (c == 0 ? "" : ", ") + std::string("{\"name\": ") + json_string(tb.columns[c].name) +
           ", \"field\": " + number(tb.columns[c].field) + "}";
    }
    j += "]}";
  }
  j += "],\n \"steps\": [";
  for (std::size_t s = 0; s < plan.steps.size(); ++s) {
    const plan_step& st = plan.steps[s];
    j += (s == 0 ? "\n" : ",\n") + std::string("  {\"table\": ") + number(st.table) +
         ", \"matches\": [";
    for (std::size_t m = 0; m < st.matches.size(); ++m) {
      const plan_match& mt = st.matches[m];
      j += (m == 0 ? "" : ", ") + std::string("{\"name\": ") + json_string(mt.name) +
           ", \"left_table\": " + number(mt.left_table) +
           ", \"left_field\": " + number(mt.left_field) +
           ", \"right_field\": " + number(mt.right_field) + "}";
    }
    j += "]}";
  }
  j += "],\n \"result\": {\"file\": " + json_string(plan.result_file) +
       ", \"delimiter\": " + json_string(std::string(1, plan.delimiter)) + ",\n  \"columns\": [";
  for (std::size_t c = 0; c < plan.result.size(); ++c) {
    const plan_result_column& rc = plan.result[c];
    j += (c == 0 ? "\n   " : ",\n   ") + std::string("{\"name\": ") + json_string(rc.name) +
         ", \"table\": " + number(rc.table) + ", \"field\": " + number(rc.field) + "}";
  }
  j += "]},\n \"row_order\": " +
       json_string(
           "by the row number of tables[0]'s row, then of tables[1]'s, and so on, each "
           "counted in its file's order") +
       "}\n";
  return j;
}

}  // namespace natjoin
