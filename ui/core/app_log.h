#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/core/clock.h"

namespace orv::ui {

enum class LogLevel { kDebug, kInfo, kWarning, kError };
// "D", "I", "W", "E": the letter a log line prints.
char logLevelLabel(LogLevel level);

struct LogExtras {
  std::optional<QString> error{};
  std::optional<QString> stack_trace{};
  // Warning when an error is given, else info.
  std::optional<LogLevel> level{};
};

// The UI's one logging call: masks the text, prints it and stores it in the
// diagnostic log. Safe from any thread; never blocks on the disk, never fails.
void appLog(const QString& message, const LogExtras& extras = {});
void appLog(const QString& message, LogLevel level);

// The parts of a log line, kept apart so their forms can be checked.
// "2026-12-17T06:10:24.012" in local time.
std::string formatLogTimestamp(const std::tm& local, int millis);
// "+02:00", "-05:30", "+00:00".
std::string formatZoneOffset(long offset_seconds);
// Timestamp, label, session id and text; continuation lines indented by four.
std::string formatLogLine(const std::string& timestamp, LogLevel level, const std::string& session_id,
                          const QString& text);

// The process's diagnostic log: lines are masked and written to rotating
// files (app.log, app.1.log, app.2.log) in the logs folder by a writer thread
// of its own, so callers never wait on the disk. Lines logged before start()
// are held (up to a limit) and written after the session banner.
class DiagnosticLog {
 public:
  struct Options {
    uint64_t max_bytes = 2 * 1024 * 1024;
    std::chrono::milliseconds flush_delay{800};
    size_t buffer_limit = 32768;
    size_t pending_limit = 2000;
    bool console = true;
  };

  DiagnosticLog();
  explicit DiagnosticLog(Options options);
  ~DiagnosticLog();
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  // The one the whole process logs to, made on first use.
  static DiagnosticLog& instance();

  const std::string& sessionId() const { return session_id_; }

  // Starts file logging into `folder` (made on the first write, mode 0700),
  // with `clock` driving the delayed flush; the clock must outlive the log.
  // Only the first call counts. False when no folder could be named; the
  // console then says why.
  bool start(Clock& clock, const QString& folder);
  // The same into the logs folder under the application's data folder, on a
  // clock of the log's own (made here, so call it on the GUI thread); also
  // flushes when the application quits.
  bool start();
  bool isFileOn() const;

  // What appLog does on this log: the message with the error and the stack
  // appended, at the given level, else warning with an error, else info.
  void log(const QString& message, const LogExtras& extras = {});
  // Masks and stores one line at the time of the call.
  void append(LogLevel level, const QString& text, bool urgent = false, bool console = true);
  // An error caught by a hook: "source: type: text" and the stack, written at once.
  void recordError(const QString& source, const QString& type, const QString& text, const QString& stack_trace,
                   bool to_console);

  // Where errors that no code caught are passed on after they are logged
  // (analytics and the crash reporter): the source tag, the error's type
  // name and its text.
  using ErrorCallback = std::function<void(const QString& source, const QString& type, const QString& text)>;
  // Makes this log the one that receives errors no code caught: Qt's
  // warnings and criticals ("Qt: ..."; a fatal one is written before the
  // program ends), exceptions escaping detached tasks ("Uncaught", then the
  // callback with "uncaught"), and std::terminate (written, then abort).
  void installErrorHandlers(ErrorCallback callback);

  // Asks for the buffer to be written now, without waiting.
  void flush();
  // Waits until every line appended so far is written, at most `bound`.
  bool flushSync(std::chrono::milliseconds bound = std::chrono::seconds(2));
  // The log files that exist, oldest first, once the buffer is written.
  QStringList files(std::chrono::milliseconds bound = std::chrono::seconds(2));
  // Writes what is left and stops the writer; later lines reach the console only.
  void shutdown(std::chrono::milliseconds bound = std::chrono::seconds(2));

  // For tests: waits until the writer has taken in every line appended so far
  // (written or buffered, with its flush timer set).
  void settle();
  // For tests: the number of writes to the file so far.
  uint64_t writeCount() const;

 private:
  struct Entry {
    enum class Kind { kLine, kStart } kind = Kind::kLine;
    LogLevel level = LogLevel::kInfo;
    WallTime time;
    QString text;
    bool urgent = false;
    bool console = false;
  };

  friend void reportUncaught(const QString& source, std::exception_ptr error);
  friend void reportFrameworkError(const QString& where, std::exception_ptr error);
  // Hands an error already written to the error callback, when there is one.
  void passOn(const QString& tag, const QString& type, const QString& text);
  void push(Entry entry);
  void run();
  void take(Entry& entry, std::string& console, bool& write_now);
  void writeChunk(const std::string& text);
  bool rotate();
  std::string filePath(int generation) const;
  std::string timestamp(WallTime time, std::string* zone = nullptr);

  const Options options_;
  const std::string session_id_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Entry> queue_;
  uint64_t appended_ = 0;
  uint64_t taken_ = 0;
  uint64_t written_ = 0;
  uint64_t flush_wanted_ = 0;
  uint64_t writes_ = 0;
  bool busy_ = false;
  bool timer_fired_ = false;
  bool stop_ = false;
  bool stopped_ = false;
  bool started_ = false;
  Clock* clock_ = nullptr;
  std::string folder_;
  ErrorCallback error_callback_;
  std::unique_ptr<Clock> own_clock_;

  // The writer thread's own.
  bool file_on_ = false;
  std::vector<std::string> pending_;
  std::string buffer_;
  std::optional<uint64_t> size_;
  std::unique_ptr<Clock::Timer> timer_;
  std::time_t cached_second_ = -1;
  std::string cached_stamp_;
  std::tm cached_tm_{};

  std::thread thread_;
};

// An exception that an event handler let escape, caught where the toolkit
// delivers events (`where`: the event and its receiver): written at once as
// "Widgets: <type>: <where>: <text>", then passed to the error callback with
// "widgets", the toolkit's tag, which reports it as non-fatal.
void reportFrameworkError(const QString& where, std::exception_ptr error);

// Pieces of log lines: a flag as "true" or "false", and UTF-8 text.
inline QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
inline QString fromStd(const std::string& text) { return QString::fromStdString(text); }

}  // namespace orv::ui
