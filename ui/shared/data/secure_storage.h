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
#include "ui/shared/data/secret_service_store.h"
#include "ui/shared/data/secret_store.h"
#include "ui/shared/data/store_move.h"

namespace orv::ui {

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
// value) and swallowed: a failed read reads as unavailable. After a failure
// the store is left alone for a back-off, then asked again, at once when the
// keyring is unlocked: one locked moment never spoils the launch. A write that
// fails, or is made while the store rests, is kept (the latest of each key, a
// removal included), read back as written, and lands at the next call that
// goes through or at the unlock.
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
  // Calls still running get the exit grace, then are given up; the worker
  // uses nothing of the caller's (the log sink) after this returns. A store
  // still being chosen then is left to end by itself.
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
