// Shared by the tests: a scratch folder, whole-file helpers and a logger that
// keeps what it is given.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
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

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

inline unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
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
  std::vector<std::string> warnings() const { return texts(logx::Level::Warn); }
  std::vector<std::string> infos() const { return texts(logx::Level::Info); }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  // Every line so far as "<level> <text>", oldest first; forgets them.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, t] : entries_) out.push_back(std::string(logx::String(l)) + " " + t);
    entries_.clear();
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<logx::Level, std::string>> entries_;
};

}  // namespace orv::testkit
