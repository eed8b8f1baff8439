// The service's levelled logger: a callable that takes a level and a finished
// text. An empty Logger discards everything and formats nothing.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orv::logx {

enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "debug", "info", "warn", "error"; "?" for any other value.
std::string_view string(Level level);

// The text itself when at most 10 bytes long, else its first 10 bytes and "…".
std::string shortName(std::string_view text);

class Logger {
 public:
  using Sink = std::function<void(Level, std::string_view)>;

  Logger() = default;  // discards
  explicit Logger(Sink sink);

  bool empty() const { return sink_ == nullptr; }
  explicit operator bool() const { return !empty(); }

  // Calls the sink with a text that is already formatted.
  void operator()(Level level, std::string_view text) const;

  template <class... Args>
  void debugf(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void infof(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warnf(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::kWarn, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void errorf(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::kError, f, std::forward<Args>(args)...);
  }

  template <class... Args>
  void emit(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (empty()) return;
    (*sink_)(level, fmt::format(f, std::forward<Args>(args)...));
  }

  // A sub-logger that writes "prefix: text" through this one.
  Logger with(std::string_view prefix) const;

 private:
  // Shared so copies of a Logger call the same sink.
  std::shared_ptr<const Sink> sink_;
};

}  // namespace orv::logx
