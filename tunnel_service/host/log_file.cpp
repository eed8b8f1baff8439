#include "host/log_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/text.h"

namespace orv::host {

std::string logStamp(base::WallTime t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Floor, so a time before 1970 still truncates towards the earlier second.
  int64_t secs = ms / 1000;
  int64_t milli = ms % 1000;
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

std::string outsideText(std::string_view s) { return base::quote(s); }

base::Result<std::unique_ptr<FileLog>> FileLog::openLog(std::filesystem::path path, base::Clock& clock) {
  std::unique_ptr<FileLog> log(new FileLog(std::move(path), clock));
  std::lock_guard lock(log->mu_);
  if (base::Status s = log->open(); !s.ok()) return s.error();
  return log;
}

base::Status FileLog::open() {
  // O_NOFOLLOW: the folder is readable by users, and a planted link must not
  // make the service append to another file. O_NONBLOCK: a FIFO in its place
  // must not hold the start for good.
  base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd.valid()) {
    if (errno == ENXIO) return base::errorf("open {}: not a regular file", path_.string());
    return base::osError("open", path_, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return base::errorf("open {}: not a regular file", path_.string());
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // A file that someone else can write holds lines the service did not
    // write: it goes to the older generation, and a new file of ours begins.
    fd.reset();
    ::unlink(olderPath().c_str());
    ::rename(path_.c_str(), olderPath().c_str());
    fd.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return base::osError("open", path_, errno);
    st = {};
    ::fstat(fd.get(), &st);
  }
  size_ = st.st_size;
  file_ = std::move(fd);
  return {};
}

std::filesystem::path FileLog::olderPath() const {
  std::filesystem::path p = path_;
  p += ".1";
  return p;
}

void FileLog::line(logx::Level level, std::string_view text) { write(level, text, false); }

void FileLog::write(logx::Level level, std::string_view text, bool after_close) {
  std::lock_guard lock(mu_);
  if (closed_ && !after_close) return;
  if (size_ > kLogRotateBytes || !file_.valid()) {
    // A rotation whose reopen failed leaves no file; the next line tries the
    // reopen again without rotating a second time, so ".1" survives.
    if (file_.valid()) {
      file_.reset();
      ::unlink(olderPath().c_str());
      ::rename(path_.c_str(), olderPath().c_str());
    }
    if (!open().ok()) return;
  }
  const std::string out = fmt::format("{} PVQ -> vpn2[svc] {} {}\n", logStamp(clock_.now()), logx::string(level), text);
  const ssize_t n = ::write(file_.get(), out.data(), out.size());
  if (n > 0) size_ += n;
}

namespace {

// The last `n` bytes of the file at `path`; nothing when it cannot be read.
std::string readEnd(const std::filesystem::path& path, int64_t n) {
  if (n <= 0) return {};
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const int64_t start = st.st_size > n ? st.st_size - n : 0;
  std::string out(static_cast<size_t>(st.st_size - start), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd.get(), out.data() + got, out.size() - got, start + static_cast<int64_t>(got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string FileLog::tail(int64_t n) {
  std::lock_guard lock(mu_);
  std::string current = readEnd(path_, n);
  const int64_t rest = n - static_cast<int64_t>(current.size());
  if (rest <= 0) return current;
  std::string older = readEnd(olderPath(), rest);
  if (older.empty()) return current;
  return older + current;
}

void FileLog::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  file_.reset();
}

logx::Logger FileLog::logger() {
  return logx::Logger([this](logx::Level level, std::string_view text) { line(level, text); });
}

logx::Logger FileLog::closingLogger() {
  return logx::Logger([this](logx::Level level, std::string_view text) { write(level, text, true); });
}

}  // namespace orv::host
