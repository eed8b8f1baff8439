/*
 * Carries out the backend calls of the hub client. A public call builds its body once and goes
 * through signedOnce, or signedRequest for calls made under the device's own key, down to send,
 * which walks the base URLs until one gives a complete answer; bootstrap goes to send directly,
 * unsigned. The transport opens its connections through dial, which can fall back to catalogue
 * addresses. Each complete answer feeds its Date to the shared server clock, and that clock
 * supplies the signing time and helps classify a 401. The identity manager owns keys, registration
 * and counter, and its signing lock covers a whole signed exchange, retries included.
 */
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
// This limit and the bootstrap one apply to each base URL, not to the whole walk: with three URLs
// a signed request may take up to 60 s unless the caller's context ends first.
constexpr auto kSignedLimit = seconds(20);
constexpr auto kConnectLimit = seconds(10);
// Kept far below the per-URL limits, so that a name dial that hangs leaves time in the same
// attempt for the fallback addresses.
constexpr auto kNameDialLimit = seconds(2);
// Compared in nanoseconds and strictly: exactly 300 s is still inside the window.
constexpr auto kSkewWindow = seconds(300);

// Truncates towards zero, so 300.9 s is logged as 300 although it lies outside the window.
int64_t wholeSeconds(nanoseconds d) { return duration_cast<seconds>(d).count(); }

// a - b, saturated: the backend's times may be anything.
int64_t minus(int64_t a, int64_t b) {
  int64_t out = 0;
  // A subtraction overflows only when the signs differ, so comparing the operands tells which end
  // was passed: INT64_MIN minus 1 has a < b and stays at INT64_MIN.
  if (__builtin_sub_overflow(a, b, &out)) return a < b ? INT64_MIN : INT64_MAX;
  return out;
}

// The base URL's host part for the log, or the whole text when it does not parse.
std::string hostPart(const std::string& base_url) {
  auto u = detail::parseUrl(base_url);
  return u ? u->authority : base_url;
}

// "/v1/access/release" becomes "access/release"; a path without the prefix is returned unchanged.
// The result is a view into the argument and must not outlive it.
std::string_view sourceOf(std::string_view path) {
  if (path.substr(0, 4) == "/v1/") path.remove_prefix(4);
  return path;
}

}  // namespace

// Fills in the optional parts of the configuration so that later code can use now, clock and dial
// unchecked. The identity gets no default: every call that reads it needs one set by the caller.
Client::Client(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.now == nullptr) cfg_.now = &base::machineClock();
  if (!cfg_.clock) cfg_.clock = newClock("", cfg_.log.with("clock"));
  log_ = cfg_.log.with("hub");
  if (!cfg_.dial) {
    cfg_.dial = [](const base::Context& ctx, const std::string& network, const std::string& address) {
      return base::dialTcp(ctx, network, address, {.limit = kConnectLimit});
    };
  }
  // The lambda holds this, so the client must not change address while the transport lives; the
  // deleted copy operations see to that.
  http_ = detail::newTransport([this](const base::Context& ctx, const std::string& network,
                                      const std::string& address) { return dial(ctx, network, address); },
                               cfg_.extra_ca_pem);
}

// Defined here because hub.h only forward-declares Transport, and destroying the unique_ptr needs
// the complete type.
Client::~Client() = default;

std::unique_ptr<Client> create(Config cfg) { return std::make_unique<Client>(std::move(cfg)); }

// The hook runs synchronously on the calling thread. Events raised within signedRequest arrive
// while the signing lock is held, so a hook must not start another signed request.
void Client::event(std::string_view kind, std::string_view detail) {
  if (cfg_.on_event) cfg_.on_event(kind, detail);
}

std::vector<std::string> Client::roots() const {
  std::vector<std::string> out;
  // The hook is asked again on each call, so a new catalogue takes effect with the next request.
  // Duplicates inside the catalogue's own list are kept.
  if (cfg_.endpoints) out = cfg_.endpoints().base_urls;
  if (!cfg_.api_base.empty() && std::find(out.begin(), out.end(), cfg_.api_base) == out.end()) {
    out.push_back(cfg_.api_base);
  }
  return out;
}

