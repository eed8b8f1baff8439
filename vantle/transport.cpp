/*
 * Carries request lines to the service over a Unix stream socket and brings the answers back to
 * the application's thread. The blocking socket work runs on detached threads: a call sends one
 * line and reads one back, while a subscription sends its request and reads lines until the
 * connection ends. Workers hand results over through Qt's event queue, where a coroutine is
 * resumed or a sink is called. A shared record counts the threads and lists their open
 * descriptors, so the transport's destructor can wake them and wait. Other threads only shut a
 * descriptor down; its worker closes it.
 */
#include "vantle/transport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <cerrno>
#include <condition_variable>
#include <coroutine>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "vantle/utf8.h"
#include "wire/wire_names.h"

namespace orv::vantle {

// Every live worker and every open descriptor of one transport, so that the
// transport's end can cut them all and wait for the threads.
struct UnixSocketTransport::Workers {
  // Guards the members below and also the fields of each SubSlot, so cancelling and closing cannot
  // interleave with a descriptor being opened or closed.
  std::mutex mu;
  std::condition_variable idle;
  int live = 0;
  std::set<int> fds;
  // Never goes back to false. Once it is set, startWorker and Conn::open both refuse.
  bool closing = false;
};

namespace {

using Workers = UnixSocketTransport::Workers;
using Options = UnixSocketTransport::Options;
using Steady = std::chrono::steady_clock;

// Runs `fn` on the application's thread; dropped when there is no application any more.
void post(std::function<void()> fn) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    // Queued delivery runs `fn` from the event loop even when the caller is already on that
    // thread, so a failure posted inside subscribe cannot reach the sink before subscribe returns.
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  }
}

