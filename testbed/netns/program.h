// What the testbed's small programs (wghost, bridgehost) say on stderr: each
// line after the program's name and whole even when threads write at once, the
// usage message, and the `ip` steps they run on themselves.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "netns/netns.h"

namespace orv::testbed::netns {

inline void say(std::string_view program, std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  fmt::print(stderr, "{}: {}\n", program, line);
  std::fflush(stderr);
}

// `why`, then "usage: <program> <synopsis>"; exits 2.
[[noreturn]] inline void usage(std::string_view program, std::string_view why, std::string_view synopsis) {
  fmt::print(stderr, "{}: {}\nusage: {} {}\n", program, why, program, synopsis);
  std::exit(2);
}

// Runs `argv` in this process's namespace; a failure is said.
inline bool runSaid(std::string_view program, const Argv& argv) {
  auto r = runHere(argv);
  if (!r.ok()) say(program, fmt::format("{} {} failed: {}", argv[0], argv[1], r.describe()));
  return r.ok();
}

}  // namespace orv::testbed::netns