// The name dial gets 2 s only when catalogue addresses can take over.
base::Result<base::UniqueFd> Client::dial(const base::Context& ctx, const std::string& network,
                                          const std::string& address) {
  std::vector<std::string> fallbacks;
  if (cfg_.endpoints) fallbacks = cfg_.endpoints().addresses;
  // With nothing to fall back to, the name dial keeps all the time the context allows.
  if (fallbacks.empty()) return cfg_.dial(ctx, network, address);

  auto by_name = [&] {
    auto limited = base::Context::withTimeout(ctx, base::machineClock(), kNameDialLimit);
    return cfg_.dial(limited, network, address);
  }();
  // Once the context is done, a fallback could not be used in time, so the name's error is
  // returned as it is.
  if (by_name.ok() || ctx.done()) return by_name;
  for (const auto& addr : fallbacks) {
    if (addr == address) continue;
    // Fallbacks run under the attempt's own context, without the 2 s cut.
    auto r = cfg_.dial(ctx, network, addr);
    if (r.ok()) {
      log_.warnf("Q4V-174: API by name failed ({}) → connected by catalog address {}", by_name.error(), addr);
      return r;
    }
    log_.warnf("API fallback address {} failed too: {}", addr, r.error());
  }
  // The caller gets the error of the name dial; those of the fallback addresses appear only in the
  // log.
  return by_name.error();
}

base::Result<Answer> Client::send(const base::Context& ctx, std::string_view method, std::string_view path,
                                  const HeaderList& headers, nanoseconds limit, const std::optional<std::string>& body,
                                  const AttemptHeaders& per_attempt) {
  std::optional<base::Error> last;
  for (const std::string& root : roots()) {
    // A fresh limit for each URL, so a slow first one does not use up the time of the next.
    auto attempt = base::Context::withTimeout(ctx, base::machineClock(), limit);
    std::string_view trimmed = root;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    detail::Request req;
    req.method = std::string(method);
    req.url = std::string(trimmed) + std::string(path);
    // Parsed before per_attempt runs, so a malformed base URL does not use up a counter.
    auto parsed = detail::parseUrl(req.url);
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
      // A failure to sign would repeat at the next URL, so it ends the walk and is returned as it
      // is, not as a transport error.
      if (!more) return more.error();
      req.headers.insert(req.headers.end(), more->begin(), more->end());
    }

    // Timed on the machine's monotonic clock, so that neither a configured clock nor a change of
    // wall time distorts the figure.
    auto started = base::machineClock().mono();
    auto r = http_->roundTrip(attempt, req);
    auto ms = duration_cast<milliseconds>(base::machineClock().mono() - started).count();
    if (!r) {
      last = r.error();
      log_.warnf("{} {} via {} failed after {}ms: {}", method, path, hostPart(root), ms, r.error());
      continue;
    }
    // The body broke off, so the status is not trusted either and the next URL is tried.
    if (r->body_error) {
      last = *r->body_error;
      continue;
    }
    // Measured on every complete answer, successes included, so that classify401 has a recent
    // offset to work with.
    cfg_.clock->measure(r->headers.get("Date"), now());
    log_.debugf("{} {} → {} ({} bytes, {}ms)", method, path, r->status, r->body.size(), ms);
    // Even a 503 from the first URL is returned; the others stand in only for failures to get an
    // answer.
    return Answer{r->status, std::move(r->body), std::move(r->headers)};
  }
  // Checked first, so that a caller's cancellation or deadline is not reported as an unreachable
  // backend.
  if (auto e = ctx.err()) return *e;
  return newTransportError(last ? *last : base::Error("no API base URL"));
}

base::Result<Answer> Client::signedOnce(const base::Context& ctx, std::string_view path, const std::string& body,
                                        const std::function<base::Result<uint64_t>()>& next_counter,
                                        const base::crypto::Secret& key, const std::string& device) {
  if (key.size() != base::crypto::kEd25519Private) return base::Error("hub: signing key is not 64 bytes");
  // Runs once per base URL from inside send. It captures by reference, which holds because send
  // has finished with it before this function returns.
  auto sign = [&]() -> base::Result<HeaderList> {
    auto counter = next_counter();
    if (!counter) return counter.error();
    // The corrected time, not the device's, so a correction adopted after a 401 takes effect on
    // the next signature.
    int64_t ts = base::unixSeconds(cfg_.clock->now(now()));
    std::string nonce = json::b64encode(base::crypto::randomBytes(16));
    std::string sig = contract::signRequest(key, "POST", path, ts, *counter, body, nonce);
    return HeaderList{
        {"X-Auth-Device", device}, {"X-Auth-Ts", std::to_string(ts)},
        {"X-Auth-Nonce", nonce},   {"X-Auth-Counter", std::to_string(*counter)},
        {"X-Auth-Sig", sig},
    };
  };
  return send(ctx, "POST", path, {}, kSignedLimit, body, sign);
}

