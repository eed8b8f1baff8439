/*
 * Builds rtnetlink requests with libmnl and turns the kernel's answers into RouteRow and LinkRow
 * values. Each request method lays out one message in a stack buffer and hands it to talk(), which
 * numbers it, sends it and feeds the answers to a callback until the ack or the end of the dump.
 * The dump and lookup callbacks run those answers through parseRoute() or parseLink(). A
 * subscription socket goes another way: readNotices() drains it without blocking, takes no lock
 * and leaves the parsing to its callback.
 */
#include "platform/linux/rtnl.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace orv::platform {

namespace {

using base::sysError;

// The length has to match the family, so p is never read past the attribute. An AF_INET attribute
// with 16 bytes, for example, gives an empty address.
wg::IpAddr addrOf(int family, const nlattr* a) {
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  size_t len = mnl_attr_get_payload_len(a);
  if (family == AF_INET && len == 4) return wg::IpAddr::v4(std::span<const uint8_t>(p, 4));
  if (family == AF_INET6 && len == 16) return wg::IpAddr::v6(std::span<const uint8_t>(p, 16));
  return {};
}

// libmnl's own iteration macro does arithmetic on void pointers.
template <class Fn>
void forEachAttr(const nlmsghdr* nlh, size_t offset, Fn fn) {
  // The offset is the size of the fixed header that follows nlmsghdr. For a route message that is
  // 12 bytes, so the attributes start at byte 16 + 12 = 28.
  const auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset));
  const char* end = reinterpret_cast<const char*>(nlh) + nlh->nlmsg_len;
  // The rest is signed because mnl_attr_next() steps by the padded size and may land beyond end; a
  // negative rest then stops the loop just as zero does.
  while (mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char*>(a)))) {
    fn(a);
    a = mnl_attr_next(a);
  }
}

// One receive takes one datagram and the kernel discards what does not fit, so the buffer must
// hold a whole one.
constexpr size_t kRxSize = 32768;

}  // namespace

bool parseRoute(const nlmsghdr* nlh, RouteRow& out) {
  // Other message types return false and leave the row untouched, so a callback can pass in
  // whatever message it gets.
  if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE) return false;
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  out = RouteRow{};
  out.family = rt->rtm_family;
  out.dst_len = rt->rtm_dst_len;
  out.type = rt->rtm_type;
  // This header field has only 8 bits. A table number such as 1000 does not fit and arrives in
  // RTA_TABLE, which replaces this value below.
  out.table = rt->rtm_table;
  forEachAttr(nlh, sizeof(rtmsg), [&](const nlattr* a) {
    // An attribute type beyond what these kernel headers know is skipped; the rest of the message
    // still counts.
    if (mnl_attr_type_valid(a, RTA_MAX) < 0) return;
    switch (mnl_attr_get_type(a)) {
      case RTA_TABLE:
        if (mnl_attr_get_payload_len(a) >= 4) out.table = mnl_attr_get_u32(a);
        break;
      case RTA_OIF:
        if (mnl_attr_get_payload_len(a) >= 4) out.oif = mnl_attr_get_u32(a);
        break;
      case RTA_PRIORITY:
        if (mnl_attr_get_payload_len(a) >= 4) out.metric = mnl_attr_get_u32(a);
        break;
      case RTA_GATEWAY:
        out.gateway = addrOf(out.family, a);
        break;
      case RTA_MULTIPATH: {
        // The first path stands for the route.
        size_t len = mnl_attr_get_payload_len(a);
        // An interface already taken from RTA_OIF wins over the path list.
        if (len < sizeof(rtnexthop) || out.oif != 0) break;
        const auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(a));
        // rtnh_len comes from the message and bounds the nested walk, so it must cover its own
        // header and stay inside the attribute. A path with one IPv4 gateway has 16: 8 for
        // rtnexthop and 8 for the gateway attribute.
        if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > len) break;
        out.oif = static_cast<uint32_t>(nh->rtnh_ifindex);
        const auto* na = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(nh) + RTNH_LENGTH(0));
        const char* end = reinterpret_cast<const char*>(nh) + nh->rtnh_len;
        while (mnl_attr_ok(na, static_cast<int>(end - reinterpret_cast<const char*>(na)))) {
          if (mnl_attr_get_type(na) == RTA_GATEWAY) out.gateway = addrOf(out.family, na);
          na = mnl_attr_next(na);
        }
        break;
      }
      default:
        break;
    }
  });
  return true;
}

