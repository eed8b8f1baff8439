#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ui/shared/data/log_sink.h"

// GLib's error record, as <glib.h> declares it.
typedef struct _GError GError;  // NOLINT(readability-identifier-naming,modernize-use-using)

namespace orv::ui {

// A back end of protected storage. Its calls throw std::runtime_error on
// failure; SecureStorageService catches them.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::optional<QString> read(const QString& key) = 0;
  virtual void write(const QString& key, const QString& value) = 0;
  virtual void remove(const QString& key) = 0;
};

// The desktop's Secret Service (gnome-keyring, KWallet) through libsecret;
// items carry the attributes app="orvane-vpn" and key=<key>. A call that gets
// no answer within the deadline (a keyring waiting on a prompt nobody can
// answer) fails, and every later call then fails at once.
class SecretServiceStore final : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kDeadline{5000};

  explicit SecretServiceStore(std::chrono::milliseconds deadline = kDeadline);
  // Whether the desktop session has a bus and a Secret Service answers on it.
  static bool available(std::chrono::milliseconds deadline = kDeadline);
  std::optional<QString> read(const QString& key) override;
  void write(const QString& key, const QString& value) override;
  void remove(const QString& key) override;

 private:
  void checkAnswered(GError* error);
  void checkNotSilent() const;

  std::chrono::milliseconds deadline_;
  bool silent_ = false;
};

// Where no Secret Service runs: one JSON file, mode 0600, in a folder of mode
// 0700. It is NOT encrypted; the file's permissions are its only protection,
// and its name says so.
class PermissionFileStore final : public SecretStore {
 public:
  // `folder` defaults to "unencrypted-credentials" under the application's
  // data folder.
  explicit PermissionFileStore(QString folder = {});
  std::optional<QString> read(const QString& key) override;
  void write(const QString& key, const QString& value) override;
  void remove(const QString& key) override;
  const QString& filePath() const { return path_; }

 private:
  QString folder_;
  QString path_;
};

// Text values in protected storage. Errors are logged with the key (never the
// value) and swallowed: a failed read reads as none, a failed write leaves
// the store as it was.
class SecureStorageService {
 public:
  using StoreFactory = std::function<std::unique_ptr<SecretStore>()>;
  // The back end is chosen once, at the first call: the Secret Service when
  // one answers, else the permission-protected file.
  explicit SecureStorageService(StoreFactory choose = {}, LogSink log = defaultLogSink());
  ~SecureStorageService();

  std::optional<QString> read(const QString& key);
  // None deletes the key.
  void write(const QString& key, const std::optional<QString>& value);

 private:
  SecretStore& store();

  StoreFactory choose_;
  LogSink log_;
  std::unique_ptr<SecretStore> store_;
};

}  // namespace orv::ui
