#include "host/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/task_group.h"
#include "host/log_file.h"
#include "wire/wire_names.h"

namespace orv::host {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using Line = std::shared_ptr<const std::string>;

std::string replyText(const Answer& answer) {
  base::json::Ordered r;
  r[std::string(wire::member::kOk)] = answer.ok();
  if (answer.ok() && answer.value()) r[std::string(wire::member::kResult)] = *answer.value();
  if (!answer.ok() && !answer.error().text().empty()) r[std::string(wire::member::kError)] = answer.error().text();
  try {
    return base::json::dump(r);
  } catch (const std::exception&) {
    return std::string(kUnencodable);
  }
}

namespace {

constexpr std::string_view kNotJson = R"({"ok":false,"error":"the call is not JSON"})";

struct Call {
  std::string cmd;
  base::json::Value args;
};

std::optional<Call> decodeCall(std::string_view line) {
  // A parser may stop at a NUL and take what came before it as the whole call.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  auto v = base::json::parse(line);
  if (!v.ok()) return std::nullopt;
  Call call;
  base::json::Reader r(*v);
  r.field(wire::member::kCmd, call.cmd).field(wire::member::kArgs, call.args);
  if (!r.status().ok()) return std::nullopt;
  return call;
}

constexpr std::string_view kTooLong = R"({"ok":false,"error":"the call is too long"})";
constexpr std::string_view kBusy = R"({"ok":false,"error":"the service is busy"})";
constexpr std::string_view kTooManySubscriptions = R"({"ok":false,"error":"too many subscriptions"})";
constexpr std::string_view kCommandFailed = "the command failed";

// The user on the other end, as the kernel recorded it at connect; nothing
// when it cannot be read.
std::optional<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// True when the descriptor table is so full that `fd`, the lowest free
// descriptor when it was made, eats into the reserve kept for the rest of
// the service.
bool inReserve(int fd, size_t reserve) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(fd) + reserve >= lim.rlim_cur;
}

// The same for the next descriptor, found by making it.
bool nearLimit(int any_fd, size_t reserve) {
  const int probe = ::fcntl(any_fd, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return true;
  ::close(probe);
  return inReserve(probe, reserve);
}

// One lane of command workers, made as they are first needed. Each user's
// commands wait in a queue of their own and the workers take from the users
// in turn, so many commands of one user delay only that user's.
class Lane {
 public:
  using User = std::optional<uid_t>;  // nothing: root, who has no cap

  Lane(size_t max_workers, size_t per_user, size_t max_queued, Server::ThreadFactory start)
      : max_workers_(max_workers), per_user_(per_user), max_queued_(max_queued), start_(std::move(start)) {}

  // A ticket for withdraw(); nothing when the user's queue is full, or when
  // no worker exists and none can be made.
  std::optional<uint64_t> submit(User user, std::function<void()> job) {
    std::unique_lock lock(mu_);
    Queue& q = users_[user];
    if (stopping_ || q.waiting.size() >= max_queued_) {
      forgetIfIdle(user);
      return std::nullopt;
    }
    const uint64_t ticket = ++tickets_;
    q.waiting.push_back({ticket, std::move(job)});
    ++queued_;
    cv_.notify_all();
    if (idle_ >= queued_ || threads_ >= max_workers_) return ticket;
    ++threads_;
    lock.unlock();
    const bool started = start_([this] { work(); });
    lock.lock();
    if (started) return ticket;
    if (--threads_ > 0) return ticket;  // the others take it in turn
    take(user, ticket);
    return std::nullopt;
  }

  // Takes back a command that still waits; false when it runs or ran.
  bool withdraw(User user, uint64_t ticket) {
    std::function<void()> job;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    job = take(user, ticket);
    return job != nullptr;
  }

  // Until nothing waits or runs.
  void awaitIdle() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return queued_ == 0 && busy_ == 0; });
  }

  // The workers finish what waits and end.
  void stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return threads_ == 0; });
  }

  size_t waiting() const {
    std::lock_guard lock(mu_);
    return queued_;
  }

 private:
  struct Waiting {
    uint64_t ticket;
    std::function<void()> job;
  };
  struct Queue {
    std::deque<Waiting> waiting;
    size_t running = 0;
  };

  void forgetIfIdle(User user) {
    auto it = users_.find(user);
    if (it != users_.end() && it->second.waiting.empty() && it->second.running == 0) users_.erase(it);
  }

  std::function<void()> take(User user, uint64_t ticket) {
    auto it = users_.find(user);
    if (it == users_.end()) return nullptr;
    auto& w = it->second.waiting;
    auto found = std::find_if(w.begin(), w.end(), [&](const Waiting& x) { return x.ticket == ticket; });
    if (found == w.end()) return nullptr;
    std::function<void()> job = std::move(found->job);
    w.erase(found);
    --queued_;
    forgetIfIdle(user);
    done_cv_.notify_all();
    return job;
  }

  // The next command that may run, from the user after the one served last.
  std::optional<std::pair<User, std::function<void()>>> next() {
    if (users_.empty()) return std::nullopt;
    auto it = last_ ? users_.upper_bound(*last_) : users_.begin();
    for (size_t i = 0; i < users_.size(); ++i, ++it) {
      if (it == users_.end()) it = users_.begin();
      Queue& q = it->second;
      if (q.waiting.empty() || (it->first && q.running >= per_user_)) continue;
      std::function<void()> job = std::move(q.waiting.front().job);
      q.waiting.pop_front();
      --queued_;
      ++q.running;
      last_ = it->first;
      return std::make_pair(it->first, std::move(job));
    }
    return std::nullopt;
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto job = next();
      if (!job) {
        if (stopping_ && queued_ == 0) break;
        ++idle_;
        cv_.wait(lock);
        --idle_;
        continue;
      }
      ++busy_;
      lock.unlock();
      job->second();  // never throws: the server's jobs answer their own failures
      job->second = nullptr;
      lock.lock();
      --busy_;
      --users_[job->first].running;
      forgetIfIdle(job->first);
      done_cv_.notify_all();
    }
    --threads_;
    done_cv_.notify_all();
  }

  const size_t max_workers_;
  const size_t per_user_;
  const size_t max_queued_;
  const Server::ThreadFactory start_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::map<User, Queue> users_;
  std::optional<User> last_;
  size_t queued_ = 0;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t busy_ = 0;
  uint64_t tickets_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct Conn;

  Impl(Handler h, StateFn s, AdmitFn a, logx::Logger l, Options o)
      : handle(std::move(h)),
        state(std::move(s)),
        admit(std::move(a)),
        log(std::move(l)),
        options(o),
        acceptor(io),
        retry(io),
        slow(options.workers, options.per_user, options.queued_commands, threadFactory()),
        quick(options.quick_workers, options.quick_per_user, options.queued_commands, threadFactory()) {}

  Server::ThreadFactory threadFactory() {
    if (options.start_thread) return options.start_thread;
    return [this](std::function<void()> fn) { return tasks.go(std::move(fn)); };
  }

  Handler handle;
  StateFn state;
  AdmitFn admit;
  logx::Logger log;
  Options options;

  asio::io_context io;
  Local::acceptor acceptor;
  asio::steady_timer retry;  // after an accept that failed for lack of descriptors
  std::thread io_thread;
  base::TaskGroup tasks;  // the workers' threads
  Lane slow;
  Lane quick;
  bool closed = false;  // io thread only
  std::mutex join_mu;
  bool joined = false;

  mutable std::mutex subs_mu;
  std::set<std::shared_ptr<Conn>> subs;

  // Connections whose command was taken and whose answer is not yet out.
  std::mutex answers_mu;
  std::condition_variable answers_cv;
  size_t unanswered = 0;
  void answered() {
    std::lock_guard lock(answers_mu);
    --unanswered;
    answers_cv.notify_all();
  }

  // Bytes of command answers not yet written.
  std::atomic<size_t> answer_bytes{0};
  // Per user (root: nothing), what the user's commands took of its answer
  // budget: the answer's size once it is there, what it may need before
  // (io thread only).
  std::map<std::optional<uid_t>, size_t> claimed_of;
  size_t budgetOf(const std::optional<uid_t>& uid) const {
    return uid ? options.answer_budget : options.root_answer_budget;
  }
  // Claims `n` bytes of the user's budget; false when they do not fit.
  bool claim(const std::optional<uid_t>& uid, size_t n) {
    size_t& c = claimed_of[uid];
    if (c + n > budgetOf(uid)) {
      if (c == 0) claimed_of.erase(uid);
      return false;
    }
    c += n;
    return true;
  }
  void unclaim(const std::optional<uid_t>& uid, size_t n) {
    if (auto it = claimed_of.find(uid); it != claimed_of.end() && (it->second -= n) == 0) claimed_of.erase(it);
  }

  // Answers dropped since memory was last handed back (io thread only).
  size_t dropped_since = 0;
  bool releasing = false;
  void dropped(size_t n) {
    if (!options.release_memory) return;
    dropped_since += n;
    if (releasing || dropped_since < options.release_after) return;
    releasing = true;
    dropped_since = 0;
    // The allocator's trim walks the whole heap: not on the socket's thread.
    const bool started = tasks.go([this] {
      options.release_memory();
      asio::post(io, [this] {
        releasing = false;
        dropped(0);
      });
    });
    if (!started) releasing = false;
  }

  // Open connections and subscriptions per peer user (root is not counted); io thread only.
  std::map<uid_t, size_t> conns_of;
  std::map<uid_t, size_t> subs_of;
  static void release(std::map<uid_t, size_t>& counts, uid_t uid, size_t n = 1) {
    if (auto it = counts.find(uid); it != counts.end() && (it->second -= n) == 0) counts.erase(it);
  }

  void accept();
  void acceptLater();
  void run();
  void removeSub(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(subs_mu);
    subs.erase(c);
  }
};

