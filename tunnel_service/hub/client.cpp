#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/dial.h"
#include "base/text.h"
#include "contract/signing.h"
#include "hub/hub.h"
#include "hub/transport.h"

namespace orv::hub {

namespace json = base::json;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

constexpr auto kBootstrapLimit = seconds(10);
constexpr auto kSignedLimit = seconds(20);
constexpr auto kConnectLimit = seconds(10);
constexpr auto kNameDialLimit = seconds(2);
constexpr auto kSkewWindow = seconds(300);

int64_t whole_seconds(nanoseconds d) { return duration_cast<seconds>(d).count(); }

// a - b, saturated: the backend's times may be anything.
int64_t minus(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return a < b ? INT64_MIN : INT64_MAX;
  return out;
}

// The base URL's host part for the log, or the whole text when it does not parse.
std::string host_part(const std::string& base_url) {
  auto u = detail::ParseUrl(base_url);
  return u ? u->authority : base_url;
}

std::string_view source_of(std::string_view path) {
  if (path.substr(0, 4) == "/v1/") path.remove_prefix(4);
  return path;
}

}  // namespace

Client::Client(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.Now == nullptr) cfg_.Now = &base::MachineClock();
  if (!cfg_.Clock) cfg_.Clock = NewClock("", cfg_.Log.With("clock"));
  log_ = cfg_.Log.With("hub");
  if (!cfg_.Dial) {
    cfg_.Dial = [](const base::Context& ctx, const std::string& network, const std::string& address) {
      return base::DialTCP(ctx, network, address, {.limit = kConnectLimit});
    };
  }
  http_ = detail::NewTransport([this](const base::Context& ctx, const std::string& network,
                                      const std::string& address) { return dial(ctx, network, address); },
                               cfg_.ExtraCAPem);
}

Client::~Client() = default;

std::unique_ptr<Client> New(Config cfg) { return std::make_unique<Client>(std::move(cfg)); }

void Client::event(std::string_view kind, std::string_view detail) {
  if (cfg_.OnEvent) cfg_.OnEvent(kind, detail);
}

std::vector<std::string> Client::roots() const {
  std::vector<std::string> out;
  if (cfg_.Endpoints) out = cfg_.Endpoints().base_urls;
  if (!cfg_.APIBase.empty() && std::find(out.begin(), out.end(), cfg_.APIBase) == out.end()) {
    out.push_back(cfg_.APIBase);
  }
  return out;
}

// The name dial gets 2 s only when catalogue addresses can take over.
base::Result<base::UniqueFd> Client::dial(const base::Context& ctx, const std::string& network,
                                          const std::string& address) {
  std::vector<std::string> fallbacks;
  if (cfg_.Endpoints) fallbacks = cfg_.Endpoints().addresses;
  if (fallbacks.empty()) return cfg_.Dial(ctx, network, address);

  auto by_name = [&] {
    auto limited = base::Context::with_timeout(ctx, base::MachineClock(), kNameDialLimit);
    return cfg_.Dial(limited, network, address);
  }();
  if (by_name.ok() || ctx.done()) return by_name;
  for (const auto& addr : fallbacks) {
    if (addr == address) continue;
    auto r = cfg_.Dial(ctx, network, addr);
    if (r.ok()) {
      log_.Warnf("Q4V-174: API by name failed ({}) → connected by catalog address {}", by_name.error(), addr);
      return r;
    }
    log_.Warnf("API fallback address {} failed too: {}", addr, r.error());
  }
  return by_name.error();
}

