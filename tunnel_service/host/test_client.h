// A plain blocking client of the service's socket for tests.
#pragma once

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"

namespace orv::host::testing {

// A listening socket at `path` (what the platform gives the server).
inline base::UniqueFd listenAt(const std::filesystem::path& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4096) != 0) {
    return {};
  }
  return fd;
}

inline base::UniqueFd dial(const std::filesystem::path& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One line (without its line feed), or nothing when the connection ends or
// `limit` passes first. `pending` keeps bytes read past the line.
inline std::optional<std::string> readLine(int fd, std::string& pending,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<size_t>(n));
  }
}

// True once the server has closed the connection (EOF or reset) within `limit`.
inline bool closedWithin(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// One byte that carries one descriptor over a Unix socket.
struct FdMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// `n` connections made by a child process running as `uid` with the
// supplementary `groups`, handed back to this process: the server sees them
// as that user's (the kernel records the credentials at connect). Fewer when
// the child failed.
inline std::vector<base::UniqueFd> dialAs(const std::filesystem::path& path, uid_t uid, size_t n,
                                          const std::vector<gid_t>& groups = {}) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  base::UniqueFd ours(pair[0]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      _exit(1);
    for (size_t i = 0; i < n; i++) {
      base::UniqueFd fd = dial(path);
      if (!fd.valid()) _exit(1);
      FdMessage m;
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      const int raw = fd.get();
      std::memcpy(CMSG_DATA(c), &raw, sizeof raw);
      if (::sendmsg(pair[1], &m.msg, 0) != 1) _exit(1);
    }
    _exit(0);
  }
  ::close(pair[1]);
  std::vector<base::UniqueFd> out;
  for (size_t i = 0; i < n && pid > 0; i++) {
    FdMessage m;
    if (::recvmsg(ours.get(), &m.msg, MSG_CMSG_CLOEXEC) != 1) break;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) break;
    int raw = -1;
    std::memcpy(&raw, CMSG_DATA(c), sizeof raw);
    out.emplace_back(raw);
  }
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return out;
}

// One request on a fresh connection: the answer line, or nothing.
inline std::optional<std::string> request(const std::filesystem::path& path, std::string_view bytes) {
  base::UniqueFd fd = dial(path);
  if (!fd.valid() || !sendAll(fd.get(), bytes)) return std::nullopt;
  std::string pending;
  return readLine(fd.get(), pending);
}

}  // namespace orv::host::testing
