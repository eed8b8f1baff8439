// Knocks: whether a node answers WireGuard on one endpoint, learned from a
// real handshake made by a throwaway device of ours that carries no traffic.
// The WGProber bundles the knock and the opening of a TLS bridge for rounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task_group.h"
#include "ladder/bridge.h"
#include "wg/crypto.h"
#include "wg/socket_binding.h"

namespace orv::ladder {

inline constexpr std::chrono::seconds kKnockWindow{2};
inline constexpr std::chrono::seconds kSecondKnockAfter{1};
inline constexpr std::chrono::milliseconds kKnockPoll{20};

// How the UDP sockets of every WireGuard device of the service are made.
struct SocketHooks {
  // Keeps a binding's sockets out of the tunnel; none where not needed.
  std::function<base::Status(wg::SocketBinding&)> protect;
  uint32_t fwmark = 0;  // 0 = none
  // A fresh binding (pinned to the physical interface); none = the default one.
  std::function<std::shared_ptr<wg::SocketBinding>()> new_bind;
};

// The group knocks run in unless they are given one. It lives until exit;
// the service waits for it when it shuts down.
base::TaskGroup& knockTasks();

struct KnockParams {
  wg::PrivateKey private_key;  // the device's tunnel key
  wg::PublicKey node_public_key{};
  std::string endpoint;                      // "host:port"
  std::chrono::nanoseconds window{0};        // 0 means 2 s
  std::chrono::nanoseconds second_after{0};  // 0 means 1 s; negative: no second knock
  SocketHooks sockets;
  // Ours: time for the window, the second knock and the poll (none = the
  // system clock; it must outlive the tasks), and where the knock tasks run
  // (none = knockTasks()).
  base::Clock* clock = nullptr;
  base::TaskGroup* tasks = nullptr;
};

struct KnockResult {
  std::chrono::nanoseconds took{0};  // from the start of the knock to the answer; 0 without one
  bool answered = false;
  // Set when a knock could not start (no thread to be had for its task or
  // its device): that tells nothing about the node.
  std::optional<base::Error> failed;
};

// Knocks once at once and, unless told otherwise, once more on a new device
// after SecondAfter; the first handshake within the window answers. Returns
// at the answer or when the window or ctx ends, or at once when a knock
// could not start; knocks still running then stop at their next poll and
// close their devices in the background.
KnockResult knock(const base::Context& ctx, const KnockParams& params);

// True when the configuration text shows a completed handshake: a line
// "last_handshake_time_sec=" with anything but "0" after it.
bool hasHandshake(std::string_view config);

// What a round knocks and opens bridges through.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual KnockResult knock(const base::Context& ctx, const std::string& endpoint) const = 0;
  virtual base::Result<std::shared_ptr<Link>> openBridge(const base::Context& ctx, BridgeConfig cfg) const = 0;
};

// The prober of the service: knocks with the device's tunnel key towards one
// node, and opens bridges with the host's TCP hook. A value; safe to use from
// several tasks.
struct WGProber final : Prober {
  wg::PrivateKey private_key;
  wg::PublicKey node_public_key{};
  SocketHooks sockets;
  ControlFunc control;
  std::chrono::nanoseconds window{0};
  std::chrono::nanoseconds second_after{0};
  base::Clock* clock = nullptr;      // ours, as in KnockParams
  base::TaskGroup* tasks = nullptr;  // ours, as in KnockParams

  KnockResult knock(const base::Context& ctx, const std::string& endpoint) const override;
  // With this prober's Control; a config without a sender check gets the
  // service's own ports, so the knock devices may use the bridge.
  base::Result<std::shared_ptr<Link>> openBridge(const base::Context& ctx, BridgeConfig cfg) const override;
};

}  // namespace orv::ladder
