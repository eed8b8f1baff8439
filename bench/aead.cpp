// aead: ChaCha20-Poly1305 (IETF) on tunnel-sized packets, one thread, side
// by side in one run: libsodium, OpenSSL's EVP with one context reused for
// every packet, and the device's own aeadSeal/aeadOpen as built. Seal and
// open each; MB/s of plaintext and ns per packet, the median of several
// rounds.
//
//   aead [packets per round] [packet size]   (default 200000, 1420)
//
// Pin it for steady figures: taskset -c 6 aead
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "wg/crypto.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;
// Seal and open work in place on one buffer of len + kTag bytes, with the ciphertext first and the
// tag right behind it at buf + len.
constexpr size_t kTag = 16;

struct Impl {
  std::string name;
  // The caller provides len bytes of plaintext and room for kTag more. The ciphertext replaces the
  // plaintext and the tag fills the extra room.
  std::function<void(const uint8_t* key, uint64_t counter, uint8_t* buf, size_t len)> seal;
  // Here len is the plaintext length too, so buf must hold len + kTag bytes. False means the tag
  // did not verify or the library failed; the buffer's contents are then not to be used.
  std::function<bool(const uint8_t* key, uint64_t counter, uint8_t* buf, size_t len)> open;
};

// Four zero bytes, then the counter in little-endian order: counter 7 gives 00 00 00 00 07 00 00
// 00 00 00 00 00. The device takes the bare counter instead, so the ciphertext comparison in main
// also checks that it builds the same nonce.
void nonceOf(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "aead: %s\n", what);
  std::exit(1);
}

