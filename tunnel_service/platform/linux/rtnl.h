// A small rtnetlink client on libmnl: the route and link dumps the network
// watcher reads, the link, address and route changes the TUN set-up makes,
// and a subscription socket for change notices. Every socket works in the
// network namespace of the thread that opened it.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "wg/socket_binding.h"

struct mnl_socket;

namespace orv::platform {

// One row of a route table dump.
struct RouteRow {
  int family = 0;  // AF_INET or AF_INET6
  uint8_t dst_len = 0;
  uint8_t type = 0;     // RTN_*
  uint32_t table = 0;   // RT_TABLE_*
  uint32_t oif = 0;     // output interface; of the first path when there are several
  uint32_t metric = 0;  // RTA_PRIORITY
  wg::IpAddr gateway;   // unset for a route without a next hop
};

// One row of a link dump.
struct LinkRow {
  uint32_t index = 0;
  std::string name;
  uint16_t type = 0;      // ARPHRD_*
  uint32_t flags = 0;     // IFF_*
  uint8_t operstate = 0;  // IF_OPER_*
};

class Rtnl {
 public:
  // A request socket; `groups` (a mask of 1 << (RTNLGRP_x - 1)) makes it a
  // subscription socket instead.
  static base::Result<std::unique_ptr<Rtnl>> open(uint32_t groups = 0);
  ~Rtnl();
  Rtnl(const Rtnl&) = delete;
  Rtnl& operator=(const Rtnl&) = delete;

  int fd() const;

  base::Result<std::vector<RouteRow>> dumpRoutes(int family);
  base::Result<std::vector<LinkRow>> dumpLinks();
  base::Result<LinkRow> getLink(uint32_t index);

  // MTU (when > 0) and IFF_UP in one request.
  base::Status setLink(uint32_t index, int mtu, bool up);
  // Adds (or replaces) `addr`/`bits` on the link.
  base::Status addAddress(uint32_t index, const wg::IpAddr& addr, uint8_t bits);
  // A route of the main table through the link, without next hop.
  base::Status addRoute(uint32_t index, const wg::Prefix& dst);

  // Reads what is waiting on a subscription socket and calls `each` for every
  // message; ENOBUFS (notices were lost) comes back as that error number.
  base::Status readNotices(const std::function<void(const nlmsghdr*)>& each, int* err_no);

 private:
  explicit Rtnl(mnl_socket* s) : s_(s) {}
  // Sends the request in `buf` and runs `each` on every answer until the ack
  // or the dump's end.
  base::Status talk(char* buf, const std::function<void(const nlmsghdr*)>& each);

  std::mutex mu_;  // one request at a time
  mnl_socket* s_ = nullptr;
  uint32_t seq_ = 0;
};

// The parsed forms of a route or link message (also used on notices).
bool parseRoute(const nlmsghdr* nlh, RouteRow& out);
bool parseLink(const nlmsghdr* nlh, LinkRow& out);

}  // namespace orv::platform
