/*
 * Runs both roles of the handshake over one evolving pair: a chaining key fed with ephemeral keys
 * and DH results, and a hash of the transcript. Both ends must mix the same values in the same
 * order, or the next AEAD open fails. The initiator calls createInitiation, then consumeResponse.
 * The responder calls openInitiation, which needs no peer, then consumeInitiation on that peer's
 * Handshake, then createResponse. Between calls the pair lives in the Handshake, and state_
 * decides which step may follow.
 */
#include "wg/noise.h"

#include <cstring>

namespace orv::wg {
namespace {

// The old hash goes in first, so the result depends on every item mixed so far and on their order.
void mixHash(Hash& h, ByteView data) { h = hash({bytesOf(h), data}); }

// C = KDF1(C, input)
void mixKey(SymmetricKey& c, ByteView input) {
  SymmetricKey next;
  kdf1(c.view(), input, next);
  c = next;
}

// (C, k) = KDF2(C, input)
void mixKey2(SymmetricKey& c, ByteView input, SymmetricKey& k) {
  SymmetricKey next;
  kdf2(c.view(), input, next, k);
  c = next;
}

}  // namespace

const Hash& initialChainingKey() {
  static const Hash kC = hash({bytesOf(kConstruction)});
  return kC;
}

const Hash& initialHash() {
  static const Hash kH = hash({bytesOf(initialChainingKey()), bytesOf(kIdentifier)});
  return kH;
}

// The public key is derived here rather than passed in, so the two halves of an identity cannot
// disagree.
std::shared_ptr<const Identity> Identity::make(const PrivateKey& private_key) {
  auto id = std::make_shared<Identity>();
  id->private_key = private_key;
  id->public_key = publicKeyOf(private_key);
  return id;
}

OpenedInitiation::~OpenedInitiation() { wipe(hash.data(), hash.size()); }

// Repeats createInitiation's mixing from the other end: our static private key with their
// ephemeral gives the same DH result as their ephemeral private key with our static one.
base::Result<OpenedInitiation> openInitiation(const Identity& local, const Initiation& msg) {
  OpenedInitiation o;
  o.chaining_key = SymmetricKey(bytesOf(initialChainingKey()));
  o.hash = initialHash();
  mixHash(o.hash, bytesOf(local.public_key));
  mixKey(o.chaining_key, bytesOf(msg.ephemeral));
  mixHash(o.hash, bytesOf(msg.ephemeral));

  auto es = dh(local.private_key, msg.ephemeral);
  if (!es) return base::Error("initiation has a bad ephemeral key");
  SymmetricKey k;
  mixKey2(o.chaining_key, es->view(), k);
  // Counter 0 serves for each handshake field because each k comes from a new KDF step and seals
  // one field. The associated data is the hash before this ciphertext is mixed in, so the mixHash
  // must stay after the open.
  if (!aeadOpen(k.view(), 0, bytesOf(msg.encrypted_static), bytesOf(o.hash), o.remote_static)) {
    return base::Error("initiation does not decrypt");
  }
  mixHash(o.hash, bytesOf(msg.encrypted_static));

  // Up to here the static key is only a claim, since sealing it takes no more than our public key.
  // The timestamp opens only with the DH of both static keys, which ties the message to that
  // sender.
  auto ss = dh(local.private_key, o.remote_static);
  if (!ss) return base::Error("initiation has a bad static key");
  mixKey2(o.chaining_key, ss->view(), k);
  if (!aeadOpen(k.view(), 0, bytesOf(msg.encrypted_timestamp), bytesOf(o.hash), o.timestamp)) {
    return base::Error("initiation timestamp does not decrypt");
  }
  mixHash(o.hash, bytesOf(msg.encrypted_timestamp));
  o.remote_index = msg.sender;
  o.remote_ephemeral = msg.ephemeral;
  return o;
}

Handshake::Handshake(std::shared_ptr<const Identity> local, const PublicKey& remote_static, const SymmetricKey& psk,
                     TimestampSource* timestamps)
    : local_(std::move(local)),
      remote_static_(remote_static),
      psk_(psk),
      timestamps_(timestamps != nullptr ? timestamps : &TimestampSource::shared()),
      macs_(remote_static) {
  // The result depends only on the two static keys, so it is computed once. A constructor cannot
  // return an error, so a key that dh refuses leaves the flag false and createInitiation reports
  // it.
  if (auto ss = dh(local_->private_key, remote_static_)) {
    static_static_ = *ss;
    static_static_ok_ = true;
  }
}

Handshake::~Handshake() { clear(); }

// local_index_ is kept on purpose: createResponse ends by clearing, and a cookie reply to that
// response must still match in consumeCookieReply.
void Handshake::clear() {
  state_ = State::kIdle;
  ephemeral_private_.clear();
  chaining_key_.clear();
  wipe(hash_.data(), hash_.size());
  remote_ephemeral_.fill(0);
  remote_index_ = 0;
}

base::Result<std::array<uint8_t, kInitiationSize>> Handshake::createInitiation(uint32_t local_index, base::WallTime now,
                                                                               base::MonoTime mono) {
  // Tested before clear(), so this error leaves a pending handshake as it was.
  if (!static_static_ok_) return base::Error("peer has a bad public key");
  clear();
  Initiation msg;
  msg.sender = local_index;
  chaining_key_ = SymmetricKey(bytesOf(initialChainingKey()));
  hash_ = initialHash();
  mixHash(hash_, bytesOf(remote_static_));

  // A new ephemeral for each call makes a retry a different handshake, even under the same index.
  ephemeral_private_ = generatePrivateKey();
  msg.ephemeral = publicKeyOf(ephemeral_private_);
  mixKey(chaining_key_, bytesOf(msg.ephemeral));
  mixHash(hash_, bytesOf(msg.ephemeral));

  auto es = dh(ephemeral_private_, remote_static_);
  if (!es) {
    clear();
    return base::Error("peer has a bad public key");
  }
  SymmetricKey k;
  mixKey2(chaining_key_, es->view(), k);
  aeadSeal(k.view(), 0, bytesOf(local_->public_key), bytesOf(hash_), msg.encrypted_static);
  mixHash(hash_, bytesOf(msg.encrypted_static));

  mixKey2(chaining_key_, static_static_.view(), k);
  // The sequence is kept per public key, so Handshakes that share an identity and a source still
  // get rising timestamps.
  Tai64n ts = timestamps_->next(local_->public_key, now);
  aeadSeal(k.view(), 0, bytesOf(ts), bytesOf(hash_), msg.encrypted_timestamp);
  mixHash(hash_, bytesOf(msg.encrypted_timestamp));

  auto out = msg.write();
  // The MACs cover the bytes before them, so stamping has to follow write().
  macs_.stamp(out, mono);
  state_ = State::kInitiationSent;
  local_index_ = local_index;
  return out;
}

base::Result<std::shared_ptr<Keypair>> Handshake::consumeResponse(const Response& msg, base::MonoTime mono) {
  if (state_ != State::kInitiationSent) return base::Error("response without an initiation");
  if (msg.receiver != local_index_) return base::Error("response to another initiation");

  // Work on copies: a response that fails leaves the initiation pending.
  SymmetricKey c = chaining_key_;
  Hash h = hash_;
  mixKey(c, bytesOf(msg.ephemeral));
  mixHash(h, bytesOf(msg.ephemeral));
  auto ee = dh(ephemeral_private_, msg.ephemeral);
  auto se = dh(local_->private_key, msg.ephemeral);
  if (!ee || !se) return base::Error("response has a bad ephemeral key");
  mixKey(c, ee->view());
  mixKey(c, se->view());
  SymmetricKey next, tau, k;
  // The pre-shared key enters here, after both DH results. It changes tau and k, so a mismatch
  // between the peers shows up as a failed open just below.
  kdf3(c.view(), psk_.view(), next, tau, k);
  c = next;
  mixHash(h, tau.view());
  std::array<uint8_t, 0> nothing{};
  if (!aeadOpen(k.view(), 0, bytesOf(msg.encrypted_nothing), bytesOf(h), nothing)) {
    wipe(h.data(), h.size());
    return base::Error("response does not decrypt");
  }
  wipe(h.data(), h.size());

  SymmetricKey send, receive;
  // The first output is the initiator's sending key; createResponse takes the same two outputs as
  // receive, send.
  kdf2(c.view(), {}, send, receive);
  auto kp = std::make_shared<Keypair>(send, receive, local_index_, msg.sender, true, mono);
  clear();
  return kp;
}

// All refusals come before clear() and before the last timestamp and time are stored. A refused
// initiation therefore leaves any pending handshake alone, and one that came too soon can be
// accepted when it arrives again.
base::Status Handshake::consumeInitiation(const OpenedInitiation& opened, base::MonoTime mono) {
  if (opened.remote_static != remote_static_) return base::Error("initiation from another peer");
  if (last_timestamp_ && !tai64nAfter(opened.timestamp, *last_timestamp_)) {
    return base::Error("initiation timestamp is not newer than the last one");
  }
  // The bound is inclusive: a gap of exactly 20 ms is still refused.
  if (last_consumed_ && mono - *last_consumed_ <= kInitiationMinInterval) {
    return base::Error("initiation too soon after the last one");
  }
  clear();
  last_timestamp_ = opened.timestamp;
  last_consumed_ = mono;
  remote_index_ = opened.remote_index;
  remote_ephemeral_ = opened.remote_ephemeral;
  chaining_key_ = opened.chaining_key;
  hash_ = opened.hash;
  state_ = State::kInitiationConsumed;
  return {};
}

base::Result<Handshake::ResponseAndKeypair> Handshake::createResponse(uint32_t local_index, base::MonoTime mono) {
  if (state_ != State::kInitiationConsumed) return base::Error("no initiation to respond to");
  Response msg;
  msg.sender = local_index;
  msg.receiver = remote_index_;

  PrivateKey eph = generatePrivateKey();
  msg.ephemeral = publicKeyOf(eph);
  mixKey(chaining_key_, bytesOf(msg.ephemeral));
  mixHash(hash_, bytesOf(msg.ephemeral));
  auto ee = dh(eph, remote_ephemeral_);
  auto se = dh(eph, remote_static_);
  // The mixing above changed the stored state in place, unlike the copies in consumeResponse, so a
  // failure drops the handshake and a new initiation is needed.
  if (!ee || !se) {
    clear();
    return base::Error("initiation has a bad ephemeral key");
  }
  mixKey(chaining_key_, ee->view());
  mixKey(chaining_key_, se->view());
  SymmetricKey next, tau, k;
  kdf3(chaining_key_.view(), psk_.view(), next, tau, k);
  chaining_key_ = next;
  mixHash(hash_, tau.view());
  aeadSeal(k.view(), 0, {}, bytesOf(hash_), msg.encrypted_nothing);
  mixHash(hash_, bytesOf(msg.encrypted_nothing));

  ResponseAndKeypair out;
  out.message = msg.write();
  macs_.stamp(out.message, mono);
  SymmetricKey receive, send;
  kdf2(chaining_key_.view(), {}, receive, send);
  out.keypair = std::make_shared<Keypair>(send, receive, local_index, remote_index_, false, mono);
  local_index_ = local_index;
  clear();
  return out;
}

base::Status Handshake::consumeCookieReply(const CookieReply& msg, base::MonoTime mono) {
  if (msg.receiver != local_index_) return base::Error("cookie reply to another message");
  return macs_.consumeReply(msg, mono);
}

}  // namespace orv::wg
