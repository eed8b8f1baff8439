// The few primitives the service needs, on libsodium and OpenSSL 3.
// Byte strings are std::string; secrets live in Secret, which wipes itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orv::base::crypto {

// Bytes that are zeroed when they go away.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes);
  explicit Secret(size_t size);
  Secret(const Secret& other);
  Secret& operator=(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  unsigned char* data() { return reinterpret_cast<unsigned char*>(b_.data()); }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(b_.data()); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::string_view view() const { return b_; }

 private:
  std::string b_;
};

void wipe(void* p, size_t n);
// Constant time for equal lengths; false at once on different lengths.
bool equal(std::string_view a, std::string_view b);

std::string randomBytes(size_t n);
Secret randomSecret(size_t n);

// 32 raw bytes.
std::string sha256(std::string_view data);

// Ed25519 (RFC 8032, no pre-hashing, no context). The private key is the
// 64-byte form seed || public key.
inline constexpr size_t kEd25519Seed = 32;
inline constexpr size_t kEd25519Public = 32;
inline constexpr size_t kEd25519Private = 64;
inline constexpr size_t kEd25519Signature = 64;

struct Ed25519Keys {
  std::string public_key;
  Secret private_key;
};
// Requires a 32-byte seed.
Result<Ed25519Keys> ed25519FromSeed(std::string_view seed);
Ed25519Keys ed25519Generate();
// Requires a 64-byte private key.
Result<std::string> ed25519Sign(const Secret& private_key, std::string_view message);
// False on any wrong length as well as on a bad signature.
bool ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

// X25519 (RFC 7748). Private keys are clamped when used.
inline constexpr size_t kX25519Key = 32;
Secret x25519Generate();
Result<std::string> x25519Public(const Secret& private_key);
// An all-zero shared secret (a low-order peer key) is an error.
Result<Secret> x25519Shared(const Secret& private_key, std::string_view peer_public);

}  // namespace orv::base::crypto
