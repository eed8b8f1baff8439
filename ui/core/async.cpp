/*
 * Adapts tasks without a value to the templates in the header, by giving them a Unit result, and
 * turns what escapes a detached task into a report.
 */
#include "ui/core/async.h"

namespace orv::ui {
namespace {

// Takes both by value, so they live in the coroutine frame after spawnDetached() returns.
Task<> runDetached(QString name, Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    reportUncaught(name, std::current_exception());
  }
}

}  // namespace

void spawnDetached(QString name, Task<> task) { runDetached(std::move(name), std::move(task)); }

namespace detail {
Task<Unit> toUnit(Task<> task) {
  co_await std::move(task);
  co_return Unit{};
}
}  // namespace detail

Task<bool> withTimeout(Clock& clock, std::chrono::milliseconds limit, Task<> task) {
  auto result = co_await withTimeout(clock, limit, detail::toUnit(std::move(task)));
  co_return result.has_value();
}

void waitBounded(Task<> task, std::chrono::milliseconds limit) { waitBounded(detail::toUnit(std::move(task)), limit); }

}  // namespace orv::ui
