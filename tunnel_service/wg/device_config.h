// The device's configuration and status as plain structures: what callers in
// the process hand to Device::configure() and read from Device::status().
// Keys stay in their key types; the text form (uapi.h) is only for the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "wg/crypto.h"
#include "wg/socket_binding.h"

namespace orv::wg {

struct PeerConfig {
  PublicKey public_key{};
  bool remove = false;
  bool update_only = false;  // leave the peer alone unless it already exists
  bool replace_allowed_ips = false;
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> persistent_keepalive;  // seconds; 0 turns it off
  std::vector<Prefix> allowed_ips;               // host bits cleared
};

// Unset fields leave the device's value as it is.
struct DeviceConfig {
  std::optional<PrivateKey> private_key;  // all zero: no key
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;  // 0 clears the mark
  bool replace_peers = false;      // drop every peer before the sections below
  std::vector<PeerConfig> peers;   // applied in order
};

struct PeerStatus {
  PublicKey public_key{};
  std::optional<Endpoint> endpoint;
  base::WallTime last_handshake{};  // the epoch when none completed
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  uint16_t persistent_keepalive = 0;
  std::vector<Prefix> allowed_ips;
};

// The private key is never part of it.
struct DeviceStatus {
  uint16_t listen_port = 0;  // the bound port while up
  uint32_t fwmark = 0;
  std::vector<PeerStatus> peers;  // in the order they were added
};

}  // namespace orv::wg
