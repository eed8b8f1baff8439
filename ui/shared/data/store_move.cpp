/*
 * Drains credentials from two on-disk files into a keyring as a side effect of ordinary reads and
 * writes. The files are read once, on the first call, into pending_; from then on that map is the
 * list of what still has to move, and the two "there" flags tell which files remain to be edited
 * or deleted. An entry leaves the map when the keyring has the key or when the caller writes or
 * removes it, and the empty map is what triggers deletion. The chooser at the end picks this store
 * or, without a keyring, the masked file alone.
 */
#include "ui/shared/data/store_move.h"

#include <QFile>
#include <QFileInfo>
#include <stdexcept>

namespace orv::ui {

namespace {

QString credentials(int n) {
  return QStringLiteral("%1 credential%2").arg(n).arg(n == 1 ? QString() : QStringLiteral("s"));
}

}  // namespace

MovingStore::MovingStore(std::unique_ptr<SecretStore> keyring, std::unique_ptr<KeyringFileStore> masked,
                         std::unique_ptr<PermissionFileStore> legacy, LogSink log)
    : keyring_(std::move(keyring)), masked_(std::move(masked)), legacy_(std::move(legacy)), log_(std::move(log)) {}

void MovingStore::load() {
  // Set before the files are touched, so a file that fails to load is not tried again by this
  // object.
  loaded_ = true;
  try {
    // A symbolic link counts as there even when its target is missing, so it goes on to readAll()
    // instead of being passed over.
    masked_there_ = masked_->present() || QFileInfo(masked_->filePath()).isSymLink();
    if (masked_there_) {
      for (auto& [key, value] : masked_->readAll()) pending_[key] = {std::move(value), From::kMasked};
    }
  } catch (const std::exception& e) {
    // Left where it is: nothing of it can be moved or deleted.
    masked_there_ = false;
    log_(QStringLiteral("secure storage: the masked file could not be moved into the keyring"),
         {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
  }
  try {
    legacy_there_ = QFile::exists(legacy_->filePath());
    if (legacy_there_) {
      // emplace() keeps an existing entry, so the masked file wins over the unencrypted one. With
      // "a" = "1" masked and "a" = "2" unencrypted, "1" is moved and counted as masked.
      for (auto& [key, value] : legacy_->readAll()) pending_.emplace(key, Pending{std::move(value), From::kLegacy});
    }
  } catch (const std::exception& e) {
    legacy_there_ = false;
    log_(QStringLiteral("secure storage: the unencrypted file could not be moved into the keyring"),
         {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
  }
}

void MovingStore::eraseFiles() {
  if (masked_there_) {
    // Cleared before the attempt: a failed deletion is logged once and not repeated on every later
    // call. A later launch finds the file again and retries.
    masked_there_ = false;
    try {
      masked_->erase();
      log_(QStringLiteral("secure storage: %1 moved from the masked file into the keyring; the file is deleted")
               .arg(credentials(moved_masked_)),
           {});
    } catch (const std::exception& e) {
      log_(QStringLiteral("secure storage: the masked file could not be deleted"),
           {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
    }
  }
  if (legacy_there_) {
    legacy_there_ = false;
    try {
      legacy_->erase();
      log_(QStringLiteral("secure storage: %1 moved from the unencrypted file into the keyring; the file is deleted")
               .arg(credentials(moved_legacy_)),
           {});
    } catch (const std::exception& e) {
      log_(QStringLiteral("secure storage: the unencrypted file could not be deleted"),
           {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
    }
  }
}

void MovingStore::moveIfPending() {
  if (!loaded_) load();
  // The usual way out once the files are gone, or when neither could be loaded.
  if (!masked_there_ && !legacy_there_) return;
  try {
    for (auto it = pending_.begin(); it != pending_.end();) {
      // A key the keyring already holds is dropped from the map without being written or counted.
      // Of three entries, one already there, one written and one refused, the count rises by 1 and
      // one entry stays pending, so the files stay too.
      if (!keyring_->read(it->first)) {
        try {
          keyring_->write(it->first, it->second.value);
        } catch (const std::exception& e) {
          // Kept in the files; reads of it fall through to them meanwhile.
          if (!std::exchange(failure_logged_, true)) {
            log_(QStringLiteral("secure storage: the files are kept until the keyring takes what they hold"),
                 {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
          }
          // A refused write skips only this entry; a failed read leaves the loop through the outer
          // catch instead.
          ++it;
          continue;
        }
        ++(it->second.from == From::kMasked ? moved_masked_ : moved_legacy_);
      }
      it = pending_.erase(it);
    }
  } catch (const std::exception& e) {
    if (!std::exchange(failure_logged_, true)) {
      log_(QStringLiteral("secure storage: the files are kept until the keyring takes what they hold"),
           {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
    }
    throw;
  }
  if (pending_.empty()) eraseFiles();
}

void MovingStore::forget(const QString& key) {
  // Must go even when no file is left to edit, or the next move would put a removed key back into
  // the keyring.
  pending_.erase(key);
  if (masked_there_ || legacy_there_) {
    // A later launch must not bring it back, a removal least of all.
    try {
      if (masked_there_) masked_->remove(key);
      if (legacy_there_) legacy_->remove(key);
    } catch (const std::exception& e) {
      log_(QStringLiteral("secure storage: a value written since could not be taken out of the files"),
           {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
    }
  }
}

std::optional<QString> MovingStore::read(const QString& key) {
  moveIfPending();
  std::optional<QString> value = keyring_->read(key);
  if (!value) {
    // Reached when the move above could read the keyring but not write this key to it.
    if (auto it = pending_.find(key); it != pending_.end()) return it->second.value;
  }
  return value;
}

void MovingStore::write(const QString& key, const QString& value) { put(value, Landing{{}, key, 0}); }

void MovingStore::remove(const QString& key) { put(std::nullopt, Landing{{}, key, 0}); }

void MovingStore::put(const std::optional<QString>& value, const Landing& landing) {
  if (!loaded_) load();
  try {
    moveIfPending();
  } catch (const std::exception&) {
    // Logged; the write itself may still go through.
  }
  // A removal leaves the files first, so that no later launch undoes it.
  if (!value) forget(landing.key);
  keyring_->put(value, landing);
  // A new value leaves the files only after the keyring took it; if put() throws, the old value is
  // still there to be read.
  if (value) forget(landing.key);
  // Forgetting may have taken the last pending entry, for example a key whose move was refused but
  // whose new value was accepted. The files then go now, not on the next call.
  if (pending_.empty() && (masked_there_ || legacy_there_)) eraseFiles();
}

void MovingStore::interrupt() { keyring_->interrupt(); }

std::unique_ptr<SecretStore> chooseDesktopStore(const std::function<std::unique_ptr<SecretStore>()>& keyring,
                                                const DesktopStoreFiles& files, const LogSink& log) {
  auto legacy = std::make_unique<PermissionFileStore>(files.legacy_folder);
  auto masked = std::make_unique<KeyringFileStore>(files.data_folder, files.machine_id);
  std::unique_ptr<SecretStore> store = keyring();
  if (store) return std::make_unique<MovingStore>(std::move(store), std::move(masked), std::move(legacy), log);
  log(QStringLiteral("secure storage: no Secret Service answers; credentials are kept in the masked file %1")
          .arg(masked->filePath()),
      {.level = LogLevel::kWarning});
  try {
    if (QFile::exists(legacy->filePath())) {
      for (const auto& [key, value] : legacy->readAll()) {
        // Values already in the masked file win. This also makes a move that broke off halfway
        // repeatable: the next launch skips what was copied.
        if (!masked->read(key)) masked->write(key, value);
      }
      // Reached only after every write returned; an exception before it leaves the unencrypted
      // file in place.
      legacy->erase();
    }
  } catch (const std::exception& e) {
    log(QStringLiteral("secure storage: the unencrypted file could not be moved into the masked file"),
        {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
  }
  return masked;
}

}  // namespace orv::ui
