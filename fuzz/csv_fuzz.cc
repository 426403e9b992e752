// The CSV reader on arbitrary bytes, against libcsv.
//
// The first two bytes choose the delimiter (b0: ',', ';', tab or '|') and
// how the input is handed over (b1: the reader's block size, 16..79 bytes,
// so that records cross and outgrow the buffer, and the size of the pieces
// a read returns, 1..4). The rest is the file.
//
// The command line's options on the same bytes: --comment '#' read piece
// by piece and whole gives the same table, keeps every line end (lines
// count as in the file), and is the plain read where no '#' is; --header
// with names N is the plain read of a header record of N put before the
// bytes; --rename of every column gives the plain read's table under the
// new names, or the duplicate name where two meet.
//
// Checked: the reader gives the same table (or the same error, at the same
// line) read piece by piece as read in one block. libcsv, in its strict
// mode with no byte trimmed, reads the same bytes (less a leading UTF-8
// byte-order mark): where it finds no fault, the reader's header and rows
// are its records, the header's names sorted and each row's values put in
// their order (a missing value empty, values past the header dropped), or
// the reader reports the name the header gives twice, and the records it
// counts as narrower or wider than the header are those libcsv's records
// are (read piece by piece, at the same lines too). A quote that never
// closes is an error to both; input the reader reads leniently (a quote
// inside an unquoted field, bytes after a closing quote) is an error to
// libcsv, and is checked only as above.
//
// A file that starts with a compressed format's signature is decoded
// first, piece by piece from a pipe and from a regular file, which must
// give the same bytes (before a failure, one the start of the other) and
// both fail or neither; the decoded bytes (up to 4 MiB of them) are then the
// file, and a failure must reach the reader as a read failure.
#include <csv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "model/table.h"
#include "text/comment_filter.h"
#include "text/csv_reader.h"
#include "text/decompress.h"

