/*
 * Runs a stamper and a checker for the same responder key against each other, in memory and with
 * times passed in by hand, so expiry is tested without waiting. The tests follow the cookie
 * exchange: mac1 accepted or refused, a reply turned into a valid mac2, replies that must not
 * open, and the moment when cookie and secret run out.
 */
#include "wg/cookie.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv::wg {
namespace {

using std::chrono::seconds;

struct Fixture {
  PublicKey responder = publicKeyOf(generatePrivateKey());
  MacStamper stamper{responder};
  CookieChecker checker{responder};
  base::MonoTime t0{seconds(1000)};
  // Four address bytes, then the port with its high byte first: 0x1f90 is 8080.
  std::vector<uint8_t> source{10, 0, 0, 1, 0x1f, 0x90};

  // Each call also replaces the mac1 the stamper remembers, so it matters even where the result is
  // dropped. A different fill gives a different body and so a different mac1.
  std::array<uint8_t, kInitiationSize> initiation(base::MonoTime now, uint8_t fill = 7) {
    Initiation m;
    m.sender = 0x01020304;
    m.ephemeral.fill(fill);
    auto out = m.write();
    stamper.stamp(out, now);
    return out;
  }
};

TEST(Cookie, Mac1) {
  Fixture f;
  auto m = f.initiation(f.t0);
  EXPECT_TRUE(f.checker.checkMac1(m));
  auto body = m;
  body[20] ^= 1;
  EXPECT_FALSE(f.checker.checkMac1(body)) << "changed body";
  auto mac = m;
  mac[kInitiationMac1Offset] ^= 1;
  EXPECT_FALSE(f.checker.checkMac1(mac)) << "changed mac1";

  CookieChecker other(publicKeyOf(generatePrivateKey()));
  EXPECT_FALSE(other.checkMac1(m)) << "sent to someone else";

  Response r;
  auto resp = r.write();
  f.stamper.stamp(resp, f.t0);
  EXPECT_TRUE(f.checker.checkMac1(resp));
  // One byte short of a response, so no MAC offsets are found and the check fails before computing
  // anything.
  EXPECT_FALSE(f.checker.checkMac1(ByteView(resp).first(91)));
}

TEST(Cookie, ReplyRoundTripGivesMac2) {
  Fixture f;
  auto m = f.initiation(f.t0);
  EXPECT_TRUE(std::all_of(m.begin() + kInitiationMac2Offset, m.end(), [](uint8_t b) { return b == 0; }))
      << "no cookie yet: mac2 is zero";
  EXPECT_FALSE(f.checker.checkMac2(m, f.source, f.t0));

  auto reply_bytes = f.checker.makeReply(m, f.source, f.t0);
  ASSERT_TRUE(reply_bytes);
  auto reply = CookieReply::parse(*reply_bytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->receiver, 0x01020304u) << "addressed to the sender index";
  ASSERT_TRUE(f.stamper.consumeReply(*reply, f.t0 + seconds(1)).ok());

  auto again = f.initiation(f.t0 + seconds(2), 8);
  EXPECT_TRUE(f.checker.checkMac1(again));
  EXPECT_TRUE(f.checker.checkMac2(again, f.source, f.t0 + seconds(2)));
  std::vector<uint8_t> elsewhere{10, 0, 0, 2, 0x1f, 0x90};
  EXPECT_FALSE(f.checker.checkMac2(again, elsewhere, f.t0 + seconds(2))) << "cookie is bound to the address";
}

TEST(Cookie, ReplyMustMatchLastMessageSent) {
  Fixture f;
  auto first = f.initiation(f.t0, 1);
  auto reply = CookieReply::parse(*f.checker.makeReply(first, f.source, f.t0));
  f.initiation(f.t0, 2);  // a newer message went out meanwhile
  EXPECT_FALSE(f.stamper.consumeReply(*reply, f.t0).ok());

  MacStamper fresh(f.responder);
  EXPECT_FALSE(fresh.consumeReply(*reply, f.t0).ok()) << "nothing sent yet";

  auto tampered = *reply;
  // The same fill as the first message gives the same mac1, so the reply would open if left
  // intact; only the flipped bit makes it fail.
  f.initiation(f.t0, 1);
  tampered.encrypted_cookie[0] ^= 1;
  EXPECT_FALSE(f.stamper.consumeReply(tampered, f.t0).ok());
}

TEST(Cookie, CookieAndSecretExpire) {
  Fixture f;
  auto m = f.initiation(f.t0);
  ASSERT_TRUE(f.stamper.consumeReply(*CookieReply::parse(*f.checker.makeReply(m, f.source, f.t0)), f.t0).ok());

  EXPECT_TRUE(f.stamper.hasFreshCookie(f.t0 + kCookieRefreshTime - seconds(1)));
  EXPECT_FALSE(f.stamper.hasFreshCookie(f.t0 + kCookieRefreshTime));
  auto late = f.initiation(f.t0 + kCookieRefreshTime);
  EXPECT_TRUE(std::all_of(late.begin() + kInitiationMac2Offset, late.end(), [](uint8_t b) { return b == 0; }));

  // The responder's secret rotates: a cookie from the old one stops working.
  auto with_cookie = f.initiation(f.t0 + seconds(60));
  EXPECT_TRUE(f.checker.checkMac2(with_cookie, f.source, f.t0 + seconds(60)));
  // makeReply created the secret at t0. One second past the refresh time checkMac2 draws a new
  // one, and the cookie recomputed for this source no longer matches the one behind mac2.
  EXPECT_FALSE(f.checker.checkMac2(with_cookie, f.source, f.t0 + kCookieRefreshTime + seconds(1)));
}

TEST(Cookie, MakeReplyNeedsHandshakeMessage) {
  Fixture f;
  std::vector<uint8_t> transport(32, 0);
  transport[0] = 4;
  EXPECT_FALSE(f.checker.makeReply(transport, f.source, f.t0));
}

}  // namespace
}  // namespace orv::wg
