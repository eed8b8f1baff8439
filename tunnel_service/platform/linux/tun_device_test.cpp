/*
 * Drives real TUN interfaces and checks packets in both directions, UDP trains, closing and the
 * limit on names. The tests that create an interface run their body in a forked child with its own
 * network namespace, which needs root. A gtest failure recorded in the child would not reach the
 * parent, so the body returns a text, empty for success, and the parent compares it with "".
 * Inside, the device is opened, brought up and given an address, and then datagrams pass between
 * it and an ordinary UDP socket.
 */
#include "platform/linux/tun_device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace orv::platform {
namespace {

// Runs `body` in a child process inside a network namespace of its own, so
// the interface it makes never touches the machine's. The child reports a
// failure as text through a pipe.
std::string inNetns(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // The child leaves through _exit, so the exit handlers and buffered output it inherited from the
  // test program don't run a second time.
  if (pid == 0) {
    ::close(fds[0]);
    // unshare moves only the calling process, so the parent stays in the machine's namespace.
    std::string err = ::unshare(CLONE_NEWNET) == 0 ? body() : "unshare(CLONE_NEWNET) failed";
    [[maybe_unused]] ssize_t n = ::write(fds[1], err.data(), err.size());
    ::_exit(err.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads to the end of the pipe before waiting: a child blocked on a full pipe would never exit.
  // The end is only seen because the parent has closed its own write side.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that crashed may have written nothing, which would otherwise pass for success.
  if (out.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return "child failed";
  return out;
}

// Runs a command found through PATH in the caller's namespace and returns "" on exit code 0.
// `argv` needs at least two entries, since the message uses the first two, as in "ip addr failed".
std::string run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : argv[0] + " " + argv[1] + " failed";
}

// The Internet checksum: big-endian 16-bit words are added, carries are folded back in, and the
// sum is inverted. An odd last byte counts as the high half of a word. One fold may carry again,
// as 0x1fffe gives 0x10000 and then 1, hence the loop.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// `payload` bytes after `headroom`, every checksum done, as the tunnel hands
// one over.
std::vector<uint8_t> datagram(size_t headroom, uint16_t id, uint16_t port, size_t payload, uint8_t fill) {
  // The 28 bytes are an IPv4 header of 20 without options and a UDP header of 8. For a payload of
  // 3 the UDP length is 11 and the packet's is 31.
  std::vector<uint8_t> pkt(headroom + 28 + payload, fill);
  uint8_t* ip = pkt.data() + headroom;
  const size_t udp_len = 8 + payload;
  std::memset(ip, 0, 28);
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>((20 + udp_len) >> 8);
  ip[3] = static_cast<uint8_t>(20 + udp_len);
  ip[4] = static_cast<uint8_t>(id >> 8);
  ip[5] = static_cast<uint8_t>(id);
  ip[6] = 0x40;  // DF
  ip[8] = 64;
  ip[9] = 17;
  ::inet_pton(AF_INET, "10.77.0.2", ip + 12);
  ::inet_pton(AF_INET, "10.77.0.1", ip + 16);
  // Must run while the checksum field is still zero from the memset, and after every other header
  // field is set.
  uint16_t c = checksum(ip, 20);
  ip[10] = static_cast<uint8_t>(c >> 8);
  ip[11] = static_cast<uint8_t>(c);
  ip[20] = 0x27;  // source port 9999
  ip[21] = 0x0f;
  ip[22] = static_cast<uint8_t>(port >> 8);
  ip[23] = static_cast<uint8_t>(port);
  ip[24] = static_cast<uint8_t>(udp_len >> 8);
  ip[25] = static_cast<uint8_t>(udp_len);
  // The pseudo-header, then the datagram.
  std::vector<uint8_t> sum(12 + udp_len);
  // The pseudo-header is both addresses (8 bytes), a zero, the protocol and the UDP length, 12
  // bytes in all. It exists only for the sum and is not sent.
  std::memcpy(sum.data(), ip + 12, 8);
  sum[9] = 17;
  sum[10] = ip[24];
  sum[11] = ip[25];
  std::memcpy(sum.data() + 12, ip + 20, udp_len);
  c = checksum(sum.data(), sum.size());
  // Over IPv4 a UDP checksum of 0 means that none was computed, so a computed 0 is sent as its
  // equivalent 0xffff.
  if (c == 0) c = 0xffff;
  ip[26] = static_cast<uint8_t>(c >> 8);
  ip[27] = static_cast<uint8_t>(c);
  return pkt;
}

// The TUN "orvtest0" up with 10.77.0.1/24, and a UDP socket bound to that
// address; "" or what failed.
std::string upWithSocket(TunDevice& d, base::UniqueFd& s, sockaddr_in& local) {
  if (auto st = d.setLinkUp(true); !st) return "link up: " + st.error().text();
  if (auto e = run({"ip", "addr", "add", "10.77.0.1/24", "dev", "orvtest0"}); !e.empty()) return e;
  s.reset(::socket(AF_INET, SOCK_DGRAM, 0));
  local = {};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.77.0.1", &local.sin_addr);
  // The port is still 0, so the kernel picks a free one; getsockname then puts it into `local`,
  // where the callers read it for their packets.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return "bind";
  socklen_t len = sizeof local;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len);
  return "";
}

class TunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  }
};

