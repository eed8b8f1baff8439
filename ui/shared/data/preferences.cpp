/*
 * Reads and writes typed settings in a JSON object on disk, going back to the file on each call.
 * Getters load, look the key up and check its type; setters load, change one key and store the
 * whole object again, which keeps the other keys. What calls change in memory is limited to the
 * record of what was logged, so getters can stay const. load() throws when an existing file cannot
 * be opened, and since setters load first, such a file is not replaced by an empty one.
 */
#include "ui/shared/data/preferences.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

namespace orv::ui {

namespace {

using Json = nlohmann::ordered_json;

// Writes to a temporary file that takes the place of the old one at commit(), so a failure on the
// way leaves the previous preferences intact.
void store(const QString& folder, const QString& path, const Json& j) {
  // Private to the user: the folder may hold more than preferences later.
  if (!QDir().mkpath(folder)) throw PreferencesError("preferences folder cannot be made");
  QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    throw PreferencesError("preferences not written: " + file.errorString().toStdString());
  }
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  const std::string text = j.dump(2);
  if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.commit()) {
    throw PreferencesError("preferences not written: " + file.errorString().toStdString());
  }
}

Json load(const QString& path, bool& damaged_logged, const LogSink& log) {
  QFile file(path);
  if (!file.exists()) return Json::object();
  if (!file.open(QIODevice::ReadOnly)) {
    throw PreferencesError("preferences unreadable: " + file.errorString().toStdString());
  }
  const QByteArray bytes = file.readAll();
  file.close();
  Json j = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (j.is_object()) return j;
  // Kept aside rather than thrown: a damaged file must not disable every
  // setting and the dial. The next write starts a fresh file.
  const QString bad = path + QStringLiteral(".bad");
  // QFile::rename() does not overwrite, so an earlier .bad file must go first; just the latest
  // damaged copy is kept.
  QFile::remove(bad);
  const bool kept = QFile::rename(path, bad);
  // After a successful rename the path is free and the next load finds no file, so the message
  // does not repeat. When the rename fails, each call comes back here, and the flag holds the log
  // to one line.
  if (kept || !damaged_logged) {
    damaged_logged = true;
    log(kept ? QStringLiteral("preferences: preferences.json does not parse; kept as preferences.json.bad, "
                              "starting empty")
             : QStringLiteral("preferences: preferences.json does not parse and cannot be kept aside; "
                              "reading it as empty"),
        {.level = LogLevel::kWarning});
  }
  return Json::object();
}

}  // namespace

PreferencesService::PreferencesService(QString folder, LogSink log) : folder_(std::move(folder)), log_(std::move(log)) {
  if (folder_.isEmpty()) folder_ = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
  path_ = folder_ + QStringLiteral("/preferences.json");
}

void PreferencesService::readAsAbsent(const QString& key, const char* want) const {
  // insert() reports false for a key already in the set, which is what limits the log.
  if (!wrong_typed_logged_.insert(key.toStdString()).second) return;
  log_(QStringLiteral("preferences: \"%1\" is not %2, read as absent").arg(key, QString::fromUtf8(want)),
       {.level = LogLevel::kWarning});
}

bool PreferencesService::getBool(const QString& key) const {
  const Json j = load(path_, damaged_logged_, log_);
  auto it = j.find(key.toStdString());
  // An absent key and a stored false look the same to the caller.
  if (it == j.end()) return false;
  if (!it->is_boolean()) {
    readAsAbsent(key, "a bool");
    return false;
  }
  return it->get<bool>();
}

std::optional<QString> PreferencesService::getString(const QString& key) const {
  const Json j = load(path_, damaged_logged_, log_);
  auto it = j.find(key.toStdString());
  if (it == j.end()) return std::nullopt;
  if (!it->is_string()) {
    readAsAbsent(key, "a text");
    return std::nullopt;
  }
  return QString::fromStdString(it->get<std::string>());
}

QStringList PreferencesService::getStringList(const QString& key) const {
  const Json j = load(path_, damaged_logged_, log_);
  auto it = j.find(key.toStdString());
  QStringList list;
  if (it == j.end()) return list;
  // One item that is not text turns down the whole list; an empty array passes and gives an empty
  // list.
  if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const Json& item) { return item.is_string(); })) {
    readAsAbsent(key, "a list of texts");
    return list;
  }
  for (const Json& item : *it) list.append(QString::fromStdString(item.get<std::string>()));
  return list;
}

void PreferencesService::setBool(const QString& key, bool value) {
  Json j = load(path_, damaged_logged_, log_);
  j[key.toStdString()] = value;
  store(folder_, path_, j);
}

void PreferencesService::setString(const QString& key, const std::optional<QString>& value) {
  Json j = load(path_, damaged_logged_, log_);
  if (value) {
    j[key.toStdString()] = value->toStdString();
  } else {
    // Erasing an unknown key is no error; the file is still rewritten.
    j.erase(key.toStdString());
  }
  store(folder_, path_, j);
}

void PreferencesService::setStringList(const QString& key, const QStringList& value) {
  Json j = load(path_, damaged_logged_, log_);
  Json list = Json::array();
  for (const QString& s : value) list.push_back(s.toStdString());
  j[key.toStdString()] = std::move(list);
  store(folder_, path_, j);
}

}  // namespace orv::ui
