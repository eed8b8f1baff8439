// The send loop on real sockets over loopback: the receiver reads with the
// receive offload on, so that each message it gets is one message sent, and
// splits it into datagrams again.
#include "base/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/fd.h"

namespace orv::base {
namespace {

// The port stays 0, so the kernel picks a free one and sockets never compete for a fixed number;
// addressOf reads back which it was.
UniqueFd udpSocket() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  return fd;
}

sockaddr_in addressOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// A receiver on loopback that tells the messages it got apart.
struct Receiver {
  UniqueFd fd = udpSocket();

  Receiver() {
    growUdpBuffers(fd.get());
    EXPECT_TRUE(receiveUdpRuns(fd.get()));
    timeval wait{5, 0};  // only a safety net: what was sent is queued by now
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }

  // `count` datagrams, and the number of datagrams in each message they came in.
  void read(size_t count, std::vector<std::string>& datagrams, std::vector<size_t>& messages) {
    // Larger than the 65507 bytes one IPv4 UDP payload can hold, so no message is cut short.
    std::string buf(65536, '\0');
    // The kernel reports the receive offload's segment size as an int, which udpRunSegment looks
    // for here.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    while (datagrams.size() < count) {
      iovec iov{buf.data(), buf.size()};
      msghdr h{};
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control;
      // recvmsg overwrites this with the length it used, so the header is set up afresh for every
      // message.
      h.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd.get(), &h, 0);
      // A failed assertion leaves only read(); the caller goes on to compare what was collected so
      // far.
      ASSERT_GE(n, 0) << "got " << datagrams.size() << " of " << count;
      const size_t len = static_cast<size_t>(n);
      // An empty datagram has a segment of 0; at least 1 keeps the loop below advancing.
      const size_t segment = std::max<size_t>(udpRunSegment(h, len), 1);
      size_t in_message = 0;
      // A message of 3300 bytes with segment 1000 is split at 0, 1000, 2000 and 3000, giving four
      // datagrams, the last of 300 bytes. The second condition lets an empty message through once,
      // so that it counts as one empty datagram.
      for (size_t at = 0; at < len || (len == 0 && in_message == 0); at += segment, ++in_message) {
        datagrams.push_back(buf.substr(at, std::min(segment, len - at)));
      }
      messages.push_back(in_message);
    }
  }

  // True when nothing is queued; after a read this shows that no datagram came twice or beyond
  // those expected.
  bool idle() const {
    char b;
    return ::recv(fd.get(), &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
};

// Datagrams of these sizes, each of its own bytes.
std::vector<std::string> datagramsOf(const std::vector<size_t>& sizes) {
  std::vector<std::string> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string d(sizes[i], '\0');
    // The start value shifts by 7 per datagram, so neighbours of one size differ and a swap or a
    // wrong split shows in the comparison.
    for (size_t j = 0; j < d.size(); ++j) d[j] = static_cast<char>(i * 7 + j);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<size_t> repeat(size_t count, size_t size) { return std::vector<size_t>(count, size); }

std::vector<size_t> join(std::initializer_list<std::vector<size_t>> parts) {
  std::vector<size_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SendUdpDatagrams, EveryDatagramArrivesOnceInOrderInTheRunsTheOffloadAllows) {
  constexpr size_t kMax = kMaxUdpSegments;
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
    bool offload;
    bool no_checksum;              // the socket sends without UDP checksums: the kernel refuses the offload
    std::vector<size_t> messages;  // datagrams in each message received
    UdpSent want;
  };
  // How a row follows from the run rules: in the row cut by bytes, two of 30000 make 60000 and a
  // third would pass 65507, so it starts a new run, which the longer 40000 ends at once. In the
  // partial call row 64 messages go first, then one more; the oversized one is refused only when
  // it heads the next call, hence 65 sent and 1 refused. In the refused offload row the lone 100
  // goes out, while 200, 200, 200, 100 form one message, so 4 are refused together.
  const std::vector<Case> cases = {
      {"equal sizes", repeat(10, 1000), true, false, {10}, {10, 0, 0}},
      {"a shorter one ends a run", join({repeat(3, 1000), {300}, repeat(2, 1000)}), true, false, {4, 2}, {6, 0, 0}},
      {"a longer one starts a run", {500, 500, 1000, 1000, 1}, true, false, {2, 3}, {5, 0, 0}},
      {"runs cut at the kernel's segment limit",
       repeat(2 * kMax + 22, 100),
       true,
       false,
       {kMax, kMax, 22},
       {2 * kMax + 22, 0, 0}},
      {"more messages than one call takes",
       join({repeat(kMax + 6, 100), {5}}),
       false,
       false,
       repeat(kMax + 7, 1),
       {kMax + 7, 0, 0}},
      {"runs cut at one payload's bytes",
       join({repeat(3, 30000), {40000, 40000, kMaxUdpSegmentBytes}}),
       true,
       false,
       {2, 1, 1, 1, 1},
       {6, 0, 0}},
      {"empty datagrams go alone", {0, 0, 100, 100, 0}, true, false, {1, 1, 2, 1}, {5, 0, 0}},
      {"offload off", repeat(5, 1000), false, false, repeat(5, 1), {5, 0, 0}},
      {"too big stops the send at it", {100, 100, kMaxUdpSegmentBytes + 1, 100}, true, false, {2}, {2, EMSGSIZE, 1}},
      {"too big after a partial call",
       join({repeat(kMax + 1, 10), {kMaxUdpSegmentBytes + 1}}),
       false,
       false,
       repeat(kMax + 1, 1),
       {kMax + 1, EMSGSIZE, 1}},
      {"refused offload names the run", {100, 200, 200, 200, 100}, true, true, {1}, {1, EINVAL, 4}},
      {"no offload goes where it is refused", {100, 200, 200, 200, 100}, false, true, repeat(5, 1), {5, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New sockets for each case, so a leftover datagram cannot reach the next one.
    Receiver rx;
    UniqueFd tx = udpSocket();
    if (c.no_checksum) {
      const int one = 1;
      ASSERT_EQ(::setsockopt(tx.get(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    }
    const std::vector<std::string> sent = datagramsOf(c.sizes);
    std::vector<iovec> iov;
    // The entries point into the strings of `sent`, which must stay unchanged until the send
    // returns.
    for (const std::string& d : sent) iov.push_back({const_cast<char*>(d.data()), d.size()});
    const sockaddr_in to = addressOf(rx.fd.get());

    const UdpSent r = sendUdpDatagrams(tx.get(), iov, reinterpret_cast<const sockaddr*>(&to), sizeof to, c.offload, 0);
    EXPECT_EQ(r.sent, c.want.sent);
    EXPECT_EQ(r.error, c.want.error);
    EXPECT_EQ(r.refused, c.want.refused);

    std::vector<std::string> got;
    std::vector<size_t> messages;
    // Asks for what was reported as sent, not for all: after a refusal the rest never arrives and
    // read() would run into its timeout.
    rx.read(r.sent, got, messages);
    EXPECT_EQ(got, std::vector<std::string>(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(r.sent)));
    // The offload's runs are visible only here, as the datagrams themselves are the same with or
    // without it.
    EXPECT_EQ(messages, c.messages);
    EXPECT_TRUE(rx.idle());
  }
}

TEST(SendUdpDatagrams, ConnectedSocketNeedsNoAddress) {
  Receiver rx;
  UniqueFd tx = udpSocket();
  const sockaddr_in to = addressOf(rx.fd.get());
  ASSERT_EQ(::connect(tx.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const std::vector<std::string> sent = datagramsOf(repeat(3, 700));
  std::vector<iovec> iov;
  for (const std::string& d : sent) iov.push_back({const_cast<char*>(d.data()), d.size()});

  // Without an address the kernel uses the peer set by connect().
  const UdpSent r = sendUdpDatagrams(tx.get(), iov, nullptr, 0, true, MSG_DONTWAIT);
  EXPECT_EQ(r.sent, 3u);
  EXPECT_EQ(r.error, 0);
  std::vector<std::string> got;
  std::vector<size_t> messages;
  rx.read(3, got, messages);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(messages, std::vector<size_t>{3});
}

}  // namespace
}  // namespace orv::base
