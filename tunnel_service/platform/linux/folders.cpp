#include "platform/linux/folders.h"

#include <fcntl.h>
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

base::Status makeDir(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return pathError(path, std::strerror(errno));
  // O_NOFOLLOW with O_DIRECTORY refuses a link in place of the folder, so the
  // repair below can never reach another folder.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return pathError(path, "not a folder (a link or a file is in its place)");
    return pathError(path, std::strerror(errno));
  }
  // A folder made beforehand by someone else must not stay theirs: its owner
  // could change the mode back at any time.
  if (::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) return pathError(path, std::strerror(errno));
  if (::fchmod(fd.get(), mode) != 0) return pathError(path, std::strerror(errno));
  return {};
}

base::Result<ServiceDirs> platformDirs(const std::filesystem::path& root) {
  ServiceDirs dirs{root, root / "state"};
  if (base::Status s = makeDir(dirs.root, kRootDirMode); !s.ok()) return s.error();
  if (base::Status s = makeDir(dirs.state, kStateDirMode); !s.ok()) return s.error();
  return dirs;
}

}  // namespace orv::platform
