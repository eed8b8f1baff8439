// Starting a thread can fail (the process's thread limit, no memory for its
// stack). Such a failure is an error for the caller to report, never an
// exception that ends the service and its kill switch with it.
#pragma once

#include <exception>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.h"

namespace orv::base {

// The payload of a refused start's error: callers tell it from other
// failures of the same call with as<ThreadStartFailed>().
struct ThreadStartFailed {};

namespace detail {
// Throws as the system would when a test refuses starts named `what`.
void checkThreadStart(std::string_view what);
Error threadStartFailed(std::string_view what, const std::exception& e);
}  // namespace detail

// Starts `fn` on a new thread (std::jthread or std::thread). A refused start
// gives the error "start <what>: <reason>"; `fn` is then dropped unrun.
template <class Thread = std::jthread, class Fn>
Result<Thread> startThread(std::string_view what, Fn&& fn) {
  try {
    detail::checkThreadStart(what);
    return Thread(std::forward<Fn>(fn));
  } catch (const std::system_error& e) {
    return detail::threadStartFailed(what, e);
  } catch (const std::bad_alloc& e) {
    return detail::threadStartFailed(what, e);
  }
}

namespace testing {

// While one lives, every startThread whose `what` begins with `prefix` (any,
// when empty) is refused as a machine out of threads refuses it. One at a
// time; tests only.
class RefuseThreads {
 public:
  explicit RefuseThreads(std::string prefix = "");
  ~RefuseThreads();
  RefuseThreads(const RefuseThreads&) = delete;
  RefuseThreads& operator=(const RefuseThreads&) = delete;
  // Starts refused so far.
  int refused() const;
};

}  // namespace testing

}  // namespace orv::base