TEST_F(TunDeviceTest, NameMtuAndPacketsBothWays) {
  std::string err = inNetns([]() -> std::string {
    auto tun = TunDevice::open("orvtest0", 1380);
    if (!tun) return "open: " + tun.error().text();
    TunDevice& d = **tun;
    if (d.name().value() != "orvtest0") return "wrong name";
    if (d.mtu().value() != 1380) return "wrong MTU";
    if (d.index() <= 0) return "no index";
    if (auto e = d.nextEvent(); !e || *e != wg::PacketEvent::kUp) return "no Up event";
    base::UniqueFd s;
    sockaddr_in local{};
    if (auto e = upWithSocket(d, s, local); !e.empty()) return e;

    // Out of the system: a datagram to the TUN's subnet is read as a packet.
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(9999);
    ::inet_pton(AF_INET, "10.77.0.2", &far.sin_addr);
    if (::sendto(s.get(), "out", 3, 0, reinterpret_cast<sockaddr*>(&far), sizeof far) != 3) return "sendto";
    // The first 16 bytes are headroom: the read below gets offset 16 and puts the packet after
    // them.
    std::vector<uint8_t> buf(16 + 2000);
    std::span<uint8_t> one(buf);
    size_t size = 0;
    // Other traffic (router solicitations and the like) may come first.
    for (int i = 0; i < 20; ++i) {
      auto r = d.read(std::span(&one, 1), std::span(&size, 1), 16);
      if (r.err || r.count != 1) return "read failed";
      const uint8_t* p = buf.data() + 16;
      // 31 bytes are 20 of IPv4 header, 8 of UDP header and the 3 of "out", which therefore starts
      // at byte 28.
      if (size == 31 && p[0] == 0x45 && p[9] == 17 && std::string(reinterpret_cast<const char*>(p + 28), 3) == "out") {
        break;
      }
      if (i == 19) return "the datagram never came out";
    }

    // Into the system: a UDP packet written to the TUN reaches the socket.
    std::vector<uint8_t> pkt = datagram(16, 0, ntohs(local.sin_port), 3, '!');
    std::span<uint8_t> w(pkt);
    if (auto r = d.write(std::span(&w, 1), 16); r.err || r.count != 1) return "write failed";
    // Zeroed and longer than the payload, so the three received bytes end as a C string.
    char got[8] = {};
    if (::recv(s.get(), got, sizeof got, 0) != 3 || std::string(got) != "!!!") return "the packet never arrived";

    // Close wakes a pending read, which then reports the device closed.
    std::optional<wg::BatchResult> pending;
    std::jthread reader([&] { pending = d.read(std::span(&one, 1), std::span(&size, 1), 16); });
    // Gives the reader time to block. A read that starts only after the close reports the same
    // error, so a slow thread doesn't change the result.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The second close finds the device already closed and must succeed as well.
    if (!d.close().ok() || !d.close().ok()) return "close failed";
    // The thread writes `pending`, so it may be looked at only after the join.
    reader.join();
    if (!pending || !pending->err || !pending->err->is(wg::errFileClosed())) return "read not ended by close";
    if (d.nextEvent()) return "event after close";
    return "";
  });
  EXPECT_EQ(err, "");
}

