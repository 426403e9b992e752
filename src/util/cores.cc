/*
 * Starts and joins one helper thread. error_ is written on that thread and read only after
 * thread_.join(), so it needs no lock.
 */
#include "util/cores.h"

#include <algorithm>
#include <system_error>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

#include "util/check.h"

namespace natjoin {

bool has_two_cores() {
  static const bool two = std::thread::hardware_concurrency() >= 2;
  return two;
}

helper_thread::~helper_thread() {
  // Destroying a std::thread that is still joinable would terminate the program.
  if (thread_.joinable()) thread_.join();
}

bool helper_thread::start(std::function<void()> fn) {
  NJ_CHECK(!thread_.joinable());
  error_ = nullptr;
  try {
    thread_ = std::thread([this, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void helper_thread::join() {
  if (thread_.joinable()) thread_.join();
  // Emptied before the throw, so a later join() does not throw it again.
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

}  // namespace natjoin
