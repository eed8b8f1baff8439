// Datagram trains through a tunnel: many UDP datagrams handed to the kernel in
// one send with UDP_SEGMENT (which a TUN with UDP segmentation offload takes
// as one large packet), and a check that every datagram arrived whole.
#pragma once

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "netns/netns.h"

namespace orv::testbed::netns {

struct UdpTrain {
  size_t size = 1200;  // bytes of each datagram
  size_t per_send = 40;
  size_t sends = 20;
};

// Each datagram's bytes: its send, its place in it, then a pattern of both.
inline void fillDatagram(uint8_t* p, size_t size, uint32_t send, uint32_t index) {
  std::memcpy(p, &send, 4);
  std::memcpy(p + 4, &index, 4);
  for (size_t i = 8; i < size; ++i) p[i] = static_cast<uint8_t>(send * 31 + index * 7 + i);
}

// Sends `t.sends` trains from a socket in `from_ns` to address:port, a
// socket in `to_ns`, waiting for each train to arrive before the next (the
// tunnel's UDP may drop under a burst, a receiver that keeps up must not see
// it). Checks every datagram came once with its bytes.
inline base::Status udpTrains(const Namespace& to_ns, const std::string& address, uint16_t port,
                              const Namespace& from_ns, const UdpTrain& t) {
  auto addr = socketAddress(address, port);
  if (!addr) return addr.error();
  const auto* to = reinterpret_cast<const sockaddr*>(&addr->ss);
  auto rx = to_ns.socket(addr->family, SOCK_DGRAM);
  if (!rx) return rx.error();
  int big = 8 << 20;
  (void)::setsockopt(rx->get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  if (::bind(rx->get(), to, addr->len) != 0) {
    return base::errorf("bind {}: {}", address, std::strerror(errno));
  }
  auto tx = from_ns.socket(addr->family, SOCK_DGRAM);
  if (!tx) return tx.error();
  if (::connect(tx->get(), to, addr->len) != 0) {
    return base::errorf("connect {}: {}", address, std::strerror(errno));
  }
  int seg = static_cast<int>(t.size);
  if (::setsockopt(tx->get(), SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) != 0) {
    return base::errorf("UDP_SEGMENT: {}", std::strerror(errno));
  }

  std::vector<uint8_t> train(t.size * t.per_send);
  std::vector<uint8_t> got(65536);
  for (uint32_t s = 0; s < t.sends; ++s) {
    for (uint32_t i = 0; i < t.per_send; ++i) fillDatagram(train.data() + i * t.size, t.size, s, i);
    ssize_t sent = ::send(tx->get(), train.data(), train.size(), 0);
    if (sent != static_cast<ssize_t>(train.size())) return base::errorf("send {}: {}", s, std::strerror(errno));
    std::set<uint32_t> seen;
    while (seen.size() < t.per_send) {
      pollfd p{rx->get(), POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) {
        return base::errorf("send {}: {} of {} datagrams arrived", s, seen.size(), t.per_send);
      }
      ssize_t n = ::recv(rx->get(), got.data(), got.size(), 0);
      if (n != static_cast<ssize_t>(t.size)) return base::errorf("send {}: a datagram of {} bytes", s, n);
      uint32_t send = 0, index = 0;
      std::memcpy(&send, got.data(), 4);
      std::memcpy(&index, got.data() + 4, 4);
      std::vector<uint8_t> want(t.size);
      fillDatagram(want.data(), t.size, send, index);
      if (send != s || index >= t.per_send || std::memcmp(want.data(), got.data(), t.size) != 0) {
        return base::errorf("send {}: datagram {}/{} damaged", s, send, index);
      }
      if (!seen.insert(index).second) return base::errorf("send {}: datagram {} twice", s, index);
    }
  }
  return {};
}

}  // namespace orv::testbed::netns