base::Result<Answer> Client::send(const base::Context& ctx, std::string_view method, std::string_view path,
                                  const HeaderList& headers, nanoseconds limit, const std::optional<std::string>& body,
                                  const AttemptHeaders& per_attempt) {
  std::optional<base::Error> last;
  for (const std::string& root : roots()) {
    auto attempt = base::Context::with_timeout(ctx, base::MachineClock(), limit);
    std::string_view trimmed = root;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    detail::Request req;
    req.method = std::string(method);
    req.url = std::string(trimmed) + std::string(path);
    auto parsed = detail::ParseUrl(req.url);
    if (!parsed) {
      last = parsed.error();
      continue;
    }
    req.parsed = std::move(*parsed);
    req.body = body;
    if (body) req.headers.emplace_back("Content-Type", "application/json");
    req.headers.insert(req.headers.end(), headers.begin(), headers.end());
    if (per_attempt) {
      auto more = per_attempt();
      if (!more) return more.error();
      req.headers.insert(req.headers.end(), more->begin(), more->end());
    }

    auto started = base::MachineClock().mono();
    auto r = http_->RoundTrip(attempt, req);
    auto ms = duration_cast<milliseconds>(base::MachineClock().mono() - started).count();
    if (!r) {
      last = r.error();
      log_.Warnf("{} {} via {} failed after {}ms: {}", method, path, host_part(root), ms, r.error());
      continue;
    }
    if (r->body_error) {
      last = *r->body_error;
      continue;
    }
    cfg_.Clock->Measure(r->headers.get("Date"), now());
    log_.Debugf("{} {} → {} ({} bytes, {}ms)", method, path, r->status, r->body.size(), ms);
    return Answer{r->status, std::move(r->body), std::move(r->headers)};
  }
  if (auto e = ctx.err()) return *e;
  return NewTransportError(last ? *last : base::Error("no API base URL"));
}

base::Result<Answer> Client::signedOnce(const base::Context& ctx, std::string_view path, const std::string& body,
                                        const std::function<base::Result<uint64_t>()>& next_counter,
                                        const base::crypto::Secret& key, const std::string& device) {
  if (key.size() != base::crypto::kEd25519Private) return base::Error("hub: signing key is not 64 bytes");
  auto sign = [&]() -> base::Result<HeaderList> {
    auto counter = next_counter();
    if (!counter) return counter.error();
    int64_t ts = base::unixSeconds(cfg_.Clock->Now(now()));
    std::string nonce = json::b64encode(base::crypto::random_bytes(16));
    std::string sig = contract::SignRequest(key, "POST", path, ts, *counter, body, nonce);
    return HeaderList{
        {"X-Auth-Device", device}, {"X-Auth-Ts", std::to_string(ts)},
        {"X-Auth-Nonce", nonce},   {"X-Auth-Counter", std::to_string(*counter)},
        {"X-Auth-Sig", sig},
    };
  };
  return send(ctx, "POST", path, {}, kSignedLimit, body, sign);
}

bool Client::adoptServerClock(const Headers& headers, std::string_view source) {
  auto [skew, changed] = cfg_.Clock->Adopt(headers.get("Date"), now());
  if (!changed) return false;
  int64_t s = whole_seconds(skew);
  log_.Warnf("Q4V-174: 401 with the server clock {}s away from ours → signing with the correction and retrying once",
             s);
  event("clock-skew", fmt::format("skew={} source={}", s, source));
  return true;
}

// The skew that matters is the error of the time actually signed: the
// measured offset less the correction already applied.
base::Error Client::classify401(const APIError& err) {
  if (err.Status != 401) return err.error();
  base::WallTime local = now();
  nanoseconds applied = cfg_.Clock->Now(local) - local;
  nanoseconds residual(minus(cfg_.Clock->Measured().count(), applied.count()));
  if (isTimestampRejection(err.Detail) || residual > kSkewWindow || residual < -kSkewWindow) {
    log_.Errorf("Q4V-174: 401 persists, device clock is {}s off the server (window ±{}s) → C_CLOCK_SKEW",
                whole_seconds(residual), kSkewWindow.count());
    return NewClockSkewError(residual);
  }
  log_.Errorf("Q4V-174: signature refused: {} {}", err.Code, err.Detail);
  return err.error();
}