// Nanoseconds per call of `fn` over `packets` calls: the median of kRounds.
double medianNs(size_t packets, const std::function<void(uint64_t)>& fn) {
  std::vector<double> ns;
  for (int r = 0; r < kRounds; ++r) {
    auto start = Clock::now();
    for (size_t i = 0; i < packets; ++i) fn(i);
    // The clock is read twice per round, not per packet, so its own cost is spread over all the
    // calls. What `fn` does around the cipher, such as restoring the buffer, is part of the
    // figure.
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(packets));
  }
  std::sort(ns.begin(), ns.end());
  // With seven rounds this is index 3, the true middle. An even kRounds would give the upper of
  // the two middle values, not their mean.
  return ns[ns.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t packets = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1420;
  // strtoul returns 0 for text that is not a number, so such arguments end here as well. The upper
  // bound also keeps the later casts of the length to int exact.
  if (packets == 0 || size == 0 || size > 65535) die("usage: aead [packets per round] [packet size]");
  // A result of 1 means the library was already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) die("sodium_init");

  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Binds the cipher to the context without key or nonce. The per-packet calls then pass a null
  // cipher, which keeps this one and spares a lookup for each packet.
  if (cipher == nullptr || ctx == nullptr || EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, 1, nullptr) != 1) {
    die("OpenSSL's ChaCha20-Poly1305");
  }

  std::vector<Impl> impls;
  impls.push_back({"libsodium",
                   [](const uint8_t* key, uint64_t counter, uint8_t* buf, size_t len) {
                     uint8_t nonce[12];
                     nonceOf(counter, nonce);
                     // The ciphertext length is not asked for because it is known to be len +
                     // kTag. Input and output may be the same buffer.
                     crypto_aead_chacha20poly1305_ietf_encrypt(buf, nullptr, buf, len, nullptr, 0, nullptr, nonce, key);
                   },
                   [](const uint8_t* key, uint64_t counter, uint8_t* buf, size_t len) {
                     uint8_t nonce[12];
                     nonceOf(counter, nonce);
                     // The length passed here includes the tag, unlike the len this function
                     // receives.
                     return crypto_aead_chacha20poly1305_ietf_decrypt(buf, nullptr, nullptr, buf, len + kTag, nullptr,
                                                                      0, nonce, key) == 0;
                   }});
  impls.push_back({"OpenSSL EVP",
                   [ctx](const uint8_t* key, uint64_t counter, uint8_t* buf, size_t len) {
                     uint8_t nonce[12];
                     nonceOf(counter, nonce);
                     int n = 0;
                     // Giving key and nonce again restarts the reused context for a new message.
                     // Update sets n to len, so Final is pointed at buf + len; it writes no bytes
                     // for a stream cipher, and the tag can be read only after it.
                     if (EVP_CipherInit_ex2(ctx, nullptr, key, nonce, 1, nullptr) != 1 ||
                         EVP_CipherUpdate(ctx, buf, &n, buf, static_cast<int>(len)) != 1 ||
                         EVP_CipherFinal_ex(ctx, buf + n, &n) != 1 ||
                         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, buf + len) != 1) {
                       die("OpenSSL seal");
                     }
                   },
                   [ctx](const uint8_t* key, uint64_t counter, uint8_t* buf, size_t len) {
                     uint8_t nonce[12];
                     nonceOf(counter, nonce);
                     int n = 0;
                     // The && chain fixes the order: the expected tag must be set before Final,
                     // which does the comparison. Update has by then already written the plaintext
                     // over buf, so only the result of the whole chain tells whether it is
                     // genuine.
                     return EVP_CipherInit_ex2(ctx, nullptr, key, nonce, 0, nullptr) == 1 &&
                            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, buf + len) == 1 &&
                            EVP_CipherUpdate(ctx, buf, &n, buf, static_cast<int>(len)) == 1 &&
                            EVP_CipherFinal_ex(ctx, buf + n, &n) == 1;
                   }});
  impls.push_back({"device (aeadSeal/aeadOpen)",
                   [](const uint8_t* key, uint64_t counter, uint8_t* buf, size_t len) {
                     // The output view starts at the same address as the input and is kTag longer,
                     // which gives the same buffer layout as the other two.
                     orv::wg::aeadSeal(orv::wg::ByteView(key, 32), counter, orv::wg::ByteView(buf, len), {},
                                       orv::wg::MutableBytes(buf, len + kTag));
                   },
                   [](const uint8_t* key, uint64_t counter, uint8_t* buf, size_t len) {
                     return orv::wg::aeadOpen(orv::wg::ByteView(key, 32), counter, orv::wg::ByteView(buf, len + kTag),
                                              {}, orv::wg::MutableBytes(buf, len));
                   }});

  uint8_t key[32];
  randombytes_buf(key, sizeof key);
  std::vector<uint8_t> plain(size);
  randombytes_buf(plain.data(), plain.size());

  // Every implementation must give the same bytes, or the figures mean nothing.
  std::vector<std::vector<uint8_t>> sealed;
  for (const Impl& impl : impls) {
    std::vector<uint8_t> buf = plain;
    buf.resize(size + kTag);
    impl.seal(key, 7, buf.data(), size);
    sealed.push_back(buf);
    // The first entry serves as the reference, so libsodium is compared with itself and the others
    // with libsodium. The comparison covers the tag as well as the ciphertext.
    if (buf != sealed.front()) die(("different ciphertext from " + impl.name).c_str());
    // Each output is opened by all three, its own maker included, which makes nine opens. Each
    // works on a fresh copy because opening overwrites the buffer.
    for (const Impl& other : impls) {
      std::vector<uint8_t> copy = buf;
      if (!other.open(key, 7, copy.data(), size) || !std::equal(plain.begin(), plain.end(), copy.begin())) {
        die((other.name + " cannot open what " + impl.name + " sealed").c_str());
      }
    }
  }

  std::printf("ChaCha20-Poly1305, %zu-byte packets, %zu per round, median of %d rounds, one thread\n", size, packets,
              kRounds);
  std::printf("  %-28s %10s %10s %10s %10s\n", "", "seal ns", "seal MB/s", "open ns", "open MB/s");
  std::vector<uint8_t> buf(size + kTag);
  for (const Impl& impl : impls) {
    double seal = medianNs(packets, [&](uint64_t i) {
      // Sealing in place destroys the plaintext, so it is put back before each call. The copy is
      // timed, equally for every implementation.
      std::memcpy(buf.data(), plain.data(), size);
      impl.seal(key, i, buf.data(), size);
    });
    // Opening the same message again and again: the work is the same.
    std::vector<uint8_t> msg = plain;
    msg.resize(size + kTag);
    // Sealed once, outside the timing, under counter 9; the timed opens must use the same counter
    // or the tag check fails.
    impl.seal(key, 9, msg.data(), size);
    double open = medianNs(packets, [&](uint64_t) {
      std::memcpy(buf.data(), msg.data(), msg.size());
      if (!impl.open(key, 9, buf.data(), size)) die("open failed");
    });
    // Bytes per nanosecond times 1000 is millions of bytes per second: 1420 bytes in 1000 ns is
    // 1.42 bytes per ns, or 1420 MB/s. The tag is not counted.
    auto mbps = [&](double ns) { return static_cast<double>(size) / ns * 1e3; };
    std::printf("  %-28s %10.0f %10.0f %10.0f %10.0f\n", impl.name.c_str(), seal, mbps(seal), open, mbps(open));
  }
  // The OpenSSL lambdas in impls hold this pointer without owning it, so it may be freed only
  // after the last measurement.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return 0;
}
