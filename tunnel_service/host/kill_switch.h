// The kill switch: which firewall rule set is in force at each moment of the
// tunnel's life, and the hold that keeps the block when the tunnel went down
// without a person asking for it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task_group.h"
#include "core/state_files.h"
#include "host/seams.h"
#include "logx/logx.h"

namespace orv::host {

// The machine's firewall. Each enable replaces the whole rule set in one
// step; a failed enable leaves the previous set in force.
class Firewall {
 public:
  virtual ~Firewall() = default;
  // tun_index 0: no tunnel. dns: the tunnel's servers (texts that are no
  // address are ignored).
  virtual base::Status enable(int tun_index, const std::vector<std::string>& dns, bool block) = 0;
  // Afterwards no rule of the service exists. Cannot fail.
  virtual void disable() = 0;
  // `changed` runs on a thread of the firewall's, under no lock, each time
  // another program changed the service's rules; an empty one ends the watch
  // once a call under way has returned.
  virtual void watch(std::function<void()> changed) { (void)changed; }
  // Puts the rule set in force back whole; false when none is.
  virtual base::Result<bool> restore() { return false; }
  // Whether the rule set in force is still in the kernel.
  virtual bool intact() { return true; }
};

// What outlives a crash of the service: whether the block held at its end
// and the person's last kill-switch wish ("killswitch.json"), beside the
// session marker and the last request that the engine keeps.
class HoldRecord {
 public:
  // `log`: the lines about damaged files.
  HoldRecord(std::shared_ptr<core::StateFiles> files, logx::Logger log = {});
  // The hold the last run calls for at start: it died in the hold, or inside a
  // session while the person's last wish was on, and no person has ended that
  // hold yet. The value names that session ("" when none is left). Damaged
  // files are logged and read as absent.
  std::optional<std::string> pending() const;
  // `released`: the crashed session whose hold a person ended.
  void write(bool holding, const std::string& released);
  // The person's wish, at every accepted connect and "killSwitch" command.
  void writeWish(bool on);

 private:
  struct Stored {
    bool holding = false;
    std::string released;
    std::optional<bool> wish;  // none: written by a build that did not keep it
    bool damaged = false;
  };
  Stored read() const;
  void save();  // under mu_

  std::shared_ptr<core::StateFiles> files_;
  logx::Logger log_;
  std::mutex mu_;
  bool loaded_ = false;  // stored_ holds the file's content; under mu_
  Stored stored_;
};

class KillSwitch {
 public:
  // What the kill switch reads from the host, and how it tells subscribers.
  struct HostView {
    std::function<bool()> wished;             // the user's kill-switch wish
    std::function<bool()> stopped_by_person;  // the last stop was a person's
    std::function<void()> announce_hold;      // runs on a task of its own
  };

  KillSwitch(std::shared_ptr<Firewall> firewall, logx::Logger log);
  ~KillSwitch();
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  // Once, before the first tunnel.
  void attach(HostView host);
  // Once, at start: every change of the hold is written there.
  void keepRecord(std::shared_ptr<HoldRecord> record);

  // A tunnel's last opening step: its rules replace whatever is in force
  // (a hold included). On an error the previous rules stay; the tunnel must
  // not go on, and its closing calls tunnelDown as for any other stage.
  base::Status tunnelUp(int tun_index, std::vector<std::string> dns);
  // The tunnel is gone, or its opening failed: hold the block or remove
  // every rule.
  void tunnelDown();

  // At start, before any tunnel: the last run died inside a session with the
  // switch on, or in the hold, so the block holds until a person ends it.
  // `session`: the crashed session, marked released once a person did.
  base::Status holdAfterCrash(std::string session);

  base::Status setKillSwitch(bool on);
  void releaseHold(std::string_view reason);
  KillSwitchStatus status();
  // The service stops: every rule goes, the record is left as it is.
  void close();

 private:
  base::Status filters(int tun_index, const std::vector<std::string>& dns, bool block);
  void unblock(std::string_view reason);
  void announce();
  // Another program changed the rules: they go back, or the status stops
  // claiming what is no longer there.
  void rulesChanged();
  // Writes the hold to the record when it changed; under ops_.
  void persist(bool by_person);

  std::shared_ptr<Firewall> firewall_;
  logx::Logger log_;
  HostView host_;
  base::TaskGroup announcements_;

  std::mutex ops_;  // one rule-set change at a time; taken before mu_ and the host's lock
  std::mutex mu_;   // guards the four below
  int tun_index_ = 0;
  std::vector<std::string> tun_dns_;
  bool blocking_ = false;
  bool holding_ = false;

  // Under ops_.
  std::shared_ptr<HoldRecord> record_;
  bool recorded_holding_ = false;
  std::string crash_session_;
};

// The network side while the kill switch is the only machine-facing part of
// it: no watch of the physical network.
class KillSwitchNetwork final : public NetworkSide {
 public:
  explicit KillSwitchNetwork(std::shared_ptr<KillSwitch> ks) : ks_(std::move(ks)) {}
  void watch() override {}
  void refresh(std::string_view) override {}
  KillSwitchStatus killSwitchStatus() override { return ks_->status(); }
  base::Status setKillSwitch(bool on) override { return ks_->setKillSwitch(on); }
  void releaseHold(std::string_view why) override { ks_->releaseHold(why); }
  void close() override { ks_->close(); }

 private:
  std::shared_ptr<KillSwitch> ks_;
};

}  // namespace orv::host
