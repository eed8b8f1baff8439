#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

namespace orv::ui {

// An error of the preferences store. It reaches the caller, which decides.
class PreferencesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Typed per-user preferences: one JSON object in "preferences.json" under a
// folder of the user's configuration, rewritten whole and atomically on every
// change. No cache: every call reads the file, so two services on the same
// folder never disagree.
class PreferencesService {
 public:
  // `folder` defaults to the application's folder under $XDG_CONFIG_HOME.
  explicit PreferencesService(QString folder = {});

  bool getBool(const QString& key) const;
  std::optional<QString> getString(const QString& key) const;
  QStringList getStringList(const QString& key) const;

  void setBool(const QString& key, bool value);
  // None removes the key.
  void setString(const QString& key, const std::optional<QString>& value);
  void setStringList(const QString& key, const QStringList& value);

  const QString& filePath() const { return path_; }

 private:
  QString folder_;
  QString path_;
};

}  // namespace orv::ui
