// Which local UDP ports belong to the service's own WireGuard sockets. The
// bridge's port on 127.0.0.1 is open to every local process; only datagrams
// from these ports may use it.
//
// Lock order: a tracked binding's own lock, then the set's; bridges' reader
// threads take only the set's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "wg/socket_binding.h"

namespace orv::ladder {

// Whether a datagram that reached a bridge from 127.0.0.1:<port> comes from
// one of the service's own WireGuard sockets.
using SenderCheck = std::function<bool(uint16_t port)>;

class LocalPorts {
 public:
  void add(uint16_t port);
  void remove(uint16_t port);  // one add() undone
  bool contains(uint16_t port) const;
  // A check that consults this set, which must outlive every bridge using it.
  SenderCheck check() const;

 private:
  mutable std::mutex mu_;
  std::multiset<uint16_t> ports_;
};

// The set every binding of the service reports to.
LocalPorts& servicePorts();

// `inner` reporting its port to `ports` while it is open: wrap every binding
// a WireGuard device of the service gets (knocks and the tunnel).
std::shared_ptr<wg::SocketBinding> trackPorts(std::shared_ptr<wg::SocketBinding> inner, LocalPorts& ports);

}  // namespace orv::ladder
