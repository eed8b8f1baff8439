#include "platform/linux/nft_firewall.h"

#include <fmt/format.h>
#include <nftables/libnftables.h>

namespace orv::platform {
namespace {

// libnftables' message is the error, the failing command and a marker line
// under it; the marker says nothing in a log line.
std::string condense(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of("^ \t~") == std::string_view::npos) continue;
    if (!out.empty()) out += " | ";
    out += line;
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<NftFirewall>> NftFirewall::open() {
  nft_ctx* ctx = ::nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return base::Error("Firewall error at unknown location: nftables context unavailable");
  ::nft_ctx_buffer_output(ctx);
  ::nft_ctx_buffer_error(ctx);
  return std::unique_ptr<NftFirewall>(new NftFirewall(ctx));
}

NftFirewall::~NftFirewall() {
  // Freeing the context closes its socket, and the kernel drops the table.
  ::nft_ctx_free(ctx_);
}

base::Status NftFirewall::run(const std::string& commands, std::source_location where) {
  const int rc = ::nft_run_cmd_from_buffer(ctx_, commands.c_str());
  // Read out, so the buffer does not grow over the life of the process.
  (void)::nft_ctx_get_output_buffer(ctx_);
  if (rc == 0) return {};
  std::string why = condense(::nft_ctx_get_error_buffer(ctx_));
  if (why.empty()) why = "the batch was refused";
  return base::Error(fmt::format("Firewall error at {}:{}: {}", where.file_name(), where.line(), why));
}

base::Status NftFirewall::enable(int tun_index, const std::vector<std::string>& dns, bool block) {
  RuleSetInput in{tun_index, dns, block, resolver_stub_};
  // The old table goes in the same transaction: all or nothing, no gap.
  base::Status s = run(firewallReplaceBatch(in, in_force_));
  // A blocking table is nobody's own, and root may have deleted it by hand.
  if (!s.ok() && in_force_ && !tableListed()) s = run(firewallReplaceBatch(in, false));
  if (s.ok()) in_force_ = true;
  return s;
}

void NftFirewall::disable() {
  if (!in_force_) return;
  if (run(fmt::format("delete table {}\n", kFirewallTable)).ok() || !tableListed()) in_force_ = false;
}

bool NftFirewall::tableListed() { return run(fmt::format("list table {}\n", kFirewallTable)).ok(); }

void NftFirewall::setResolverStub(bool on) { resolver_stub_ = on; }

base::Status NftFirewall::check(const std::string& commands, std::source_location where) {
  ::nft_ctx_set_dry_run(ctx_, true);
  base::Status s = run(commands, where);
  ::nft_ctx_set_dry_run(ctx_, false);
  return s;
}

base::Status NftFirewall::adoptLeftover() {
  if (in_force_) return {};
  if (!tableListed()) return {};  // none there
  // Only the owner may delete an owned table; asking costs nothing.
  if (base::Status s = check(fmt::format("delete table {}\n", kFirewallTable)); !s.ok()) return s;
  in_force_ = true;
  return {};
}

base::Status NftFirewall::removeLeftover() {
  if (in_force_) return {};
  if (base::Status s = adoptLeftover(); !s.ok()) return s;
  disable();
  return in_force_ ? base::Error("Firewall error at unknown location: the leftover table stayed") : base::Status();
}

}  // namespace orv::platform
