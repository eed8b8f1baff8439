#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ui/core/async.h"
#include "ui/shared/data/log_sink.h"

namespace orv::ui {

// The order in which writes of one key were made. A write lands only while
// it is the newest of its key, so a call given up at its time-out that goes
// through later never undoes a newer write (a sign-out's removal).
class WriteOrder {
 public:
  // Called where the write is made, before it is queued.
  uint64_t next(const QString& key);
  bool newest(const QString& key, uint64_t generation);

  // Held from the check to the end of the write.
  std::mutex landing;

 private:
  std::mutex mu_;
  uint64_t counter_ = 0;
  std::map<QString, uint64_t> latest_;
};

// One write: its key, value (none deletes) and place in the order.
struct Landing {
  std::shared_ptr<WriteOrder> order;
  QString key;
  uint64_t generation = 0;
  // Runs `write` when this is still the newest write of its key; false when
  // a newer one came meanwhile and nothing was done.
  template <class F>
  bool land(F&& write) const {
    if (!order) {
      write();
      return true;
    }
    std::lock_guard lock(order->landing);
    if (!order->newest(key, generation)) return false;
    write();
    return true;
  }
};

// A back end of protected storage. Its calls throw std::runtime_error on
// failure; SecureStorageService catches them.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::optional<QString> read(const QString& key) = 0;
  virtual void write(const QString& key, const QString& value) = 0;
  virtual void remove(const QString& key) = 0;
  // A write or removal in its place in the order; stores whose calls may
  // outlive their caller check it where the value lands.
  virtual void put(const std::optional<QString>& value, const Landing& landing) {
    landing.land([&] {
      if (value) {
        write(landing.key, *value);
      } else {
        remove(landing.key);
      }
    });
  }
  // From another thread: a call waiting now gives up at once, and so does
  // every later one. For the end of the program.
  virtual void interrupt() {}
};

// The desktop's Secret Service (gnome-keyring, KWallet) through libsecret;
// items carry the attributes app="orvane-vpn" and key=<key>. Calls block, so
// SecureStorageService makes them on a worker thread. Before each call the
// service is pinged: a bus that does not answer that within `silent_limit`
// fails at once; a service that answers gets `prompt_limit` for the call,
// time for a person to answer an unlock prompt.
//
// Only a real read answers: a lookup that finds nothing while the item or
// the default collection is still locked (an unlock prompt cancelled,
// dismissed, or with no prompter to show it) fails, so it reads as
// unavailable and never as absent.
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
  void put(const std::optional<QString>& value, const Landing& landing) override;
  void interrupt() override;

  struct Interrupt;

 private:
  void ping() const;
  // Throws when `key` may be stored but cannot be read now.
  void requireUnlocked(const QString& key) const;

  std::chrono::milliseconds silent_limit_;
  std::chrono::milliseconds prompt_limit_;
  std::shared_ptr<Interrupt> interrupt_;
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

// The fallback of a desktop without a Secret Service: one file of the
// program's own, "credentials.masked" in the person's data folder, mode 0600.
// Its content is masked with a keystream made from a fixed label and the
// machine's id, so other users cannot read it (its mode) and it does not show
// in casual reading or text searches (the mask); anyone who can read the
// person's files and the machine id can unmask it. Written whole to a
// temporary file and renamed over the old one; a link, a file that is not a
// regular file, or one owned by someone else is refused.
class KeyringFileStore final : public SecretStore {
 public:
  static constexpr const char* kLabel = "Orvane VPN credentials";
  static constexpr const char* kFileName = "credentials.masked";

  // `folder` defaults to the application's data folder, `machine_id` to the
  // system's machine id file.
  explicit KeyringFileStore(QString folder = {}, QString machine_id = {});
  std::optional<QString> read(const QString& key) override;
  void write(const QString& key, const QString& value) override;
  void remove(const QString& key) override;
  // Every value, none when there is no file.
  std::map<QString, QString> readAll();
  // Deletes the file.
  void erase();
  const QString& filePath() const { return path_; }

 private:
  QByteArray keystreamKey() const;
  void save(const std::map<QString, QString>& values);

  QString folder_;
  QString path_;
  QString machine_id_path_;
};

// Where the desktop store keeps its files when no keyring answers.
struct DesktopStoreFiles {
  QString legacy_folder;  // the old unencrypted file's folder
  QString data_folder;    // the masked file's folder
  QString machine_id;     // the machine id file
};

// The store when none is given, chosen once per process: the Secret Service
// that `keyring` makes (none when no Secret Service answers), after what the
// masked file and the old unencrypted file held is moved into it (the
// keyring's own values win) and both files are deleted. Without a keyring:
// the masked file, after what the old unencrypted file held is moved into it.
std::unique_ptr<SecretStore> chooseDesktopStore(const std::function<std::unique_ptr<SecretStore>()>& keyring,
                                                const DesktopStoreFiles& files, const LogSink& log);

// What a protected read found.
struct SecretRead {
  std::optional<QString> value;
  // The store did not answer (a keyring left locked, a bus that is silent):
  // whether a value exists is unknown, which is not the same as absent.
  bool unavailable = false;
};

// Tells the GUI thread that the desktop keyring changed (a collection was
// unlocked or locked).
class KeyringEvents final : public QObject {
  Q_OBJECT

 public:
  explicit KeyringEvents(std::function<void()> on_change);
 public slots:
  void collectionChanged();
 signals:
  void changed();

 private:
  std::function<void()> on_change_;
};

// Text values in protected storage. Errors are logged with the key (never the
// value) and swallowed: a failed read reads as unavailable, a failed write
// leaves the store as it was. After a failure the store is left alone for a
// back-off, then asked again, at once when the keyring is unlocked: one
// locked moment never spoils the launch.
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
  // How long the end of the service waits for calls still running before it
  // gives them up.
  static constexpr std::chrono::milliseconds kExitGrace{2000};

  // The back end is chosen once, at the first call (chooseDesktopStore when
  // none is given). A given factory runs inline unless told otherwise; the
  // default back end on the worker.
  explicit SecureStorageService(StoreFactory choose = {}, LogSink log = defaultLogSink(),
                                std::optional<Threading> threading = std::nullopt,
                                std::chrono::milliseconds back_off = kBackOff,
                                std::chrono::milliseconds exit_grace = kExitGrace);
  // Ends once the worker has ended: nothing it uses (the log sink) is left
  // to it. Calls still running get the exit grace, then are given up.
  ~SecureStorageService();
  SecureStorageService(const SecureStorageService&) = delete;
  SecureStorageService& operator=(const SecureStorageService&) = delete;

  Task<SecretRead> read(QString key);
  // Queued behind earlier calls; none deletes the key. Never fails towards
  // the caller.
  void write(const QString& key, const std::optional<QString>& value);
  // Resumes once every call made before has reached the store.
  Task<> settle();
  // Calls `f` on `context`'s thread whenever the desktop keyring changes,
  // after the back-off is lifted, until `context` goes.
  void onKeyringChange(QObject* context, std::function<void()> f);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::chrono::milliseconds exit_grace_;
  std::unique_ptr<KeyringEvents> events_;
};

}  // namespace orv::ui
