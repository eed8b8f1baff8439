// A firewall for tests: keeps every change it is asked for and fails them on
// request, keeping the previous set in force as the real one does.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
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
    last = in_force;
    return {};
  }
  void disable() override {
    std::lock_guard lock(mu_);
    calls.push_back("disable");
    in_force.clear();
    last.clear();
  }
  std::string inForce() {
    std::lock_guard lock(mu_);
    return in_force;
  }
  void watch(std::function<void()> changed) override {
    std::lock_guard lock(mu_);
    changed_ = std::move(changed);
  }
  base::Result<bool> restore() override {
    std::lock_guard lock(mu_);
    calls.push_back("restore");
    if (fail_restore) return base::Error("Firewall error at fw.cpp:2: refused");
    if (last.empty()) return false;
    in_force = last;
    return true;
  }
  bool intact() override {
    std::lock_guard lock(mu_);
    return !in_force.empty();
  }
  // Another program removes the rules, and the watch reports it as the real one does.
  void removedByAnother() {
    std::function<void()> changed;
    {
      std::lock_guard lock(mu_);
      in_force.clear();
      changed = changed_;
    }
    if (changed) changed();
  }

  std::vector<std::string> calls;
  std::string in_force;
  std::string last;  // the rule set the service asked for last
  bool fail = false;
  bool fail_restore = false;

 private:
  std::mutex mu_;
  std::function<void()> changed_;
};

}  // namespace orv::host::testing
