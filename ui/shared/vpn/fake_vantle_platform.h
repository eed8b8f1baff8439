// For tests: a tunnel service platform scripted by the test, on a fake clock.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/shared/data/vpn2/vantle_platform.h"
#include "ui/shared/domain/vpn/vpn_records.h"

namespace orv::ui::testing {

using namespace std::chrono_literals;
using vantle::Vpn2Failure;
using vantle::Vpn2State;
using vantle::Vpn2Traffic;

// A server as a test names it: its code is also its id and, upper-cased, its name.
inline VpnServer serverOf(const QString& code) {
  return VpnServer{code, code, code.toUpper(), QString(), std::nullopt};
}

// A service that answers at once unless told to wait, and pushes states and
// refused connects when the test says so.
class FakePlatform final : public VantlePlatform {
 public:
  explicit FakePlatform(FakeClock& clock) : clock_(clock) {}

  std::optional<Vpn2State> polled;  // the answer to "state"; none: unreachable
  std::optional<vantle::Error> connect_error;
  std::chrono::milliseconds connect_delay{0};
  bool disconnect_answers = true;
  std::deque<std::optional<Vpn2Traffic>> traffic;
  std::chrono::milliseconds traffic_delay{0};
  std::optional<std::string> kill_switch_text;
  std::optional<vantle::Vpn2Catalog> catalog;  // none: unreachable
  std::chrono::milliseconds catalog_delay{0};
  std::vector<std::string> calls;

  void push(const Vpn2State& s) {
    auto copy = states_;
    for (auto& [id, l] : copy)
      if (states_.count(id)) l(s);
  }
  // The service's failure answer to the connect of the `nth` dial (from 0),
  // by default the latest.
  void refuse(const Vpn2Failure& f, std::optional<size_t> nth = std::nullopt) {
    const size_t i = nth.value_or(watches_.size() - 1);
    if (i < watches_.size() && watches_[i].failed) watches_[i].failed(f);
  }
  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

  Task<Outcome<Done>> vpn2Connect(std::string country, bool, ConnectWatch watch) override {
    calls.push_back("connect " + country);
    if (connect_delay.count() > 0) co_await sleepFor(clock_, connect_delay);
    // The probe: the state the service would answer now.
    if (watch.wanted && !watch.wanted(polled.value_or(Vpn2State{})))
      co_return vantle::Error{vantle::Error::Kind::kCancelled, "cancelled"};
    watches_.push_back(std::move(watch));
    if (connect_error) {
      vantle::Error e = *connect_error;
      co_return e;
    }
    co_return Done{};
  }
  Task<Outcome<Done>> vpn2Disconnect(bool disarm, std::string reason) override {
    calls.push_back("disconnect " + reason + (disarm ? " disarm" : ""));
    if (!disconnect_answers) co_await sleepFor(clock_, 41s);
    co_return Done{};
  }
  Task<Outcome<Vpn2State>> vpn2State() override {
    calls.push_back("state");
    if (!polled) co_return vantle::Error::unreachable("pipe error 2");
    Vpn2State copy = *polled;  // co_return moves from an lvalue
    co_return copy;
  }
  std::unique_ptr<Listening> vpn2States(StateListener l) override { return add(states_, std::move(l)); }
  Task<Outcome<vantle::Vpn2Catalog>> vpn2Catalog(int flags) override {
    calls.push_back("catalog " + std::to_string(flags));
    if (catalog_delay.count() > 0) co_await sleepFor(clock_, catalog_delay);
    if (!catalog) co_return vantle::Error::unreachable("pipe error 2");
    vantle::Vpn2Catalog copy = *catalog;
    co_return copy;
  }
  Task<Outcome<std::optional<Vpn2Traffic>>> vpn2Traffic() override {
    calls.push_back("traffic");
    std::optional<Vpn2Traffic> next;
    if (!traffic.empty()) {
      next = traffic.front();
      traffic.pop_front();
    }
    if (traffic_delay.count() > 0) co_await sleepFor(clock_, traffic_delay);
    co_return next;
  }
  Task<Outcome<int64_t>> vpn2Flush() override {
    calls.push_back("flush");
    co_return int64_t{0};
  }
  Task<Outcome<std::string>> vpn2LogPath() override { co_return std::string("/x"); }
  Task<Outcome<std::string>> vpn2ExtensionStatus() override {
    calls.push_back("extensionStatus");
    co_return std::string("notNeeded");
  }
  Task<Outcome<Done>> vpn2Release() override { co_return Done{}; }
  Task<Outcome<bool>> killSwitchAvailable() override { co_return true; }
  Task<Outcome<std::optional<std::string>>> killSwitchArmCurrent() override {
    std::optional<std::string> copy = kill_switch_text;
    co_return copy;
  }
  Task<Outcome<std::optional<std::string>>> killSwitchDisarm() override {
    std::optional<std::string> copy = kill_switch_text;
    co_return copy;
  }

 private:
  template <class L>
  class Entry final : public Listening {
   public:
    Entry(std::map<int, L>& map, int id) : map_(map), id_(id) {}
    ~Entry() override { map_.erase(id_); }

   private:
    std::map<int, L>& map_;
    int id_;
  };
  template <class L>
  std::unique_ptr<Listening> add(std::map<int, L>& map, L l) {
    map[++next_id_] = std::move(l);
    return std::make_unique<Entry<L>>(map, next_id_);
  }

  FakeClock& clock_;
  std::map<int, StateListener> states_;
  std::vector<ConnectWatch> watches_;
  int next_id_ = 0;
};

}  // namespace orv::ui::testing
