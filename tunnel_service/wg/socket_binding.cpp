/*
 * Converts IP addresses, prefixes and endpoints between text, socket structures and one internal
 * form: a family of 4 or 6 and the bytes in network order. Parsers return an empty or error result
 * on bad input instead of a partial value. IPv4-mapped IPv6 addresses become plain IPv4 in
 * endpoints, so one peer has one form, while IpAddr::parse() keeps them as written.
 */
#include "wg/socket_binding.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace orv::wg {

// A function-local static is built on first use, so it is ready even for callers that run during
// static initialisation, and they all get the same object.
const base::Error& errNetClosed() {
  static const base::Error kE = base::Error::sentinel("use of closed network connection");
  return kE;
}

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

IpAddr IpAddr::v4(const uint8_t (&b)[4]) { return v4(std::span<const uint8_t>(b, 4)); }

IpAddr IpAddr::v4(std::span<const uint8_t> b) {
  IpAddr a;
  a.family = 4;
  std::memcpy(a.bytes.data(), b.data(), 4);
  return a;
}

IpAddr IpAddr::v6(std::span<const uint8_t> b) {
  if (std::memcmp(b.data(), kMappedPrefix, 12) == 0) return v4(b.subspan(12, 4));
  IpAddr a;
  a.family = 6;
  std::memcpy(a.bytes.data(), b.data(), 16);
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a terminated string and a string_view has no such promise, hence the copy;
  // this limit leaves room for the final zero.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  uint8_t out[16];
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, out) != 1) return std::nullopt;
    return v4(std::span<const uint8_t>(out, 4));
  }
  if (inet_pton(AF_INET6, buf, out) != 1) return std::nullopt;
  IpAddr a;
  a.family = 6;  // written as IPv6, kept as IPv6 even when mapped
  std::memcpy(a.bytes.data(), out, 16);
  return a;
}

bool IpAddr::isLoopback() const {
  if (family == 4) return bytes[0] == 127;
  if (family == 6) {
    static constexpr uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(bytes.data(), kLoop, 16) == 0;
  }
  return false;
}

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN];
  if (family == 4) return inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  if (family == 6) return inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return "invalid IP";
}

std::optional<Prefix> Prefix::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IpAddr::parse(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // The whole text after the slash must be digits, so "/24x" and "/" fail. `ip` is tested here,
  // before the next line dereferences it.
  if (!ip || bits_text.empty() || ec != std::errc() || end != bits_text.data() + bits_text.size()) return std::nullopt;
  if (bits > ip->size() * 8) return std::nullopt;
  Prefix p;
  p.addr = *ip;
  p.bits = static_cast<uint8_t>(bits);
  for (size_t i = 0; i < p.addr.size(); ++i) {
    size_t keep = bits >= (i + 1) * 8 ? 8 : bits > i * 8 ? bits - i * 8 : 0;
    p.addr.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return p;
}

bool Prefix::contains(const IpAddr& ip) const {
  if (ip.family != addr.family) return false;
  size_t full = bits / 8;
  if (std::memcmp(ip.bytes.data(), addr.bytes.data(), full) != 0) return false;
  size_t rest = bits % 8;
  // Must come before bytes[full] is read: for a /128, `full` is 16, one past the last address
  // byte.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == addr.bytes[full];
}

std::string Prefix::text() const { return fmt::format("{}/{}", addr.text(), bits); }

std::string Endpoint::text() const {
  if (ip.family == 6) return fmt::format("[{}]:{}", ip.text(), port);
  return fmt::format("{}:{}", ip.text(), port);
}

base::Result<Endpoint> Endpoint::parse(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Error("endpoint has no port");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // Without brackets the last group of an IPv6 address could not be told from a port, as in
  // 2001:db8::1:443.
  if (!bracketed && host.find(':') != std::string_view::npos) {
    return base::Error("endpoint IPv6 address needs brackets");
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return base::Error("endpoint port is not a number from 0 to 65535");
  }
  auto ip = IpAddr::parse(host);
  if (!ip || (bracketed && host.find(':') == std::string_view::npos)) {
    return base::Error("endpoint host is not an IP address");
  }
  Endpoint ep;
  ep.ip = *ip;
  if (ep.ip.family == 6) ep.ip = IpAddr::v6(ep.ip.bytes);  // a mapped form means IPv4
  ep.port = static_cast<uint16_t>(port);
  return ep;
}

// Returns the length to hand to socket calls, or 0 with `out` all zero when the address has no
// family. The port is kept in host order and swapped here.
socklen_t Endpoint::toSockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (ip.family == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (ip.family == 6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip.bytes.data(), 16);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

std::optional<Endpoint> Endpoint::fromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  Endpoint ep;
  // The length is checked before the copy, so a short structure is not read past its end; copying
  // also avoids relying on the alignment of `sa`.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    ep.ip = IpAddr::v4(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin.sin_addr), 4));
    ep.port = ntohs(sin.sin_port);
    return ep;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    // A dual-stack socket reports IPv4 senders in mapped form; v6() turns them into family 4, as
    // Endpoint::parse() does.
    ep.ip = IpAddr::v6(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin6.sin6_addr), 16));
    ep.port = ntohs(sin6.sin6_port);
    return ep;
  }
  return std::nullopt;
}

}  // namespace orv::wg
