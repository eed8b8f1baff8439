/*
 * Carries out the errands that leave the program, by starting xdg-open or xdg-email through a
 * Launcher. Legal pages and the support mail go through ExternalLinks::open, which checks the
 * scheme and logs failures; sharing the app and the logs call the launcher directly. Whoever calls
 * the launcher also catches its exceptions and turns them into a log line, so callers see a plain
 * false, a Failure or nothing at all. The support mail's version comes from a function passed in,
 * while AppInfoRepository reads the version text and keeps it after the first success.
 */
#include "ui/shared/data/outside/outside.h"

#include <QCoro/QCoroProcess>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <exception>
#include <utility>

#include "ui/core/app_log.h"
#include "ui/shared/data/analytics/analytics.h"
#include "ui/shared/data/outside/app_version.h"
#include "ui/shared/data/platform_name.h"

namespace orv::ui {

namespace {

// Like encodeURIComponent: all but letters, digits and -_.!~*'() escaped.
QByteArray uriComponent(const QString& s) { return QUrl::toPercentEncoding(s, "!*'()"); }

// The canonical path of a regular file (not a link) directly inside one of
// `folders`, else none.
std::optional<QString> ownFile(const QString& path, const QStringList& folders) {
  const QFileInfo info(path);
  // isSymLink() looks at the last path component as given. The canonical path then resolves ".."
  // and linked parent folders, so real locations are compared: /logs/../other/a.txt has the parent
  // /other and does not match /logs.
  if (info.isSymLink() || !info.isFile()) return std::nullopt;
  const QString parent = QFileInfo(info.canonicalFilePath()).absolutePath();
  for (const QString& folder : folders) {
    const QString own = QFileInfo(folder).canonicalFilePath();
    // A folder that does not exist has an empty canonical path and matches nothing. Only the
    // direct parent counts, so /logs/old/a.log is refused for /logs.
    if (!own.isEmpty() && parent == own) return info.canonicalFilePath();
  }
  return std::nullopt;
}

}  // namespace

// `hand_over` lives in the lambda, not in the coroutine's frame, so the Launcher must outlive the
// tasks it returns; the classes here keep it as a member.
Launcher exitStatusLauncher(std::chrono::milliseconds hand_over) {
  return [hand_over](QString program, QStringList arguments) -> Task<bool> {
    // On the heap: a launcher still running when we stop waiting must live on.
    auto* process = new QProcess;
    process->setProgram(program);
    process->setArguments(arguments);
    // With all three channels on the null device the child neither waits for our input nor fills a
    // pipe that nobody reads, which matters because it may outlive this call.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    // A program that cannot be started, for instance because it is not installed, answers false
    // here without the hand-over wait.
    if (!co_await qCoro(process).waitForStarted()) {
      process->deleteLater();
      co_return false;
    }
    // The result is not used: the process state below tells a finished program from one that is
    // still running.
    co_await qCoro(process).waitForFinished(hand_over);
    if (process->state() != QProcess::NotRunning) {
      // Deleting a running QProcess would kill the program, so the object waits for `finished` to
      // delete itself. Nothing is awaited between the state check and this connect, so the signal
      // cannot slip by in between.
      QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
      co_return true;
    }
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    const bool done = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    process->deleteLater();
    co_return done;
  };
}

// ---- Outside links ----

ExternalLinks::ExternalLinks(Launcher launcher, LogSink log) : launcher_(std::move(launcher)), log_(std::move(log)) {}

QString ExternalLinks::shortForm(const QUrl& uri) {
  return uri.scheme() + QStringLiteral("://") + uri.host() + uri.path();
}

Task<bool> ExternalLinks::open(QUrl uri) {
  const QString short_form = shortForm(uri);
  const QString scheme = uri.scheme().toLower();
  // Refused before any program starts. The log line has the same wording as the one for a launcher
  // that answers false.
  if (!uri.isValid() ||
      (scheme != QLatin1String("https") && scheme != QLatin1String("http") && scheme != QLatin1String("mailto"))) {
    log_(QStringLiteral("ZDL-1555: could not open ") + short_form, {});
    co_return false;
  }
  try {
    // The encoded form keeps the escapes mailUri() put in, so a %26 inside a value does not turn
    // back into a separator.
    const QStringList arguments{QString::fromUtf8(uri.toEncoded())};
    const bool opened = co_await launcher_(QStringLiteral("xdg-open"), arguments);
    if (!opened) log_(QStringLiteral("ZDL-1555: could not open ") + short_form, {});
    co_return opened;
  } catch (const std::exception& e) {
    log_(QStringLiteral("ZDL-1555: open %1 failed").arg(short_form),
         {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
    co_return false;
  }
}

// ---- Legal pages ----

Task<> LegalLinks::openTermsOfUse() { return open(QStringLiteral("terms"), QStringLiteral("/terms-of-service")); }

Task<> LegalLinks::openPrivacyPolicy() { return open(QStringLiteral("privacy"), QStringLiteral("/privacy-policy")); }

Task<> LegalLinks::open(QString document, QString path) {
  // Tracked before the launch, so the event counts the request whether or not a page opens. The
  // path brings its own leading slash, so the site root is expected without a trailing one.
  analytics_.track(AnalyticsEvent::legalOpen(document));
  co_await links_.open(QUrl(site_root_ + path));  // a failure is logged there
}

// ---- Support contact ----

SupportContact::SupportContact(ExternalLinks& links, QString address, std::function<Task<QString>()> version,
                               QString os_version, LogSink log)
    : links_(links),
      address_(std::move(address)),
      version_(std::move(version)),
      os_version_(std::move(os_version)),
      log_(std::move(log)) {}

Task<QUrl> SupportContact::mailUri() {
  const QString version = co_await version_();
  // The two empty strings leave room above the separator for the user's own words: the body begins
  // "\n\n---\nApp: ". An unreadable version shows as "?".
  const QString body =
      QStringList{QString(),
                  QString(),
                  QStringLiteral("---"),
                  QStringLiteral("App: Orvane VPN ") + (version.isEmpty() ? QStringLiteral("?") : version),
                  QStringLiteral("OS: %1 ").arg(QLatin1String(kPlatformName)) + os_version_,
                  QStringLiteral("Platform: desktop")}
          .join(u'\n');
  // The address is escaped too ("@" kept), so not even a setting can add a
  // query of its own.
  const QByteArray encoded = "mailto:" + QUrl::toPercentEncoding(address_, "@") +
                             "?subject=" + uriComponent(QStringLiteral("Orvane VPN support")) +
                             "&body=" + uriComponent(body);
  // The bytes are already escaped, so strict parsing takes them without repairs. Should they not
  // parse, the URL is invalid and ExternalLinks::open() refuses it.
  co_return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

Task<bool> SupportContact::compose() {
  // Built anew for each mail, so version_ is asked again every time.
  const QUrl uri = co_await mailUri();
  const bool opened = co_await links_.open(uri);
  log_(QStringLiteral("Q4Q-1704 contact support: mail app opened=") + boolText(opened), {});
  co_return opened;
}

// ---- App information ----

PackageInfo builtPackageInfo() {
  const QString text = QString::fromLatin1(kAppVersion);
  // "1.4.0+57" splits into "1.4.0" and "57"; without a plus the whole text is the version and the
  // build number stays empty.
  const qsizetype plus = text.indexOf(u'+');
  if (plus < 0) return {text, QString()};
  return {text.left(plus), text.mid(plus + 1)};
}

QString AppInfoRepository::versionNow() {
  if (kept_) return *kept_;
  try {
    const PackageInfo info = read_();
    // Set only once read_() has returned, so a read that throws leaves kept_ empty and the next
    // call reads again. {"1.4.0", "57"} is kept as "1.4.0 (57)".
    kept_ = info.version + QStringLiteral(" (") + info.build_number + QStringLiteral(")");
    return *kept_;
  } catch (const std::exception& e) {
    log_(QStringLiteral("ZDL-1451: package info unavailable"),
         {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
  }
  return QString();
}

// ---- Store listing ----

Task<bool> StoreListing::openStorePage() {
  log_(QStringLiteral("Q4Q-1704: no store page to update from"), {});
  co_return false;
}

Task<bool> StoreListing::openReview() { co_return false; }

Task<> StoreListing::shareApp(QString text) {
  try {
    const QStringList arguments{QStringLiteral("--utf8"), QStringLiteral("--subject"), QStringLiteral("Orvane VPN"),
                                QStringLiteral("--body"), text + u' ' + sharedPage()};
    Task<bool> launch = launcher_(QStringLiteral("xdg-email"), arguments);
    const bool shared = co_await std::move(launch);
    // The caller gets no result, so the outcome shows only here: "unavailable" when the launcher
    // answers false, "failed" with the error text when it throws.
    log_(
        QStringLiteral("ZDL-1451: share app → ") + (shared ? QStringLiteral("success") : QStringLiteral("unavailable")),
        {});
  } catch (const std::exception& e) {
    log_(QStringLiteral("ZDL-1451: share app failed"),
         {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
  }
}

// ---- Log sharing ----

DiagnosticsRepository::DiagnosticsRepository(Sources sources, Launcher launcher, LogSink log)
    : sources_(std::move(sources)), launcher_(std::move(launcher)), log_(std::move(log)) {}

Task<Result<ShareLogsOutcome>> DiagnosticsRepository::shareLogs() {
  QElapsedTimer stopwatch;
  stopwatch.start();
  log_(QStringLiteral("Diagnostics: share logs, session ") + sources_.session_id, {});
  try {
    QStringList files;
    // An unset function counts as no files, and a path that ownFile() refuses is left out while
    // the rest go on.
    for (const QString& path : sources_.files ? sources_.files() : QStringList{}) {
      if (auto own = ownFile(path, sources_.folders)) files.append(*own);
    }
    std::optional<QString> holder;
    if (sources_.holder_log_path) holder = co_await sources_.holder_log_path();
    if (holder) {
      if (auto own = ownFile(*holder, sources_.folders)) files.append(*own);
    }
    // Tells whether a path was delivered; ownFile() has still decided on its own whether that file
    // goes along.
    log_(QStringLiteral("Diagnostics: holder log ") +
             (holder ? QStringLiteral("attached") : QStringLiteral("unavailable")),
         {});
    // Checked after the filtering, so paths that were all refused end here too, before any program
    // is started.
    if (files.isEmpty()) {
      log_(QStringLiteral("Diagnostics: share logs -> no log file"), {});
      co_return Err{Failure::notFound(QStringLiteral("No log file"))};
    }
    qint64 total = 0;
    for (const QString& f : files) total += QFileInfo(f).size();
    log_(QStringLiteral("Diagnostics: share logs, %1 files, %2 B, prepared in %3 ms")
             .arg(files.size())
             .arg(total)
             .arg(stopwatch.elapsed()),
         {});

    QStringList arguments{QStringLiteral("--utf8"), QStringLiteral("--subject"),
                          QStringLiteral("Orvane VPN logs ") + sources_.session_id};
    // One --attach per file, the UI's logs first and the holder's last.
    for (const QString& f : files) arguments << QStringLiteral("--attach") << f;
    const bool composed = co_await launcher_(QStringLiteral("xdg-email"), arguments);
    if (!composed) {
      // No mail composer: show the files where they are instead, and say that
      // the share itself failed.
      const QStringList folder{QFileInfo(files.front()).absolutePath()};
      // `files` is not empty here, so front() is valid. The answer is ignored, since revealing the
      // folder does not make the share a success.
      co_await launcher_(QStringLiteral("xdg-open"), folder);
    }
    log_(QStringLiteral("Diagnostics: share logs -> ") +
             (composed ? QStringLiteral("success") : QStringLiteral("unavailable")),
         {});
    if (!composed) co_return Err{Failure::platform(QStringLiteral("no mail composer opened"))};
    co_return Ok<ShareLogsOutcome>{ShareLogsOutcome::kShared};
  } catch (const std::exception& e) {
    log_(QStringLiteral("Diagnostics: share logs failed"),
         {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
    // Also reached when one of the source functions throws, not just the launcher.
    co_return Err{Failure::platform(QString::fromUtf8(e.what()))};
  }
}

}  // namespace orv::ui
