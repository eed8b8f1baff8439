/*
 * Queues log entries and lets one writer thread mask, format, buffer and write them to rotating
 * files. Callers end in push(), which adds to the queue under mu_; run() swaps the queue out,
 * passes each entry through take() and hands the buffer to writeChunk() with mu_ released. The
 * counters appended_, taken_ and written_ count entries, and flushSync(), settle() and shutdown()
 * wait by comparing them. Entries taken before the start entry are held in memory up to a limit
 * and follow the session header into the file. Once installed, the Qt message and terminate
 * handlers feed the same queue.
 */
#include "ui/core/app_log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <tuple>

#include "ui/core/async.h"
#include "ui/core/log_masker.h"

namespace orv::ui {
namespace {

// The current file and two older ones: app.log, app.1.log and app.2.log.
constexpr int kGenerations = 3;

// The log that receives the errors no code caught, once its handlers are in.
std::atomic<DiagnosticLog*> g_hooked{nullptr};

// The type name and text of an exception.
std::pair<QString, QString> describe(std::exception_ptr error) {
  // Rethrowing is how the type behind the pointer is reached. The pointer must not be null, which
  // is why onTerminate() tests it before calling.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    QString type = QString::fromUtf8(status == 0 && name ? name : typeid(e).name());
    std::free(name);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's buffer
    return {type, QString::fromUtf8(e.what())};
  } catch (...) {
    return {QStringLiteral("unknown"), QStringLiteral("unknown exception")};
  }
}

void onQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // Loaded once, so the null test and the calls below use the same pointer even if the log is
  // unhooked meanwhile.
  DiagnosticLog* log = g_hooked.load();
  if (!log) return;
  const QString text = QStringLiteral("Qt: ") + message;
  switch (type) {
    case QtDebugMsg:
      log->append(LogLevel::kDebug, text);
      break;
    case QtInfoMsg:
      log->append(LogLevel::kInfo, text);
      break;
    case QtWarningMsg:
      log->append(LogLevel::kWarning, text);
      break;
    case QtCriticalMsg:
      log->append(LogLevel::kError, text);
      break;
    case QtFatalMsg:
      // Qt ends the process after a fatal message's handler returns, so the entry is flushed here,
      // with a wait of at most one second.
      log->recordError(QStringLiteral("Qt"), QStringLiteral("fatal"), message, {}, true);
      log->flushSync(std::chrono::seconds(1));
      break;
  }
}

[[noreturn]] void onTerminate() {
  if (DiagnosticLog* log = g_hooked.load()) {
    QString type = QStringLiteral("terminate");
    QString text = QStringLiteral("terminate called without an active exception");
    // Without a current exception, as when std::terminate() is called directly, the default type
    // and text above stay.
    if (auto error = std::current_exception()) std::tie(type, text) = describe(error);
    log->recordError(QStringLiteral("Uncaught"), type, text, {}, true);
    log->flushSync(std::chrono::seconds(1));
  }
  std::abort();
}

std::string makeSessionId() {
  std::string id;
  for (int i = 0; i < 6; ++i) id += "0123456789abcdef"[QRandomGenerator::global()->bounded(16)];
  return id;
}

QString composeText(const QString& message, const LogExtras& extras) {
  QString text = message;
  if (extras.error) text += QStringLiteral("\n  error: ") + *extras.error;
  if (extras.stack_trace) text += QStringLiteral("\n  ") + *extras.stack_trace;
  return text;
}

void printConsole(const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string consoleLine(const QString& masked) { return "PVQ -> " + masked.toStdString() + "\n"; }

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  // write() may take just part of the text, so each pass goes on from what is done. An interrupted
  // call is retried; a result of 0 counts as failure, or the loop could spin forever.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

char logLevelLabel(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return 'D';
    case LogLevel::kInfo:
      return 'I';
    case LogLevel::kWarning:
      return 'W';
    case LogLevel::kError:
      return 'E';
  }
  return '?';
}

