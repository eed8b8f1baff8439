#pragma once

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ui/core/async.h"

namespace orv::ui::testing {

// An answer a test hands out later: a fake returns pending(p) and the test
// calls p->resolve(value) when it wants the waiting code to go on.
template <class T>
struct Pending {
  std::optional<T> value;
  std::vector<std::coroutine_handle<>> waiters;
  void resolve(T v) {
    value = std::move(v);
    for (auto h : std::exchange(waiters, {})) h.resume();
  }
  bool isAwaited() const { return !waiters.empty(); }
};

template <class T>
struct PendingAwaiter {
  Pending<T>* p;
  bool await_ready() const noexcept { return p->value.has_value(); }
  void await_suspend(std::coroutine_handle<> h) { p->waiters.push_back(h); }
  T await_resume() { return *p->value; }
};

template <class T>
Task<T> pending(std::shared_ptr<Pending<T>> p) {
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  PendingAwaiter<T> awaiter{p.get()};
  T value = co_await awaiter;
  co_return value;
}

}  // namespace orv::ui::testing
