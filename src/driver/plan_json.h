// The join plan (driver/join_plan.h) as JSON, the form --plan prints and
// contrib/dask/natjoin_dask.py reads:
//
//   {"format": "natjoin-plan", "version": 1,
//    "tables": [{"name": N, "file": PATH, "input": I,
//                "read": {"delimiter": C, "quote": "\"", "header": H,
//                         "blank_lines_before_header": K, "comment": C or null,
//                         "compression": "none"},
//                "fields": [NAME...],
//                "columns": [{"name": NAME, "field": F}...]}...],
//    "steps": [{"table": T, "matches": [{"name": NAME, "left_table": L,
//                "left_field": F, "right_field": G}...]}...],
//    "result": {"file": PATH, "delimiter": C,
//               "columns": [{"name": NAME, "table": T, "field": F}...]},
//    "row_order": "..."}
//
// Tables stand in join order; `fields` is a file's header record in file
// order (with "header": false, the names --header gives, and every record
// is a row), `columns` its attributes, renamed, in name order with the
// field holding each (from 0). "comment": lines that begin with C, where
// a record may start, are skipped. The result's columns are --select's,
// when it is given. A reader must refuse a key of "read" it does not know:
// each says how the file's bytes become records, and ignoring one would
// give another result. Steps with no match are Cartesian products.
//
// Strings are names and paths as bytes: a byte sequence that is valid
// UTF-8 stands as it is (with JSON's escapes for '"', '\\' and control
// characters), and each other byte B (0x80 to 0xFF) as the escape \udcBB,
// the lone surrogate U+DC00 + B, which Python reads back into the same
// bytes with the "surrogateescape" error handler.
#ifndef NATJOIN_DRIVER_PLAN_JSON_H_
#define NATJOIN_DRIVER_PLAN_JSON_H_

#include <string>
#include <string_view>

#include "driver/join_plan.h"

namespace natjoin {

std::string plan_json(const join_plan& plan);

// `bytes` as a JSON string, quotes included, as above.
std::string json_string(std::string_view bytes);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_PLAN_JSON_H_
