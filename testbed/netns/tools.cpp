// The outside programs and traffic helpers of the harness.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "netns/netns.h"

namespace orv::testbed::netns {
namespace {

// The separator goes in only once the result has some text, so {"a", "b"} with "," gives "a,b" and
// no items give an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string s;
  for (const auto& x : items) {
    if (!s.empty()) s += sep;
    s += x;
  }
  return s;
}

// Accepts the text only if all of it is a number that fits T: "51820" passes, while "51820x", an
// empty field and an overflow fail.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Empty fields are kept: "a,,b" yields "a", "" and "b", and empty input yields one empty field.
// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A limit of
// zero means no timeout at all to the kernel.
void setTimeouts(int fd, Millis limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Depends only on the offset in the stream, so both ends can compute the expected byte without
// sharing a buffer, and lost or repeated data shows up as a mismatch. The shift binds before the
// xor: offset 0 gives 0, offset 1 gives 239 ^ 1 = 238.
uint8_t patternByte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 11 ^ i); }

}  // namespace

// Takes numeric addresses only and never looks up a name. The IPv4 and IPv6 pointers view the same
// storage, and `len` records how much of it bind and connect should read.
base::Result<SockAddr> socketAddress(std::string_view ip, uint16_t port) {
  SockAddr a;
  std::string s(ip);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (::inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof *v4;
    a.family = AF_INET;
  } else if (::inet_pton(AF_INET6, s.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof *v6;
    a.family = AF_INET6;
  } else {
    return base::errorf("{} is not an IP address", base::quote(ip));
  }
  return a;
}

// --- WireGuard ----------------------------------------------------------------

WgKey WgKey::generate() {
  WgKey k;
  k.private_key = base::crypto::x25519Generate();
  // Clamp as `wg genkey` does so both tools print the same public key.
  auto* p = k.private_key.data();
  // Clears the low three bits of the first byte; the next line clears the top bit of the last byte
  // and sets the one below it, so 255 becomes 127 and 0 becomes 64. The public key is derived
  // after this, from the clamped value.
  p[0] &= 248;
  p[31] = static_cast<unsigned char>((p[31] & 127) | 64);
  k.public_key = *base::crypto::x25519Public(k.private_key);
  return k;
}
std::string WgKey::privateB64() const { return base::json::b64encode(private_key.view()); }
std::string WgKey::publicB64() const { return base::json::b64encode(public_key); }
std::string WgKey::privateHex() const { return base::hex(private_key.view()); }
std::string WgKey::publicHex() const { return base::hex(public_key); }

// The steps depend on each other: the daemon creates the interface, `wg set` needs its control
// socket, and the link goes up only once keys, peer and addresses are in place.
base::Result<std::shared_ptr<Process>> startWireguardGo(Namespace& ns, const WgGoConfig& cfg) {
  if (cfg.key == nullptr || cfg.ifname.empty()) return base::errorf("wireguard-go needs a key and an interface name");
  SpawnOptions opts;
  opts.env = {"LOG_LEVEL=verbose"};
  opts.log_name = cfg.ifname;
  // -f keeps wireguard-go in the foreground, so the spawned process is the daemon itself and
  // running() and output() speak about it.
  auto proc = ns.spawn({"wireguard-go", "-f", cfg.ifname}, opts);
  if (!proc) return proc.error();
  std::string sock = fmt::format("/var/run/wireguard/{}.sock", cfg.ifname);
  bool ready = waitFor(
      [&] {
        struct stat st;
        // Also ends the wait when the process dies, so a failed start is reported at once rather
        // than after ten seconds; that is why running() is asked again below.
        return ::stat(sock.c_str(), &st) == 0 || !(*proc)->running();
      },
      Millis(10000));
  if (!ready || !(*proc)->running()) {
    (*proc)->stop();
    return base::errorf("wireguard-go {} did not start: {}", cfg.ifname, (*proc)->output());
  }
  // `wg set` reads the private key from a file, not from its arguments.
  auto key_file = ns.writeFile(cfg.ifname + ".key", cfg.key->privateB64() + "\n");
  if (!key_file) return key_file.error();
  Argv set{"wg", "set", cfg.ifname, "private-key", *key_file, "listen-port", std::to_string(cfg.listen_port)};
  // The settings inside this block apply to the peer named before them on the command line, so
  // "peer" has to come first.
  if (!cfg.peer_public_b64.empty()) {
    set.insert(set.end(), {"peer", cfg.peer_public_b64});
    if (!cfg.allowed_ips.empty()) set.insert(set.end(), {"allowed-ips", join(cfg.allowed_ips, ",")});
    if (!cfg.endpoint.empty()) set.insert(set.end(), {"endpoint", cfg.endpoint});
    if (cfg.persistent_keepalive > 0) {
      set.insert(set.end(), {"persistent-keepalive", std::to_string(cfg.persistent_keepalive)});
    }
  }
  if (auto st = check(ns, set); !st) return st.error();
  for (const auto& addr : cfg.addresses) {
    Argv cmd{"ip", "addr", "add", addr, "dev", cfg.ifname};
    // A colon marks an IPv6 address. Without nodad it would stay tentative during duplicate
    // address detection and could not be used right away.
    if (addr.find(':') != std::string::npos) cmd.push_back("nodad");
    if (auto st = check(ns, cmd); !st) return st.error();
  }
  if (auto st = check(ns, {"ip", "link", "set", cfg.ifname, "mtu", std::to_string(cfg.mtu), "up"}); !st) {
    return st.error();
  }
  return *proc;
}

// Reads the tab-separated output of `wg show <interface> dump`: one interface line of four fields,
// then one line of eight fields per peer. An interface without peers is valid and gives an empty
// list.
base::Result<WgShowResult> parseWgDump(std::string_view dump) {
  WgShowResult r;
  bool first = true;
  for (auto line : split(dump, '\n')) {
    if (line.empty()) continue;
    auto f = split(line, '\t');
    if (first) {
      if (f.size() != 4 || !parseNumber(f[2], r.listen_port)) {
        return base::errorf("wg dump: bad interface line {}", base::quote(line));
      }
      // Field 0 is the private key and is not kept. The kept fields are copied because the views
      // point into `dump`.
      r.public_key = std::string(f[1]);
      first = false;
      continue;
    }
    WgPeerShow p;
    if (f.size() != 8 || !parseNumber(f[4], p.latest_handshake) || !parseNumber(f[5], p.rx) ||
        !parseNumber(f[6], p.tx)) {
      return base::errorf("wg dump: bad peer line {}", base::quote(line));
    }
    p.public_key = std::string(f[0]);
    p.endpoint = std::string(f[2]);
    p.allowed_ips = std::string(f[3]);
    // Stays text because wg prints "off" here when keepalive is disabled.
    p.keepalive = std::string(f[7]);
    r.peers.push_back(std::move(p));
  }
  if (first) return base::errorf("wg dump: empty");
  return r;
}

base::Result<WgShowResult> wgShow(const Namespace& ns, std::string_view ifname) {
  auto r = ns.run({"wg", "show", std::string(ifname), "dump"});
  if (!r.ok()) return base::errorf("wg show {}: {}", ifname, r.describe());
  return parseWgDump(r.out);
}

// --- DNS ------------------------------------------------------------------------

base::Result<std::shared_ptr<Process>> startDns(Namespace& ns, std::string_view address, std::string_view name,
                                                std::string_view answer) {
  // The configuration file, resolv.conf and hosts file are all shut out, so answers depend on the
  // one --address mapping and not on the host. Staying in the foreground and logging to stderr
  // lets the wait below find "started" in the output.
  Argv argv{"dnsmasq",
            "--no-daemon",
            "--conf-file=/dev/null",
            "--no-resolv",
            "--no-hosts",
            "--log-facility=-",
            "--log-queries",
            "--bind-interfaces",
            fmt::format("--listen-address={}", address),
            "--port=53",
            fmt::format("--address=/{}/{}", name, answer),
            fmt::format("--pid-file={}/dnsmasq.pid", ns.dir())};
  auto proc = ns.spawn(argv);
  if (!proc) return proc.error();
  bool ready = waitFor([&] { return (*proc)->output().find("started") != std::string::npos || !(*proc)->running(); },
                       Millis(10000));
  if (!ready || !(*proc)->running()) {
    (*proc)->stop();
    return base::errorf("dnsmasq did not start: {}", (*proc)->output());
  }
  return *proc;
}

base::Result<std::vector<std::string>> queryA(const Namespace& ns, std::string_view server, std::string_view name,
                                              Millis limit) {
  auto to = socketAddress(server, 53);
  if (!to) return to.error();
  auto sock = ns.socket(to->family, SOCK_DGRAM);
  if (!sock) return sock.error();
  // A random id ties the answer to this query; it is compared with the first two bytes received.
  std::string id = base::crypto::randomBytes(2);
  // Asks for recursion and announces one question. The explicit length is needed because the text
  // contains zero bytes, at which a plain C string would end.
  std::string q = id + std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  // Each label goes out behind its length, so "a.example" becomes 1, "a", 7, "example".
  for (auto label : split(name, '.')) {
    q += static_cast<char>(label.size());
    q += label;
  }
  // Ends the name with the empty root label, then asks for type 1 (A) in class 1 (IN).
  q += std::string("\x00\x00\x01\x00\x01", 5);
  // Connecting a UDP socket makes the kernel deliver only datagrams that come from this server.
  if (::connect(sock->get(), reinterpret_cast<const sockaddr*>(&to->ss), to->len) != 0 ||
      ::send(sock->get(), q.data(), q.size(), 0) < 0) {
    return base::errorf("dns query to {}: {}", server, std::strerror(errno));
  }
  pollfd p{sock->get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return base::errorf("dns query to {}: no answer", server);
  unsigned char b[1500];
  ssize_t n = ::recv(sock->get(), b, sizeof b, 0);
  // An answer needs the full 12-byte header, the same id and the response bit set.
  if (n < 12 || std::memcmp(b, id.data(), 2) != 0 || (b[2] & 0x80) == 0) {
    return base::errorf("dns query to {}: malformed answer", server);
  }
  size_t len = static_cast<size_t>(n);
  // Returns the offset just past a name. A length byte with both top bits set starts a two-byte
  // compression pointer, which ends the name. For 3 "www" 0 at offset 12 it steps to 16 and
  // returns 17. A name that runs off the end gives len + 1, which fails the callers' bounds
  // checks.
  auto skip_name = [&](size_t at) -> size_t {
    while (at < len) {
      if (b[at] == 0) return at + 1;
      if ((b[at] & 0xC0) == 0xC0) return at + 2;
      at += 1 + b[at];
    }
    return len + 1;
  };
  size_t at = skip_name(12) + 4;  // the echoed question
  unsigned ancount = (b[6] << 8) | b[7];
  std::vector<std::string> out;
  for (unsigned i = 0; i < ancount && at < len; ++i) {
    at = skip_name(at);
    // Ten fixed bytes follow the name: type, class, a four-byte TTL and the data length, read at
    // offset 8.
    if (at + 10 > len) break;
    unsigned type = (b[at] << 8) | b[at + 1];
    size_t rdlen = (b[at + 8] << 8) | b[at + 9];
    at += 10;
    if (at + rdlen > len) break;
    if (type == 1 && rdlen == 4) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, b + at, text, sizeof text);
      out.emplace_back(text);
    }
    // Records of other types, such as a CNAME before the address, are stepped over by their
    // length. A reply without A records is a success with an empty list.
    at += rdlen;
  }
  return out;
}

