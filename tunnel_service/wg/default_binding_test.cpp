/*
 * Runs the UDP binding over loopback with real sockets: what one binding sends is read through the
 * receive functions another returned from open(). Opening with port 0 lets the system pick a free
 * port, and the tests address the port that open() reports. A receive blocks until data or close()
 * ends it, so each one here follows a successful send or is paired with a close().
 */
#include "wg/default_binding.h"

#include <gtest/gtest.h>

#include <thread>

namespace orv::wg {
namespace {

// Owns copies of the bytes, since the receive buffers die with the call; from[i] is the sender of
// datagrams[i].
struct Received {
  BatchResult result;
  std::vector<std::string> datagrams;
  std::vector<Endpoint> from;
};

// Makes one call with room for four datagrams. Only the first result.count sizes and endpoints are
// read, so a call that fails with none leaves both lists empty.
Received receiveOnce(ReceiveFunc& fn) {
  std::vector<std::vector<uint8_t>> storage(4, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(4);
  std::vector<Endpoint> eps(4);
  Received r;
  r.result = fn(bufs, sizes, eps);
  for (size_t i = 0; i < r.result.count; ++i) {
    r.datagrams.emplace_back(reinterpret_cast<char*>(storage[i].data()), sizes[i]);
    r.from.push_back(eps[i]);
  }
  return r;
}

base::Status sendText(SocketBinding& b, const std::string& text, const Endpoint& to) {
  std::span<const uint8_t> one(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return b.send(std::span(&one, 1), to);
}

TEST(DefaultBinding, SendsAndReceivesOnBothFamilies) {
  DefaultBinding a, b;
  auto oa = a.open(0);
  auto ob = b.open(0);
  ASSERT_TRUE(oa.ok()) << oa.error().text();
  ASSERT_TRUE(ob.ok()) << ob.error().text();
  ASSERT_NE(oa->port, 0);
  ASSERT_EQ(ob->receivers.size(), 2u);  // IPv4 then IPv6

  ASSERT_TRUE(sendText(a, "four", *Endpoint::parse(fmt::format("127.0.0.1:{}", ob->port))).ok());
  Received r4 = receiveOnce(ob->receivers[0]);
  ASSERT_EQ(r4.datagrams, std::vector<std::string>{"four"});
  EXPECT_EQ(r4.from[0].text(), fmt::format("127.0.0.1:{}", oa->port));

  // Without an IPv6 loopback the send fails, and a receive would then wait for a datagram that
  // never comes.
  if (sendText(a, "six", *Endpoint::parse(fmt::format("[::1]:{}", ob->port))).ok()) {
    Received r6 = receiveOnce(ob->receivers[1]);
    ASSERT_EQ(r6.datagrams, std::vector<std::string>{"six"});
    EXPECT_EQ(r6.from[0].text(), fmt::format("[::1]:{}", oa->port));
  }
}

TEST(DefaultBinding, CloseUnblocksAReceiveAndFreesThePort) {
  DefaultBinding b;
  auto o = b.open(0);
  ASSERT_TRUE(o.ok());
  uint16_t port = o->port;
  std::optional<BatchResult> got;
  // Nothing is sent, so only close() can end this call; the result must be the same whether the
  // thread gets there before or after it.
  std::jthread reader([&] { got = receiveOnce(o->receivers[0]).result; });
  ASSERT_TRUE(b.close().ok());
  reader.join();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->err);
  EXPECT_TRUE(got->err->is(errNetClosed()));
  // A call after close reports the same, and the set reopens on its port.
  EXPECT_TRUE(receiveOnce(o->receivers[0]).result.err->is(errNetClosed()));
  // Binding the same port shows that close() released it, even though the old receive functions in
  // o are still held.
  auto again = b.open(port);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->port, port);
  EXPECT_TRUE(b.close().ok());
  EXPECT_TRUE(b.close().ok());
}

TEST(DefaultBinding, DropFlagDiscardsAFamilysSends) {
  DefaultBinding a, b;
  auto oa = a.open(0);
  auto ob = b.open(0);
  ASSERT_TRUE(oa.ok() && ob.ok());
  ASSERT_TRUE(a.bindToInterface4(0, true).ok());
  auto to = *Endpoint::parse(fmt::format("127.0.0.1:{}", ob->port));
  // A discarded send still reports success.
  ASSERT_TRUE(sendText(a, "dropped", to).ok());
  ASSERT_TRUE(a.bindToInterface4(0, false).ok());
  ASSERT_TRUE(sendText(a, "sent", to).ok());
  Received r = receiveOnce(ob->receivers[0]);
  ASSERT_FALSE(r.datagrams.empty());
  // Had the first datagram gone out, it would be queued ahead of this one on the same socket.
  EXPECT_EQ(r.datagrams[0], "sent");
}

// One send of many datagrams (runs of one size broken by others, as a
// tunnel's batches are) arrives as those datagrams, in order, from the
// sender, whether the kernel's offloads carry them or not; a reader with
// fewer buffers than a coalesced read holds gets the rest on its next calls.
class DefaultBindingBurst : public ::testing::TestWithParam<bool> {};

TEST_P(DefaultBindingBurst, ArrivesWholeAndInOrder) {
  DefaultBinding a(BindingOptions{.offloads = GetParam()}), b(BindingOptions{.offloads = GetParam()});
  auto oa = a.open(0);
  auto ob = b.open(0);
  ASSERT_TRUE(oa.ok() && ob.ok());
  // 70 datagrams of 1000 bytes exceed both kBatch (64) and the 65535 bytes one UDP send can carry,
  // so the run has to be split.
  std::vector<size_t> lengths(70, 1000);
  lengths.insert(lengths.end(), {300, 1000, 1000, 1400, 1, 1000, 999, 1000});
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::vector<uint8_t> d(lengths[i]);
    // Start bytes step by 31 modulo 256 (0, 31, 62, and 23 for datagram 9), so all 78 differ and a
    // swap of equal-sized datagrams shows.
    for (size_t j = 0; j < d.size(); ++j) d[j] = static_cast<uint8_t>(i * 31 + j);
    sent.push_back(std::move(d));
  }
  std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());

