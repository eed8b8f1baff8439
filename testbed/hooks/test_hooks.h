// The engine's platform hooks for tests and benchmarks, standing in for the
// service host's network side: OpenTUN makes a real TUN inside a test's
// client namespace, gives it the grant's address and MTU, brings it up and
// sends everything through it with the split routes (0.0.0.0/1 + 128.0.0.0/1,
// and ::/1 + 8000::/1 when the grant has an IPv6 address).
//
// So that the WireGuard sockets, the TLS bridge and the API keep reaching the
// physical side, each address in `bypass` gets a host route through the way
// it was reached before the split routes went in (`ip route get`, taken just
// before they are added). This stands in for the pinned sockets of the real
// host; Sockets and Control stay unset (default bindings). DNS servers are
// not applied: nothing here resolves names, and the usefulness probe asks the
// grant's resolver directly through the tunnel.
//
// Every change is made with `ip` (fixed argument vectors, never a shell)
// inside the client namespace only. Closing the device removes the interface
// (and with it its addresses and split routes) and the bypass routes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/hooks.h"
#include "netns/netns.h"

namespace orv::testbed {

class TestHooks {
 public:
  struct Options {
    std::string tun_name = "orvtun0";
    // Addresses (IPv4 or IPv6, no prefix) kept off the tunnel: the API's and the nodes'.
    std::vector<std::string> bypass;
    // Runs once the interface and its routes are in place, before the engine
    // gets the device (on the engine's task); tests inject faults here.
    std::function<void(const core::TunSettings&)> on_open;
  };

  // `client` must outlive this object and every device it hands out.
  TestHooks(const netns::Namespace& client, Options options);
  ~TestHooks();
  TestHooks(const TestHooks&) = delete;
  TestHooks& operator=(const TestHooks&) = delete;

  // open_tun bound to this object; every other hook is left unset.
  core::Hooks hooks();

  // What OpenTUN did so far.
  std::vector<core::TunSettings> opened() const;
  // Devices handed out and not closed yet.
  int live() const;
  // Whether the interface exists in the client namespace right now.
  bool interfacePresent() const;
  const std::string& tunName() const { return opt_.tun_name; }

 private:
  class Device;
  struct Counts {
    std::mutex mu;
    std::vector<core::TunSettings> opened;
    int live = 0;
  };
  base::Result<std::shared_ptr<wg::PacketDevice>> open(const core::TunSettings& s);

  const netns::Namespace& ns_;
  Options opt_;
  // Shared with the devices, which may be closed after this object is gone.
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace orv::testbed