namespace natjoin::fuzz {
namespace {

struct read_result {
  table t;
  csv_problem problem;
  width_tally widths;
};

read_result read_with(std::string_view bytes, char delimiter, std::vector<std::size_t> pieces,
                      std::size_t block, const csv_header_naming& naming = {},
                      bool comments = false) {
  chunked_source source(bytes, std::move(pieces));
  comment_filter filter(&source, '#', delimiter);
  csv_table_reader reader(comments ? static_cast<byte_source*>(&filter) : &source, delimiter,
                          block);
  read_result r;
  if (reader.read_header(&r.t, naming)) reader.read_rows(&r.t);
  r.problem = reader.problem();
  r.widths = reader.widths();
  return r;
}

using record = std::vector<std::string>;

struct collected {
  std::vector<record> records;
  record open;
};

int no_space(unsigned char) { return 0; }

void on_field(void* data, std::size_t n, void* ctx) {
  static_cast<collected*>(ctx)->open.emplace_back(static_cast<const char*>(data), n);
}

void on_record(int, void* ctx) {
  auto* c = static_cast<collected*>(ctx);
  c->records.push_back(std::move(c->open));
  c->open.clear();
}

// libcsv's records, or false where its strict mode finds a fault.
bool libcsv_records(std::string_view bytes, char delimiter, std::vector<record>* out) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  csv_parser p;
  if (csv_init(&p, CSV_STRICT | CSV_STRICT_FINI) != 0) std::abort();
  csv_set_space_func(&p, no_space);
  csv_set_delim(&p, static_cast<unsigned char>(delimiter));
  collected c;
  bool good = csv_parse(&p, bytes.data(), bytes.size(), on_field, on_record, &c) == bytes.size();
  good = good && csv_fini(&p, on_field, on_record, &c) == 0;
  csv_free(&p);
  *out = std::move(c.records);
  return good;
}

bool same_widths(const width_tally& a, const width_tally& b) {
  return a.narrow == b.narrow && a.wide == b.wide && a.first_narrow_line == b.first_narrow_line &&
         a.first_wide_line == b.first_wide_line && a.first_narrow_values == b.first_narrow_values &&
         a.first_wide_values == b.first_wide_values;
}

bool same_read(const read_result& a, const read_result& b) {
  return a.t.descs == b.t.descs && a.t.rows == b.t.rows && a.problem.error == b.problem.error &&
         a.problem.line == b.problem.line && a.problem.name == b.problem.name &&
         same_widths(a.widths, b.widths);
}

// The bytes through the comment filter.
std::string without_comments(std::string_view bytes, char delimiter, std::size_t piece) {
  chunked_source source(bytes, {piece});
  comment_filter filter(&source, '#', delimiter);
  std::string out;
  char buf[64];
  for (long n; (n = filter.read(buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

void check_options(std::string_view bytes, char delimiter, std::size_t piece, std::size_t block,
                   const read_result& whole) {
  // --comment
  const read_result commented = read_with(bytes, delimiter, {piece, piece + 2}, block, {}, true);
  FUZZ_CHECK(
      same_read(commented, read_with(bytes, delimiter, {bytes.size() + 1}, 1 << 20, {}, true)));
  const std::string kept = without_comments(bytes, delimiter, piece);
  FUZZ_CHECK(kept == without_comments(bytes, delimiter, bytes.size() + 1));
  FUZZ_CHECK(std::count(kept.begin(), kept.end(), '\n') ==
             std::count(bytes.begin(), bytes.end(), '\n'));
  FUZZ_CHECK(std::count(kept.begin(), kept.end(), '\r') ==
             std::count(bytes.begin(), bytes.end(), '\r'));
  if (bytes.find('#') == std::string_view::npos) FUZZ_CHECK(same_read(commented, whole));

  // --header: names of the one byte 'a' to 'a' + n - 1, n from the first byte.
  if (bytes.substr(0, 3) != "\xEF\xBB\xBF") {
    const std::size_t n = 1 + (bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % 4);
    csv_header_naming given;
    std::string head;
    for (std::size_t k = 0; k < n; ++k) {
      given.given.emplace_back(1, static_cast<char>('a' + k));
      if (k > 0) head += delimiter;
      head += given.given.back();
    }
    head += '\n';
    const std::string with_head = head + std::string(bytes);
    const read_result headed = read_with(bytes, delimiter, {piece, piece + 2}, block, given);
    const read_result plain = read_with(with_head, delimiter, {with_head.size() + 1}, 1 << 20);
    FUZZ_CHECK(headed.t.descs == plain.t.descs && headed.t.rows == plain.t.rows);
    FUZZ_CHECK(headed.problem.error == plain.problem.error);
    if (plain.problem.error == csv_error::unclosed_quote) {
      FUZZ_CHECK(headed.problem.line + 1 == plain.problem.line);
    }
    FUZZ_CHECK(headed.widths.narrow == plain.widths.narrow &&
               headed.widths.wide == plain.widths.wide);
  }

  // --rename of every column to "~" + its name.
  if (whole.problem.error != csv_error::none) return;
  csv_header_naming renaming;
  std::vector<std::string> names;
  for (const rec_desc& d : whole.t.descs) {
    renaming.renamed[d.name] = "~" + d.name;
    names.push_back("~" + d.name);
  }
  std::sort(names.begin(), names.end());
  const read_result renamed = read_with(bytes, delimiter, {piece, piece + 2}, block, renaming);
  // "~" + a name is a name only when the header holds both "x" and "~x",
  // and then both are renamed: "~x" and "~~x" stay apart. They meet only
  // when the renamed set has a duplicate, which it cannot: so the read
  // always succeeds, with the names renamed and each value where its
  // name is.
  FUZZ_CHECK(renamed.problem.error == csv_error::none);
  FUZZ_CHECK(renamed.t.descs.size() == names.size());
  for (std::size_t k = 0; k < names.size(); ++k) FUZZ_CHECK(renamed.t.descs[k].name == names[k]);
  // Prefixing every name with one byte keeps their order: the rows are
  // the plain read's.
  FUZZ_CHECK(renamed.t.rows == whole.t.rows);
}

struct decoded {
  std::string bytes;
  int error = 0;
  bool whole = true;  // not cut at the cap
};

constexpr std::size_t kDecodedCap = std::size_t{4} << 20;

decoded decode_with(std::unique_ptr<byte_source> raw, std::size_t step) {
  std::unique_ptr<byte_source> src = decoded_input(std::move(raw));
  decoded d;
  std::string buf(step, '\0');
  for (;;) {
    const long got = src->read(buf.data(), step);
    if (got < 0) {
      d.error = src->error();
      return d;
    }
    if (got == 0) return d;
    d.bytes.append(buf.data(), static_cast<std::size_t>(got));
    if (d.bytes.size() >= kDecodedCap) {
      d.whole = false;
      return d;
    }
  }
}

void check(const std::uint8_t* data, std::size_t size);

// The reader on a compressed file: the decoding agrees with itself, and a
// stream that fails is the reader's read failure.
void check_compressed(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t piece = 1 + data[1] % 7;
  const decoded from_pipe =
      decode_with(std::make_unique<chunked_source>(bytes, std::vector<std::size_t>{piece}), 1000);
  const decoded from_file = decode_with(
      std::make_unique<file_source>(bytes, std::vector<std::size_t>{bytes.size() + 1}, 4096),
      1 << 16);
  if (!from_pipe.whole || !from_file.whole) return;
  // Both fail or neither; which failure may depend on where the decoder
  // noticed it (igzip's check of a header's CRC depends on how the header
  // arrives in pieces).
  FUZZ_CHECK((from_pipe.error == 0) == (from_file.error == 0));
  if (from_pipe.error != 0) {
    // How much of what decoded comes before a failure depends on how the
    // input arrives (a decoder may hold back a block it has not checked):
    // one is the start of the other.
    const std::string& shorter =
        from_pipe.bytes.size() < from_file.bytes.size() ? from_pipe.bytes : from_file.bytes;
    const std::string& longer =
        from_pipe.bytes.size() < from_file.bytes.size() ? from_file.bytes : from_pipe.bytes;
    FUZZ_CHECK(longer.compare(0, shorter.size(), shorter) == 0);
    FUZZ_CHECK(!decode_error_text(from_pipe.error).empty() || from_pipe.error == ENOMEM);
    std::unique_ptr<byte_source> src = decoded_input(
        std::make_unique<chunked_source>(bytes, std::vector<std::size_t>{bytes.size() + 1}));
    csv_table_reader reader(src.get(), ',');
    table t;
    FUZZ_CHECK(!(reader.read_header(&t) && reader.read_rows(&t)));
    FUZZ_CHECK(reader.problem().error == csv_error::read_failed ||
               reader.problem().error == csv_error::unclosed_quote ||
               reader.problem().error == csv_error::duplicate_name);
    return;
  }
  FUZZ_CHECK(from_pipe.bytes == from_file.bytes);
  std::string plain(reinterpret_cast<const char*>(data), 2);
  plain += from_pipe.bytes;
  // A stream inside a stream is decoded once only.
  if (detect_compression(from_pipe.bytes) != compression::none) return;
  check(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
}

void check(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  static const char kDelimiters[] = {',', ';', '\t', '|'};
  const char delimiter = kDelimiters[data[0] % 4];
  const std::size_t block = 16 + data[1] % 64;
  const std::size_t piece = 1 + (data[1] >> 6);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (detect_compression(bytes) != compression::none) {
    check_compressed(data, size);
    return;
  }

  const read_result pieces = read_with(bytes, delimiter, {piece, piece + 2}, block);
  const read_result whole = read_with(bytes, delimiter, {bytes.size() + 1}, 1 << 20);
  FUZZ_CHECK(same_read(pieces, whole));
  check_options(bytes, delimiter, piece, block, whole);

  std::vector<record> records;
  if (!libcsv_records(bytes, delimiter, &records)) return;
  FUZZ_CHECK(whole.problem.error != csv_error::unclosed_quote);
  FUZZ_CHECK(whole.problem.error != csv_error::read_failed);
  if (records.empty()) {
    FUZZ_CHECK(whole.problem.error == csv_error::none);
    FUZZ_CHECK(whole.t.descs.empty() && whole.t.rows.empty());
    return;
  }
  record names = records[0];
  std::vector<std::uint32_t> order(names.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (names[order[k]] == names[order[k - 1]]) {
      FUZZ_CHECK(whole.problem.error == csv_error::duplicate_name);
      FUZZ_CHECK(whole.problem.name == names[order[k]]);
      return;
    }
  }
  FUZZ_CHECK(whole.problem.error == csv_error::none);
  FUZZ_CHECK(whole.t.descs.size() == names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    FUZZ_CHECK(whole.t.descs[k].name == names[order[k]]);
    FUZZ_CHECK(whole.t.descs[k].type.empty());
  }
  FUZZ_CHECK(whole.t.rows.size() + 1 == records.size());
  std::uint64_t narrow = 0, wide = 0;
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    const record& fields = records[i + 1];
    narrow += fields.size() < names.size();
    wide += fields.size() > names.size();
    row_view row = whole.t.rows[i];
    std::string_view value;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string_view expected =
          order[k] < fields.size() ? std::string_view(fields[order[k]]) : std::string_view();
      if (!row.next(&value)) value = {};
      FUZZ_CHECK(value == expected);
    }
  }
  FUZZ_CHECK(whole.widths.narrow == narrow && whole.widths.wide == wide);
}

}  // namespace
}  // namespace natjoin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  natjoin::fuzz::check(data, size);
  return 0;
}
