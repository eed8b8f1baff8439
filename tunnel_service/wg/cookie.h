// MAC1/MAC2 and cookies. mac1 = MAC(HASH("mac1----" || receiver static public),
// message up to mac1) proves the sender knows whom it talks to; mac2 =
// MAC(cookie, message up to mac2) proves it can receive at its address, and
// is only demanded by a responder under load.
#pragma once

#include <array>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/result.h"
#include "wg/crypto.h"
#include "wg/messages.h"

namespace orv::wg {

// The sender side, one per peer: stamps mac1 (and mac2 while a fresh cookie
// is held) on our initiations and responses, and takes cookies from the
// peer's cookie replies. Not thread safe (held inside a Handshake).
class MacStamper {
 public:
  explicit MacStamper(const PublicKey& remote_static);

  // Fills mac1 and mac2 of a whole initiation (148 bytes) or response (92).
  void stamp(MutableBytes message, base::MonoTime now);

  // Decrypts a cookie reply to the last message stamped; the cookie is then
  // used for mac2 for COOKIE_REFRESH_TIME.
  base::Status consumeReply(const CookieReply& reply, base::MonoTime now);

  bool hasFreshCookie(base::MonoTime now) const;

  // A cookie and when it came; fresh for COOKIE_REFRESH_TIME from then.
  struct Cookie {
    std::array<uint8_t, kCookieSize> value{};
    base::MonoTime received{};
  };
  // The cookie while it is fresh.
  std::optional<Cookie> cookie(base::MonoTime now) const;
  // Takes over a cookie from an earlier stamper for the same peer, keeping
  // its age.
  void adopt(const Cookie& cookie);

 private:
  Hash mac1_key_;
  SymmetricKey cookie_key_;
  std::optional<Mac> last_mac1_;
  std::array<uint8_t, kCookieSize> cookie_{};
  std::optional<base::MonoTime> cookie_time_;
};

// The receiver side, one per device (our static key): checks mac1 on every
// incoming initiation and response, and under load checks mac2 or answers
// with a cookie reply. The cookie secret rotates every COOKIE_REFRESH_TIME.
// Thread safe.
class CookieChecker {
 public:
  explicit CookieChecker(const PublicKey& local_static);

  // `message` is a whole initiation or response (as classify() found it).
  bool checkMac1(ByteView message) const;
  // `source` is any stable encoding of the sender's address and port (for
  // example the 4 or 16 address bytes followed by the port).
  bool checkMac2(ByteView message, ByteView source, base::MonoTime now);
  // A cookie reply to `message` (which passed mac1), for the sender at
  // `source`; nullopt when `message` is not an initiation or response.
  std::optional<std::array<uint8_t, kCookieReplySize>> makeReply(ByteView message, ByteView source, base::MonoTime now);

 private:
  Mac cookieFor(ByteView source, base::MonoTime now);

  Hash mac1_key_;
  SymmetricKey cookie_key_;
  std::mutex mu_;
  SymmetricKey secret_;
  std::optional<base::MonoTime> secret_time_;
};

}  // namespace orv::wg
