/*
 * Keeps JSON records as lines in one file so they survive until a consumer has dealt with them. An
 * append encodes a record, adds it to the end and, once the file passes a line or byte trigger,
 * rewrites it with only the newest lines. Consumers call take, which hands out the oldest lines
 * but leaves them on disk, and then remove with the lines they are done with. One mutex covers
 * file access, and a cached identity, size and line count spares an append from rescanning a file
 * that still matches.
 */
#include "telemetry/buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <string_view>
#include <unordered_set>

#include "base/fd.h"
#include "base/files.h"

namespace orv::telemetry {
namespace {

// Go's encoder refuses NaN and infinities instead of writing null.
std::optional<std::string> unsupported(const base::json::Ordered& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return "json: unsupported value: NaN";
    if (std::isinf(d)) return d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
    return std::nullopt;
  }
  // Descends depth first and stops at the first bad number, so one nested NaN rejects the whole
  // record.
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (auto e = unsupported(item)) return e;
    }
  }
  return std::nullopt;
}

base::Status writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::osError("write", path, errno);
    }
    // A write may accept only part of the data, so the loop carries on with the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::string> preadAll(int fd, uint64_t offset, uint64_t size, const std::filesystem::path& path) {
  std::string out(size, '\0');
  uint64_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::osError("read", path, errno);
    }
    if (n == 0) break;  // shrank under us
    got += static_cast<uint64_t>(n);
  }
  // Trims the zero fill left by an early end of file; callers detect a short read by comparing
  // sizes.
  out.resize(got);
  return out;
}

struct Scan {
  // Counts line feeds, not lines of text: "a\nb" gives 1 with ends_lf false.
  size_t lines = 0;
  // Stays true for an empty file, so the first append adds no leading line feed.
  bool ends_lf = true;
};

// Counts line feeds without holding the whole file.
base::Result<Scan> scan(int fd, uint64_t size, const std::filesystem::path& path) {
  Scan s;
  constexpr uint64_t kChunk = 64 * 1024;
  for (uint64_t off = 0; off < size; off += kChunk) {
    auto part = preadAll(fd, off, std::min(kChunk, size - off), path);
    if (!part) return part.error();
    s.lines += static_cast<size_t>(std::count(part->begin(), part->end(), '\n'));
    if (!part->empty()) s.ends_lf = part->back() == '\n';
    if (part->size() < std::min(kChunk, size - off)) break;
  }
  return s;
}

std::string dropText(size_t count, size_t drop) {
  return fmt::format("buffer holds {} lines \u2192 dropping the oldest {}", count, drop);
}

}  // namespace

Buffer::Buffer(const std::filesystem::path& state_dir, const logx::Logger& log)
    : dir_(state_dir), path_(state_dir / kBufferFile), log_(log.with("telemetry")) {}

void Buffer::append(const base::json::Ordered& record) {
  std::string line;
  if (auto e = unsupported(record)) {
    log_.warnf("line not encodable: {}", *e);
    return;
  }
  try {
    line = base::json::dump(record);
  } catch (const std::exception& e) {
    log_.warnf("line not encodable: {}", e.what());
    return;
  }
  if (line.size() > kMaxLineBytes) {
    log_.warnf("line too large, dropped: {} bytes", line.size());
    return;
  }

  std::string warning;
  {
    std::lock_guard lock(mu_);
    warning = appendLocked(line);
  }
  // Logged outside the lock: the sink is someone else's code.
  if (!warning.empty()) log_(logx::Level::kWarn, warning);
}

// Expects mu_ to be held. Returns the warning to log, or an empty string if there is nothing to
// report.
std::string Buffer::appendLocked(const std::string& line) {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) {
    if (base::Status s = base::ensureDir(dir_, 0700); !s.ok()) return fmt::format("buffer directory: {}", s.error());
  }
  // Needs read access too, because scan reads through the same descriptor.
  auto opened = base::openForWrite(path_, O_RDWR | O_APPEND, 0600);
  if (!opened.ok()) return fmt::format("buffer not writable, line dropped: {}", opened.error());
  base::UniqueFd fd = std::move(opened->fd);
  st = opened->st;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::optional<Scan> before;
  // The cache holds only while device, inode and size all match; a replaced or resized file is
  // scanned again.
  if (seen_ && seen_->dev == st.st_dev && seen_->ino == st.st_ino && seen_->size == size) {
    before = Scan{seen_->lines, seen_->ends_lf};
  } else if (auto s = scan(fd.get(), size, path_)) {
    before = *s;
  }

  // A line cut short by a crash would otherwise swallow this one.
  std::string data;
  if (before && !before->ends_lf) data.push_back('\n');
  data += line;
  data.push_back('\n');
  if (base::Status s = writeAll(fd.get(), data, path_); !s.ok()) {
    // Part of the line may have reached the file, so the cached count and ending can no longer be
    // relied on.
    seen_.reset();
    return fmt::format("buffer not writable, line dropped: {}", s.error());
  }
  fd.reset();
  // The scan failed but the line is written; without a count there is no trim, and the next append
  // scans afresh.
  if (!before) {
    seen_.reset();
    return {};
  }
  // With "a\nb" on disk, one line feed is counted; appending c writes "\nc\n", which adds two and
  // makes three. A file already ending in a line feed gains just one.
  seen_ = Seen{st.st_dev, st.st_ino, size + data.size(), before->lines + (before->ends_lf ? 1 : 2), true};
  if (seen_->lines > kTrimAtLines || seen_->size > kTrimAtBytes) return trimForAppend();
  return {};
}

