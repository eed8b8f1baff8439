/*
 * Names the levels, shortens texts by byte count, and passes finished lines to a shared sink, with
 * sub-loggers chained through their parents.
 */
#include "logx/logx.h"

namespace orv::logx {

std::string_view string(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "?";
}

std::string shortName(std::string_view text) {
  if (text.size() <= 10) return std::string(text);
  return std::string(text.substr(0, 10)) + "\u2026";
}

Logger::Logger(Sink sink) {
  // An empty function leaves sink_ null, so the logger counts as empty and never calls it.
  if (sink) sink_ = std::make_shared<const Sink>(std::move(sink));
}

void Logger::operator()(Level level, std::string_view text) const {
  if (!empty()) (*sink_)(level, text);
}

Logger Logger::with(std::string_view prefix) const {
  if (empty()) return Logger();
  // Captures the parent by value, so a sub-logger outlives it.
  return Logger([parent = *this, lead = std::string(prefix) + ": "](Level level, std::string_view text) {
    parent(level, lead + std::string(text));
  });
}

}  // namespace orv::logx
