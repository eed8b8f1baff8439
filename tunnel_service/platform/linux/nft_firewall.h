// The service's firewall on nftables: one table owned by this process, so no
// other program's flush or delete removes it, replaced whole in one atomic
// batch at every change. A blocking table must also outlive a crash: where
// the kernel can keep an owned table after its owner ends (the persist
// flag), it does; elsewhere an unowned copy of the blocking rules stands
// beside it and is put back whenever another program removes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "host/kill_switch.h"
#include "platform/linux/nft_rules.h"

struct nft_ctx;

namespace orv::platform {

class NftFirewall final : public host::Firewall {
 public:
  struct Options {
    // Off: behave as on a kernel without the persist flag (tests of the
    // unowned copy on a kernel that has it).
    bool persist = true;
  };
  // The context's netlink socket is opened here, in the caller's network
  // namespace, and owns the table for the life of this object.
  static base::Result<std::unique_ptr<NftFirewall>> open(Options opts);
  static base::Result<std::unique_ptr<NftFirewall>> open() { return open(Options{}); }
  ~NftFirewall() override;
  NftFirewall(const NftFirewall&) = delete;
  NftFirewall& operator=(const NftFirewall&) = delete;

  base::Status enable(int tun_index, const std::vector<std::string>& dns, bool block) override;
  void disable() override;
  void watch(std::function<void()> changed) override;
  base::Result<bool> restore() override;
  bool intact() override;

  // Whether a blocking table outlives this process by the persist flag
  // (else by the unowned copy).
  bool persists() const { return persist_; }
  // Where the DNS backend leaves a local resolver stub in the path; applies
  // from the next rule set on.
  void setResolverStub(bool on);
  // Takes over a table of our name that no live process owns (the block a
  // crash left, the unit's hold after it, an older build's table): the next
  // rule set replaces it in the same transaction, and disable() removes it.
  // A table owned by another live process cannot be taken: that is an error,
  // and ownedByAnother() tells it; nothing is touched then.
  base::Status adoptLeftover();
  bool ownedByAnother() const { return owned_by_another_; }
  // adoptLeftover(), then the leftover goes at once.
  base::Status removeLeftover();

 private:
  NftFirewall(nft_ctx* ctx, int owner_fd, bool persist);
  base::Status run(const std::string& commands, std::source_location where = std::source_location::current());
  bool tableListed();
  // The kernel checks the batch, and nothing is applied.
  base::Status check(const std::string& commands, std::source_location where = std::source_location::current());
  base::Status enableLocked(const RuleSetInput& in);
  base::Status enablePersistent(const RuleSetInput& in);
  // Makes (or claims, when a crash left it) the table with the owner and
  // persist flags on the context's own socket: libnftables cannot say persist.
  base::Status newPersistentTable(std::source_location where = std::source_location::current());
  void watchLoop();

  std::mutex mu_;  // every batch; taken after the kill switch's operation lock
  nft_ctx* ctx_;
  int owner_fd_;  // the context's socket, which owns the table; not ours to close
  uint32_t owner_portid_ = 0;
  uint32_t seq_ = 0;
  bool persist_;
  bool in_force_ = false;          // the table is ours: made or adopted
  bool persistent_table_ = false;  // and it carries the persist flag
  bool copy_ours_ = false;         // no live process but this one has a say over the copy
  bool owned_by_another_ = false;
  std::optional<RuleSetInput> last_;  // the rule set in force
  std::atomic<bool> resolver_stub_ = false;

  // Another program's changes to our tables, from the kernel's notices.
  base::UniqueFd events_;
  base::UniqueFd stop_;
  std::thread watcher_;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  std::function<void()> changed_;  // under watch_mu_
  int calling_ = 0;                // changed_ runs; under watch_mu_
};

}  // namespace orv::platform
