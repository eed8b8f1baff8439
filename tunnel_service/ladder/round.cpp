/*
 * Looks for one working way into a node. Runner::run knocks on the UDP entry points in order and
 * stops at the first answer; if none comes and TLS is possible, tlsStep opens a bridge and knocks
 * through it. Both fill the same Outcome, which is moved out on return, so a Runner serves a
 * single run. The path memory is read once at the start, and later changes to it affect the next
 * round.
 */
#include "ladder/round.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/text.h"
#include "base/thread.h"

namespace orv::ladder {
namespace {

// Rounds down and turns a negative duration into 0: 1.9 ms gives 1, -5 ms gives 0.
int64_t millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(d, std::chrono::nanoseconds::zero())).count();
}

std::string trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // Text of blanks alone must return here, since substr would throw on a start of npos.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

std::string joinedOrDash(const std::vector<std::string>& items) {
  return items.empty() ? std::string("-") : fmt::format("{}", fmt::join(items, ","));
}

// Keeps references to the context and the round, so both must outlive it; the free run() below
// uses it as a temporary within one call.
class Runner {
 public:
  Runner(const base::Context& ctx, const Round& r)
      : ctx_(ctx), r_(r), clock_(r.clock != nullptr ? *r.clock : base::machineClock()) {}

  Outcome run() {
    const std::string& id = r_.node.id;
    std::vector<catalog::EntryPoint> candidates = r_.node.wgEntries();
    Remembered mem = r_.memory != nullptr ? r_.memory->get(r_.network_key) : Remembered{};
    const bool tls_possible = r_.node.tls.has_value() && !r_.token.empty();

    if (mem.port != 0) {
      // Stable, so the other points keep their order: ports 443, 51820, 7 with 7 remembered become
      // 7, 443, 51820. A remembered port the node does not have changes nothing.
      std::stable_partition(candidates.begin(), candidates.end(),
                            [&](const catalog::EntryPoint& e) { return e.port == mem.port; });
    }
    // TLS worked last here: one UDP knock to see whether that changed, then
    // straight to the bridge.
    const bool tls_remembered = mem.tls && tls_possible && !candidates.empty() && !r_.only_tls;
    // The list is known not to be empty here; resize would otherwise add a blank entry point. The
    // one kept is the remembered port if the node has it, as it was moved to the front.
    if (tls_remembered) candidates.resize(1);

    std::vector<int64_t> ports;
    if (!r_.only_tls) {
      for (const auto& e : candidates) ports.push_back(e.port);
    }
    r_.log.infof("round on {}: udp={} tls={} remembered_port={} tls_worked_last={} only_tls={}", id,
                 base::listText(ports), tls_possible, mem.port, mem.tls, r_.only_tls);

    if (!r_.only_tls) {
      for (const catalog::EntryPoint& e : candidates) {
        // A cancelled round ends with ok false and no start_error, and leaves the memory alone.
        if (ctx_.done()) return std::move(out_);
        KnockResult k = r_.prober->knock(ctx_, endpointOf(e.hostPort()));
        // No miss is recorded and the memory stays, because a knock that never started says
        // nothing about the port.
        if (k.failed) {
          r_.log.errorf("knock {}:{} [wg] could not start: {}", id, e.port, *k.failed);
          out_.trace.push_back(step(e.port, kPathWG, "", kResultError));
          out_.start_error = std::move(k.failed);
          return std::move(out_);
        }
        if (!k.answered) {
          r_.log.infof("knock {}:{} [wg] → silence", id, e.port);
          out_.misses.push_back(std::to_string(e.port));
          out_.trace.push_back(step(e.port, kPathWG, "", kResultTimeout));
          continue;
        }
        int64_t ms = millis(k.took);
        r_.log.infof("knock {}:{} [wg] → answered in {}ms", id, e.port, ms);
        out_.hits.push_back(fmt::format("{}:{}", e.port, ms));
        out_.trace.push_back(step(e.port, kPathWG, "", kResultOK));
        // This also clears the TLS flag, so the next round on this network tries the UDP points in
        // full again.
        if (r_.memory != nullptr) r_.memory->rememberUdp(r_.network_key, e.port);
        out_.ok = true;
        out_.endpoint = endpointOf(e.hostPort());
        out_.path = kPathWG;
        out_.port = e.port;
        out_.transport = kTransportUDP;
        out_.reason = kReasonProbePick;
        return std::move(out_);
      }
      // The remembered port no longer answers here; a TLS-remembered round
      // keeps its memory, having knocked only to check.
      if (mem.port != 0 && !tls_remembered && r_.memory != nullptr) r_.memory->forget(r_.network_key);
    }

    if (tls_possible) {
      tlsStep(tls_remembered ? kReasonTLSRemembered : kReasonTLSAfterUDP);
    } else {
      r_.log.infof("round on {}: every UDP point silent, no TLS step (node_tls={} token={})", id,
                   r_.node.tls.has_value(), !r_.token.empty());
    }
    return std::move(out_);
  }

 private:
  std::string endpointOf(const std::string& host_port) const { return r_.resolve ? r_.resolve(host_port) : host_port; }

  Trace step(int64_t port, std::string_view path, std::string_view transport, std::string_view result) const {
    return Trace{r_.node.id, static_cast<int>(port), std::string(path), std::string(transport), std::string(result)};
  }

  void event(std::string_view name, const std::map<std::string, std::string>& params) const {
    if (r_.on_event) r_.on_event(name, params);
  }