// An IPv4 UDP datagram from 10.77.0.2:9999 to 10.77.0.1:`port` with
// A flow's datagrams written in one batch reach a socket that takes trains
// (UDP_GRO) as one train where the device joins them, one by one where
// offloads are off; either way with every byte.
TEST_F(TunDeviceTest, WritesADatagramFlowAsOneTrainOnlyWithOffloads) {
  for (bool offloads : {true, false}) {
    SCOPED_TRACE(offloads ? "offloads" : "no offloads");
    std::string err = inNetns([offloads]() -> std::string {
      auto tun = TunDevice::open("orvtest0", 1380, TunOptions{.offloads = offloads});
      if (!tun) return "open: " + tun.error().text();
      TunDevice& d = **tun;
      // Fails rather than skips, since without UDP segments the device would write the datagrams
      // one by one.
      if (offloads && !d.udpSegments()) return "no UDP segmentation offload on this kernel";
      base::UniqueFd s;
      sockaddr_in local{};
      if (auto e = upWithSocket(d, s, local); !e.empty()) return e;
      int on = 1;
      if (::setsockopt(s.get(), SOL_UDP, UDP_GRO, &on, sizeof on) != 0) return "UDP_GRO";

      // A train's datagrams share one size except the last, which may be shorter; so all six, 5300
      // bytes, fit in one.
      const std::vector<size_t> sizes = {1000, 1000, 1000, 1000, 1000, 300};
      std::vector<std::vector<uint8_t>> pkts;
      std::vector<std::span<uint8_t>> bufs;
      std::vector<uint8_t> want;
      for (size_t i = 0; i < sizes.size(); ++i) {
        pkts.push_back(
            datagram(16, static_cast<uint16_t>(7 + i), ntohs(local.sin_port), sizes[i], static_cast<uint8_t>('a' + i)));
        want.insert(want.end(), sizes[i], static_cast<uint8_t>('a' + i));
      }
      for (auto& p : pkts) bufs.emplace_back(p);
      // The count is of packets taken, not of writes to the kernel, so it is six even when they
      // are joined.
      if (auto r = d.write(bufs, 16); r.err || r.count != pkts.size()) return "write failed";

      std::vector<uint8_t> got;
      std::vector<size_t> trains;
      std::vector<uint8_t> buf(65536);
      while (got.size() < want.size()) {
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        // Without waiting, a lost datagram ends the test with a message instead of hanging it.
        ssize_t n = ::recvmsg(s.get(), &m, MSG_DONTWAIT);
        if (n <= 0) return "only " + std::to_string(got.size()) + " bytes arrived";
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        // Stays 0 when the kernel attaches no segment size, which is how a datagram that arrived
        // alone shows up.
        size_t train = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            train = static_cast<size_t>(size);
          }
        }
        trains.push_back(train);
      }
      if (got != want) return "the bytes differ";
      // The braces make a list of one entry, a single receive with segment size 1000; the
      // parentheses below make six entries of 0, one per datagram.
      if (offloads && trains != std::vector<size_t>{1000}) return "not one train of 1000-byte datagrams";
      if (!offloads && trains != std::vector<size_t>(sizes.size(), 0)) return "a train without offloads";
      return "";
    });
    EXPECT_EQ(err, "");
  }
}

// The name has 23 characters, and IFNAMSIZ leaves room for 15 and the terminator. The length is
// checked before /dev/net/tun is opened, so this needs neither root nor a namespace.
TEST_F(TunDeviceTest, RefusesANameTooLong) {
  auto tun = TunDevice::open("a-name-that-is-too-long", 0);
  EXPECT_FALSE(tun.ok());
}

}  // namespace
}  // namespace orv::platform
