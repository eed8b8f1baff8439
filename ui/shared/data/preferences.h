#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "ui/shared/data/log_sink.h"

namespace orv::ui {

// An I/O error of the preferences store. It reaches the caller, which decides.
class PreferencesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Typed per-user preferences: one JSON object in "preferences.json" under a
// folder of the user's configuration, rewritten whole and atomically on every
// change. No cache: every call reads the file, so two services on the same
// folder never disagree. A file that does not parse reads as empty and is kept
// aside as "preferences.json.bad"; a key of the wrong type reads as absent.
// Both are logged once, so a damaged file never disables the settings.
class PreferencesService {
 public:
  // `folder` defaults to the application's folder under $XDG_CONFIG_HOME.
  explicit PreferencesService(QString folder = {}, LogSink log = defaultLogSink());

  bool getBool(const QString& key) const;
  std::optional<QString> getString(const QString& key) const;
  QStringList getStringList(const QString& key) const;

  void setBool(const QString& key, bool value);
  // None removes the key.
  void setString(const QString& key, const std::optional<QString>& value);
  void setStringList(const QString& key, const QStringList& value);

  const QString& filePath() const { return path_; }

 private:
  // Logs once per key that it reads as absent.
  void readAsAbsent(const QString& key, const char* want) const;

  QString folder_;
  QString path_;
  LogSink log_;
  mutable bool damaged_logged_ = false;
  mutable std::set<std::string> wrong_typed_logged_;
};

}  // namespace orv::ui
