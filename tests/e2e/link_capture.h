// What the client puts on its physical link, seen from the router's end, and
// a process of the client that is not the service and keeps trying to reach
// the router outside the tunnel.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netns/netns.h"

namespace orv::testbed::e2e {

inline constexpr char kRouterIP[] = "10.201.1.2";  // the client link's far end
inline constexpr char kRouterIP6[] = "fd00:201:0:1::2";

// Every IP packet the client sends on its link while armed that is not for
// one of `service_peers` (the API and the nodes) is a leak.
class LinkCapture {
 public:
  LinkCapture(const netns::Namespace& router, std::set<std::string> service_peers) : peers_(std::move(service_peers)) {
    (void)router.within([&] {
      fd_ = base::UniqueFd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = static_cast<int>(::if_nametoindex("v1"));
      if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) fd_ = {};
    });
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  bool valid() const { return fd_.valid(); }
  void arm(bool on) { armed_ = on; }
  std::vector<std::string> leaks() {
    std::lock_guard lock(mu_);
    return leaks_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    leaks_.clear();
  }
  int servicePackets() const { return service_; }

 private:
  void loop(const std::stop_token& st) {
    uint8_t buf[2048];
    while (!st.stop_requested()) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 14 || from.sll_pkttype == PACKET_OUTGOING || !armed_) continue;
      classify(buf + 14, static_cast<size_t>(n) - 14, ntohs(from.sll_protocol));
    }
  }
  void classify(const uint8_t* p, size_t n, uint16_t proto) {
    char src[INET6_ADDRSTRLEN] = "", dst[INET6_ADDRSTRLEN] = "";
    std::string what;
    if (proto == ETH_P_IP && n >= 20) {
      ::inet_ntop(AF_INET, p + 12, src, sizeof src);
      ::inet_ntop(AF_INET, p + 16, dst, sizeof dst);
      what = fmt::format("ipv4 proto {}", p[9]);
    } else if (proto == ETH_P_IPV6 && n >= 40) {
      ::inet_ntop(AF_INET6, p + 8, src, sizeof src);
      ::inet_ntop(AF_INET6, p + 24, dst, sizeof dst);
      // Neighbour discovery passes the block by design.
      if (p[6] == IPPROTO_ICMPV6 && n > 40 && p[40] >= ND_ROUTER_SOLICIT && p[40] <= ND_REDIRECT) return;
      what = fmt::format("ipv6 next {}", p[6]);
    } else {
      return;  // ARP and the like are not IP
    }
    if (peers_.count(dst)) {
      ++service_;
      return;
    }
    std::lock_guard lock(mu_);
    leaks_.push_back(fmt::format("{} {} -> {}", what, src, dst));
  }

  std::set<std::string> peers_;
  base::UniqueFd fd_;
  std::atomic<bool> armed_ = false;
  std::atomic<int> service_ = 0;
  std::mutex mu_;
  std::vector<std::string> leaks_;
  std::jthread thread_;
};

// Unmarked UDP and TCP from the client to the router, IPv4 and IPv6, every 50 ms.
class Chatter {
 public:
  explicit Chatter(const netns::Namespace& client) : client_(client) {
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }

 private:
  void loop(const std::stop_token& st) {
    while (!st.stop_requested()) {
      for (const char* ip : {kRouterIP, kRouterIP6}) {
        const auto to = netns::socketAddress(ip, 7500);
        if (!to) continue;
        if (auto u = client_.socket(to->family, SOCK_DGRAM)) {
          (void)::sendto(u->get(), "leak?", 5, 0, reinterpret_cast<const sockaddr*>(&to->ss), to->len);
        }
        if (auto t = client_.socket(to->family, SOCK_STREAM | SOCK_NONBLOCK)) {
          (void)::connect(t->get(), reinterpret_cast<const sockaddr*>(&to->ss), to->len);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const netns::Namespace& client_;
  std::jthread thread_;
};

}  // namespace orv::testbed::e2e