bool Client::adoptServerClock(const Headers& headers, std::string_view source) {
  // Callers retry only when the correction changed, since an unchanged one would sign the same
  // time again.
  auto [skew, changed] = cfg_.clock->adopt(headers.get("Date"), now());
  if (!changed) return false;
  int64_t s = wholeSeconds(skew);
  log_.warnf("Q4V-174: 401 with the server clock {}s away from ours → signing with the correction and retrying once",
             s);
  event("clock-skew", fmt::format("skew={} source={}", s, source));
  return true;
}

// The skew that matters is the error of the time actually signed: the
// measured offset less the correction already applied. Until this process
// read a Date nothing was measured, and a correction saved by an earlier run
// says nothing about the time signed now.
base::Error Client::classify401(const APIError& err) {
  // Other statuses pass through untouched, so callers may hand over any refusal.
  if (err.status != 401) return err.error();
  nanoseconds residual{0};
  if (std::optional<nanoseconds> measured = cfg_.clock->measured()) {
    base::WallTime local = now();
    // Example: measured -400 s with -380 s already applied leaves -20 s, so the clock is not to
    // blame. With nothing applied, the same -400 s would be reported as skew.
    nanoseconds applied = cfg_.clock->now(local) - local;
    residual = nanoseconds(minus(measured->count(), applied.count()));
  }
  // The backend's own complaint about time is enough by itself, so the reported skew may be small
  // or 0.
  if (isTimestampRejection(err.detail) || residual > kSkewWindow || residual < -kSkewWindow) {
    log_.errorf("Q4V-174: 401 persists, device clock is {}s off the server (window ±{}s) → C_CLOCK_SKEW",
                wholeSeconds(residual), kSkewWindow.count());
    return newClockSkewError(residual);
  }
  log_.errorf("Q4V-174: signature refused: {} {}", err.code, err.detail);
  return err.error();
}

base::Result<std::string> Client::signedRequest(const base::Context& ctx, std::string_view path,
                                                const std::string& body) {
  // The locked callback can return only a status, so the body leaves through this variable. It is
  // set on the one path that returns success, which makes the dereference at the end valid.
  std::optional<std::string> out;
  base::Status st = cfg_.identity->withSigningLock([&]() -> base::Status {
    auto id = cfg_.identity->peek();
    if (!id) return id.error();
    if (!id->registered()) return errNotRegistered();
    base::crypto::Secret key = id->apiKey();
    bool resynced = false;
    bool adopted = false;
    // Each attempt takes the next counter, persisted before it is sent.
    auto next_counter = [&] { return cfg_.identity->nextCounter(); };
    // At most three rounds: the first, one after a counter resync and one after a clock
    // correction, since each flag permits its retry once. The two may happen in either order.
    for (;;) {
      auto ans = signedOnce(ctx, path, body, next_counter, key, id->device_id);
      if (!ans) return ans.error();
      if (ans->status >= 200 && ans->status <= 299) {
        out = std::move(ans->body);
        return {};
      }
      APIError err = apiError(ans->status, ans->body, ans->headers);
      if (err.status != 401) return err.error();
      // A second counter refusal is not resynced again; it falls through to the clock check and
      // then to classify401.
      if (err.code == "A_AUTH_COUNTER_REGRESSION" && !resynced) {
        resynced = true;
        auto last = serverLastCounter(err.detail);
        if (!last) {
          log_.errorf("Q4V-174: counter regression without a parsable server value ({}) → giving up",
                      base::quote(err.detail));
          return err.error();
        }
        // The counter must move past what the backend has seen before the next round, or that
        // round would be refused in the same way.
        auto rs = cfg_.identity->resyncCounter(*last);
        if (!rs) return rs.error();
        event("counter-resync", fmt::format("was={} server_last={} now={}", rs->before, *last, rs->after + 1));
        continue;
      }
      // The order of the operands matters: once a correction was adopted, adoptServerClock must
      // not run again and shift the clock a second time.
      if (adopted || !adoptServerClock(ans->headers, sourceOf(path))) return classify401(err);
      adopted = true;
    }
  });
  if (!st.ok()) return st.error();
  return std::move(*out);
}

