#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include "ui/core/app_log.h"
#include "ui/core/clock.h"

namespace orv::ui::test_support {

// The lines the process's log took in since the mark, read back from its file.
class LogTail {
 public:
  LogTail() {
    static QtClock clock;
    static QTemporaryDir dir;
    DiagnosticLog::instance().start(clock, dir.path());
    folder_ = dir.path();
    offset_ = text().size();
  }
  QStringList lines() const {
    QStringList out;
    for (const QString& line : text().mid(offset_).split(u'\n', Qt::SkipEmptyParts)) {
      // "<time> <level> <session> <text>": keep the text.
      out.append(line.section(u' ', 3));
    }
    return out;
  }
  QStringList matching(const QString& part) const { return lines().filter(part); }

 private:
  QString text() const {
    DiagnosticLog::instance().flushSync();
    QFile f(folder_ + QStringLiteral("/app.log"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
  }
  QString folder_;
  qsizetype offset_ = 0;
};

// Stops the process's log writer before the program's statics go: it would
// otherwise still be masking the last lines while the masker's patterns are freed.
class LogShutdown : public ::testing::Environment {
 public:
  void TearDown() override { DiagnosticLog::instance().shutdown(); }
};
inline const bool kLogShutdownAdded = (::testing::AddGlobalTestEnvironment(new LogShutdown), true);

}  // namespace orv::ui::test_support
