// TCP connections the engine opens outside the tunnel (API calls and latency
// measurements), each passed through the host's Control hook before it
// connects.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"
#include "catalog/catalog.h"
#include "core/hooks.h"

namespace orv::core {

inline constexpr std::chrono::seconds kAPIDialLimit{10};
inline constexpr std::chrono::seconds kLatencyLimit{2};
inline constexpr size_t kLatencySlots = 16;

// Connects to "host:port" ("[v6]:port" for IPv6 literals); `network` is
// "tcp", "tcp4" or "tcp6". Host names are looked up first. The connect ends
// at `limit` (none when zero) or with the context; the socket returned is
// blocking.
base::Result<base::UniqueFd> DialTCP(const base::Context& ctx, base::Clock& clock, const std::string& network,
                                     const std::string& address, std::chrono::nanoseconds limit,
                                     const ControlHook& control);

// True when the host part of "host:port" is a literal IP address.
bool LiteralHost(const std::string& host_port);

// The API's fallback addresses, then each node's entry points and TLS entry,
// in catalogue order; duplicates stay.
std::vector<std::string> catalogHostPorts(const catalog::Catalog& cat);

// Whole milliseconds of a measured connect, at least 1.
int64_t LatencyMillis(std::chrono::nanoseconds elapsed);

}  // namespace orv::core