base::Result<Bootstrapped> Client::bootstrap(const base::Context& ctx, const std::string& etag) {
  HeaderList headers;
  if (!etag.empty()) headers.emplace_back("If-None-Match", etag);
  auto ans = send(ctx, "GET", "/v1/bootstrap", headers, kBootstrapLimit, std::nullopt);
  if (!ans) return ans.error();
  // A 304 carries no envelope; the caller's own etag goes back, so it can be stored without a
  // special case.
  if (ans->status == 304) {
    log_.debugf("bootstrap → 304 (etag {})", etag);
    return Bootstrapped{"", etag, true};
  }
  if (ans->status != 200) return apiError(ans->status, ans->body, ans->headers).error();
  std::string answer_etag = ans->headers.get("ETag");
  log_.infof("bootstrap → 200, {} bytes, etag {}", ans->body.size(), answer_etag);
  return Bootstrapped{std::move(ans->body), std::move(answer_etag), false};
}

base::Status Client::registerDevice(const base::Context& ctx) {
  // Checked before the identity is read or anything is sent. signedOnce tests the length too, but
  // its error would not tell the caller that the tenant key is what is lacking.
  if (cfg_.tenant_key.size() != base::crypto::kEd25519Private) {
    log_.errorf("Q4V-174: register impossible — this build carries no tenant key");
    return errNoTenantKey();
  }
  auto id = cfg_.identity->get();
  if (!id) return id.error();

  // The ordered type keeps members in the order they are added here.
  json::Ordered device = json::Ordered::object();
  device["device_check"] = nullptr;
  device["api_public_key"] = id->apiPublicKeyBase64();
  device["platform"] = cfg_.platform;
  device["app_version"] = cfg_.app_version;
  device["os_version"] = cfg_.os_version;
  json::Ordered doc = json::Ordered::object();
  // An empty account code is sent as null, not as an empty string. The log line below tells only
  // whether one is present.
  doc["account_code"] = id->account_code.empty() ? json::Ordered(nullptr) : json::Ordered(id->account_code);
  doc["device"] = std::move(device);
  log_.infof("register: platform={} app={} os={} account_code={}", cfg_.platform, cfg_.app_version, cfg_.os_version,
             id->account_code.empty() ? "none" : "present");
  // Serialized once, so a retry sends the same bytes and only the signature headers change.
  std::string body = json::dump(doc);

  // Registrations always carry counter 0; the nonce still changes per attempt.
  auto zero = [] { return base::Result<uint64_t>(uint64_t{0}); };
  auto ans = signedOnce(ctx, "/v1/register", body, zero, cfg_.tenant_key, "tenant");
  // One retry, and only if the clock correction changed. Registration is signed with the tenant
  // key, so it needs neither the signing lock nor the device's counter.
  if (ans && ans->status == 401 && adoptServerClock(ans->headers, "register")) {
    ans = signedOnce(ctx, "/v1/register", body, zero, cfg_.tenant_key, "tenant");
  }
  if (!ans) return ans.error();
  if (ans->status != 200) return classify401(apiError(ans->status, ans->body, ans->headers));
  auto reg = decodeRegistration(ans->body);
  // A 200 without a device_id is reported as an APIError with status 200, so nothing unusable is
  // stored as a registration.
  if (!reg || reg->device_id.empty()) {
    return APIError{200, "A_HTTP_ERROR", "register answer has no device_id", nanoseconds(0)}.error();
  }
  return cfg_.identity->setRegistration(reg->device_id, reg->account_code);
}

