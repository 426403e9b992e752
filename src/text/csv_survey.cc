#include "text/csv_survey.h"

#include <cstddef>
#include <memory>

#include "util/check.h"

namespace natjoin {

namespace {

// Checks UTF-8 a byte at a time, across the blocks of the input: after a
// lead byte, how many continuation bytes are still due and the range the
// next one must lie in (narrower after E0, ED, F0 and F4, which would
// otherwise let overlong forms, surrogates or code points past U+10FFFF
// through).
struct utf8_check {
  unsigned due = 0;
  unsigned char lo = 0x80, hi = 0xBF;

  // False when `c` cannot stand where it does.
  bool take(unsigned char c) {
    if (due > 0) {
      if (c < lo || c > hi) return false;
      --due;
      lo = 0x80;
      hi = 0xBF;
      return true;
    }
    if (c < 0x80) return true;
    if (c >= 0xC2 && c <= 0xDF) {
      due = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      due = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      due = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    return true;
  }
};

// Where the parse stands between two bytes.
enum class state {
  record_start,  // before a record: empty lines are skipped here
  blank_cr,      // after a carriage return where a record would start
  field_start,   // after a delimiter
  unquoted,      // in a field that does not start with a quote
  quoted,        // inside the quotes of a quoted field
  quote,         // after a quote inside a quoted field: a doubled one, or the close
  after_quote,   // after the closing quote, before the field ends
  record_cr,     // after the carriage return that ends a record
  comment,       // in a comment line
  comment_cr,    // after the carriage return that ends a comment line
};

void note(csv_trait& trait, std::uint64_t line) {
  if (!trait) trait.line = line;
}

}  // namespace

bool survey_csv(byte_source* source, const csv_survey_options& options, csv_survey* survey) {
  const char delimiter = options.delimiter;
  const bool header_only = options.header_only;
  NJ_CHECK(delimiter != '"' && delimiter != '\r' && delimiter != '\n');
  *survey = csv_survey{};
  if (options.given_width > 0) {
    if (header_only) return true;
    survey->has_header = true;
  }
  const std::size_t* width = options.given_width > 0 ? &options.given_width : nullptr;
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  const std::unique_ptr<char[]> block(new char[kBlock]);
  utf8_check utf8;
  state st = state::record_start;
  std::uint64_t line = 1;
  std::uint64_t open_line = 0;    // where the quoted field being read opens
  bool quoted_cr = false;         // in a quoted field, the byte before was a CR
  bool just_after_mark = false;   // the byte-order mark was the last thing read
  std::size_t fields = 0;         // fields of the record being read, when it has begun
  std::uint64_t record_line = 1;  // the line the record being read starts on
  std::string field;              // the header field being read
  bool first_block = true;
  // The ways records and empty lines have ended: LF, CR LF, CR alone.
  enum : unsigned { kLf = 1, kCrLf = 2, kCr = 4 };
  unsigned ends = 0;
  auto ended = [&](unsigned kind, std::uint64_t at) {
    ends |= kind;
    if ((ends & (ends - 1)) != 0) note(survey->mixed_line_ends, at);
  };

  // Ends the field being read, and with `record_end` the record.
  auto end_field = [&](bool record_end) {
    ++fields;
    if (!survey->has_header) survey->header.push_back(field);
    field.clear();
    if (!record_end) return;
    if (!survey->has_header) {
      survey->has_header = true;
    } else {
      ++survey->records;
      const std::size_t want = width ? *width : survey->header.size();
      if (fields < want) note(survey->narrow, record_line);
      if (fields > want) note(survey->wide, record_line);
    }
    fields = 0;
  };
  auto keep = [&](char c) {
    if (!survey->has_header) field += c;
  };

  for (;;) {
    // The first block holds three bytes, when the input has them, so that
    // a byte-order mark is seen whole.
    std::size_t n = 0;
    do {
      const long got = source->read(block.get() + n, kBlock - n);
      if (got < 0) {
        survey->sys_error = source->error();
        return false;
      }
      if (got == 0) break;
      n += static_cast<std::size_t>(got);
    } while (first_block && n < 3);
    if (n == 0) break;
    std::size_t i = 0;
    if (first_block) {
      first_block = false;
      // The byte-order mark, which the reader drops.
      if (n >= 3 && block[0] == '\xEF' && block[1] == '\xBB' && block[2] == '\xBF') {
        i = 3;
        // The comment filter sees the mark's bytes: no comment starts here.
        just_after_mark = true;
      }
    }
    for (; i < n; ++i) {
      const char c = block[i];
      if (!utf8.take(static_cast<unsigned char>(c))) {
        note(survey->not_utf8, line);
        utf8 = utf8_check{};
      }
      if (c == '\0') note(survey->nul, line);
      if (st == state::record_start && c == options.comment && options.comment != 0 &&
          !just_after_mark) {
        st = state::comment;
        continue;
      }
      just_after_mark = false;
      if (options.comment != 0 && c == options.comment && st != state::comment) {
        note(survey->comment_inside, line);
      }
      switch (st) {
        case state::comment:
          // Its line end ends it; it is no empty line.
          if (c == '\n') {
            ended(kLf, line);
            ++line;
            st = state::record_start;
          } else if (c == '\r') {
            ++line;
            st = state::comment_cr;
          }
          continue;
        case state::comment_cr:
          st = state::record_start;
          if (c == '\n') {
            ended(kCrLf, line - 1);
            continue;
          }
          ended(kCr, line - 1);
          --i;  // the byte starts the next line
          continue;
        case state::blank_cr:
          st = state::record_start;
          if (c == '\n') {
            ended(kCrLf, line - 1);  // the CR LF of an empty line
            continue;
          }
          ended(kCr, line - 1);
          [[fallthrough]];
        case state::record_start:
          if (c == '\n' || c == '\r') {
            if (survey->has_header) {
              note(survey->blank_line, line);
            } else {
              ++survey->blank_lines_before_header;
            }
            if (c == '\r') {
              st = state::blank_cr;
            } else {
              ended(kLf, line);
            }
            ++line;
            continue;
          }
          if (header_only && survey->has_header) return true;
          record_line = line;
          [[fallthrough]];
        case state::field_start:
          if (c == '"') {
            st = state::quoted;
            open_line = line;
          } else if (c == delimiter) {
            end_field(false);
            st = state::field_start;
          } else if (c == '\n' || c == '\r') {
            end_field(true);
            st = c == '\r' ? state::record_cr : state::record_start;
            if (c == '\n') ended(kLf, line);
            ++line;
          } else {
            keep(c);
            st = state::unquoted;
          }
          continue;
        case state::record_cr:
          st = state::record_start;
          if (c == '\n') {
            ended(kCrLf, line - 1);
            continue;
          }
          ended(kCr, line - 1);
          note(survey->lone_cr, line - 1);
          --i;  // the byte starts the next record
          continue;
        case state::unquoted:
        case state::after_quote:
          if (c == delimiter) {
            end_field(false);
            st = state::field_start;
          } else if (c == '\n' || c == '\r') {
            end_field(true);
            st = c == '\r' ? state::record_cr : state::record_start;
            if (c == '\n') ended(kLf, line);
            ++line;
          } else {
            if (c == '"' && st == state::unquoted) note(survey->quote_in_unquoted, line);
            keep(c);
          }
          continue;
        case state::quoted:
          if (c == '"') {
            st = state::quote;
            quoted_cr = false;
            continue;
          }
          // A CR and the LF after it are one line end, counted at the CR.
          if (c == '\r' || (c == '\n' && !quoted_cr)) ++line;
          quoted_cr = c == '\r';
          keep(c);
          continue;
        case state::quote:
          if (c == '"') {
            keep('"');
            st = state::quoted;
          } else if (c == delimiter) {
            end_field(false);
            st = state::field_start;
          } else if (c == '\n' || c == '\r') {
            end_field(true);
            st = c == '\r' ? state::record_cr : state::record_start;
            if (c == '\n') ended(kLf, line);
            ++line;
          } else {
            note(survey->after_quote, line);
            keep(c);
            st = state::after_quote;
          }
          continue;
      }
    }
  }
  switch (st) {
    case state::quoted:
      survey->unclosed.line = open_line;
      return false;
    case state::field_start:
    case state::unquoted:
    case state::quote:
    case state::after_quote:
      end_field(true);  // a last record without a line end
      break;
    case state::record_cr:
    case state::blank_cr:
      ended(kCr, line - 1);
      if (st == state::record_cr) note(survey->lone_cr, line - 1);
      break;
    case state::comment_cr:
      ended(kCr, line - 1);
      break;
    case state::record_start:
    case state::comment:
      break;
  }
  if (utf8.due > 0) note(survey->not_utf8, line);
  return true;
}

}  // namespace natjoin
