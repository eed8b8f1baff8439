#pragma once

// Coroutines on the Qt event loop. The task type is QCoro's Task: it starts at
// once, resumes where the awaited Qt object reports (the GUI thread) and brings
// awaiters for Qt's sockets, replies, timers and signals, which the service
// link and the data services need. A coroutine whose owner may go away while it
// waits keeps a QPointer to the owner and checks it after every co_await.
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QString>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "ui/core/clock.h"

namespace orv::ui {

template <class T = void>
using Task = QCoro::Task<T>;

// Where an exception that escaped a detached task or an abandoned operation
// goes: an error line with the task's name (set by the log once it runs).
void reportUncaught(const QString& source, std::exception_ptr error);

// The one way to start a task nobody awaits: an exception escaping it becomes
// an error line instead of vanishing.
void spawnDetached(QString name, Task<> task);

// co_await sleepFor(clock, 2s): resumes once the clock has moved `d` on.
class Sleep {
 public:
  Sleep(Clock& clock, std::chrono::milliseconds d) : clock_(clock), d_(d) {}
  bool await_ready() const noexcept { return d_.count() <= 0; }
  void await_suspend(std::coroutine_handle<> h) {
    timer_ = clock_.after(d_, [h] { h.resume(); });
  }
  void await_resume() noexcept {}

 private:
  Clock& clock_;
  std::chrono::milliseconds d_;
  std::unique_ptr<Clock::Timer> timer_;
};
inline Sleep sleepFor(Clock& clock, std::chrono::milliseconds d) { return {clock, d}; }

namespace detail {

// The value of a task without one, where a value is needed.
struct Unit {};

template <class T>
struct RaceState {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
  std::coroutine_handle<> waiter;
  std::unique_ptr<Clock::Timer> timer;

  void finish() {
    done = true;
    if (auto h = std::exchange(waiter, {})) h.resume();
  }
};

template <class T>
struct RaceAwaiter {
  std::shared_ptr<RaceState<T>> state;
  bool await_ready() const noexcept { return state->done; }
  void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
  std::optional<T> await_resume() {
    state->timer.reset();
    if (state->error) std::rethrow_exception(state->error);
    return std::move(state->value);
  }
};

template <class T>
Task<> runInto(std::shared_ptr<RaceState<T>> state, Task<T> task) {
  try {
    T value = co_await std::move(task);
    if (!state->done) {
      state->value.emplace(std::move(value));
      state->finish();
    }
  } catch (...) {
    if (state->done) {
      reportUncaught(QStringLiteral("withTimeout"), std::current_exception());
    } else {
      state->error = std::current_exception();
      state->finish();
    }
  }
}

Task<Unit> toUnit(Task<> task);

}  // namespace detail

// Waits for `task` at most `limit`: its value, or none when the time ran out.
// The operation itself goes on; an exception it throws later is reported as
// uncaught, one it throws in time is rethrown here.
template <class T>
Task<std::optional<T>> withTimeout(Clock& clock, std::chrono::milliseconds limit, Task<T> task) {
  auto state = std::make_shared<detail::RaceState<T>>();
  std::weak_ptr<detail::RaceState<T>> weak = state;
  auto on_time_out = [weak] {
    if (auto s = weak.lock(); s && !s->done) s->finish();
  };
  state->timer = clock.after(limit, std::move(on_time_out));
  detail::runInto(state, std::move(task));
  // Named on its own line: g++ 12 destroys a temporary awaiter twice.
  detail::RaceAwaiter<T> awaiter{state};
  std::optional<T> result = co_await awaiter;
  co_return result;
}

// The same for a task without a value: true when it finished in time.
Task<bool> withTimeout(Clock& clock, std::chrono::milliseconds limit, Task<> task);

namespace detail {

template <class T>
struct WaitState {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
  QEventLoop* loop = nullptr;
};

template <class T>
Task<> runWait(std::shared_ptr<WaitState<T>> state, Task<T> task) {
  try {
    state->value.emplace(co_await std::move(task));
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  if (state->loop) state->loop->quit();
}

}  // namespace detail

// For tests: runs the event loop until `task` ends, at most `limit` of real
// time. Rethrows the task's exception; throws std::runtime_error on time-out.
template <class T>
T waitBounded(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto state = std::make_shared<detail::WaitState<T>>();
  detail::runWait(state, std::move(task));
  if (!state->done) {
    QEventLoop loop;
    state->loop = &loop;
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
    state->loop = nullptr;
  }
  if (!state->done) throw std::runtime_error("waitBounded: the task did not finish in time");
  if (state->error) std::rethrow_exception(state->error);
  return std::move(*state->value);
}

void waitBounded(Task<> task, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace orv::ui