std::string Buffer::trimForAppend() {
  auto read = readLines();
  if (!read) return {};
  std::vector<std::string>& lines = *read;
  size_t keep = 0;
  uint64_t bytes = 0;
  // Walks back from the newest line, counting one extra byte each for the line feed. With sizes
  // 10, 20, 30 and a byte limit of 60, it takes 31, then 52, and stops before 63, so the oldest
  // line goes.
  while (keep < lines.size() && keep < kMaxLines) {
    const uint64_t next = lines[lines.size() - 1 - keep].size() + 1;
    if (bytes + next > kTrimToBytes) break;
    bytes += next;
    ++keep;
  }
  const size_t drop = lines.size() - keep;
  std::string warning;
  if (drop > 0) {
    warning = dropText(lines.size(), drop);
    lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(drop));
  }
  // Also clears invalid lines, which count towards the trigger.
  (void)rewrite(lines);
  return warning;
}

std::vector<std::string> Buffer::take(size_t n) {
  std::vector<std::string> lines;
  std::string warning;
  {
    std::lock_guard lock(mu_);
    auto read = readLines();
    if (!read) return {};
    lines = std::move(*read);
    if (lines.size() > kMaxLines) {
      const size_t drop = lines.size() - kMaxLines;
      warning = dropText(lines.size(), drop);
      lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(drop));
      (void)rewrite(lines);
    }
  }
  if (!warning.empty()) log_(logx::Level::kWarn, warning);
  // Lines are in file order, so this keeps the oldest n.
  lines.resize(std::min(n, lines.size()));
  return lines;
}

// Matches by content, not position: every copy of a given line goes, while lines appended since
// take survive because the file is read again.
base::Status Buffer::remove(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  std::lock_guard lock(mu_);
  auto read = readLines();
  if (!read) return read.error();
  const std::unordered_set<std::string_view> gone(lines.begin(), lines.end());
  std::vector<std::string> kept;
  kept.reserve(read->size());
  for (std::string& l : *read) {
    if (!gone.contains(l)) kept.push_back(std::move(l));
  }
  return rewrite(kept);
}

// Counts only lines that parse as JSON, and reports 0 when the read fails.
size_t Buffer::len() {
  std::lock_guard lock(mu_);
  auto read = readLines();
  return read ? read->size() : 0;
}

// Returns the valid lines, oldest first, and refreshes seen_ on the way, so the caller must hold
// mu_. A missing file counts as empty, not as an error.
base::Result<std::vector<std::string>> Buffer::readLines() {
  auto opened = base::openForRead(path_);
  if (!opened.ok()) {
    if (base::isNotExist(opened.error())) {
      seen_.reset();
      return std::vector<std::string>{};
    }
    return opened.error();
  }
  const base::UniqueFd& fd = opened->fd;
  const struct stat& st = opened->st;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t offset = size > kReadLimit ? size - kReadLimit : 0;
  auto data = preadAll(fd.get(), offset, size - offset, path_);
  if (!data) return data.error();
  std::string_view rest = *data;
  if (offset > 0) {
    // Starts inside a line: skip to the next whole one.
    const size_t lf = rest.find('\n');
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // Only the tail was read, so the line count of the whole file is unknown.
    seen_.reset();
  } else {
    seen_ = Seen{st.st_dev, st.st_ino, data->size(), static_cast<size_t>(std::count(data->begin(), data->end(), '\n')),
                 data->empty() || data->back() == '\n'};
  }

  std::vector<std::string> lines;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const std::string_view part = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // Blank or malformed lines are skipped here but stay on disk, and in the cached count, until a
    // rewrite.
    if (!part.empty() && base::json::Value::accept(part)) lines.emplace_back(part);
  }
  return lines;
}

// Replaces the whole file, so whatever the caller leaves out is gone. Each line gets a line feed,
// which is why lines.size() can serve as the cached count.
base::Status Buffer::rewrite(const std::vector<std::string>& lines) {
  std::string data;
  size_t total = 0;
  for (const std::string& l : lines) total += l.size() + 1;
  data.reserve(total);
  for (const std::string& l : lines) {
    data += l;
    data.push_back('\n');
  }
  if (base::Status s = base::writeFileAtomic(path_, data, 0600); !s.ok()) return s;
  // The replacement may have a new inode, so the identity is read again from the path.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    seen_ = Seen{st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size), lines.size(), true};
  } else {
    seen_.reset();
  }
  return {};
}

}  // namespace orv::telemetry
