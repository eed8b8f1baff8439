// The plain UDP binding: one IPv4 and one IPv6 socket on the same port, read
// through poll() with an eventfd that close() signals.
//
// Where the kernel offers them, runs of equal-sized datagrams to one peer
// leave in one send (UDP segmentation offload) and datagrams that arrived
// together are read in one piece (UDP receive offload); a socket or kernel
// that refuses keeps one datagram per message.
//
// Threads: receive functions run on the caller's receive threads; send()
// comes from any thread; open, close, the mark and interface pins from the
// owner's configuration. Locks: mu_ (the open generation, mark and pins) →
// a generation's own (its users, counted so that close() waits for them).
// Nothing is held across a receive or a send.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "wg/socket_binding.h"

namespace orv::wg {

struct BindingOptions {
  // UDP segmentation and receive offloads where the kernel has them; off
  // keeps one datagram per message (tests run both).
  bool offloads = true;
};

class DefaultBinding final : public SocketBinding, public InterfaceBindable {
 public:
  explicit DefaultBinding(BindingOptions opts = {});
  ~DefaultBinding() override;

  base::Result<Opened> open(uint16_t port) override;
  base::Status close() override;
  base::Status setMark(uint32_t mark) override;
  base::Status send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  size_t batchSize() const override { return kBatch; }
  InterfaceBindable* interfaceBinding() override { return this; }

  base::Status bindToInterface4(uint32_t index, bool drop) override;
  base::Status bindToInterface6(uint32_t index, bool drop) override;

  static constexpr size_t kBatch = 64;

  // One open generation of sockets; receive functions hold it, so a late call
  // after close() finds it closed rather than a reused descriptor.
  struct Sockets;

 private:
  struct Family {
    uint32_t ifindex = 0;
    bool drop = false;
  };
  base::Status bindFamily(int family, uint32_t index, bool drop);

  const BindingOptions opts_;
  std::mutex mu_;
  std::shared_ptr<Sockets> open_;  // none while closed
  uint32_t mark_ = 0;
  Family v4_, v6_;
};

}  // namespace orv::wg
