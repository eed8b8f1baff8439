/*
 * Makes the engine's direct TCP dials and measures how quickly each country's nodes answer. The
 * host's hooks shape both: prepareResolve() hands it the catalogue's addresses in advance and
 * records the outcome, and the resolve hook may then replace a target just before it is dialled.
 * API dials have their own time limit, while the latency dials share one limit and a small pool of
 * threads.
 */
#include "core/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/dial.h"
#include "base/thread.h"
#include "core/engine.h"

namespace orv::core {

namespace {

// Changes ASCII letters and leaves other bytes alone, so the result does not depend on the locale.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// inet_pton() parses numeric forms and does no lookup, so a name gives false without network
// traffic. Text without a port fails at the split, even if it is an address. The IPv6 buffer is
// large enough for either family.
bool literalHost(const std::string& host_port) {
  auto hp = base::splitHostPort(host_port);
  if (!hp) return false;
  in6_addr buf{};
  return ::inet_pton(AF_INET, hp->host.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, hp->host.c_str(), &buf) == 1;
}

std::vector<std::string> catalogHostPorts(const catalog::Catalog& cat) {
  std::vector<std::string> out = cat.api.addresses;
  for (const catalog::Node& n : cat.nodes) {
    for (const catalog::EntryPoint& p : n.entry_points) out.push_back(p.hostPort());
    if (n.tls) out.push_back(n.tls->hostPort());
  }
  return out;
}

int64_t latencyMillis(std::chrono::nanoseconds elapsed) {
  int64_t ms = elapsed.count() / 1'000'000;
  // Division drops the fraction: 400 µs gives 0 and is raised to 1, and 1.9 ms gives 1.
  return ms < 2 ? 1 : ms;
}

base::Result<base::UniqueFd> Engine::dialAPI(const base::Context& ctx, const std::string& network,
                                             const std::string& address) {
  std::string target = address;
  // Host names skip the hook and go to the dialer as written.
  if (cfg_.hooks.resolve && literalHost(address)) target = cfg_.hooks.resolve(address);
  return base::dialTcp(ctx, network, target, {.limit = kAPIDialLimit, .control = cfg_.hooks.control, .clock = clock_});
}

void Engine::prepareResolve(const catalog::Catalog* cat, std::string_view moment) {
  if (!cfg_.hooks.prepare_resolve || cat == nullptr) return;
  auto [report, reported] = cfg_.hooks.prepare_resolve(catalogHostPorts(*cat));
  if (!reported) return;
  std::map<std::string, std::string> params = {
      {"result", report.outcome == "failed" ? std::string("timeout") : report.outcome},
      {"ms", std::to_string(report.millis)},
      {"addresses", std::to_string(report.addresses)},
      {"synthesized", std::to_string(report.synthesized)},
      {"as_written", std::to_string(report.failed)},
      {"network", report.net_type},
      {"when", std::string(moment)},
  };
  if (!report.why.empty()) params["why"] = report.why;
  rec_->logf("nat64", params);
  log_.infof("Q4V-174: resolve ({}): outcome={} {}ms addresses={} synthesized={} as_written={} network={} {}", moment,
             report.outcome, report.millis, report.addresses, report.synthesized, report.failed, report.net_type,
             report.why);
}

// The map holds the quickest connect per upper-case country code. A country whose dials all fail
// or run out of time is missing from it.
std::map<std::string, int64_t> Engine::latency(const base::Context& ctx, const catalog::Catalog& cat) {
  struct Job {
    std::string country;
    std::string target;
  };
  std::vector<Job> jobs;
  for (const catalog::Node& n : cat.nodes) {
    std::string country = upper(n.country_iso);
    if (country.empty() || !n.tls || n.tls->address.empty()) continue;
    std::string target = n.tls->hostPort();
    // Done for every target before the time limit starts, so slow resolving does not eat into the
    // measuring time.
    if (cfg_.hooks.resolve) target = cfg_.hooks.resolve(target);
    jobs.push_back({std::move(country), std::move(target)});
  }

  // Ends at the limit or with the caller's context, whichever comes first; the dials below carry
  // no limit of their own.
  base::Context sub = base::Context::withTimeout(ctx, *clock_, kLatencyLimit);
  std::mutex result_mu;
  std::map<std::string, int64_t> result;
  std::atomic<size_t> next{0};
  {
    // The slots: a fixed set of workers, so that no more dials than slots are
    // ever in flight and none starts once the time is up.
    std::vector<std::jthread> workers;
    // 42 jobs get 16 workers, 3 jobs get 3, and an empty list starts no thread.
    const size_t n = std::min(kLatencySlots, jobs.size());
    for (size_t w = 0; w < n; ++w) {
      // Fewer slots when no more threads can be had; none: no figures.
      auto worker = base::startThread("latency dial", [&] {
        for (;;) {
          // The shared counter hands each job to one worker, with no lock and no queue.
          const size_t i = next.fetch_add(1);
          if (i >= jobs.size() || sub.done()) return;
          const base::MonoTime start = clock_->mono();
          auto fd = base::dialTcp(sub, "tcp", jobs[i].target, {.control = cfg_.hooks.control});
          if (!fd.ok()) continue;
          const int64_t ms = latencyMillis(clock_->mono() - start);
          fd->reset();
          std::lock_guard lock(result_mu);
          auto [it, inserted] = result.emplace(jobs[i].country, ms);
          // Nodes of one country share an entry: 40 ms followed by 25 ms leaves 25, in either
          // order.
          if (!inserted && ms < it->second) it->second = ms;
        }
      });
      if (!worker.ok()) break;
      workers.push_back(std::move(*worker));
    }
  }
  sub.cancel();
  // Needs no lock: the workers were joined when their vector went out of scope above.
  return result;
}

}  // namespace orv::core