base::Result<std::string> Client::signed_(const base::Context& ctx, std::string_view path, const std::string& body) {
  std::optional<std::string> out;
  base::Status st = cfg_.Identity->WithSigningLock([&]() -> base::Status {
    auto id = cfg_.Identity->Peek();
    if (!id) return id.error();
    if (!id->Registered()) return ErrNotRegistered();
    base::crypto::Secret key = id->APIKey();
    bool resynced = false;
    bool adopted = false;
    // Each attempt takes the next counter, persisted before it is sent.
    auto next_counter = [&] { return cfg_.Identity->NextCounter(); };
    for (;;) {
      auto ans = signedOnce(ctx, path, body, next_counter, key, id->device_id);
      if (!ans) return ans.error();
      if (ans->status >= 200 && ans->status <= 299) {
        out = std::move(ans->body);
        return {};
      }
      APIError err = apiError(ans->status, ans->body, ans->headers);
      if (err.Status != 401) return err.error();
      if (err.Code == "A_AUTH_COUNTER_REGRESSION" && !resynced) {
        resynced = true;
        auto last = serverLastCounter(err.Detail);
        if (!last) {
          log_.Errorf("Q4V-174: counter regression without a parsable server value ({}) → giving up",
                      base::quote(err.Detail));
          return err.error();
        }
        auto rs = cfg_.Identity->ResyncCounter(*last);
        if (!rs) return rs.error();
        event("counter-resync", fmt::format("was={} server_last={} now={}", rs->before, *last, rs->after + 1));
        continue;
      }
      if (adopted || !adoptServerClock(ans->headers, source_of(path))) return classify401(err);
      adopted = true;
    }
  });
  if (!st.ok()) return st.error();
  return std::move(*out);
}

base::Result<Bootstrapped> Client::Bootstrap(const base::Context& ctx, const std::string& etag) {
  HeaderList headers;
  if (!etag.empty()) headers.emplace_back("If-None-Match", etag);
  auto ans = send(ctx, "GET", "/v1/bootstrap", headers, kBootstrapLimit, std::nullopt);
  if (!ans) return ans.error();
  if (ans->status == 304) {
    log_.Debugf("bootstrap → 304 (etag {})", etag);
    return Bootstrapped{"", etag, true};
  }
  if (ans->status != 200) return apiError(ans->status, ans->body, ans->headers).error();
  std::string answer_etag = ans->headers.get("ETag");
  log_.Infof("bootstrap → 200, {} bytes, etag {}", ans->body.size(), answer_etag);
  return Bootstrapped{std::move(ans->body), std::move(answer_etag), false};
}

base::Status Client::Register(const base::Context& ctx) {
  if (cfg_.TenantKey.size() != base::crypto::kEd25519Private) {
    log_.Errorf("Q4V-174: register impossible — this build carries no tenant key");
    return ErrNoTenantKey();
  }
  auto id = cfg_.Identity->Get();
  if (!id) return id.error();

  json::Ordered device = json::Ordered::object();
  device["device_check"] = nullptr;
  device["api_public_key"] = id->APIPublicKeyBase64();
  device["platform"] = cfg_.Platform;
  device["app_version"] = cfg_.AppVersion;
  device["os_version"] = cfg_.OSVersion;
  json::Ordered doc = json::Ordered::object();
  doc["account_code"] = id->account_code.empty() ? json::Ordered(nullptr) : json::Ordered(id->account_code);
  doc["device"] = std::move(device);
  log_.Infof("register: platform={} app={} os={} account_code={}", cfg_.Platform, cfg_.AppVersion, cfg_.OSVersion,
             id->account_code.empty() ? "none" : "present");
  std::string body = json::dump(doc);

  // Registrations always carry counter 0; the nonce still changes per attempt.
  auto zero = [] { return base::Result<uint64_t>(uint64_t{0}); };
  auto ans = signedOnce(ctx, "/v1/register", body, zero, cfg_.TenantKey, "tenant");
  if (ans && ans->status == 401 && adoptServerClock(ans->headers, "register")) {
    ans = signedOnce(ctx, "/v1/register", body, zero, cfg_.TenantKey, "tenant");
  }
  if (!ans) return ans.error();
  if (ans->status != 200) return classify401(apiError(ans->status, ans->body, ans->headers));
  auto reg = DecodeRegistration(ans->body);
  if (!reg || reg->device_id.empty()) {
    return APIError{200, "A_HTTP_ERROR", "register answer has no device_id", nanoseconds(0)}.error();
  }
  return cfg_.Identity->SetRegistration(reg->device_id, reg->account_code);
}

