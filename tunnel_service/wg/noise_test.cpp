/*
 * Plays both ends of the handshake in one process, with clocks that move only when a test moves
 * them. Most tests follow one path through Parties: initiate makes the datagram, respond checks
 * and answers it, complete turns the answer into a keypair. They then tamper with, replay, reorder
 * or delay a message and check which step refuses it and what state is left. One test uses
 * recorded bytes instead, because two ends built from the same code could share a mistake.
 */
#include "wg/noise.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testing.h"

namespace orv::wg {
namespace {

using testkit::unhex;

using std::chrono::seconds;

// Two parties with their own static keys, each holding a Handshake for the
// other, wired the way a device uses them.
struct Parties {
  // Members initialise in declaration order. The handshakes read both identities and hold a
  // pointer to timestamps, so these must stay above them.
  std::shared_ptr<const Identity> ini_id = Identity::make(generatePrivateKey());
  std::shared_ptr<const Identity> resp_id = Identity::make(generatePrivateKey());
  TimestampSource timestamps;
  Handshake ini{ini_id, resp_id->public_key, SymmetricKey(), &timestamps};
  Handshake resp{resp_id, ini_id->public_key, SymmetricKey(), &timestamps};
  // Each checker is built from its own side's public key, because mac1 is keyed to the recipient.
  CookieChecker ini_checker{ini_id->public_key};
  CookieChecker resp_checker{resp_id->public_key};
  base::WallTime now{seconds(1'700'000'000)};
  base::MonoTime mono{seconds(500)};

  // Replaces whatever ini had pending, so a response to an earlier call no longer completes.
  std::array<uint8_t, kInitiationSize> initiate(uint32_t index = 0x11) {
    auto m = ini.createInitiation(index, now, mono);
    EXPECT_TRUE(m.ok());
    return *m;
  }

  // The responder's side of an initiation, as the device runs it.
  base::Result<Handshake::ResponseAndKeypair> respond(ByteView datagram, uint32_t index = 0x22) {
    // The order matters: mac1 is checked on the raw bytes before any DH work, and the initiation
    // must be opened before it is known which peer's Handshake should consume it.
    if (!resp_checker.checkMac1(datagram)) return base::Error("mac1");
    auto msg = Initiation::parse(datagram);
    if (!msg) return base::Error("parse");
    auto opened = openInitiation(*resp_id, *msg);
    if (!opened.ok()) return opened.error();
    if (auto st = resp.consumeInitiation(*opened, mono); !st.ok()) return st.error();
    return resp.createResponse(index, mono);
  }

  base::Result<std::shared_ptr<Keypair>> complete(ByteView datagram) {
    if (!ini_checker.checkMac1(datagram)) return base::Error("mac1");
    auto msg = Response::parse(datagram);
    if (!msg) return base::Error("parse");
    return ini.consumeResponse(*msg, mono);
  }
};

// Returns nullopt when sealing or opening fails, which keeps a failure distinct from an empty
// message that arrived. The output buffer is as long as the wire message, so the result is cut to
// the length of plain.
std::optional<std::string> pass(Keypair& from, Keypair& to, std::string_view plain) {
  std::vector<uint8_t> wire(Keypair::sealedSize(plain.size()));
  if (!from.seal(bytesOf(plain), wire)) return std::nullopt;
  std::vector<uint8_t> out(wire.size());
  auto n = to.open(wire, out);
  if (!n) return std::nullopt;
  return std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(plain.size()));
}

// The input must decode to at most N bytes, since the copy has no bound of its own; a shorter one
// leaves zeros at the end.
template <size_t N>
std::array<uint8_t, N> arrayOf(std::string_view h) {
  auto v = unhex(h);
  std::array<uint8_t, N> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// An initiation recorded on loopback from Debian's wireguard-go
// (0.0.20220316) sent to a peer with the throwaway private key below. Our
// responder must check its mac1 and recover the sender, index and timestamp.
TEST(Noise, OpensInitiationRecordedFromWireguardGo) {
  auto responder =
      Identity::make(PrivateKey(unhex("303d2db029c4e1a7142a4be387a065cd59e6c078a2fa8df15230beae5ea12379")));
  EXPECT_EQ(responder->public_key, arrayOf<32>("1be428a0013afc21ee98c263305d3f628c30936342618993d7383dc3e46c3678"));
  auto datagram = unhex(
      "0100000062651817c6006b062f68a7ff2c88e84e1d72820c4a4c51b449a0e6b20871d19e17b33545b2e2594d4bc7b51cdf63cfce"
      "e9274b7549a7eee7392cb67b56439885ab70fa6bde51781f48a6307d792a9160d192d06544272d0980dfa043a434417612"
      "55ff9ad91dd489f9c72445e1c8d861e20247464a17be1cc8546c7073d3d4b600000000000000000000000000000000");
  ASSERT_EQ(datagram.size(), kInitiationSize);
  CookieChecker checker(responder->public_key);
  EXPECT_TRUE(checker.checkMac1(datagram));
  auto opened = openInitiation(*responder, *Initiation::parse(datagram));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->remote_static, arrayOf<32>("cb14d3ec0c95d0012517698a1a1e6f144cc8a53301f0f876bde268025cece959"));
  // Bytes 4 to 7 of the recording are 62 65 18 17, which read little-endian give 0x17186562.
  EXPECT_EQ(opened->remote_index, 0x17186562u);
  EXPECT_EQ(opened->timestamp, arrayOf<12>("400000006b2313ff0b000000"));

  // A new Handshake has no last timestamp to compare with, so the old recorded one is accepted.
  Handshake peer(responder, opened->remote_static);
  ASSERT_TRUE(peer.consumeInitiation(*opened, base::MonoTime()).ok());
  EXPECT_TRUE(peer.createResponse(1, base::MonoTime()).ok());
}

TEST(Noise, FullHandshakeGivesMatchingKeypairs) {
  Parties p;
  auto init = p.initiate(0x11);
  EXPECT_EQ(p.ini.state(), Handshake::State::kInitiationSent);
  EXPECT_EQ(p.ini.localIndex(), 0x11u);

  auto r = p.respond(init, 0x22);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The responder has its keypair as soon as it answers, so it is idle already, while the
  // initiator stays pending until the response is consumed.
  EXPECT_EQ(p.resp.state(), Handshake::State::kIdle);
  auto response = Response::parse(r->message);
  ASSERT_TRUE(response);
  // Indices cross over: the sender is the responder's own 0x22, and the receiver echoes the 0x11
  // that the initiation carried.
  EXPECT_EQ(response->sender, 0x22u);
  EXPECT_EQ(response->receiver, 0x11u);

  auto kp = p.complete(r->message);
  ASSERT_TRUE(kp.ok()) << kp.error().text();
  EXPECT_EQ(p.ini.state(), Handshake::State::kIdle);
  Keypair& a = **kp;
  Keypair& b = *r->keypair;
  EXPECT_TRUE(a.initiator());
  EXPECT_FALSE(b.initiator());
  EXPECT_EQ(a.localIndex(), 0x11u);
  EXPECT_EQ(a.remoteIndex(), 0x22u);
  EXPECT_EQ(b.localIndex(), 0x22u);
  EXPECT_EQ(b.remoteIndex(), 0x11u);

  // Traffic goes both ways because the two roles take the derived keys in opposite order; a slip
  // there would break at least one direction.
  EXPECT_EQ(pass(a, b, ""), "") << "confirming keepalive";
  EXPECT_EQ(pass(a, b, "ping"), "ping");
  EXPECT_EQ(pass(b, a, "pong"), "pong");
}

TEST(Noise, OpenInitiationNamesTheSender) {
  Parties p;
  auto msg = Initiation::parse(p.initiate());
  auto opened = openInitiation(*p.resp_id, *msg);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->remote_static, p.ini_id->public_key);
  EXPECT_EQ(opened->remote_index, 0x11u);
  // This is the first timestamp drawn from the source, so it equals the wall clock with no
  // adjustment.
  EXPECT_EQ(opened->timestamp, tai64nFrom(p.now));

