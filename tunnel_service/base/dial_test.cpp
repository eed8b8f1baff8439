// Dialing on loopback; name lookups against a resolver that never answers are
// tested in a namespace of their own (tests/hub_fallback_test.cpp).
#include "base/dial.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/listener.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;
using testkit::Listener;

TEST(SplitHostPort, HostAndDecimalPort) {
  struct Case {
    std::string in;
    // No value means the address must be refused; the port is then not compared.
    std::optional<std::string> host;
    uint16_t port = 0;
  };
  const Case cases[] = {
      {"192.0.2.1:443", "192.0.2.1", 443},
      {"[2001:db8::1]:53", "2001:db8::1", 53},
      {"api.example:65535", "api.example", 65535},
      {":0", "", 0},
      {"192.0.2.1", std::nullopt},
      {"192.0.2.1:", std::nullopt},
      {"192.0.2.1:65536", std::nullopt},
      {"192.0.2.1:+443", std::nullopt},
      {"192.0.2.1:https", std::nullopt},
      {"192.0.2.1:000443", std::nullopt},
  };
  // The refusals have different grounds: 65536 has five digits but is too large, while 000443
  // would be 443 but has six digits. An empty host, as in ":0", is accepted here.
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.host.has_value()) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->host, *c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}

TEST(DialTCP, FailuresNameTheStepThatFailed) {
  // Opened before the port for `closed` is taken and freed; opened afterwards, it might be given
  // that same port, and the refused case would connect.
  Listener listening;
  const std::string closed = "127.0.0.1:" + std::to_string(Listener().port());  // gone again at once
  const std::string live = "127.0.0.1:" + std::to_string(listening.port());
  struct Case {
    std::string network, address, want;
  };
  // The first three fail while the address is parsed, before any lookup. The tcp6 row does
  // resolve, as a numeric IPv4 address, but the family filter then leaves nothing to connect to.
  const Case cases[] = {
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:http", "dial tcp: address 127.0.0.1:http: invalid port"},
      {"tcp", "127.0.0.1:70000", "dial tcp: address 127.0.0.1:70000: invalid port"},
      {"tcp6", live, "dial tcp6: lookup 127.0.0.1: no suitable address found"},
      {"tcp", closed, "dial tcp " + closed + ": connect: Connection refused"},
  };
  for (const auto& c : cases) {
    auto fd = dialTcp(Context::background(), c.network, c.address, {.limit = 10s});
    ASSERT_FALSE(fd.ok()) << c.address;
    EXPECT_EQ(fd.error().text(), c.want);
  }
}

TEST(DialTCP, ControlRunsBeforeTheConnectAndMayRefuse) {
  Listener l;
  const std::string addr = "127.0.0.1:" + std::to_string(l.port());
  std::vector<std::string> seen;
  DialOptions opts{.limit = 10s, .control = [&](const std::string& network, const std::string& address, int fd) {
                     EXPECT_GE(fd, 0);
                     seen.push_back(network + " " + address);
                     return Status();
                   }};
  auto fd = dialTcp(Context::background(), "tcp", addr, opts);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  // The hook is told the family of the address being tried, "tcp4", although the caller asked for
  // "tcp". One numeric address means one call.
  EXPECT_THAT(seen, ::testing::ElementsAre("tcp4 " + addr));
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "the socket comes back blocking";

  // Error::is compares identity, not text, so the hook has to return this very error, or a copy of
  // it, for the check below to hold.
  const Error no("pin: no interface");
  opts.control = [&](const std::string&, const std::string&, int) { return Status(no); };
  auto refused = dialTcp(Context::background(), "tcp", addr, opts);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(no));
  EXPECT_EQ(refused.error().text(), "dial tcp " + addr + ": pin: no interface");
}

// A connect that hangs ends with the limit (on the given clock) or with the
// caller's cancel, in words that say which, the context's error in the chain.
TEST(DialTCP, TheLimitOrACancelEndsAHangingConnect) {
  Listener full(true);
  const std::string addr = "127.0.0.1:" + std::to_string(full.port());
  struct Case {
    bool cancel;
    std::string want;
    const Error& chained;
  };
  const Case cases[] = {
      {false, "dial tcp " + addr + ": i/o timeout", deadlineExceeded()},
      {true, "dial tcp " + addr + ": operation was canceled", canceled()},
  };
  for (const auto& c : cases) {
    // The limit runs on this clock, so ten seconds pass only when the test advances it.
    FakeClock clock;
    Context ctx = Context::withCancel(Context::background());
    // Fulfilled by the control hook, which runs after dialTcp has set its limit. Advancing the
    // clock before that could start the limit at the later time, and the dial would go on waiting.
    // The hook may run only once per case, since a second set_value would throw.
    std::promise<void> connecting;
    DialOptions opts{.limit = 10s,
                     .control =
                         [&](const std::string&, const std::string&, int) {
                           connecting.set_value();
                           return Status();
                         },
                     .clock = &clock};
    // Needs a thread of its own: a deferred call would not start until get(), and the wait below
    // would block forever.
    auto dialing = std::async(std::launch::async, [&] { return dialTcp(ctx, "tcp", addr, opts); });
    connecting.get_future().wait();
    if (c.cancel) {
      ctx.cancel();
    } else {
      clock.advance(10s);
    }
    auto r = dialing.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(r.error().is(c.chained));
    // dialTcp cancels its inner context on return, so the timer is gone even in the cancel case,
    // where it has not fired.
    EXPECT_EQ(clock.pending(), 0u) << "the limit's timer is released";
  }
}

}  // namespace
}  // namespace orv::base
