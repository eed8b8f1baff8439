/*
 * Builds and parses WebSocket frames in memory and keeps no state between calls. Outgoing client
 * frames all pass through appendClientFrame, which writes the header and then masks the payload
 * straight into the output; serverFrame shares the length encoding but masks nothing. Incoming
 * bytes are judged by peekFrame, which copies no payload, and readFrame turns its view into an
 * owned, unmasked message. Neither reader consumes input, so the caller drops `used` bytes before
 * reading the next frame.
 */
#include "ladder/frames.h"

#include <cstring>

#include "base/crypto.h"

namespace orv::ladder::ws {

namespace {

// Picks the shortest length form and writes it high byte first; the mask bit shares the first
// byte. With the mask bit set, 126 becomes fe 00 7e.
void putLength(std::string& out, uint8_t mask_bit, uint64_t n) {
  if (n <= 125) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
}

}  // namespace

std::string clientFrame(uint8_t opcode, std::string_view payload) {
  std::string key = base::crypto::randomBytes(4);
  std::array<uint8_t, 4> mask{};
  std::memcpy(mask.data(), key.data(), 4);
  return clientFrame(opcode, payload, mask);
}

std::string clientFrame(uint8_t opcode, std::string_view payload, const std::array<uint8_t, 4>& mask) {
  std::string out;
  // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask.
  out.reserve(payload.size() + 14);
  appendClientFrame(out, opcode, payload, mask);
  return out;
}

void appendClientFrame(std::string& out, uint8_t opcode, std::string_view payload, const std::array<uint8_t, 4>& mask) {
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  putLength(out, 0x80, payload.size());
  out.append(reinterpret_cast<const char*>(mask.data()), 4);
  size_t start = out.size();
  out.resize(start + payload.size());
  // The pointer is taken after resize, which may move the buffer; for the same reason `payload`
  // must not view `out`.
  applyMask(out.data() + start, payload.data(), payload.size(), mask);
}

void applyMask(char* dst, const char* src, size_t n, const std::array<uint8_t, 4>& mask) {
  // Eight bytes at a time: the mask repeats every four, so twice is one word.
  uint8_t twice[8];
  for (size_t i = 0; i < 8; ++i) twice[i] = mask[i % 4];
  uint64_t word_mask = 0;
  // Copying bytes in and out of words keeps the result independent of host byte order and
  // alignment.
  std::memcpy(&word_mask, twice, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, src + i, 8);
    w ^= word_mask;
    std::memcpy(dst + i, &w, 8);
  }
  // `i` is a multiple of 8 here, so the mask continues in phase: with n = 9, byte 8 takes mask[0].
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ mask[i % 4]);
}

std::string serverFrame(uint8_t opcode, std::string_view payload, bool fin) {
  std::string out;
  out.reserve(payload.size() + 10);
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  putLength(out, 0, payload.size());
  out.append(payload);
  return out;
}

FrameView peekFrame(std::string_view in) {
  FrameView r;
  if (in.size() < 2) return r;
  auto b = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  bool fin = (b(0) & 0x80) != 0;
  uint8_t opcode = b(0) & 0x0f;
  if (!fin || opcode == 0) {
    r.kind = ReadResult::Kind::kFailed;
    r.error = base::Error("message is fragmented");
    return r;
  }
  bool masked = (b(1) & 0x80) != 0;
  uint64_t length = b(1) & 0x7f;
  size_t pos = 2;
  if (length == 126) {
    if (in.size() < pos + 2) return r;
    length = (uint64_t{b(2)} << 8) | b(3);
    pos += 2;
  } else if (length == 127) {
    if (in.size() < pos + 8) return r;
    length = 0;
    for (size_t i = 0; i < 8; ++i) length = (length << 8) | b(pos + i);
    pos += 8;
  }
  // Bit 3 marks control opcodes, reserved ones such as 11 included.
  if ((opcode & 0x08) != 0 && length > kMaxControl) {
    r.kind = ReadResult::Kind::kFailed;
    r.error = base::errorf("control frame of {} bytes is longer than {}", length, kMaxControl);
    return r;
  }
  // Refusing here also keeps `pos + length` below from overflowing.
  if (length >= kMaxMessage) {
    r.kind = ReadResult::Kind::kFailed;
    r.error = base::errorf("message of {} bytes is longer than a datagram", length);
    return r;
  }
  if (masked) {
    if (in.size() < pos + 4) return r;
    for (size_t i = 0; i < 4; ++i) r.mask[i] = b(pos + i);
    pos += 4;
  }
  // `pos` never exceeds in.size() here, so the subtraction cannot wrap.
  if (in.size() - pos < length) return r;
  r.kind = ReadResult::Kind::kFrame;
  r.opcode = opcode;
  r.masked = masked;
  // Valid only while the caller's buffer stays unchanged.
  r.payload = in.substr(pos, length);
  r.used = pos + length;
  return r;
}

ReadResult readFrame(std::string_view in) {
  FrameView v = peekFrame(in);
  ReadResult r;
  r.kind = v.kind;
  r.error = std::move(v.error);
  if (v.kind != ReadResult::Kind::kFrame) return r;
  r.opcode = v.opcode;
  r.used = v.used;
  r.payload.assign(v.payload);
  if (v.masked) applyMask(r.payload.data(), r.payload.data(), r.payload.size(), v.mask);
  return r;
}

}  // namespace orv::ladder::ws
