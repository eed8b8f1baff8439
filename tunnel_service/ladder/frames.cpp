#include "ladder/frames.h"

#include <cstring>

#include "base/crypto.h"

namespace orv::ladder::ws {

namespace {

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
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  putLength(out, 0x80, payload.size());
  out.append(reinterpret_cast<const char*>(mask.data()), 4);
  size_t start = out.size();
  out.append(payload);
  for (size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i % 4]);
  return out;
}

std::string serverFrame(uint8_t opcode, std::string_view payload, bool fin) {
  std::string out;
  out.reserve(payload.size() + 10);
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  putLength(out, 0, payload.size());
  out.append(payload);
  return out;
}

ReadResult readFrame(std::string_view in) {
  ReadResult r;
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
  if ((opcode & 0x08) != 0 && length > kMaxControl) {
    r.kind = ReadResult::Kind::kFailed;
    r.error = base::errorf("control frame of {} bytes is longer than {}", length, kMaxControl);
    return r;
  }
  if (length >= kMaxMessage) {
    r.kind = ReadResult::Kind::kFailed;
    r.error = base::errorf("message of {} bytes is longer than a datagram", length);
    return r;
  }
  std::array<uint8_t, 4> mask{};
  if (masked) {
    if (in.size() < pos + 4) return r;
    for (size_t i = 0; i < 4; ++i) mask[i] = b(pos + i);
    pos += 4;
  }
  if (in.size() - pos < length) return r;
  r.kind = ReadResult::Kind::kFrame;
  r.opcode = opcode;
  r.payload.assign(in.substr(pos, length));
  if (masked) {
    for (size_t i = 0; i < r.payload.size(); ++i) r.payload[i] = static_cast<char>(r.payload[i] ^ mask[i % 4]);
  }
  r.used = pos + length;
  return r;
}

}  // namespace orv::ladder::ws
