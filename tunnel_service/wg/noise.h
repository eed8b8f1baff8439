// The Noise_IKpsk2 handshake as WireGuard uses it, both roles.
//
// Initiator: create_initiation() -> send; a response arrives ->
// consume_response() -> Keypair (then send a keypair-confirming keepalive).
// Responder: an initiation arrives -> check mac1 (CookieChecker) ->
// open_initiation() tells which static key sent it -> the peer's
// Handshake::consume_initiation() -> create_response() -> send + Keypair.
// A cookie reply addressed to our last initiation or response goes to
// consume_cookie_reply().
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/result.h"
#include "wg/cookie.h"
#include "wg/crypto.h"
#include "wg/keypair.h"
#include "wg/messages.h"
#include "wg/tai64n.h"

namespace orv::wg {

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";
// A peer's initiations are consumed at most once per this interval: a flood
// of fresh ones (each a new session) cannot churn its sessions faster.
inline constexpr std::chrono::milliseconds kInitiationMinInterval{20};

// Ci = HASH(CONSTRUCTION) and Hi = HASH(Ci || IDENTIFIER): the start of every
// handshake.
const Hash& initialChainingKey();
const Hash& initialHash();

// Our static key pair.
struct Identity {
  PrivateKey private_key;
  PublicKey public_key{};

  static std::shared_ptr<const Identity> make(const PrivateKey& private_key);
};

// An initiation decrypted with our static key: who sent it, and the handshake
// state to continue from. Holds secrets; wiped on destruction.
struct OpenedInitiation {
  PublicKey remote_static{};
  uint32_t remote_index = 0;
  PublicKey remote_ephemeral{};
  Tai64n timestamp{};
  SymmetricKey chaining_key;
  Hash hash{};
  ~OpenedInitiation();
};

// Decrypts the static key and timestamp of an initiation sent to `local`.
// MACs are not checked here (CookieChecker does that first). The timestamp is
// checked against the peer by Handshake::consume_initiation.
base::Result<OpenedInitiation> openInitiation(const Identity& local, const Initiation& msg);

// The handshake state with one peer. Not thread safe: the owner serialises.
class Handshake {
 public:
  enum class State { kIdle, kInitiationSent, kInitiationConsumed };

  // `psk` all zero means no pre-shared key. `timestamps` defaults to the
  // process-wide source.
  Handshake(std::shared_ptr<const Identity> local, const PublicKey& remote_static,
            const SymmetricKey& psk = SymmetricKey(), TimestampSource* timestamps = nullptr);
  ~Handshake();
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  const PublicKey& remoteStatic() const { return remote_static_; }
  State state() const { return state_; }
  // Our index of the pending handshake (the sender field we sent).
  uint32_t localIndex() const { return local_index_; }

  // Initiator: a whole initiation with mac1 (and mac2 while a fresh cookie is
  // held), sent from `local_index`. Replaces any pending handshake.
  base::Result<std::array<uint8_t, kInitiationSize>> createInitiation(uint32_t local_index, base::WallTime now,
                                                                      base::MonoTime mono);
  // Initiator: the keypair from a response to our pending initiation (the
  // response's receiver must be our local_index()). MACs are checked by the
  // caller (CookieChecker) first.
  base::Result<std::shared_ptr<Keypair>> consumeResponse(const Response& msg, base::MonoTime mono);

  // Responder: takes an initiation opened by open_initiation() whose
  // remote_static is this peer's. Refused when its timestamp is not newer
  // than the last one accepted from this peer, or when one was accepted less
  // than kInitiationMinInterval ago. Replaces any pending handshake.
  base::Status consumeInitiation(const OpenedInitiation& opened, base::MonoTime mono);
  // Responder: after consume_initiation(), the response (sent from
  // `local_index`) and the keypair it makes.
  struct ResponseAndKeypair {
    std::array<uint8_t, kResponseSize> message{};
    std::shared_ptr<Keypair> keypair;
  };
  base::Result<ResponseAndKeypair> createResponse(uint32_t local_index, base::MonoTime mono);

  // A cookie reply addressed to our last initiation or response.
  base::Status consumeCookieReply(const CookieReply& msg, base::MonoTime mono);
  // The peer's cookie while it is fresh, and taking over one kept from an
  // earlier Handshake with the same peer.
  std::optional<MacStamper::Cookie> cookie(base::MonoTime mono) const { return macs_.cookie(mono); }
  void adoptCookie(const MacStamper::Cookie& cookie) { macs_.adopt(cookie); }

  // Forgets the pending handshake (not the last timestamp nor the cookie).
  void clear();

 private:
  std::shared_ptr<const Identity> local_;
  PublicKey remote_static_;
  SymmetricKey psk_;
  SymmetricKey static_static_;  // DH(local static, remote static), precomputed
  bool static_static_ok_ = false;
  TimestampSource* timestamps_;
  MacStamper macs_;

  State state_ = State::kIdle;
  uint32_t local_index_ = 0;
  uint32_t remote_index_ = 0;
  PrivateKey ephemeral_private_;
  PublicKey remote_ephemeral_{};
  SymmetricKey chaining_key_;
  Hash hash_{};
  std::optional<Tai64n> last_timestamp_;
  std::optional<base::MonoTime> last_consumed_;
};

}  // namespace orv::wg
