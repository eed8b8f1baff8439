#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/result.h"
#include "ui/shared/data/log_sink.h"

namespace orv::ui {

class AnalyticsService;

// Starts a program with its arguments, never through a shell; true when it
// did its part.
using Launcher = std::function<Task<bool>(QString program, QStringList arguments)>;

// How long xdg-open and xdg-email get to report; one still running then has
// handed over to the application it started.
inline constexpr std::chrono::milliseconds kLauncherHandOver{10000};
// True when the program exits with status 0 or still runs after `hand_over`:
// a launcher that merely started may still find nothing to open.
Launcher exitStatusLauncher(std::chrono::milliseconds hand_over = kLauncherHandOver);

// Opens web pages and mails in another application (xdg-open).
class ExternalLinks {
 public:
  explicit ExternalLinks(Launcher launcher = exitStatusLauncher(), LogSink log = defaultLogSink());

  // Only http, https and mailto: anything else could start a handler we
  // never meant to run.
  Task<bool> open(QUrl uri);

  // "<scheme>://<host><path>": what log lines show of an address.
  static QString shortForm(const QUrl& uri);

 private:
  Launcher launcher_;
  LogSink log_;
};

// The two legal pages on the product's web site.
class LegalLinks {
 public:
  LegalLinks(ExternalLinks& links, AnalyticsService& analytics, QString site_root)
      : links_(links), analytics_(analytics), site_root_(std::move(site_root)) {}

  Task<> openTermsOfUse();
  Task<> openPrivacyPolicy();

 private:
  Task<> open(QString document, QString path);

  ExternalLinks& links_;
  AnalyticsService& analytics_;
  QString site_root_;
};

// The support mail, with the program's facts under a separator.
class SupportContact {
 public:
  SupportContact(ExternalLinks& links, QString address, std::function<Task<QString>()> version, QString os_version,
                 LogSink log = defaultLogSink());

  // Whether a mail application opened.
  Task<bool> compose();
  // The mailto address compose() opens; every value percent-encoded, so
  // none can add a header.
  Task<QUrl> mailUri();

 private:
  ExternalLinks& links_;
  QString address_;
  std::function<Task<QString>()> version_;
  QString os_version_;
  LogSink log_;
};

// The installed program's version and build number.
struct PackageInfo {
  QString version;
  QString build_number;
};
// This build's: the product's version setting, "<version>+<build>".
PackageInfo builtPackageInfo();

// The installed version text, "<version> (<build number>)".
class AppInfoRepository {
 public:
  explicit AppInfoRepository(std::function<PackageInfo()> read = builtPackageInfo, LogSink log = defaultLogSink())
      : read_(std::move(read)), log_(std::move(log)) {}

  // Read once and kept; empty when unreadable, and then tried again at the
  // next call.
  Task<QString> version() { co_return versionNow(); }
  // The same, for callers that cannot wait: the read never waits.
  QString versionNow();

 private:
  std::function<PackageInfo()> read_;
  LogSink log_;
  std::optional<QString> kept_;
};

// The store listing and sharing the app. This platform has no store page:
// the page shared is the product's web site, and there is no review page.
class StoreListing {
 public:
  StoreListing(QString site_root, Launcher launcher = exitStatusLauncher(), LogSink log = defaultLogSink())
      : site_root_(std::move(site_root)), launcher_(std::move(launcher)), log_(std::move(log)) {}

  std::optional<QString> storePage() const { return std::nullopt; }
  bool hasReviewPage() const { return storePage().has_value(); }
  // The store page when there is one, else the web site; empty: nothing to share.
  QString sharedPage() const { return storePage().value_or(site_root_); }

  Task<bool> openStorePage();
  Task<bool> openReview();
  // "<text> <page>" into a new mail (xdg-email), the stand-in for a share sheet.
  Task<> shareApp(QString text);

 private:
  QString site_root_;
  Launcher launcher_;
  LogSink log_;
};

// The system's notification permission: the desktop needs none.
class NotificationPermission {
 public:
  Task<bool> isAllowed() { co_return true; }
  Task<bool> request() { co_return true; }
  void openSettings() {}
};

enum class ShareLogsOutcome { kShared };

// Hands the log files to the mail composer (xdg-email with attachments); when
// none opens, reveals the log folder and reports a platform failure.
class DiagnosticsRepository {
 public:
  struct Sources {
    QString session_id;
    // Our own folders, the log folder first (the one revealed): only regular
    // files directly inside one of them are shared.
    QStringList folders;
    // The UI's log files, oldest first.
    std::function<QStringList()> files;
    // The tunnel service's log copy, none when it could not be made.
    std::function<Task<std::optional<QString>>()> holder_log_path;
  };

  DiagnosticsRepository(Sources sources, Launcher launcher = exitStatusLauncher(), LogSink log = defaultLogSink());

  Task<Result<ShareLogsOutcome>> shareLogs();

 private:
  Sources sources_;
  Launcher launcher_;
  LogSink log_;
};

}  // namespace orv::ui
