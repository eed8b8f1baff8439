// The service's network side: it follows the physical network on rtnetlink,
// pins every socket the engine makes to the physical interface while a
// tunnel is up, and opens the TUN interface with its address, split default
// routes and DNS. The service host holds one and fills the engine's hooks
// from it.
//
// Everything works in the network namespace of the thread that created the
// object (its netlink sockets) and, for the TUN, of the thread that opens it.
//
// Lock order: ops_ (interface open and close) -> refresh_mu_ (reading the
// network and pinning) -> mu_ (the fields). No callback runs under mu_.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "base/result.h"
#include "core/hooks.h"
#include "logx/logx.h"
#include "platform/linux/dns_backend.h"
#include "platform/linux/marks.h"
#include "platform/linux/physical.h"
#include "platform/linux/rtnl.h"
#include "wg/packet_device.h"
#include "wg/socket_binding.h"

namespace orv::platform {

inline constexpr char kTunName[] = "orvane0";

class PhysBind;

class NetworkSide : public std::enable_shared_from_this<NetworkSide> {
 public:
  using NetworkChanged = std::function<void(const std::string& key, const std::string& net_type, bool online)>;

  struct Options {
    std::string tun_name = kTunName;
    std::string state_dir;  // where the original resolv.conf is kept while a tunnel is up
    std::string resolv_conf = "/etc/resolv.conf";
    std::string bus_address;  // of systemd-resolved's bus; empty = the system bus
    std::string sysfs_net = "/sys/class/net";
    uint32_t mark = kServiceMark;
    logx::Logger log;
    base::Clock* clock = nullptr;  // for the debounce; none = the machine clock
    std::chrono::nanoseconds debounce = std::chrono::milliseconds(600);
    // The first reading and every change; the host hands it to the engine.
    // Called on the refreshing thread, which holds the refresh lock: it must
    // not refresh synchronously.
    NetworkChanged network_changed;
    // After the interface went through its device's close; the engine's
    // tunnelLost(). Not called when opening failed.
    std::function<void(const std::string& why)> tunnel_lost;
    // Every time the interface goes (also after a failed open), with the
    // interface lock held: the kill switch decides between hold and unblock.
    std::function<void()> tunnel_gone;
    // The last step of opening (the firewall rules); a failure is the stage "firewall".
    std::function<base::Status(uint32_t tun_index, const std::vector<wg::IpAddr>& dns)> firewall;
    std::function<bool()> kill_switch_on;  // for the log line only
    // The DNS backend; none = resolved where it answers, else resolv_conf.
    std::shared_ptr<DnsBackend> dns;
  };

  // Opens the netlink socket and puts back a resolv.conf a crashed run left
  // changed. Nothing is watched until watch().
  static base::Result<std::shared_ptr<NetworkSide>> create(Options options);
  ~NetworkSide();
  NetworkSide(const NetworkSide&) = delete;
  NetworkSide& operator=(const NetworkSide&) = delete;

  // Subscribes to route, link and address notices and refreshes ("start").
  void watch();
  // Stops watching and cancels a pending refresh. Changes no field.
  void close();

  // Re-reads the physical network; on the first run or a change logs, pins
  // every socket set and reports it. Refreshes run one at a time.
  void refresh(const std::string& reason);
  // Re-reads the physical network (storing it without comparing) and pins
  // every socket set; never reports.
  void repin(const std::string& reason);
  // Arms (again) the debounce timer; what the notices call.
  void changed();

  // The engine's OpenTUN.
  base::Result<std::shared_ptr<wg::PacketDevice>> openTun(const core::TunSettings& settings);
  // The engine's Sockets.NewBind: a fresh pinned socket set.
  std::shared_ptr<wg::SocketBinding> newBind();
  // The engine's Control for TCP dials: the mark, and the physical interface
  // of the destination's family (never for loopback).
  base::Status controlTcp(const std::string& network, const std::string& address, int fd);
  // OpenTUN, Sockets.NewBind, Sockets.Fwmark and Control of `hooks`.
  void fillHooks(core::Hooks& hooks);

  Physical physical() const;
  uint32_t tunIndex() const;
  std::vector<wg::IpAddr> tunDns() const;
  size_t bindCount() const;

 private:
  friend class PhysBind;
  class TunHandle;
  explicit NetworkSide(Options options);

  void pin(PhysBind& set);
  std::vector<std::shared_ptr<PhysBind>> bindsLocked();
  void readStoreAndPin(const std::string& reason, bool report);
  void watchLoop(std::stop_token stop);
  // With ops_ held: the interface is gone.
  void tunClosedLocked();
  void tunClosed();

  Options opt_;
  base::Clock* clock_;
  std::unique_ptr<Rtnl> rtnl_;
  std::shared_ptr<DnsBackend> dns_;

  std::mutex ops_;
  std::mutex refresh_mu_;
  mutable std::mutex mu_;
  uint32_t tun_index_ = 0;
  std::vector<wg::IpAddr> tun_dns_;
  bool dns_applied_ = false;
  Physical phys_;
  bool started_ = false;
  bool closed_ = false;
  std::vector<std::weak_ptr<PhysBind>> binds_;
  std::unique_ptr<base::Clock::Timer> timer_;

  std::unique_ptr<Rtnl> notices_;
  base::UniqueFd stop_;
  std::jthread watcher_;
};

// A socket set of the WireGuard device that follows the physical interface,
// with a plain 127.0.0.1 socket for the TLS bridge's local end (a set pinned
// to the physical interface cannot reach loopback).
class PhysBind final : public wg::SocketBinding, public std::enable_shared_from_this<PhysBind> {
 public:
  PhysBind(std::shared_ptr<NetworkSide> side, std::shared_ptr<wg::SocketBinding> inner);
  ~PhysBind() override;

  base::Result<Opened> open(uint16_t port) override;
  base::Status close() override;
  base::Status setMark(uint32_t mark) override;
  base::Status send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) override;
  base::Result<wg::Endpoint> parseEndpoint(std::string_view text) override { return inner_->parseEndpoint(text); }
  size_t batchSize() const override { return inner_->batchSize(); }
  wg::InterfaceBindable* interfaceBinding() override { return inner_->interfaceBinding(); }

  // The loopback socket's port; 0 without one.
  uint16_t loopbackPort() const;

  struct Loop;

 private:
  std::shared_ptr<NetworkSide> side_;
  std::shared_ptr<wg::SocketBinding> inner_;
  mutable std::mutex mu_;
  std::shared_ptr<Loop> loop_;
  uint32_t mark_ = 0;
};

}  // namespace orv::platform
