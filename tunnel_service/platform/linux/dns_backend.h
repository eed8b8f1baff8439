// Where the tunnel's DNS servers go: systemd-resolved over D-Bus where it
// runs, else the resolv.conf file itself, with the original kept in the
// service's state folder until the tunnel closes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "logx/logx.h"
#include "wg/socket_binding.h"

struct sd_bus;

namespace orv::platform {

class DnsBackend {
 public:
  virtual ~DnsBackend() = default;
  // Makes `servers` the resolvers of all names while the link `ifindex`
  // (named `ifname`) is up.
  virtual base::Status apply(uint32_t ifindex, const std::string& ifname, const std::vector<wg::IpAddr>& servers) = 0;
  // Undoes apply; harmless when nothing was applied or the link is gone.
  virtual base::Status revert(uint32_t ifindex) = 0;
};

// Rewrites `path` (normally /etc/resolv.conf). The original (its bytes, or
// the target when it is a symbolic link) is saved in `state_dir` first, so a
// crash leaves enough behind for restoreSaved() at the next start.
class ResolvConfDns final : public DnsBackend {
 public:
  // Where a resolver manager keeps the file that resolv.conf may link to.
  static inline const std::vector<std::string> kResolverDirs = {"/run/systemd/resolve/", "/run/NetworkManager/",
                                                                "/run/resolvconf/", "/etc/resolvconf/"};

  // A link at `path` is saved, and put back after the tunnel or a crash,
  // when the file it reaches only root may write, or when it reaches into
  // one of `link_dirs` (each ending in "/") where nothing is yet.
  ResolvConfDns(std::string path, std::string state_dir, std::vector<std::string> link_dirs = kResolverDirs);
  ~ResolvConfDns() override;
  ResolvConfDns(const ResolvConfDns&) = delete;
  ResolvConfDns& operator=(const ResolvConfDns&) = delete;
  base::Status apply(uint32_t ifindex, const std::string& ifname, const std::vector<wg::IpAddr>& servers) override;
  base::Status revert(uint32_t ifindex) override;
  // Puts back a saved original, if one is there; a no-op otherwise.
  base::Status restoreSaved();
  // An error when what lies at a saved name is no file this service wrote (a
  // FIFO, a folder, another owner's file, one others may write, one far too
  // large) or a saved link is one the connect would not have saved.
  base::Status checkSaved() const;
  // Each saved name that checkSaved() would refuse is logged and renamed to
  // "<name>.bad", so that a start goes on without it.
  void setAsideUntrusted(const logx::Logger& log);
  // Tests: inotify events the live watch has handled so far.
  size_t eventsSeen() const { return events_; }

  std::string savedPath() const { return state_dir_ + "/resolv.conf.saved"; }
  std::string linkPath() const { return state_dir_ + "/resolv.conf.link"; }

 private:
  // Keeps the original; `replace`: even over one saved before.
  base::Status save(bool replace);
  // `target` (as a link holds it) with every link on its way followed.
  std::string resolved(const std::string& target) const;
  // The one judge of a link's target, when the connect saves it and when it
  // goes back: `target` when the link may stand (see the constructor).
  base::Result<std::string> judgeTarget(std::string target) const;
  base::Status checkOne(const std::string& path) const;
  // While the tunnel's servers are in place, a rewrite of the file by
  // someone else (a DHCP client, a network manager) becomes the original to
  // put back, and the servers go back in. The error when no thread could be
  // had for it.
  base::Status startWatch();
  void stopWatch();
  void watch(int inotify_fd, int wake_fd);
  void reapply();

  std::mutex mu_;
  std::string path_, state_dir_;
  std::vector<std::string> link_dirs_;
  std::string written_;  // what apply wrote; empty without a tunnel; under mu_
  std::atomic<size_t> events_{0};

  std::mutex watch_mu_;  // guards the two below
  std::thread watcher_;
  base::UniqueFd wake_;
};

// systemd-resolved's per-link settings: the servers, "~." so that every name
// goes to them, and the link as default route. The settings go with the link.
class ResolvedDns final : public DnsBackend {
 public:
  // `bus_address` empty: the system bus. Fails unless org.freedesktop.resolve1
  // has an owner there.
  static base::Result<std::unique_ptr<ResolvedDns>> connect(const std::string& bus_address = "");
  ~ResolvedDns() override;
  base::Status apply(uint32_t ifindex, const std::string& ifname, const std::vector<wg::IpAddr>& servers) override;
  base::Status revert(uint32_t ifindex) override;

 private:
  explicit ResolvedDns(sd_bus* bus) : bus_(bus) {}
  std::mutex mu_;  // sd-bus connections take one caller at a time
  sd_bus* bus_;
};

// resolved when it answers on the system bus (or at `bus_address`), else
// the file at `resolv_conf`.
std::unique_ptr<DnsBackend> chooseDns(const std::string& resolv_conf, const std::string& state_dir,
                                      const std::string& bus_address = "");

}  // namespace orv::platform
