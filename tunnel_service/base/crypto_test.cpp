/*
 * Checks the crypto functions against published test vectors and against their own rules on sizes,
 * failures and freshness. Vectors are written in hex: unhex turns them into the raw bytes the
 * functions take, and tohex turns results back, so a mismatch prints as readable text. Where an
 * error's text is checked, it is compared in full, which makes the wording part of the contract.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orv::base::crypto {
namespace {

// Takes lowercase hex only and checks nothing: 'A' would count as -22, and an odd last digit is
// dropped. "af82" gives 10 * 16 + 15 = 175 and 8 * 16 + 2 = 130.
std::string unhex(std::string_view h) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(nibble(h[i]) * 16 + nibble(h[i + 1]));
  return out;
}

std::string tohex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that where char is signed a byte from 0x80 up doesn't become a negative index;
  // 0xaf splits into 10 and 15, giving "af".
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

struct Ed25519Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, TEST 1 to 3.
const Ed25519Vector kEd25519Vectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kEd25519Vectors) {
    SCOPED_TRACE(v.name);
    auto keys = ed25519FromSeed(unhex(v.seed));
    ASSERT_TRUE(keys.ok()) << keys.error().text();
    EXPECT_EQ(tohex(keys->public_key), v.public_key);
    // Pins the private key's layout, 32 bytes of seed and then 32 of public key, which is 128 hex
    // digits.
    EXPECT_EQ(tohex(keys->private_key.view()), std::string(v.seed) + v.public_key);

    auto sig = ed25519Sign(keys->private_key, unhex(v.message));
    ASSERT_TRUE(sig.ok()) << sig.error().text();
    // Ed25519 signing uses no randomness, so the signature can be compared byte for byte and not
    // merely verified.
    EXPECT_EQ(tohex(*sig), v.signature);
    EXPECT_TRUE(ed25519Verify(keys->public_key, unhex(v.message), *sig));
  }
}

TEST(Ed25519, VerifyRejectsAnyChangeAndWrongLengths) {
  // The third vector is used for its two-byte message: flip(msg, 9) below changes byte 1, turning
  // 0x82 into 0x80. The other messages have no byte 1.
  const auto& v = kEd25519Vectors[2];
  const std::string pub = unhex(v.public_key), msg = unhex(v.message), sig = unhex(v.signature);
  // Without this, a verify that rejected everything would pass the rest of the test.
  ASSERT_TRUE(ed25519Verify(pub, msg, sig));

  auto flip = [](std::string s, size_t bit) {
    s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
    return s;
  };
  // A signature is two 32-byte halves, so bits 0 and 255 are the ends of the first and 256 and 511
  // the ends of the second. Bit 77 is bit 5 of byte 9.
  for (size_t bit : {0u, 77u, 255u, 256u, 511u}) {
    EXPECT_FALSE(ed25519Verify(pub, msg, flip(sig, bit))) << "signature bit " << bit;
  }
  EXPECT_FALSE(ed25519Verify(flip(pub, 3), msg, sig));
  EXPECT_FALSE(ed25519Verify(pub, flip(msg, 9), sig));
  EXPECT_FALSE(ed25519Verify(pub, msg + "x", sig));

  EXPECT_FALSE(ed25519Verify(pub.substr(0, 31), msg, sig));
  // Adding the character '\0' makes 33 bytes; a string literal "\0" would add nothing, as it ends
  // at its first NUL.
  EXPECT_FALSE(ed25519Verify(pub + '\0', msg, sig));
  EXPECT_FALSE(ed25519Verify("", msg, sig));
  EXPECT_FALSE(ed25519Verify(pub, msg, sig.substr(0, 63)));
  EXPECT_FALSE(ed25519Verify(pub, msg, sig + '\0'));
  EXPECT_FALSE(ed25519Verify(pub, msg, ""));
}

TEST(Ed25519, WrongKeySizesAreErrors) {
  // Besides the neighbours of 32, this tries 64, the size of a private key passed where a seed
  // belongs; the loop below tries the reverse mix-up with 32.
  for (size_t n : {0u, 31u, 33u, 64u}) {
    auto keys = ed25519FromSeed(std::string(n, 'k'));
    ASSERT_FALSE(keys.ok()) << n;
    EXPECT_EQ(keys.error().text(), "crypto: ed25519 seed must be 32 bytes, got " + std::to_string(n));
  }
  for (size_t n : {0u, 32u, 63u, 65u}) {
    auto sig = ed25519Sign(Secret(std::string(n, 'k')), "m");
    ASSERT_FALSE(sig.ok()) << n;
    EXPECT_EQ(sig.error().text(), "crypto: ed25519 private key must be 64 bytes, got " + std::to_string(n));
  }
}

TEST(Ed25519, GeneratedKeysSignAndDiffer) {
  Ed25519Keys a = ed25519Generate(), b = ed25519Generate();
  ASSERT_EQ(a.public_key.size(), kEd25519Public);
  ASSERT_EQ(a.private_key.size(), kEd25519Private);
  EXPECT_NE(a.public_key, b.public_key);
  // The private key is seed || public key, so re-deriving it from its seed matches.
  auto again = ed25519FromSeed(a.private_key.view().substr(0, kEd25519Seed));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->public_key, a.public_key);

  auto sig = ed25519Sign(a.private_key, "hello");
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(ed25519Verify(a.public_key, "hello", *sig));
  EXPECT_FALSE(ed25519Verify(b.public_key, "hello", *sig));
}

TEST(X25519, Rfc7748Vector) {
  // RFC 7748, section 6.1.
  const Secret alice(unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const Secret bob(unhex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  const char* alice_pub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const char* bob_pub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

  // These private keys are not clamped beforehand: the first starts with 0x77, whose low three
  // bits are set. The expected public keys therefore also check that clamping happens on use.
  auto a_pub = x25519Public(alice), b_pub = x25519Public(bob);
  ASSERT_TRUE(a_pub.ok() && b_pub.ok());
  EXPECT_EQ(tohex(*a_pub), alice_pub);
  EXPECT_EQ(tohex(*b_pub), bob_pub);

  auto k1 = x25519Shared(alice, unhex(bob_pub)), k2 = x25519Shared(bob, unhex(alice_pub));
  ASSERT_TRUE(k1.ok() && k2.ok());
  EXPECT_EQ(tohex(k1->view()), shared);
  EXPECT_EQ(tohex(k2->view()), shared);
}

TEST(X25519, LowOrderPeerKeysAreErrors) {
  // A random key will do: clamping makes the scalar a multiple of 8, which takes the low-order
  // points below to zero whatever its other bits are.
  const Secret priv = x25519Generate();
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
  };
  for (const char* peer : low_order) {
    auto k = x25519Shared(priv, unhex(peer));
    ASSERT_FALSE(k.ok()) << peer;
    EXPECT_EQ(k.error().text(), "crypto: x25519 shared secret is zero");
  }
}

TEST(X25519, WrongSizesAndGeneratedPairs) {
  EXPECT_FALSE(x25519Public(Secret(31)).ok());
  // The private key has the right length, so the error must come from the peer's key.
  auto bad = x25519Shared(Secret(32), std::string(31, '\x09'));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "crypto: x25519 public key must be 32 bytes, got 31");

  Secret a = x25519Generate(), b = x25519Generate();
  ASSERT_EQ(a.size(), kX25519Key);
  auto ab = x25519Shared(a, *x25519Public(b)), ba = x25519Shared(b, *x25519Public(a));
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_TRUE(equal(ab->view(), ba->view()));
}

TEST(Sha256, KnownDigests) {
  // The inputs also exercise padding. The 56-byte one needs 56 + 1 + 8 = 65 bytes with its marker
  // and length, so it spills into a second 64-byte block; a million bytes fill exactly 15625
  // blocks, leaving the padding a block of its own.
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(tohex(sha256(c.input)), c.digest) << c.input.substr(0, 60);
}

TEST(Equal, ComparesContentAndLength) {
  // The last row gives its length, 3, explicitly. Built from the bare literals, both strings would
  // stop at the NUL as "a" and compare equal.
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},       {"abc", "abc", true}, {"abc", "abd", false},
      {"abc", "ab", false}, {"", "a", false},     {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(equal(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Random, SizesAndFreshness) {
  EXPECT_TRUE(randomBytes(0).empty());
  std::string a = randomBytes(32), b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 32 random bytes are too unlikely to make this flaky.
  EXPECT_NE(a, b);
  EXPECT_EQ(randomSecret(16).size(), 16u);
}

TEST(Secret, CopyAndMove) {
  // Twelve characters fit the inline storage of common std::string implementations, where a move
  // copies the bytes instead of handing over a buffer. That is the case in which the source could
  // keep its content.
  Secret a("key material");
  Secret b = a;
  EXPECT_EQ(b.view(), "key material");
  Secret c = std::move(a);
  EXPECT_EQ(c.view(), "key material");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moving must not leave a copy behind
  b = std::move(c);
  EXPECT_EQ(b.view(), "key material");
  EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move)
  c = b;
  EXPECT_EQ(c.view(), "key material");
}

}  // namespace
}  // namespace orv::base::crypto
