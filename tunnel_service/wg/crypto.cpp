/*
 * Wraps OpenSSL and libsodium into the primitives of the handshake and the packet path. BLAKE2s
 * hashing, its keyed MAC and ChaCha20-Poly1305 go through OpenSSL; XChaCha20-Poly1305, Curve25519,
 * random bytes, wiping and comparison go through libsodium. The key derivation builds on hmac,
 * which builds on hash. Setup failures and wrong sizes when sealing abort the process, while input
 * that fails to open or has the wrong length comes back as false or nullopt.
 */
#include "wg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orv::wg {
namespace {

// A primitive that cannot be set up means a broken installation; nothing the
// protocol could recover from.
[[noreturn]] void fail() { std::abort(); }

// sodium_init returns 1 when the library was already set up, so only a negative result is an
// error. The static makes later calls cheap and the first one thread safe.
void ensureSodium() {
  static const bool kOk = sodium_init() >= 0;
  if (!kOk) fail();
}

EVP_MD* blake2sMd() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) fail();
  return md;
}

EVP_MAC* blake2sMac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (m == nullptr) fail();
  return m;
}

// Twelve bytes: four zeros, then the counter in little-endian order. Counter 0x0102 gives 00 00 00
// 00 02 01 and six more zeros. A counter must not repeat under one key, as that would reuse the
// keystream.
void aeadNonce(uint64_t counter, uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

void wipe(void* p, size_t n) { sodium_memzero(p, n); }

// The time taken does not show where two inputs of the same length first differ, which matters
// when comparing MACs; a difference in length does return early.
bool equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isZero(ByteView a) {
  uint8_t acc = 0;
  for (uint8_t c : a) acc |= c;
  return acc == 0;
}

// The parts are hashed as one run of bytes with no separators, so the parts ab, c and the parts a,
// bc give the same result.
Hash hash(std::initializer_list<ByteView> parts) {
  Hash out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, blake2sMd(), nullptr) != 1) fail();
  for (ByteView p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) fail();
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) fail();
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac mac(ByteView key, ByteView data) {
  Mac out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2sMac());
  if (ctx == nullptr) fail();
  // The parameter holds a pointer to size, so size must outlive EVP_MAC_init. BLAKE2s mixes the
  // output length into its state, so the result is not a longer MAC cut short.
  size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) fail();
  if (!data.empty() && EVP_MAC_update(ctx, data.data(), data.size()) != 1) fail();
  size_t len = 0;
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) fail();
  EVP_MAC_CTX_free(ctx);
  return out;
}

Hash hmac(ByteView key, ByteView data) {
  constexpr size_t kBlock = 64;
  uint8_t k[kBlock] = {};
  // Longer keys are replaced by their hash; a key of exactly 64 bytes is used whole, and shorter
  // ones are padded by the zeros already in k.
  if (key.size() > kBlock) {
    Hash hk = hash({key});
    std::memcpy(k, hk.data(), hk.size());
    wipe(hk.data(), hk.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  Hash inner = hash({ByteView(pad, kBlock), data});
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  Hash out = hash({ByteView(pad, kBlock), bytesOf(inner)});
  wipe(k, sizeof k);
  wipe(pad, sizeof pad);
  wipe(inner.data(), inner.size());
  return out;
}

namespace {

// Extract, then expand: t0 = HMAC(key, input), t1 = HMAC(t0, 1), t2 = HMAC(t0, t1 || 2), t3 =
// HMAC(t0, t2 || 3). Asking for t3 requires asking for t2 as well, since t would otherwise still
// hold t1. Both key and input are fully used before the first output is written, so an output may
// share storage with them.
void kdf(ByteView key, ByteView input, SymmetricKey* t1, SymmetricKey* t2, SymmetricKey* t3) {
  Hash t0 = hmac(key, input);
  uint8_t buf[kHashSize + 1];
  buf[0] = 1;
  Hash t = hmac(bytesOf(t0), ByteView(buf, 1));
  std::memcpy(t1->data(), t.data(), kKeySize);
  if (t2 != nullptr) {
    std::memcpy(buf, t.data(), kHashSize);
    buf[kHashSize] = 2;
    t = hmac(bytesOf(t0), ByteView(buf, sizeof buf));
    std::memcpy(t2->data(), t.data(), kKeySize);
  }
  if (t3 != nullptr) {
    std::memcpy(buf, t.data(), kHashSize);
    buf[kHashSize] = 3;
    t = hmac(bytesOf(t0), ByteView(buf, sizeof buf));
    std::memcpy(t3->data(), t.data(), kKeySize);
  }
  wipe(t0.data(), t0.size());
  wipe(t.data(), t.size());
  wipe(buf, sizeof buf);
}

}  // namespace

void kdf1(ByteView key, ByteView input, SymmetricKey& t1) { kdf(key, input, &t1, nullptr, nullptr); }
void kdf2(ByteView key, ByteView input, SymmetricKey& t1, SymmetricKey& t2) { kdf(key, input, &t1, &t2, nullptr); }
void kdf3(ByteView key, ByteView input, SymmetricKey& t1, SymmetricKey& t2, SymmetricKey& t3) {
  kdf(key, input, &t1, &t2, &t3);
}

namespace {

EVP_CIPHER* chachaPoly() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (c == nullptr) fail();
  return c;
}

// One cipher context per thread, set up once and re-keyed for every message,
// so that sealing and opening a packet allocates nothing.
class AeadContext {
 public:
  // The cipher is chosen here; the direction given is only a placeholder, as beginAead sets it for
  // every message.
  AeadContext() : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr || EVP_CipherInit_ex2(ctx_, chachaPoly(), nullptr, nullptr, 1, nullptr) != 1) fail();
  }
  ~AeadContext() { EVP_CIPHER_CTX_free(ctx_); }
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;
  EVP_CIPHER_CTX* get() { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

EVP_CIPHER_CTX* aeadContext() {
  thread_local AeadContext ctx;
  return ctx.get();
}

// The cipher works in place or between separate buffers, not between ones
// that partly overlap: such input is moved to where the output goes first.
const uint8_t* inPlaceIfOverlapping(const uint8_t* in, uint8_t* out, size_t n) {
  if (in == out || n == 0) return in;
  auto a = reinterpret_cast<uintptr_t>(in);
  auto b = reinterpret_cast<uintptr_t>(out);
  // Two ranges overlap when each starts before the other ends. With in at 100, out at 116 and 50
  // bytes, 100 < 166 and 116 < 150, so the input is moved.
  if (a < b + n && b < a + n) {
    std::memmove(out, in, n);
    return out;
  }
  return in;
}

// Starts a message: key, nonce and the associated data.
EVP_CIPHER_CTX* beginAead(ByteView key, uint64_t counter, ByteView ad, int encrypt) {
  EVP_CIPHER_CTX* ctx = aeadContext();
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  aeadNonce(counter, nonce);
  int n = 0;
  // A null cipher keeps the one set at construction; key, nonce and direction start the message
  // afresh, whatever state the last one on this thread left.
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce, encrypt, nullptr) != 1) fail();
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) fail();
  return ctx;
}

}  // namespace