  // Makes at most two passes, the second only after a usable refresh. Entry and token are local
  // copies because the refresh replaces them while the round stays const. Each way out adds one
  // trace step; a first pass that is retried adds none.
  void tlsStep(std::string_view reason) {
    const std::string& id = r_.node.id;
    catalog::TLSEntry entry = *r_.node.tls;
    std::string token = r_.token;
    std::string stage, detail;

    for (int pass = 1;; ++pass) {
      // Taken anew in each pass, so the time logged leaves out the refresh and the earlier
      // attempt.
      const base::MonoTime start = clock_.mono();
      BridgeConfig cfg;
      cfg.address = endpointOf(entry.hostPort());
      cfg.pin_sh_a256 = entry.sha256;
      cfg.token = token;
      cfg.timeout = std::chrono::nanoseconds::zero();  // the bridge's own 8 s
      auto opened = r_.prober->openBridge(ctx_, std::move(cfg));
      int64_t ms = millis(clock_.mono() - start);

      if (opened) {
        std::shared_ptr<Link> link = std::move(*opened);
        r_.log.infof("tls path to {} opened in {}ms", id, ms);
        event("wg_tls_open", {{"node", id}, {"ms", std::to_string(ms)}});
        // An open bridge is not yet a working path: the knock goes to its local address to see
        // whether an answer comes back through it.
        KnockResult k = r_.prober->knock(ctx_, link->localAddr());
        if (k.failed) {
          r_.log.errorf("knock {} [tls] could not start: {}", id, *k.failed);
          link->close();
          out_.trace.push_back(step(entry.port, kPathTLS, kTransportTCP, kResultError));
          out_.start_error = std::move(k.failed);
          return;
        }
        if (k.answered) {
          int64_t kms = millis(k.took);
          r_.log.infof("knock {} [tls] → answered in {}ms ({})", id, kms, reason);
          out_.hits.push_back(fmt::format("tls:{}", kms));
          out_.trace.push_back(step(entry.port, kPathTLS, kTransportTCP, kResultOK));
          // Keeps the stored port. If forget ran earlier in this round that port is 0; in a round
          // that began with TLS remembered it is still there for the next single check.
          if (r_.memory != nullptr) r_.memory->rememberTls(r_.network_key);
          out_.ok = true;
          // Must be read before link is moved into the outcome below, which leaves the local
          // pointer null.
          out_.endpoint = link->localAddr();
          out_.path = kPathTLS;
          out_.port = entry.port;
          out_.transport = kTransportTCP;
          out_.reason = reason;
          out_.link = std::move(link);
          return;
        }
        std::string stats;
        // Other kinds of Link have no stats here, and the text then stays empty.
        if (auto* b = dynamic_cast<Bridge*>(link.get())) stats = " (" + b->stats() + ")";
        r_.log.infof("knock {} [tls] → silence through an open bridge{}", id, stats);
        link->close();
        out_.misses.emplace_back("tls");
        out_.trace.push_back(step(entry.port, kPathTLS, kTransportTCP, kResultTimeout));
        return;
      }

      const base::Error& err = opened.error();
      // Handled before the stages because it is a local failure: it records no miss, sends no
      // event and asks for no refresh.
      if (err.as<base::ThreadStartFailed>() != nullptr) {
        r_.log.errorf("Q4V-174: tls path to {} could not start: {}", id, err);
        out_.trace.push_back(step(entry.port, kPathTLS, kTransportTCP, kResultError));
        out_.start_error = err;
        return;
      }
      if (const StageError* se = err.as<StageError>()) {
        stage = se->stage;
        detail = se->detail;
      } else {
        // Cleared so that a stage from the first pass cannot end up in the second pass's error
        // text.
        stage.clear();
        detail = err.text();
      }
      r_.log.warnf("Q4V-174: tls path to {} failed at stage={} after {}ms: {}", id, stage, ms, detail);
      event("wg_tls_fail", {{"node", id}, {"stage", stage}, {"detail", detail}, {"ms", std::to_string(ms)}});

      // Only these two stages lead to a refresh, and the pass check limits it to one, so a second
      // refusal ends the loop.
      if (pass == 1 && r_.refresh && (stage == "pin" || stage == "upgrade") && !ctx_.done()) {
        Refreshed got = r_.refresh(ctx_, stage);
        // A refresh counts only with both an entry and a token; otherwise the step fails with the
        // stage and detail of the pass just made.
        if (!got.ok || !got.tls || got.token.empty()) {
          r_.log.warnf("tls path: nothing changed after the {} refresh → the step failed", stage);
        } else {
          r_.log.infof("tls path: retrying once with refreshed {}", stage == "pin" ? "catalog" : "access");
          entry = *got.tls;
          token = std::move(got.token);
          continue;
        }
      }
      break;
    }

    out_.misses.emplace_back("tls");
    out_.trace.push_back(step(entry.port, kPathTLS, kTransportTCP, kResultError));
    std::string_view part;
    // Only this stage carries its detail into the text, without a repeated prefix: detail "upgrade
    // 403" gives "tls: upgrade 403", while stage "pin" gives just "tls: pin".
    if (stage == "upgrade") {
      part = detail;
      if (part.starts_with("upgrade ")) part.remove_prefix(std::string_view("upgrade ").size());
    }
    out_.error_text = "tls: " + trim(stage + " " + std::string(part));
  }

  const base::Context& ctx_;
  const Round& r_;
  base::Clock& clock_;
  Outcome out_;
};

}  // namespace

// The dash keeps an empty list visible: no hits, with 443 and the bridge silent, gives "hits=-
// miss=443,tls".
std::string Outcome::probeReason() const { return "hits=" + joinedOrDash(hits) + " miss=" + joinedOrDash(misses); }

Outcome run(const base::Context& ctx, const Round& round) { return Runner(ctx, round).run(); }

}  // namespace orv::ladder
