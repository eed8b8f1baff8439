#include "core/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/engine.h"

namespace orv::core {

namespace {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

std::optional<HostPort> split(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (std::stoi(port) > 65535) return std::nullopt;
  return HostPort{std::move(host), std::move(port)};
}

struct Target {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = 0;
  std::string text;  // "ip:port"
};

std::optional<Target> literal(const HostPort& hp) {
  Target t;
  const uint16_t port = static_cast<uint16_t>(std::stoi(hp.port));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&t.sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&t.sa);
  if (::inet_pton(AF_INET, hp.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    t.len = sizeof(sockaddr_in);
    t.family = AF_INET;
    t.text = hp.host + ":" + hp.port;
    return t;
  }
  if (::inet_pton(AF_INET6, hp.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    t.len = sizeof(sockaddr_in6);
    t.family = AF_INET6;
    t.text = "[" + hp.host + "]:" + hp.port;
    return t;
  }
  return std::nullopt;
}

std::string ip_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return buf;
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return std::string("[") + buf + "]";
}

base::Result<std::vector<Target>> lookup(const std::string& network, const HostPort& hp) {
  std::vector<Target> out;
  if (auto t = literal(hp)) {
    out.push_back(*t);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res); rc != 0) {
      return base::errorf("dial {}: lookup {}: {}", network, hp.host, ::gai_strerror(rc));
    }
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      Target t;
      std::memcpy(&t.sa, ai->ai_addr, ai->ai_addrlen);
      t.len = ai->ai_addrlen;
      t.family = ai->ai_family;
      t.text = ip_text(ai->ai_addr) + ":" + hp.port;
      out.push_back(std::move(t));
    }
    ::freeaddrinfo(res);
  }
  std::vector<Target> kept;
  for (auto& t : out) {
    if ((network == "tcp4" && t.family != AF_INET) || (network == "tcp6" && t.family != AF_INET6)) continue;
    kept.push_back(std::move(t));
  }
  if (kept.empty()) return base::errorf("dial {}: lookup {}: no suitable address found", network, hp.host);
  return kept;
}