struct Server::Impl::Conn : std::enable_shared_from_this<Conn> {
  Conn(Impl& impl, Local::socket s, std::optional<uid_t> uid)
      : impl(impl),
        sock(std::move(s)),
        uid(uid),
        read_timer(impl.io),
        write_timer(impl.io),
        buf(impl.options.max_line) {}

  Impl& impl;
  Local::socket sock;
  std::optional<uid_t> uid;  // nothing for root: no cap applies
  asio::steady_timer read_timer;
  asio::steady_timer write_timer;
  asio::streambuf buf;
  std::deque<Line> queue;
  std::array<char, 512> scratch{};
  bool writing = false;
  bool close_after_write = false;
  bool closed = false;
  bool subscribed = false;
  bool commanded = false;
  size_t claimed = 0;  // of the user's budget
  size_t held = 0;     // bytes of the answer not yet written
  // The lane and ticket of a command that waits for a worker.
  Lane* lane = nullptr;
  uint64_t ticket = 0;

  void start() {
    auto self = shared_from_this();
    read_timer.expires_after(impl.options.read_deadline);
    read_timer.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->finish();
    });
    asio::async_read_until(sock, buf, '\n', [self](boost::system::error_code ec, size_t n) {
      if (self->closed) return;
      if (ec == asio::error::not_found) {
        self->read_timer.cancel();
        return self->answer(std::make_shared<const std::string>(std::string(kTooLong) + "\n"));
      }
      if (ec) return self->finish();  // closed early or cut by the deadline
      self->read_timer.cancel();
      std::string line(asio::buffers_begin(self->buf.data()), asio::buffers_begin(self->buf.data()) + n - 1);
      self->buf.consume(n);
      self->onLine(line);
    });
  }

  void onLine(std::string_view line) {
    auto call = decodeCall(line);
    if (!call) return answer(std::make_shared<const std::string>(std::string(kNotJson) + "\n"));
    if (call->cmd == wire::cmd::kSubscribe) return subscribe();
    Lane& to = impl.options.quick && impl.options.quick(call->cmd) ? impl.quick : impl.slow;
    // Decided before the command runs, never after: one that ran is answered.
    const size_t need = impl.options.answer_size ? impl.options.answer_size(call->cmd, call->args) : kSmallAnswer;
    if (!impl.claim(uid, need)) return answer(std::make_shared<const std::string>(std::string(kBusy) + "\n"));
    claimed = need;
    auto self = shared_from_this();
    auto work = [self, call = std::move(*call)] {
      Answer a = base::Error(std::string(kCommandFailed));
      try {
        a = self->impl.handle(call.cmd, call.args);
      } catch (const std::exception& e) {
        self->impl.log.errorf("Q4V-188: the call {} failed: {}", outsideText(call.cmd), e.what());
      } catch (...) {
        self->impl.log.errorf("Q4V-188: the call {} failed", outsideText(call.cmd));
      }
      auto text = std::make_shared<const std::string>(replyText(a) + "\n");
      asio::post(self->impl.io, [self, text] { self->reply(text); });
    };
    commanded = true;
    {
      std::lock_guard lock(impl.answers_mu);
      ++impl.unanswered;
    }
    auto taken = to.submit(uid, std::move(work));
    if (!taken) return answer(std::make_shared<const std::string>(std::string(kBusy) + "\n"));
    lane = &to;
    ticket = *taken;
    watchPeer();
  }

  // While its command waits or runs, a client that goes takes its command
  // with it: one that still waits is not run. Bytes after the request are
  // dropped; a client that only shut its sending side still gets its answer.
  void watchPeer() {
    auto self = shared_from_this();
    sock.async_read_some(asio::buffer(scratch), [self](boost::system::error_code ec, size_t) {
      if (self->closed) return;
      if (!ec) return self->watchPeer();
      if (ec == asio::error::eof) {
        pollfd p{self->sock.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && !(p.revents & POLLHUP)) return;
      }
      self->withdraw();
      self->finish();
    });
  }

  void withdraw() {
    if (lane) lane->withdraw(uid, ticket);
    lane = nullptr;
  }

  void answer(Line text) {
    close_after_write = true;
    enqueue(std::move(text));
  }

  // A command's answer: held until it is written, in its user's budget in
  // place of what the command took of it before it ran.
  void reply(Line text) {
    lane = nullptr;
    if (closed) return;
    impl.unclaim(uid, claimed);
    claimed = text->size();
    impl.claimed_of[uid] += claimed;
    held = text->size();
    impl.answer_bytes += held;
    answer(std::move(text));
  }

  void subscribe() {
    if (uid && impl.subs_of[*uid] >= impl.options.subscribers_per_user) {
      return answer(std::make_shared<const std::string>(std::string(kTooManySubscriptions) + "\n"));
    }
    if (uid) ++impl.subs_of[*uid];
    subscribed = true;
    {
      std::lock_guard lock(impl.subs_mu);
      impl.subs.insert(shared_from_this());
    }
    base::json::Ordered ev;
    ev[std::string(wire::member::kEvent)] = wire::kStateEvent;
    ev[std::string(wire::member::kData)] = impl.state();
    enqueue(std::make_shared<const std::string>(base::json::dump(ev) + "\n"));
    // Bytes that came with the request count first: a line among them ends
    // the subscription after its first event.
    const auto data = buf.data();
    const bool line = std::find(asio::buffers_begin(data), asio::buffers_end(data), '\n') != asio::buffers_end(data);
    buf.consume(buf.size());
    if (line) return endSubscription();
    readUntilLine();
  }

  void endSubscription() {
    impl.removeSub(shared_from_this());
    close_after_write = true;
    if (!writing) finish();
  }

  // A subscriber ends its subscription by writing a line; other bytes are dropped.
  void readUntilLine() {
    auto self = shared_from_this();
    sock.async_read_some(asio::buffer(scratch), [self](boost::system::error_code ec, size_t n) {
      if (ec || std::find(self->scratch.begin(), self->scratch.begin() + n, '\n') != self->scratch.begin() + n) {
        return self->finish();
      }
      self->readUntilLine();
    });
  }

  void enqueue(Line text) {
    if (closed) return;
    if (queue.size() >= impl.options.subscriber_queue) {
      impl.log.debugf("Q4V-188: a subscriber that does not read was dropped");
      return finish();
    }
    queue.push_back(std::move(text));
    if (!writing) writeNext();
  }

  void writeNext() {
    if (queue.empty()) {
      writing = false;
      if (close_after_write) finish();
      return;
    }
    writing = true;
    auto self = shared_from_this();
    write_timer.expires_after(impl.options.write_deadline);
    write_timer.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->finish();
    });
    asio::async_write(sock, asio::buffer(*queue.front()), [self](boost::system::error_code ec, size_t) {
      self->write_timer.cancel();
      if (ec || self->closed) return self->finish();
      self->queue.pop_front();
      self->writeNext();
    });
  }

  void finish() {
    if (closed) return;
    closed = true;
    read_timer.cancel();
    write_timer.cancel();
    // The queue stays: a write in flight still owns its front line.
    boost::system::error_code ignored;
    sock.shutdown(Local::socket::shutdown_both, ignored);
    sock.close(ignored);
    if (subscribed) impl.removeSub(shared_from_this());
    if (commanded) impl.answered();
    if (claimed > 0) {
      impl.unclaim(uid, claimed);
      claimed = 0;
    }
    if (held > 0) {
      impl.answer_bytes -= held;
      // After the completions that the close queued: the answer's memory goes
      // with the last of them.
      asio::post(impl.io, [&impl = impl, n = held] { impl.dropped(n); });
      held = 0;
    }
    if (uid) {
      release(impl.conns_of, *uid);
      if (subscribed) release(impl.subs_of, *uid);
    }
  }
};

