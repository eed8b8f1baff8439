// File helpers for the service's state: whole-file reads with a size bound and
// crash-safe replacement of a file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orv::base {

// Payload of errors that come from a system call, so callers can test errno.
struct OsError {
  int code;
};
// "<op> <path>: <system text>", with an OsError payload.
Error os_error(std::string_view op, const std::filesystem::path& path, int code);
// True when the chain holds an OsError with code ENOENT.
bool is_not_exist(const Error& e);

// Reads a whole file; a file larger than `max_bytes` is an error.
Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes = 64u << 20);

// Writes `data` to "<path>.tmp<pid>" with `mode`, syncs it, renames it over
// `path` and syncs the folder, so a crash leaves either the old or the new file.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Creates the folder (and its parents) when missing and sets its mode.
Status ensure_dir(const std::filesystem::path& path, mode_t mode);

}  // namespace orv::base