// One connect attempt; the context's end interrupts it.
base::Result<base::UniqueFd> connect_one(const base::Context& ctx, const std::string& network, const Target& t,
                                         const ControlHook& control) {
  auto fail = [&](std::string why) { return base::errorf("dial {} {}: {}", network, t.text, why); };
  base::UniqueFd fd(::socket(t.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return fail(fmt::format("socket: {}", std::strerror(errno)));
  if (control) {
    if (base::Status s = control(t.family == AF_INET ? "tcp4" : "tcp6", t.text, fd.get()); !s.ok()) {
      return base::wrap(s.error(), fmt::format("dial {} {}", network, t.text));
    }
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&t.sa), t.len) != 0) {
    if (errno != EINPROGRESS) return fail(fmt::format("connect: {}", std::strerror(errno)));
    for (;;) {
      pollfd pfds[2] = {{fd.get(), POLLOUT, 0}, {ctx.fd(), POLLIN, 0}};
      int n = ::poll(pfds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("poll: {}", std::strerror(errno)));
      if (pfds[0].revents != 0) break;
      if (ctx.done()) return base::wrap(*ctx.err(), fmt::format("dial {} {}", network, t.text));
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return fail(fmt::format("connect: {}", std::strerror(soerr)));
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

bool LiteralHost(const std::string& host_port) {
  auto hp = split(host_port);
  return hp && literal(*hp).has_value();
}

base::Result<base::UniqueFd> DialTCP(const base::Context& ctx, base::Clock& clock, const std::string& network,
                                     const std::string& address, std::chrono::nanoseconds limit,
                                     const ControlHook& control) {
  auto hp = split(address);
  if (!hp) return base::errorf("dial {}: address {}: missing or invalid port", network, address);
  base::Context limited = limit > std::chrono::nanoseconds::zero() ? base::Context::with_timeout(ctx, clock, limit)
                                                                   : base::Context::with_cancel(ctx);
  auto targets = lookup(network, *hp);
  if (!targets.ok()) return targets.error();
  std::optional<base::Error> first;
  for (const Target& t : *targets) {
    auto fd = connect_one(limited, network, t, control);
    if (fd.ok()) {
      limited.cancel();
      return fd;
    }
    if (!first) first = fd.error();
    if (limited.done()) break;
  }
  limited.cancel();
  return *first;
}

std::vector<std::string> catalogHostPorts(const catalog::Catalog& cat) {
  std::vector<std::string> out = cat.api.addresses;
  for (const catalog::Node& n : cat.nodes) {
    for (const catalog::EntryPoint& p : n.entry_points) out.push_back(p.HostPort());
    if (n.tls) out.push_back(n.tls->HostPort());
  }
  return out;
}

int64_t LatencyMillis(std::chrono::nanoseconds elapsed) {
  int64_t ms = elapsed.count() / 1'000'000;
  return ms < 2 ? 1 : ms;
}

base::Result<base::UniqueFd> Engine::dialAPI(const base::Context& ctx, const std::string& network,
                                             const std::string& address) {
  std::string target = address;
  if (cfg_.Hooks.Resolve && LiteralHost(address)) target = cfg_.Hooks.Resolve(address);
  return DialTCP(ctx, *clock_, network, target, kAPIDialLimit, cfg_.Hooks.Control);
}

void Engine::prepareResolve(const catalog::Catalog* cat, std::string_view moment) {
  if (!cfg_.Hooks.PrepareResolve || cat == nullptr) return;
  auto [report, reported] = cfg_.Hooks.PrepareResolve(catalogHostPorts(*cat));
  if (!reported) return;
  std::map<std::string, std::string> params = {
      {"result", report.Outcome == "failed" ? std::string("timeout") : report.Outcome},
      {"ms", std::to_string(report.Millis)},
      {"addresses", std::to_string(report.Addresses)},
      {"synthesized", std::to_string(report.Synthesized)},
      {"as_written", std::to_string(report.Failed)},
      {"network", report.NetType},
      {"when", std::string(moment)},
  };
  if (!report.Why.empty()) params["why"] = report.Why;
  rec_->Logf("nat64", params);
  log_.Infof("Q4V-174: resolve ({}): outcome={} {}ms addresses={} synthesized={} as_written={} network={} {}", moment,
             report.Outcome, report.Millis, report.Addresses, report.Synthesized, report.Failed, report.NetType,
             report.Why);
}

std::map<std::string, int64_t> Engine::Latency(const base::Context& ctx, const catalog::Catalog& cat) {
  struct Job {
    std::string country;
    std::string target;
  };
  std::vector<Job> jobs;
  for (const catalog::Node& n : cat.nodes) {
    std::string country = upper(n.country_iso);
    if (country.empty() || !n.tls || n.tls->address.empty()) continue;
    std::string target = n.tls->HostPort();
    if (cfg_.Hooks.Resolve) target = cfg_.Hooks.Resolve(target);
    jobs.push_back({std::move(country), std::move(target)});
  }

  base::Context sub = base::Context::with_timeout(ctx, *clock_, kLatencyLimit);
  std::mutex result_mu;
  std::map<std::string, int64_t> result;
  std::atomic<size_t> next{0};
  {
    // The slots: a fixed set of workers, so that no more dials than slots are
    // ever in flight and none starts once the time is up.
    std::vector<std::jthread> workers;
    const size_t n = std::min(kLatencySlots, jobs.size());
    for (size_t w = 0; w < n; ++w) {
      workers.emplace_back([&] {
        for (;;) {
          const size_t i = next.fetch_add(1);
          if (i >= jobs.size() || sub.done()) return;
          const base::MonoTime start = clock_->mono();
          auto fd = DialTCP(sub, *clock_, "tcp", jobs[i].target, std::chrono::nanoseconds::zero(), cfg_.Hooks.Control);
          if (!fd.ok()) continue;
          const int64_t ms = LatencyMillis(clock_->mono() - start);
          fd->reset();
          std::lock_guard lock(result_mu);
          auto [it, inserted] = result.emplace(jobs[i].country, ms);
          if (!inserted && ms < it->second) it->second = ms;
        }
      });
    }
  }
  sub.cancel();
  return result;
}

}  // namespace orv::core
