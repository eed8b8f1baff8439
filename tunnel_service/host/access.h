// Who may use the service's socket. The rule is decided from the peer's
// credentials alone, so it is the same for every command.
#pragma once

#include <sys/types.h>

#include <vector>

namespace orv::host {

// What the login sessions say about the peer's process.
enum class SessionKind {
  kNone,    // in no login session (a system service, a cron job)
  kLocal,   // a session at this machine's seat or console
  kRemote,  // a session from elsewhere (ssh and the like)
};

struct PeerFacts {
  uid_t uid = 0;
  std::vector<gid_t> groups;  // primary and supplementary
  SessionKind session = SessionKind::kNone;
};

// Root and members of the admin group always; any other user only from a
// local login session.
bool admitPeer(const PeerFacts& peer, gid_t admin_gid);

// The session seam: a logind reader on the machine, a fake in tests.
class SessionCheck {
 public:
  virtual ~SessionCheck() = default;
  virtual SessionKind sessionOf(pid_t pid, uid_t uid) = 0;
};

}  // namespace orv::host
