// File helpers for the service's state: whole-file reads with a size bound,
// crash-safe replacement of a file, in-place writes and the state folder.
// The folder may hold anything someone managed to put there: no helper follows
// a symbolic link in place of a file, waits on a FIFO, or believes a file that
// others than its owner may change.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace orv::base {

// Payload of errors that come from a system call, so callers can test errno.
struct OsError {
  int code;
};
// "<op> <path>: <system text>", with an OsError payload.
Error osError(std::string_view op, const std::filesystem::path& path, int code);
// True when the chain holds an OsError with code ENOENT.
bool isNotExist(const Error& e);

// An open file and what fstat said about it when it was checked.
struct OpenFile {
  UniqueFd fd;
  struct stat st {};
};

// Opens a file for reading without following a symbolic link in its place and
// without waiting on a FIFO. Refused: anything but a regular file, a file owned
// by another user than root or this process's user, and a file that group or
// others may write. Every reader of a state file goes through here.
Result<OpenFile> openForRead(const std::filesystem::path& path);

// Reads a whole file opened as above; a file larger than `max_bytes` is an error.
Result<std::string> readFile(const std::filesystem::path& path, size_t max_bytes = 64u << 20);

// Opens a file for writing in place, creating it with `mode` when missing;
// `flags` is O_WRONLY or O_RDWR, optionally with O_APPEND. Nothing is
// truncated, and the same files as in open_for_read are refused.
Result<OpenFile> openForWrite(const std::filesystem::path& path, int flags, mode_t mode);

// Replaces the content of the file itself (not by a rename) and gives it `mode`.
Status writeFileInPlace(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Writes `data` to "<path>.tmp<pid>" with `mode`, syncs it, renames it over
// `path` and syncs the folder, so a crash leaves either the old or the new file.
// Whatever stands at the temporary name is removed first, never followed.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Creates the folder (and its parents) when missing and sets its mode; a
// symbolic link in its place is refused.
Status ensureDir(const std::filesystem::path& path, mode_t mode);

// Creates the folder (and its parents, with `mode`) when missing, and makes
// sure no one but its owner can change it: a symbolic link or anything but a
// folder in its place, and a folder owned by another user than root or this
// process's user, are refused; a folder that group or others may write loses
// that permission. `what` names the folder in errors ("<what> \"<path>\" is a
// symbolic link").
Status ensurePrivateDir(std::string_view what, const std::filesystem::path& path, mode_t mode);

}  // namespace orv::base
