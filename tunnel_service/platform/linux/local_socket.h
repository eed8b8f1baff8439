// The service's Unix stream socket and the check of who is on the other end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "host/access.h"
#include "wire/wire_names.h"

namespace orv::platform {

inline constexpr std::string_view kSocketPath = wire::kSocketPath;
inline constexpr std::string_view kAdminGroup = "sudo";

// Makes the socket's folder (root-owned, 0755, so no one else can put a name
// there), removes a stale socket of ours, binds and listens. The socket file
// itself is open to all: the access rule is checked per connection.
base::Result<base::UniqueFd> listenUnix(const std::filesystem::path& path);

struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  std::vector<gid_t> groups;  // primary first, then supplementary
};
// The credentials the kernel recorded when the peer connected.
base::Result<PeerCred> peerCredentials(int fd);

// The group id of `name`; nothing when there is no such group.
std::optional<gid_t> groupId(std::string_view name);

// The session of a process as logind records it.
class LogindSessions final : public host::SessionCheck {
 public:
  host::SessionKind sessionOf(pid_t pid, uid_t uid) override;
};

// Admits or refuses an accepted connection by the access rule; a peer whose
// credentials cannot be read is refused.
std::function<bool(int fd)> peerFilter(std::shared_ptr<host::SessionCheck> sessions, gid_t admin_gid);

}  // namespace orv::platform
