#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ui/core/async.h"

namespace orv::ui {

// One operation that several callers wait for together: each co_await of
// wait() resumes with a copy of the one result. The task run by start()
// must not throw.
template <class T>
class Flight {
 public:
  static std::shared_ptr<Flight> start(Task<T> task, std::function<void()> on_done) {
    auto flight = std::make_shared<Flight>();
    run(flight, std::move(task), std::move(on_done));
    return flight;
  }

  bool done() const { return result_.has_value(); }

  struct Awaiter {
    std::shared_ptr<Flight> flight;
    bool await_ready() const noexcept { return flight->result_.has_value(); }
    void await_suspend(std::coroutine_handle<> h) { flight->waiters_.push_back(h); }
    T await_resume() const { return *flight->result_; }
  };
  static Awaiter wait(std::shared_ptr<Flight> flight) { return Awaiter{std::move(flight)}; }

 private:
  static Task<> run(std::shared_ptr<Flight> flight, Task<T> task, std::function<void()> on_done) {
    T value = co_await std::move(task);
    flight->result_.emplace(std::move(value));
    // Forgotten before the waiters run, so the next call starts anew.
    if (on_done) on_done();
    auto waiters = std::exchange(flight->waiters_, {});
    for (auto h : waiters) h.resume();
  }

  std::optional<T> result_;
  std::vector<std::coroutine_handle<>> waiters_;
};

}  // namespace orv::ui
