#include "ui/shared/data/secure_storage.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orv::ui {

// Everything the worker shares with the service. Once the service has ended,
// the worker logs nothing more into the caller's sink.
struct SecureStorageService::State {
  using Steady = std::chrono::steady_clock;

  // A write not yet in the store: the latest of its key, a removal included.
  struct Wanted {
    std::optional<QString> value;
    Landing landing;
  };

  StoreFactory choose;
  bool on_worker = true;
  std::chrono::milliseconds back_off;
  std::shared_ptr<WriteOrder> order = std::make_shared<WriteOrder>();

  // Touched only where the calls run (the worker, or the caller when inline).
  std::optional<Steady::time_point> resting_until;
  std::map<QString, Wanted> wanted;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  bool finished = false;
  // Set under `mu`, so that the end of the service can interrupt it.
  std::unique_ptr<SecretStore> store;
  bool choosing = false;
  bool interrupted = false;
  // The service ended while the store was still being chosen: the worker
  // ends by itself, without answering anyone.
  std::atomic<bool> abandoned = false;
  std::thread worker;

  std::mutex log_mu;
  LogSink log;
  bool log_closed = false;

  void say(const QString& line, const LogExtras& extras) {
    std::lock_guard lock(log_mu);
    if (!log_closed && log) log(line, extras);
  }

  SecretStore& chosen() {
    {
      std::lock_guard lock(mu);
      if (store) return *store;
      choosing = true;
    }
    std::unique_ptr<SecretStore> made;
    if (choose) {
      made = choose();
    } else {
      made = chooseDesktopStore([] { return desktopKeyring(); }, {PermissionFileStore().folder(), {}, {}},
                                [this](const QString& m, const LogExtras& e) { say(m, e); });
    }
    std::lock_guard lock(mu);
    store = std::move(made);
    choosing = false;
    if (interrupted) store->interrupt();
    return *store;
  }

  // Runs `call` on the store unless it failed moments ago; false when it
  // failed now or then, with the line logged.
  bool attempt(const QString& line, const std::function<void(SecretStore&)>& call) {
    if (resting_until && Steady::now() < *resting_until) {
      say(line, {.error = QStringLiteral("the store failed moments ago; asked again after a back-off"),
                 .level = LogLevel::kWarning});
      return false;
    }
    try {
      call(chosen());
      resting_until.reset();
      return true;
    } catch (const std::exception& e) {
      say(line, {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
      resting_until = Steady::now() + back_off;
      return false;
    }
  }

  // Puts the wanted value of `key` into the store; whether it is there now.
  bool land(const QString& key) {
    auto it = wanted.find(key);
    if (it == wanted.end()) return true;
    const Wanted w = it->second;
    const bool done = attempt(QStringLiteral("ZDL-1555: secure storage write \"%1\" failed").arg(key),
                              [&](SecretStore& s) { s.put(w.value, w.landing); });
    if (done) wanted.erase(key);
    return done;
  }

  // Every kept write, until one fails.
  void landAll() {
    while (!wanted.empty()) {
      if (!land(wanted.begin()->first)) return;
    }
  }

  bool resting() const { return resting_until && Steady::now() < *resting_until; }

  void run() {
    bool last_try = false;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty() && !interrupted && !wanted.empty() && !std::exchange(last_try, true)) {
          // What is still kept gets one more try at the end, back-off or not:
          // a sign-out made moments before must not come back.
          job = [this] {
            resting_until.reset();
            landAll();
          };
        } else if (jobs.empty() || abandoned) {
          finished = true;
          cv.notify_all();
          return;
        } else {
          job = std::move(jobs.front());
          jobs.pop_front();
        }
      }
      job();
    }
  }

  void submit(std::function<void()> job) {
    if (!on_worker) {
      job();
      return;
    }
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_all();
  }
};

KeyringEvents::KeyringEvents(std::function<void()> on_change) : on_change_(std::move(on_change)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Unlocking or locking a collection changes it; so does a new one.
  for (const char* signal : {"CollectionChanged", "CollectionCreated"}) {
    bus.connect(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                QStringLiteral("org.freedesktop.Secret.Service"), QString::fromLatin1(signal), this,
                SLOT(collectionChanged()));
  }
}

void KeyringEvents::collectionChanged() {
  if (on_change_) on_change_();
  emit changed();
}

namespace {

// A result made where the store runs, handed to the coroutine that waits on
// the thread it waits on.
template <class T>
struct Handoff {
  std::optional<T> value;
  bool done = false;
  std::coroutine_handle<> waiter;

