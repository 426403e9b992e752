// What an engine cannot express exactly: the cases where DuckDB or Spark
// would read a plan's files, or write or name its result, otherwise than
// natjoin does (natjoin(1), OTHER ENGINES, lists them). --sql prints no
// statement for them.
#ifndef NATJOIN_DRIVER_ENGINE_LIMITS_H_
#define NATJOIN_DRIVER_ENGINE_LIMITS_H_

#include <string>

#include "driver/join_plan.h"

namespace natjoin {

enum class sql_engine { duckdb, spark };

// The first thing that keeps `engine` from giving natjoin's result, as the
// line natjoin prints after "natjoin: "; empty when nothing does.
// REQUIRES: the plan was built with its files surveyed.
std::string engine_obstacle(const join_plan& plan, sql_engine engine);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_ENGINE_LIMITS_H_