base::Result<hub::Access> Client::accessOnce(const base::Context& ctx) {
  // Read on each call, because access may have reset the identity since the previous one.
  auto id = cfg_.identity->get();
  if (!id) return id.error();
  json::Ordered doc = json::Ordered::object();
  doc["tunnel_public_key"] = id->tunnelPublicKeyBase64();
  auto body = signedRequest(ctx, "/v1/access", json::dump(doc));
  if (!body) return body.error();
  auto grant = decodeAccess(*body);
  if (!grant || grant->tunnel_ip.empty()) {
    return APIError{200, "A_HTTP_ERROR", "access answer has no tunnel_ip", nanoseconds(0)}.error();
  }
  // Local time without the server correction, as the field's comment in hub.h requires.
  int64_t local = base::unixSeconds(now());
  grant->fetched_at = local;
  // Times are logged relative to arrival: an expiry 86400 s ahead shows as +24h, and part hours
  // are cut off. The TLS token is logged only as present or none.
  log_.infof("access ok: tunnel_ip={} dns={} tariff_class={} ready_deadline=+{}s expires=+{}h tls_token={} stealth={}",
             grant->tunnel_ip, base::listText(grant->dns), grant->tariff_class, minus(grant->ready_deadline, local),
             minus(grant->expires_at, local) / 3600, grant->tls && !grant->tls->token.empty() ? "present" : "none",
             grant->stealth);
  return grant;
}

// Registers first when needed, then asks for a grant and repairs the registration at most once.
// The result of the second accessOnce is returned whatever it is, so a backend that keeps refusing
// cannot cause a loop.
base::Result<hub::Access> Client::access(const base::Context& ctx) {
  auto id = cfg_.identity->get();
  if (!id) return id.error();
  if (!id->registered()) {
    if (auto s = registerDevice(ctx); !s.ok()) return s.error();
  }
  auto first = accessOnce(ctx);
  if (first.ok()) return first;
  const APIError* refused = first.error().as<APIError>();
  // Transport, clock and local errors say nothing about the registration, so it is left alone.
  if (refused == nullptr) return first;
  if (refused->status == 404) {
    log_.warnf("Q4V-174: access → 404 device unknown → registering again with the same key");
    // Forgotten before registering, so that if registration fails now, the next call sees an
    // unregistered device and tries again.
    if (auto s = cfg_.identity->forgetRegistration(); !s.ok()) return s.error();
    if (auto s = registerDevice(ctx); !s.ok()) return s.error();
    return accessOnce(ctx);
  }
  if (refused->status == 409) {
    // Here the whole identity is reset, where the 404 case keeps its key.
    if (auto s = cfg_.identity->reset("409 " + refused->code); !s.ok()) return s.error();
    if (auto s = registerDevice(ctx); !s.ok()) return s.error();
    return accessOnce(ctx);
  }
  return first;
}

// Best effort: a failure is at most logged, since the caller gets no result to act on. An
// unregistered device has nothing to release.
void Client::release(const base::Context& ctx) {
  auto id = cfg_.identity->get();
  if (!id || !id->registered()) return;
  json::Ordered doc = json::Ordered::object();
  doc["tunnel_public_key"] = id->tunnelPublicKeyBase64();
  auto r = signedRequest(ctx, "/v1/access/release", json::dump(doc));
  if (r.ok()) {
    log_.infof("access released");
  } else {
    log_.warnf("access release refused, ignored: {}", r.error());
  }
}

base::Result<int64_t> Client::telemetry(const base::Context& ctx, const std::string& batch_id,
                                        const std::vector<std::string>& lines) {
  // Lines go out as the exact bytes the buffer holds.
  std::string body = R"({"batch_id":)" + json::dump(json::Ordered(batch_id)) + R"(,"lines":[)";
  for (size_t i = 0; i < lines.size(); ++i) {
    // The lines are pasted in unparsed, so a single bad one would break the whole body. The batch
    // is refused before anything is sent, and the index in the error counts from 0.
    if (!nlohmann::json::accept(lines[i])) return base::errorf("hub: telemetry line {} is not JSON", i);
    if (i > 0) body += ',';
    body += lines[i];
  }
  // Batch "b1" with lines {"a":1} and {"b":2} gives {"batch_id":"b1","lines":[{"a":1},{"b":2}]}.
  body += "]}";
  auto ans = signedRequest(ctx, "/v1/telemetry", body);
  if (!ans) return ans.error();
  // The request has succeeded by now, so an unreadable count gives 0 rather than an error; a 0
  // therefore does not prove that the lines were refused.
  int64_t accepted = 0;
  if (auto doc = json::parse(*ans)) {
    if (!json::Reader(*doc).field("accepted", accepted).status().ok()) accepted = 0;
  }
  return accepted;
}

}  // namespace orv::hub