void Server::Impl::accept() {
  // Out of descriptors or close to it: the backend client and the tunnel
  // need theirs, so clients wait in the backlog until some are free again.
  if (nearLimit(acceptor.native_handle(), options.descriptor_reserve)) return acceptLater();
  acceptor.async_accept([this](boost::system::error_code ec, Local::socket sock) {
    if (closed || ec == asio::error::operation_aborted) return;
    // One that came while the table filled up is closed.
    if (ec || inReserve(sock.native_handle(), options.descriptor_reserve)) return acceptLater();
    if (!admit(sock.native_handle())) return accept();
    std::optional<uid_t> uid = peerUid(sock.native_handle());
    if (uid == 0u) {
      uid.reset();
    } else {
      // An unreadable peer counts as one user of its own.
      uid = uid.value_or(static_cast<uid_t>(-1));
      if (conns_of[*uid] >= options.connections_per_user) return accept();  // closed unread
      ++conns_of[*uid];
    }
    std::make_shared<Conn>(*this, std::move(sock), uid)->start();
    accept();
  });
}

void Server::Impl::acceptLater() {
  retry.expires_after(std::chrono::milliseconds(100));
  retry.async_wait([this](boost::system::error_code e) {
    if (!e && !closed) accept();
  });
}

void Server::Impl::run() {
  // Keeps the loop alive between connections, until stop(). A handler that
  // throws costs its connection, never the loop.
  auto guard = asio::make_work_guard(io);
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log.errorf("Q4V-188: the socket loop caught: {}", e.what());
    } catch (...) {
      log.errorf("Q4V-188: the socket loop caught an unknown exception");
    }
  }
}