bool parseLink(const nlmsghdr* nlh, LinkRow& out) {
  if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK) return false;
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  out = LinkRow{};
  out.index = static_cast<uint32_t>(ifi->ifi_index);
  out.type = ifi->ifi_type;
  out.flags = ifi->ifi_flags;
  forEachAttr(nlh, sizeof(ifinfomsg), [&](const nlattr* a) {
    if (mnl_attr_type_valid(a, IFLA_MAX) < 0) return;
    // mnl_attr_get_str() returns a bare C string, so the terminating NUL is checked first; without
    // one the copy would run past the attribute.
    if (mnl_attr_get_type(a) == IFLA_IFNAME && mnl_attr_validate(a, MNL_TYPE_NUL_STRING) == 0) {
      out.name = mnl_attr_get_str(a);
    } else if (mnl_attr_get_type(a) == IFLA_OPERSTATE && mnl_attr_get_payload_len(a) >= 1) {
      out.operstate = mnl_attr_get_u8(a);
    }
  });
  return true;
}

base::Result<std::unique_ptr<Rtnl>> Rtnl::open(uint32_t groups) {
  mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (s == nullptr) return sysError("netlink socket", errno);
  std::unique_ptr<Rtnl> r(new Rtnl(s));
  // The Rtnl already owns the socket here, so a failed bind closes it on return.
  // MNL_SOCKET_AUTOPID lets the kernel choose the port id, which allows several sockets in one
  // process.
  if (mnl_socket_bind(s, groups, MNL_SOCKET_AUTOPID) < 0) return sysError("netlink bind", errno);
  if (groups == 0) {
    // Errors carry the request's own text; acks do not repeat it.
    int one = 1;
    (void)mnl_socket_setsockopt(s, NETLINK_CAP_ACK, &one, sizeof one);
    (void)mnl_socket_setsockopt(s, NETLINK_EXT_ACK, &one, sizeof one);
  }
  return r;
}

Rtnl::~Rtnl() {
  if (s_ != nullptr) mnl_socket_close(s_);
}

int Rtnl::fd() const { return mnl_socket_get_fd(s_); }

base::Status Rtnl::talk(char* buf, const std::function<void(const nlmsghdr*)>& each) {
  // Held from the send to the last answer, because a second request on this socket would mix its
  // answers with these.
  std::lock_guard lk(mu_);
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf);
  nlh->nlmsg_seq = ++seq_;
  // A successful change is answered only when an ack is asked for; without the flag the loop below
  // would wait forever.
  nlh->nlmsg_flags |= NLM_F_ACK;
  if (mnl_socket_sendto(s_, nlh, nlh->nlmsg_len) < 0) return sysError("netlink send", errno);
  const uint32_t port = mnl_socket_get_portid(s_);
  struct Ctx {
    const std::function<void(const nlmsghdr*)>* each;
  } ctx{&each};
  auto cb = [](const nlmsghdr* m, void* data) -> int {
    auto* c = static_cast<Ctx*>(data);
    // Requests that expect nothing but the ack pass nullptr, which arrives here as an empty
    // function.
    if (*c->each) (*c->each)(m);
    return MNL_CB_OK;
  };
  std::vector<char> rx(kRxSize);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(s_, rx.data(), rx.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("netlink receive", errno);
    }
    // Data messages go to the callback once their sequence number and port match. An ack or the
    // dump's end gives MNL_CB_STOP, a kernel error gives MNL_CB_ERROR with errno set, and
    // MNL_CB_OK means that more datagrams follow.
    int ret = mnl_cb_run(rx.data(), static_cast<size_t>(n), nlh->nlmsg_seq, port, cb, &ctx);
    if (ret == MNL_CB_ERROR) return sysError("netlink", errno);
    if (ret == MNL_CB_STOP) return {};
  }
}

