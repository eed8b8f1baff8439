#pragma once

#include <QByteArray>
#include <QString>
#include <map>

#include "ui/shared/data/secret_store.h"

namespace orv::ui {

// The fallback of a desktop without a Secret Service: one file of the
// program's own per machine in the person's data folder, mode 0600 in a
// folder of mode 0700. Its content is sealed (ChaCha20-Poly1305) with a key
// made from a fixed label and the machine's id, so other users cannot read it
// (its mode), it does not show in casual reading or text searches, and damage
// reads as damage; anyone who can read the person's files and the machine id
// can open it. Written whole to a temporary file and renamed over the old
// one, one writer at a time across processes; a link, a file that is not a
// regular file, one owned by someone else, or a folder of someone else is
// refused.
//
// Each machine keeps its own file, so one home folder shared by machines
// never has one machine set aside another's. The file older versions wrote
// on every machine under one name, masked without a seal, is still read when
// it opens with this machine's key, and then rewritten sealed under this
// machine's name.
class KeyringFileStore final : public SecretStore {
 public:
  static constexpr const char* kLabel = "Orvane VPN credentials";
  // The name older versions gave the file on every machine.
  static constexpr const char* kSharedFileName = "credentials.masked";

  // `folder` defaults to the application's data folder, `machine_id` to the
  // system's machine id file.
  explicit KeyringFileStore(QString folder = {}, QString machine_id = {});
  std::optional<QString> read(const QString& key) override;
  void write(const QString& key, const QString& value) override;
  void remove(const QString& key) override;
  // Every value, none when there is no file.
  std::map<QString, QString> readAll();
  // Deletes this machine's file (and the older shared one when it is ours).
  void erase();
  // Whether there is a file to read: this machine's, or the older shared one.
  bool present() const;
  // This machine's file.
  const QString& filePath() const { return path_; }

 private:
  struct Loaded;
  class Lock;
  QByteArray fileKey() const;
  Loaded load() const;
  void save(const std::map<QString, QString>& values);
  void makeFolder() const;

  QString folder_;
  QString path_;
  QString shared_path_;
  QString machine_id_path_;
};

}  // namespace orv::ui
