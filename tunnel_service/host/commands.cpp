// The socket's command table.
#include <fmt/format.h>

#include "host/host.h"
#include "wire/wire_names.h"

namespace orv::host {

namespace {

using Ordered = base::json::Ordered;
namespace member = wire::member;
using namespace std::chrono_literals;

constexpr int64_t kTailDefault = wire::kLogTailDefault;
constexpr int64_t kTailMax = wire::kLogTailMax;

// Bounds on what a client may put into telemetry, which is signed and
// uploaded: real clients send short words and one line of text.
constexpr size_t kWordMax = 64;
constexpr size_t kTextMax = 1024;
constexpr size_t kParamsMax = 16;

// Below the app's own 30 s limit on a disconnect, so the answer still arrives.
constexpr std::chrono::seconds kCancelledConnectWait{20};

Answer none() { return std::optional<Ordered>(); }
Answer value(Ordered v) { return std::optional<Ordered>(std::move(v)); }

bool printableWord(std::string_view s) {
  if (s.size() > kWordMax) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// A client's word made fit for the log and telemetry: control characters
// dropped, cut to kWordMax bytes at a character's start.
std::string cleanWord(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
  }
  if (out.size() > kWordMax) {
    size_t cut = kWordMax;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

Ordered killSwitchJson(const KillSwitchStatus& s) {
  Ordered o;
  o[std::string(member::kBlocking)] = s.blocking;
  o[std::string(member::kHolding)] = s.holding;
  o[std::string(member::kTunnel)] = s.tunnel;
  return o;
}

Ordered connectFailure(const core::Failure& f) {
  Ordered o;
  o[std::string(member::kOk)] = false;
  o[std::string(member::kFailure)] = core::to_json(f);
  return o;
}

}  // namespace

bool quickCommand(std::string_view cmd) {
  // The rest wait on the backend, the disk or another command ("disconnect"
  // for the connect it cancels, "killSwitch" for one applied before it), or
  // send large answers. A quick worker that could wait on another command
  // would let one user's commands hold everyone's "state".
  return cmd != wire::cmd::kConnect && cmd != wire::cmd::kCatalog && cmd != wire::cmd::kFlush &&
         cmd != wire::cmd::kLogTail && cmd != wire::cmd::kRelease && cmd != wire::cmd::kDisconnect &&
         cmd != wire::cmd::kKillSwitch;
}

size_t answerSize(std::string_view cmd, const base::json::Value& args) {
  if (cmd != wire::cmd::kLogTail) return kSmallAnswer;
  int64_t max = 0;
  (void)base::json::Reader(args).field(member::kMax, max).status();
  if (max < 1 || max > kTailMax) max = kTailDefault;
  // Room for the escapes of line feeds and broken characters.
  const auto bytes = static_cast<size_t>(max);
  return bytes + bytes / 4 + kSmallAnswer;
}

void Host::warnUnknown(std::string_view cmd) {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    const base::MonoTime now = clock_.mono();
    if (now - unknown_window_ >= kUnknownWindow) {
      unknown_window_ = now;
      dropped = std::exchange(unknown_dropped_, 0);
      unknown_logged_ = 0;
    }
    if (unknown_logged_ >= kUnknownPerWindow) {
      ++unknown_dropped_;
      return;
    }
    ++unknown_logged_;
  }
  if (dropped > 0) log_.warnf("Q4V-188: {} more unknown calls were not logged", dropped);
  // A long name is cut for the log; its length tells how long it was.
  if (cmd.size() <= kWordMax) {
    log_.warnf("Q4V-188: unknown call {}", outsideText(cmd));
  } else {
    log_.warnf("Q4V-188: unknown call {}… ({} bytes)", outsideText(cmd.substr(0, kWordMax)), cmd.size());
  }
}

Answer Host::handle(const std::string& cmd, const base::json::Value& args) {
  if (stopping()) return base::Error(std::string(kStopping));
  EngineApi& engine = *parts_.engine;
  if (cmd == wire::cmd::kState) return value(state());

  if (cmd == wire::cmd::kConnect) {
    core::Request req;
    if (!core::read(args, req).ok()) {
      return value(connectFailure({std::string(wire::outcome::kConfigInvalid), std::string(wire::stage::kStart), "",
                                   "request is not JSON", ""}));
    }
    if (req.started_by.empty()) req.started_by = "app";
    // It reaches the log and the signed telemetry.
    if (!printableWord(req.started_by)) {
      return value(connectFailure({std::string(wire::outcome::kConfigInvalid), std::string(wire::stage::kStart), "",
                                   "started_by must be a short printable word", ""}));
    }
    base::Status s = connect(std::move(req));
    if (s.ok()) {
      Ordered o;
      o[std::string(member::kOk)] = true;
      return value(o);
    }
    if (const auto* f = s.error().as<core::Failure>()) return value(connectFailure(*f));
    return value(connectFailure(
        {std::string(wire::outcome::kUnknown), std::string(wire::stage::kStart), "", s.error().text(), ""}));
  }

  if (cmd == wire::cmd::kDisconnect) {
    std::string reason;
    if (base::Status s = base::json::Reader(args).field(member::kReason, reason).status(); !s.ok()) return s.error();
    // The reason reaches the log and telemetry as a short printable word;
    // the disconnect itself happens whatever the client wrote.
    reason = cleanWord(reason);
    if (reason.empty()) reason = "user";
    // The answer waits for a cancelled connect to return: a connect sent
    // right after it (a server switch) would otherwise be refused as busy.
    const uint64_t running = runningConnect();
    disconnect(reason);
    (void)awaitConnectEnd(running, kCancelledConnectWait);
    return none();
  }

  if (cmd == wire::cmd::kCatalog) {
    int64_t refresh = 0;
    if (base::Status s = base::json::Reader(args).field(member::kRefresh, refresh).status(); !s.ok()) return s.error();
    const int64_t r = refresh & ~int64_t{4};
    if (r > 0) {
      const bool forced = r > 1;
      auto got = catalog_refresh_[forced].run([&] {
        auto ctx = base::Context::withTimeout(life_, clock_, 20s);
        return engine.refreshCatalog(ctx, forced);
      });
      if (!got.ok()) {
        Ordered o;
        o[std::string(member::kError)] = got.error().text();
        return value(o);
      }
    }
    EngineApi::CatalogPtr cat = engine.catalog();
    Ordered o;
    if (!cat) {
      o[std::string(member::kError)] = "no catalog";
      return value(o);
    }
    o[std::string(member::kVersion)] = cat->version;
    o[std::string(member::kCountries)] = Ordered::array();
    for (const auto& c : cat->countries()) o[std::string(member::kCountries)].push_back(catalog::to_json(c));
    o[std::string(member::kChains)] = Ordered::array();
    for (const auto& c : cat->chains()) o[std::string(member::kChains)].push_back(catalog::to_json(c));
    if (refresh & 4) {
      Ordered lat = Ordered::object();
      for (const auto& [iso, ms] : engine.latency(life_, *cat)) lat[iso] = ms;
      o[std::string(member::kLatencyMs)] = std::move(lat);
    }
    return value(o);
  }

  if (cmd == wire::cmd::kTraffic) {
    auto t = engine.traffic();
    if (!t) return none();
    return value(core::to_json(*t));
  }

  if (cmd == wire::cmd::kFlush) {
    auto ctx = base::Context::withTimeout(life_, clock_, 30s);
    telemetry::FlushResult r = engine.flushTelemetry(ctx);
    return value(Ordered(r.error ? int64_t{-1} : int64_t{r.uploaded}));
  }

  if (cmd == wire::cmd::kLogTail) {
    int64_t max = 0;
    if (base::Status s = base::json::Reader(args).field(member::kMax, max).status(); !s.ok()) return s.error();
    if (max < 1 || max > kTailMax) max = kTailDefault;
    return value(Ordered(parts_.log ? parts_.log->tail(max) : std::string()));
  }

  if (cmd == wire::cmd::kRelease) {
    auto ctx = base::Context::withTimeout(life_, clock_, 10s);
    engine.release(ctx);
    return none();
  }

  if (cmd == wire::cmd::kKillSwitchStatus) return value(killSwitchJson(parts_.net->killSwitchStatus()));

  if (cmd == wire::cmd::kKillSwitch) {
    bool on = false;
    if (base::Status s = base::json::Reader(args).field(member::kOn, on).status(); !s.ok()) return s.error();
    if (base::Status s = setKillSwitch(on); !s.ok()) return s.error();
    return value(killSwitchJson(parts_.net->killSwitchStatus()));
  }

  if (cmd == "note") {
    std::string name;
    base::json::Value raw;
    base::json::Reader reader(args);
    if (base::Status s = reader.field("name", name).field("params", raw).status(); !s.ok()) return s.error();
    std::map<std::string, std::string> params;
    if (!raw.is_null()) {
      if (!raw.is_object()) return base::Error("json: cannot read " + std::string(raw.type_name()) + " into params");
      for (const auto& [k, v] : raw.items()) {
        if (!v.is_string()) return base::Error("json: cannot read " + std::string(v.type_name()) + " into a param");
        params[k] = v.get<std::string>();
      }
    }
    if (!printableWord(name) || params.size() > kParamsMax) return base::Error("note: too large");
    for (const auto& [k, v] : params) {
      if (!printableWord(k) || v.size() > kTextMax) return base::Error("note: too large");
    }
    engine.note(name, params);
    return none();
  }

  if (cmd == "holderState") {
    auto s = engine.holderState();
    if (!s) return none();
    return value(core::to_json(*s));
  }

  if (cmd == "lastRequest") {
    auto r = engine.lastRequest();
    if (!r) return none();
    return value(core::to_json(*r));
  }

  if (cmd == "appAttempt") {
    std::string outcome, stage, code, text;
    bool kill_switch = false;
    base::json::Reader reader(args);
    reader.field("outcome", outcome).field("stage", stage).field("code", code).field("text", text);
    if (base::Status s = reader.field("kill_switch", kill_switch).status(); !s.ok()) return s.error();
    if (!printableWord(outcome) || !printableWord(stage) || !printableWord(code) || text.size() > kTextMax) {
      return base::Error("appAttempt: too large");
    }
    engine.appAttempt(outcome, stage, code, text, kill_switch);
    return none();
  }

  if (cmd == "version") {
    Ordered o;
    o["engine"] = "1";
    o["app_version"] = parts_.build.version;
    o["build"] = parts_.build.build;
    o["wireguard"] = parts_.build.wireguard;
    o["kit"] = parts_.build.kit;
    o["network"] = parts_.build.network_id;
    return value(o);
  }

  warnUnknown(cmd);
  return base::Error("unknown call: " + cmd);
}

}  // namespace orv::host
