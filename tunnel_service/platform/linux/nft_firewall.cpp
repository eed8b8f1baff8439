#include "platform/linux/nft_firewall.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <set>

namespace orv::platform {
namespace {

constexpr char kTableName[] = "orvane";  // of kFirewallTable
constexpr char kCopyName[] = "orvane_keep";
constexpr char kProbeName[] = "orvane_probe";
constexpr uint32_t kOwnerFlag = NFT_TABLE_F_OWNER;
// The table outlives its owner (Linux 6.9); newer than these headers.
constexpr uint32_t kPersistFlag = 0x4;
constexpr int kAnswerMs = 5000;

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

base::Error located(std::source_location where, std::string_view why) {
  return base::Error(fmt::format("Firewall error at {}:{}: {}", where.file_name(), where.line(), why));
}

// The netfilter netlink sockets of this process.
std::set<int> netfilterSockets() {
  std::set<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    int domain = 0, protocol = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK) continue;
    len = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != NETLINK_NETFILTER) continue;
    out.insert(fd);
  }
  return out;
}

// Opening a context and finding its socket happen one at a time in the process.
std::mutex& openMutex() {
  static std::mutex mu;
  return mu;
}

// The socket's port id, which the kernel gives it at its first bind or send;
// binding to 0 here takes it now (a bound socket keeps the one it has).
uint32_t portidOf(int fd) {
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return addr.nl_pid;
}

// One nf_tables batch written by hand, for what libnftables cannot say.
class RawBatch {
 public:
  explicit RawBatch(uint32_t& seq) : seq_(seq), buf_(MNL_SOCKET_BUFFER_SIZE) {
    batch_ = ::mnl_nlmsg_batch_start(buf_.data(), buf_.size());
    put(NFNL_MSG_BATCH_BEGIN, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
    ::mnl_nlmsg_batch_next(batch_);
  }
  ~RawBatch() { ::mnl_nlmsg_batch_stop(batch_); }
  RawBatch(const RawBatch&) = delete;
  RawBatch& operator=(const RawBatch&) = delete;

  void table(uint16_t msg, const char* name, std::optional<uint32_t> flags) {
    nlmsghdr* nlh = put(static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | msg),
                        NLM_F_ACK | (msg == NFT_MSG_NEWTABLE ? NLM_F_CREATE : 0), NFPROTO_INET, 0);
    ::mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, name);
    if (flags) ::mnl_attr_put_u32(nlh, NFTA_TABLE_FLAGS, htonl(*flags));
    acks_.insert(nlh->nlmsg_seq);
    ::mnl_nlmsg_batch_next(batch_);
  }

  // Sends the batch on `fd` and waits for every answer: the first error, or none.
  base::Status talk(int fd) {
    put(NFNL_MSG_BATCH_END, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
    ::mnl_nlmsg_batch_next(batch_);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const auto* head = static_cast<const char*>(::mnl_nlmsg_batch_head(batch_));
    if (::sendto(fd, head, ::mnl_nlmsg_batch_size(batch_), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
        0) {
      return base::Error(std::strerror(errno));
    }
    int first_error = 0;
    std::vector<char> in(MNL_SOCKET_BUFFER_SIZE);
    while (!acks_.empty()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kAnswerMs) != 1) return base::Error("the kernel did not answer");
      ssize_t n = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return base::Error(std::strerror(errno));
      }
      int left = static_cast<int>(n);
      for (auto* nlh = reinterpret_cast<nlmsghdr*>(in.data()); ::mnl_nlmsg_ok(nlh, left);
           nlh = ::mnl_nlmsg_next(nlh, &left)) {
        if (nlh->nlmsg_type != NLMSG_ERROR || acks_.erase(nlh->nlmsg_seq) == 0) continue;
        const auto* err = static_cast<const nlmsgerr*>(::mnl_nlmsg_get_payload(nlh));
        if (err->error != 0 && first_error == 0) first_error = -err->error;
      }
    }
    if (first_error != 0) return base::Error(std::strerror(first_error));
    return {};
  }

 private:
  nlmsghdr* put(uint16_t type, uint16_t flags, uint8_t family, uint16_t res_id) {
    nlmsghdr* nlh = ::mnl_nlmsg_put_header(::mnl_nlmsg_batch_current(batch_));
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    nlh->nlmsg_seq = ++seq_;
    auto* g = static_cast<nfgenmsg*>(::mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    g->nfgen_family = family;
    g->version = NFNETLINK_V0;
    g->res_id = htons(res_id);
    return nlh;
  }

  uint32_t& seq_;
  std::vector<char> buf_;
  mnl_nlmsg_batch* batch_;
  std::set<uint32_t> acks_;
};

