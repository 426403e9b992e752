#include "driver/engine_mode.h"

#include <cstdio>
#include <string>

#include "driver/cli.h"
#include "driver/join_plan.h"
#include "driver/plan_json.h"
#include "driver/platform.h"
#include "driver/quote.h"
#include "driver/sql_gen.h"
#include "util/check.h"

namespace natjoin {

namespace {

// Whether the result file is one of the tables, by the files' identities
// as the CSV mode compares them: the engine would write over a file it reads.
bool result_is_a_table(const cli_options& o) {
  if (o.result == "-") return false;
  std::string reason;
  platform::file_identity result;
  if (!platform::open_input(o.result, &result, &reason) || !result.known) return false;
  for (const table_arg& t : o.tables) {
    platform::file_identity id;
    if (t.path != "-" && platform::open_input(t.path, &id, &reason) && id.known &&
        id.device == result.device && id.inode == result.inode) {
      return true;
    }
  }
  return false;
}

// As --help: a standard output that cannot be written is told by the status alone.
int print(const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written ? kExitOk : kExitFailure;
}

}  // namespace

int run_engine_request(const cli_options& options) {
  sql_engine engine = sql_engine::duckdb;
  if (!options.plan) {
    const bool known = parse_sql_engine(options.sql_engine, &engine);
    NJ_CHECK(known);
    static_cast<void>(known);
  }
  if (result_is_a_table(options)) {
    return fail("a table and the result are the same file: " + shell_quoted(options.result));
  }
  join_plan plan;
  std::string error;
  if (!build_join_plan(options, !options.plan, &plan, &error)) return fail(error);
  if (options.plan) return print(plan_json(plan));
  std::string script;
  if (!sql_script(plan, engine, &script, &error)) return fail(error);
  return print(script);
}

}  // namespace natjoin
