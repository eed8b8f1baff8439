// The local socket server: one JSON request line per connection, one answer
// line, then close; "subscribe" instead keeps the connection and streams
// "state" events. Broadcasting only enqueues: every subscriber has its own
// bounded queue, and one that cannot keep up is dropped, so no client can
// delay the engine or another client.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/json.h"
#include "base/result.h"
#include "logx/logx.h"

namespace orv::host {

// The fixed answer when a value cannot be encoded (54 bytes).
inline constexpr std::string_view kUnencodable = R"({"ok":false,"error":"the answer could not be encoded"})";

// A command's outcome: a value, no value, or an error.
using Answer = base::Result<std::optional<base::json::Ordered>>;

// What a command's answer is taken to need of its user's budget unless the
// server is told more.
inline constexpr size_t kSmallAnswer = 4 << 10;

class Server {
 public:
  // Runs a function on a new thread; false when no thread could be had.
  using ThreadFactory = std::function<bool(std::function<void()>)>;
  struct Options {
    // A request line longer than this is answered that the call is too
    // long, and the connection closed; real requests are under 1 KiB.
    size_t max_line = 64 << 10;
    std::chrono::milliseconds read_deadline{10'000};
    std::chrono::milliseconds write_deadline{10'000};
    // Lines waiting for one subscriber; one more drops the subscriber.
    size_t subscriber_queue = 256;
    // How long join() lets the last answers go out.
    std::chrono::milliseconds drain_limit{1'000};
    // Commands answered from memory: they have workers of their own and
    // never wait behind the others. Empty: every command is a slow one.
    std::function<bool(std::string_view cmd)> quick;
    // Slow commands run on at most `workers` threads, quick ones on at most
    // `quick_workers`. Each user's commands wait in a queue of their own that
    // the workers take from in turn; a user other than root has at most
    // `per_user` (`quick_per_user`) running. Beyond `queued_commands`
    // waiting, a user's command is answered that the service is busy.
    size_t workers = 16;
    size_t per_user = 4;
    size_t quick_workers = 8;
    size_t quick_per_user = 4;
    size_t queued_commands = 256;
    // Starts a worker's thread; empty: a thread of the server's own.
    ThreadFactory start_thread;
    // Per user other than root: more connections are closed unread, more
    // subscriptions are refused.
    size_t connections_per_user = 64;
    size_t subscribers_per_user = 16;
    // Descriptors kept free for the rest of the service: closer to the limit
    // than this, no connection is accepted.
    size_t descriptor_reserve = 256;
    // Bytes of command answers that may wait for one user other than root to
    // read them (a log tail is up to 2 MiB), and for root. A command whose
    // answer would not fit is answered "the service is busy" before it runs;
    // one that ran is always answered.
    size_t answer_budget = 32 << 20;
    size_t root_answer_budget = 64 << 20;
    // The largest answer a command may give, taken from its user's budget
    // while it waits and runs. Empty: kSmallAnswer for every command.
    std::function<size_t(std::string_view cmd, const base::json::Value& args)> answer_size;
    // Hands freed memory back to the system; called on a thread of its own
    // once answers of `release_after` bytes were dropped since the last call.
    // Empty: never.
    std::function<void()> release_memory;
    size_t release_after = 16 << 20;
  };
  // Runs one command (on one of the workers): the name and the raw "args" (null when absent).
  using Handler = std::function<Answer(const std::string& cmd, const base::json::Value& args)>;
  // The holder state, the first line a subscriber gets.
  using StateFn = std::function<base::json::Ordered()>;
  // Decides on an accepted connection from its descriptor; false closes it unread.
  using AdmitFn = std::function<bool(int fd)>;

  Server(Handler handle, StateFn state, AdmitFn admit, logx::Logger log, Options options);
  Server(Handler handle, StateFn state, AdmitFn admit, logx::Logger log)
      : Server(std::move(handle), std::move(state), std::move(admit), std::move(log), Options{}) {}
  ~Server();  // closes and joins
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes a listening stream socket and starts accepting.
  base::Status listen(base::UniqueFd listener);
  // Queues {"event": name, "data": data} for every current subscriber; never blocks on a socket.
  void broadcast(std::string_view name, const base::json::Ordered& data);
  // Closes the listener and every subscriber; requests in progress end by themselves.
  void close();
  // Waits for every command in progress, then stops serving: no command runs
  // after it returns, and later broadcasts go nowhere. Once is enough: a
  // later call returns when the first has.
  void join();

  size_t subscribers() const;
  // Commands taken but not yet given to a worker.
  size_t commandsWaiting() const;
  // Bytes of command answers not yet written.
  size_t answerBytes() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The answer line's JSON for a command's outcome (without the line feed).
std::string replyText(const Answer& answer);

}  // namespace orv::host
