/*
 * Converts the WireGuard messages between bytes and structs. classify() checks the type byte, the
 * three zero bytes and the length, and the parsers and receiverIndex() go through it first, so
 * their reads need no bounds checks of their own. Numbers are little-endian. Nothing here decrypts
 * or checks a MAC; those fields are copied as they are.
 */
#include "wg/messages.h"

#include <cstring>

namespace orv::wg {
namespace {

uint32_t get32(const uint8_t* p) {
  // Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
  // would not fit a signed int. Bytes 20, 1, 0, 0 give 20 + 256 = 276.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t get64(const uint8_t* p) { return uint64_t{get32(p)} | uint64_t{get32(p + 4)} << 32; }

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Copies one fixed-length field and moves the cursor past it. The array type sets the length, so
// the order of the calls in a parser is the wire layout.
template <size_t N>
void get(std::array<uint8_t, N>& dst, const uint8_t*& p) {
  std::memcpy(dst.data(), p, N);
  p += N;
}

// The counterpart of get(): a writer must call it in the same field order as its parser.
template <size_t N>
void put(uint8_t*& p, const std::array<uint8_t, N>& src) {
  std::memcpy(p, src.data(), N);
  p += N;
}

void putHeader(uint8_t* p, MessageType t) {
  p[0] = static_cast<uint8_t>(t);
  // classify() refuses a message in which one of these bytes isn't zero.
  p[1] = p[2] = p[3] = 0;
}

}  // namespace

std::optional<MessageType> classify(ByteView d) {
  // The length test comes first, so that the byte reads after it stay within the data.
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return std::nullopt;
  switch (d[0]) {
    case 1:
      if (d.size() == kInitiationSize) return MessageType::kInitiation;
      break;
    case 2:
      if (d.size() == kResponseSize) return MessageType::kResponse;
      break;
    case 3:
      if (d.size() == kCookieReplySize) return MessageType::kCookieReply;
      break;
    case 4:
      // Only transport messages vary in length, so they have a minimum where the others need an
      // exact size; at the minimum the message is a keepalive.
      if (d.size() >= kTransportMinSize) return MessageType::kTransport;
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<Initiation> Initiation::parse(ByteView d) {
  if (classify(d) != MessageType::kInitiation) return std::nullopt;
  Initiation m;
  // The exact size is known here, so the cursor can run through the fields unchecked.
  const uint8_t* p = d.data() + 4;
  m.sender = get32(p);
  p += 4;
  get(m.ephemeral, p);
  get(m.encrypted_static, p);
  get(m.encrypted_timestamp, p);
  get(m.mac1, p);
  get(m.mac2, p);
  return m;
}

std::array<uint8_t, kInitiationSize> Initiation::write() const {
  std::array<uint8_t, kInitiationSize> out{};
  putHeader(out.data(), MessageType::kInitiation);
  uint8_t* p = out.data() + 4;
  put32(p, sender);
  p += 4;
  put(p, ephemeral);
  put(p, encrypted_static);
  put(p, encrypted_timestamp);
  // The MACs are written as the struct holds them, so the caller fills them in beforehand.
  put(p, mac1);
  put(p, mac2);
  return out;
}

std::optional<Response> Response::parse(ByteView d) {
  if (classify(d) != MessageType::kResponse) return std::nullopt;
  Response m;
  const uint8_t* p = d.data() + 4;
  m.sender = get32(p);
  // A response carries both indexes, the sender's at byte 4 and the receiver's at byte 8.
  m.receiver = get32(p + 4);
  p += 8;
  get(m.ephemeral, p);
  get(m.encrypted_nothing, p);
  get(m.mac1, p);
  get(m.mac2, p);
  return m;
}

std::array<uint8_t, kResponseSize> Response::write() const {
  std::array<uint8_t, kResponseSize> out{};
  putHeader(out.data(), MessageType::kResponse);
  uint8_t* p = out.data() + 4;
  put32(p, sender);
  put32(p + 4, receiver);
  p += 8;
  put(p, ephemeral);
  put(p, encrypted_nothing);
  put(p, mac1);
  put(p, mac2);
  return out;
}

std::optional<CookieReply> CookieReply::parse(ByteView d) {
  if (classify(d) != MessageType::kCookieReply) return std::nullopt;
  CookieReply m;
  const uint8_t* p = d.data() + 4;
  m.receiver = get32(p);
  p += 4;
  get(m.nonce, p);
  get(m.encrypted_cookie, p);
  return m;
}

std::array<uint8_t, kCookieReplySize> CookieReply::write() const {
  std::array<uint8_t, kCookieReplySize> out{};
  putHeader(out.data(), MessageType::kCookieReply);
  uint8_t* p = out.data() + 4;
  put32(p, receiver);
  p += 4;
  put(p, nonce);
  put(p, encrypted_cookie);
  return out;
}

std::optional<TransportHeader> TransportHeader::parse(ByteView d) {
  if (classify(d) != MessageType::kTransport) return std::nullopt;
  return TransportHeader{get32(d.data() + 4), get64(d.data() + 8)};
}

// Fills the first 16 bytes of `out` without checking its size, so the caller must provide them.
void TransportHeader::write(MutableBytes out) const {
  putHeader(out.data(), MessageType::kTransport);
  put32(out.data() + 4, receiver);
  put64(out.data() + 8, counter);
}

// Finds the index a message is addressed to without parsing the rest; nothing for malformed data.
std::optional<uint32_t> receiverIndex(ByteView d) {
  auto t = classify(d);
  if (!t) return std::nullopt;
  switch (*t) {
    case MessageType::kResponse:
      // The sender's index comes first in a response, which moves the receiver to byte 8 instead
      // of 4.
      return get32(d.data() + 8);
    case MessageType::kCookieReply:
    case MessageType::kTransport:
      return get32(d.data() + 4);
    // An initiation has only a sender index, so there is no receiver to return.
    case MessageType::kInitiation:
      break;
  }
  return std::nullopt;
}

}  // namespace orv::wg
