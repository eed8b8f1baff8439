// The memory figures the engine reports, from /proc.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace orv::platform {

// The process's private footprint in bytes from the text of
// /proc/self/smaps_rollup (Private_Clean + Private_Dirty + Swap); 0 when none
// of them is there.
uint64_t footprintFromSmaps(std::string_view smaps_rollup);
// "RssAnon" of /proc/self/status in bytes; 0 when absent.
uint64_t footprintFromStatus(std::string_view status);
// "MemAvailable" of /proc/meminfo in bytes; 0 when absent.
uint64_t availableFromMeminfo(std::string_view meminfo);

// (footprint, available) of this process and machine; 0 for a figure that
// cannot be read.
std::pair<uint64_t, uint64_t> memory();

}  // namespace orv::platform
