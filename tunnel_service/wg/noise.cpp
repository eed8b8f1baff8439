#include "wg/noise.h"

#include <cstring>

namespace orv::wg {
namespace {

void mix_hash(Hash& h, ByteView data) { h = hash({bytes_of(h), data}); }

// C = KDF1(C, input)
void mix_key(SymmetricKey& c, ByteView input) {
  SymmetricKey next;
  kdf1(c.view(), input, next);
  c = next;
}

// (C, k) = KDF2(C, input)
void mix_key2(SymmetricKey& c, ByteView input, SymmetricKey& k) {
  SymmetricKey next;
  kdf2(c.view(), input, next, k);
  c = next;
}

}  // namespace

const Hash& initial_chaining_key() {
  static const Hash c = hash({bytes_of(kConstruction)});
  return c;
}

const Hash& initial_hash() {
  static const Hash h = hash({bytes_of(initial_chaining_key()), bytes_of(kIdentifier)});
  return h;
}

std::shared_ptr<const Identity> Identity::make(const PrivateKey& private_key) {
  auto id = std::make_shared<Identity>();
  id->private_key = private_key;
  id->public_key = public_key_of(private_key);
  return id;
}

OpenedInitiation::~OpenedInitiation() { wipe(hash.data(), hash.size()); }

base::Result<OpenedInitiation> open_initiation(const Identity& local, const Initiation& msg) {
  OpenedInitiation o;
  o.chaining_key = SymmetricKey(bytes_of(initial_chaining_key()));
  o.hash = initial_hash();
  mix_hash(o.hash, bytes_of(local.public_key));
  mix_key(o.chaining_key, bytes_of(msg.ephemeral));
  mix_hash(o.hash, bytes_of(msg.ephemeral));

  auto es = dh(local.private_key, msg.ephemeral);
  if (!es) return base::Error("initiation has a bad ephemeral key");
  SymmetricKey k;
  mix_key2(o.chaining_key, es->view(), k);
  if (!aead_open(k.view(), 0, bytes_of(msg.encrypted_static), bytes_of(o.hash), o.remote_static)) {
    return base::Error("initiation does not decrypt");
  }
  mix_hash(o.hash, bytes_of(msg.encrypted_static));

  auto ss = dh(local.private_key, o.remote_static);
  if (!ss) return base::Error("initiation has a bad static key");
  mix_key2(o.chaining_key, ss->view(), k);
  if (!aead_open(k.view(), 0, bytes_of(msg.encrypted_timestamp), bytes_of(o.hash), o.timestamp)) {
    return base::Error("initiation timestamp does not decrypt");
  }
  mix_hash(o.hash, bytes_of(msg.encrypted_timestamp));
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
  if (auto ss = dh(local_->private_key, remote_static_)) {
    static_static_ = *ss;
    static_static_ok_ = true;
  }
}

Handshake::~Handshake() { clear(); }

void Handshake::clear() {
  state_ = State::kIdle;
  ephemeral_private_.clear();
  chaining_key_.clear();
  wipe(hash_.data(), hash_.size());
  remote_ephemeral_.fill(0);
  remote_index_ = 0;
}

base::Result<std::array<uint8_t, kInitiationSize>> Handshake::create_initiation(uint32_t local_index,
                                                                                base::WallTime now,
                                                                                base::MonoTime mono) {
  if (!static_static_ok_) return base::Error("peer has a bad public key");
  clear();
  Initiation msg;
  msg.sender = local_index;
  chaining_key_ = SymmetricKey(bytes_of(initial_chaining_key()));
  hash_ = initial_hash();
  mix_hash(hash_, bytes_of(remote_static_));

  ephemeral_private_ = generate_private_key();
  msg.ephemeral = public_key_of(ephemeral_private_);
  mix_key(chaining_key_, bytes_of(msg.ephemeral));
  mix_hash(hash_, bytes_of(msg.ephemeral));

  auto es = dh(ephemeral_private_, remote_static_);
  if (!es) {
    clear();
    return base::Error("peer has a bad public key");
  }
  SymmetricKey k;
  mix_key2(chaining_key_, es->view(), k);
  aead_seal(k.view(), 0, bytes_of(local_->public_key), bytes_of(hash_), msg.encrypted_static);
  mix_hash(hash_, bytes_of(msg.encrypted_static));

  mix_key2(chaining_key_, static_static_.view(), k);
  Tai64n ts = timestamps_->next(local_->public_key, now);
  aead_seal(k.view(), 0, bytes_of(ts), bytes_of(hash_), msg.encrypted_timestamp);
  mix_hash(hash_, bytes_of(msg.encrypted_timestamp));

  auto out = msg.write();
  macs_.stamp(out, mono);
  state_ = State::kInitiationSent;
  local_index_ = local_index;
  return out;
}

base::Result<std::shared_ptr<Keypair>> Handshake::consume_response(const Response& msg, base::MonoTime mono) {
  if (state_ != State::kInitiationSent) return base::Error("response without an initiation");
  if (msg.receiver != local_index_) return base::Error("response to another initiation");

  // Work on copies: a response that fails leaves the initiation pending.
  SymmetricKey c = chaining_key_;
  Hash h = hash_;
  mix_key(c, bytes_of(msg.ephemeral));
  mix_hash(h, bytes_of(msg.ephemeral));
  auto ee = dh(ephemeral_private_, msg.ephemeral);
  auto se = dh(local_->private_key, msg.ephemeral);
  if (!ee || !se) return base::Error("response has a bad ephemeral key");
  mix_key(c, ee->view());
  mix_key(c, se->view());
  SymmetricKey next, tau, k;
  kdf3(c.view(), psk_.view(), next, tau, k);
  c = next;
  mix_hash(h, tau.view());
  std::array<uint8_t, 0> nothing{};
  if (!aead_open(k.view(), 0, bytes_of(msg.encrypted_nothing), bytes_of(h), nothing)) {
    wipe(h.data(), h.size());
    return base::Error("response does not decrypt");
  }
  wipe(h.data(), h.size());

  SymmetricKey send, receive;
  kdf2(c.view(), {}, send, receive);
  auto kp = std::make_shared<Keypair>(send, receive, local_index_, msg.sender, true, mono);
  clear();
  return kp;
}

base::Status Handshake::consume_initiation(const OpenedInitiation& opened, base::MonoTime mono) {
  if (opened.remote_static != remote_static_) return base::Error("initiation from another peer");
  if (last_timestamp_ && !tai64n_after(opened.timestamp, *last_timestamp_)) {
    return base::Error("initiation timestamp is not newer than the last one");
  }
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

base::Result<Handshake::ResponseAndKeypair> Handshake::create_response(uint32_t local_index, base::MonoTime mono) {
  if (state_ != State::kInitiationConsumed) return base::Error("no initiation to respond to");
  Response msg;
  msg.sender = local_index;
  msg.receiver = remote_index_;

  PrivateKey eph = generate_private_key();
  msg.ephemeral = public_key_of(eph);
  mix_key(chaining_key_, bytes_of(msg.ephemeral));
  mix_hash(hash_, bytes_of(msg.ephemeral));
  auto ee = dh(eph, remote_ephemeral_);
  auto se = dh(eph, remote_static_);
  if (!ee || !se) {
    clear();
    return base::Error("initiation has a bad ephemeral key");
  }
  mix_key(chaining_key_, ee->view());
  mix_key(chaining_key_, se->view());
  SymmetricKey next, tau, k;
  kdf3(chaining_key_.view(), psk_.view(), next, tau, k);
  chaining_key_ = next;
  mix_hash(hash_, tau.view());
  aead_seal(k.view(), 0, {}, bytes_of(hash_), msg.encrypted_nothing);
  mix_hash(hash_, bytes_of(msg.encrypted_nothing));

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

base::Status Handshake::consume_cookie_reply(const CookieReply& msg, base::MonoTime mono) {
  if (msg.receiver != local_index_) return base::Error("cookie reply to another message");
  return macs_.consume_reply(msg, mono);
}

}  // namespace orv::wg
