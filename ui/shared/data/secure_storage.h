#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "ui/core/async.h"
#include "ui/shared/data/log_sink.h"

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
// items carry the attributes app="orvane-vpn" and key=<key>. Calls block, so
// SecureStorageService makes them on a worker thread. Before each call the
// service is pinged: a bus that does not answer that within `silent_limit`
// fails at once; a service that answers gets `prompt_limit` for the call,
// time for a person to answer an unlock prompt.
class SecretServiceStore final : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kSilentLimit{5000};
  static constexpr std::chrono::milliseconds kPromptLimit{120000};

  explicit SecretServiceStore(std::chrono::milliseconds silent_limit = kSilentLimit,
                              std::chrono::milliseconds prompt_limit = kPromptLimit);
  // Whether the desktop session has a bus and a Secret Service answers on it.
  static bool available(std::chrono::milliseconds silent_limit = kSilentLimit);
  std::optional<QString> read(const QString& key) override;
  void write(const QString& key, const QString& value) override;
  void remove(const QString& key) override;

 private:
  void ping() const;

  std::chrono::milliseconds silent_limit_;
  std::chrono::milliseconds prompt_limit_;
};

// The file in which older versions kept credentials when no Secret Service
// ran: one JSON object, mode 0600, in a folder of mode 0700, NOT encrypted.
// Nothing new is written there; it is read until a keyring takes its values,
// and then deleted.
class PermissionFileStore final : public SecretStore {
 public:
  // `folder` defaults to "unencrypted-credentials" under the application's
  // data folder.
  explicit PermissionFileStore(QString folder = {});
  std::optional<QString> read(const QString& key) override;
  void write(const QString& key, const QString& value) override;
  void remove(const QString& key) override;
  // Every value, none when there is no file.
  std::map<QString, QString> readAll();
  // Deletes the file and, when empty, its folder.
  void erase();
  const QString& folder() const { return folder_; }
  const QString& filePath() const { return path_; }

 private:
  QString folder_;
  QString path_;
};

// The store when none is given: the Secret Service that `keyring` makes
// (none when no Secret Service answers), after what the old unencrypted file
// in `legacy_folder` held is moved into it (the keyring's own values win).
// Without a keyring: values live in memory for this launch only, on top of
// what the old file holds; a removal reaches the file too, so a sign-out
// sticks.
std::unique_ptr<SecretStore> chooseDesktopStore(const std::function<std::unique_ptr<SecretStore>()>& keyring,
                                                const QString& legacy_folder, const LogSink& log);

// What a protected read found.
struct SecretRead {
  std::optional<QString> value;
  // The store did not answer (a keyring left locked, a bus that is silent):
  // whether a value exists is unknown, which is not the same as absent.
  bool unavailable = false;
};

// Text values in protected storage. Errors are logged with the key (never the
// value) and swallowed: a failed read reads as unavailable, a failed write
// leaves the store as it was. After a failure the store is left alone for a
// back-off, then asked again: one locked moment never spoils the launch.
class SecureStorageService {
 public:
  using StoreFactory = std::function<std::unique_ptr<SecretStore>()>;
  enum class Threading {
    // Store calls on a worker of the service's own, in the order they were
    // made; the caller's thread never waits on the store.
    kWorker,
    // Store calls on the caller's thread, for stores that never block.
    kInline,
  };
  static constexpr std::chrono::milliseconds kBackOff{30000};

  // The back end is chosen once, at the first call (chooseDesktopStore when
  // none is given). A given factory runs inline unless told otherwise; the
  // default back end on the worker.
  explicit SecureStorageService(StoreFactory choose = {}, LogSink log = defaultLogSink(),
                                std::optional<Threading> threading = std::nullopt,
                                std::chrono::milliseconds back_off = kBackOff);
  ~SecureStorageService();
  SecureStorageService(const SecureStorageService&) = delete;
  SecureStorageService& operator=(const SecureStorageService&) = delete;

  Task<SecretRead> read(QString key);
  // Queued behind earlier calls; none deletes the key. Never fails towards
  // the caller.
  void write(const QString& key, const std::optional<QString>& value);
  // Resumes once every call made before has reached the store.
  Task<> settle();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orv::ui