  auto stranger = Identity::make(generatePrivateKey());
  EXPECT_FALSE(openInitiation(*stranger, *msg).ok()) << "not addressed to this key";

  // The initiation opened correctly with resp_id, but this Handshake belongs to the stranger's
  // key, so the comparison of static keys must refuse it.
  Handshake someone_else(p.resp_id, stranger->public_key);
  EXPECT_FALSE(someone_else.consumeInitiation(*opened, p.mono).ok()) << "belongs to another peer";
}

TEST(Noise, WrongMac1IsRejected) {
  Parties p;
  auto init = p.initiate();
  init[kInitiationMac1Offset + 3] ^= 1;
  EXPECT_FALSE(p.resp_checker.checkMac1(init));
  EXPECT_FALSE(p.respond(init).ok());
}

TEST(Noise, TamperedInitiationFieldsDoNotOpen) {
  Parties p;
  auto init = p.initiate();
  // One offset falls in each field: 8 in the ephemeral, 40 in the sealed static key, 100 in the
  // sealed timestamp. openInitiation is called directly because respond would already stop at
  // mac1, which covers these bytes.
  for (size_t off : {size_t{8}, size_t{40}, size_t{100}}) {
    auto bad = init;
    bad[off] ^= 1;
    EXPECT_FALSE(openInitiation(*p.resp_id, *Initiation::parse(bad)).ok()) << off;
  }
}

TEST(Noise, ReplayedOrOlderInitiationIsRefused) {
  Parties p;
  // The two are made in order but delivered newest first. The second gets the later timestamp
  // although its wall clock reads 10 seconds earlier, so the first is out of date when it arrives.
  auto first = p.initiate();
  p.now -= seconds(10);  // the wall clock goes back: the source still moves on
  auto second = p.initiate();
  ASSERT_TRUE(p.respond(second).ok());
  EXPECT_FALSE(p.respond(second).ok()) << "replay";
  EXPECT_FALSE(p.respond(first).ok()) << "older than the last accepted";
}

// Several devices share one static key: initiations made at the same instant
// by different Handshakes must still be accepted one after the other.
TEST(Noise, TimestampsIncreaseAcrossHandshakesInTheSameNanosecond) {
  Parties p;
  // Shares both the identity and the timestamp source with p.ini, as two devices with one key
  // would.
  Handshake second_device(p.ini_id, p.resp_id->public_key, SymmetricKey(), &p.timestamps);
  auto a = p.ini.createInitiation(1, p.now, p.mono);
  auto b = second_device.createInitiation(2, p.now, p.mono);
  ASSERT_TRUE(a.ok() && b.ok());
  auto ta = openInitiation(*p.resp_id, *Initiation::parse(*a));
  auto tb = openInitiation(*p.resp_id, *Initiation::parse(*b));
  ASSERT_TRUE(ta.ok() && tb.ok());
  EXPECT_TRUE(tai64nAfter(tb->timestamp, ta->timestamp));
  EXPECT_TRUE(p.respond(*a).ok());
  // The extra nanosecond clears the inclusive 20 ms limit, so only the order of the timestamps
  // decides whether b is accepted.
  p.mono += kInitiationMinInterval + std::chrono::nanoseconds(1);
  EXPECT_TRUE(p.respond(*b).ok());
}

// Fresh initiations (newer timestamps) from one peer are consumed at most
// once per 20 ms; one refused as too soon is taken when it comes again later.
TEST(Noise, InitiationsFromAPeerAreConsumedAtMostOncePer20ms) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds after;  // since the last consumed initiation
    bool consumed;
  };
  // The cases close in on the limit: 0, 19 and exactly 20 ms are refused, while 20 ms plus 1 ns
  // and 3 s pass.
  for (Case c :
       {Case{nanoseconds(0), false}, Case{std::chrono::milliseconds(19), false}, Case{kInitiationMinInterval, false},
        Case{kInitiationMinInterval + nanoseconds(1), true}, Case{std::chrono::seconds(3), true}}) {
    SCOPED_TRACE(c.after.count());
    Parties p;
    ASSERT_TRUE(p.respond(p.initiate()).ok());
    // Built before the clock moves, yet its timestamp is still newer than the first one's, so the
    // interval is the only possible ground for refusal.
    auto next = p.initiate();
    p.mono += c.after;
    auto r = p.respond(next);
    EXPECT_EQ(r.ok(), c.consumed) << (r.ok() ? "" : r.error().text());
    if (!c.consumed) {
      // In the 19 ms case this comes to 39 ms and 1 ns since the accepted initiation. The same
      // datagram passes now because its refusal did not record its timestamp; otherwise it would
      // count as a replay.
      p.mono += kInitiationMinInterval + nanoseconds(1);
      EXPECT_TRUE(p.respond(next).ok()) << "the same initiation, later";
    }
  }
}