base::Result<std::vector<RouteRow>> Rtnl::dumpRoutes(int family) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = static_cast<uint8_t>(family);
  std::vector<RouteRow> rows;
  auto st = talk(buf, [&](const nlmsghdr* m) {
    RouteRow r;
    if (parseRoute(m, r)) rows.push_back(r);
  });
  // Rows collected before a failure are dropped, so the caller gets a finished dump or an error.
  if (!st) return st.error();
  return rows;
}

base::Result<std::vector<LinkRow>> Rtnl::dumpLinks() {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  std::vector<LinkRow> rows;
  auto st = talk(buf, [&](const nlmsghdr* m) {
    LinkRow l;
    if (parseLink(m, l)) rows.push_back(std::move(l));
  });
  if (!st) return st.error();
  return rows;
}

base::Result<LinkRow> Rtnl::getLink(uint32_t index) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  std::optional<LinkRow> row;
  auto st = talk(buf, [&](const nlmsghdr* m) {
    LinkRow l;
    if (parseLink(m, l)) row = std::move(l);
  });
  if (!st) return st.error();
  // Covers a request that was acknowledged without a link message that parses; an error from the
  // kernel has already returned above.
  if (!row) return base::errorf("no link with index {}", index);
  return *row;
}

base::Status Rtnl::setLink(uint32_t index, int mtu, bool up) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  // ifi_change is the mask of flags to touch. With only IFF_UP in it, up == false clears that flag
  // and the link's other flags stay as they are.
  ifi->ifi_change = IFF_UP;
  ifi->ifi_flags = up ? IFF_UP : 0;
  if (mtu > 0) mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<uint32_t>(mtu));
  return talk(buf, nullptr);
}

base::Status Rtnl::addAddress(uint32_t index, const wg::IpAddr& addr, uint8_t bits) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWADDR;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = addr.family == 4 ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = bits;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = index;
  // Skips duplicate address detection, so that the IPv6 address is usable at once instead of
  // staying tentative.
  if (addr.family == 6) ifa->ifa_flags = IFA_F_NODAD;
  // On a point-to-point link IFA_ADDRESS names the peer; giving both attributes the same value
  // means that no separate peer is set.
  mnl_attr_put(nlh, IFA_LOCAL, addr.size(), addr.bytes.data());
  mnl_attr_put(nlh, IFA_ADDRESS, addr.size(), addr.bytes.data());
  return talk(buf, nullptr);
}

base::Status Rtnl::addRoute(uint32_t index, const wg::Prefix& dst) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE;
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = dst.addr.family == 4 ? AF_INET : AF_INET6;
  rt->rtm_dst_len = dst.bits;
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = RTPROT_STATIC;
  // Link scope fits a route without a gateway: destinations are reached directly through the
  // interface.
  rt->rtm_scope = RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  mnl_attr_put(nlh, RTA_DST, dst.addr.size(), dst.addr.bytes.data());
  mnl_attr_put_u32(nlh, RTA_OIF, index);
  return talk(buf, nullptr);
}

base::Status Rtnl::readNotices(const std::function<void(const nlmsghdr*)>& each, int* err_no) {
  std::vector<char> rx(kRxSize);
  *err_no = 0;
  for (;;) {
    // MSG_DONTWAIT makes an empty queue return EAGAIN, which is the normal, successful way out of
    // this loop. Messages handed to the callback before a real error stay delivered.
    ssize_t n = ::recv(fd(), rx.data(), rx.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      *err_no = errno;
      return sysError("netlink receive", errno);
    }
    const auto* m = reinterpret_cast<const nlmsghdr*>(rx.data());
    int len = static_cast<int>(n);
    // One datagram may carry several messages; mnl_nlmsg_next() lowers len as it advances, which
    // ends the walk.
    while (mnl_nlmsg_ok(m, len)) {
      each(m);
      m = mnl_nlmsg_next(m, &len);
    }
  }
}

}  // namespace orv::platform
