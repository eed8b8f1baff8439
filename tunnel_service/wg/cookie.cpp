/*
 * Writes and checks the two MACs of handshake messages and hands out the cookies behind the
 * second. A message is stamped by MacStamper and checked by CookieChecker; makeReply seals a
 * cookie with that message's mac1 as associated data, consumeReply opens it with the mac1
 * remembered from stamping, and the next stamp can then fill mac2. The checker stores no cookie
 * per sender: it recomputes them from the source and a rotating secret guarded by a mutex.
 */
#include "wg/cookie.h"

#include "wg/noise.h"

namespace orv::wg {
namespace {

struct MacOffsets {
  size_t mac1;
  size_t mac2;
};

// Goes by length alone, without looking at the type byte. Any other length, such as a response cut
// to 91 bytes, gives nullopt, so callers can slice at these offsets without further bounds checks.
std::optional<MacOffsets> offsetsOf(ByteView message) {
  switch (message.size()) {
    case kInitiationSize:
      return MacOffsets{kInitiationMac1Offset, kInitiationMac2Offset};
    case kResponseSize:
      return MacOffsets{kResponseMac1Offset, kResponseMac2Offset};
    default:
      return std::nullopt;
  }
}

Hash labelledKey(std::string_view label, const PublicKey& key) { return hash({bytesOf(label), bytesOf(key)}); }

// An age of exactly kCookieRefreshTime is already stale, and a time not yet set is never fresh.
bool fresh(const std::optional<base::MonoTime>& since, base::MonoTime now) {
  return since && now - *since < kCookieRefreshTime;
}

}  // namespace

MacStamper::MacStamper(const PublicKey& remote_static)
    : mac1_key_(labelledKey(kLabelMac1, remote_static)),
      cookie_key_(bytesOf(labelledKey(kLabelCookie, remote_static))) {}

void MacStamper::stamp(MutableBytes message, base::MonoTime now) {
  auto off = offsetsOf(message);
  if (!off) return;
  // Order matters: mac2 covers everything before it, mac1 included, so mac1 has to be in the
  // message before mac2 is computed.
  Mac m1 = mac(bytesOf(mac1_key_), message.first(off->mac1));
  std::copy(m1.begin(), m1.end(), message.begin() + static_cast<ptrdiff_t>(off->mac1));
  last_mac1_ = m1;
  Mac m2{};
  if (hasFreshCookie(now)) m2 = mac(bytesOf(cookie_), message.first(off->mac2));
  std::copy(m2.begin(), m2.end(), message.begin() + static_cast<ptrdiff_t>(off->mac2));
}

base::Status MacStamper::consumeReply(const CookieReply& reply, base::MonoTime now) {
  if (!last_mac1_) return base::Error("cookie reply without a message sent");
  // Opened into a local buffer so that a reply that fails leaves the cookie already held, and its
  // age, unchanged.
  std::array<uint8_t, kCookieSize> cookie{};
  if (!xaeadOpen(cookie_key_.view(), bytesOf(reply.nonce), bytesOf(reply.encrypted_cookie), bytesOf(*last_mac1_),
                 cookie)) {
    return base::Error("cookie reply does not decrypt");
  }
  cookie_ = cookie;
  wipe(cookie.data(), cookie.size());
  cookie_time_ = now;
  return {};
}

bool MacStamper::hasFreshCookie(base::MonoTime now) const { return fresh(cookie_time_, now); }

std::optional<MacStamper::Cookie> MacStamper::cookie(base::MonoTime now) const {
  if (!hasFreshCookie(now)) return std::nullopt;
  return Cookie{cookie_, *cookie_time_};
}

void MacStamper::adopt(const Cookie& cookie) {
  cookie_ = cookie.value;
  cookie_time_ = cookie.received;
}

CookieChecker::CookieChecker(const PublicKey& local_static)
    : mac1_key_(labelledKey(kLabelMac1, local_static)), cookie_key_(bytesOf(labelledKey(kLabelCookie, local_static))) {}

bool CookieChecker::checkMac1(ByteView message) const {
  auto off = offsetsOf(message);
  if (!off) return false;
  Mac m1 = mac(bytesOf(mac1_key_), message.first(off->mac1));
  return equal(bytesOf(m1), message.subspan(off->mac1, kMacSize));
}

Mac CookieChecker::cookieFor(ByteView source, base::MonoTime now) {
  std::lock_guard lock(mu_);
  // Rotation happens on demand, under the lock, so the secret cannot change between this test and
  // the MAC below. Until then one source gets the same cookie; afterwards cookies from the old
  // secret no longer match, however recently they were issued.
  if (!fresh(secret_time_, now)) {
    randomFill(secret_.span());
    secret_time_ = now;
  }
  return mac(secret_.view(), source);
}

bool CookieChecker::checkMac2(ByteView message, ByteView source, base::MonoTime now) {
  auto off = offsetsOf(message);
  if (!off) return false;
  Mac cookie = cookieFor(source, now);
  Mac m2 = mac(bytesOf(cookie), message.first(off->mac2));
  wipe(cookie.data(), cookie.size());
  return equal(bytesOf(m2), message.subspan(off->mac2, kMacSize));
}

std::optional<std::array<uint8_t, kCookieReplySize>> CookieChecker::makeReply(ByteView message, ByteView source,
                                                                              base::MonoTime now) {
  auto off = offsetsOf(message);
  if (!off || !classify(message)) return std::nullopt;
  CookieReply reply;
  // Initiation and response both carry the sender index at offset 4.
  reply.receiver =
      uint32_t{message[4]} | uint32_t{message[5]} << 8 | uint32_t{message[6]} << 16 | uint32_t{message[7]} << 24;
  randomFill(reply.nonce);
  Mac cookie = cookieFor(source, now);
  xaeadSeal(cookie_key_.view(), bytesOf(reply.nonce), bytesOf(cookie), message.subspan(off->mac1, kMacSize),
            reply.encrypted_cookie);
  wipe(cookie.data(), cookie.size());
  return reply.write();
}

}  // namespace orv::wg
