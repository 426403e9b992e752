#include "driver/join_plan.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/cli.h"
#include "driver/csv_mode.h"
#include "driver/csv_tables.h"
#include "driver/platform.h"
#include "driver/quote.h"
#include "model/table.h"
#include "relational/order.h"
#include "relational/plan.h"
#include "text/codecs.h"
#include "text/comment_filter.h"
#include "text/csv_reader.h"
#include "text/decompress.h"
#include "util/check.h"

namespace natjoin {

namespace {

// One table's file opened as natjoin --csv reads it: comment lines, if
// any, emptied.
struct opened {
  std::unique_ptr<byte_source> file;
  std::unique_ptr<comment_filter> comments;
  byte_source* source = nullptr;
};

bool open_table(const std::string& path, char delimiter, char comment, opened* out,
                std::string* error) {
  std::string reason;
  platform::file_identity id;
  out->file = platform::open_input(path, &id, &reason);
  if (!out->file) {
    *error = "cannot read " + shell_quoted(path) + ": " + reason;
    return false;
  }
  out->file = decoded_input(std::move(out->file));
  out->source = out->file.get();
  if (comment != 0) {
    out->comments = std::make_unique<comment_filter>(out->source, comment, delimiter);
    out->source = out->comments.get();
  }
  return true;
}

// How the file is compressed, told by its first bytes as text/decompress.h
// tells it: "none", or the format's name.
bool compression_of(const std::string& path, std::string* name, std::string* error) {
  std::string reason;
  platform::file_identity id;
  std::unique_ptr<byte_source> raw = platform::open_input(path, &id, &reason);
  if (!raw) {
    *error = "cannot read " + shell_quoted(path) + ": " + reason;
    return false;
  }
  char head[kSignatureBytes];
  std::size_t got = 0;
  while (got < sizeof head) {
    const long n = raw->read(head + got, sizeof head - got);
    if (n < 0) {
      *error = "cannot read " + shell_quoted(path) + ": " + read_error_text(raw->error());
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const compression c = detect_compression(std::string_view(head, got));
  *name = c == compression::none ? "none" : compression_name(c);
  return true;
}

// Table k: its header as natjoin --csv reads it into t (t->descs, renamed,
// in name order), and the survey of its file: its records in file order,
// all of them when `whole`.
bool read_one(const cli_options& o, std::size_t k, bool whole, table* t, plan_table* out,
              std::string* error) {
  const std::string& path = o.tables[k].path;
  if (path == "-") {
    *error = "standard input cannot be described for another engine; give the table as a file";
    return false;
  }
  out->file = path;
  out->name = t->name = o.tables[k].name;
  out->input = k;
  out->delimiter = o.delimiter != 0 ? o.delimiter : file_delimiter(path);
  out->comment = o.comment;
  const csv_header_naming naming = header_naming(o, k);
  out->header_line = naming.given.empty();

  if (!compression_of(path, &out->compression, error)) return false;
  opened file;
  if (!open_table(path, out->delimiter, o.comment, &file, error)) return false;
  csv_table_reader reader(file.source, out->delimiter);
  if (!reader.read_header(t, naming)) {
    *error = problem_text(path, reader.problem(), !naming.renamed.empty());
    return false;
  }
  *error = check_renamed_columns(o, k, reader.header_names());
  if (!error->empty()) return false;
  out->fields = reader.header_names();

  // The survey reads the file itself, comment lines and all, so that it
  // can tell them from empty lines.
  opened again;
  if (!open_table(path, out->delimiter, 0, &again, error)) return false;
  csv_survey& s = out->survey;
  if (!survey_csv(again.source, {out->delimiter, naming.given.size(), !whole, o.comment}, &s)) {
    csv_problem p;
    p.error = s.unclosed ? csv_error::unclosed_quote : csv_error::read_failed;
    p.line = s.unclosed.line;
    p.sys_error = s.sys_error;
    *error = problem_text(path, p);
    return false;
  }
  NJ_CHECK(!out->header_line || s.header == out->fields);
  out->blank_lines_before_header = s.blank_lines_before_header;  // comment lines not counted
  // Each attribute's field: after the renames the names are distinct
  // (read_header refuses a name twice), so a name finds its one field.
  std::vector<std::string> renamed = out->fields;
  for (std::string& name : renamed) {
    const auto to = naming.renamed.find(name);
    if (to != naming.renamed.end()) name = to->second;
  }
  for (const rec_desc& d : t->descs) {
    const auto at = std::find(renamed.begin(), renamed.end(), d.name);
    NJ_CHECK(at != renamed.end());
    out->columns.push_back({d.name, static_cast<std::size_t>(at - renamed.begin())});
  }
  return true;
}

}  // namespace

bool build_join_plan(const cli_options& options, bool survey, join_plan* plan, std::string* error) {
  *plan = join_plan{};
  plan->result_file = options.result;
  plan->delimiter = result_delimiter(options);
  const std::size_t n = options.tables.size();
  std::vector<table> tables(n);
  std::vector<plan_table> read(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (!read_one(options, k, survey, &tables[k], &read[k], error)) return false;
  }
  *error = check_selected_columns(options, tables);
  if (!error->empty()) return false;
  // natjoin's own join order and schema merges.
  std::vector<const table*> order;
  for (const table& t : tables) order.push_back(&t);
  sort_tables(order);
  for (const table* t : order) {
    plan->tables.push_back(std::move(read[static_cast<std::size_t>(t - tables.data())]));
  }
  chain_plan chain;
  const std::optional<type_conflict> conflict = plan_chain(order, &chain);
  NJ_CHECK(!conflict);  // CSV columns have no types
  static_cast<void>(conflict);
  auto field_of = [&](value_ref v) { return plan->tables[v.table].columns[v.pos].field; };
  for (std::size_t s = 0; s < chain.steps.size(); ++s) {
    const chain_plan::step& step = chain.steps[s];
    plan_step out;
    out.table = s + 1;
    for (std::size_t m = 0; m < step.build.size(); ++m) {
      const plan_column& right = plan->tables[s + 1].columns[step.build[m]];
      out.matches.push_back(
          {right.name, step.probe[m].table, field_of(step.probe[m]), right.field});
    }
    plan->steps.push_back(std::move(out));
  }
  std::vector<plan_result_column> all;
  for (std::size_t c = 0; c < chain.descs.size(); ++c) {
    all.push_back({chain.descs[c].name, chain.layout[c].table, field_of(chain.layout[c])});
  }
  if (options.select.empty()) {
    plan->result = std::move(all);
  } else {
    for (const std::string& name : options.select) {
      for (const plan_result_column& c : all) {
        if (c.name == name) plan->result.push_back(c);
      }
    }
  }
  return true;
}

}  // namespace natjoin
