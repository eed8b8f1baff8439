#pragma once

#include <QString>
#include <map>

#include "ui/shared/data/secret_store.h"

namespace orv::ui {

// The file in which older versions kept credentials when no Secret Service
// ran: one JSON object, mode 0600, in a folder of mode 0700, NOT encrypted.
// Nothing new is written there; it is read until a keyring or the masked file
// takes its values, and then deleted.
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

}  // namespace orv::ui
