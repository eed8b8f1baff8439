#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "ui/core/async.h"
#include "ui/shared/data/log_sink.h"

namespace orv::ui {

class PreferencesService;

// A dotted version, most significant component first. Components are kept
// as digit texts without leading zeros, so no size of number overflows.
class AppVersion {
 public:
  // "2.4.1 (57)", "2.4.1+57" and "2.4.1-beta" all read as 2.4.1; "2..4",
  // "2.4." and "2.x" read as none.
  static std::optional<AppVersion> tryParse(const std::optional<QString>& text);

  // Missing components count as 0: 1.2 == 1.2.0, 1.10 > 1.9.
  int compareTo(const AppVersion& other) const;
  bool operator==(const AppVersion& other) const { return compareTo(other) == 0; }
  bool operator<(const AppVersion& other) const { return compareTo(other) < 0; }

  QString toString() const { return components_.join(u'.'); }

 private:
  explicit AppVersion(QStringList components) : components_(std::move(components)) {}
  QStringList components_;
};

enum class AppUpdateKind { kNone, kOptional, kRequired };

struct AppUpdate {
  AppUpdateKind kind = AppUpdateKind::kNone;
  std::optional<QString> version;

  static AppUpdate evaluate(const std::optional<QString>& installed, const std::optional<QString>& latest,
                            const std::optional<QString>& minimum);
  // "AppUpdate(none)", "AppUpdate(optional 2.0.0)".
  QString toString() const;
  bool operator==(const AppUpdate&) const = default;
};

// Whether the installed program must or may be updated, decided once per
// launch; an optional update is offered once per target version.
class AppUpdateRepository {
 public:
  struct Sources {
    // "<version> (<build>)", empty when unknown.
    std::function<Task<QString>()> installed;
    // The remote settings' texts; none on this platform.
    std::function<std::optional<QString>()> minimum;
    std::function<std::optional<QString>()> latest;
  };

  AppUpdateRepository(Sources sources, PreferencesService& preferences, LogSink log = defaultLogSink());

  Task<AppUpdate> check();
  // The optional update to offer now, or none.
  Task<std::optional<AppUpdate>> takeOffer();
  const std::optional<AppUpdate>& lastResult() const { return last_result_; }

 private:
  Sources sources_;
  PreferencesService& preferences_;
  LogSink log_;
  std::optional<AppUpdate> last_result_;
};

}  // namespace orv::ui
