#include "base/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace orv::base {

const Error& canceled() {
  static const Error kE = Error::sentinel("context canceled");
  return kE;
}

const Error& deadlineExceeded() {
  static const Error kE = Error::sentinel("context deadline exceeded");
  return kE;
}

namespace {

// One on_done callback. Its own lock (not the context's) tracks whether it
// still may run, runs, or is over, so that removing it can wait for a run in
// progress without holding the context's lock.
struct Callback {
  enum class Phase { kPending, kRunning, kFinished };

  std::weak_ptr<Context::State> ctx;
  uint64_t id = 0;
  std::mutex mu;
  std::condition_variable finished;
  Phase phase = Phase::kPending;
  std::thread::id runner;
  std::function<void()> fn;

  void run() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      if (phase != Phase::kPending) return;
      phase = Phase::kRunning;
      runner = std::this_thread::get_id();
      f = std::move(fn);
    }
    struct Done {
      Callback* self;
      std::function<void()>& f;
      ~Done() {
        f = nullptr;  // captures go before anyone waiting is released
        {
          std::lock_guard lk(self->mu);
          self->phase = Phase::kFinished;
        }
        self->finished.notify_all();
      }
    } done{this, f};
    f();
  }
};

void signalFd(int fd) {
  uint64_t one = 1;
  // The counter cannot overflow with one write, so this does not fail.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

struct Context::Registration::State : Callback {};

struct Context::State {
  explicit State(bool can_end) : can_end(can_end) {}
  ~State() {
    if (efd >= 0) ::close(efd);
  }

  // Background contexts never end and keep no callbacks.
  const bool can_end;
  // Set before the state is shared, read-only afterwards.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Kept alive by its children, so that its deadline still ends them when
  // nobody else holds it.
  std::shared_ptr<State> parent;

  std::atomic<bool> ended{false};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::map<uint64_t, std::shared_ptr<Callback>> callbacks;
  uint64_t next_id = 0;
  int efd = -1;
  std::unique_ptr<Clock::Timer> timer;  // the deadline's
  Registration in_parent;               // ends this context with its parent

  void finish(const Error& e, const Error& c) {
    std::map<uint64_t, std::shared_ptr<Callback>> due;
    std::unique_ptr<Clock::Timer> t;
    Registration link;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      cause = c;
      ended.store(true, std::memory_order_release);
      due.swap(callbacks);
      t = std::move(timer);
      link = std::move(in_parent);
      if (efd >= 0) signalFd(efd);
    }
    cv.notify_all();
    for (auto& [id, cb] : due) cb->run();
    // The timer and the link to the parent are released here, outside the
    // lock: either may have to wait for its own callback, which takes it.
  }
};

Context::Registration::Registration(Registration&& other) noexcept : state_(std::move(other.state_)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_) return;
  std::function<void()> fn;  // destroyed last, outside every lock
  bool remove = false;
  {
    std::unique_lock lk(state_->mu);
    switch (state_->phase) {
      case Callback::Phase::kPending:
        state_->phase = Callback::Phase::kFinished;
        fn = std::move(state_->fn);
        remove = true;
        break;
      case Callback::Phase::kRunning:
        // From inside the callback itself waiting would never end.
        if (state_->runner != std::this_thread::get_id()) {
          state_->finished.wait(lk, [&] { return state_->phase == Callback::Phase::kFinished; });
        }
        break;
      case Callback::Phase::kFinished:
        break;
    }
  }
  if (remove) {
    if (auto ctx = state_->ctx.lock()) {
      std::lock_guard lk(ctx->mu);
      ctx->callbacks.erase(state_->id);
    }
  }
  state_.reset();
}

Context Context::background() {
  // Never freed: contexts may still be used by threads that outlive statics.
  static const auto* const kBg = new std::shared_ptr<State>(std::make_shared<State>(false));
  return Context(*kBg);
}

