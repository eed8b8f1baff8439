#include "ui/shared/data/vpn2/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orv::ui {

namespace {

vantle::Error fileError(const std::string& what, const std::string& path, int code) {
  return {vantle::Error::Kind::kFile, what + ", path = '" + path + "' (" + std::strerror(code) + ")"};
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? std::string(v) : std::string();
}

// Makes each missing folder above `folder`, for the user alone; one that is
// there stays as it is. Stops quietly at the first it cannot make: making
// `folder` itself then says why.
void makeParents(const std::string& folder) {
  for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    const std::string parent = folder.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

std::string privateFolder() {
  if (auto run = env("XDG_RUNTIME_DIR"); !run.empty()) return run + "/orvane";
  if (auto cache = env("XDG_CACHE_HOME"); !cache.empty()) return cache + "/orvane";
  return env("HOME") + "/.cache/orvane";
}

vantle::Outcome<std::string> writePrivateFile(const std::string& folder, const std::string& name,
                                              const std::string& content) {
  makeParents(folder);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fileError("Cannot create folder", folder, errno);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return fileError("Cannot open folder", folder, errno);
  struct stat st {};
  if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(dir);
    return fileError("Folder not owned by this user", folder, EPERM);
  }
  // An older folder of ours may have been made with a looser mode.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir, 0700) != 0) {
    const int e = errno;
    ::close(dir);
    return fileError("Cannot make folder private", folder, e);
  }
  const std::string path = folder + "/" + name;
  // Written aside under a fresh name (created exclusively, so never through a link).
  std::string full = path + ".XXXXXX";
  const int fd = ::mkostemp(full.data(), O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    ::close(dir);
    return fileError("Cannot create file", full, e);
  }
  size_t done = 0;
  int error = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (error == 0 && ::fchmod(fd, 0600) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  // rename replaces a link at the name instead of following it.
  if (error == 0 && ::rename(full.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(full.c_str());
  ::close(dir);
  if (error != 0) return fileError("Cannot write file", path, error);
  return path;
}

}  // namespace orv::ui
