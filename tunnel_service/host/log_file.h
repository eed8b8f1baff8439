// The service log: one append-only text file in the root folder, rotated to a
// single older generation once it passes 4 MiB. Every component logs into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/fd.h"
#include "base/result.h"
#include "logx/logx.h"

namespace orv::host {

inline constexpr int64_t kLogRotateBytes = 4'194'304;

class FileLog {
 public:
  // Opens (creating with mode 0644) `path` for appending; `clock` stamps the lines.
  static base::Result<std::unique_ptr<FileLog>> openLog(std::filesystem::path path, base::Clock& clock);

  // One line "<time> PVQ -> vpn2[svc] <level> <text>\n", in one write.
  void line(logx::Level level, std::string_view text);
  // Up to the last `n` bytes across the older and the current generation.
  std::string tail(int64_t n);
  // Later lines are dropped.
  void close();

  // The root logger of the service, writing through line().
  logx::Logger logger();
  // A logger that writes even after close(), for the exit watchdog's line,
  // which may come after the host closed the log in a stop that then hung.
  logx::Logger closingLogger();

  const std::filesystem::path& path() const { return path_; }

 private:
  FileLog(std::filesystem::path path, base::Clock& clock) : path_(std::move(path)), clock_(clock) {}
  base::Status open();  // under mu_
  void write(logx::Level level, std::string_view text, bool after_close);
  std::filesystem::path olderPath() const;

  std::mutex mu_;
  std::filesystem::path path_;
  base::Clock& clock_;
  base::UniqueFd file_;
  bool closed_ = false;
  int64_t size_ = 0;
};

// "2026-12-15T18:32:50.123Z": UTC, milliseconds truncated.
std::string logStamp(base::WallTime t);

// Outside input placed inside a log line: quoted with escapes, so that a
// client cannot start a line of its own.
std::string outsideText(std::string_view s);

}  // namespace orv::host
