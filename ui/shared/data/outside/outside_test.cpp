/*
 * Checks the outside services from two sides. Where only the decisions matter, a FakeLauncher
 * records each call and answers from a list; where the exit status matters, LauncherScripts puts
 * shell scripts named xdg-open and xdg-email first on PATH and exitStatusLauncher runs them as
 * real processes. The Logs sink collects what is logged, so the exact wording of the lines is
 * pinned along with the results. Folders lays out real files on disk for the log sharing tests,
 * since the checks there depend on links and canonical paths.
 */
#include "ui/shared/data/outside/outside.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <stdexcept>
#include <vector>

#include "ui/shared/data/analytics/analytics.h"
#include "ui/shared/data/outside/platform_gated.h"

namespace orv::ui {
namespace {

// Records what would have been started and answers as told.
struct FakeLauncher {
  std::vector<QStringList> calls;  // program first
  std::vector<bool> answers;       // per call; true when run out
  bool fail = false;
  // The returned function points back at this object, which must therefore outlive the service it
  // is given to. In return a test can change `answers` or `fail` after handing it over.
  Launcher launcher() {
    return [this](QString program, QStringList arguments) -> Task<bool> {
      // Thrown before the call is recorded, so a failed launch does not show in `calls`.
      if (fail) throw std::runtime_error("exec failed");
      calls.push_back(QStringList{program} + arguments);
      // The call is already in the list, so call number n takes answers[n - 1]. With {false, true}
      // the first call fails, the second succeeds, and so does any later one.
      co_return calls.size() <= answers.size() ? answers[calls.size() - 1] : true;
    };
  }
};

struct Logs {
  std::vector<QString> lines;
  LogSink sink() {
    // An error is appended after a bar, as in "message | error". The level is dropped, so these
    // tests do not check it.
    return [this](const QString& m, const LogExtras& e) { lines.push_back(m + (e.error ? " | " + *e.error : "")); };
  }
};

// Takes the text by value, so it lives in the coroutine's own frame and the lambda that calls this
// need not outlive the task.
Task<QString> version(QString v) { co_return v; }

TEST(ExternalLinks, OpensWebAndMailAddressesOnlyAndLogsNoQuery) {
  struct Case {
    const char* uri;
    bool launched;
    bool answer;
    std::vector<QString> log;
  };
  const Case cases[] = {
      {"https://www.example.org/terms-of-service?ref=x", true, true, {}},
      {"https://www.example.org/a?token=secret#f", true, false, {"ZDL-1555: could not open https://www.example.org/a"}},
      {"mailto:help@example.org?body=secret", true, true, {}},
      {"file:///etc/passwd", false, true, {"ZDL-1555: could not open file:///etc/passwd"}},
      {"javascript:alert(1)", false, true, {"ZDL-1555: could not open javascript://alert(1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    FakeLauncher launcher;
    launcher.answers = {c.answer};
    Logs logs;
    ExternalLinks links(launcher.launcher(), logs.sink());
    EXPECT_EQ(waitBounded(links.open(QUrl(QString::fromLatin1(c.uri)))), c.launched && c.answer);
    if (c.launched) {
      ASSERT_EQ(launcher.calls.size(), 1u);
      // The launcher gets the address whole, query included; only the log line is shortened.
      EXPECT_EQ(launcher.calls[0], (QStringList{"xdg-open", QString::fromLatin1(c.uri)}));
    } else {
      EXPECT_TRUE(launcher.calls.empty());
    }
    EXPECT_EQ(logs.lines, c.log);
  }
}

TEST(ExternalLinks, LauncherErrorIsFalseWithALogLine) {
  FakeLauncher launcher;
  launcher.fail = true;
  Logs logs;
  ExternalLinks links(launcher.launcher(), logs.sink());
  EXPECT_FALSE(waitBounded(links.open(QUrl("https://www.example.org/x?q=1"))));
  // The query "?q=1" is gone from the line, while the exception's text is kept as the error.
  EXPECT_EQ(logs.lines, std::vector<QString>{"ZDL-1555: open https://www.example.org/x failed | exec failed"});
}

TEST(LegalLinks, TrackedThenOpenedOnTheSite) {
  struct Recorder final : AnalyticsBackend {
    std::vector<QString> sent;
    void send(const QString& name, const AnalyticsEvent::Params& params) override {
      sent.push_back(name + ' ' + QString::fromStdString(params.dump()));
    }
    void screen(const QString&) override {}
    void setUserProperty(const QString&, const QString&) override {}
  } backend;
  // Analytics gets a log sink that drops everything, so `logs` would hold only lines from the
  // links.
  AnalyticsService analytics([](const QString&, const LogExtras&) {});
  analytics.attach(backend);
  FakeLauncher launcher;
  Logs logs;
  ExternalLinks links(launcher.launcher(), logs.sink());
  LegalLinks legal(links, analytics, "https://www.example.org");
  waitBounded(legal.openTermsOfUse());
  waitBounded(legal.openPrivacyPolicy());
  // One event for each page, in the order of the calls, naming the document and not its address.
  EXPECT_EQ(backend.sent,
            (std::vector<QString>{R"(legal_open {"document":"terms"})", R"(legal_open {"document":"privacy"})"}));
  ASSERT_EQ(launcher.calls.size(), 2u);
  EXPECT_EQ(launcher.calls[0], (QStringList{"xdg-open", "https://www.example.org/terms-of-service"}));
  EXPECT_EQ(launcher.calls[1], (QStringList{"xdg-open", "https://www.example.org/privacy-policy"}));
}

TEST(SupportContact, MailUriIsEncodedSoNoValueAddsAHeader) {
  struct Case {
    QString address;
    QString version;
    QString os;
    QString uri;
  };
  // First a plain case. Then an OS text with a line break, "&" and "=", which must come out as
  // %0D%0A, %26 and %3D inside the body, together with an empty version that becomes %3F. Last an
  // address with a query of its own: its "?" and "=" are escaped, so the only real "?" left is the
  // one before "subject".
  const Case cases[] = {
      {"help@example.org", "1.4.0 (88)", "Debian GNU/Linux 12",
       "mailto:help@example.org?subject=Orvane%20VPN%20support&body=%0A%0A---%0AApp%3A%20Orvane%20VPN%201.4.0%20(88)"
       "%0AOS%3A%20linux%20Debian%20GNU%2FLinux%2012%0APlatform%3A%20desktop"},
      {"help@example.org", "", "12\r\nBcc: x@y.z&cc=z@y.x",
       "mailto:help@example.org?subject=Orvane%20VPN%20support&body=%0A%0A---%0AApp%3A%20Orvane%20VPN%20%3F"
       "%0AOS%3A%20linux%2012%0D%0ABcc%3A%20x%40y.z%26cc%3Dz%40y.x%0APlatform%3A%20desktop"},
      {"help@example.org?bcc=x@y.z", "1", "12",
       "mailto:help@example.org%3Fbcc%3Dx@y.z?subject=Orvane%20VPN%20support&body=%0A%0A---%0AApp%3A%20Orvane%20VPN%201"
       "%0AOS%3A%20linux%2012%0APlatform%3A%20desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri.toStdString());
    FakeLauncher launcher;
    Logs logs;
    ExternalLinks links(launcher.launcher(), logs.sink());
    // The version is copied into the lambda and again into the coroutine, so nothing refers back
    // to the loop's case.
    SupportContact contact(
        links, c.address, [v = c.version] { return version(v); }, c.os, logs.sink());
    EXPECT_TRUE(waitBounded(contact.compose()));
    ASSERT_EQ(launcher.calls.size(), 1u);
    // Index 0 is the program, index 1 the address handed to it.
    EXPECT_EQ(launcher.calls[0].at(1), c.uri);
    EXPECT_EQ(logs.lines, std::vector<QString>{"Q4Q-1704 contact support: mail app opened=true"});
  }
}

// A log folder with files, and a folder of somebody else's.
struct Folders {
  Folders() {
    // Ten bytes in each file, so the three logs add up to the 30 B that the sharing test expects
    // in its log line.
    for (const char* name : {"app.1.log", "app.log", "service.log"}) write(logs.filePath(name), "0123456789");
    write(other.filePath("secret.txt"), "x");
    // The link sits in our folder but leads to a file outside it, so a check of the path's text
    // alone would let it through.
    QFile::link(other.filePath("secret.txt"), logs.filePath("link.log"));
  }
  static void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  // Canonical, because ownFile() returns canonical paths and the temporary folder may itself lie
  // behind a link.
  QString log(const char* name) const { return QFileInfo(logs.filePath(name)).canonicalFilePath(); }
  QTemporaryDir logs;
  QTemporaryDir other;
};

TEST(DiagnosticsRepository, SharesOnlyRegularFilesOfOurOwnFolder) {
  Folders folders;
  FakeLauncher launcher;
  Logs logs;
  DiagnosticsRepository repo(
      {"s-1",
       {folders.logs.path()},
       [&] {
         // Five paths of which two may pass. The link is refused for being one, secret.txt for its
         // folder, and the path through ".." because it starts in our folder but resolves to the
         // other one; both temporary folders share a parent, which is what makes that path valid.
         return QStringList{folders.logs.filePath("app.1.log"), folders.logs.filePath("link.log"),
                            folders.other.filePath("secret.txt"),
                            folders.logs.filePath("../" + QDir(folders.other.path()).dirName() + "/secret.txt"),
                            folders.logs.filePath("app.log")};
       },
       [&]() -> Task<std::optional<QString>> { co_return folders.logs.filePath("service.log"); }},
      launcher.launcher(), logs.sink());
  const auto result = waitBounded(repo.shareLogs());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.ok()->value, ShareLogsOutcome::kShared);
  ASSERT_EQ(launcher.calls.size(), 1u);
  // The accepted files keep the order they were listed in, and the holder's log follows them.
  EXPECT_EQ(launcher.calls[0], (QStringList{"xdg-email", "--utf8", "--subject", "Orvane VPN logs s-1", "--attach",
                                            folders.log("app.1.log"), "--attach", folders.log("app.log"), "--attach",
                                            folders.log("service.log")}));
  ASSERT_EQ(logs.lines.size(), 4u);
  EXPECT_EQ(logs.lines[0], "Diagnostics: share logs, session s-1");
  EXPECT_EQ(logs.lines[1], "Diagnostics: holder log attached");
  // Compared by its beginning only, as the milliseconds at the end differ from run to run.
  EXPECT_TRUE(logs.lines[2].startsWith("Diagnostics: share logs, 3 files, 30 B, prepared in "))
      << logs.lines[2].toStdString();
  EXPECT_EQ(logs.lines[3], "Diagnostics: share logs -> success");
}

TEST(DiagnosticsRepository, WithoutAComposerTheFolderIsRevealed) {
  Folders folders;
  FakeLauncher launcher;
  // The first answer is for xdg-email, the second for xdg-open. That the folder opens must not
  // turn the result into a success.
  launcher.answers = {false, true};
  Logs logs;
  // The last source is left unset, so the holder step is skipped.
  DiagnosticsRepository repo(
      {"s-1", {folders.logs.path()}, [&] { return QStringList{folders.logs.filePath("app.log")}; }, {}},
      launcher.launcher(), logs.sink());
  const auto result = waitBounded(repo.shareLogs());
  ASSERT_TRUE(result.err());  // the settings screen shows its share-logs-failed popup
  EXPECT_EQ(result.err()->failure->kind(), FailureKind::kPlatform);
  ASSERT_EQ(launcher.calls.size(), 2u);
  EXPECT_EQ(launcher.calls[1], (QStringList{"xdg-open", QFileInfo(folders.log("app.log")).absolutePath()}));
  EXPECT_EQ(logs.lines.back(), "Diagnostics: share logs -> unavailable");
}

TEST(DiagnosticsRepository, NoLogFileIsNotFound) {
  Folders folders;
  struct Case {
    QStringList files;
    std::optional<QString> holder;
    QString holder_line;
  };
  // Three ways to end up with nothing: no paths at all, paths to files that do not exist, and
  // files that exist but are a link or lie elsewhere. The holder line depends on whether a path
  // was delivered, so it reads "attached" in the last two although no file is left to send.
  const Case cases[] = {
      {{}, std::nullopt, "Diagnostics: holder log unavailable"},
      {{folders.logs.filePath("missing.log")}, folders.logs.filePath("gone.log"), "Diagnostics: holder log attached"},
      {{folders.logs.filePath("link.log")}, folders.other.filePath("secret.txt"), "Diagnostics: holder log attached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder_line.toStdString());
    FakeLauncher launcher;
    Logs logs;
    DiagnosticsRepository repo({"s-2",
                                {folders.logs.path()},
                                [&] { return c.files; },
                                [&]() -> Task<std::optional<QString>> { co_return c.holder; }},
                               launcher.launcher(), logs.sink());
    const auto result = waitBounded(repo.shareLogs());
    ASSERT_TRUE(result.err());
    EXPECT_EQ(result.err()->failure->kind(), FailureKind::kNotFound);
    EXPECT_EQ(result.err()->failure->message(), "No log file");
    // With nothing to attach, neither the composer nor the folder view is started.
    EXPECT_TRUE(launcher.calls.empty());
    EXPECT_EQ(logs.lines, (std::vector<QString>{"Diagnostics: share logs, session s-2", c.holder_line,
                                                "Diagnostics: share logs -> no log file"}));
  }
}

// xdg-open and xdg-email of our own, first on PATH: each notes its call in
// "calls" and exits with the given status.
class LauncherScripts {
 public:
  explicit LauncherScripts(int status) : saved_path_(qgetenv("PATH")) {
    for (const char* name : {"xdg-open", "xdg-email"}) {
      // Each run appends one line, the script's own name and its arguments joined by spaces. Both
      // values go into a single arg() call, which fills the places in one pass, so a percent sign
      // in the folder's path cannot be taken for a place.
      write(name, QStringLiteral("#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '%1'\nexit %2\n")
                      .arg(calls(), QString::number(status)));
    }
    // The old PATH stays behind ours, since the scripts themselves need to find basename.
    qputenv("PATH", bin_.path().toUtf8() + ":" + saved_path_);
  }
  // PATH belongs to the whole process, so it is put back for the tests that follow.
  ~LauncherScripts() { qputenv("PATH", saved_path_); }
  LauncherScripts(const LauncherScripts&) = delete;
  LauncherScripts& operator=(const LauncherScripts&) = delete;

  void write(const char* name, const QString& text) {
    QFile f(bin_.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
    // Closed before anything can run it: the text must be on disk, and Linux refuses to execute a
    // file that is still open for writing.
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  QString calls() const { return bin_.filePath("calls"); }
  QStringList called() const {
    QFile f(calls());
    // The file appears with the first call, so a missing one means that nothing was started.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
  }
  QString path(const char* name) const { return bin_.filePath(name); }

 private:
  QTemporaryDir bin_;
  QByteArray saved_path_;
};

TEST(SupportContact, OpenedOnlyWhenTheLauncherSaysSo) {
  // Status 0 stands for a mail application that opened, 3 for any failure. The scripts end at
  // once, so the exit status decides, not the hand-over time.
  for (const int status : {0, 3}) {
    SCOPED_TRACE(status);
    LauncherScripts scripts(status);
    Logs logs;
    ExternalLinks links(exitStatusLauncher(), logs.sink());
    SupportContact contact(
        links, "help@example.org", [] { return version("1.4.0 (88)"); }, "12", logs.sink());
    EXPECT_EQ(waitBounded(contact.compose()), status == 0);
    ASSERT_EQ(scripts.called().size(), 1);
    EXPECT_TRUE(scripts.called()[0].startsWith("xdg-open mailto:help@example.org?subject="));
    EXPECT_EQ(logs.lines.back(), QStringLiteral("Q4Q-1704 contact support: mail app opened=") +
                                     (status == 0 ? QStringLiteral("true") : QStringLiteral("false")));
  }
}

TEST(ExternalLinks, ALauncherStillRunningAfterTheHandOverTimeHasOpened) {
  // Used here for its folder on PATH; its xdg-open is overwritten below.
  LauncherScripts scripts(3);
  const QString gate = scripts.path("gate");
  // Opening a named pipe for reading blocks until somebody opens it for writing, so the script is
  // certain to be running still when the 200 ms are over, without any sleep to tune.
  ASSERT_EQ(::mkfifo(gate.toLocal8Bit().constData(), 0600), 0);
  // Waits until the test opens the gate, then would report a failure.
  scripts.write("xdg-open", QStringLiteral("#!/bin/sh\nread line < '%1'\nexit 3\n").arg(gate));
  Logs logs;
  ExternalLinks links(exitStatusLauncher(std::chrono::milliseconds(200)), logs.sink());
  // The status 3 comes only after the gate opens, too late to change the answer already given.
  EXPECT_TRUE(waitBounded(links.open(QUrl("https://www.example.org/help"))));
  EXPECT_TRUE(logs.lines.empty());
  QFile open_gate(gate);
  // Releases the script, so that it ends instead of staying blocked on the pipe after the test.
  ASSERT_TRUE(open_gate.open(QIODevice::WriteOnly));
  open_gate.write("go\n");
}

TEST(DiagnosticsRepository, AComposerThatFailsRevealsTheFolderAndReportsTheFailure) {
  for (const int status : {0, 3}) {
    SCOPED_TRACE(status);
    LauncherScripts scripts(status);
    Folders folders;
    Logs logs;
    DiagnosticsRepository repo(
        {"s-1", {folders.logs.path()}, [&] { return QStringList{folders.logs.filePath("app.log")}; }, {}},
        exitStatusLauncher(), logs.sink());
    const auto result = waitBounded(repo.shareLogs());
    // The scripts note their arguments joined by spaces, so the subject appears here without
    // quotes.
    const QString email = "xdg-email --utf8 --subject Orvane VPN logs s-1 --attach " + folders.log("app.log");
    if (status == 0) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(scripts.called(), QStringList{email});
    } else {
      ASSERT_TRUE(result.err());
      EXPECT_EQ(result.err()->failure->kind(), FailureKind::kPlatform);
      // The script for xdg-open exits with 3 as well, which changes nothing: the folder was tried
      // and the failure reported is the composer's.
      EXPECT_EQ(scripts.called(), (QStringList{email, "xdg-open " + QFileInfo(folders.log("app.log")).absolutePath()}));
      EXPECT_EQ(logs.lines.back(), "Diagnostics: share logs -> unavailable");
    }
  }
}

TEST(AppInfo, VersionIsKeptOnceReadAndRetriedAfterAFailure) {
  int reads = 0;
  bool fail = true;
  Logs logs;
  AppInfoRepository info(
      [&]() -> PackageInfo {
        ++reads;
        if (fail) throw std::runtime_error("no package");
        return {"1.4.0", "57"};
      },
      logs.sink());
  EXPECT_EQ(waitBounded(info.version()), "");
  fail = false;
  EXPECT_EQ(waitBounded(info.version()), "1.4.0 (57)");
  EXPECT_EQ(waitBounded(info.version()), "1.4.0 (57)");
  // One read that threw and one that succeeded; the third call was answered from the kept text.
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(logs.lines, (std::vector<QString>{"ZDL-1451: package info unavailable | no package"}));

  const PackageInfo built = builtPackageInfo();
  EXPECT_FALSE(built.version.isEmpty());
  // The part from the plus on belongs to the build number.
  EXPECT_FALSE(built.version.contains(u'+'));
}

TEST(StoreListing, NoStorePageSoTheWebSiteIsShared) {
  FakeLauncher launcher;
  Logs logs;
  StoreListing store("https://www.example.org", launcher.launcher(), logs.sink());
  EXPECT_EQ(store.storePage(), std::nullopt);
  EXPECT_FALSE(store.hasReviewPage());
  EXPECT_EQ(store.sharedPage(), "https://www.example.org");
  EXPECT_FALSE(waitBounded(store.openReview()));
  EXPECT_TRUE(logs.lines.empty());  // only the store page logs
  EXPECT_FALSE(waitBounded(store.openStorePage()));
  EXPECT_TRUE(launcher.calls.empty());

  // Nothing has been launched yet, so these answers belong to the two shares that follow: the
  // first is logged as success, the second as unavailable.
  launcher.answers = {true, false};
  waitBounded(store.shareApp("Try Orvane VPN:"));
  waitBounded(store.shareApp("Again:"));
  ASSERT_EQ(launcher.calls.size(), 2u);
  EXPECT_EQ(launcher.calls[0], (QStringList{"xdg-email", "--utf8", "--subject", "Orvane VPN", "--body",
                                            "Try Orvane VPN: https://www.example.org"}));
  // From here the launcher throws. shareApp() must still finish normally, with the error showing
  // only in the last log line.
  launcher.fail = true;
  waitBounded(store.shareApp("x"));
  EXPECT_EQ(logs.lines,
            (std::vector<QString>{"Q4Q-1704: no store page to update from", "ZDL-1451: share app → success",
                                  "ZDL-1451: share app → unavailable", "ZDL-1451: share app failed | exec failed"}));
}

TEST(PlatformGated, NoPushTokenEvenAfterStart) {
  NoPushTokenSource source;
  waitBounded(source.start());
  // Having no token is an ordinary empty answer, not an error, and starting the source does not
  // change it.
  EXPECT_EQ(waitBounded(source.token()), std::nullopt);
}

}  // namespace
}  // namespace orv::ui
