/*
 * Checks the diagnostic log from its pure formatting functions up to whole processes that abort or
 * exit. A typical case builds a log with the console off, starts it on a fake clock in a temporary
 * folder, appends lines, waits for the writer thread and reads the files back. The wait matters
 * because append() only hands a line over: files are read after flushSync(), files(), settle() or
 * shutdown(). Time moves only when a case advances the clock, so delays are tested without
 * sleeping. The last three cases work outside the fixture, since they need a child process or the
 * process-wide log.
 */
#include "ui/core/app_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <fstream>
#include <thread>

#include "ui/core/async.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;

// A missing file gives an empty string, so a check that some text is absent would also pass
// without a file. Cases that make such a check also look for text or lines that must be there.
QString readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// Skipping empty parts drops the piece after the final newline: "a\nb\n" gives two lines, not
// three.
QStringList lines(const QString& path) { return readFile(path).split(u'\n', Qt::SkipEmptyParts); }

// Returns void because ASSERT_TRUE needs it. A failed assertion ends only this helper, not the
// case that called it.
void writeBytes(const QString& path, qint64 n) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(n, 'x'));
}

// Gives 0 for a file that does not exist, so an upper bound alone does not show that the file is
// there.
qint64 sizeOf(const QString& path) { return QFileInfo(path).size(); }

// Anchored at the start only: what follows the session id is free text. Without the multiline
// option, ^ matches just the start of the subject, so a string holding several lines is judged by
// its first.
const QRegularExpression kLineForm(
    QStringLiteral(R"(^[0-9]+-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{3} [DIWE] [0-9a-f]{6} )"));
// Anchored at both ends. Unlike a log line, the banner carries the zone offset right after the
// milliseconds.
const QRegularExpression kBannerForm(QStringLiteral(
    R"(^===== Session [0-9a-f]{6} started [0-9]+-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2} =====$)"));

// The clock is a member and the logs are locals of the cases, so the clock outlives each log
// started on it, as start() requires. The logs folder is not created here; the log has to make it
// on its first write.
class LogTest : public ::testing::Test {
 protected:
  QString folder() const { return dir_.path() + QStringLiteral("/logs"); }
  QString file(const char* name) const { return folder() + u'/' + QString::fromLatin1(name); }
  // Turns off only the console. The other limits keep their defaults, and the numbers in the cases
  // rely on them: 2'097'152 bytes per file, 800 ms of delay, 32'768 for the buffer and 2'000
  // pending lines.
  DiagnosticLog::Options quiet() const {
    DiagnosticLog::Options o;
    o.console = false;
    return o;
  }

  QTemporaryDir dir_;
  FakeClock clock_;
};

TEST(LogFormTest, Lines) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 3;
  tm.tm_sec = 9;
  EXPECT_EQ(formatLogTimestamp(tm, 7), "2026-01-05T07:03:09.007");
  // tm_year counts from 1900, so this is the year 999, which is printed without padding to four
  // digits.
  tm.tm_year = 999 - 1900;
  EXPECT_EQ(formatLogTimestamp(tm, 999), "999-01-05T07:03:09.999");

  struct Case {
    long offset;
    const char* text;
  };
  // The negative and the uneven offsets are the telling ones. -19800 is -(5 * 3600 + 30 * 60), and
  // the sign must appear once, before the hours; 20700 is 5 * 3600 + 45 * 60.
  for (const auto& c : {Case{0, "+00:00"}, Case{7200, "+02:00"}, Case{-19800, "-05:30"}, Case{20700, "+05:45"},
                        Case{-36000, "-10:00"}}) {
    EXPECT_EQ(formatZoneOffset(c.offset), c.text) << c.offset;
  }

  EXPECT_EQ(formatLogLine("T", LogLevel::kInfo, "abc123", QStringLiteral("one\ntwo\nthree")),
            "T I abc123 one\n    two\n    three");
  EXPECT_EQ(formatLogLine("T", LogLevel::kDebug, "abc123", QStringLiteral("Ünï")), "T D abc123 Ünï");
  EXPECT_EQ(std::string(1, logLevelLabel(LogLevel::kWarning)) + logLevelLabel(LogLevel::kError), "WE");
}

