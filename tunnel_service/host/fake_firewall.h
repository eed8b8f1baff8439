// A firewall for tests: keeps every change it is asked for and fails them on
// request, keeping the previous set in force as the real one does.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/kill_switch.h"

namespace orv::host::testing {

class FakeFirewall final : public Firewall {
 public:
  base::Status enable(int tun_index, const std::vector<std::string>& dns, bool block) override {
    std::lock_guard lock(mu_);
    calls.push_back(fmt::format("enable({},[{}],{})", tun_index, fmt::join(dns, " "), block ? "block" : "open"));
    if (fail) return base::Error("Firewall error at fw.cpp:1: refused");
    in_force = calls.back();
    return {};
  }
  void disable() override {
    std::lock_guard lock(mu_);
    calls.push_back("disable");
    in_force.clear();
  }
  std::string inForce() {
    std::lock_guard lock(mu_);
    return in_force;
  }

  std::vector<std::string> calls;
  std::string in_force;
  bool fail = false;

 private:
  std::mutex mu_;
};

}  // namespace orv::host::testing
