// The service's folders on disk: the root folder (log, read by users) and its
// "state" folder (engine state and the sealed identity, root only).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orv::platform {

inline constexpr mode_t kRootDirMode = 0755;
inline constexpr mode_t kStateDirMode = 0700;

struct ServiceDirs {
  std::filesystem::path root;
  std::filesystem::path state;
};

// What becomes of a folder that exists already.
enum class ExistingDir {
  kRepairMode,  // its mode becomes `mode` again
  kKeep,        // left exactly as it is
};

// Creates the folder (its parent must exist) with `mode`. An existing folder
// must be a real folder, not a link, owned by root or the service's user, and
// neither sticky nor writable by everyone: a shared folder is refused, never
// taken over; its owner never changes. Errors read "<path>: <cause>".
base::Status makeDir(const std::filesystem::path& path, mode_t mode, ExistingDir existing);

// makeDir of `root` (0755) and of "<root>/state" (0700).
base::Result<ServiceDirs> platformDirs(const std::filesystem::path& root);

// Each name in `dir` that exists but is no regular file (a FIFO, a link, a
// folder, a device) is renamed to "<name>.bad", replacing an older one, so the
// start goes on without it and nothing ever blocks on it. Nothing is opened.
// One line per odd file, for the log (which may not be open yet).
std::vector<std::string> setAsideOddFiles(const std::filesystem::path& dir, std::span<const std::string_view> names);

}  // namespace orv::platform
