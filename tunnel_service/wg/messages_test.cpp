/*
 * Pins the wire layout with literal byte offsets, so a writer and parser that agree on a wrong
 * layout still fail. A table drives classify across types and sizes. The layout tests give
 * neighbouring fields different values, write the message, probe single bytes and parse the result
 * back. The last test checks which index receiverIndex picks from each kind of message.
 */
#include "wg/messages.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv::wg {
namespace {

// The 0xaa filler makes the bytes after the first four nonzero, so a case passes only if classify
// ignores the body. The size guards allow datagrams shorter than those four bytes, such as
// datagram(4, 3).
std::vector<uint8_t> datagram(uint8_t type, size_t size) {
  std::vector<uint8_t> d(size, 0xaa);
  if (size > 0) d[0] = type;
  for (size_t i = 1; i < 4 && i < size; ++i) d[i] = 0;
  return d;
}

TEST(Messages, ClassifyChecksTypeSizeAndReservedBytes) {
  // Transport has only a lower bound, so 32 and 1500 pass and 31 fails. Types 0 and 5 come with
  // sizes that suit types 1 and 4, which leaves the type byte as the only reason to refuse.
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    std::optional<MessageType> want;
  } cases[] = {
      {"initiation", datagram(1, 148), MessageType::kInitiation},
      {"initiation short", datagram(1, 147), std::nullopt},
      {"initiation long", datagram(1, 149), std::nullopt},
      {"response", datagram(2, 92), MessageType::kResponse},
      {"response long", datagram(2, 93), std::nullopt},
      {"cookie reply", datagram(3, 64), MessageType::kCookieReply},
      {"cookie reply short", datagram(3, 63), std::nullopt},
      {"keepalive", datagram(4, 32), MessageType::kTransport},
      {"transport data", datagram(4, 1500), MessageType::kTransport},
      {"transport short", datagram(4, 31), std::nullopt},
      {"type 0", datagram(0, 148), std::nullopt},
      {"type 5", datagram(5, 32), std::nullopt},
      {"empty", {}, std::nullopt},
      {"header only", datagram(4, 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.d), c.want) << c.name;

  for (size_t i = 1; i < 4; ++i) {
    auto d = datagram(1, 148);
    d[i] = 1;
    EXPECT_FALSE(classify(d)) << "reserved byte " << i;
    EXPECT_FALSE(Initiation::parse(d)) << "reserved byte " << i;
  }
}

TEST(Messages, InitiationLayout) {
  Initiation m;
  m.sender = 0x04030201;
  m.ephemeral.fill(0x11);
  m.encrypted_static.fill(0x22);
  m.encrypted_timestamp.fill(0x33);
  m.mac1.fill(0x44);
  m.mac2.fill(0x55);
  auto out = m.write();
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[4], 1);
  EXPECT_EQ(out[7], 4);
  EXPECT_EQ(out[8], 0x11);
  // Offsets add up from the field sizes: 8 + 32 key bytes = 40, + 48 (key and tag) = 88, + 28
  // (timestamp and tag) = 116, where mac1 starts.
  EXPECT_EQ(out[40], 0x22);
  EXPECT_EQ(out[88], 0x33);
  EXPECT_EQ(out[kInitiationMac1Offset - 1], 0x33);
  EXPECT_EQ(out[kInitiationMac1Offset], 0x44);
  EXPECT_EQ(out[kInitiationMac2Offset], 0x55);
  auto back = Initiation::parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->write(), out);
}

TEST(Messages, ResponseLayout) {
  Response m;
  m.sender = 7;
  m.receiver = 0xa0b0c0d0;
  m.ephemeral.fill(0x11);
  m.encrypted_nothing.fill(0x22);
  m.mac1.fill(0x44);
  m.mac2.fill(0x55);
  auto out = m.write();
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[4], 7);
  EXPECT_EQ(out[8], 0xd0);
  EXPECT_EQ(out[11], 0xa0);
  EXPECT_EQ(out[12], 0x11);
  EXPECT_EQ(out[44], 0x22);
  EXPECT_EQ(out[kResponseMac1Offset], 0x44);
  EXPECT_EQ(out[kResponseMac2Offset], 0x55);
  auto back = Response::parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sender, 7u);
  EXPECT_EQ(back->receiver, 0xa0b0c0d0u);
  EXPECT_EQ(back->write(), out);
}

TEST(Messages, CookieReplyAndTransportHeaderLayout) {
  CookieReply c;
  c.receiver = 9;
  c.nonce.fill(0x66);
  c.encrypted_cookie.fill(0x77);
  auto out = c.write();
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[4], 9);
  EXPECT_EQ(out[8], 0x66);
  EXPECT_EQ(out[32], 0x77);
  EXPECT_EQ(CookieReply::parse(out)->write(), out);

  // The header fills only 16 bytes, but parse wants a whole transport datagram, hence the 32-byte
  // buffer.
  std::vector<uint8_t> t(32, 0);
  TransportHeader{0x01020304, 0x1122334455667788}.write(t);
  EXPECT_EQ(t[0], 4);
  EXPECT_EQ(t[4], 0x04);
  EXPECT_EQ(t[8], 0x88);
  EXPECT_EQ(t[15], 0x11);
  auto h = TransportHeader::parse(t);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->receiver, 0x01020304u);
  EXPECT_EQ(h->counter, 0x1122334455667788u);
}

TEST(Messages, ReceiverIndexRoutesByType) {
  Response r;
  r.sender = 1;
  r.receiver = 2;
  auto response = r.write();
  CookieReply c;
  c.receiver = 3;
  auto cookie = c.write();
  std::vector<uint8_t> transport(32, 0);
  TransportHeader{4, 0}.write(transport);
  EXPECT_EQ(receiverIndex(response), 2u);
  EXPECT_EQ(receiverIndex(cookie), 3u);
  EXPECT_EQ(receiverIndex(transport), 4u);
  EXPECT_EQ(receiverIndex(Initiation{}.write()), std::nullopt);
  // The index bytes are present at 31 bytes, yet a datagram below the minimum must not be routed.
  EXPECT_EQ(receiverIndex(ByteView(transport).first(31)), std::nullopt);
}

}  // namespace
}  // namespace orv::wg
