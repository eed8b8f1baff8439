// The packet side of a WireGuard device: where plaintext IP packets come from
// and go to (a TUN, the engine's tap, or memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace orv::wg {

// A read that dropped packets (more than the buffers could take); the packets
// counted were still delivered and reading goes on.
const base::Error& errTooManySegments();  // "too many segments"
// Reading from or writing to a device that was closed: the normal end.
const base::Error& errFileClosed();  // "file already closed"

// A batch operation's outcome: packets done, and an error that may come with
// a non-zero count.
struct BatchResult {
  size_t count = 0;
  std::optional<base::Error> err;
};

enum class PacketEvent { kUp, kDown, kMtuChanged };

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  // Blocks for at least one packet. Packet i lands in bufs[i] from `offset` on
  // (the bytes before it are headroom the caller may use), its length in
  // sizes[i]. Any error other than ErrTooManySegments ends the caller's
  // reading; after close() it is ErrFileClosed.
  virtual BatchResult read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) = 0;

  // Writes each bufs[i] from `offset` to its end as one packet.
  virtual BatchResult write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;

  virtual base::Result<int> mtu() = 0;
  virtual base::Result<std::string> name() = 0;

  // Blocks for the next up/down event; nothing once the device is closed.
  virtual std::optional<PacketEvent> nextEvent() = 0;

  // Unblocks pending reads and event waits. Safe to call more than once: later
  // calls do nothing harmful and return success.
  virtual base::Status close() = 0;

  // Most packets one read or write handles.
  virtual size_t batchSize() const = 0;
};

}  // namespace orv::wg
