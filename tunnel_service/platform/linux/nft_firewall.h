// The service's firewall on nftables: one table owned by this process (the
// kernel drops it when the process ends, however it ends), replaced whole in
// one atomic batch at every change.
#pragma once

#include <atomic>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/kill_switch.h"
#include "platform/linux/nft_rules.h"

struct nft_ctx;

namespace orv::platform {

class NftFirewall final : public host::Firewall {
 public:
  // The context's netlink socket is opened here, in the caller's network
  // namespace, and owns the table for the life of this object.
  static base::Result<std::unique_ptr<NftFirewall>> open();
  ~NftFirewall() override;
  NftFirewall(const NftFirewall&) = delete;
  NftFirewall& operator=(const NftFirewall&) = delete;

  base::Status enable(int tun_index, const std::vector<std::string>& dns, bool block) override;
  void disable() override;

  // Where the DNS backend leaves a local resolver stub in the path; applies
  // from the next rule set on.
  void setResolverStub(bool on);
  // Takes over a table of our name that no live process owns (the block a
  // crash left, the unit's hold after it, an older build's table): the next
  // rule set replaces it in the same transaction, and disable() removes it.
  // A table owned by another live process cannot be taken: that is an error.
  base::Status adoptLeftover();
  // adoptLeftover(), then the leftover goes at once.
  base::Status removeLeftover();

 private:
  explicit NftFirewall(nft_ctx* ctx) : ctx_(ctx) {}
  base::Status run(const std::string& commands, std::source_location where = std::source_location::current());
  bool tableListed();
  // The kernel checks the batch, and nothing is applied.
  base::Status check(const std::string& commands, std::source_location where = std::source_location::current());

  nft_ctx* ctx_;
  bool in_force_ = false;
  std::atomic<bool> resolver_stub_ = false;
};

}  // namespace orv::platform
