/*
 * Holds the text that requests are signed over to its exact bytes, since one changed byte would
 * make the backend's check fail. Expected strings are spelled out in full for the canonical text
 * and the digest, while the signature is checked by verifying it with a freshly generated key
 * pair.
 */
#include "contract/signing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/crypto.h"
#include "base/json.h"

namespace orv::contract {
namespace {

// SHA-256 of zero bytes. canonicalRequest() takes its body line from pinShA256(), so the same
// value serves both the empty-body rows and the pin test.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(CanonicalRequest, ExactLines) {
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    int64_t ts;
    uint64_t counter;
    std::string want;
  };
  const Case cases[] = {
      {"lower-case method, empty body", "post", "", 1700000000, 7,
       std::string("req/1\nPOST\n/v1/access\n") + kEmptySha256 + "\n1700000000\nAAAAAAAAAAAAAAAAAAAAAA==\n7"},
      {"mixed-case method", "pOsT", "", 1700000000, 7,
       std::string("req/1\nPOST\n/v1/access\n") + kEmptySha256 + "\n1700000000\nAAAAAAAAAAAAAAAAAAAAAA==\n7"},
      {"largest counter in full", "POST", "abc", 0, std::numeric_limits<uint64_t>::max(),
       "req/1\nPOST\n/v1/access\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n0\n"
       "AAAAAAAAAAAAAAAAAAAAAA==\n18446744073709551615"},
      {"negative time keeps its sign", "POST", "", -5, 0,
       std::string("req/1\nPOST\n/v1/access\n") + kEmptySha256 + "\n-5\nAAAAAAAAAAAAAAAAAAAAAA==\n0"},
      {"smallest time", "POST", "", std::numeric_limits<int64_t>::min(), 1,
       std::string("req/1\nPOST\n/v1/access\n") + kEmptySha256 + "\n-9223372036854775808\nAAAAAAAAAAAAAAAAAAAAAA==\n1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalRequest(c.method, "/v1/access", c.body, c.ts, c.counter, "AAAAAAAAAAAAAAAAAAAAAA=="), c.want);
  }
}

TEST(CanonicalRequest, DigestIsOverTheBytesSent) {
  // Both bodies hold the same JSON members in another order. The digest covers raw bytes, so a
  // body serialised again after signing would no longer match its signature.
  const std::string a = canonicalRequest("POST", "/v1/x", R"({"a":1,"b":2})", 1, 1, "n");
  const std::string b = canonicalRequest("POST", "/v1/x", R"({"b":2,"a":1})", 1, 1, "n");
  EXPECT_NE(a, b);
}

TEST(SignRequest, SignsTheCanonicalTextWithoutTrailingLineFeed) {
  const auto keys = base::crypto::ed25519Generate();
  const std::string sig = signRequest(keys.private_key, "post", "/v1/access", 1700000000, 42, "{}", "nonce");
  // 64 signature bytes make 22 base64 groups of 4 characters, the last one padded: 88. A failed
  // signing returns an empty string and stops the test here.
  ASSERT_EQ(sig.size(), 88u);
  const auto raw = base::json::b64decode(sig);
  ASSERT_TRUE(raw.has_value());
  const std::string text = canonicalRequest("POST", "/v1/access", "{}", 1700000000, 42, "nonce");
  EXPECT_TRUE(base::crypto::ed25519Verify(keys.public_key, text, *raw));
  EXPECT_FALSE(base::crypto::ed25519Verify(keys.public_key, text + "\n", *raw));
}

TEST(PinSHA256, LowerCaseHexOfDigest) {
  EXPECT_EQ(pinShA256(""), kEmptySha256);
  // The length is passed because the literal starts with a NUL, which would otherwise end the
  // string at zero bytes.
  const std::string pin = pinShA256(std::string("\x00\xff", 2));
  EXPECT_EQ(pin.size(), 64u);
  EXPECT_EQ(pin.find_first_not_of("0123456789abcdef"), std::string::npos) << pin;
  EXPECT_EQ(pinShA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace orv::contract