std::string formatLogTimestamp(const std::tm& local, int millis) {
  char out[48];
  std::snprintf(out, sizeof out, "%d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
  return out;
}

std::string formatZoneOffset(long offset_seconds) {
  // The sign is dropped before dividing so that it appears once: -12600 seconds gives 210 minutes
  // and "-03:30".
  const long minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  char out[48];
  std::snprintf(out, sizeof out, "%c%02ld:%02ld", offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

std::string formatLogLine(const std::string& timestamp, LogLevel level, const std::string& session_id,
                          const QString& text) {
  std::string line;
  const QByteArray utf8 = text.toUtf8();
  line.reserve(timestamp.size() + session_id.size() + static_cast<size_t>(utf8.size()) + 8);
  line += timestamp;
  line += ' ';
  line += logLevelLabel(level);
  line += ' ';
  line += session_id;
  line += ' ';
  // Text after a line break is indented by four blanks, which sets it apart from lines that begin
  // with a timestamp.
  for (const char c : utf8) {
    line += c;
    if (c == '\n') line += "    ";
  }
  return line;
}

void appLog(const QString& message, const LogExtras& extras) { DiagnosticLog::instance().log(message, extras); }

void appLog(const QString& message, LogLevel level) { DiagnosticLog::instance().append(level, message); }

void reportUncaught(const QString& source, std::exception_ptr error) {
  const auto [type, text] = describe(error);
  // The hooked log comes first because it holds the callback that passOn() calls; the process's
  // log stands in when none is hooked.
  DiagnosticLog* hooked = g_hooked.load();
  DiagnosticLog& log = hooked ? *hooked : DiagnosticLog::instance();
  log.recordError(QStringLiteral("Uncaught"), type, source + QStringLiteral(": ") + text, {}, true);
  log.passOn(QStringLiteral("uncaught"), type, text);
}

void reportFrameworkError(const QString& where, std::exception_ptr error) {
  const auto [type, text] = describe(error);
  DiagnosticLog* hooked = g_hooked.load();
  DiagnosticLog& log = hooked ? *hooked : DiagnosticLog::instance();
  log.recordError(QStringLiteral("Widgets"), type, where + QStringLiteral(": ") + text, {}, true);
  log.passOn(QStringLiteral("widgets"), type, text);
}

void DiagnosticLog::passOn(const QString& tag, const QString& type, const QString& text) {
  ErrorCallback callback;
  {
    std::lock_guard lock(mu_);
    callback = error_callback_;
  }
  // Called after mu_ is released, so a callback that logs something itself does not deadlock in
  // push().
  if (callback) callback(tag, type, text);
}

DiagnosticLog::DiagnosticLog() : DiagnosticLog(Options{}) {}

// The writer thread starts while members are still being initialized in declaration order, so
// whatever run() uses must be declared before thread_.
DiagnosticLog::DiagnosticLog(Options options)
    : options_(options), session_id_(makeSessionId()), thread_([this] { run(); }) {}

DiagnosticLog::~DiagnosticLog() {
  DiagnosticLog* self = this;
  // The handlers come out only if this log is still the hooked one; another log that hooked itself
  // later keeps its own.
  if (g_hooked.compare_exchange_strong(self, nullptr)) {
    qInstallMessageHandler(nullptr);
    std::set_terminate(nullptr);
  }
  shutdown();
  // The writer sets its flush timer on this clock, so the clock goes only after shutdown() has
  // joined the thread.
  own_clock_.reset();
}

void DiagnosticLog::installErrorHandlers(ErrorCallback callback) {
  {
    std::lock_guard lock(mu_);
    error_callback_ = std::move(callback);
  }
  // The callback is stored and the log published before the handlers go in, so a handler that
  // fires at once finds both.
  g_hooked.store(this);
  qInstallMessageHandler(onQtMessage);
  std::set_terminate(onTerminate);
}

DiagnosticLog& DiagnosticLog::instance() {
  // The masker's rules are built before the log so that they are destroyed
  // after it: at exit the writer still masks the lines it has pending.
  static const bool kRulesBuilt = LogMasker::mask(QString()).isEmpty();
  static DiagnosticLog log;
  (void)kRulesBuilt;
  return log;
}

bool DiagnosticLog::start(Clock& clock, const QString& folder) {
  std::unique_lock lock(mu_);
  // A second start changes neither clock nor folder and returns true; after shutdown a log that
  // was never started stays off.
  if (started_ || stopped_) return started_;
  if (folder.isEmpty()) {
    lock.unlock();
    printConsole("PVQ -> Diagnostics: log file unavailable: no application data folder\n");
    return false;
  }
  started_ = true;
  clock_ = &clock;
  folder_ = folder.toStdString();
  lock.unlock();
  Entry entry;
  entry.kind = Entry::Kind::kStart;
  entry.time = std::chrono::system_clock::now();
  // The start travels through the queue like any entry, so the writer alone switches the file on.
  // It reads folder_ without the lock, which works because folder_ is set before this entry is
  // queued.
  push(std::move(entry));
  return true;
}

bool DiagnosticLog::start() {
  {
    std::lock_guard lock(mu_);
    // own_clock_ marks an earlier call, even one that found no folder, so this overload makes a
    // single attempt.
    if (started_ || own_clock_) return started_;
    // Kept until the writer has stopped, unlike any clock of the application's.
    own_clock_ = std::make_unique<QtClock>();
  }
  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  const bool on = start(*own_clock_, data.isEmpty() ? QString() : data + QStringLiteral("/logs"));
  if (on && QCoreApplication::instance()) {
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, QCoreApplication::instance(),
                     [this] { flushSync(); });
  }
  return on;
}

bool DiagnosticLog::isFileOn() const {
  std::lock_guard lock(mu_);
  return started_;
}

void DiagnosticLog::log(const QString& message, const LogExtras& extras) {
  // An explicit level wins; otherwise an attached error raises the entry from info to warning.
  const LogLevel level = extras.level.value_or(extras.error ? LogLevel::kWarning : LogLevel::kInfo);
  append(level, composeText(message, extras));
}

void DiagnosticLog::append(LogLevel level, const QString& text, bool urgent, bool console) {
  Entry entry;
  entry.level = level;
  entry.time = std::chrono::system_clock::now();
  entry.text = text;
  entry.urgent = urgent;
  entry.console = console && options_.console;
  push(std::move(entry));
}

void DiagnosticLog::recordError(const QString& source, const QString& type, const QString& text,
                                const QString& stack_trace, bool to_console) {
  QString composed = source + QStringLiteral(": ") + type + QStringLiteral(": ") + text;
  if (!stack_trace.isEmpty()) composed += u'\n' + stack_trace;
  append(LogLevel::kError, composed, true, to_console);
}

void DiagnosticLog::push(Entry entry) {
  std::unique_lock lock(mu_);
  // No writer is left to take the entry, so it misses the file and at most reaches the console,
  // masked and printed on the caller's thread.
  if (stopped_) {
    lock.unlock();
    if (entry.console) printConsole(consoleLine(LogMasker::mask(entry.text)));
    return;
  }
  const bool was_empty = queue_.empty();
  queue_.push_back(std::move(entry));
  ++appended_;
  // A queue that already had entries has had its wake-up, and the writer takes the whole queue at
  // once, so one notification is enough.
  if (was_empty) wake_.notify_one();
}

void DiagnosticLog::flush() {
  std::lock_guard lock(mu_);
  // Does not wait: it lifts flush_wanted_ above written_ if anything is unwritten, and the
  // writer's wait condition tests just that.
  flush_wanted_ = appended_;
  wake_.notify_one();
}

bool DiagnosticLog::flushSync(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // The target is fixed at the call, so entries other threads add later do not prolong the wait.
  // With 10 appended and 7 written, it waits until written_ reaches 10, and returns false if the
  // bound passes first.
  const uint64_t target = appended_;
  flush_wanted_ = std::max(flush_wanted_, target);
  wake_.notify_one();
  return done_.wait_for(lock, bound, [&] { return written_ >= target || stopped_; });
}

QStringList DiagnosticLog::files(std::chrono::milliseconds bound) {
  if (!isFileOn()) return {};
  flushSync(bound);
  QStringList out;
  // Goes from app.2.log down to app.log, so the list runs from oldest to newest and leaves out
  // generations not on disk.
  for (int g = kGenerations - 1; g >= 0; --g) {
    const std::string path = filePath(g);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) out << QString::fromStdString(path);
  }
  return out;
}

void DiagnosticLog::shutdown(std::chrono::milliseconds bound) {
  {
    std::unique_lock lock(mu_);
    if (stopped_) return;
    stop_ = true;
    flush_wanted_ = appended_;
    wake_.notify_one();
    // The writer finishes its round and exits; the bound only matters when
    // the disk hangs, and then the thread is still joined below.
    done_.wait_for(lock, bound, [&] { return written_ >= appended_; });
  }
  // Joined with mu_ released, because the writer needs the lock to finish its last round.
  if (thread_.joinable()) thread_.join();
}

void DiagnosticLog::settle() {
  std::unique_lock lock(mu_);
  const uint64_t target = appended_;
  // Waits without a bound until the writer has taken these entries and is between rounds. It asks
  // for no write, so text may still sit in the buffer.
  done_.wait(lock, [&] { return (taken_ >= target && !busy_ && !timer_fired_) || stopped_; });
}

uint64_t DiagnosticLog::writeCount() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::string DiagnosticLog::filePath(int generation) const {
  return generation == 0 ? folder_ + "/app.log" : folder_ + "/app." + std::to_string(generation) + ".log";
}

std::string DiagnosticLog::timestamp(WallTime time, std::string* zone) {
  const auto since = time.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const int millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
  // The calendar conversion runs once for each new second; entries within the same second reuse
  // the cached stamp. take() calls this on the writer thread, so the cache needs no lock.
  if (seconds != cached_second_) {
    localtime_r(&seconds, &cached_tm_);
    cached_second_ = seconds;
    cached_stamp_ = formatLogTimestamp(cached_tm_, 0);
  }
  if (zone) *zone = formatZoneOffset(cached_tm_.tm_gmtoff);
  std::string stamp = cached_stamp_;
  // Overwrites the "000" at the end of the cached stamp: 47 ms gives the digits 0, 4 and 7.
  stamp[stamp.size() - 3] = static_cast<char>('0' + millis / 100);
  stamp[stamp.size() - 2] = static_cast<char>('0' + millis / 10 % 10);
  stamp[stamp.size() - 1] = static_cast<char>('0' + millis % 10);
  return stamp;
}

void DiagnosticLog::take(Entry& entry, std::string& console, bool& write_now) {
  if (entry.kind == Entry::Kind::kStart) {
    file_on_ = true;
    std::string zone;
    const std::string stamp = timestamp(entry.time, &zone);
    buffer_ += "===== Session " + session_id_ + " started " + stamp + zone + " =====\n";
    // These lines keep the times they were logged at, so they can be earlier than the header above
    // them.
    for (const auto& line : pending_) {
      buffer_ += line;
      buffer_ += '\n';
    }
    pending_.clear();
    pending_.shrink_to_fit();
    return;
  }
  // Masked once, before the text splits into its console and file forms.
  const QString masked = LogMasker::mask(entry.text);
  if (entry.console) console += consoleLine(masked);
  std::string line = formatLogLine(timestamp(entry.time), entry.level, session_id_, masked);
  if (file_on_) {
    buffer_ += line;
    buffer_ += '\n';
    // Errors and urgent entries are written in this round instead of waiting for the flush delay.
    if (entry.urgent || entry.level == LogLevel::kError) write_now = true;
  } else if (pending_.size() < options_.pending_limit) {
    // Once pending_limit lines are held, further ones are dropped, so the earliest lines are the
    // ones kept.
    pending_.push_back(std::move(line));
  }
}

void DiagnosticLog::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || timer_fired_ || flush_wanted_ > written_ || stop_; });
    std::vector<Entry> batch;
    batch.swap(queue_);
    bool write_now = std::exchange(timer_fired_, false);
    write_now = write_now || flush_wanted_ > written_ || stop_;
    // Stopping takes a round with nothing to process. If stop_ arrives with three entries queued,
    // this round writes them and the next one, finding an empty batch, may end the thread.
    const bool stopping = stop_ && batch.empty();
    // Copied under the lock, since start() may set clock_ while the round runs without it.
    Clock* clock = clock_;
    busy_ = true;
    lock.unlock();

    std::string console;
    uint64_t wrote = 0;
    for (auto& entry : batch) {
      take(entry, console, write_now);
      // A full buffer goes out at once, so no write is much larger than it.
      if (buffer_.size() >= options_.buffer_limit) {
        writeChunk(buffer_);
        buffer_.clear();
        ++wrote;
      }
    }
    printConsole(console);
    if (!buffer_.empty() && write_now) {
      timer_.reset();
      writeChunk(buffer_);
      buffer_.clear();
      ++wrote;
    } else if (!buffer_.empty() && !timer_ && clock) {
      // A running timer is left alone, so steady logging cannot keep pushing the write back. The
      // callback just sets a flag; the writing stays on this thread.
      timer_ = clock->after(options_.flush_delay, [this] {
        std::lock_guard guard(mu_);
        timer_fired_ = true;
        wake_.notify_one();
      });
    }
    if (buffer_.empty()) timer_.reset();

    lock.lock();
    busy_ = false;
    taken_ += batch.size();
    writes_ += wrote;
    // written_ moves only when nothing is left in the buffer. If taken_ goes from 10 to 14 and the
    // last entry is still buffered, written_ stays put even if a full buffer went out on the way.
    if (buffer_.empty()) written_ = taken_;
    // An entry pushed during the round keeps the loop going. As stopped_ is set under the same
    // lock, push() either gets its entry into a queue still served or sees stopped_.
    if (stopping && queue_.empty()) {
      stopped_ = true;
      done_.notify_all();
      break;
    }
    done_.notify_all();
  }
  lock.unlock();
  timer_.reset();
}

