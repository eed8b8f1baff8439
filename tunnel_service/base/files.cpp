#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/text.h"

namespace orv::base {

namespace fs = std::filesystem;

namespace {

// The system's text with a lower-case first letter ("no such file or directory").
std::string lowerErrnoText(int code) {
  std::string text = errnoText(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

int retryOpen(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Makes a rename in `dir` durable.
Status syncDir(const fs::path& dir) {
  UniqueFd fd(retryOpen(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return osError("open", dir, errno);
  // Some file systems cannot sync a folder; there is nothing more to do then.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return osError("sync", dir, errno);
  return {};
}

// Creates `p` and its missing parents; the umask applies.
Status makeDirs(const fs::path& p, mode_t mode) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", p, ENOTDIR);
  }
  // ENOTDIR: some parent is not a folder; the walk up names which one.
  if (errno != ENOENT && errno != ENOTDIR) return osError("stat", p, errno);
  fs::path parent = p.parent_path();  // for "a/b/" this is "a/b", which is harmless
  if (!parent.empty() && parent != p) {
    if (Status s = makeDirs(parent, mode); !s.ok()) return s;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int code = errno;
    // Lost a race with another creator: fine when a folder now stands there.
    if (code == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", p, code);
  }
  return {};
}

int openDir(const fs::path& path) { return retryOpen(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Files and folders of the service belong to root, or to the user that runs
// it where that is not root (tests, development).
bool ownedByUs(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string ownersText() {
  const uid_t me = ::geteuid();
  return me == 0 ? std::string("not by root") : fmt::format("not by root or uid {}", me);
}

// What may be read or written in place: a regular file that only its owner,
// root or us, can change.
Status checkOurs(std::string_view op, const fs::path& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return osError(op, path, EISDIR);
  if (!S_ISREG(st.st_mode)) return errorf("{} {}: not a regular file", op, path.string());
  if (!ownedByUs(st.st_uid)) return errorf("{} {}: owned by uid {}, {}", op, path.string(), st.st_uid, ownersText());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return errorf("{} {}: writable by group or others (mode {:04o})", op, path.string(), st.st_mode & 07777);
  }
  return {};
}

}  // namespace

Error osError(std::string_view op, const fs::path& path, int code) {
  return Error::typed(fmt::format("{} {}: {}", op, path.string(), lowerErrnoText(code)), OsError{code});
}

bool isNotExist(const Error& e) {
  const OsError* os = e.as<OsError>();
  return os != nullptr && os->code == ENOENT;
}

Result<OpenFile> openForRead(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer forever.
  OpenFile f;
  f.fd.reset(retryOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!f.fd.valid()) return osError("open", path, errno);
  if (::fstat(f.fd.get(), &f.st) != 0) return osError("stat", path, errno);
  if (Status s = checkOurs("read", path, f.st); !s.ok()) return s.error();
  return f;
}

Result<std::string> readFile(const fs::path& path, size_t max_bytes) {
  auto f = openForRead(path);
  if (!f.ok()) return f.error();
  const int fd = f->fd.get();
  auto too_large = [&] { return errorf("read {}: file is larger than {} bytes", path.string(), max_bytes); };
  if (static_cast<uintmax_t>(f->st.st_size) > max_bytes) return too_large();

  std::string out;
  out.reserve(static_cast<size_t>(f->st.st_size));
  // Read one byte past the bound so a file that grew meanwhile is caught too.
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_bytes - out.size()) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<OpenFile> openForWrite(const fs::path& path, int flags, mode_t mode) {
  // No O_TRUNC: the file is checked before anything in it changes.
  OpenFile f;
  f.fd.reset(retryOpen(path.c_str(), flags | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
  if (!f.fd.valid()) return osError("open", path, errno);
  if (::fstat(f.fd.get(), &f.st) != 0) return osError("stat", path, errno);
  if (Status s = checkOurs("write", path, f.st); !s.ok()) return s.error();
  return f;
}

Status writeFileInPlace(const fs::path& path, std::string_view data, mode_t mode) {
  auto f = openForWrite(path, O_WRONLY, mode);
  if (!f.ok()) return f.error();
  const int fd = f->fd.get();
  if (::fchmod(fd, mode) != 0) return osError("chmod", path, errno);
  if (::ftruncate(fd, 0) != 0) return osError("truncate", path, errno);
  if (int code = writeAll(fd, data); code != 0) return osError("write", path, code);
  if (::close(f->fd.release()) != 0) return osError("close", path, errno);
  return {};
}

Status writeFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path tmp = path;
  tmp += ".tmp" + std::to_string(::getpid());

  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return e;
  };

  // A crash's leftover, or a link planted there: removed, never written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return osError("remove", tmp, errno);
  UniqueFd fd(retryOpen(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return osError("open", tmp, errno);  // nothing was created
  // The umask must neither widen nor narrow the requested mode.
  if (::fchmod(fd.get(), mode) != 0) return fail(osError("chmod", tmp, errno));
  if (int code = writeAll(fd.get(), data); code != 0) return fail(osError("write", tmp, code));
  if (::fsync(fd.get()) != 0) return fail(osError("sync", tmp, errno));
  if (::close(fd.release()) != 0) return fail(osError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(osError("rename " + tmp.string(), path, errno));

  fs::path dir = path.parent_path();
  return syncDir(dir.empty() ? fs::path(".") : dir);
}

Status ensureDir(const fs::path& path, mode_t mode) {
  if (Status s = makeDirs(path, mode); !s.ok()) return s;
  UniqueFd fd(openDir(path));
  if (!fd.valid()) {
    const int code = errno;
    struct stat st {};
    // What O_NOFOLLOW says for a link where no folder is asked for.
    if (code == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return osError("open", path, ELOOP);
    return osError("open", path, code);
  }
  // mkdir applied the umask, and an existing folder may have any mode.
  if (::fchmod(fd.get(), mode) != 0) return osError("chmod", path, errno);
  return {};
}

Status ensurePrivateDir(std::string_view what, const fs::path& path, mode_t mode) {
  const std::string name = fmt::format("{} {}", what, quote(path.string()));
  UniqueFd fd(openDir(path));
  if (!fd.valid() && errno == ENOENT) {
    if (Status s = makeDirs(path, mode); !s.ok()) return wrap(s.error(), what);
    fd.reset(openDir(path));
  }
  if (!fd.valid()) {
    const int code = errno;
    struct stat st {};
    if (code == ENOTDIR && ::lstat(path.c_str(), &st) == 0) {
      return errorf("{} is {}", name, S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder");
    }
    return wrap(osError("open", path, code), what);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return wrap(osError("stat", path, errno), what);
  if (!ownedByUs(st.st_uid)) return errorf("{} is owned by uid {}, {}", name, st.st_uid, ownersText());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      ::fchmod(fd.get(), st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
    return wrap(osError("chmod", path, errno), what);
  }
  return {};
}

}  // namespace orv::base
