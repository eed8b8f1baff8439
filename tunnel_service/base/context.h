// Cancellation for blocking tasks: a Context is done when cancelled (with a
// reason), when its deadline passes, or when its parent is done. Waiters can
// block on it or poll its file descriptor beside their own sockets.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/result.h"

namespace orv::base {

class Clock;

// The two errors err() returns.
const Error& canceled();          // "context canceled"
const Error& deadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // A context that is never done.
  static Context background();

  // A child that is done when `cancel` is called or the parent is done.
  static Context withCancel(const Context& parent);
  // A child that is done at the given monotonic time of `clock` (or earlier).
  static Context withDeadline(const Context& parent, Clock& clock, std::chrono::steady_clock::time_point deadline);
  static Context withTimeout(const Context& parent, Clock& clock, std::chrono::nanoseconds timeout);

  // Ends this context and its children. The first call wins; `reason` is what
  // cause() reports (canceled() when none is given).
  void cancel(std::optional<Error> reason = std::nullopt) const;

  bool done() const;
  // canceled() or deadlineExceeded() once done, else nothing.
  std::optional<Error> err() const;
  // The reason given to cancel, or err() when none was given.
  std::optional<Error> cause() const;
  // The nearest deadline of this context and its parents.
  std::optional<std::chrono::steady_clock::time_point> deadline() const;

  // Blocks until done.
  void wait() const;
  // A file descriptor that becomes readable once done (owned by the context).
  int fd() const;

  // Runs `fn` once when the context is done (at once, on this thread, when it
  // already is). Destroying the returned registration before then removes it.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    struct State;
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  struct State;  // shared between copies of one context

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Waits until `fd` is ready for `events` (poll flags) or `ctx` is done; the
// context's error then, or the poll's failure ("poll: <errno text>").
Status waitReady(const Context& ctx, int fd, short events);

}  // namespace orv::base
