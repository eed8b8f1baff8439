// CPU time of each thread of this process, for the benchmarks under a display.
#pragma once

#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <vector>

namespace orv::bench {

struct ThreadTime {
  QString tid;
  QByteArray name;  // as in /proc/self/task/TID/comm
  double seconds = 0;
};

// Every thread's user and system CPU seconds so far, from /proc; a thread that
// ends while it is read is left out.
inline std::vector<ThreadTime> threadTimes() {
  std::vector<ThreadTime> threads;
  const double tick = double(sysconf(_SC_CLK_TCK));
  for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly)) continue;
    const QString line = QString::fromLatin1(stat.readAll());
    // Fields after the name in parentheses; utime and stime are the 14th and 15th.
    const QStringList f = line.mid(line.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
    if (f.size() < 13) continue;
    threads.push_back({tid, comm.readAll().trimmed(), (f[11].toDouble() + f[12].toDouble()) / tick});
  }
  return threads;
}

}  // namespace orv::bench