namespace {

// Makes `child` end when `parent` does, with the parent's error and cause.
void linkToParent(const Context& parent, const std::shared_ptr<Context::State>& parent_state,
                  const std::shared_ptr<Context::State>& child) {
  if (!parent_state->can_end) return;
  child->parent = parent_state;
  std::weak_ptr<Context::State> weak_child = child;
  std::weak_ptr<Context::State> weak_parent = parent_state;
  Context::Registration reg = parent.onDone([weak_child, weak_parent] {
    auto c = weak_child.lock();
    auto p = weak_parent.lock();
    if (!c || !p) return;
    std::optional<Error> e, cause;
    {
      std::lock_guard lk(p->mu);
      e = p->err;
      cause = p->cause;
    }
    c->finish(*e, *cause);
  });
  std::lock_guard lk(child->mu);
  child->in_parent = std::move(reg);
}

}  // namespace

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>(true);
  s->deadline = parent.s_->deadline;
  linkToParent(parent, parent.s_, s);
  return Context(s);
}

Context Context::withDeadline(const Context& parent, Clock& clock, std::chrono::steady_clock::time_point deadline) {
  // A parent due no later makes a timer of our own pointless.
  if (parent.s_->deadline && *parent.s_->deadline <= deadline) return withCancel(parent);

  auto s = std::make_shared<State>(true);
  s->deadline = deadline;
  linkToParent(parent, parent.s_, s);
  auto left = deadline - clock.mono();
  if (left <= std::chrono::nanoseconds::zero()) {
    s->finish(deadlineExceeded(), deadlineExceeded());
    return Context(s);
  }
  std::weak_ptr<State> weak = s;
  auto timer = clock.after(left, [weak] {
    if (auto c = weak.lock()) c->finish(deadlineExceeded(), deadlineExceeded());
  });
  {
    std::lock_guard lk(s->mu);
    if (!s->err) s->timer = std::move(timer);
  }
  return Context(s);  // an unused timer goes here, outside the lock
}

Context Context::withTimeout(const Context& parent, Clock& clock, std::chrono::nanoseconds timeout) {
  auto now = clock.mono();
  auto room = std::chrono::steady_clock::time_point::max() - now;
  auto deadline = timeout >= room ? std::chrono::steady_clock::time_point::max() : now + timeout;
  return withDeadline(parent, clock, deadline);
}

void Context::cancel(std::optional<Error> reason) const {
  if (!s_->can_end) return;
  s_->finish(canceled(), reason ? *reason : canceled());
}

bool Context::done() const { return s_->ended.load(std::memory_order_acquire); }

std::optional<Error> Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Error> Context::cause() const {
  std::lock_guard lk(s_->mu);
  return s_->cause;
}

std::optional<std::chrono::steady_clock::time_point> Context::deadline() const { return s_->deadline; }

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->err.has_value(); });
}

int Context::fd() const {
  std::lock_guard lk(s_->mu);
  if (s_->efd < 0) {
    s_->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s_->efd >= 0 && s_->err) signalFd(s_->efd);
  }
  return s_->efd;
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration reg;
  if (!fn || !s_->can_end) return reg;
  auto cb = std::make_shared<Registration::State>();
  cb->ctx = s_;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->err) {
      cb->id = s_->next_id++;
      cb->fn = std::move(fn);
      s_->callbacks.emplace(cb->id, cb);
      reg.state_ = std::move(cb);
      return reg;
    }
  }
  fn();
  return reg;
}

Status waitReady(const Context& ctx, int fd, short events) {
  pollfd p[2] = {{fd, events, 0}, {ctx.fd(), POLLIN, 0}};
  for (;;) {
    if (auto e = ctx.err()) return *e;
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("poll: " + errnoText(errno));
    }
    if (p[1].revents != 0) {
      if (auto e = ctx.err()) return *e;
    }
    if (p[0].revents != 0) return {};
  }
}

}  // namespace orv::base