Server::Server(Handler handle, StateFn state, AdmitFn admit, logx::Logger log, Options options)
    : impl_(std::make_shared<Impl>(std::move(handle), std::move(state), std::move(admit), std::move(log), options)) {}

Server::~Server() {
  close();
  join();
}

void Server::join() {
  // A later join would find the answers that never went out still counted,
  // and wait for them again.
  std::lock_guard once(impl_->join_mu);
  if (std::exchange(impl_->joined, true)) return;
  // The answers of the commands that end now still go out, as long as their
  // clients read them; a command that the loop starts before it stops is
  // waited for after.
  impl_->quick.awaitIdle();
  impl_->slow.awaitIdle();
  {
    std::unique_lock lock(impl_->answers_mu);
    impl_->answers_cv.wait_for(lock, impl_->options.drain_limit, [&] { return impl_->unanswered == 0; });
  }
  impl_->io.stop();
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
  impl_->quick.stop();
  impl_->slow.stop();
  impl_->tasks.wait();
}

base::Status Server::listen(base::UniqueFd listener) {
  boost::system::error_code ec;
  impl_->acceptor.assign(Local(), listener.get(), ec);
  if (ec) return base::Error("listen: " + ec.message());
  listener.release();
  impl_->accept();
  try {
    impl_->io_thread = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::system_error& e) {
    impl_->acceptor.close(ec);
    return base::Error(std::string("listen: ") + e.what());
  }
  return {};
}

