#pragma once

#include <QString>
#include <functional>
#include <map>
#include <memory>

#include "ui/shared/data/keyring_file_store.h"
#include "ui/shared/data/log_sink.h"
#include "ui/shared/data/permission_file_store.h"
#include "ui/shared/data/secret_store.h"

namespace orv::ui {

// The keyring, taking over what the masked file and the old unencrypted file
// hold. Until each of their keys is in the keyring (the keyring's own values
// win) or was written in this launch, a removal included, the files stay:
// every call first tries the move again, and a read of a key the keyring
// lacks falls through to them. Then both files are deleted. A keyring that
// cannot be read (locked, silent) fails the call, so nothing that only the
// files hold is taken for absent.
class MovingStore final : public SecretStore {
 public:
  MovingStore(std::unique_ptr<SecretStore> keyring, std::unique_ptr<KeyringFileStore> masked,
              std::unique_ptr<PermissionFileStore> legacy, LogSink log);
  std::optional<QString> read(const QString& key) override;
  void write(const QString& key, const QString& value) override;
  void remove(const QString& key) override;
  void put(const std::optional<QString>& value, const Landing& landing) override;
  void interrupt() override;

 private:
  enum class From { kMasked, kLegacy };
  struct Pending {
    QString value;
    From from;
  };
  void load();
  // Throws when the keyring cannot be read.
  void moveIfPending();
  // `key` was written in this launch: what the files hold of it is stale.
  void forget(const QString& key);
  void eraseFiles();

  std::unique_ptr<SecretStore> keyring_;
  std::unique_ptr<KeyringFileStore> masked_;
  std::unique_ptr<PermissionFileStore> legacy_;
  LogSink log_;
  bool loaded_ = false;
  bool masked_there_ = false;
  bool legacy_there_ = false;
  std::map<QString, Pending> pending_;
  int moved_masked_ = 0;
  int moved_legacy_ = 0;
  bool failure_logged_ = false;
};

// Where the desktop store keeps its files when no keyring answers.
struct DesktopStoreFiles {
  QString legacy_folder;  // the old unencrypted file's folder
  QString data_folder;    // the masked file's folder
  QString machine_id;     // the machine id file
};

// The store when none is given, chosen once per process: the keyring that
// `keyring` makes (none when the desktop has no Secret Service), taking over
// what the files hold (MovingStore). Without a keyring: the masked file,
// after what the old unencrypted file held is moved into it.
std::unique_ptr<SecretStore> chooseDesktopStore(const std::function<std::unique_ptr<SecretStore>()>& keyring,
                                                const DesktopStoreFiles& files, const LogSink& log);

}  // namespace orv::ui
