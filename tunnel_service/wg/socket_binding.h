// The datagram side of a WireGuard device: a set of UDP sockets the device
// opens, reads through receive functions, sends on and closes again.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "wg/packet_device.h"

namespace orv::wg {

// What receive functions return once their sockets were closed: the normal end.
const base::Error& errNetClosed();  // "use of closed network connection"

// An IPv4 or IPv6 address (IPv4-mapped IPv6 addresses are kept as IPv4).
struct IpAddr {
  uint8_t family = 0;               // 4, 6, or 0 when unset
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4

  static IpAddr v4(const uint8_t (&b)[4]);
  static IpAddr v4(std::span<const uint8_t> b);
  static IpAddr v6(std::span<const uint8_t> b);  // unmaps IPv4-mapped forms
  static std::optional<IpAddr> parse(std::string_view text);

  bool valid() const { return family != 0; }
  size_t size() const { return family == 4 ? 4 : family == 6 ? 16 : 0; }
  bool isLoopback() const;
  std::string text() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// An address prefix ("10.0.0.0/8", "::/0"), kept with the host bits cleared.
struct Prefix {
  IpAddr addr;
  uint8_t bits = 0;

  static std::optional<Prefix> parse(std::string_view text);
  bool contains(const IpAddr& ip) const;
  std::string text() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// A UDP peer address: IP and port.
struct Endpoint {
  IpAddr ip;
  uint16_t port = 0;

  bool valid() const { return ip.valid(); }
  // "1.2.3.4:51820" or "[2001:db8::1]:51820".
  std::string text() const;
  // The form text() writes; the host part must be an IP literal. The error
  // never repeats the text.
  static base::Result<Endpoint> parse(std::string_view text);

  // Socket address of the endpoint's own family; returns its length.
  socklen_t toSockaddr(sockaddr_storage& out) const;
  static std::optional<Endpoint> fromSockaddr(const sockaddr* sa, socklen_t len);

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Blocks for at least one datagram: datagram i lands in bufs[i], its length
// in sizes[i], its source in eps[i]. ErrNetClosed once the set was closed;
// any other error is worth a retry.
using ReceiveFunc = std::function<BatchResult(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                              std::span<Endpoint> eps)>;

// Sets whose sockets can be pinned to one network interface per family.
class InterfaceBindable {
 public:
  virtual ~InterfaceBindable() = default;
  // Binds the family's socket to interface `index` (0 lifts the binding).
  // With `drop`, whatever the set would send on that family is discarded
  // silently instead.
  virtual base::Status bindToInterface4(uint32_t index, bool drop) = 0;
  virtual base::Status bindToInterface6(uint32_t index, bool drop) = 0;
};

class SocketBinding {
 public:
  virtual ~SocketBinding() = default;

  struct Opened {
    std::vector<ReceiveFunc> receivers;  // one per socket; each called by one thread at a time
    uint16_t port = 0;                   // the port actually bound
  };
  // Opens the sockets on `port` (0: a port the system picks). A set is opened
  // again after close() when the device rebinds.
  virtual base::Result<Opened> open(uint16_t port) = 0;

  // Makes every pending receive return ErrNetClosed and releases the port.
  // Closing a closed set succeeds.
  virtual base::Status close() = 0;

  // SO_MARK for the set's sockets, now and on later opens; 0 clears it.
  virtual base::Status setMark(uint32_t mark) = 0;

  // Sends each buffer as one datagram to `ep`.
  virtual base::Status send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) = 0;

  // Host and port joined by a colon (see Endpoint::parse).
  virtual base::Result<Endpoint> parseEndpoint(std::string_view text) { return Endpoint::parse(text); }

  // Most datagrams one receive or send handles.
  virtual size_t batchSize() const = 0;

  // The per-family interface pinning of this set, when it has one.
  virtual InterfaceBindable* interfaceBinding() { return nullptr; }
};

}  // namespace orv::wg