// On false the body has not run, and the caller has to report the failure itself.
bool startWorker(const std::shared_ptr<Workers>& w, std::function<void()> body) {
  {
    std::lock_guard lock(w->mu);
    if (w->closing) return false;
    // Counted before the thread exists and under the same lock as the check, so the destructor
    // either sees this worker or has already refused it.
    ++w->live;
  }
  try {
    std::thread([w, body = std::move(body)] {
      // Runs without the lock, since Conn takes the same mutex.
      body();
      std::lock_guard lock(w->mu);
      if (--w->live == 0) w->idle.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(w->mu);
    // No thread was created to count itself out, and the destructor would otherwise wait for it
    // for ever.
    --w->live;
    return false;
  }
  return true;
}

// A subscription's descriptor, reachable from the loop for cancelling.
struct SubSlot {
  bool cancelled = false;
  int fd = -1;
};

// One socket descriptor, known to the transport while it is open.
class Conn {
 public:
  Conn(std::shared_ptr<Workers> w, std::shared_ptr<SubSlot> slot) : w_(std::move(w)), slot_(std::move(slot)) {}
  ~Conn() { reset(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // False with errno set.
  bool open() {
    // Lets openSocket call this again for each try: the previous socket is closed first.
    reset();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::lock_guard lock(w_->mu);
    // The check and the registration share one lock, so a cancel or close either is seen here or
    // finds the descriptor and shuts it down.
    if (w_->closing || (slot_ && slot_->cancelled)) {
      ::close(fd);
      // Set after close, which may change errno itself; the caller reports this value.
      errno = ECANCELED;
      return false;
    }
    fd_ = fd;
    w_->fds.insert(fd);
    if (slot_) slot_->fd = fd;
    return true;
  }
  void reset() {
    if (fd_ < 0) return;
    // Unregistering and closing under one lock keeps another thread from shutting down a number
    // the system has already given to a different file.
    std::lock_guard lock(w_->mu);
    w_->fds.erase(fd_);
    if (slot_) slot_->fd = -1;
    ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  std::shared_ptr<Workers> w_;
  std::shared_ptr<SubSlot> slot_;
  int fd_ = -1;
};

std::string pipeError(int code) { return "pipe error " + std::to_string(code); }

timeval toTimeval(std::chrono::microseconds d) {
  if (d.count() < 1000) d = std::chrono::microseconds(1000);  // 0 would mean "no limit"
  return {static_cast<time_t>(d.count() / 1'000'000), static_cast<suseconds_t>(d.count() % 1'000'000)};
}

void setTimeout(int fd, int which, std::optional<std::chrono::microseconds> d) {
  // No duration becomes a zero timeval, which removes the limit.
  const timeval tv = d ? toTimeval(*d) : timeval{0, 0};
  ::setsockopt(fd, SOL_SOCKET, which, &tv, sizeof tv);
}

// Bounds every later send and receive by `until`; false once it has passed.
bool boundBy(int fd, Steady::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Steady::now());
  if (left.count() <= 0) return false;
  setTimeout(fd, SO_RCVTIMEO, left);
  setTimeout(fd, SO_SNDTIMEO, left);
  return true;
}

// Connects and checks who listens. A full listen queue is "busy": each try
// waits up to busy_wait inside connect.
std::optional<Error> openSocket(const Options& o, Conn& c) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps one byte for the terminating zero, which the zeroed struct already supplies.
  if (o.path.size() >= sizeof addr.sun_path) return Error::unreachable(pipeError(ENAMETOOLONG));
  std::memcpy(addr.sun_path, o.path.data(), o.path.size());
  for (int t = 0; t < o.open_tries; ++t) {
    if (!c.open()) return Error::unreachable(pipeError(errno));
    // On Linux the send timeout also bounds connect, which is what makes a try wait for a full
    // queue.
    setTimeout(c.fd(), SO_SNDTIMEO, o.busy_wait);
    int r = 0;
    do {
      r = ::connect(c.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      // Only a full queue is worth another try. Other errors, such as a missing socket file, end
      // the attempt at once.
      if (errno == EAGAIN || errno == ETIMEDOUT) continue;
      return Error::unreachable(pipeError(errno));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error::unreachable(pipeError(errno));
    // Anyone who got the name first could pose as the service.
    if (cred.uid != o.peer_uid) {
      return Error::unreachable("the socket belongs to uid " + std::to_string(cred.uid) + ", not the service");
    }
    // Removes the connect limit again. A subscription may stay silent for long, and a call sets
    // its own limits afterwards.
    setTimeout(c.fd(), SO_SNDTIMEO, std::nullopt);
    return std::nullopt;
  }
  return Error::unreachable("pipe busy");
}

std::optional<Error> writeLine(int fd, const std::string& text) {
  const std::string data = text + "\n";
  size_t sent = 0;
  while (sent < data.size()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and could end the
    // process. A short send is continued from `sent`.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::unreachable("write error " + std::to_string(n < 0 ? errno : EPIPE));
    sent += static_cast<size_t>(n);
  }
  return std::nullopt;
}

// The next line, or nothing at the end of the connection, or an error for a
// line past the limit. A last line that no line feed ends is dropped.
std::variant<std::monostate, std::string, Error> readLine(int fd, std::string& carry, size_t& scanned,
                                                          size_t max_line) {
  std::vector<char> buf(65536);
  for (;;) {
    // `scanned` marks the part of `carry` known to hold no line feed, so a long line is not
    // searched again for each chunk. With "ab" and then "c\nd", the second search starts at 2 and
    // finds the end at 3; "abc" is returned and "d" stays for the next call.
    if (auto nl = carry.find('\n', scanned); nl != std::string::npos) {
      std::string line = sanitizeUtf8(std::string_view(carry).substr(0, nl));
      carry.erase(0, nl + 1);
      scanned = 0;
      return line;
    }
    scanned = carry.size();
    if (carry.size() > max_line) return Error::unreachable("answer line too long");
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A closed peer, a timeout, a shutdown from another thread and a read error all count as the
    // end of the connection.
    if (n <= 0) return std::monostate{};
    carry.append(buf.data(), static_cast<size_t>(n));
  }
}

Outcome<std::string> roundTrip(const Options& o, const std::shared_ptr<Workers>& w, const std::string& line,
                               Steady::time_point until) {
  // A single call has no slot to cancel it by, but the transport's destructor still reaches its
  // descriptor through the shared set.
  Conn c(w, nullptr);
  if (auto e = openSocket(o, c)) return *e;
  if (!boundBy(c.fd(), until)) return Error::unreachable(kNoAnswer);
  if (auto e = writeLine(c.fd(), line)) return *e;
  std::string carry;
  size_t scanned = 0;
  auto got = readLine(c.fd(), carry, scanned, o.max_line);
  if (auto* s = std::get_if<std::string>(&got)) return std::move(*s);
  if (auto* e = std::get_if<Error>(&got)) return *e;
  return Error::unreachable("the service closed the pipe");
}

struct CallState {
  bool done = false;
  std::optional<Outcome<std::string>> result;
  std::coroutine_handle<> waiter;
  std::unique_ptr<ui::Clock::Timer> timer;

  void finish(Outcome<std::string> r) {
    // The timeout and the answer both end here; the first wins and the later one is dropped.
    if (done) return;
    done = true;
    result.emplace(std::move(r));
    // The result is stored before this, because resuming reads it at once. With no waiter yet
    // nothing is resumed, and await_ready then sees `done` and skips the suspension.
    if (auto h = std::exchange(waiter, {})) h.resume();
  }
};

// The awaiter protocol's names are the language's.
// NOLINTBEGIN(readability-identifier-naming)
struct CallAwaiter {
  std::shared_ptr<CallState> state;
  bool await_ready() const noexcept { return state->done; }
  void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
  Outcome<std::string> await_resume() {
    state->timer.reset();
    return std::move(*state->result);
  }
};
// NOLINTEND(readability-identifier-naming)

class SubscriptionImpl final : public ServiceTransport::Subscription {
 public:
  SubscriptionImpl(std::shared_ptr<bool> alive, std::shared_ptr<Workers> w, std::shared_ptr<SubSlot> slot)
      : alive_(std::move(alive)), w_(std::move(w)), slot_(std::move(slot)) {}
  ~SubscriptionImpl() override {
    *alive_ = false;
    // Clearing `alive_` drops deliveries already queued. The flag set below stops a worker that
    // has not opened its socket yet.
    std::lock_guard lock(w_->mu);
    slot_->cancelled = true;
    // Wakes the worker out of its read; it closes the descriptor itself.
    if (slot_->fd >= 0) ::shutdown(slot_->fd, SHUT_RDWR);
  }

 private:
  std::shared_ptr<bool> alive_;
  std::shared_ptr<Workers> w_;
  std::shared_ptr<SubSlot> slot_;
};

}  // namespace

UnixSocketTransport::UnixSocketTransport(ui::Clock& clock, Options options)
    : clock_(clock), options_(std::move(options)), workers_(std::make_shared<Workers>()) {}

UnixSocketTransport::~UnixSocketTransport() {
  std::unique_lock lock(workers_->mu);
  workers_->closing = true;
  for (int fd : workers_->fds) ::shutdown(fd, SHUT_RDWR);
  // The wait releases the mutex, which the workers need to close their descriptors and count
  // themselves out.
  workers_->idle.wait(lock, [&] { return workers_->live == 0; });
}

UnixSocketTransport::Options UnixSocketTransport::serviceOptions() {
  Options o;
  // The service takes the same variable, so both ends move together.
  const char* moved = std::getenv("ORVANE_SOCKET");
  // A variable that is set but empty counts as unset.
  o.path = moved && *moved ? std::string(moved) : std::string(wire::kSocketPath);
  return o;
}

ui::Task<Outcome<std::string>> UnixSocketTransport::call(std::string line, std::chrono::milliseconds timeout) {
  auto state = std::make_shared<CallState>();
  // The state owns the timer, so a strong reference in its callback would form a cycle.
  std::weak_ptr<CallState> weak = state;
  auto on_time_out = [weak] {
    if (auto s = weak.lock()) s->finish(Error::unreachable(kNoAnswer));
  };
  state->timer = clock_.after(timeout, std::move(on_time_out));
  // The worker's deadline lies worker_grace behind the timer, so the caller is normally answered
  // by the timer and the socket limits just bring the thread to its end.
  const Steady::time_point until = Steady::now() + timeout + options_.worker_grace;
  // Captures copies and shared pointers instead of `this`, so the worker does not touch the
  // transport object.
  auto body = [o = options_, w = workers_, line = std::move(line), until, state] {
    Outcome<std::string> got = roundTrip(o, w, line, until);
    post([state, got = std::move(got)]() mutable { state->finish(std::move(got)); });
  };
  if (!startWorker(workers_, std::move(body))) state->finish(Error::unreachable("no worker for the call"));
  CallAwaiter awaiter{state};
  Outcome<std::string> out = co_await awaiter;
  co_return out;
}

std::unique_ptr<ServiceTransport::Subscription> UnixSocketTransport::subscribe(Sink sink) {
  auto alive = std::make_shared<bool>(true);
  auto slot = std::make_shared<SubSlot>();
  auto shared_sink = std::make_shared<Sink>(std::move(sink));
  auto deliver = [alive, shared_sink](std::function<void(Sink&)> fn) {
    post([alive, shared_sink, fn = std::move(fn)] {
      // Tested when the delivery runs, not when it is queued, so the sink is not called once the
      // subscription is gone.
      if (*alive) fn(*shared_sink);
    });
  };
  auto fail = [deliver](Error e) {
    deliver([e](Sink& s) { s.error(e); });
    // An error is followed by an end, so the sink sees the end whether the stream failed or
    // finished.
    deliver([](Sink& s) { s.end(); });
  };
  auto body = [o = options_, w = workers_, slot, deliver, fail] {
    Conn c(w, slot);
    if (auto e = openSocket(o, c)) return fail(*e);
    std::string request = "{\"cmd\":\"" + std::string(wire::cmd::kSubscribe) + "\"}";
    if (auto e = writeLine(c.fd(), request)) return fail(*e);
    std::string carry;
    size_t scanned = 0;
    for (;;) {
      auto got = readLine(c.fd(), carry, scanned, o.max_line);
      auto* line = std::get_if<std::string>(&got);
      // An over-long line leaves the loop just as a closed connection does, and the sink gets the
      // end.
      if (!line) break;
      deliver([text = std::move(*line)](Sink& s) { s.line(text); });
    }
    deliver([](Sink& s) { s.end(); });
  };
  if (!startWorker(workers_, std::move(body))) fail(Error::unreachable("no worker for the subscription"));
  return std::make_unique<SubscriptionImpl>(std::move(alive), workers_, std::move(slot));
}

}  // namespace orv::vantle
