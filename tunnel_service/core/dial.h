// TCP connections the engine opens outside the tunnel (API calls and latency
// measurements), each passed through the host's Control hook before it
// connects.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "core/hooks.h"

namespace orv::core {

inline constexpr std::chrono::seconds kAPIDialLimit{10};
inline constexpr std::chrono::seconds kLatencyLimit{2};
inline constexpr size_t kLatencySlots = 16;

// True when the host part of "host:port" is a literal IP address.
bool literalHost(const std::string& host_port);

// The API's fallback addresses, then each node's entry points and TLS entry,
// in catalogue order; duplicates stay.
std::vector<std::string> catalogHostPorts(const catalog::Catalog& cat);

// Whole milliseconds of a measured connect, at least 1.
int64_t latencyMillis(std::chrono::nanoseconds elapsed);

}  // namespace orv::core
