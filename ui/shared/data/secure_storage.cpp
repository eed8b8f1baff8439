#include "ui/shared/data/secure_storage.h"

// GLib names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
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

// Runs one libsecret call with a cancellable that is cancelled once the
// deadline passes: a keyring that waits on a prompt nobody can answer (a
// display without a person, say) must not hold the caller for good.
template <class Call>
auto withDeadline(std::chrono::milliseconds deadline, Call call) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, deadline, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  struct Finish {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& done;
    std::thread& watchdog;
    GCancellable* cancellable;
    ~Finish() {
      {
        std::lock_guard lock(mu);
        done = true;
      }
      cv.notify_all();
      watchdog.join();
      g_object_unref(cancellable);
    }
  } finish{mu, cv, done, watchdog, cancellable};
  return call(cancellable);
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds deadline) : deadline_(deadline) {}

bool SecretServiceStore::available(std::chrono::milliseconds deadline) {
  // Without the desktop session's bus, D-Bus would start a bus of its own whose
  // keyring nobody can unlock; the permission-protected file serves instead.
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
  GError* error = nullptr;
  gchar* value = withDeadline(deadline, [&](GCancellable* cancellable) {
    return secret_password_lookup_sync(schema(), cancellable, &error, "app", kAppAttribute, "key", "probe", nullptr);
  });
  if (value) secret_password_free(value);
  if (error) {
    g_error_free(error);
    return false;
  }
  return true;
}

void SecretServiceStore::checkAnswered(GError* error) {
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    // It did not answer in time once; asking again would hold every later call too.
    silent_ = true;
    g_error_free(error);
    throw std::runtime_error("the secret service did not answer in time");
  }
  check(error);
}

void SecretServiceStore::checkNotSilent() const {
  if (silent_) throw std::runtime_error("the secret service did not answer in time");
}

std::optional<QString> SecretServiceStore::read(const QString& key) {
  checkNotSilent();
  GError* error = nullptr;
  const QByteArray k = key.toUtf8();
  gchar* value = withDeadline(deadline_, [&](GCancellable* cancellable) {
    return secret_password_lookup_sync(schema(), cancellable, &error, "app", kAppAttribute, "key", k.constData(),
                                       nullptr);
  });
  checkAnswered(error);
  if (!value) return std::nullopt;
  QString text = QString::fromUtf8(value);
  secret_password_free(value);
  return text;
}

void SecretServiceStore::write(const QString& key, const QString& value) {
  checkNotSilent();
  GError* error = nullptr;
  const QByteArray k = key.toUtf8();
  const QByteArray v = value.toUtf8();
  const QByteArray label = "Orvane VPN: " + k;
  withDeadline(deadline_, [&](GCancellable* cancellable) {
    return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), v.constData(),
                                      cancellable, &error, "app", kAppAttribute, "key", k.constData(), nullptr);
  });
  checkAnswered(error);
}

void SecretServiceStore::remove(const QString& key) {
  checkNotSilent();
  GError* error = nullptr;
  const QByteArray k = key.toUtf8();
  withDeadline(deadline_, [&](GCancellable* cancellable) {
    return secret_password_clear_sync(schema(), cancellable, &error, "app", kAppAttribute, "key", k.constData(),
                                      nullptr);
  });
  checkAnswered(error);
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

SecureStorageService::SecureStorageService(StoreFactory choose, LogSink log)
    : choose_(std::move(choose)), log_(std::move(log)) {}

SecureStorageService::~SecureStorageService() = default;

SecretStore& SecureStorageService::store() {
  if (store_) return *store_;
  if (choose_) {
    store_ = choose_();
  } else if (SecretServiceStore::available()) {
    store_ = std::make_unique<SecretServiceStore>();
  } else {
    auto file = std::make_unique<PermissionFileStore>();
    log_(QStringLiteral("secure storage: no Secret Service answers; credentials go unencrypted into %1, "
                        "protected by file permissions only")
             .arg(file->filePath()),
         {.level = LogLevel::kWarning});
    store_ = std::move(file);
  }
  return *store_;
}

std::optional<QString> SecureStorageService::read(const QString& key) {
  try {
    return store().read(key);
  } catch (const std::exception& e) {
    log_(QStringLiteral("ZDL-1555: secure storage read \"%1\" failed").arg(key),
         {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
    return std::nullopt;
  }
}

void SecureStorageService::write(const QString& key, const std::optional<QString>& value) {
  try {
    if (value) {
      store().write(key, *value);
    } else {
      store().remove(key);
    }
  } catch (const std::exception& e) {
    log_(QStringLiteral("ZDL-1555: secure storage write \"%1\" failed").arg(key),
         {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
  }
}

}  // namespace orv::ui
