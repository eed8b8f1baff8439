/*
 * Keeps key-to-text credentials as plain JSON in one owner-only file, re-reading it for each
 * operation that needs its contents. Changes go load, edit in memory, then replace through
 * QSaveFile, so a failed write leaves the earlier file as it was. A missing file counts as an
 * empty store, while a damaged or unopenable one throws rather than being overwritten with an
 * empty set.
 */
#include "ui/shared/data/permission_file_store.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace orv::ui {

namespace {

using Json = nlohmann::ordered_json;

// The execute bit on a folder is the right to enter it; without it the owner could not open the
// file inside.
constexpr auto kOwnerOnlyFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr auto kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// A missing file gives a fresh object with the note and an empty "values", so read() finds no key
// and write() has a place to add one.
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
  // With exceptions off, bad syntax yields a discarded value, which is not an object and so ends
  // in the same throw as a wrong shape.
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
  // Set while the temporary file is still empty, so the mode is narrowed before a credential is
  // written to it.
  file.setPermissions(kOwnerOnlyFile);
  const std::string text = j.dump(2);
  if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.commit()) {
    throw std::runtime_error(file.errorString().toStdString());
  }
}

void PermissionFileStore::remove(const QString& key) {
  if (!QFile::exists(path_)) return;
  Json j = loadFile(path_);
  // An unknown key leaves the file unwritten.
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
    // Entries that are not text are skipped here, where read() would throw, so one bad entry does
    // not hold back the others.
    if (value.is_string()) values[QString::fromStdString(key)] = QString::fromStdString(value.get<std::string>());
  }
  return values;
}

void PermissionFileStore::erase() {
  if (QFile::exists(path_) && !QFile::remove(path_)) throw std::runtime_error("credential file not deleted");
  QDir().rmdir(folder_);  // only when empty
}

}  // namespace orv::ui
