// The telemetry file: JSON Lines in the engine's state folder, appended one
// line at a time and rewritten whole when lines are trimmed or removed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "logx/logx.h"

namespace orv::telemetry {

inline constexpr const char* kBufferFile = "telemetry.jsonl";
// take() keeps the newest kMaxLines.
inline constexpr size_t kMaxLines = 2000;
// append() bounds the file between takes (a device that never uploads would
// otherwise fill the disk): a longer line is dropped, and past either limit
// the file is cut to the newest kMaxLines lines and at most kTrimToBytes.
inline constexpr size_t kMaxLineBytes = 64 * 1024;
inline constexpr size_t kTrimAtLines = 2 * kMaxLines;
inline constexpr uint64_t kTrimAtBytes = 8u << 20;
inline constexpr uint64_t kTrimToBytes = 4u << 20;
// Only the tail of a larger file is read.
inline constexpr uint64_t kReadLimit = 16u << 20;

class Buffer {
 public:
  // The buffer on "telemetry.jsonl" in `state_dir`; logs under "telemetry".
  Buffer(const std::filesystem::path& state_dir, const logx::Logger& log);

  // Encodes the record as one line and appends it. Never fails to the caller:
  // a line that cannot be stored is dropped with a warning.
  void append(const base::json::Ordered& record);
  // Up to n of the oldest lines (raw bytes, no line feed), after cutting the
  // file to its newest kMaxLines lines.
  std::vector<std::string> take(size_t n);
  // Rewrites the file without every line byte-equal to one of `lines`.
  // The error says the lines are still in the file.
  base::Status remove(const std::vector<std::string>& lines);
  // The number of valid lines.
  size_t len();

  const std::filesystem::path& path() const { return path_; }

 private:
  // What the file held when this buffer last read or wrote it; lets append()
  // track the line count without reading the file each time.
  struct Seen {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t size = 0;
    size_t lines = 0;  // line feeds
    bool ends_lf = true;
  };

  base::Result<std::vector<std::string>> readLines();
  base::Status rewrite(const std::vector<std::string>& lines);
  // These return a warning to log once the lock is released.
  std::string appendLocked(const std::string& line);
  std::string trimForAppend();

  std::filesystem::path dir_;
  std::filesystem::path path_;
  logx::Logger log_;
  std::mutex mu_;
  std::optional<Seen> seen_;
};

}  // namespace orv::telemetry
