// Files the app writes for the person alone: in a folder of the user's own
// (0700, checked to be theirs and no link), each file 0600, written aside and
// renamed into place, so no other local user can read it or point it elsewhere.
#pragma once

#include <string>

#include "vantle/error.h"

namespace orv::ui {

// $XDG_RUNTIME_DIR/orvane, or without it $XDG_CACHE_HOME/orvane, or ~/.cache/orvane.
std::string privateFolder();

// Makes `folder` (and its missing parents, 0700) or checks an existing one,
// then replaces `folder`/`name` with `content`, flushed to disk. Gives the path.
vantle::Outcome<std::string> writePrivateFile(const std::string& folder, const std::string& name,
                                              const std::string& content);

}  // namespace orv::ui
