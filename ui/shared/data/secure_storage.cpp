#include "ui/shared/data/secure_storage.h"

// GLib names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace orv::ui {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.orvane.vpn.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &kSchema;
}

constexpr const char* kAppAttribute = "orvane-vpn";

// Throws with the GLib error's text and frees it.
void check(GError* error) {
  if (!error) return;
  std::string text = error->message ? error->message : "secret service error";
  g_error_free(error);
  throw std::runtime_error(text);
}

}  // namespace

namespace {

constexpr const char* kNoAnswer = "the secret service did not answer in time (an unlock prompt nobody answered?)";

// One libsecret call on a thread of its own, shared with the caller until both
// are done with it.
template <class T>
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  T value{};
  GError* error = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  ~Call() {
    if (error) g_error_free(error);
    g_object_unref(cancellable);
  }
};

// Runs `call` with a cancellable that is cancelled once `limit` passes: a
// keyring that waits on a prompt nobody answers must not hold the store for
// good. libsecret does not always give up when cancelled in a prompt, so a
// call that still runs a moment later is left to itself and counts as no
// answer. A GError the call set is thrown (cancelled as no answer).
template <class T>
T withDeadline(std::chrono::milliseconds limit, std::function<T(GCancellable*, GError**)> call) {
  auto shared = std::make_shared<Call<T>>();
  std::thread([shared, call = std::move(call)] {
    GError* error = nullptr;
    T value = call(shared->cancellable, &error);
    std::lock_guard lock(shared->mu);
    shared->value = value;
    shared->error = error;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; })) {
    g_cancellable_cancel(shared->cancellable);
    if (!shared->cv.wait_for(lock, std::chrono::seconds(1), [&] { return shared->done; })) {
      throw std::runtime_error(kNoAnswer);
    }
  }
  if (GError* error = std::exchange(shared->error, nullptr)) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      throw std::runtime_error(kNoAnswer);
    }
    check(error);
  }
  return shared->value;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds silent_limit, std::chrono::milliseconds prompt_limit)
    : silent_limit_(silent_limit), prompt_limit_(prompt_limit) {}

namespace {

// Asks the Secret Service for a D-Bus Ping. It answers at once unless the bus
// or the service is silent, so a short limit serves.
void pingService(std::chrono::milliseconds limit) {
  withDeadline<bool>(limit, [limit](GCancellable* cancellable, GError** error) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, error);
    if (!bus) return false;
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer", "Ping", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), cancellable, error);
    if (answer) g_variant_unref(answer);
    g_object_unref(bus);
    return answer != nullptr;
  });
}

}  // namespace

bool SecretServiceStore::available(std::chrono::milliseconds silent_limit) {
  // Without the desktop session's bus, D-Bus would start a bus of its own whose
  // keyring nobody can unlock.
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
  try {
    pingService(silent_limit);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void SecretServiceStore::ping() const { pingService(silent_limit_); }

std::optional<QString> SecretServiceStore::read(const QString& key) {
  ping();
  const QByteArray k = key.toUtf8();
  gchar* value = withDeadline<gchar*>(prompt_limit_, [k](GCancellable* cancellable, GError** error) {
    return secret_password_lookup_sync(schema(), cancellable, error, "app", kAppAttribute, "key", k.constData(),
                                       nullptr);
  });
  if (!value) return std::nullopt;
  QString text = QString::fromUtf8(value);
  secret_password_free(value);
  return text;
}

void SecretServiceStore::write(const QString& key, const QString& value) {
  ping();
  const QByteArray k = key.toUtf8();
  const QByteArray v = value.toUtf8();
  const QByteArray label = "Orvane VPN: " + k;
  withDeadline<gboolean>(prompt_limit_, [k, v, label](GCancellable* cancellable, GError** error) {
    return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), v.constData(),
                                      cancellable, error, "app", kAppAttribute, "key", k.constData(), nullptr);
  });
}

void SecretServiceStore::remove(const QString& key) {
  ping();
  const QByteArray k = key.toUtf8();
  withDeadline<gboolean>(prompt_limit_, [k](GCancellable* cancellable, GError** error) {
    return secret_password_clear_sync(schema(), cancellable, error, "app", kAppAttribute, "key", k.constData(),
                                      nullptr);
  });
}