TEST(Noise, BadResponseLeavesInitiationPending) {
  Parties p;
  auto init = p.initiate(0x11);
  auto r = p.respond(init);
  ASSERT_TRUE(r.ok());

  // Both altered copies go straight to consumeResponse, without the mac1 check in complete, so
  // they reach the checks inside it: the AEAD tag for the first, the receiver index for the
  // second.
  auto tampered = *Response::parse(r->message);
  tampered.encrypted_nothing[0] ^= 1;
  EXPECT_FALSE(p.ini.consumeResponse(tampered, p.mono).ok());
  auto misaddressed = *Response::parse(r->message);
  misaddressed.receiver = 0x12;
  EXPECT_FALSE(p.ini.consumeResponse(misaddressed, p.mono).ok());
  EXPECT_EQ(p.ini.state(), Handshake::State::kInitiationSent);

  // Succeeds only because the failed attempts worked on copies and left the pending keys and hash
  // untouched.
  auto kp = p.complete(r->message);
  ASSERT_TRUE(kp.ok());
  EXPECT_EQ(pass(**kp, *r->keypair, "late but fine"), "late but fine");
  EXPECT_FALSE(p.complete(r->message).ok()) << "a response is used once";
}

TEST(Noise, ResponseToAnOlderInitiationFails) {
  Parties p;
  auto old = p.initiate(0x11);
  auto r = p.respond(old);
  ASSERT_TRUE(r.ok());
  p.initiate(0x11);  // retransmitted with a new ephemeral, same index
  // The index still matches, so the refusal has to come from the cryptography: the pending
  // ephemeral, chaining key and hash now belong to the second initiation.
  EXPECT_FALSE(p.complete(r->message).ok());
}

