// The WireGuard primitives: HASH, MAC, HMAC, KDF1/2/3, AEAD, XAEAD and DH.
// BLAKE2s and the per-packet ChaCha20-Poly1305 come from OpenSSL 3 (faster
// than libsodium's on packets, see bench/aead); X25519 and XChaCha20-Poly1305
// from libsodium. Nothing here logs or formats key material.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace orv::wg {

using ByteView = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kXNonceSize = 24;

using PublicKey = std::array<uint8_t, kKeySize>;
using Hash = std::array<uint8_t, kHashSize>;
using Mac = std::array<uint8_t, kMacSize>;

void wipe(void* p, size_t n);
// Constant time for equal lengths; false at once on different lengths.
bool equal(ByteView a, ByteView b);
bool isZero(ByteView a);

// N bytes that are zeroed when they go away.
template <size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView bytes) {
    if (bytes.size() == N) {
      for (size_t i = 0; i < N; ++i) b_[i] = bytes[i];
    }
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { wipe(b_.data(), N); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  static constexpr size_t size() { return N; }
  ByteView view() const { return ByteView(b_.data(), N); }
  MutableBytes span() { return MutableBytes(b_.data(), N); }
  bool isZero() const { return wg::isZero(view()); }
  void clear() { wipe(b_.data(), N); }

 private:
  std::array<uint8_t, N> b_{};
};

using PrivateKey = SecretBytes<kKeySize>;
using SymmetricKey = SecretBytes<kKeySize>;

// View of any contiguous bytes (arrays, strings) as a ByteView.
inline ByteView bytesOf(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
template <size_t N>
ByteView bytesOf(const std::array<uint8_t, N>& a) {
  return ByteView(a.data(), N);
}

// HASH: BLAKE2s-256 over the concatenation of the parts.
Hash hash(std::initializer_list<ByteView> parts);
// MAC: keyed BLAKE2s with a 16-byte output. The key is 1..32 bytes.
Mac mac(ByteView key, ByteView data);
// HMAC over BLAKE2s-256 (block 64).
Hash hmac(ByteView key, ByteView data);

// KDFn(key, input) = HKDF with HMAC-BLAKE2s; the outputs are 32 bytes each.
void kdf1(ByteView key, ByteView input, SymmetricKey& t1);
void kdf2(ByteView key, ByteView input, SymmetricKey& t1, SymmetricKey& t2);
void kdf3(ByteView key, ByteView input, SymmetricKey& t1, SymmetricKey& t2, SymmetricKey& t3);

// AEAD: ChaCha20-Poly1305 (IETF) with the nonce 4 zero bytes || counter (LE).
// `out` holds plaintext.size() + kTagSize bytes; it may overlap the plaintext.
// Allocates nothing (one cipher context per thread).
void aeadSeal(ByteView key, uint64_t counter, ByteView plaintext, ByteView ad, MutableBytes out);
// `out` holds ciphertext.size() - kTagSize bytes and may overlap the
// ciphertext; false on a bad tag (then `out` is zeroed) or size.
[[nodiscard]] bool aeadOpen(ByteView key, uint64_t counter, ByteView ciphertext, ByteView ad, MutableBytes out);

// XAEAD: XChaCha20-Poly1305 with a 24-byte nonce.
void xaeadSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView ad, MutableBytes out);
[[nodiscard]] bool xaeadOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView ad, MutableBytes out);

// X25519. A fresh clamped private key; its public key; DH is nullopt when the
// shared secret is all zero (a low-order peer key).
PrivateKey generatePrivateKey();
PublicKey publicKeyOf(const PrivateKey& private_key);
[[nodiscard]] std::optional<SymmetricKey> dh(const PrivateKey& private_key, const PublicKey& peer_public);

// Raw key bytes from elsewhere (the identity, the catalogue) as keys; none
// unless they are exactly kKeySize long.
std::optional<PrivateKey> privateKeyFromBytes(ByteView bytes);
std::optional<PublicKey> publicKeyFromBytes(ByteView bytes);

void randomFill(MutableBytes out);

}  // namespace orv::wg
