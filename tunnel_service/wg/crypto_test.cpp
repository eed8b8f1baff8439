/*
 * Pins the primitives to fixed outputs, mostly computed by other implementations, so a mistake
 * shared by sealing and opening cannot hide behind a round trip. Keys, nonces and longer messages
 * come from one deterministic byte pattern, and outputs are compared as hex so that a failure
 * prints readable values. XAEAD and key generation have no fixed outputs here and are checked by
 * round trip, tampering and agreement instead. The tests share no state and can run in any order,
 * but within a test the order matters where a buffer is reused or altered between calls.
 */
#include "wg/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/testing.h"
#include "wg/noise.h"

namespace orv::wg {
namespace {

using testkit::unhex;

std::string hex(ByteView b) { return base::hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

// Byte i is i mod 256, the same pattern the Python expressions below use. Lengths above 256 wrap,
// so in counting(1420) byte 256 is 0 again.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// RFC 7693 appendix B ("abc") and the empty message.
TEST(Crypto, HashMatchesBlake2s256) {
  EXPECT_EQ(hex(hash({bytesOf("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The parts are joined with no separator or length between them, so "a", "" and "bc" must hash
  // exactly like "abc".
  EXPECT_EQ(hex(hash({bytesOf("a"), bytesOf(""), bytesOf("bc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(hex(hash({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

// Expected values made with Python's hashlib (its own BLAKE2 code):
//   hashlib.blake2s(bytes(i % 256 for i in range(n)), key=key, digest_size=16)
TEST(Crypto, KeyedMacMatchesBlake2s128) {
  auto key = counting(32);
  // BLAKE2s works on 64-byte blocks, so 63, 64 and 65 sit just below, on and just above a block
  // boundary. Length 0 leaves only the key to be hashed.
  struct Case {
    size_t n;
    const char* want;
  } cases[] = {
      {0, "9536f9b267655743dee97b8a670f9f53"},  {1, "13bacfb85b48a1223c595f8c1e7e82cb"},
      {63, "ece382a8bd5018f1de5da44b72cea75b"}, {64, "f1efa90d2547036841ecd3627fafbc36"},
      {65, "811ff8686d23a435ecbd0bdafcd27b1b"}, {255, "cd075928ab7e6883e697fe7fd3ac43ee"},
  };
  for (const auto& c : cases) {
    auto data = counting(c.n);
    EXPECT_EQ(hex(mac(key, data)), c.want) << c.n;
  }
  // A 16-byte key (cookies key the MAC with 16 bytes).
  EXPECT_EQ(hex(mac(counting(16), bytesOf("abc"))), "75296c2d2c0f51210b383f386bc8b1ff");
}

// Expected values: hmac.new(key, msg, hashlib.blake2s).hexdigest() in Python.
TEST(Crypto, HmacMatchesPythonHmacBlake2s) {
  // The key lengths cover HMAC's key rules for a 64-byte block: 0 and 32 are padded with zeros, 64
  // is used as it is, and 65 is first hashed down to 32 bytes.
  struct Case {
    size_t key_len;
    std::vector<uint8_t> msg;
    const char* want;
  } cases[] = {
      {32, {'a', 'b', 'c'}, "82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f"},
      {0, {}, "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
      {64, counting(100), "647576eb06d7546ce6db9b3c0c1509a64cc7fae9cb732ee3845e7b486ad26edc"},
      {65, {'x'}, "c20a573abd7a49781d032eb36aa7ff10dfd52796daebd11c1f5a3452273532b9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hmac(counting(c.key_len), c.msg)), c.want) << c.key_len;
  }
}

// Expected values from Python: t0 = HMAC(key, input), t1 = HMAC(t0, 0x01),
// t2 = HMAC(t0, t1 || 0x02), t3 = HMAC(t0, t2 || 0x03).
TEST(Crypto, KdfChainsHmacOutputs) {
  auto key = counting(32);
  SymmetricKey a, b, c, only;
  kdf3(key, bytesOf("input"), a, b, c);
  EXPECT_EQ(hex(a.view()), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(hex(b.view()), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(hex(c.view()), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");
  // The first output must not depend on how many outputs are asked for.
  kdf1(key, bytesOf("input"), only);
  EXPECT_EQ(hex(only.view()), hex(a.view()));
}

// HASH(CONSTRUCTION) and HASH(Ci || IDENTIFIER), computed with Python's
// hashlib.blake2s.
TEST(Crypto, HandshakeStartingValues) {
  EXPECT_EQ(hex(initialChainingKey()), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(hex(initialHash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

// Expected ciphertexts from Python's cryptography ChaCha20Poly1305 with the
// nonce 4 zero bytes || little-endian counter.
TEST(Crypto, AeadMatchesChaCha20Poly1305WithCounterNonce) {
  auto key = counting(32);
  std::string plain = "hello wireguard";
  std::vector<uint8_t> sealed(plain.size() + kTagSize);
  aeadSeal(key, 7, bytesOf(plain), bytesOf("ad"), sealed);
  EXPECT_EQ(hex(sealed), "996ae8244dc80de0105329469dfa74d21ab73e79f901bc171e483b618ceda9");

  // An empty plaintext still yields a tag, so the output is exactly kTagSize bytes.
  std::vector<uint8_t> tag(kTagSize);
  aeadSeal(key, 0, {}, {}, tag);
  EXPECT_EQ(hex(tag), "10324f800a160bd9a1794255be7ec29d");

  std::vector<uint8_t> opened(plain.size());
  ASSERT_TRUE(aeadOpen(key, 7, sealed, bytesOf("ad"), opened));
  // Compare before the failing opens below: a bad tag zeroes `opened`.
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
  EXPECT_FALSE(aeadOpen(key, 8, sealed, bytesOf("ad"), opened)) << "wrong counter";
  EXPECT_FALSE(aeadOpen(key, 7, sealed, bytesOf("AD"), opened)) << "wrong associated data";
  sealed[3] ^= 1;
  EXPECT_FALSE(aeadOpen(key, 7, sealed, bytesOf("ad"), opened)) << "flipped bit";
  // 15 bytes cannot hold a tag, and size minus kTagSize would wrap around, so this has to be
  // refused on length alone.
  EXPECT_FALSE(aeadOpen(key, 7, ByteView(sealed).first(kTagSize - 1), {}, opened)) << "short";
}

// The packet path seals and opens in place, its buffers shifted by a header
// either way: every overlap must give what separate buffers give. A forgery
// leaves nothing of its deciphered text behind.
TEST(Crypto, AeadInPlaceAndOverlappingBuffers) {
  auto key = counting(32);
  const auto plain = counting(1420);
  std::vector<uint8_t> want(plain.size() + kTagSize);
  aeadSeal(key, 42, plain, {}, want);
  // A positive shift puts the output that many bytes after the input, a negative one before it.
  // For -16, in_at is 16 and out_at is 0. With 1 and -1 the overlap is not aligned to a cipher
  // block.
  for (int shift : {0, 16, -16, 1, -1}) {
    SCOPED_TRACE(shift);
    const size_t in_at = shift < 0 ? static_cast<size_t>(-shift) : 0;
    const size_t out_at = shift > 0 ? static_cast<size_t>(shift) : 0;
    // The largest offset is 16, so at most 16 + 1436 = 1452 of these 1468 bytes are used.
    std::vector<uint8_t> buf(plain.size() + kTagSize + 32);
    std::copy(plain.begin(), plain.end(), buf.begin() + static_cast<std::ptrdiff_t>(in_at));
    aeadSeal(key, 42, ByteView(buf).subspan(in_at, plain.size()), {},
             MutableBytes(buf).subspan(out_at, plain.size() + kTagSize));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + static_cast<std::ptrdiff_t>(out_at)));

    // Clears what sealing left behind, so the plaintext found afterwards can only come from
    // aeadOpen.
    std::fill(buf.begin(), buf.end(), 0xee);
    std::copy(want.begin(), want.end(), buf.begin() + static_cast<std::ptrdiff_t>(in_at));
    ASSERT_TRUE(aeadOpen(key, 42, ByteView(buf).subspan(in_at, want.size()), {},
                         MutableBytes(buf).subspan(out_at, plain.size())));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin() + static_cast<std::ptrdiff_t>(out_at)));
  }
  std::vector<uint8_t> forged = want;
  forged.back() ^= 1;
  // Filled with a nonzero byte so that the count of zeros below proves aeadOpen overwrote the
  // whole buffer. Zeros from the start would pass even if it wrote nothing.
  std::vector<uint8_t> out(plain.size(), 0xee);
  EXPECT_FALSE(aeadOpen(key, 42, forged, {}, out));
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<std::ptrdiff_t>(out.size()));
}

TEST(Crypto, XaeadRoundTripAndTamper) {
  auto key = counting(32);
  auto nonce = counting(kXNonceSize);
  std::string plain = "cookie cookie!!!";
  std::vector<uint8_t> sealed(plain.size() + kTagSize), opened(plain.size());
  xaeadSeal(key, nonce, bytesOf(plain), bytesOf("mac1"), sealed);
  ASSERT_TRUE(xaeadOpen(key, nonce, sealed, bytesOf("mac1"), opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
  EXPECT_FALSE(xaeadOpen(key, nonce, sealed, bytesOf("mac2"), opened));
  // The last of the 24 nonce bytes: an implementation that used only a shorter prefix would still
  // open this.
  nonce[23] ^= 1;
  EXPECT_FALSE(xaeadOpen(key, nonce, sealed, bytesOf("mac1"), opened));
}

// RFC 7748 section 6.1.
TEST(Crypto, X25519MatchesRfc7748) {
  // This scalar is not clamped: its first byte 0x77 has the low three bits set and its last byte
  // 0x2a has bit 6 clear. The expected values therefore hold only if the multiplication clamps it.
  PrivateKey alice(unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  PublicKey bob{};
  auto b = unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  std::copy(b.begin(), b.end(), bob.begin());
  EXPECT_EQ(hex(publicKeyOf(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = dh(alice, bob);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(hex(shared->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  PublicKey low_order{};  // the point 0 gives an all-zero secret
  EXPECT_FALSE(dh(alice, low_order).has_value());
}

TEST(Crypto, GeneratedKeysAreClampedAndAgree) {
  PrivateKey a = generatePrivateKey(), b = generatePrivateKey();
  // Clamping clears the low three bits, making the scalar a multiple of 8, and in the last byte
  // clears bit 7 and sets bit 6.
  EXPECT_EQ(a.data()[0] & 7, 0);
  EXPECT_EQ(a.data()[31] & 0xc0, 0x40);
  auto ab = dh(a, publicKeyOf(b));
  auto ba = dh(b, publicKeyOf(a));
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(equal(ab->view(), ba->view()));
}

TEST(Crypto, KeysFromBytesOnlyAtTheirLength) {
  std::vector<uint8_t> bytes(33);
  // Starting at 1 leaves no zero byte, so a key left at its zeroed default cannot match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  // 33 bytes must be refused rather than cut to 32, and 31 rather than padded.
  for (size_t n : {size_t{0}, size_t{31}, size_t{33}}) {
    const ByteView view(bytes.data(), n);
    EXPECT_FALSE(privateKeyFromBytes(view)) << n << " bytes";
    EXPECT_FALSE(publicKeyFromBytes(view)) << n << " bytes";
  }
  const ByteView exact(bytes.data(), kKeySize);
  auto priv = privateKeyFromBytes(exact);
  auto pub = publicKeyFromBytes(exact);
  ASSERT_TRUE(priv && pub);
  EXPECT_TRUE(equal(priv->view(), exact));
  EXPECT_TRUE(equal(bytesOf(*pub), exact));
}

TEST(Crypto, EqualAndZero) {
  auto a = counting(5);
  auto b = counting(5);
  EXPECT_TRUE(equal(a, b));
  // Only the last byte differs, so a comparison that stops short would miss it.
  b[4] ^= 1;
  EXPECT_FALSE(equal(a, b));
  EXPECT_FALSE(equal(a, ByteView(a).first(4)));
  EXPECT_TRUE(isZero(std::vector<uint8_t>(3)));
  // The first byte of `a` is 0, so isZero has to look beyond it.
  EXPECT_FALSE(isZero(a));
}

}  // namespace
}  // namespace orv::wg
