/*
 * Opens the Unix socket that clients connect to and decides for each accepted connection whether
 * the peer may stay. listenUnix prepares the folder and the name, then binds and listens.
 * peerFilter returns the check for a connection: it takes the credentials from peerCredentials,
 * applies host::admitPeer, and asks for a login session when uid and groups are not enough.
 */
#include "platform/linux/local_socket.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "platform/linux/folders.h"

namespace orv::platform {

base::Result<base::UniqueFd> listenUnix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, so the zeroed addr still ends the copied name with
  // a null byte.
  if (path.native().size() >= sizeof addr.sun_path)
    return base::errorf("{}: the socket path is too long", path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());

  // The folder may be named by the environment: made when missing, else only checked.
  if (base::Status s = makeDir(path.parent_path(), 0755, ExistingDir::kKeep); !s.ok()) return s.error();
  struct stat st {};
  // lstat does not follow a link, so a link to a socket is refused like any other foreign name and
  // is not removed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::errorf("{}: something other than a socket has this name", path.string());
    ::unlink(path.c_str());  // a stale socket from an earlier run
  }
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::osError("socket", path, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::osError("bind", path, errno);
  }
  // Connecting needs write permission on the socket file, and bind applies the umask: 022 would
  // leave 0755 and shut other users out.
  if (::chmod(path.c_str(), 0666) != 0) return base::osError("chmod", path, errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return base::osError("listen", path, errno);
  return fd;
}

base::Result<PeerCred> peerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return base::Error(std::strerror(errno));
  PeerCred out{cred.pid, cred.uid, {cred.gid}};
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE) return base::Error(std::strerror(errno));
    // On ERANGE the kernel has put the needed size into glen: 100 groups give 400 bytes, so the
    // next try has room for 101.
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  out.groups.insert(out.groups.end(), groups.begin(), groups.end());
  return out;
}

std::optional<gid_t> groupId(std::string_view name) {
  group gr{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  const std::string n(name);
  // An unknown name returns 0 with found left null, so both are tested. A failed lookup looks the
  // same to the caller as a missing group.
  if (::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return gr.gr_gid;
}

host::SessionKind LogindSessions::sessionOf(pid_t pid, uid_t uid) {
  char* session = nullptr;
  if (::sd_pid_get_session(pid, &session) < 0 || session == nullptr) return host::SessionKind::kNone;
  host::SessionKind kind = host::SessionKind::kNone;
  uid_t owner = 0;
  // The session must belong to the peer's user, not merely contain its process.
  if (::sd_session_get_uid(session, &owner) >= 0 && owner == uid) {
    // A negative result is an error and leaves the kind at kNone.
    const int remote = ::sd_session_is_remote(session);
    if (remote == 0) kind = host::SessionKind::kLocal;
    if (remote > 0) kind = host::SessionKind::kRemote;
  }
  std::free(session);
  return kind;
}

std::function<bool(int fd)> peerFilter(std::shared_ptr<host::SessionCheck> sessions, gid_t admin_gid) {
  return [sessions = std::move(sessions), admin_gid](int fd) {
    auto cred = peerCredentials(fd);
    if (!cred.ok()) return false;
    // Starts without a session, so the first admitPeer judges uid and groups alone.
    host::PeerFacts facts{cred->uid, cred->groups, host::SessionKind::kNone};
    // Root and admins need no session lookup.
    if (!host::admitPeer(facts, admin_gid)) facts.session = sessions->sessionOf(cred->pid, cred->uid);
    return host::admitPeer(facts, admin_gid);
  };
}

}  // namespace orv::platform
