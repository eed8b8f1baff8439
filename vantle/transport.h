// The client end of the service's local socket. It moves UTF-8 text lines and
// knows nothing of the commands: `call` sends one request line on a fresh
// connection and gives back the first answer line; `subscribe` keeps one
// connection open and hands over every line the service writes.
//
// Every blocking socket call runs in a worker thread of its own; outcomes come
// back to the Qt event loop of the main thread. A worker never outlives its
// own socket deadline by much, so a service that never answers cannot pile up
// threads, and the transport's destructor ends and waits for all of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "vantle/error.h"

namespace orv::vantle {

class ServiceTransport {
 public:
  virtual ~ServiceTransport() = default;

  // One request (without its line feed) on a fresh connection: the answer
  // line, or an unreachable error. The exchange is not undone when the time
  // runs out first; its late outcome is dropped.
  virtual ui::Task<Outcome<std::string>> call(std::string line, std::chrono::milliseconds timeout) = 0;

  // Callbacks of a subscription, run on the event loop in arrival order:
  // lines, then at most one error, then the end.
  struct Sink {
    std::function<void(std::string)> line;
    std::function<void(Error)> error;
    std::function<void()> end;
  };
  // Dropping it cancels the subscription: no callback runs afterwards.
  class Subscription {
   public:
    virtual ~Subscription() = default;
  };
  virtual std::unique_ptr<Subscription> subscribe(Sink sink) = 0;
  // Where it connects, for logs and checks.
  virtual std::string endpoint() const = 0;
};

class UnixSocketTransport final : public ServiceTransport {
 public:
  struct Options {
    std::string path;
    // The listener must run as this user (the service runs as root).
    uid_t peer_uid = 0;
    // A full listen queue counts as busy: each try waits this long.
    std::chrono::milliseconds busy_wait{2000};
    int open_tries = 5;
    // The longest answer line taken in; the largest real one, a 1 MiB log
    // tail escaped as JSON, stays far below.
    size_t max_line = 16u << 20;
    // A call's worker gives up this long after the caller stopped waiting.
    std::chrono::milliseconds worker_grace{1000};
  };
  // Outcomes are delivered on the thread of the application object.
  UnixSocketTransport(ui::Clock& clock, Options options);
  ~UnixSocketTransport() override;
  UnixSocketTransport(const UnixSocketTransport&) = delete;
  UnixSocketTransport& operator=(const UnixSocketTransport&) = delete;

  ui::Task<Outcome<std::string>> call(std::string line, std::chrono::milliseconds timeout) override;
  std::unique_ptr<Subscription> subscribe(Sink sink) override;
  std::string endpoint() const override { return options_.path; }

  // The service's socket with the production options: $ORVANE_SOCKET when
  // set, as for the service itself, else the fixed path.
  static Options serviceOptions();

  struct Workers;

 private:
  ui::Clock& clock_;
  const Options options_;
  std::shared_ptr<Workers> workers_;
};

}  // namespace orv::vantle
