// Which interface carries the machine's traffic outside the tunnel: the
// default route chosen per family from the route and link tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/rtnl.h"

namespace orv::platform {

// One reading of the physical network.
struct Physical {
  uint32_t index4 = 0;  // interface of the chosen IPv4 default route; 0 = none
  uint32_t index6 = 0;
  // Primary route's interface index in hex, "/", its next hop ("%<scope>"
  // after an IPv6 link-local one); empty when offline.
  std::string key;
  std::string net_type = "unknown";  // "wired", "wifi", "cellular", "other"; "unknown" offline
  bool online = false;

  friend bool operator==(const Physical&, const Physical&) = default;
};

// The kind of an interface from its link type and what sysfs says of it
// ("wired", "wifi", "cellular", "other"). `sysfs_net` is /sys/class/net.
std::string netTypeOf(const LinkRow& link, const std::string& sysfs_net);

// The choice itself, on rows already read: per family the default route of
// the main table on an interface that is up and is not `tun_index`, with the
// lowest metric (the first in table order on ties).
Physical choosePhysical(const std::vector<RouteRow>& routes4, const std::vector<RouteRow>& routes6,
                        const std::vector<LinkRow>& links, uint32_t tun_index, const std::string& sysfs_net);

// Reads the tables and chooses. A table that cannot be read counts as empty.
Physical readPhysical(Rtnl& rtnl, uint32_t tun_index, const std::string& sysfs_net = "/sys/class/net");

}  // namespace orv::platform
