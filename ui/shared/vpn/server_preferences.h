// The two preferences the servers repository keeps. The preferences service
// of the account and data module provides them; tests use an in-memory map.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "ui/core/async.h"

namespace orv::ui {

class ServerPreferences {
 public:
  virtual ~ServerPreferences() = default;
  // None when absent; a failing store reads as absent.
  virtual Task<std::optional<QStringList>> stringList(QString key) = 0;
  virtual Task<> setStringList(QString key, QStringList value) = 0;
  virtual Task<std::optional<QString>> string(QString key) = 0;
  // None removes the key.
  virtual Task<> setString(QString key, std::optional<QString> value) = 0;
};

}  // namespace orv::ui