TEST_F(LogTest, WhatAppLogWrites) {
  struct Case {
    const char* message;
    LogExtras extras;
    const char* line;  // after the timestamp and before the session id: the level
    const char* text;
  };
  // The six spaces before "error:" and "#0 main" are the four of a continuation line plus two that
  // come with the appended text. The cases cover the default levels (info, or warning once an
  // error is given) and an explicit level overriding them.
  const Case cases[] = {
      {"plain", {}, "I", "plain"},
      {"two\nbreaks\nhere", {}, "I", "two\n    breaks\n    here"},
      {"failed",
       {.error = QStringLiteral("NetworkFailure(network) at 10.0.0.1")},
       "W",
       "failed\n      error: NetworkFailure(network) at <ip>"},
      {"failed", {.error = QStringLiteral("boom"), .level = LogLevel::kError}, "E", "failed\n      error: boom"},
      {"trace", {.stack_trace = QStringLiteral("#0 main")}, "I", "trace\n      #0 main"},
      {"dbg", {.level = LogLevel::kDebug}, "D", "dbg"},
  };
  DiagnosticLog log(quiet());
  ASSERT_TRUE(log.start(clock_, folder()));
  for (const auto& c : cases) log.log(QString::fromUtf8(c.message), c.extras);
  ASSERT_TRUE(log.flushSync());
  const QString text = readFile(file("app.log"));
  const QString sid = QString::fromStdString(log.sessionId());
  qsizetype at = text.indexOf(u'\n') + 1;  // past the banner
  for (const auto& c : cases) {
    // The timestamp varies from run to run, so the search starts at the level letter. The line
    // form is then matched from the start of that same line.
    const QString want = QString::fromLatin1(c.line) + u' ' + sid + u' ' + QString::fromUtf8(c.text) + u'\n';
    const qsizetype found = text.indexOf(want, at);
    ASSERT_GE(found, 0) << c.message;
    EXPECT_TRUE(kLineForm.match(text.mid(text.lastIndexOf(u'\n', found) + 1)).hasMatch());
    // Moving past each find makes the next search begin there, so the records must appear in the
    // order they were logged. After the loop, the position has to be the end of the file.
    at = found + want.size();
  }
  EXPECT_EQ(at, text.size());
}

TEST_F(LogTest, PendingLinesAreCappedAndFollowTheBanner) {
  DiagnosticLog log(quiet());
  // One line more than the pending limit of 2'000, so exactly one has to be dropped.
  for (int i = 1; i <= 2001; ++i) log.append(LogLevel::kInfo, QStringLiteral("early %1").arg(i));
  // Makes the writer take in the early lines while there is still no folder to write to.
  log.settle();
  ASSERT_TRUE(log.start(clock_, folder()));
  log.append(LogLevel::kInfo, QStringLiteral("after start"));
  ASSERT_TRUE(log.flushSync());
  const auto got = lines(file("app.log"));
  // One banner, 2'000 held lines and the line after the start. The dropped one is the newest,
  // "early 2001", so the oldest lines survive.
  ASSERT_EQ(got.size(), 2002);
  EXPECT_TRUE(kBannerForm.match(got[0]).hasMatch()) << got[0].toStdString();
  EXPECT_TRUE(got[0].contains(QString::fromStdString(log.sessionId())));
  EXPECT_TRUE(got[1].endsWith(QStringLiteral(" early 1")));
  EXPECT_TRUE(got[2000].endsWith(QStringLiteral(" early 2000")));
  EXPECT_TRUE(got[2001].endsWith(QStringLiteral(" after start")));
  for (qsizetype i = 1; i < got.size(); ++i) EXPECT_TRUE(kLineForm.match(got[i]).hasMatch()) << i;
}

