/*
 * Wraps libsodium and OpenSSL for random data, hashing, Ed25519 signatures and X25519 key
 * agreement. Private keys and shared secrets live in Secret, which wipes its buffer when it is
 * overwritten, moved from or destroyed; public values travel in plain strings. Functions that take
 * keys check lengths first, since libsodium reads and writes fixed sizes, and then run
 * ensureSodium before calling it. Input of the wrong length comes back as an error, or as false
 * from ed25519Verify, while a failure of initialisation or hashing aborts the process.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <utility>

namespace orv::base::crypto {

namespace {

// sodium_init is idempotent and thread safe; a failure means no usable
// randomness, which nothing here can recover from.
void ensureSodium() {
  static const bool kReady = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)kReady;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

void wipeString(std::string& s) {
  // The whole capacity, so bytes left behind by an earlier, longer value go too.
  if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
  s.clear();
}

}  // namespace

// --- Secret ---

Secret::Secret(std::string_view bytes) : b_(bytes) {}
Secret::Secret(size_t size) : b_(size, '\0') {}
Secret::Secret(const Secret& other) : b_(other.b_) {}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    // Wiped first because the assignment may free this buffer for a larger one, old bytes
    // included. Without the self check this would erase the value about to be copied.
    wipeString(b_);
    b_ = other.b_;
  }
  return *this;
}

// A moved-from std::string keeps short contents in its inline buffer (and may
// be handed our old buffer), so the source is wiped after every move.
Secret::Secret(Secret&& other) noexcept : b_(std::move(other.b_)) { wipeString(other.b_); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipeString(b_);
    b_ = std::move(other.b_);
    wipeString(other.b_);
  }
  return *this;
}

Secret::~Secret() { wipeString(b_); }

// --- helpers ---

void wipe(void* p, size_t n) {
  if (p != nullptr && n > 0) sodium_memzero(p, n);
}

bool equal(std::string_view a, std::string_view b) {
  // Lengths are compared openly; when they match, sodium_memcmp takes the same time wherever the
  // contents differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensureSodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The result is a plain string that is not wiped; the key generators below use randomSecret.
std::string randomBytes(size_t n) {
  ensureSodium();
  std::string out(n, '\0');
  if (n > 0) randombytes_buf(out.data(), n);
  return out;
}

Secret randomSecret(size_t n) {
  ensureSodium();
  Secret out(n);
  if (n > 0) randombytes_buf(out.data(), n);
  return out;
}

// Gives the 32 raw digest bytes, not hex.
std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  // Only fails on allocation failure inside OpenSSL.
  if (EVP_Digest(data.data(), data.size(), bytes(out), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    std::abort();
  }
  return out;
}

// --- Ed25519 ---

static_assert(crypto_sign_SEEDBYTES == kEd25519Seed);
// These tie our constants to libsodium's. Its functions get no length for keys and signatures, so
// a buffer sized by a smaller constant would be overrun.
static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519Public);
static_assert(crypto_sign_SECRETKEYBYTES == kEd25519Private);
static_assert(crypto_sign_BYTES == kEd25519Signature);

// The same seed gives the same pair. libsodium's private key holds the seed followed by the public
// key, hence 64 bytes for a 32-byte seed.
Result<Ed25519Keys> ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519Seed) {
    return errorf("crypto: ed25519 seed must be {} bytes, got {}", kEd25519Seed, seed.size());
  }
  ensureSodium();
  Ed25519Keys keys{std::string(kEd25519Public, '\0'), Secret(kEd25519Private)};
  if (crypto_sign_seed_keypair(bytes(keys.public_key), keys.private_key.data(), bytes(seed)) != 0) {
    return Error("crypto: ed25519 key derivation failed");
  }
  return keys;
}

Ed25519Keys ed25519Generate() {
  Secret seed = randomSecret(kEd25519Seed);
  // The length check cannot fail here, as the seed was made with the size it asks for.
  return std::move(ed25519FromSeed(seed.view()).value());
}

Result<std::string> ed25519Sign(const Secret& private_key, std::string_view message) {
  if (private_key.size() != kEd25519Private) {
    return errorf("crypto: ed25519 private key must be {} bytes, got {}", kEd25519Private, private_key.size());
  }
  ensureSodium();
  std::string sig(kEd25519Signature, '\0');
  if (crypto_sign_detached(bytes(sig), nullptr, bytes(message), message.size(), private_key.data()) != 0) {
    return Error("crypto: ed25519 signing failed");
  }
  return sig;
}

// A key or signature of the wrong length counts as a failed verification, not as a separate error.
bool ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519Public || signature.size() != kEd25519Signature) return false;
  ensureSodium();
  return crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(), bytes(public_key)) == 0;
}

// --- X25519 ---

static_assert(crypto_scalarmult_BYTES == kX25519Key);
static_assert(crypto_scalarmult_SCALARBYTES == kX25519Key);

// Random bytes need no further shaping, as libsodium clamps the scalar when it multiplies.
Secret x25519Generate() { return randomSecret(kX25519Key); }

Result<std::string> x25519Public(const Secret& private_key) {
  if (private_key.size() != kX25519Key) {
    return errorf("crypto: x25519 private key must be {} bytes, got {}", kX25519Key, private_key.size());
  }
  ensureSodium();
  std::string pub(kX25519Key, '\0');
  if (crypto_scalarmult_base(bytes(pub), private_key.data()) != 0) {
    return Error("crypto: x25519 public key derivation failed");
  }
  return pub;
}

Result<Secret> x25519Shared(const Secret& private_key, std::string_view peer_public) {
  if (private_key.size() != kX25519Key) {
    return errorf("crypto: x25519 private key must be {} bytes, got {}", kX25519Key, private_key.size());
  }
  if (peer_public.size() != kX25519Key) {
    return errorf("crypto: x25519 public key must be {} bytes, got {}", kX25519Key, peer_public.size());
  }
  ensureSodium();
  // The result sits in a Secret from the start, so it is wiped on the error path too.
  Secret shared(kX25519Key);
  // libsodium itself refuses an all-zero result (a low-order peer key).
  if (crypto_scalarmult(shared.data(), private_key.data(), bytes(peer_public)) != 0 ||
      sodium_is_zero(shared.data(), shared.size())) {
    return Error("crypto: x25519 shared secret is zero");
  }
  return shared;
}

}  // namespace orv::base::crypto