TEST(Noise, CreateResponseNeedsAnInitiation) {
  Parties p;
  // Both sides start idle, and state is checked before the message is looked at, so an empty
  // Response is enough here.
  EXPECT_FALSE(p.resp.createResponse(1, p.mono).ok());
  Response r;
  EXPECT_FALSE(p.ini.consumeResponse(r, p.mono).ok());
}

TEST(Noise, LowOrderPeerKeyCannotHandshake) {
  Parties p;
  // Construction succeeds even with a key that dh refuses; the error appears when an initiation is
  // requested.
  Handshake bad(p.ini_id, PublicKey{}, SymmetricKey(), &p.timestamps);
  EXPECT_FALSE(bad.createInitiation(1, p.now, p.mono).ok());
}

// The responder under load answers with a cookie reply; the initiator's next
// initiation then carries a mac2 that the responder accepts.
TEST(Noise, CookieReplyRoundTripUnderLoad) {
  Parties p;
  // The same source bytes go to makeReply and to each checkMac2 call, because a cookie is bound to
  // where the sender was seen.
  std::vector<uint8_t> source{192, 0, 2, 1, 0xca, 0x6c};
  auto init = p.initiate(0x11);
  ASSERT_TRUE(p.resp_checker.checkMac1(init));
  ASSERT_FALSE(p.resp_checker.checkMac2(init, source, p.mono));
  auto reply = p.resp_checker.makeReply(init, source, p.mono);
  ASSERT_TRUE(reply);
  EXPECT_EQ(receiverIndex(*reply), 0x11u);

  auto parsed = CookieReply::parse(*reply);
  ASSERT_TRUE(p.ini.consumeCookieReply(*parsed, p.mono).ok());
  // Only the index differs, so the sealed cookie itself is intact and the refusal comes from the
  // receiver check.
  auto wrong = *parsed;
  wrong.receiver = 0x12;
  EXPECT_FALSE(p.ini.consumeCookieReply(wrong, p.mono).ok());

  // Five seconds is well inside the 120 seconds a cookie stays fresh, so the next initiation still
  // carries a mac2.
  p.mono += seconds(5);
  auto again = p.initiate(0x13);
  EXPECT_TRUE(p.resp_checker.checkMac1(again));
  EXPECT_TRUE(p.resp_checker.checkMac2(again, source, p.mono));
  auto r = p.respond(again);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(p.complete(r->message).ok());
}

TEST(Noise, PresharedKeyMustMatch) {
  Parties p;
  std::vector<uint8_t> psk_bytes(32, 9);
  SymmetricKey psk(psk_bytes);
  // Parties sets no pre-shared key, so this test builds its own pair, with the key on the
  // initiator's side only.
  Handshake ini(p.ini_id, p.resp_id->public_key, psk, &p.timestamps);
  Handshake resp(p.resp_id, p.ini_id->public_key, SymmetricKey(), &p.timestamps);
  auto init = ini.createInitiation(1, p.now, p.mono);
  auto opened = openInitiation(*p.resp_id, *Initiation::parse(*init));
  // The initiation opens and is consumed despite the mismatch, because the pre-shared key is first
  // mixed in with the response. The initiator is thus the one to find out, in consumeResponse.
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(resp.consumeInitiation(*opened, p.mono).ok());
  auto r = resp.createResponse(2, p.mono);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(ini.consumeResponse(*Response::parse(r->message), p.mono).ok());
}

}  // namespace
}  // namespace orv::wg
