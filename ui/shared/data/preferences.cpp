#include "ui/shared/data/preferences.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <nlohmann/json.hpp>
#include <string>

namespace orv::ui {

namespace {

using Json = nlohmann::ordered_json;

Json load(const QString& path) {
  QFile file(path);
  if (!file.exists()) return Json::object();
  if (!file.open(QIODevice::ReadOnly)) {
    throw PreferencesError("preferences unreadable: " + file.errorString().toStdString());
  }
  const QByteArray bytes = file.readAll();
  Json j = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (!j.is_object()) throw PreferencesError("preferences file is not a JSON object");
  return j;
}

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

const Json* find(const Json& j, const QString& key) {
  auto it = j.find(key.toStdString());
  return it == j.end() ? nullptr : &*it;
}

[[noreturn]] void wrongType(const QString& key, const char* want) {
  throw PreferencesError("preference " + key.toStdString() + " is not " + want);
}

}  // namespace

PreferencesService::PreferencesService(QString folder) : folder_(std::move(folder)) {
  if (folder_.isEmpty()) folder_ = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
  path_ = folder_ + QStringLiteral("/preferences.json");
}

bool PreferencesService::getBool(const QString& key) const {
  const Json j = load(path_);
  const Json* v = find(j, key);
  if (!v) return false;
  if (!v->is_boolean()) wrongType(key, "a bool");
  return v->get<bool>();
}

std::optional<QString> PreferencesService::getString(const QString& key) const {
  const Json j = load(path_);
  const Json* v = find(j, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongType(key, "a text");
  return QString::fromStdString(v->get<std::string>());
}

QStringList PreferencesService::getStringList(const QString& key) const {
  const Json j = load(path_);
  const Json* v = find(j, key);
  QStringList list;
  if (!v) return list;
  if (!v->is_array()) wrongType(key, "a list of texts");
  for (const Json& item : *v) {
    if (!item.is_string()) wrongType(key, "a list of texts");
    list.append(QString::fromStdString(item.get<std::string>()));
  }
  return list;
}

void PreferencesService::setBool(const QString& key, bool value) {
  Json j = load(path_);
  j[key.toStdString()] = value;
  store(folder_, path_, j);
}

void PreferencesService::setString(const QString& key, const std::optional<QString>& value) {
  Json j = load(path_);
  if (value) {
    j[key.toStdString()] = value->toStdString();
  } else {
    j.erase(key.toStdString());
  }
  store(folder_, path_, j);
}

void PreferencesService::setStringList(const QString& key, const QStringList& value) {
  Json j = load(path_);
  Json list = Json::array();
  for (const QString& s : value) list.push_back(s.toStdString());
  j[key.toStdString()] = std::move(list);
  store(folder_, path_, j);
}

}  // namespace orv::ui