void DiagnosticLog::writeChunk(const std::string& text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder(folder_);
  // Tested for each chunk, so a folder removed while the program runs is made again. The mode is
  // set explicitly because creation alone would follow the umask.
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec || ::chmod(folder_.c_str(), 0700) != 0) {
      size_.reset();
      return;
    }
  }
  const std::string current = filePath(0);
  // An unset size_ means the length is unknown, at first use or after a failure, and is read from
  // disk; a file not there yet counts as 0.
  if (!size_) {
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      size_ = static_cast<uint64_t>(st.st_size);
    } else if (errno == ENOENT) {
      size_ = 0;
    } else {
      return;
    }
  }
  // Counted in bytes as written, so text beyond ASCII cannot push a file past
  // the limit; a still empty file is never rotated.
  if (*size_ > 0 && *size_ + text.size() > options_.max_bytes) {
    // With a limit of 1000 bytes, a file of 900 and a chunk of 200, 1100 is too much: the files
    // move up and the chunk opens a new app.log.
    if (!rotate()) {
      size_.reset();
      return;
    }
    size_ = 0;
  }
  // O_NOFOLLOW makes the open fail if app.log is a symbolic link, and O_APPEND puts each write at
  // the file's end.
  const int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    size_.reset();
    return;
  }
  // The mode given to open() applies just to a file it creates, so fchmod() also narrows one that
  // already existed.
  const bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text);
  ::close(fd);
  if (!ok) {
    // A failed write may have left part of the text, so the length is forgotten and read again for
    // the next chunk.
    size_.reset();
    return;
  }
  *size_ += text.size();
}

bool DiagnosticLog::rotate() {
  const std::string oldest = filePath(kGenerations - 1);
  if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) return false;
  // Works from old to new, app.1.log to app.2.log and then app.log to app.1.log, because the other
  // order would overwrite a file before it had moved. A missing generation is no failure, so the
  // first rotations work with gaps.
  for (int g = kGenerations - 2; g >= 0; --g) {
    const std::string from = filePath(g);
    if (::rename(from.c_str(), filePath(g + 1).c_str()) != 0 && errno != ENOENT) return false;
  }
  return true;
}

}  // namespace orv::ui
