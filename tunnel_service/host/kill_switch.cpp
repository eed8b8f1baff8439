#include "host/kill_switch.h"

namespace orv::host {

KillSwitch::KillSwitch(std::shared_ptr<Firewall> firewall, logx::Logger log)
    : firewall_(std::move(firewall)), log_(std::move(log)) {}

KillSwitch::~KillSwitch() { announcements_.wait(); }

void KillSwitch::attach(HostView host) {
  std::lock_guard ops(ops_);
  host_ = std::move(host);
}

base::Status KillSwitch::filters(int tun_index, const std::vector<std::string>& dns, bool block) {
  base::Status s = firewall_->enable(tun_index, dns, block);
  if (!s.ok()) return s;
  std::lock_guard lock(mu_);
  blocking_ = block;
  holding_ = false;
  return {};
}

void KillSwitch::unblock(std::string_view reason) {
  firewall_->disable();
  {
    std::lock_guard lock(mu_);
    blocking_ = false;
    holding_ = false;
  }
  log_.infof("Q4V-188: filters removed ({})", reason);
}

void KillSwitch::announce() {
  if (host_.announce_hold) announcements_.go(host_.announce_hold);
}

base::Status KillSwitch::tunnelUp(int tun_index, std::vector<std::string> dns) {
  std::lock_guard ops(ops_);
  {
    std::lock_guard lock(mu_);
    tun_index_ = tun_index;
    tun_dns_ = dns;
  }
  const bool wished = host_.wished && host_.wished();
  return filters(tun_index, dns, wished);
}

void KillSwitch::tunnelDown() {
  std::lock_guard ops(ops_);
  {
    std::lock_guard lock(mu_);
    tun_index_ = 0;
    tun_dns_.clear();
  }
  const bool wished = host_.wished && host_.wished();
  const bool by_person = host_.stopped_by_person && host_.stopped_by_person();
  if (wished && !by_person && filters(0, {}, true).ok()) {
    {
      std::lock_guard lock(mu_);
      holding_ = true;
    }
    log_.warnf("Q4V-188: the tunnel went down under the Kill Switch → the block HOLDS without a tunnel");
    announce();
    return;
  }
  unblock("interface closed");
}

base::Status KillSwitch::setKillSwitch(bool on) {
  std::lock_guard ops(ops_);
  int tun_index = 0;
  std::vector<std::string> dns;
  bool blocking = false;
  {
    std::lock_guard lock(mu_);
    tun_index = tun_index_;
    dns = tun_dns_;
    blocking = blocking_;
  }
  if (tun_index != 0) {
    base::Status s = filters(tun_index, dns, on);
    log_.infof("Q4V-188: Kill Switch {} on the live tunnel → {}", on, s.ok() ? std::string("ok") : s.error().text());
    return s;
  }
  if (!on && blocking) {
    unblock("Kill Switch turned off");
    announce();
  }
  // Otherwise the wish takes effect with the next tunnel or the next drop of one.
  return {};
}

void KillSwitch::releaseHold(std::string_view reason) {
  std::lock_guard ops(ops_);
  bool holding = false;
  {
    std::lock_guard lock(mu_);
    holding = holding_;
  }
  if (!holding) return;
  unblock(reason);
  announce();
}

KillSwitchStatus KillSwitch::status() {
  std::lock_guard lock(mu_);
  return {blocking_, holding_, tun_index_ != 0};
}

void KillSwitch::close() {
  announcements_.wait();
  std::lock_guard ops(ops_);
  firewall_->disable();
}

}  // namespace orv::host
