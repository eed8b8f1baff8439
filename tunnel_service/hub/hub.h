// The service's client of the backend API: signed exchanges over HTTPS with
// several base URLs, fallback addresses, the server clock and typed errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/result.h"
#include "hub/server_clock.h"
#include "identity/identity.h"
#include "logx/logx.h"

namespace orv::hub {

namespace detail {
class Transport;
}

// Header fields in arrival order; names are compared without regard to case.
class Headers {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Error payloads; callers find them anywhere in a chain with Error::as<T>().
struct APIError {
  int status = 0;
  std::string code;
  std::string detail;
  std::chrono::nanoseconds retry_after{0};

  std::string text() const;  // "hub: HTTP 401 CODE: detail"
  base::Error error() const;
};

struct TransportError {
  base::Error err;  // the last failure; also the error's cause
};
base::Error newTransportError(base::Error cause);

struct ClockSkewError {
  std::chrono::nanoseconds skew{0};
};
base::Error newClockSkewError(std::chrono::nanoseconds skew);

// True when no base URL could be reached (a TransportError in the chain).
bool isUnreachable(const base::Error& err);

const base::Error& errNotRegistered();  // "hub: device is not registered"
const base::Error& errNoTenantKey();    // "hub: no tenant key in this build"

// The access grant, as the backend sends it and the engine stores it.
struct TLSGrant {
  std::string token;
  int64_t expires_at = 0;
};

struct Access {
  std::string tunnel_public_key;
  std::string tunnel_ip;
  std::vector<std::string> dns;
  int64_t tariff_class = 0;
  int64_t expires_at = 0;
  int64_t ready_deadline = 0;
  std::string stealth;
  std::optional<TLSGrant> tls;
  int64_t fetched_at = 0;  // local clock at arrival; 0 = not set
};

base::Status read(const base::json::Value& v, TLSGrant& out);
base::Status read(const base::json::Value& v, Access& out);
base::json::Ordered to_json(const TLSGrant& g);
base::json::Ordered to_json(const Access& a);

// Decoders of the backend's answers (lenient: unknown members ignored).
base::Result<Access> decodeAccess(std::string_view body);
struct Registration {
  std::string device_id;
  std::string account_code;
};
base::Result<Registration> decodeRegistration(std::string_view body);

// A new APIError from an answer: {"error", "detail"} from a JSON body,
// "HTTP_<status>" when there is no code, Retry-After in whole seconds.
APIError apiError(int status, std::string_view body, const Headers& headers);

// The backend's last accepted counter named in a counter-refusal detail.
std::optional<uint64_t> serverLastCounter(std::string_view detail);
// Whether a refusal detail blames the request time.
bool isTimestampRejection(std::string_view detail);

// Opens a connected TCP socket to "host:port" (network "tcp", "tcp4" or "tcp6").
using DialFunc = std::function<base::Result<base::UniqueFd>(const base::Context& ctx, const std::string& network,
                                                            const std::string& address)>;

// The current catalogue's API lists.
struct EndpointLists {
  std::vector<std::string> base_urls;
  std::vector<std::string> addresses;  // "host:port"
};

struct Config {
  std::string api_base;
  std::function<EndpointLists()> endpoints;  // may be empty
  std::string platform;
  std::string app_version;
  std::string os_version;
  base::crypto::Secret tenant_key;
  std::shared_ptr<identity::Manager> identity;
  DialFunc dial;                            // empty = plain TCP with a 10 s connect limit
  std::shared_ptr<hub::ServerClock> clock;  // empty = a clock without a file
  std::function<void(std::string_view kind, std::string_view detail)> on_event;
  logx::Logger log;
  base::Clock* now = nullptr;  // wall time; empty = the system clock
  // PEM certificates trusted beside the system's store (test CAs).
  std::string extra_ca_pem;
};

// One HTTP answer as `send` returns it.
struct Answer {
  int status = 0;
  std::string body;
  Headers headers;
};

struct Bootstrapped {
  std::string envelope;  // empty when not modified
  std::string etag;
  bool not_modified = false;
};

class Client {
 public:
  explicit Client(Config cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<Bootstrapped> bootstrap(const base::Context& ctx, const std::string& etag);
  base::Status registerDevice(const base::Context& ctx);
  base::Result<hub::Access> access(const base::Context& ctx);
  void release(const base::Context& ctx);
  // The number of lines the backend accepted.
  base::Result<int64_t> telemetry(const base::Context& ctx, const std::string& batch_id,
                                  const std::vector<std::string>& lines);

  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  // Headers made anew for every base URL tried; an error ends the walk.
  using AttemptHeaders = std::function<base::Result<HeaderList>()>;

  // One request over the base URLs in order; any HTTP status ends the walk.
  base::Result<Answer> send(const base::Context& ctx, std::string_view method, std::string_view path,
                            const HeaderList& headers, std::chrono::nanoseconds limit,
                            const std::optional<std::string>& body, const AttemptHeaders& per_attempt = {});
  std::vector<std::string> roots() const;

  // The signed exchange under the identity lock (`signed` is a keyword).
  base::Result<std::string> signedRequest(const base::Context& ctx, std::string_view path, const std::string& body);
  // One signed request. Every base URL tried is signed afresh, with its own
  // time, nonce and a counter from `next_counter`: an attempt whose answer
  // was lost may have reached the backend, which would refuse it as a replay.
  base::Result<Answer> signedOnce(const base::Context& ctx, std::string_view path, const std::string& body,
                                  const std::function<base::Result<uint64_t>()>& next_counter,
                                  const base::crypto::Secret& key, const std::string& device);
  bool adoptServerClock(const Headers& headers, std::string_view source);
  base::Error classify401(const APIError& err);

 private:
  base::Result<hub::Access> accessOnce(const base::Context& ctx);
  void event(std::string_view kind, std::string_view detail);
  base::Result<base::UniqueFd> dial(const base::Context& ctx, const std::string& network, const std::string& address);
  base::WallTime now() const { return cfg_.now->now(); }

  Config cfg_;
  logx::Logger log_;
  std::unique_ptr<detail::Transport> http_;
};

std::unique_ptr<Client> create(Config cfg);

}  // namespace orv::hub