namespace {

using Json = nlohmann::ordered_json;

constexpr auto kOwnerOnlyFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr auto kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

Json loadFile(const QString& path) {
  QFile file(path);
  if (!file.exists()) {
    Json fresh;
    fresh["note"] = "Not encrypted: no Secret Service was running. Only this file's permissions protect it.";
    fresh["values"] = Json::object();
    return fresh;
  }
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
  const QByteArray bytes = file.readAll();
  Json j = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (!j.is_object() || !j.contains("values") || !j["values"].is_object()) {
    throw std::runtime_error("credential file is damaged");
  }
  return j;
}

}  // namespace

PermissionFileStore::PermissionFileStore(QString folder) : folder_(std::move(folder)) {
  if (folder_.isEmpty()) {
    folder_ =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/unencrypted-credentials");
  }
  path_ = folder_ + QStringLiteral("/credentials-unencrypted.json");
}

std::optional<QString> PermissionFileStore::read(const QString& key) {
  const Json j = loadFile(path_);
  const Json& values = j.at("values");
  auto it = values.find(key.toStdString());
  if (it == values.end()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error("credential is not a text");
  return QString::fromStdString(it->get<std::string>());
}

void PermissionFileStore::write(const QString& key, const QString& value) {
  Json j = loadFile(path_);
  j["values"][key.toStdString()] = value.toStdString();
  // The folder is made owner-only before the file exists, so the file is
  // never readable by others, not even before its own mode is set.
  if (!QDir().mkpath(folder_) || !QFile::setPermissions(folder_, kOwnerOnlyFolder)) {
    throw std::runtime_error("credential folder cannot be made private");
  }
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error(file.errorString().toStdString());
  file.setPermissions(kOwnerOnlyFile);
  const std::string text = j.dump(2);
  if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.commit()) {
    throw std::runtime_error(file.errorString().toStdString());
  }
}

void PermissionFileStore::remove(const QString& key) {
  if (!QFile::exists(path_)) return;
  Json j = loadFile(path_);
  if (j["values"].erase(key.toStdString()) == 0) return;
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error(file.errorString().toStdString());
  file.setPermissions(kOwnerOnlyFile);
  const std::string text = j.dump(2);
  if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.commit()) {
    throw std::runtime_error(file.errorString().toStdString());
  }
}

std::map<QString, QString> PermissionFileStore::readAll() {
  std::map<QString, QString> values;
  if (!QFile::exists(path_)) return values;
  const Json j = loadFile(path_);
  for (const auto& [key, value] : j.at("values").items()) {
    if (value.is_string()) values[QString::fromStdString(key)] = QString::fromStdString(value.get<std::string>());
  }
  return values;
}

void PermissionFileStore::erase() {
  if (QFile::exists(path_) && !QFile::remove(path_)) throw std::runtime_error("credential file not deleted");
  QDir().rmdir(folder_);  // only when empty
}

namespace {

// Values for this launch only, over what the old unencrypted file holds.
class LaunchOnlyStore final : public SecretStore {
 public:
  explicit LaunchOnlyStore(std::unique_ptr<PermissionFileStore> legacy) : legacy_(std::move(legacy)) {}
  std::optional<QString> read(const QString& key) override {
    if (auto it = values_.find(key); it != values_.end()) return it->second;
    if (removed_.count(key)) return std::nullopt;
    return legacy_->read(key);
  }
  void write(const QString& key, const QString& value) override {
    values_[key] = value;
    removed_.erase(key);
  }
  void remove(const QString& key) override {
    values_.erase(key);
    removed_.insert(key);
    legacy_->remove(key);
  }

 private:
  std::unique_ptr<PermissionFileStore> legacy_;
  std::map<QString, QString> values_;
  std::set<QString> removed_;
};

}  // namespace