// Whether one notice is another program's change to one of our tables.
bool foreignChange(const nlmsghdr* nlh, uint32_t own_portid) {
  if (nlh->nlmsg_pid == own_portid) return false;
  if ((nlh->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) return false;
  const int msg = nlh->nlmsg_type & 0xff;
  if (msg == NFT_MSG_NEWGEN) return false;
  if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(nfgenmsg)) return false;
  const auto* g = static_cast<const nfgenmsg*>(::mnl_nlmsg_get_payload(nlh));
  if (g->nfgen_family != NFPROTO_INET) return false;
  // The table's name is the first attribute of every object's notice.
  const nlattr* name = nullptr;
  const auto* tail = static_cast<const char*>(::mnl_nlmsg_get_payload_tail(nlh));
  for (auto* attr = static_cast<const nlattr*>(::mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg)));
       ::mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)));
       attr = ::mnl_attr_next(attr)) {
    if (::mnl_attr_get_type(attr) == 1 && ::mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0) name = attr;
  }
  if (name == nullptr) return false;
  const std::string_view table = ::mnl_attr_get_str(name);
  return table == kTableName || table == kCopyName;
}

}  // namespace

base::Result<std::unique_ptr<NftFirewall>> NftFirewall::open(Options opts) {
  std::lock_guard lock(openMutex());
  const std::set<int> before = netfilterSockets();
  nft_ctx* ctx = ::nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return base::Error("Firewall error at unknown location: nftables context unavailable");
  ::nft_ctx_buffer_output(ctx);
  ::nft_ctx_buffer_error(ctx);
  // The context's socket is the one that appeared: it owns our table, so the
  // messages libnftables cannot write go on it too.
  int owner_fd = -1;
  for (int fd : netfilterSockets()) {
    if (before.count(fd) != 0) continue;
    owner_fd = owner_fd < 0 ? fd : -2;
  }
  std::unique_ptr<NftFirewall> fw(new NftFirewall(ctx, owner_fd < 0 ? -1 : owner_fd, false));
  if (fw->owner_fd_ < 0) return fw;  // no watch and no persist flag without it
  fw->owner_portid_ = portidOf(fw->owner_fd_);
  if (opts.persist) {
    // The kernel refuses a flag it does not know.
    RawBatch probe(fw->seq_);
    probe.table(NFT_MSG_NEWTABLE, kProbeName, kOwnerFlag | kPersistFlag);
    probe.table(NFT_MSG_DELTABLE, kProbeName, std::nullopt);
    fw->persist_ = probe.talk(fw->owner_fd_).ok();
  }

  base::UniqueFd events(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  const int group = NFNLGRP_NFTABLES;
  const int rcvbuf = 1 << 20;
  if (events.valid() && stop.valid() && ::bind(events.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::setsockopt(events.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0) {
    (void)::setsockopt(events.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    fw->events_ = std::move(events);
    fw->stop_ = std::move(stop);
    fw->watcher_ = std::thread([f = fw.get()] { f->watchLoop(); });
  }
  return fw;
}

NftFirewall::NftFirewall(nft_ctx* ctx, int owner_fd, bool persist)
    : ctx_(ctx), owner_fd_(owner_fd), persist_(persist) {}

NftFirewall::~NftFirewall() {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
    watcher_.join();
  }
  // Freeing the context closes its socket, and the kernel drops the table,
  // or leaves a persistent one without an owner.
  ::nft_ctx_free(ctx_);
}

base::Status NftFirewall::run(const std::string& commands, std::source_location where) {
  const int rc = ::nft_run_cmd_from_buffer(ctx_, commands.c_str());
  // Read out, so the buffer does not grow over the life of the process.
  (void)::nft_ctx_get_output_buffer(ctx_);
  if (rc == 0) return {};
  std::string why = condense(::nft_ctx_get_error_buffer(ctx_));
  if (why.empty()) why = "the batch was refused";
  return located(where, why);
}

base::Status NftFirewall::newPersistentTable(std::source_location where) {
  if (owner_fd_ < 0) return located(where, "the context's socket is unknown");
  RawBatch batch(seq_);
  batch.table(NFT_MSG_NEWTABLE, kTableName, kOwnerFlag | kPersistFlag);
  base::Status s = batch.talk(owner_fd_);
  if (!s.ok()) return located(where, s.error().text());
  return {};
}

base::Status NftFirewall::enablePersistent(const RuleSetInput& in) {
  if (in_force_ && persistent_table_) {
    // Only the rules change; the kernel swaps them in one step.
    base::Status s = run(firewallRulesText(in) + firewallDropCopy());
    if (s.ok() || tableListed()) return s;
    in_force_ = persistent_table_ = false;  // removed behind our back after all
  }
  if (in_force_) {
    // The table in force cannot take the flag: the copy holds the new rules
    // while it is made anew, so there is no moment without them.
    base::Status s = run(fmt::format("delete table {}\n", kFirewallTable) + firewallDropCopy() + firewallCopyText(in));
    if (!s.ok() && tableListed()) return s;
    if (!s.ok()) s = run(firewallDropCopy() + firewallCopyText(in));
    if (!s.ok()) return s;
    in_force_ = false;
  }
  if (base::Status s = newPersistentTable(); !s.ok()) return s;
  in_force_ = persistent_table_ = true;
  return run(firewallRulesText(in) + firewallDropCopy());
}

base::Status NftFirewall::enableLocked(const RuleSetInput& in) {
  base::Status s;
  if (persist_ && in.block) {
    s = enablePersistent(in);
  } else {
    auto batch = [&] {
      // The old table goes in the same transaction: all or nothing, no gap.
      std::string b = firewallReplaceBatch(in, in_force_) + firewallDropCopy();
      if (in.block) b += firewallCopyText(in);
      return b;
    };
    s = run(batch());
    if (!s.ok() && in_force_ && !tableListed()) {
      in_force_ = persistent_table_ = false;
      s = run(batch());
    }
    if (s.ok()) {
      in_force_ = true;
      persistent_table_ = false;
    }
  }
  if (s.ok()) {
    copy_ours_ = true;
    last_ = in;
  }
  return s;
}

base::Status NftFirewall::enable(int tun_index, const std::vector<std::string>& dns, bool block) {
  std::lock_guard lock(mu_);
  return enableLocked(RuleSetInput{tun_index, dns, block, resolver_stub_});
}

void NftFirewall::disable() {
  std::lock_guard lock(mu_);
  last_.reset();
  std::string batch = in_force_ ? fmt::format("delete table {}\n", kFirewallTable) : std::string();
  if (copy_ours_) batch += firewallDropCopy();
  if (batch.empty()) return;
  if (run(batch).ok()) {
    in_force_ = persistent_table_ = false;
    return;
  }
  if (in_force_ && !tableListed()) {
    in_force_ = persistent_table_ = false;
    if (copy_ours_) (void)run(firewallDropCopy());
  }
}

base::Result<bool> NftFirewall::restore() {
  std::lock_guard lock(mu_);
  if (!last_) return false;
  const RuleSetInput in = *last_;
  if (base::Status s = enableLocked(in); !s.ok()) return s.error();
  return true;
}

bool NftFirewall::intact() {
  std::lock_guard lock(mu_);
  return in_force_ && tableListed();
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
  std::lock_guard lock(mu_);
  owned_by_another_ = false;
  if (in_force_) return {};
  if (!tableListed()) {
    copy_ours_ = true;  // a copy a crash left is ours to replace
    return {};
  }
  // Only the owner may delete an owned table; asking costs nothing.
  if (base::Status s = check(fmt::format("delete table {}\n", kFirewallTable)); !s.ok()) {
    owned_by_another_ = s.error().text().find("Operation not permitted") != std::string::npos;
    return s;
  }
  in_force_ = copy_ours_ = true;
  // A persistent table that a crash left is claimed as it stands, its rules
  // in force all along; any other is replaced by the next rule set.
  persistent_table_ = persist_ && newPersistentTable().ok();
  return {};
}

base::Status NftFirewall::removeLeftover() {
  if (base::Status s = adoptLeftover(); !s.ok()) return s;
  disable();
  std::lock_guard lock(mu_);
  return in_force_ ? base::Error("Firewall error at unknown location: the leftover table stayed") : base::Status();
}

void NftFirewall::watch(std::function<void()> changed) {
  std::unique_lock lock(watch_mu_);
  changed_ = std::move(changed);
  if (!changed_) watch_cv_.wait(lock, [&] { return calling_ == 0; });
}

void NftFirewall::watchLoop() {
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd p[2] = {{events_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    // Everything queued now is one notice to the listener.
    bool touched = false;
    for (;;) {
      ssize_t n = ::recv(events_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == ENOBUFS) {
          touched = true;  // notices were lost: any of them may have been one
          continue;
        }
        if (errno == EINTR) continue;
        break;
      }
      int left = static_cast<int>(n);
      for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data()); ::mnl_nlmsg_ok(nlh, left);
           nlh = ::mnl_nlmsg_next(nlh, &left)) {
        touched = touched || foreignChange(nlh, owner_portid_);
      }
    }
    if (!touched) continue;
    std::function<void()> changed;
    {
      std::lock_guard lock(watch_mu_);
      if (!changed_) continue;
      changed = changed_;
      ++calling_;
    }
    changed();
    {
      std::lock_guard lock(watch_mu_);
      --calling_;
    }
    watch_cv_.notify_all();
  }
}

}  // namespace orv::platform
