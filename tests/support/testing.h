// Shared by the tests: a scratch folder, whole-file helpers, bytes from hex or a list, a bound for steps
// that might wait on a FIFO, a logger that keeps what it is given, a wait for
// a condition, and counts of this process's descriptors and threads for leak
// checks.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "logx/logx.h"

namespace orv::testkit {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken the folder's write bit away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeAll(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

inline unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs `step` and tells whether it returned within `limit`. A step that opens
// one of `fifos` and waits for the other end would hang the test forever; past
// the limit the FIFOs are opened from the other end, again and again until the
// step returns: a reader gets an empty file, a writer a pipe that takes its
// bytes, and the test fails instead.
inline bool finishesWithin(std::chrono::milliseconds limit, const std::vector<std::filesystem::path>& fifos,
                           const std::function<void()>& step) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, late = false;
  std::thread guard([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, limit, [&] { return done; })) return;
    late = true;
    std::vector<int> readers;  // kept open so that a writer's bytes have somewhere to go
    do {
      for (const auto& p : fifos) {
        if (int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) readers.push_back(fd);
        if (int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
      }
    } while (!cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; }));
    for (int fd : readers) ::close(fd);
  });
  step();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  guard.join();
  return !late;
}

class LogCapture {
 public:
  logx::Logger logger() {
    return logx::Logger([this](logx::Level level, std::string_view text) {
      std::lock_guard lock(mu_);
      entries_.emplace_back(level, std::string(text));
    });
  }
  std::vector<std::string> texts(logx::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, t] : entries_) {
      if (l == level) out.push_back(t);
    }
    return out;
  }
  std::vector<std::string> warnings() const { return texts(logx::Level::kWarn); }
  std::vector<std::string> infos() const { return texts(logx::Level::kInfo); }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  // Every line so far as "<level> <text>", oldest first.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return linesLocked();
  }
  // The same, and forgets them.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = linesLocked();
    entries_.clear();
    return out;
  }

 private:
  std::vector<std::string> linesLocked() const {
    std::vector<std::string> out;
    for (const auto& [l, t] : entries_) out.push_back(std::string(logx::string(l)) + " " + t);
    return out;
  }

  mutable std::mutex mu_;
  std::vector<std::pair<logx::Level, std::string>> entries_;
};

// Polls `pred` in real time, only as a guard against a hang: false when it
// still did not hold after `limit`.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Open descriptors and threads of this process, to compare before and after.
inline size_t openFdCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
inline size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// "0a1b" -> {0x0a, 0x1b}: test vectors as their documents print them.
inline std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Raw bytes as a string, for wire forms written out byte by byte.
inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

inline std::string repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

}  // namespace orv::testkit
