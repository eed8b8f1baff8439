// The WebSocket framing the bridge speaks (RFC 6455), reduced to what a
// datagram needs: one unfragmented message per datagram, nothing longer than
// a datagram can be.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::ladder::ws {

inline constexpr uint8_t kBinary = 2;
inline constexpr uint8_t kClose = 8;
inline constexpr uint8_t kPing = 9;
inline constexpr uint8_t kPong = 10;

// Anything of this size or more cannot be one UDP datagram.
inline constexpr uint64_t kMaxMessage = 65536;
// Close, ping and pong carry at most this much (RFC 6455 5.5).
inline constexpr uint64_t kMaxControl = 125;

// One client frame: FIN, the opcode, the mask bit, the shortest length form,
// a fresh random mask and the masked payload.
std::string clientFrame(uint8_t opcode, std::string_view payload);
// The same with a given mask (for tests).
std::string clientFrame(uint8_t opcode, std::string_view payload, const std::array<uint8_t, 4>& mask);

// The same appended to `out`, which keeps its capacity from batch to batch.
void appendClientFrame(std::string& out, uint8_t opcode, std::string_view payload, const std::array<uint8_t, 4>& mask);

// An unmasked frame as the node sends it; `fin` false makes a fragment.
std::string serverFrame(uint8_t opcode, std::string_view payload, bool fin = true);

// The outcome of looking at the front of a receive buffer.
struct ReadResult {
  enum class Kind { kNeedMore, kFrame, kFailed };
  Kind kind = Kind::kNeedMore;
  size_t used = 0;  // bytes of the buffer the frame took (Frame only)
  uint8_t opcode = 0;
  std::string payload;
  std::optional<base::Error> error;  // Failed only
};

// What readFrame finds, without copying the payload: `payload` is a view of
// the buffer, still masked when `masked` is set.
struct FrameView {
  ReadResult::Kind kind = ReadResult::Kind::kNeedMore;
  size_t used = 0;
  uint8_t opcode = 0;
  std::string_view payload;
  bool masked = false;
  std::array<uint8_t, 4> mask{};
  std::optional<base::Error> error;
};
FrameView peekFrame(std::string_view in);

// `n` bytes of `src` XORed with `mask` (from its first byte) into `dst`;
// the two may be the same.
void applyMask(char* dst, const char* src, size_t n, const std::array<uint8_t, 4>& mask);

// Reads one frame of the node from the front of `in`. The header is judged as
// soon as it is complete, so an oversized length fails before its payload
// arrives. A control frame longer than kMaxControl fails. A mask is accepted
// and removed; the reserved bits are ignored.
ReadResult readFrame(std::string_view in);

}  // namespace orv::ladder::ws