base::Result<hub::Access> Client::accessOnce(const base::Context& ctx) {
  auto id = cfg_.Identity->Get();
  if (!id) return id.error();
  json::Ordered doc = json::Ordered::object();
  doc["tunnel_public_key"] = id->TunnelPublicKeyBase64();
  auto body = signed_(ctx, "/v1/access", json::dump(doc));
  if (!body) return body.error();
  auto grant = DecodeAccess(*body);
  if (!grant || grant->tunnel_ip.empty()) {
    return APIError{200, "A_HTTP_ERROR", "access answer has no tunnel_ip", nanoseconds(0)}.error();
  }
  int64_t local = base::unixSeconds(now());
  grant->fetched_at = local;
  log_.Infof("access ok: tunnel_ip={} dns={} tariff_class={} ready_deadline=+{}s expires=+{}h tls_token={} stealth={}",
             grant->tunnel_ip, base::list_text(grant->dns), grant->tariff_class, minus(grant->ready_deadline, local),
             minus(grant->expires_at, local) / 3600, grant->tls && !grant->tls->token.empty() ? "present" : "none",
             grant->stealth);
  return grant;
}

base::Result<hub::Access> Client::Access(const base::Context& ctx) {
  auto id = cfg_.Identity->Get();
  if (!id) return id.error();
  if (!id->Registered()) {
    if (auto s = Register(ctx); !s.ok()) return s.error();
  }
  auto first = accessOnce(ctx);
  if (first.ok()) return first;
  const APIError* refused = first.error().as<APIError>();
  if (refused == nullptr) return first;
  if (refused->Status == 404) {
    log_.Warnf("Q4V-174: access → 404 device unknown → registering again with the same key");
    if (auto s = cfg_.Identity->ForgetRegistration(); !s.ok()) return s.error();
    if (auto s = Register(ctx); !s.ok()) return s.error();
    return accessOnce(ctx);
  }
  if (refused->Status == 409) {
    if (auto s = cfg_.Identity->Reset("409 " + refused->Code); !s.ok()) return s.error();
    if (auto s = Register(ctx); !s.ok()) return s.error();
    return accessOnce(ctx);
  }
  return first;
}

void Client::Release(const base::Context& ctx) {
  auto id = cfg_.Identity->Get();
  if (!id || !id->Registered()) return;
  json::Ordered doc = json::Ordered::object();
  doc["tunnel_public_key"] = id->TunnelPublicKeyBase64();
  auto r = signed_(ctx, "/v1/access/release", json::dump(doc));
  if (r.ok()) {
    log_.Infof("access released");
  } else {
    log_.Warnf("access release refused, ignored: {}", r.error());
  }
}

base::Result<int64_t> Client::Telemetry(const base::Context& ctx, const std::string& batch_id,
                                        const std::vector<std::string>& lines) {
  // Lines go out as the exact bytes the buffer holds.
  std::string body = R"({"batch_id":)" + json::dump(json::Ordered(batch_id)) + R"(,"lines":[)";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!nlohmann::json::accept(lines[i])) return base::errorf("hub: telemetry line {} is not JSON", i);
    if (i > 0) body += ',';
    body += lines[i];
  }
  body += "]}";
  auto ans = signed_(ctx, "/v1/telemetry", body);
  if (!ans) return ans.error();
  int64_t accepted = 0;
  if (auto doc = json::parse(*ans)) {
    if (!json::Reader(*doc).field("accepted", accepted).status().ok()) accepted = 0;
  }
  return accepted;
}

}  // namespace orv::hub
