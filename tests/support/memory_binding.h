// Two socket bindings wired to each other in memory, for two WireGuard
// devices that talk without sockets: what one end sends to the other's
// endpoint, the other receives from the sender's endpoint. Datagrams to any
// other address, or to an end that is not open, are lost, as over UDP.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "wg/socket_binding.h"

namespace orv::testkit {

class MemoryBinding final : public wg::SocketBinding {
 public:
  // Both ends of a new pair; they receive on `a` and `b` with the port they open.
  static std::pair<std::shared_ptr<MemoryBinding>, std::shared_ptr<MemoryBinding>> pair(
      const wg::IpAddr& a = *wg::IpAddr::parse("192.0.2.1"), const wg::IpAddr& b = *wg::IpAddr::parse("192.0.2.2")) {
    auto wire = std::make_shared<Wire>();
    wire->ends[0].ip = a;
    wire->ends[1].ip = b;
    return {std::shared_ptr<MemoryBinding>(new MemoryBinding(wire, 0)),
            std::shared_ptr<MemoryBinding>(new MemoryBinding(wire, 1))};
  }

  base::Result<Opened> open(uint16_t port) override {
    std::lock_guard lk(wire_->mu);
    End& me = wire_->ends[side_];
    if (me.open) return base::Error("already open");
    me.open = true;
    ++me.opens;
    // Each open of port 0 gets a port of its own, as a rebind would.
    me.port = port != 0 ? port : static_cast<uint16_t>(40000 + 10 * me.opens + side_);
    uint64_t gen = ++me.gen;
    Opened o;
    o.port = me.port;
    o.receivers.push_back([wire = wire_, side = side_, gen](auto bufs, auto sizes, auto eps) {
      return receive(*wire, side, gen, bufs, sizes, eps);
    });
    return o;
  }

  base::Status close() override {
    {
      std::lock_guard lk(wire_->mu);
      End& me = wire_->ends[side_];
      me.open = false;
      me.inbound.clear();
    }
    wire_->cv.notify_all();
    return {};
  }

  base::Status setMark(uint32_t) override { return {}; }

  base::Status send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) override {
    {
      std::lock_guard lk(wire_->mu);
      const End& me = wire_->ends[side_];
      End& other = wire_->ends[1 - side_];
      if (!me.open) return wg::errNetClosed();
      if (!other.open || ep != wg::Endpoint{other.ip, other.port}) return {};
      for (auto b : bufs) other.inbound.push_back({std::vector<uint8_t>(b.begin(), b.end()), {me.ip, me.port}});
    }
    wire_->cv.notify_all();
    return {};
  }

  size_t batchSize() const override { return 1; }

  // Where the other end reaches this one: its address and the port it opened.
  wg::Endpoint endpoint() const {
    std::lock_guard lk(wire_->mu);
    return {wire_->ends[side_].ip, wire_->ends[side_].port};
  }

 private:
  struct Datagram {
    std::vector<uint8_t> data;
    wg::Endpoint from;
  };
  struct End {
    wg::IpAddr ip;
    bool open = false;
    uint16_t port = 0;
    int opens = 0;
    uint64_t gen = 0;  // receivers of an earlier open see errNetClosed()
    std::deque<Datagram> inbound;
  };
  struct Wire {
    std::mutex mu;
    std::condition_variable cv;
    End ends[2];
  };

  MemoryBinding(std::shared_ptr<Wire> wire, int side) : wire_(std::move(wire)), side_(side) {}

  static wg::BatchResult receive(Wire& wire, int side, uint64_t gen, std::span<const std::span<uint8_t>> bufs,
                                 std::span<size_t> sizes, std::span<wg::Endpoint> eps) {
    std::unique_lock lk(wire.mu);
    End& me = wire.ends[side];
    wire.cv.wait(lk, [&] { return !me.open || gen != me.gen || !me.inbound.empty(); });
    if (!me.open || gen != me.gen) return {0, wg::errNetClosed()};
    Datagram d = std::move(me.inbound.front());
    me.inbound.pop_front();
    size_t n = std::min(d.data.size(), bufs[0].size());
    std::copy_n(d.data.begin(), n, bufs[0].begin());
    sizes[0] = n;
    eps[0] = d.from;
    return {1, std::nullopt};
  }

  std::shared_ptr<Wire> wire_;
  int side_;
};

}  // namespace orv::testkit
