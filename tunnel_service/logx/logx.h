// The service's levelled logger: a callable that takes a level and a finished
// text. An empty Logger discards everything and formats nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orv::logx {

enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "debug", "info", "warn", "error"; "?" for any other value.
std::string_view String(Level level);

// The text itself when at most 10 bytes long, else its first 10 bytes and "…".
std::string Short(std::string_view text);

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
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Debug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Info, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Warn, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Error, f, std::forward<Args>(args)...);
  }

  template <class... Args>
  void emit(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (empty()) return;
    (*sink_)(level, fmt::format(f, std::forward<Args>(args)...));
  }

  // A sub-logger that writes "prefix: text" through this one.
  Logger With(std::string_view prefix) const;

 private:
  // Shared so copies of a Logger call the same sink.
  std::shared_ptr<const Sink> sink_;
};

}  // namespace orv::logx
