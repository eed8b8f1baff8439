#include "core/records.h"

#include <fmt/format.h>

#include <utility>

namespace orv::core {

using base::json::Ordered;
using base::json::put_omitempty;
using base::json::Reader;
using base::json::Value;

std::string Failure::text() const { return fmt::format("{} at {}: {}", Outcome, Stage, Text); }

base::Error Failure::error() const { return base::Error::typed(text(), *this); }

std::string_view State::Phase2Stage() const {
  if (Phase == phase::kAccess) return "access";
  if (Phase == phase::kCatalog) return "catalog";
  if (Phase == phase::kStarting) return "start";
  return "handshake";
}

Ordered to_json(const Failure& f) {
  Ordered o = Ordered::object();
  o["outcome"] = f.Outcome;
  o["stage"] = f.Stage;
  put_omitempty(o, "code", f.Code);
  put_omitempty(o, "text", f.Text);
  put_omitempty(o, "attempt_id", f.AttemptID);
  return o;
}

Ordered to_json(const State& s) {
  Ordered o = Ordered::object();
  o["phase"] = s.Phase;
  put_omitempty(o, "country", s.Country);
  put_omitempty(o, "node_id", s.NodeID);
  put_omitempty(o, "city", s.City);
  put_omitempty(o, "via", s.Via);
  put_omitempty(o, "path", s.Path);
  put_omitempty(o, "port", s.Port);
  put_omitempty(o, "attempt_id", s.AttemptID);
  put_omitempty(o, "connected_at", s.ConnectedAt);
  put_omitempty(o, "tariff_class", s.TariffClass);
  if (s.Failure) o["failure"] = to_json(*s.Failure);
  o["updated_at"] = s.UpdatedAt;
  return o;
}

Ordered to_json(const Request& r) {
  Ordered o = Ordered::object();
  o["country"] = r.Country;
  put_omitempty(o, "entry_country", r.EntryCountry);
  o["kill_switch"] = r.KillSwitch;
  put_omitempty(o, "include_all_networks", r.IncludeAllNetworks);
  o["started_by"] = r.StartedBy;
  put_omitempty(o, "only_tls", r.OnlyTLS);
  return o;
}

Ordered to_json(const Traffic& t) {
  Ordered o = Ordered::object();
  o["rx_bytes"] = t.RxBytes;
  o["tx_bytes"] = t.TxBytes;
  o["session_id"] = t.SessionID;
  o["at"] = t.At;
  return o;
}

Ordered to_json(const Marker& m) {
  Ordered o = Ordered::object();
  o["session_id"] = m.SessionID;
  o["started_at"] = m.StartedAt;
  o["last_seen_at"] = m.LastSeenAt;
  o["uptime_sec"] = m.UptimeSec;
  put_omitempty(o, "include_all_networks", m.IncludeAllNetworks);
  if (m.Attempt) o["attempt"] = telemetry::to_json(*m.Attempt);
  return o;
}

base::Status read(const Value& v, Failure& out) {
  return Reader(v)
      .field("outcome", out.Outcome)
      .field("stage", out.Stage)
      .field("code", out.Code)
      .field("text", out.Text)
      .field("attempt_id", out.AttemptID)
      .status();
}

base::Status read(const Value& v, std::optional<Failure>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  Failure f;
  if (base::Status s = read(v, f); !s.ok()) return s;
  out = std::move(f);
  return {};
}

base::Status read(const Value& v, State& out) {
  return Reader(v)
      .field("phase", out.Phase)
      .field("country", out.Country)
      .field("node_id", out.NodeID)
      .field("city", out.City)
      .field("via", out.Via)
      .field("path", out.Path)
      .field("port", out.Port)
      .field("attempt_id", out.AttemptID)
      .field("connected_at", out.ConnectedAt)
      .field("tariff_class", out.TariffClass)
      .field("failure", out.Failure)
      .field("updated_at", out.UpdatedAt)
      .status();
}

base::Status read(const Value& v, Request& out) {
  return Reader(v)
      .field("country", out.Country)
      .field("entry_country", out.EntryCountry)
      .field("kill_switch", out.KillSwitch)
      .field("include_all_networks", out.IncludeAllNetworks)
      .field("started_by", out.StartedBy)
      .field("only_tls", out.OnlyTLS)
      .status();
}

base::Status read(const Value& v, Traffic& out) {
  return Reader(v)
      .field("rx_bytes", out.RxBytes)
      .field("tx_bytes", out.TxBytes)
      .field("session_id", out.SessionID)
      .field("at", out.At)
      .status();
}

base::Status read(const Value& v, Marker& out) {
  base::Status s = Reader(v)
                       .field("session_id", out.SessionID)
                       .field("started_at", out.StartedAt)
                       .field("last_seen_at", out.LastSeenAt)
                       .field("uptime_sec", out.UptimeSec)
                       .field("include_all_networks", out.IncludeAllNetworks)
                       .status();
  if (!s.ok()) return s;
  const Value* a = base::json::member(v, "attempt");
  if (a == nullptr || a->is_null()) {
    out.Attempt.reset();
    return {};
  }
  telemetry::Attempt line;
  if (base::Status as = telemetry::read(*a, line); !as.ok()) return base::wrap(as.error(), "field attempt");
  out.Attempt = std::move(line);
  return {};
}

namespace mutate {

namespace {
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}
}  // namespace

Mutator ConnectStarted(std::string country, std::string attempt_id) {
  return [country = std::move(country), attempt_id = std::move(attempt_id)](State& s) {
    s = State{};
    s.Phase = phase::kCatalog;
    s.Country = country;
    s.AttemptID = attempt_id;
  };
}

Mutator CatalogReady() {
  return [](State& s) { s.Phase = phase::kAccess; };
}

Mutator GrantReady(int64_t tariff_class) {
  return [tariff_class](State& s) { s.TariffClass = tariff_class; };
}

Mutator Knocking(std::string node_id, std::string city, std::string via) {
  return [node_id = std::move(node_id), city = std::move(city), via = std::move(via)](State& s) {
    s.Phase = phase::kKnocking;
    s.NodeID = node_id;
    s.City = city;
    s.Via = via;
  };
}

Mutator Starting(std::string path, int port) {
  return [path = std::move(path), port](State& s) {
    s.Phase = phase::kStarting;
    s.Path = path;
    s.Port = port;
  };
}

Mutator Verifying(std::string node_country, std::string node_id, std::string city, std::string path, int port) {
  return [country = upper(std::move(node_country)), node_id = std::move(node_id), city = std::move(city),
          path = std::move(path), port](State& s) {
    s.Phase = phase::kVerifying;
    s.Country = country;
    s.NodeID = node_id;
    s.City = city;
    s.Path = path;
    s.Port = port;
  };
}

Mutator Adopted(std::string node_id, std::string city, std::string via, std::string path, int port) {
  return [node_id = std::move(node_id), city = std::move(city), via = std::move(via), path = std::move(path),
          port](State& s) {
    s.NodeID = node_id;
    s.City = city;
    s.Via = via;
    s.Path = path;
    s.Port = port;
  };
}

Mutator Connected(int64_t connected_at) {
  return [connected_at](State& s) {
    s.Phase = phase::kConnected;
    s.ConnectedAt = connected_at;
    s.Failure.reset();
  };
}

Mutator Recovering() {
  return [](State& s) { s.Phase = phase::kRecovering; };
}

Mutator Recovered(std::optional<int64_t> connected_at) {
  return [connected_at](State& s) {
    s.Phase = phase::kConnected;
    if (connected_at) s.ConnectedAt = *connected_at;
  };
}

Mutator Failed(core::Failure failure) {
  return [failure = std::move(failure)](State& s) {
    s.Phase = phase::kFailed;
    s.Failure = failure;
    s.ConnectedAt = 0;
  };
}

Mutator Stopped() {
  return [](State& s) {
    int64_t tariff = s.TariffClass;
    s = State{};
    s.Phase = phase::kIdle;
    s.TariffClass = tariff;
  };
}

}  // namespace mutate

}  // namespace orv::core