  // The number also indexes receivers: 0 is IPv4, 1 is IPv6.
  for (auto [family, host] : {std::pair{0, "127.0.0.1"}, std::pair{1, "[::1]"}}) {
    SCOPED_TRACE(host);
    auto to = *Endpoint::parse(fmt::format("{}:{}", host, ob->port));
    auto st = a.send(spans, to);
    if (family == 1 && !st.ok()) continue;  // no IPv6 loopback here
    ASSERT_TRUE(st.ok()) << st.error().text();
    std::vector<std::vector<uint8_t>> got;
    std::string from = fmt::format("{}:{}", host, oa->port);
    // Three buffers a call means at least 26 calls for 78 datagrams.
    while (got.size() < sent.size()) {
      std::vector<std::vector<uint8_t>> storage(3, std::vector<uint8_t>(2048));
      std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
      std::vector<size_t> sizes(3);
      std::vector<Endpoint> eps(3);
      BatchResult r = ob->receivers[static_cast<size_t>(family)](bufs, sizes, eps);
      ASSERT_FALSE(r.err) << r.err->text();
      for (size_t i = 0; i < r.count; ++i) {
        got.emplace_back(storage[i].begin(), storage[i].begin() + static_cast<std::ptrdiff_t>(sizes[i]));
        EXPECT_EQ(eps[i].text(), from);
      }
    }
    EXPECT_EQ(got, sent);
  }
}

INSTANTIATE_TEST_SUITE_P(Offloads, DefaultBindingBurst, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST(DefaultBinding, SendWhileClosedFails) {
  DefaultBinding b;
  EXPECT_TRUE(sendText(b, "x", *Endpoint::parse("127.0.0.1:9")).error().is(errNetClosed()));
}

}  // namespace
}  // namespace orv::wg