TEST_F(LogTest, FlushesAfterTheDelayAtOnceForErrorsAndWhenTheBufferIsFull) {
  DiagnosticLog log(quiet());
  ASSERT_TRUE(log.start(clock_, folder()));
  log.append(LogLevel::kInfo, QStringLiteral("a"));
  log.append(LogLevel::kDebug, QStringLiteral("b"));
  // The writer sets the flush timer when it takes a line in. Advancing the clock before that would
  // start the 800 ms too late, and the later checks would miss the write.
  log.settle();
  clock_.advance(799ms);
  log.settle();
  EXPECT_EQ(log.writeCount(), 0u);
  EXPECT_FALSE(QFile::exists(file("app.log")));
  clock_.advance(1ms);
  // The timer firing does not mean that the write is done, so the writer has to catch up before
  // the count is read.
  log.settle();
  EXPECT_EQ(log.writeCount(), 1u);  // the banner and both lines in one write
  EXPECT_EQ(lines(file("app.log")).size(), 3);

  // The clock stands still from here on, so each further write must come from the line itself: its
  // error level, its urgent flag or its size.
  log.append(LogLevel::kError, QStringLiteral("bad"));
  log.settle();
  EXPECT_EQ(log.writeCount(), 2u);
  EXPECT_TRUE(readFile(file("app.log")).contains(QStringLiteral(" E ")));

  log.append(LogLevel::kInfo, QStringLiteral("urgent"), true);
  log.settle();
  EXPECT_EQ(log.writeCount(), 3u);

  // 40'000 characters exceed the buffer limit of 32'768, so the line is written without waiting
  // for the delay.
  log.append(LogLevel::kInfo, QString(40'000, u'x'));
  log.settle();
  EXPECT_EQ(log.writeCount(), 4u);
  // A write that goes out at once must not leave a flush timer behind.
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(LogTest, RotatesBeforeAWriteWouldPassTheLimit) {
  QDir().mkpath(folder());
  // This leaves 2'097'152 - 2'097'000 = 152 bytes, fewer than the 200 characters of the line
  // below, so the file must be rotated before the write.
  writeBytes(file("app.log"), 2'097'000);
  writeBytes(file("app.1.log"), 11);
  writeBytes(file("app.2.log"), 22);
  DiagnosticLog log(quiet());
  ASSERT_TRUE(log.start(clock_, folder()));
  log.append(LogLevel::kInfo, QString(200, u'y'));
  ASSERT_TRUE(log.flushSync());
  // The odd sizes identify the files after the move: the full one is now app.1.log, the 11 bytes
  // have moved to app.2.log, and the 22 bytes are gone.
  EXPECT_EQ(sizeOf(file("app.1.log")), 2'097'000);
  EXPECT_EQ(sizeOf(file("app.2.log")), 11);
  EXPECT_TRUE(lines(file("app.log"))[0].startsWith(QStringLiteral("===== Session")));
  EXPECT_EQ(log.files(), (QStringList{file("app.2.log"), file("app.1.log"), file("app.log")}));
}

TEST_F(LogTest, AnEmptyFileIsNeverRotated) {
  DiagnosticLog::Options o = quiet();
  o.max_bytes = 100;
  DiagnosticLog log(o);
  ASSERT_TRUE(log.start(clock_, folder()));
  // The line alone exceeds the limit of 100, yet moving an empty file aside would gain no room.
  // The banner has to go out in the same write: written first by itself, it would make the file
  // non-empty and cause a rotation.
  log.append(LogLevel::kError, QString(500, u'z'));
  ASSERT_TRUE(log.flushSync());
  EXPECT_FALSE(QFile::exists(file("app.1.log")));
  EXPECT_GT(sizeOf(file("app.log")), 500);
}

TEST_F(LogTest, SizeIsCountedInBytes) {
  // 3-byte characters: counted as characters, three of these chunks would
  // still fit under the limit; counted as bytes, each one rotates.
  DiagnosticLog::Options o = quiet();
  o.max_bytes = 4000;
  DiagnosticLog log(o);
  ASSERT_TRUE(log.start(clock_, folder()));
  for (int i = 0; i < 3; ++i) {
    // Each line takes 3'000 bytes plus its prefix, so one fits under 4'000 and two do not.
    // Flushing each time keeps the three lines in separate writes.
    log.append(LogLevel::kError, QString(1000, QChar(0x6771)));
    ASSERT_TRUE(log.flushSync());
  }
  for (const char* name : {"app.log", "app.1.log", "app.2.log"}) EXPECT_LE(sizeOf(file(name)), 4000) << name;
  // Needed beside the size checks, which a missing file would pass with size 0.
  EXPECT_TRUE(QFile::exists(file("app.2.log")));
}

TEST_F(LogTest, AFailedWriteLosesOnlyThatChunk) {
  QFile blocker(folder());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
  blocker.close();
  DiagnosticLog log(quiet());
  ASSERT_TRUE(log.start(clock_, folder()));
  log.append(LogLevel::kError, QStringLiteral("lost"));
  // True although nothing reached the disk: a chunk that failed counts as dealt with, so waiting
  // callers are not held up.
  ASSERT_TRUE(log.flushSync());
  // With the blocker gone, the next write can create the folder, so logging recovers without a new
  // start().
  ASSERT_TRUE(QFile::remove(folder()));
  log.append(LogLevel::kError, QStringLiteral("kept"));
  ASSERT_TRUE(log.flushSync());
  const QString text = readFile(file("app.log"));
  EXPECT_FALSE(text.contains(QStringLiteral("lost")));
  EXPECT_TRUE(text.contains(QStringLiteral("kept")));
}

TEST_F(LogTest, FilesAndFolderAreForTheUserOnly) {
  DiagnosticLog log(quiet());
  EXPECT_TRUE(log.files().isEmpty());
  ASSERT_TRUE(log.start(clock_, folder()));
  log.append(LogLevel::kError, QStringLiteral("x"));
  // files() writes the buffer out before it lists anything, so no flush is needed first.
  ASSERT_EQ(log.files(), QStringList{file("app.log")});
  struct stat st {};
  ASSERT_EQ(::stat(folder().toUtf8().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file("app.log").toUtf8().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, StartsUnderTheApplicationDataFolder) {
  // Keeps "not set" apart from "set but empty", so that the variable can be put back exactly as it
  // was.
  const std::optional<QByteArray> saved =
      qEnvironmentVariableIsSet("XDG_DATA_HOME") ? std::optional(qgetenv("XDG_DATA_HOME")) : std::nullopt;
  qputenv("XDG_DATA_HOME", dir_.path().toUtf8());
  // Worked out while the variable points at the temporary folder, because QStandardPaths reads it
  // on each call.
  const QString expected = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/logs");
  {
    DiagnosticLog log(quiet());
    ASSERT_TRUE(log.start());
    log.append(LogLevel::kInfo, QStringLiteral("in the data folder"));
    ASSERT_TRUE(log.flushSync());
    EXPECT_EQ(log.files(), QStringList{expected + QStringLiteral("/app.log")});
  }
  if (saved) {
    qputenv("XDG_DATA_HOME", *saved);
  } else {
    qunsetenv("XDG_DATA_HOME");
  }
  EXPECT_TRUE(expected.startsWith(dir_.path()));
  EXPECT_TRUE(readFile(expected + QStringLiteral("/app.log")).contains(QStringLiteral("in the data folder")));
}

TEST_F(LogTest, NoFolderMeansNoFileLogging) {
  DiagnosticLog log(quiet());
  EXPECT_FALSE(log.start(clock_, QString()));
  EXPECT_FALSE(log.isFileOn());
  EXPECT_TRUE(log.files().isEmpty());
}

TEST_F(LogTest, ShutdownWritesTheLastLine) {
  {
    DiagnosticLog log(quiet());
    ASSERT_TRUE(log.start(clock_, folder()));
    log.append(LogLevel::kInfo, QStringLiteral("last words"));
    // The clock is never advanced and the line is only info, so it is shutdown() that has to write
    // it.
    log.shutdown();
    log.append(LogLevel::kInfo, QStringLiteral("after the end"));
  }
  const QString text = readFile(file("app.log"));
  EXPECT_TRUE(text.endsWith(QStringLiteral(" last words\n")));
  EXPECT_FALSE(text.contains(QStringLiteral("after the end")));
}

TEST_F(LogTest, ManyThreadsRotateMaskAndKeepTheLineForm) {
  DiagnosticLog log(quiet());
  ASSERT_TRUE(log.start(clock_, folder()));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The sixty é take two bytes each, 120 per line. Over 20'000 lines they alone make
        // 2'400'000 bytes, more than one file may hold, so rotation happens while the threads are
        // still logging.
        log.append(LogLevel::kInfo,
                   QStringLiteral("thread %1 line %2 password=hunter2 mail jdoe@example.com from 10.1.2.3 "
                                  "Подключение к серверу 東京 ✓ ok %3")
                       .arg(t)
                       .arg(i)
                       .arg(QString(60, QChar(0x00E9))));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Appended after the joins, so it must be the very last line in the files.
  log.append(LogLevel::kInfo, QStringLiteral("the end"));
  log.shutdown();

  int count = 0;
  for (const char* name : {"app.2.log", "app.1.log", "app.log"}) {
    const QString path = file(name);
    ASSERT_TRUE(QFile::exists(path)) << name;
    EXPECT_LE(sizeOf(path), 2 * 1024 * 1024) << name;
    const QString text = readFile(path);
    EXPECT_FALSE(text.contains(QStringLiteral("hunter2")));
    EXPECT_FALSE(text.contains(QStringLiteral("jdoe")));
    EXPECT_FALSE(text.contains(QStringLiteral("10.1.2.3")));
    for (const auto& line : text.split(u'\n', Qt::SkipEmptyParts)) {
      if (line.startsWith(QStringLiteral("====="))) continue;
      EXPECT_TRUE(kLineForm.match(line).hasMatch()) << line.toStdString();
      ++count;
    }
  }
  EXPECT_TRUE(readFile(file("app.log")).endsWith(QStringLiteral(" the end\n")));
  // Only a lower bound, as rotation may delete the oldest lines.
  EXPECT_GT(count, 5000);
}

TEST_F(LogTest, ErrorHandlersTakeQtMessagesAndUncaughtErrors) {
  // Declared outside the block because the callback refers to it and must not outlive it.
  QStringList passed_on;
  {
    DiagnosticLog log(quiet());
    ASSERT_TRUE(log.start(clock_, folder()));
    log.installErrorHandlers([&](const QString& source, const QString& type, const QString& text) {
      passed_on << source + u'|' + type + u'|' + text;
    });
    qWarning("careful: password=hunter2");
    qCritical("broken");
    spawnDetached(QStringLiteral("sync"), []() -> Task<> {
      throw std::out_of_range("no such row");
      // Makes the lambda a coroutine. Without it the exception would leave the call itself, before
      // spawnDetached() had a task to watch.
      co_return;
    }());
    log.shutdown();
  }
  qWarning("after the log is gone");  // back to Qt's own handler
  const QStringList got = lines(file("app.log"));
  ASSERT_EQ(got.size(), 4);
  // Split at spaces, field 0 is the timestamp, 1 the level and 2 the session id.
  EXPECT_TRUE(got[1].endsWith(QStringLiteral(" W ") + got[1].section(u' ', 2, 2) +
                              QStringLiteral(" Qt: careful: password=<redacted>")))
      << got[1].toStdString();
  EXPECT_TRUE(got[2].contains(QStringLiteral(" E ")) && got[2].endsWith(QStringLiteral("Qt: broken")));
  EXPECT_TRUE(got[3].endsWith(QStringLiteral("Uncaught: std::out_of_range: sync: no such row")))
      << got[3].toStdString();
  // The Qt messages are logged but not passed on. The callback gets the bare error text, while the
  // log line also names the task, "sync".
  EXPECT_EQ(passed_on, QStringList{QStringLiteral("uncaught|std::out_of_range|no such row")});
}

TEST(TerminateTest, TerminateIsLoggedBeforeTheAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again; it finds the folder through the environment.
  if (qEnvironmentVariableIsEmpty("ORV_TERMINATE_TEST_DIR")) {
    // Static, so that the folder still exists when the parent reads the log after the child has
    // died.
    static QTemporaryDir dir;
    qputenv("ORV_TERMINATE_TEST_DIR", dir.path().toUtf8());
  }
  const QString folder = qEnvironmentVariable("ORV_TERMINATE_TEST_DIR");
  EXPECT_DEATH(
      {
        static FakeClock clock;
        static DiagnosticLog log;
        log.start(clock, folder);
        log.installErrorHandlers({});
        try {
          throw std::logic_error("invariant broken");
        } catch (...) {
          // Called inside the handler, where the exception is still current; that is how its type
          // and text can be logged.
          std::terminate();
        }
      },
      "");
  EXPECT_TRUE(readFile(folder + QStringLiteral("/app.log"))
                  .contains(QStringLiteral("Uncaught: std::logic_error: invariant broken")));
}

// The exit code is the check: a writer that crashed while static objects are being destroyed would
// end the child with a signal instead of 0.
TEST(ExitTest, LinesPendingAtExitAreMaskedWithRulesStillAlive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process whose first log line comes from the process-wide log and
  // which exits with thousands of lines still queued for the writer.
  EXPECT_EXIT(
      {
        for (int i = 0; i < 20000; ++i) appLog(QStringLiteral("line %1 password=hunter2").arg(i));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UncaughtTest, ADetachedTaskThatThrowsLeavesOneErrorLine) {
  QTemporaryDir dir;
  // Static because the process-wide log lives on after this case, and its clock must outlive it.
  static QtClock clock;
  auto& log = DiagnosticLog::instance();
  // Only the first start() counts, so no earlier code in the same process may have started this
  // log.
  ASSERT_TRUE(log.start(clock, dir.path()));
  spawnDetached(QStringLiteral("refresh"), []() -> Task<> {
    throw std::runtime_error("no catalogue at 10.9.8.7");
    co_return;
  }());
  spawnDetached(QStringLiteral("fine"), []() -> Task<> { co_return; }());
  ASSERT_TRUE(log.flushSync());
  const QStringList got = lines(dir.path() + QStringLiteral("/app.log"));
  // The banner and one error: the task that ends normally adds no line.
  ASSERT_EQ(got.size(), 2);
  EXPECT_TRUE(got[1].contains(QStringLiteral(" E ")));
  EXPECT_TRUE(got[1].endsWith(QStringLiteral("Uncaught: std::runtime_error: refresh: no catalogue at <ip>")))
      << got[1].toStdString();
  // Stops file writing before the temporary folder is removed.
  log.shutdown();
}

}  // namespace
}  // namespace orv::ui
