#include "ui/shared/data/secure_storage.h"

// GLib names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <cerrno>
#include <condition_variable>
#include <coroutine>
#include <cstring>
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

// Shared by a store and its calls: a call that waits gives up once it fires.
struct SecretServiceStore::Interrupt {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
};

namespace {

constexpr const char* kNoAnswer = "the secret service did not answer in time (an unlock prompt nobody answered?)";
constexpr const char* kInterrupted = "the secret service call was given up: the program ends";
constexpr const char* kLocked =
    "the keyring is locked (its unlock prompt was declined, dismissed or could not be shown)";

using Interrupt = SecretServiceStore::Interrupt;

// One libsecret call on a thread of its own, shared with the caller until both
// are done with it.
template <class T>
struct Call {
  std::shared_ptr<Interrupt> interrupt;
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
// answer; the thread it runs on touches only what it shares with this call.
// A fired interrupt gives up at once. A GError the call set is thrown
// (cancelled as no answer).
template <class T>
T withDeadline(const std::shared_ptr<Interrupt>& interrupt, std::chrono::milliseconds limit,
               std::function<T(GCancellable*, GError**)> call) {
  auto shared = std::make_shared<Call<T>>();
  shared->interrupt = interrupt;
  {
    std::lock_guard lock(interrupt->mu);
    if (interrupt->fired) throw std::runtime_error(kInterrupted);
  }
  std::thread([shared, call = std::move(call)] {
    GError* error = nullptr;
    T value = call(shared->cancellable, &error);
    std::lock_guard lock(shared->interrupt->mu);
    shared->value = value;
    shared->error = error;
    shared->done = true;
    shared->interrupt->cv.notify_all();
  }).detach();
  std::unique_lock lock(interrupt->mu);
  const auto over = [&] { return shared->done || interrupt->fired; };
  if (!interrupt->cv.wait_for(lock, limit, over) || !shared->done) {
    g_cancellable_cancel(shared->cancellable);
    if (interrupt->fired) throw std::runtime_error(kInterrupted);
    if (!interrupt->cv.wait_for(lock, std::chrono::seconds(1), over) || !shared->done) {
      throw std::runtime_error(interrupt->fired ? kInterrupted : kNoAnswer);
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

// Asks the Secret Service for a D-Bus Ping. It answers at once unless the bus
// or the service is silent, so a short limit serves.
void pingService(const std::shared_ptr<Interrupt>& interrupt, std::chrono::milliseconds limit) {
  withDeadline<bool>(interrupt, limit, [limit](GCancellable* cancellable, GError** error) {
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

// Calls a Secret Service method without a prompt; none on error.
GVariant* serviceCall(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* args,
                      const char* reply, int limit_ms, GCancellable* cancellable, GError** error) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, args,
                                     G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, limit_ms, cancellable, error);
}

// Whether an item of `key` is locked, or the default collection is.
bool lockedNow(GDBusConnection* bus, const QByteArray& key, int limit_ms, GCancellable* cancellable, GError** error) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "app", kAppAttribute);
  g_variant_builder_add(&attributes, "{ss}", "key", key.constData());
  GVariant* found = serviceCall(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                                g_variant_new("(a{ss})", &attributes), "(aoao)", limit_ms, cancellable, error);
  if (!found) return true;
  GVariant* locked_items = g_variant_get_child_value(found, 1);
  const bool item_locked = g_variant_n_children(locked_items) > 0;
  g_variant_unref(locked_items);
  g_variant_unref(found);
  if (item_locked) return true;
  GVariant* alias = serviceCall(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                g_variant_new("(s)", "default"), "(o)", limit_ms, cancellable, error);
  if (!alias) return true;
  const gchar* path = nullptr;
  g_variant_get(alias, "(&o)", &path);
  bool collection_locked = false;
  if (std::string(path) != "/") {
    GVariant* property = serviceCall(bus, path, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)",
                                     limit_ms, cancellable, error);
    if (!property) {
      g_variant_unref(alias);
      return true;
    }
    GVariant* value = nullptr;
    g_variant_get(property, "(v)", &value);
    collection_locked = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(property);
  }
  g_variant_unref(alias);
  return collection_locked;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds silent_limit, std::chrono::milliseconds prompt_limit)
    : silent_limit_(silent_limit), prompt_limit_(prompt_limit), interrupt_(std::make_shared<Interrupt>()) {}

bool SecretServiceStore::available(std::chrono::milliseconds silent_limit) {
  // Without the desktop session's bus, D-Bus would start a bus of its own whose
  // keyring nobody can unlock.
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
  try {
    pingService(std::make_shared<Interrupt>(), silent_limit);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void SecretServiceStore::ping() const { pingService(interrupt_, silent_limit_); }

void SecretServiceStore::interrupt() {
  std::lock_guard lock(interrupt_->mu);
  interrupt_->fired = true;
  interrupt_->cv.notify_all();
}

void SecretServiceStore::requireUnlocked(const QString& key) const {
  const QByteArray k = key.toUtf8();
  const int limit_ms = static_cast<int>(silent_limit_.count());
  const bool locked =
      withDeadline<bool>(interrupt_, silent_limit_, [k, limit_ms](GCancellable* cancellable, GError** error) {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, error);
        if (!bus) return true;
        const bool answer = lockedNow(bus, k, limit_ms, cancellable, error);
        g_object_unref(bus);
        return answer;
      });
  if (locked) throw std::runtime_error(kLocked);
}

std::optional<QString> SecretServiceStore::read(const QString& key) {
  ping();
  const QByteArray k = key.toUtf8();
  gchar* value = withDeadline<gchar*>(interrupt_, prompt_limit_, [k](GCancellable* cancellable, GError** error) {
    return secret_password_lookup_sync(schema(), cancellable, error, "app", kAppAttribute, "key", k.constData(),
                                       nullptr);
  });
  if (!value) {
    // A declined unlock finds nothing without an error: absent only when
    // nothing is left locked.
    requireUnlocked(key);
    return std::nullopt;
  }
  QString text = QString::fromUtf8(value);
  secret_password_free(value);
  return text;
}

void SecretServiceStore::write(const QString& key, const QString& value) { put(value, Landing{{}, key, 0}); }

void SecretServiceStore::remove(const QString& key) { put(std::nullopt, Landing{{}, key, 0}); }

void SecretServiceStore::put(const std::optional<QString>& value, const Landing& landing) {
  ping();
  const QByteArray k = landing.key.toUtf8();
  const std::optional<QByteArray> v = value ? std::optional<QByteArray>(value->toUtf8()) : std::nullopt;
  // The value lands (or the item goes) only while this is the newest write of
  // its key; a call given up here that goes through later then lands nothing.
  const gboolean done = withDeadline<gboolean>(
      interrupt_, prompt_limit_, [k, v, landing](GCancellable* cancellable, GError** error) -> gboolean {
        gboolean result = TRUE;
        landing.land([&] {
          if (v) {
            const QByteArray label = "Orvane VPN: " + k;
            result =
                secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), v->constData(),
                                           cancellable, error, "app", kAppAttribute, "key", k.constData(), nullptr);
          } else {
            result = secret_password_clear_sync(schema(), cancellable, error, "app", kAppAttribute, "key",
                                                k.constData(), nullptr);
          }
        });
        return result;
      });
  // Nothing cleared: fine when nothing was there, a failure when the item is
  // only out of sight behind a declined unlock.
  if (!done && !v) requireUnlocked(landing.key);
  if (!done && v) throw std::runtime_error("the secret service did not store the value");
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

uint64_t WriteOrder::next(const QString& key) {
  std::lock_guard lock(mu_);
  return latest_[key] = ++counter_;
}

bool WriteOrder::newest(const QString& key, uint64_t generation) {
  std::lock_guard lock(mu_);
  auto it = latest_.find(key);
  return it == latest_.end() || it->second == generation;
}

namespace {

constexpr char kMaskMagic[] = "ORVMASK1";  // 8 bytes, then the nonce
constexpr int kNonceSize = 12;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

[[noreturn]] void failErrno(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The bytes XORed with ChaCha20's keystream (the same call masks and unmasks).
QByteArray applyMask(const QByteArray& key, const QByteArray& nonce, const QByteArray& in) {
  // OpenSSL's ChaCha20 takes a 4-byte block counter and then the nonce.
  unsigned char iv[16] = {};
  std::memcpy(iv + 4, nonce.constData(), kNonceSize);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  QByteArray out(in.size(), '\0');
  int n = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                         iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(in.constData()), static_cast<int>(in.size())) != 1) {
    fail("the credential file cannot be masked");
  }
  return out;
}

// Opens `path` for reading without following a link or blocking on a FIFO;
// -1 when it does not exist. Refuses anything but a regular file of ours.
int openOwnFile(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    if (errno == ELOOP) fail("the credential file is a link; it is not used");
    failErrno("the credential file cannot be opened");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    fail("the credential file is not a regular file of this user; it is not used");
  }
  return fd;
}

QByteArray readAllFd(int fd) {
  QByteArray bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno("the credential file cannot be read");
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  return bytes;
}

}  // namespace

KeyringFileStore::KeyringFileStore(QString folder, QString machine_id)
    : folder_(std::move(folder)), machine_id_path_(std::move(machine_id)) {
  if (folder_.isEmpty()) folder_ = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (machine_id_path_.isEmpty()) {
    machine_id_path_ = QFile::exists(QStringLiteral("/etc/machine-id")) ? QStringLiteral("/etc/machine-id")
                                                                        : QStringLiteral("/var/lib/dbus/machine-id");
  }
  path_ = folder_ + u'/' + QString::fromLatin1(kFileName);
}

QByteArray KeyringFileStore::keystreamKey() const {
  QFile file(machine_id_path_);
  if (!file.open(QIODevice::ReadOnly)) fail("the machine id cannot be read");
  const QByteArray id = file.readAll().trimmed();
  if (id.isEmpty()) fail("the machine id is empty");
  QByteArray input = QByteArray(kLabel) + '\0' + id;
  QByteArray key(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(input.constData()), static_cast<size_t>(input.size()),
         reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

std::map<QString, QString> KeyringFileStore::readAll() {
  std::map<QString, QString> values;
  const int fd = openOwnFile(path_);
  if (fd < 0) return values;
  QByteArray bytes;
  try {
    bytes = readAllFd(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  const qsizetype header = static_cast<qsizetype>(sizeof kMaskMagic - 1) + kNonceSize;
  Json j;
  if (bytes.size() >= header && bytes.startsWith(kMaskMagic)) {
    const QByteArray nonce = bytes.mid(sizeof kMaskMagic - 1, kNonceSize);
    const QByteArray plain = applyMask(keystreamKey(), nonce, bytes.mid(header));
    j = Json::parse(plain.constData(), plain.constData() + plain.size(), nullptr, false);
  }
  if (!j.is_object()) {
    // Damaged, or masked on another machine: kept aside, so that the person
    // can sign in again instead of being locked out for good.
    QFile::remove(path_ + QStringLiteral(".damaged"));
    QFile::rename(path_, path_ + QStringLiteral(".damaged"));
    return values;
  }
  for (const auto& [key, value] : j.items()) {
    if (value.is_string()) values[QString::fromStdString(key)] = QString::fromStdString(value.get<std::string>());
  }
  return values;
}

void KeyringFileStore::save(const std::map<QString, QString>& values) {
  Json j = Json::object();
  for (const auto& [key, value] : values) j[key.toStdString()] = value.toStdString();
  const std::string text = j.dump();
  QByteArray nonce(kNonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceSize) != 1) fail("no random bytes");
  const QByteArray bytes =
      QByteArray(kMaskMagic) + nonce +
      applyMask(keystreamKey(), nonce, QByteArray(text.data(), static_cast<qsizetype>(text.size())));

  if (!QDir().mkpath(folder_)) fail("the data folder cannot be made");
  // A fresh temporary file of our own, never an existing one or a link.
  const QByteArray tmp = QFile::encodeName(path_ + QStringLiteral(".tmp-") + QString::number(::getpid()));
  ::unlink(tmp.constData());
  const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) failErrno("the credential file cannot be written");
  qsizetype written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += n;
  }
  const bool ok = written == bytes.size() && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  // rename() replaces a link at the target itself, never what it points to.
  if (!ok || ::rename(tmp.constData(), QFile::encodeName(path_).constData()) != 0) {
    ::unlink(tmp.constData());
    failErrno("the credential file cannot be written");
  }
  const int dir = ::open(QFile::encodeName(folder_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::optional<QString> KeyringFileStore::read(const QString& key) {
  const auto values = readAll();
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void KeyringFileStore::write(const QString& key, const QString& value) {
  auto values = readAll();
  values[key] = value;
  save(values);
}

void KeyringFileStore::remove(const QString& key) {
  auto values = readAll();
  if (values.erase(key) == 0) return;
  save(values);
}

void KeyringFileStore::erase() {
  // unlink() removes a link itself, never what it points to.
  if (::unlink(QFile::encodeName(path_).constData()) != 0 && errno != ENOENT) {
    failErrno("the credential file cannot be deleted");
  }
}

namespace {

QString credentials(int n) {
  return QStringLiteral("%1 credential%2").arg(n).arg(n == 1 ? QString() : QStringLiteral("s"));
}

// Moves what `from` holds into `to` (values `to` has stay); the count moved.
int moveInto(const std::map<QString, QString>& from, SecretStore& to) {
  int moved = 0;
  for (const auto& [key, value] : from) {
    if (to.read(key)) continue;
    to.write(key, value);
    ++moved;
  }
  return moved;
}

}  // namespace

std::unique_ptr<SecretStore> chooseDesktopStore(const std::function<std::unique_ptr<SecretStore>()>& keyring,
                                                const DesktopStoreFiles& files, const LogSink& log) {
  PermissionFileStore legacy(files.legacy_folder);
  auto masked = std::make_unique<KeyringFileStore>(files.data_folder, files.machine_id);
  std::unique_ptr<SecretStore> store = keyring();
  if (!store) {
    log(QStringLiteral("secure storage: no Secret Service answers; credentials are kept in the masked file %1")
            .arg(masked->filePath()),
        {.level = LogLevel::kWarning});
    try {
      if (QFile::exists(legacy.filePath())) {
        moveInto(legacy.readAll(), *masked);
        legacy.erase();
      }
    } catch (const std::exception& e) {
      log(QStringLiteral("secure storage: the unencrypted file could not be moved into the masked file"),
          {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
    }
    return masked;
  }
  try {
    if (QFileInfo::exists(masked->filePath()) || QFileInfo(masked->filePath()).isSymLink()) {
      const int moved = moveInto(masked->readAll(), *store);
      masked->erase();
      log(QStringLiteral("secure storage: %1 moved from the masked file into the keyring; the file is deleted")
              .arg(credentials(moved)),
          {});
    }
  } catch (const std::exception& e) {
    // Kept for the next launch; the keyring serves meanwhile.
    log(QStringLiteral("secure storage: the masked file could not be moved into the keyring"),
        {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
  }
  try {
    const std::map<QString, QString> old = legacy.readAll();
    if (!old.empty() || QFile::exists(legacy.filePath())) {
      const int moved = moveInto(old, *store);
      legacy.erase();
      log(QStringLiteral("secure storage: %1 moved from the unencrypted file into the keyring; the file is deleted")
              .arg(credentials(moved)),
          {});
    }
  } catch (const std::exception& e) {
    log(QStringLiteral("secure storage: the unencrypted file could not be moved into the keyring"),
        {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
  }
  return store;
}

// Everything the worker shares with the service. The service ends only after
// the worker, so nothing here outlives what the caller gave (the log sink).
struct SecureStorageService::State {
  using Steady = std::chrono::steady_clock;

  StoreFactory choose;
  LogSink log;
  bool on_worker = true;
  std::chrono::milliseconds back_off;
  std::shared_ptr<WriteOrder> order = std::make_shared<WriteOrder>();

  // Touched only where the calls run (the worker, or the caller when inline).
  std::optional<Steady::time_point> resting_until;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  bool finished = false;
  // Set under `mu`, so that the end of the service can interrupt it.
  std::unique_ptr<SecretStore> store;
  bool interrupted = false;
  std::thread worker;

  SecretStore& chosen() {
    {
      std::lock_guard lock(mu);
      if (store) return *store;
    }
    std::unique_ptr<SecretStore> made;
    if (choose) {
      made = choose();
    } else {
      made = chooseDesktopStore(
          []() -> std::unique_ptr<SecretStore> {
            if (!SecretServiceStore::available()) return nullptr;
            return std::make_unique<SecretServiceStore>();
          },
          {PermissionFileStore().folder(), {}, {}}, log);
    }
    std::lock_guard lock(mu);
    store = std::move(made);
    if (interrupted) store->interrupt();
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
        if (jobs.empty()) {
          finished = true;
          cv.notify_all();
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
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
    // An unlocked keyring is asked again at once, not after the back-off.
    events_ = std::make_unique<KeyringEvents>(
        [state = state_.get()] { state->submit([state] { state->resting_until.reset(); }); });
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
    if (state_->store) state_->store->interrupt();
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
  Landing landing{state_->order, key, state_->order->next(key)};
  state_->submit([state = state_.get(), landing = std::move(landing), value] {
    // A newer write of the key is queued: this one would only be undone.
    if (!landing.order->newest(landing.key, landing.generation)) return;
    state->attempt(QStringLiteral("ZDL-1555: secure storage write \"%1\" failed").arg(landing.key),
                   [&](SecretStore& store) { store.put(value, landing); });
  });
}

Task<> SecureStorageService::settle() {
  auto handoff = std::make_shared<Handoff<bool>>();
  state_->submit([on_worker = state_->on_worker, handoff] { Handoff<bool>::deliver(handoff, true, on_worker); });
  typename Handoff<bool>::Awaiter done{handoff};
  co_await done;
}

}  // namespace orv::ui
