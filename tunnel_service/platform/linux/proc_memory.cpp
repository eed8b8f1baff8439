/*
 * Reports the process's memory footprint and the system's available memory in bytes, parsed from
 * procfs text. The footprint comes from the smaps summary, or from the status file when that
 * yields 0. Failures also end as 0, so a caller cannot tell them from a true zero.
 */
#include "platform/linux/proc_memory.h"

#include <charconv>
#include <optional>
#include <string>

#include "base/files.h"

namespace orv::platform {

namespace {

// The value in kB of "<key>:  <n> kB" lines, as bytes; nothing found gives nullopt.
std::optional<uint64_t> field(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The colon must follow the key at once, so "Swap" does not match a "SwapPss:" line.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t kb = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kb);
    // A matching line without a readable number ends the search; later lines are not tried.
    if (ec != std::errc() || p == line.data()) return std::nullopt;
    return kb * 1024;
  }
  return std::nullopt;
}

}  // namespace

uint64_t footprintFromSmaps(std::string_view smaps_rollup) {
  uint64_t total = 0;
  bool any = false;
  // Private and swapped pages belong to this process alone or were pushed out of it; shared
  // resident pages are left out. A missing field adds nothing.
  for (std::string_view key : {"Private_Clean", "Private_Dirty", "Swap"}) {
    if (auto v = field(smaps_rollup, key)) {
      total += *v;
      any = true;
    }
  }
  return any ? total : 0;
}

uint64_t footprintFromStatus(std::string_view status) { return field(status, "RssAnon").value_or(0); }

uint64_t availableFromMeminfo(std::string_view meminfo) { return field(meminfo, "MemAvailable").value_or(0); }

std::pair<uint64_t, uint64_t> memory() {
  uint64_t footprint = 0;
  if (auto smaps = base::readFile("/proc/self/smaps_rollup", 1 << 16); smaps.ok()) {
    footprint = footprintFromSmaps(*smaps);
  }
  // Zero covers both an unreadable file and one without the fields. The fallback counts resident
  // anonymous pages only, so swapped memory is not in it.
  if (footprint == 0) {
    if (auto status = base::readFile("/proc/self/status", 1 << 16); status.ok())
      footprint = footprintFromStatus(*status);
  }
  uint64_t available = 0;
  if (auto meminfo = base::readFile("/proc/meminfo", 1 << 16); meminfo.ok()) available = availableFromMeminfo(*meminfo);
  return {footprint, available};
}

}  // namespace orv::platform
