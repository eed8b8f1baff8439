// The service's folders on disk: the root folder (log, read by users) and its
// "state" folder (engine state and the sealed identity, root only).
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/result.h"

namespace orv::platform {

inline constexpr mode_t kRootDirMode = 0755;
inline constexpr mode_t kStateDirMode = 0700;

struct ServiceDirs {
  std::filesystem::path root;
  std::filesystem::path state;
};

// Creates the folder (its parent must exist) or repairs an existing one: it
// must be a real folder, not a link; owner and group become the service's own
// user and group and the mode becomes `mode`. Errors read "<path>: <cause>".
base::Status makeDir(const std::filesystem::path& path, mode_t mode);

// makeDir of `root` (0755) and of "<root>/state" (0700).
base::Result<ServiceDirs> platformDirs(const std::filesystem::path& root);

}  // namespace orv::platform
