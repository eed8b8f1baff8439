// The four WireGuard messages: exact layouts (little-endian integers, reserved
// bytes zero), strict parsing and writing. Also the protocol's constants.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "wg/crypto.h"

namespace orv::wg {

// Protocol constants (the whitepaper's names).
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
inline constexpr std::chrono::seconds kCookieRefreshTime{120};

enum class MessageType : uint8_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagSize;  // a keepalive
inline constexpr size_t kTimestampSize = 12;
inline constexpr size_t kCookieSize = 16;

// Offsets of mac1 and mac2 within initiation and response (the MACs cover all
// bytes before them).
inline constexpr size_t kInitiationMac1Offset = 116;
inline constexpr size_t kInitiationMac2Offset = 132;
inline constexpr size_t kResponseMac1Offset = 60;
inline constexpr size_t kResponseMac2Offset = 76;

// The type of a datagram when it is well formed for that type (exact size,
// or at least 32 bytes for transport; reserved bytes zero), else nullopt.
std::optional<MessageType> classify(ByteView datagram);

struct Initiation {
  uint32_t sender = 0;
  PublicKey ephemeral{};
  std::array<uint8_t, kKeySize + kTagSize> encrypted_static{};
  std::array<uint8_t, kTimestampSize + kTagSize> encrypted_timestamp{};
  Mac mac1{};
  Mac mac2{};

  static std::optional<Initiation> parse(ByteView datagram);
  std::array<uint8_t, kInitiationSize> write() const;
};

struct Response {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  PublicKey ephemeral{};
  std::array<uint8_t, kTagSize> encrypted_nothing{};
  Mac mac1{};
  Mac mac2{};

  static std::optional<Response> parse(ByteView datagram);
  std::array<uint8_t, kResponseSize> write() const;
};

struct CookieReply {
  uint32_t receiver = 0;
  std::array<uint8_t, kXNonceSize> nonce{};
  std::array<uint8_t, kCookieSize + kTagSize> encrypted_cookie{};

  static std::optional<CookieReply> parse(ByteView datagram);
  std::array<uint8_t, kCookieReplySize> write() const;
};

// The 16-byte header of a transport message; the rest is ciphertext + tag.
struct TransportHeader {
  uint32_t receiver = 0;
  uint64_t counter = 0;

  static std::optional<TransportHeader> parse(ByteView datagram);
  // Writes the 16 header bytes at out[0..16).
  void write(MutableBytes out) const;
};

// The receiver index a datagram is addressed to (response, cookie reply,
// transport), for routing to a peer; nullopt for an initiation or a malformed
// datagram.
std::optional<uint32_t> receiverIndex(ByteView datagram);

}  // namespace orv::wg