void Server::broadcast(std::string_view name, const base::json::Ordered& data) {
  std::vector<std::shared_ptr<Impl::Conn>> to;
  {
    std::lock_guard lock(impl_->subs_mu);
    to.assign(impl_->subs.begin(), impl_->subs.end());
  }
  if (to.empty()) return;
  base::json::Ordered ev;
  ev[std::string(wire::member::kEvent)] = std::string(name);
  ev[std::string(wire::member::kData)] = data;
  std::string text;
  try {
    text = base::json::dump(ev);
  } catch (const std::exception&) {
    text = std::string(kUnencodable);
  }
  auto line = std::make_shared<const std::string>(text + "\n");
  asio::post(impl_->io, [to = std::move(to), line] {
    for (const auto& c : to) c->enqueue(line);
  });
}

void Server::close() {
  if (!impl_->io_thread.joinable() || impl_->io.stopped()) {
    impl_->closed = true;
    return;
  }
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    impl_->closed = true;
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->retry.cancel();
    std::vector<std::shared_ptr<Impl::Conn>> all;
    {
      std::lock_guard lock(impl_->subs_mu);
      all.assign(impl_->subs.begin(), impl_->subs.end());
    }
    for (const auto& c : all) c->finish();
    done.set_value();
  });
  done.get_future().wait();
}

size_t Server::answerBytes() const { return impl_->answer_bytes; }

size_t Server::commandsWaiting() const { return impl_->quick.waiting() + impl_->slow.waiting(); }

size_t Server::subscribers() const {
  std::lock_guard lock(impl_->subs_mu);
  return impl_->subs.size();
}

}  // namespace orv::host
