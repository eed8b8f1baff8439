/*
 * Picks the interface that carries traffic outside the tunnel from the kernel's route and link
 * rows. Each family's routes are filtered down to one default route. IPv4's choice, or IPv6's
 * where IPv4 has none, becomes the primary that gives the key and the network type. The choices
 * point into the caller's row vectors, so those must stay unchanged until the result has been
 * filled with copied values.
 */
#include "platform/linux/physical.h"

#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <optional>

namespace orv::platform {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isWwan(const std::string& dir) {
  std::ifstream in(dir + "/uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line == "DEVTYPE=wwan") return true;
  }
  return false;
}

// Virtual drivers (veth, tun) report their operational state as unknown;
// for them the administrative and carrier flags decide.
bool isUp(const LinkRow& l) {
  if (l.operstate == IF_OPER_UP) return true;
  return l.operstate == IF_OPER_UNKNOWN && (l.flags & IFF_UP) != 0 && (l.flags & IFF_LOWER_UP) != 0;
}

struct Choice {
  const RouteRow* route = nullptr;
  const LinkRow* link = nullptr;
};

Choice chooseFamily(const std::vector<RouteRow>& routes, const std::vector<LinkRow>& links, uint32_t tun_index) {
  Choice best;
  // The first usable route is taken whatever its metric, even the maximum, because the test below
  // also accepts an empty best.
  uint32_t best_cost = std::numeric_limits<uint32_t>::max();
  for (const RouteRow& r : routes) {
    if (r.dst_len != 0 || r.type != RTN_UNICAST || r.table != RT_TABLE_MAIN) continue;
    // The tunnel's own default route must not count, or the tunnel would be taken for its own
    // uplink.
    if (r.oif == 0 || r.oif == tun_index) continue;
    const LinkRow* link = nullptr;
    for (const LinkRow& l : links) {
      if (l.index == r.oif) link = &l;
    }
    // A dead link loses even with the better metric: with metric 100 on a link that is down and
    // 600 on one that is up, the 600 route wins.
    if (link == nullptr || !isUp(*link)) continue;
    // Links have no metric of their own here: the route's is the cost.
    if (best.route == nullptr || r.metric < best_cost) {
      best = {&r, link};
      best_cost = r.metric;
    }
  }
  return best;
}

std::string nextHopText(const RouteRow& r) {
  wg::IpAddr hop = r.gateway;
  if (!hop.valid()) {
    // An on-link route: the unspecified address of its family.
    hop.family = r.family == AF_INET6 ? 6 : 4;
  }
  std::string text = hop.text();
  // Link-local fe80::/10 covers second bytes 0x80 to 0xbf, hence the mask. Such an address is
  // unique only on its link, so the interface is added.
  if (hop.family == 6 && hop.bytes[0] == 0xfe && (hop.bytes[1] & 0xc0) == 0x80) {
    text += fmt::format("%{}", r.oif);
  }
  return text;
}

}  // namespace

std::string netTypeOf(const LinkRow& link, const std::string& sysfs_net) {
  const std::string dir = sysfs_net + "/" + link.name;
  if (!link.name.empty()) {
    // Wi-Fi interfaces usually report the Ethernet link type too, so sysfs is asked before the
    // type decides.
    if (exists(dir + "/wireless") || exists(dir + "/phy80211")) return "wifi";
    if (isWwan(dir)) return "cellular";
  }
  return link.type == ARPHRD_ETHER ? "wired" : "other";
}

Physical choosePhysical(const std::vector<RouteRow>& routes4, const std::vector<RouteRow>& routes6,
                        const std::vector<LinkRow>& links, uint32_t tun_index, const std::string& sysfs_net) {
  Physical p;
  Choice c4 = chooseFamily(routes4, links, tun_index);
  Choice c6 = chooseFamily(routes6, links, tun_index);
  if (c4.route != nullptr) p.index4 = c4.route->oif;
  if (c6.route != nullptr) p.index6 = c6.route->oif;
  const Choice& primary = c4.route != nullptr ? c4 : c6;
  if (primary.route == nullptr) return p;
  p.online = true;
  // The index is hex here but decimal in the scope: interface 26 with gateway fe80::1 gives
  // "1a/fe80::1%26".
  p.key = fmt::format("{:x}/{}", primary.route->oif, nextHopText(*primary.route));
  p.net_type = netTypeOf(*primary.link, sysfs_net);
  return p;
}

Physical readPhysical(Rtnl& rtnl, uint32_t tun_index, const std::string& sysfs_net) {
  auto links = rtnl.dumpLinks();
  auto r4 = rtnl.dumpRoutes(AF_INET);
  auto r6 = rtnl.dumpRoutes(AF_INET6);
  static const std::vector<LinkRow> kNoLinks;
  static const std::vector<RouteRow> kNoRoutes;
  // Without link rows no route finds its link, so a failed link dump reads as offline, while one
  // failed route dump only loses that family.
  return choosePhysical(r4 ? *r4 : kNoRoutes, r6 ? *r6 : kNoRoutes, links ? *links : kNoLinks, tun_index, sysfs_net);
}

}  // namespace orv::platform