  // Called with the value where the store ran; resumes the waiter on the
  // application's (the GUI) thread.
  static void deliver(const std::shared_ptr<Handoff>& h, T value, bool on_worker) {
    h->value.emplace(std::move(value));
    auto finish = [h] {
      h->done = true;
      if (auto w = std::exchange(h->waiter, nullptr)) w.resume();
    };
    if (on_worker) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), finish, Qt::QueuedConnection);
    } else {
      finish();
    }
  }

  struct Awaiter {
    std::shared_ptr<Handoff> h;
    bool await_ready() const noexcept { return h->done; }
    void await_suspend(std::coroutine_handle<> w) { h->waiter = w; }
    T await_resume() { return std::move(*h->value); }
  };
};

}  // namespace

SecureStorageService::SecureStorageService(StoreFactory choose, LogSink log, std::optional<Threading> threading,
                                           std::chrono::milliseconds back_off, std::chrono::milliseconds exit_grace)
    : state_(std::make_shared<State>()), exit_grace_(exit_grace) {
  state_->on_worker = threading ? *threading == Threading::kWorker : !choose;
  state_->choose = std::move(choose);
  state_->log = std::move(log);
  state_->back_off = back_off;
  if (state_->on_worker) state_->worker = std::thread([state = state_] { state->run(); });
  // Without the desktop session's bus there is no keyring to watch.
  if (QCoreApplication::instance() && !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
    // An unlocked keyring is asked again at once, not after the back-off, and
    // takes what was kept for it before anything is read.
    events_ = std::make_unique<KeyringEvents>([state = state_.get()] {
      state->submit([state] {
        state->resting_until.reset();
        state->landAll();
      });
    });
  }
}

SecureStorageService::~SecureStorageService() {
  events_.reset();
  if (!state_->on_worker) return;
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
  // A call that waits on a prompt must not hold the program's exit for long:
  // after the grace it is given up, and so is every call still queued.
  if (!state_->cv.wait_for(lock, exit_grace_, [this] { return state_->finished; })) {
    state_->interrupted = true;
    if (state_->store) {
      state_->store->interrupt();
    } else if (state_->choosing) {
      // Nothing to interrupt yet: the worker is left to end by itself once the
      // store is chosen (interrupted then), using nothing of the caller's.
      state_->abandoned = true;
      lock.unlock();
      {
        std::lock_guard log_lock(state_->log_mu);
        state_->log_closed = true;
      }
      state_->worker.detach();
      return;
    }
  }
  lock.unlock();
  state_->worker.join();
}

void SecureStorageService::onKeyringChange(QObject* context, std::function<void()> f) {
  if (events_) QObject::connect(events_.get(), &KeyringEvents::changed, context, std::move(f), Qt::QueuedConnection);
}

Task<SecretRead> SecureStorageService::read(QString key) {
  auto handoff = std::make_shared<Handoff<SecretRead>>();
  state_->submit([state = state_.get(), handoff, key] {
    if (state->abandoned) return;
    SecretRead result;
    // What was kept for the store lands first; until it does, it is what a
    // read gives back.
    if (!state->wanted.empty() && !state->resting()) state->landAll();
    if (auto it = state->wanted.find(key); it != state->wanted.end()) {
      result.value = it->second.value;
    } else {
      const bool answered = state->attempt(QStringLiteral("ZDL-1555: secure storage read \"%1\" failed").arg(key),
                                           [&](SecretStore& store) { result.value = store.read(key); });
      result.unavailable = !answered;
    }
    if (state->abandoned) return;  // nobody waits any more
    Handoff<SecretRead>::deliver(handoff, std::move(result), state->on_worker);
  });
  // Named first: g++ 12 destroys a temporary inside co_await twice.
  typename Handoff<SecretRead>::Awaiter answer{handoff};
  SecretRead result = co_await answer;
  co_return result;
}

void SecureStorageService::write(const QString& key, const std::optional<QString>& value) {
  Landing landing{state_->order, key, state_->order->next(key)};
  state_->submit([state = state_.get(), landing = std::move(landing), value] {
    // A newer write of the key is queued: this one would only be undone.
    if (!landing.order->newest(landing.key, landing.generation)) return;
    // Kept until it is in the store, whenever that is.
    state->wanted[landing.key] = {value, landing};
    if (state->land(landing.key)) state->landAll();
  });
}

Task<> SecureStorageService::settle() {
  auto handoff = std::make_shared<Handoff<bool>>();
  state_->submit([state = state_.get(), handoff] {
    if (state->abandoned) return;
    Handoff<bool>::deliver(handoff, true, state->on_worker);
  });
  typename Handoff<bool>::Awaiter done{handoff};
  co_await done;
}

}  // namespace orv::ui
