// NJ_CHECK(cond): the check of a stated contract (a REQUIRES, a lifecycle
// rule). Active in builds with NATJOIN_DEBUG_CHECKS (the debug and asan
// presets), where a false condition prints one line naming the condition
// and its place and aborts; in release builds it compiles to nothing and
// does not evaluate cond.
#ifndef NATJOIN_UTIL_CHECK_H_
#define NATJOIN_UTIL_CHECK_H_

namespace natjoin {

// Prints "natjoin: internal check failed: COND (FILE:LINE)" on standard
// error and aborts.
[[noreturn]] void check_failed(const char* condition, const char* file, int line);

}  // namespace natjoin

#if defined(NATJOIN_DEBUG_CHECKS)
#define NJ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::natjoin::check_failed(#cond, __FILE__, __LINE__))
#else
// sizeof keeps the names in cond used without evaluating it.
#define NJ_CHECK(cond) static_cast<void>(sizeof(!(cond)))
#endif

#endif  // NATJOIN_UTIL_CHECK_H_
