/*
 * Decides which firewall rules are in force as tunnels open and close, keeps the block when one
 * drops without a person's stop, and stores that hold in a JSON file so the next start can resume
 * it. A transition takes ops_, changes the rules through filters() or unblock(), which update the
 * flags under mu_, and then, where needed, writes the record and tells subscribers. status() takes
 * mu_ alone, so it does not wait for a firewall call. At start, HoldRecord::pending() weighs the
 * record against the session marker and the last request, and names the session that
 * holdAfterCrash() takes.
 */
#include "host/kill_switch.h"

#include <filesystem>
#include <utility>

namespace orv::host {

KillSwitch::KillSwitch(std::shared_ptr<Firewall> firewall, logx::Logger log)
    : firewall_(std::move(firewall)), log_(std::move(log)) {
  firewall_->watch([this] { rulesChanged(); });
}

KillSwitch::~KillSwitch() {
  // The watch ends first: a late rulesChanged() could otherwise start another announcement after
  // the wait, or run on a destroyed object.
  firewall_->watch(nullptr);
  announcements_.wait();
}

void KillSwitch::rulesChanged() {
  std::lock_guard ops(ops_);
  base::Result<bool> put_back = firewall_->restore();
  if (put_back.ok()) {
    if (*put_back) log_.warnf("Q4V-188: another program changed the filters → put back");
    return;
  }
  log_.errorf("Q4V-188: another program changed the filters → not put back: {}", put_back.error());
  // A failed restore does not prove the rules are gone; while they are still in the kernel, the
  // status keeps its claim.
  if (firewall_->intact()) return;
  bool was_holding = false;
  {
    std::lock_guard lock(mu_);
    was_holding = std::exchange(holding_, false);
    blocking_ = false;
  }
  // The record keeps the hold that is due; only what is in force changed.
  if (was_holding) announce();
}

void KillSwitch::attach(HostView host) {
  std::lock_guard ops(ops_);
  host_ = std::move(host);
}

void KillSwitch::keepRecord(std::shared_ptr<HoldRecord> record) {
  std::lock_guard ops(ops_);
  record_ = std::move(record);
}

void KillSwitch::persist(bool by_person) {
  bool holding = false;
  {
    std::lock_guard lock(mu_);
    holding = holding_;
  }
  // recorded_holding_ mirrors this run's last write, so a tunnel that opens and closes without a
  // hold does not touch the file.
  if (!record_ || holding == recorded_holding_) return;
  recorded_holding_ = holding;
  // Only a person's end of the hold releases the crashed session for good.
  record_->write(holding, !holding && by_person ? std::exchange(crash_session_, std::string()) : std::string());
}

base::Status KillSwitch::filters(int tun_index, const std::vector<std::string>& dns, bool block) {
  // Called without mu_ and before the flags change: a refused enable leaves the earlier rules in
  // force, so the earlier flags still describe them.
  base::Status s = firewall_->enable(tun_index, dns, block);
  if (!s.ok()) return s;
  std::lock_guard lock(mu_);
  blocking_ = block;
  holding_ = false;
  return {};
}

void KillSwitch::unblock(std::string_view reason) {
  // The rules go before the flags, so status() does not report the block as lifted while it is
  // still in force.
  firewall_->disable();
  {
    std::lock_guard lock(mu_);
    blocking_ = false;
    holding_ = false;
  }
  log_.infof("Q4V-188: filters removed ({})", reason);
}

void KillSwitch::announce() {
  // The callers hold ops_; a separate task lets the host's callback call back into this class
  // without deadlocking on it.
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
  base::Status s = filters(tun_index, dns, wished);
  persist(false);
  return s;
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
  // The rules are touched last in this test, and if the hold is refused the code falls through to
  // unblock(), which also removes the closed tunnel's rules.
  if (wished && !by_person && filters(0, {}, true).ok()) {
    {
      std::lock_guard lock(mu_);
      holding_ = true;
    }
    log_.warnf("Q4V-188: the tunnel went down under the Kill Switch → the block HOLDS without a tunnel");
    persist(false);
    announce();
    return;
  }
  unblock("interface closed");
  persist(false);
}

base::Status KillSwitch::holdAfterCrash(std::string session) {
  std::lock_guard ops(ops_);
  if (base::Status s = filters(0, {}, true); !s.ok()) return s;
  {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Kept until a person ends a hold: a new tunnel leaves it in place, so a later release can still
  // mark this session.
  crash_session_ = std::move(session);
  log_.warnf("Q4V-188: the last run ended under the Kill Switch without a stop → the block HOLDS without a tunnel");
  persist(false);
  return {};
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
    persist(true);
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
  persist(true);
  announce();
}

KillSwitchStatus KillSwitch::status() {
  std::lock_guard lock(mu_);
  return {blocking_, holding_, tun_index_ != 0};
}

void KillSwitch::close() {
  // Not under ops_: ending the watch waits for a running rulesChanged(), which needs ops_ itself,
  // so taking it first could deadlock.
  firewall_->watch(nullptr);
  announcements_.wait();
  std::lock_guard ops(ops_);
  firewall_->disable();
  // A stop ends the hold with the process; only a crash leaves it recorded.
  if (record_ && recorded_holding_) {
    // crash_session_ is not written as released, so after a stop the crashed session can still
    // call for the hold at the next start.
    recorded_holding_ = false;
    record_->write(false, std::string());
  }
}

namespace {

constexpr std::string_view kHoldFile = "killswitch.json";

// A file that is there but holds no record of its kind.
template <class T>
bool damaged(const core::StateFiles& files, std::string_view name) {
  std::optional<std::string> bytes = files.readRaw(name);
  if (bytes) return !core::decode<T>(*bytes).ok();
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as damaged, as does a path
  // whose state cannot be determined.
  return std::filesystem::symlink_status(files.path(name), ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

HoldRecord::HoldRecord(std::shared_ptr<core::StateFiles> files, logx::Logger log)
    : files_(std::move(files)), log_(std::move(log)) {}

HoldRecord::Stored HoldRecord::read() const {
  Stored out;
  std::optional<std::string> bytes = files_->readRaw(kHoldFile);
  if (!bytes) {
    std::error_code ec;
    out.damaged =
        std::filesystem::symlink_status(files_->path(kHoldFile), ec).type() != std::filesystem::file_type::not_found;
    return out;
  }
  auto v = base::json::parse(*bytes);
  if (!v.ok() || !v->is_object()) {
    out.damaged = true;
    return out;
  }
  if (const base::json::Value* h = base::json::member(*v, "holding", false); h && h->is_boolean()) {
    out.holding = h->get<bool>();
  }
  if (const base::json::Value* r = base::json::member(*v, "released_session", false); r && r->is_string()) {
    out.released = r->get<std::string>();
  }
  if (const base::json::Value* w = base::json::member(*v, "wish", false); w && w->is_boolean()) {
    out.wish = w->get<bool>();
  }
  return out;
}

std::optional<std::string> HoldRecord::pending() const {
  const Stored rec = read();
  if (rec.damaged) log_.warnf("Q4V-188: the hold file {} is damaged → read as absent", kHoldFile);
  for (auto [name, bad] : {std::pair{core::kMarkerFile, damaged<core::Marker>(*files_, core::kMarkerFile)},
                           std::pair{core::kRequestFile, damaged<core::Request>(*files_, core::kRequestFile)}}) {
    if (bad) log_.warnf("Q4V-188: the hold file {} is damaged → read as absent", name);
  }
  std::optional<core::Marker> marker = files_->readMarker();
  const std::string session = marker ? marker->session_id : std::string();
  // A recorded hold wins over the other sources, even with no marker; the result is then an empty
  // string, not nullopt.
  if (rec.holding) return session;
  if (session.empty() || session == rec.released) return std::nullopt;
  bool wish = false;
  // The recorded wish decides even when it is false; the request's switch counts only where the
  // record has none.
  if (rec.wish) {
    wish = *rec.wish;
  } else if (std::optional<core::Request> request = files_->lastRequest()) {
    wish = request->kill_switch;
  }
  if (!wish) return std::nullopt;
  return session;
}

void HoldRecord::save() {
  base::json::Ordered v;
  v["holding"] = stored_.holding;
  base::json::putOmitempty(v, "released_session", stored_.released);
  if (stored_.wish) v["wish"] = *stored_.wish;
  files_->write(kHoldFile, v);
}

void HoldRecord::write(bool holding, const std::string& released) {
  std::lock_guard lock(mu_);
  // The first write loads the file, so a wish stored by an earlier run survives this rewrite of
  // the whole record.
  if (!std::exchange(loaded_, true)) stored_ = read();
  stored_.holding = holding;
  stored_.released = released;
  save();
}

void HoldRecord::writeWish(bool on) {
  std::lock_guard lock(mu_);
  if (!std::exchange(loaded_, true)) stored_ = read();
  stored_.wish = on;
  save();
}

}  // namespace orv::host
