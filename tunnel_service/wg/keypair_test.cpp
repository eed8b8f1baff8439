/*
 * Exercises sealing and opening between two keypairs that mirror each other. The helpers seal()
 * and open() wrap the buffer handling, so most tests work on whole messages and change single
 * bytes of them. The cases cover padding sizes, both directions, refused messages, replay, sealing
 * in place and a short output buffer.
 */
#include "wg/keypair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::wg {
namespace {

// Two ends of one session: a seals with k1 and b opens with it, k2 serves the other way, and the
// indexes 10 and 20 are swapped to match. The keys stand before the keypairs because members are
// initialised in declaration order.
struct Pair {
  SymmetricKey k1, k2;
  Keypair a, b;
  Pair() : k1(make(1)), k2(make(2)), a(k1, k2, /*local*/ 10, /*remote*/ 20, true, {}), b(k2, k1, 20, 10, false, {}) {}
  static SymmetricKey make(uint8_t fill) {
    std::vector<uint8_t> v(32, fill);
    return SymmetricKey(v);
  }
};

std::vector<uint8_t> seal(Keypair& k, std::string_view plain, size_t mtu = 0) {
  std::vector<uint8_t> out(Keypair::sealedSize(plain.size(), mtu));
  auto n = k.seal(bytesOf(plain), out, mtu);
  EXPECT_TRUE(n);
  // A refused seal leaves an empty vector besides the failed expectation.
  out.resize(n.value_or(0));
  return out;
}

std::optional<std::string> open(Keypair& k, ByteView msg) {
  std::vector<uint8_t> out(msg.size());
  auto n = k.open(msg, out);
  if (!n) return std::nullopt;
  // The zero padding stays in the result, so callers compare with it or cut it off.
  return std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(*n));
}

TEST(Keypair, SealedSizePadsToSixteenUpToMtu) {
  struct Case {
    size_t len, mtu, want;
  } cases[] = {
      {0, 0, 32},         {1, 0, 48},         {16, 0, 48},        {17, 0, 64},
      {1419, 1420, 1452}, {1420, 1420, 1452}, {1500, 1420, 1532}, {1413, 1420, 1452},
  };
  for (const auto& c : cases) EXPECT_EQ(Keypair::sealedSize(c.len, c.mtu), c.want) << c.len << "/" << c.mtu;
}

TEST(Keypair, SealOpenBothWaysWithPadding) {
  Pair p;
  auto m = seal(p.a, "hello");
  // 5 bytes are padded to 16, and header and tag add 32.
  ASSERT_EQ(m.size(), 48u);
  EXPECT_EQ(m[0], 4);
  EXPECT_EQ(m[4], 20) << "addressed to the peer's index";
  EXPECT_EQ(open(p.b, m), std::string("hello") + std::string(11, '\0'));

  auto keepalive = seal(p.b, "");
  ASSERT_EQ(keepalive.size(), 32u);
  EXPECT_FALSE(p.a.receivedAny());
  EXPECT_EQ(open(p.a, keepalive), "");
  EXPECT_TRUE(p.a.receivedAny());
  EXPECT_EQ(p.a.sendCounter(), 1u);
  // Byte 8 is the lowest byte of the counter; "hello" used counter 0.
  EXPECT_EQ(seal(p.a, "x")[8], 1) << "counter 1 in the header";
}

TEST(Keypair, OpenRejects) {
  Pair p;
  auto m = seal(p.a, "data");
  auto flipped = m;
  // Byte 20 lies past the 16-byte header, in the encrypted body.
  flipped[20] ^= 1;
  auto wrong_index = m;
  wrong_index[4] = 21;
  auto counter_changed = m;
  counter_changed[8] = 1;

  EXPECT_FALSE(open(p.b, flipped)) << "tampered";
  EXPECT_FALSE(open(p.b, wrong_index)) << "other receiver";
  EXPECT_FALSE(open(p.b, counter_changed)) << "counter is authenticated through the nonce";
  // The message names receiver 20, while a's local index is 10.
  EXPECT_FALSE(open(p.a, m)) << "own message";
  EXPECT_FALSE(open(p.b, ByteView(m).first(31))) << "short";
  // The refused copies with the same counter must not have used it up.
  ASSERT_TRUE(open(p.b, m));
  EXPECT_FALSE(open(p.b, m)) << "replayed";
}

TEST(Keypair, FailedOpenDoesNotMarkCounter) {
  Pair p;
  auto m = seal(p.a, "data");
  auto flipped = m;
  // The last byte belongs to the tag, so the decryption fails after the replay check has passed.
  flipped[m.size() - 1] ^= 1;
  EXPECT_FALSE(open(p.b, flipped));
  EXPECT_TRUE(open(p.b, m));
}

TEST(Keypair, SealInPlaceFromHeadroom) {
  Pair p;
  std::string plain = "in place packet!!";  // 17 bytes
  std::vector<uint8_t> buf(Keypair::sealedSize(plain.size()));
  std::copy(plain.begin(), plain.end(), buf.begin() + kTransportHeaderSize);
  auto n = p.a.seal(ByteView(buf).subspan(kTransportHeaderSize, plain.size()), buf);
  ASSERT_EQ(n, buf.size());
  auto got = open(p.b, buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->substr(0, plain.size()), plain);
}

TEST(Keypair, SealRefusesSmallBuffer) {
  Pair p;
  // "hello" needs 48 bytes, so this is one short.
  std::vector<uint8_t> out(47);
  EXPECT_FALSE(p.a.seal(bytesOf("hello"), out));
  EXPECT_EQ(p.a.sendCounter(), 0u) << "no counter spent";
}

}  // namespace
}  // namespace orv::wg
