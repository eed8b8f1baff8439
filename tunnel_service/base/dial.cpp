#include "base/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace orv::base {

namespace {

struct Target {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = 0;
  std::string text;  // "ip:port" or "[ip]:port"
};

std::string targetText(const sockaddr* sa, uint16_t port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, port);
  }
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, port);
}

// getaddrinfo for TCP; the failure's text when it fails.
struct Found {
  std::vector<Target> targets;
  std::optional<std::string> failure;
  bool not_numeric = false;  // with AI_NUMERICHOST: the host is a name
};

Found resolve(const HostPort& hp, bool numeric_only) {
  Found out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
  addrinfo* res = nullptr;
  const std::string port = std::to_string(hp.port);
  int rc = ::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    out.not_numeric = numeric_only && rc == EAI_NONAME;
    out.failure = rc == EAI_SYSTEM ? errnoText(errno) : std::string(::gai_strerror(rc));
    return out;
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Target t;
    std::memcpy(&t.sa, ai->ai_addr, ai->ai_addrlen);
    t.len = ai->ai_addrlen;
    t.family = ai->ai_family;
    t.text = targetText(ai->ai_addr, hp.port);
    out.targets.push_back(std::move(t));
  }
  ::freeaddrinfo(res);
  return out;
}

// One name lookup, shared by the caller that waits for it and the thread
// that runs it.
struct Lookup {
  HostPort hp;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Found found;
};

// getaddrinfo cannot be interrupted, so lookups run on threads of their own
// and a caller can stop waiting for one when its limit or context ends; the
// lookup then finishes by itself, unseen. The threads (a few, made as needed)
// live until the process exits and are joined then, never detached: a lookup
// stuck at exit delays it by at most the resolver's own time-out.
class LookupThreads {
 public:
  static LookupThreads& get() {
    static LookupThreads threads;
    return threads;
  }

  // Queued by a weak reference: a lookup whose caller has given up before
  // it started is skipped.
  // Without a thread to be had and none running, the lookup fails at once.
  void start(const std::shared_ptr<Lookup>& lookup) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(lookup);
      if (idle_ != 0 || workers_.size() >= kMaxThreads) {
        cv_.notify_one();
        return;
      }
      auto t = startThread<std::thread>("dns lookup", [this] { work(); });
      if (t.ok()) {
        workers_.push_back(std::move(*t));
        return;
      }
      if (!workers_.empty()) return;  // a busy worker takes it later
      queue_.pop_back();
      finish(*lookup, Found{{}, t.error().text(), false});
    }
  }

  ~LookupThreads() {
    std::deque<std::weak_ptr<Lookup>> left;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      left.swap(queue_);
    }
    cv_.notify_all();
    for (auto& weak : left) {
      if (auto l = weak.lock()) finish(*l, Found{{}, "resolver stopped", false});
    }
    for (auto& t : workers_) t.join();
  }

 private:
  static constexpr size_t kMaxThreads = 8;

  LookupThreads() = default;

  static void finish(Lookup& l, Found found) {
    {
      std::lock_guard lk(l.mu);
      l.found = std::move(found);
      l.done = true;
    }
    l.cv.notify_all();
  }

  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      std::shared_ptr<Lookup> l = queue_.front().lock();
      queue_.pop_front();
      if (!l) continue;
      lk.unlock();
      finish(*l, resolve(l->hp, false));
      l.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::weak_ptr<Lookup>> queue_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The words a dial ends with when its limit or context ends it; the
// context's own error stays in the chain.
Error ended(const Context& ctx, const std::string& prefix) {
  Error why = ctx.err().value_or(canceled());
  return wrapText(why, prefix + (why.is(deadlineExceeded()) ? ": i/o timeout" : ": operation was canceled"));
}

Result<std::vector<Target>> lookup(const Context& ctx, const std::string& network, const HostPort& hp) {
  const std::string prefix = fmt::format("dial {}: lookup {}", network, hp.host);
  Found found = resolve(hp, true);
  if (found.not_numeric) {
    auto l = std::make_shared<Lookup>();
    l->hp = hp;
    LookupThreads::get().start(l);
    auto wake = ctx.onDone([&l] {
      std::lock_guard lk(l->mu);
      l->cv.notify_all();
    });
    std::unique_lock lk(l->mu);
    l->cv.wait(lk, [&] { return l->done || ctx.done(); });
    if (!l->done) return ended(ctx, prefix);
    found = std::move(l->found);
  }
  if (found.failure) return errorf("{}: {}", prefix, *found.failure);
  std::vector<Target> kept;
  for (auto& t : found.targets) {
    if ((network == "tcp4" && t.family != AF_INET) || (network == "tcp6" && t.family != AF_INET6)) continue;
    kept.push_back(std::move(t));
  }
  if (kept.empty()) return errorf("{}: no suitable address found", prefix);
  return kept;
}

// One connect; the context's end interrupts it.
Result<UniqueFd> connectOne(const Context& ctx, const std::string& network, const Target& t,
                            const DialControl& control) {
  const std::string prefix = fmt::format("dial {} {}", network, t.text);
  UniqueFd fd(::socket(t.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return errorf("{}: socket: {}", prefix, errnoText(errno));
  if (control) {
    if (Status s = control(t.family == AF_INET ? "tcp4" : "tcp6", t.text, fd.get()); !s.ok()) {
      return wrap(s.error(), prefix);
    }
  }
  if (ctx.done()) return ended(ctx, prefix);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&t.sa), t.len) != 0) {
    if (errno != EINPROGRESS) return errorf("{}: connect: {}", prefix, errnoText(errno));
    if (Status ready = waitReady(ctx, fd.get(), POLLOUT); !ready.ok()) {
      return ctx.done() ? ended(ctx, prefix) : wrap(ready.error(), prefix);
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return errorf("{}: connect: {}", prefix, errnoText(soerr));
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<uint16_t>(v)};
}

Result<UniqueFd> dialTcp(const Context& ctx, const std::string& network, const std::string& address,
                         const DialOptions& options) {
  if (address.rfind(':') == std::string::npos) {
    return errorf("dial {}: address {}: missing port in address", network, address);
  }
  auto hp = splitHostPort(address);
  if (!hp) return errorf("dial {}: address {}: invalid port", network, address);

  Clock& clock = options.clock != nullptr ? *options.clock : machineClock();
  const Context limited = options.limit > std::chrono::nanoseconds::zero()
                              ? Context::withTimeout(ctx, clock, options.limit)
                              : Context::withCancel(ctx);
  struct EndLimited {
    const Context& c;
    ~EndLimited() { c.cancel(); }  // releases its timer and its link to `ctx`
  } end{limited};

  auto targets = lookup(limited, network, *hp);
  if (!targets) return targets.error();
  std::optional<Error> first;
  for (const Target& t : *targets) {
    auto fd = connectOne(limited, network, t, options.control);
    if (fd) return fd;
    if (!first) first = fd.error();
    if (limited.done()) break;
  }
  return *first;
}

}  // namespace orv::base
