#include "platform/linux/folders.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace orv::platform {

namespace {

base::Error pathError(const std::filesystem::path& path, std::string_view cause) {
  return base::errorf("{}: {}", path.string(), cause);
}

}  // namespace

base::Status makeDir(const std::filesystem::path& path, mode_t mode, ExistingDir existing) {
  bool created = ::mkdir(path.c_str(), mode) == 0;
  if (!created && errno != EEXIST) return pathError(path, std::strerror(errno));
  // O_NOFOLLOW with O_DIRECTORY refuses a link in place of the folder, so the
  // checks and the repair below can never reach another folder.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return pathError(path, "not a folder (a link or a file is in its place)");
    return pathError(path, std::strerror(errno));
  }
  if (!created) {
    // An existing folder may be shared (the temporary folder, say): it is
    // refused unless it is already the service's own, never taken over.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return pathError(path, std::strerror(errno));
    const bool ours = st.st_uid == 0 || st.st_uid == ::geteuid();
    if (!ours || (st.st_mode & (S_ISVTX | S_IWOTH)) != 0) {
      return pathError(path, fmt::format("an existing folder that is not the service's own (owner uid {}, mode {:04o})",
                                         st.st_uid, st.st_mode & 07777));
    }
    if (existing == ExistingDir::kKeep) return {};
  }
  // Created, or ours: the mode is put back whatever the umask or a change in
  // between made of it.
  if (::fchmod(fd.get(), mode) != 0) return pathError(path, std::strerror(errno));
  return {};
}

base::Result<ServiceDirs> platformDirs(const std::filesystem::path& root) {
  ServiceDirs dirs{root, root / "state"};
  if (base::Status s = makeDir(dirs.root, kRootDirMode, ExistingDir::kRepairMode); !s.ok()) return s.error();
  if (base::Status s = makeDir(dirs.state, kStateDirMode, ExistingDir::kRepairMode); !s.ok()) return s.error();
  return dirs;
}

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

}  // namespace

std::vector<std::string> setAsideOddFiles(const std::filesystem::path& dir, std::span<const std::string_view> names) {
  std::vector<std::string> lines;
  for (std::string_view name : names) {
    const std::filesystem::path path = dir / std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
    std::filesystem::path bad = path;
    bad += ".bad";
    // A folder already set aside cannot be renamed over.
    std::error_code ec;
    std::filesystem::remove_all(bad, ec);
    if (::rename(path.c_str(), bad.c_str()) != 0) {
      lines.push_back(fmt::format("Q4V-188: {} is {}, not a file, and could not be set aside: {}", path.string(),
                                  kindOf(st.st_mode), std::strerror(errno)));
      continue;
    }
    lines.push_back(fmt::format("Q4V-188: {} is {}, not a file → set aside as {}", path.string(), kindOf(st.st_mode),
                                bad.string()));
  }
  return lines;
}

}  // namespace orv::platform
