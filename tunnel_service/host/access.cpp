/*
 * Checks uid and groups first, so the session kind matters only for ordinary users.
 */
#include "host/access.h"

#include <algorithm>

namespace orv::host {

bool admitPeer(const PeerFacts& peer, gid_t admin_gid) {
  if (peer.uid == 0) return true;
  if (std::find(peer.groups.begin(), peer.groups.end(), admin_gid) != peer.groups.end()) return true;
  return peer.session == SessionKind::kLocal;
}

}  // namespace orv::host