// --- nftables -------------------------------------------------------------------

base::Result<std::unique_ptr<NftTable>> nft(Namespace& ns, std::string_view family, std::string_view name,
                                            std::string_view body) {
  RunOptions opts;
  // Doubled braces are format escapes for single ones, so the body ends up inside "table inet
  // orv_drop { ... }".
  opts.input = fmt::format("table {} {} {{\n{}\n}}\n", family, name, body);
  if (auto st = check(ns, {"nft", "-f", "-"}, opts); !st) return st.error();
  // The table keeps using `ns` to delete itself, so the namespace must outlive it.
  return std::unique_ptr<NftTable>(new NftTable(ns, std::string(family), std::string(name)));
}

base::Status NftTable::remove() {
  if (removed_) return {};
  // Set before the command runs, so a failed delete is reported once and not tried again by the
  // destructor; later calls return success.
  removed_ = true;
  return check(*ns_, {"nft", "delete", "table", family_, name_});
}

NftTable::~NftTable() { (void)remove(); }

// --- TCP ------------------------------------------------------------------------

base::Status tcpTransfer(const Namespace& server_ns, std::string_view address, uint16_t port,
                         const Namespace& client_ns, size_t bytes, Millis limit) {
  auto addr = socketAddress(address, port);
  if (!addr) return addr.error();
  // A socket stays in the namespace it was created in, so this one process can drive both ends
  // from ordinary threads.
  auto listener = server_ns.socket(addr->family, SOCK_STREAM);
  if (!listener) return listener.error();
  int one = 1;
  ::setsockopt(listener->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Listening starts before the client connects, so the connection can complete in the backlog
  // even if the server thread has not reached accept yet.
  if (::bind(listener->get(), reinterpret_cast<const sockaddr*>(&addr->ss), addr->len) != 0 ||
      ::listen(listener->get(), 1) != 0) {
    return base::errorf("listen on {} port {}: {}", address, port, std::strerror(errno));
  }
  auto client = client_ns.socket(addr->family, SOCK_STREAM);
  if (!client) return client.error();
  setTimeouts(client->get(), limit);

  // The server reads everything, checks it and sends the same pattern back,
  // so bulk data crosses the tunnel in both directions.
  std::string server_err;
  // Shares the locals by reference. Only this thread writes server_err, and it is read only after
  // the join, so it needs no lock.
  std::jthread server([&] {
    pollfd p{listener->get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
      server_err = "no connection arrived";
      return;
    }
    base::UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      server_err = fmt::format("accept: {}", std::strerror(errno));
      return;
    }
    setTimeouts(conn.get(), limit);
    std::vector<uint8_t> buf(64 * 1024);
    size_t got = 0;
    for (;;) {
      ssize_t n = ::recv(conn.get(), buf.data(), buf.size(), 0);
      // Zero means that the client has shut down its sending side, which marks the end of its
      // data.
      if (n == 0) break;
      if (n < 0) {
        server_err = fmt::format("server recv after {} bytes: {}", got, std::strerror(errno));
        return;
      }
      for (ssize_t i = 0; i < n; ++i, ++got) {
        if (buf[static_cast<size_t>(i)] != patternByte(got)) {
          server_err = fmt::format("server: byte {} differs", got);
          return;
        }
      }
    }
    if (got != bytes) {
      server_err = fmt::format("server got {} of {} bytes", got, bytes);
      return;
    }
    for (size_t sent = 0; sent < bytes;) {
      size_t chunk = std::min(buf.size(), bytes - sent);
      for (size_t i = 0; i < chunk; ++i) buf[i] = patternByte(sent + i);
      ssize_t n = ::send(conn.get(), buf.data(), chunk, MSG_NOSIGNAL);
      if (n <= 0) {
        server_err = fmt::format("server send: {}", std::strerror(errno));
        return;
      }
      // send may take less than the chunk, so the offset moves by what was taken and the next
      // chunk is generated from there.
      sent += static_cast<size_t>(n);
    }
    ::shutdown(conn.get(), SHUT_WR);
    char c;
    (void)::recv(conn.get(), &c, 1, 0);  // until the client has read it all
  });

  std::string client_err;
  if (::connect(client->get(), reinterpret_cast<const sockaddr*>(&addr->ss), addr->len) != 0) {
    // The message takes errno before the shutdown can change it. Shutting down the listener wakes
    // the server's poll, so the join need not wait out the limit.
    client_err = fmt::format("connect to {} port {}: {}", address, port, std::strerror(errno));
    ::shutdown(listener->get(), SHUT_RDWR);
  } else {
    std::vector<uint8_t> buf(64 * 1024);
    for (size_t sent = 0; sent < bytes && client_err.empty();) {
      size_t chunk = std::min(buf.size(), bytes - sent);
      for (size_t i = 0; i < chunk; ++i) buf[i] = patternByte(sent + i);
      ssize_t n = ::send(client->get(), buf.data(), chunk, MSG_NOSIGNAL);
      if (n <= 0)
        client_err = fmt::format("client send after {} bytes: {}", sent, std::strerror(errno));
      else
        sent += static_cast<size_t>(n);
    }
    ::shutdown(client->get(), SHUT_WR);
    size_t got = 0;
    // Skipped if sending failed, so the first client error is the one kept.
    while (client_err.empty()) {
      ssize_t n = ::recv(client->get(), buf.data(), buf.size(), 0);
      if (n == 0) break;
      if (n < 0) {
        client_err = fmt::format("client recv after {} bytes: {}", got, std::strerror(errno));
        break;
      }
      for (ssize_t i = 0; i < n && client_err.empty(); ++i, ++got) {
        if (buf[static_cast<size_t>(i)] != patternByte(got)) client_err = fmt::format("client: byte {} differs", got);
      }
    }
    if (client_err.empty() && got != bytes) client_err = fmt::format("client got {} of {} bytes back", got, bytes);
    // Closed before the join because the server's last recv waits for exactly this.
    client->reset();
  }
  server.join();
  if (!client_err.empty()) return base::errorf("tcp transfer: {}", client_err);
  if (!server_err.empty()) return base::errorf("tcp transfer: {}", server_err);
  return {};
}

}  // namespace orv::testbed::netns