void aeadSeal(ByteView key, uint64_t counter, ByteView plaintext, ByteView ad, MutableBytes out) {
  if (key.size() != kKeySize || out.size() < plaintext.size() + kTagSize) fail();
  // The associated data is absorbed here, before out is written to.
  EVP_CIPHER_CTX* ctx = beginAead(key, counter, ad, 1);
  const size_t len = plaintext.size();
  const uint8_t* in = inPlaceIfOverlapping(plaintext.data(), out.data(), len);
  int n = 0;
  if (len > 0 && EVP_CipherUpdate(ctx, out.data(), &n, in, static_cast<int>(len)) != 1) fail();
  // The tag can be read only after the final step, which itself adds no bytes of output.
  if (EVP_CipherFinal_ex(ctx, out.data() + len, &n) != 1) fail();
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + len) != 1) fail();
}

bool aeadOpen(ByteView key, uint64_t counter, ByteView ciphertext, ByteView ad, MutableBytes out) {
  if (key.size() != kKeySize || ciphertext.size() < kTagSize || out.size() < ciphertext.size() - kTagSize) {
    return false;
  }
  const size_t len = ciphertext.size() - kTagSize;
  EVP_CIPHER_CTX* ctx = beginAead(key, counter, ad, 0);
  // The tag is taken before the text moves: moving may cover it.
  uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + len, kTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) fail();
  const uint8_t* in = inPlaceIfOverlapping(ciphertext.data(), out.data(), len);
  int n = 0;
  if (len > 0 && EVP_CipherUpdate(ctx, out.data(), &n, in, static_cast<int>(len)) != 1) fail();
  if (EVP_CipherFinal_ex(ctx, out.data() + len, &n) == 1) return true;
  // Deciphered before the tag is checked: nothing of a forgery stays behind.
  wipe(out.data(), len);
  return false;
}

void xaeadSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView ad, MutableBytes out) {
  ensureSodium();
  if (key.size() != kKeySize || nonce.size() != kXNonceSize || out.size() < plaintext.size() + kTagSize) fail();
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool xaeadOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView ad, MutableBytes out) {
  ensureSodium();
  if (key.size() != kKeySize || nonce.size() != kXNonceSize || ciphertext.size() < kTagSize ||
      out.size() < ciphertext.size() - kTagSize) {
    return false;
  }
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                    ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

std::optional<PrivateKey> privateKeyFromBytes(ByteView bytes) {
  if (bytes.size() != kKeySize) return std::nullopt;
  return PrivateKey(bytes);
}

std::optional<PublicKey> publicKeyFromBytes(ByteView bytes) {
  if (bytes.size() != kKeySize) return std::nullopt;
  PublicKey k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

PrivateKey generatePrivateKey() {
  ensureSodium();
  PrivateKey k;
  randombytes_buf(k.data(), k.size());
  // Clamping for Curve25519: the low three bits are cleared, making the scalar a multiple of 8,
  // then bit 255 is cleared and bit 254 set. A last byte of 0x9a becomes 0x1a and then 0x5a.
  k.data()[0] &= 248;
  k.data()[31] &= 127;
  k.data()[31] |= 64;
  return k;
}

PublicKey publicKeyOf(const PrivateKey& private_key) {
  ensureSodium();
  PublicKey pub{};
  if (crypto_scalarmult_curve25519_base(pub.data(), private_key.data()) != 0) pub.fill(0);
  return pub;
}

std::optional<SymmetricKey> dh(const PrivateKey& private_key, const PublicKey& peer_public) {
  ensureSodium();
  SymmetricKey shared;
  // Fails when the result is all zeros, which a peer key of low order causes; such a secret would
  // not depend on our private key, so the caller gets nullopt in its place.
  if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), peer_public.data()) != 0) return std::nullopt;
  return shared;
}

void randomFill(MutableBytes out) {
  ensureSodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

}  // namespace orv::wg
