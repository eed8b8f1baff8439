// The device's configuration text: one "key=value" per line. Setting keys:
// private_key, listen_port, fwmark, replace_peers, then per peer public_key
// (opens its section), remove, update_only, endpoint, persistent_keepalive_
// interval, replace_allowed_ips, allowed_ip, protocol_version. Keys are 64
// lower-case hexadecimal digits. Errors name the line and key, never a value.
// The text is the wire form of DeviceConfig and DeviceStatus.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "wg/crypto.h"
#include "wg/device_config.h"
#include "wg/socket_binding.h"

namespace orv::wg {

using EndpointParser = std::function<base::Result<Endpoint>(std::string_view)>;

// Parses and checks a whole text before anything is applied.
base::Result<DeviceConfig> parseConfig(std::string_view text, const EndpointParser& parse_endpoint);

// The read form: listen_port, fwmark (when set), then per peer public_key,
// protocol_version, endpoint (when known), last_handshake_time_sec/_nsec,
// tx_bytes, rx_bytes, persistent_keepalive_interval, allowed_ip lines; and
// "errno=0" last. The private key is never written.
std::string formatStatus(const DeviceStatus& status);

// 64 lower-case hexadecimal digits.
std::string keyHex(ByteView key);
bool parseKeyHex(std::string_view text, MutableBytes out);

}  // namespace orv::wg
