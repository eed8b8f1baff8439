// The device's configuration text: one "key=value" per line. Setting keys:
// private_key, listen_port, fwmark, replace_peers, then per peer public_key
// (opens its section), remove, update_only, endpoint, persistent_keepalive_
// interval, replace_allowed_ips, allowed_ip, protocol_version. Keys are 64
// lower-case hexadecimal digits. Errors name the line and key, never a value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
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
  std::vector<Prefix> allowed_ips;
};

struct DeviceConfig {
  std::optional<PrivateKey> private_key;  // all zero: no key
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;  // 0 clears the mark
  bool replace_peers = false;      // drop every peer before the sections below
  std::vector<PeerConfig> peers;   // in the text's order
};

using EndpointParser = std::function<base::Result<Endpoint>(std::string_view)>;

// Parses and checks a whole text before anything is applied.
base::Result<DeviceConfig> parse_config(std::string_view text, const EndpointParser& parse_endpoint);

struct PeerStatus {
  PublicKey public_key{};
  std::optional<Endpoint> endpoint;
  base::WallTime last_handshake{};  // the epoch when none completed
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  uint16_t persistent_keepalive = 0;
  std::vector<Prefix> allowed_ips;
};

struct DeviceStatus {
  uint16_t listen_port = 0;
  uint32_t fwmark = 0;
  std::vector<PeerStatus> peers;
};

// The read form: listen_port, fwmark (when set), then per peer public_key,
// protocol_version, endpoint (when known), last_handshake_time_sec/_nsec,
// tx_bytes, rx_bytes, persistent_keepalive_interval, allowed_ip lines; and
// "errno=0" last. The private key is never written.
std::string format_status(const DeviceStatus& status);

// 64 lower-case hexadecimal digits.
std::string key_hex(ByteView key);
bool parse_key_hex(std::string_view text, MutableBytes out);

}  // namespace orv::wg