std::unique_ptr<SecretStore> chooseDesktopStore(const std::function<std::unique_ptr<SecretStore>()>& keyring,
                                                const QString& legacy_folder, const LogSink& log) {
  auto legacy = std::make_unique<PermissionFileStore>(legacy_folder);
  std::unique_ptr<SecretStore> store = keyring();
  if (!store) {
    log(QStringLiteral("secure storage: no Secret Service answers; credentials are kept in memory for this launch "
                       "only"),
        {.level = LogLevel::kWarning});
    return std::make_unique<LaunchOnlyStore>(std::move(legacy));
  }
  try {
    int moved = 0;
    const std::map<QString, QString> old = legacy->readAll();
    for (const auto& [key, value] : old) {
      if (store->read(key)) continue;
      store->write(key, value);
      ++moved;
    }
    if (!old.empty() || QFile::exists(legacy->filePath())) {
      legacy->erase();
      log(QStringLiteral("secure storage: %1 credential%2 moved from the unencrypted file into the keyring; the file "
                         "is deleted")
              .arg(moved)
              .arg(moved == 1 ? QString() : QStringLiteral("s")),
          {});
    }
  } catch (const std::exception& e) {
    // Kept for the next launch; the keyring serves meanwhile.
    log(QStringLiteral("secure storage: the unencrypted file could not be moved into the keyring"),
        {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
  }
  return store;
}

// Everything the worker shares with the service; it outlives the service
// while a call it runs still waits on the store.
struct SecureStorageService::State {
  using Steady = std::chrono::steady_clock;

  StoreFactory choose;
  LogSink log;
  bool on_worker = true;
  std::chrono::milliseconds back_off;

  // Touched only where the calls run (the worker, or the caller when inline).
  std::unique_ptr<SecretStore> store;
  std::optional<Steady::time_point> resting_until;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  bool busy = false;
  std::thread worker;

  SecretStore& chosen() {
    if (store) return *store;
    if (choose) {
      store = choose();
    } else {
      store = chooseDesktopStore(
          []() -> std::unique_ptr<SecretStore> {
            if (!SecretServiceStore::available()) return nullptr;
            return std::make_unique<SecretServiceStore>();
          },
          PermissionFileStore().folder(), log);
    }
    return *store;
  }

  // Runs `call` on the store unless it failed moments ago; false when it
  // failed now or then, with the line logged.
  bool attempt(const QString& line, const std::function<void(SecretStore&)>& call) {
    if (resting_until && Steady::now() < *resting_until) {
      log(line, {.error = QStringLiteral("the store failed moments ago; asked again after a back-off"),
                 .level = LogLevel::kWarning});
      return false;
    }
    try {
      call(chosen());
      resting_until.reset();
      return true;
    } catch (const std::exception& e) {
      log(line, {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
      resting_until = Steady::now() + back_off;
      return false;
    }
  }

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
      }
      job();
      std::lock_guard lock(mu);
      busy = false;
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
    cv.notify_one();
  }
};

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
                                           std::chrono::milliseconds back_off)
    : state_(std::make_shared<State>()) {
  state_->on_worker = threading ? *threading == Threading::kWorker : !choose;
  state_->choose = std::move(choose);
  state_->log = std::move(log);
  state_->back_off = back_off;
  if (state_->on_worker) state_->worker = std::thread([state = state_] { state->run(); });
}

SecureStorageService::~SecureStorageService() {
  if (!state_->on_worker) return;
  bool idle = false;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    idle = !state_->busy && state_->jobs.empty();
  }
  state_->cv.notify_one();
  // A call that still waits on a prompt must not hold the program's exit: the
  // worker finishes what was asked on its own and then ends.
  if (idle) {
    state_->worker.join();
  } else {
    state_->worker.detach();
  }
}

Task<SecretRead> SecureStorageService::read(QString key) {
  auto handoff = std::make_shared<Handoff<SecretRead>>();
  state_->submit([state = state_.get(), handoff, key] {
    SecretRead result;
    const bool answered = state->attempt(QStringLiteral("ZDL-1555: secure storage read \"%1\" failed").arg(key),
                                         [&](SecretStore& store) { result.value = store.read(key); });
    result.unavailable = !answered;
    Handoff<SecretRead>::deliver(handoff, std::move(result), state->on_worker);
  });
  // Named first: g++ 12 destroys a temporary inside co_await twice.
  typename Handoff<SecretRead>::Awaiter answer{handoff};
  SecretRead result = co_await answer;
  co_return result;
}

void SecureStorageService::write(const QString& key, const std::optional<QString>& value) {
  state_->submit([state = state_.get(), key, value] {
    state->attempt(QStringLiteral("ZDL-1555: secure storage write \"%1\" failed").arg(key), [&](SecretStore& store) {
      if (value) {
        store.write(key, *value);
      } else {
        store.remove(key);
      }
    });
  });
}

Task<> SecureStorageService::settle() {
  auto handoff = std::make_shared<Handoff<bool>>();
  state_->submit([on_worker = state_->on_worker, handoff] { Handoff<bool>::deliver(handoff, true, on_worker); });
  typename Handoff<bool>::Awaiter done{handoff};
  co_await done;
}

}  // namespace orv::ui
