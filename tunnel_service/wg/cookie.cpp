#include "wg/cookie.h"

#include "wg/noise.h"

namespace orv::wg {
namespace {

struct MacOffsets {
  size_t mac1;
  size_t mac2;
};

std::optional<MacOffsets> offsets_of(ByteView message) {
  switch (message.size()) {
    case kInitiationSize:
      return MacOffsets{kInitiationMac1Offset, kInitiationMac2Offset};
    case kResponseSize:
      return MacOffsets{kResponseMac1Offset, kResponseMac2Offset};
    default:
      return std::nullopt;
  }
}

Hash labelled_key(std::string_view label, const PublicKey& key) { return hash({bytes_of(label), bytes_of(key)}); }

bool fresh(const std::optional<base::MonoTime>& since, base::MonoTime now) {
  return since && now - *since < kCookieRefreshTime;
}

}  // namespace

MacStamper::MacStamper(const PublicKey& remote_static)
    : mac1_key_(labelled_key(kLabelMac1, remote_static)),
      cookie_key_(bytes_of(labelled_key(kLabelCookie, remote_static))) {}

void MacStamper::stamp(MutableBytes message, base::MonoTime now) {
  auto off = offsets_of(message);
  if (!off) return;
  Mac m1 = mac(bytes_of(mac1_key_), message.first(off->mac1));
  std::copy(m1.begin(), m1.end(), message.begin() + static_cast<ptrdiff_t>(off->mac1));
  last_mac1_ = m1;
  Mac m2{};
  if (has_fresh_cookie(now)) m2 = mac(bytes_of(cookie_), message.first(off->mac2));
  std::copy(m2.begin(), m2.end(), message.begin() + static_cast<ptrdiff_t>(off->mac2));
}

base::Status MacStamper::consume_reply(const CookieReply& reply, base::MonoTime now) {
  if (!last_mac1_) return base::Error("cookie reply without a message sent");
  std::array<uint8_t, kCookieSize> cookie{};
  if (!xaead_open(cookie_key_.view(), bytes_of(reply.nonce), bytes_of(reply.encrypted_cookie), bytes_of(*last_mac1_),
                  cookie)) {
    return base::Error("cookie reply does not decrypt");
  }
  cookie_ = cookie;
  wipe(cookie.data(), cookie.size());
  cookie_time_ = now;
  return {};
}

bool MacStamper::has_fresh_cookie(base::MonoTime now) const { return fresh(cookie_time_, now); }

std::optional<MacStamper::Cookie> MacStamper::cookie(base::MonoTime now) const {
  if (!has_fresh_cookie(now)) return std::nullopt;
  return Cookie{cookie_, *cookie_time_};
}

void MacStamper::adopt(const Cookie& cookie) {
  cookie_ = cookie.value;
  cookie_time_ = cookie.received;
}

CookieChecker::CookieChecker(const PublicKey& local_static)
    : mac1_key_(labelled_key(kLabelMac1, local_static)),
      cookie_key_(bytes_of(labelled_key(kLabelCookie, local_static))) {}

bool CookieChecker::check_mac1(ByteView message) const {
  auto off = offsets_of(message);
  if (!off) return false;
  Mac m1 = mac(bytes_of(mac1_key_), message.first(off->mac1));
  return equal(bytes_of(m1), message.subspan(off->mac1, kMacSize));
}

Mac CookieChecker::cookie_for(ByteView source, base::MonoTime now) {
  std::lock_guard lock(mu_);
  if (!fresh(secret_time_, now)) {
    random_fill(secret_.span());
    secret_time_ = now;
  }
  return mac(secret_.view(), source);
}

bool CookieChecker::check_mac2(ByteView message, ByteView source, base::MonoTime now) {
  auto off = offsets_of(message);
  if (!off) return false;
  Mac cookie = cookie_for(source, now);
  Mac m2 = mac(bytes_of(cookie), message.first(off->mac2));
  wipe(cookie.data(), cookie.size());
  return equal(bytes_of(m2), message.subspan(off->mac2, kMacSize));
}

std::optional<std::array<uint8_t, kCookieReplySize>> CookieChecker::make_reply(ByteView message, ByteView source,
                                                                               base::MonoTime now) {
  auto off = offsets_of(message);
  if (!off || !classify(message)) return std::nullopt;
  CookieReply reply;
  // Initiation and response both carry the sender index at offset 4.
  reply.receiver = uint32_t{message[4]} | uint32_t{message[5]} << 8 | uint32_t{message[6]} << 16 |
                   uint32_t{message[7]} << 24;
  random_fill(reply.nonce);
  Mac cookie = cookie_for(source, now);
  xaead_seal(cookie_key_.view(), bytes_of(reply.nonce), bytes_of(cookie), message.subspan(off->mac1, kMacSize),
             reply.encrypted_cookie);
  wipe(cookie.data(), cookie.size());
  return reply.write();
}

}  // namespace orv::wg
