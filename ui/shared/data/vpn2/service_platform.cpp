/*
 * Translates VPN operations into JSON request lines, sends them through a ServiceTransport and
 * turns the answers into records or errors. Commands go through rpc(), which keeps transport
 * errors, unreadable answers and refusals apart; each operation then decides which of these become
 * plain values. States asked for and states pushed by the subscription share one reading,
 * stateOf() over wrap(), and publish() hands them to the listeners. A connect is probed first and
 * then runs detached, so its end shows through the failure callback and a freshly published state.
 * The first listener opens the subscription.
 */
#include "ui/shared/data/vpn2/service_platform.h"

#include <utility>
#include <vector>

#include "ui/shared/data/vpn2/private_file.h"
#include "wire/wire_names.h"

namespace orv::ui {

using namespace std::chrono_literals;
using vantle::Json;
using vantle::Vpn2Catalog;
using vantle::Vpn2State;
namespace cmd = wire::cmd;
namespace m = wire::member;

namespace {

std::string s(std::string_view v) { return std::string(v); }

// Callers that tell a silent service from an absent one test unanswered() before this.
bool unreachable(const Error& e) { return e.kind == Error::Kind::kUnreachable; }

Json args(std::initializer_list<std::pair<std::string_view, Json>> members) {
  Json o = Json::object();
  for (const auto& [k, v] : members) o[s(k)] = v;
  return o;
}

constexpr const char* kLogFile = "vpn2-service.log";

}  // namespace

class ServiceVpnPlatform::ListeningImpl final : public Listening {
 public:
  explicit ListeningImpl(std::function<void()> remove) : remove_(std::move(remove)) {}
  // Dropping the handle is what ends the listening; remove_ must hold a callable, since calling an
  // empty std::function throws.
  ~ListeningImpl() override { remove_(); }

 private:
  std::function<void()> remove_;
};

ServiceVpnPlatform::ServiceVpnPlatform(vantle::ServiceTransport& transport, Clock& clock, std::string log_folder)
    : transport_(transport), clock_(clock), log_folder_(std::move(log_folder)) {}

ServiceVpnPlatform::~ServiceVpnPlatform() {
  *alive_ = false;
  retry_timer_.reset();
  subscription_.reset();
}

// Bytes that are not UTF-8 are replaced, where dump() would throw by default. Newlines inside
// strings come out escaped, so the request stays on one line.
std::string ServiceVpnPlatform::requestLine(std::string_view command, const std::optional<Json>& arguments) {
  Json req = Json::object();
  req[s(m::kCmd)] = s(command);
  if (arguments) req[s(m::kArgs)] = *arguments;
  return req.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Transport errors pass through unchanged, which lets callers test them with unreachable() and
// unanswered(). An answer that says no becomes a refusal whose text starts with "service: ".
Task<Outcome<Json>> ServiceVpnPlatform::rpc(std::string command, std::optional<Json> arguments,
                                            std::chrono::milliseconds timeout) {
  auto answer = co_await transport_.call(requestLine(command, arguments), timeout);
  if (!answer.ok()) co_return answer.error();
  auto parsed = vantle::parseJson(answer.value());
  if (!parsed.ok()) co_return parsed.error();
  const Json& o = parsed.value();
  if (!o.is_object()) co_return Error::type(std::string("the answer is a ") + o.type_name() + ", not an object");
  // Only the JSON value true counts: {"ok":"true"} falls through to the refusal below.
  if (auto ok = o.find(s(m::kOk)); ok != o.end() && *ok == true) {
    auto result = o.find(s(m::kResult));
    co_return result == o.end() ? Json() : *result;
  }
  auto error = o.find(s(m::kError));
  if (error == o.end() || error->is_null()) co_return Error::refusal("service: refused " + command);
  // An error that is not a string is shown as JSON, so {"ok":false,"error":5} gives "service: 5".
  co_return Error::refusal("service: " + (error->is_string() ? error->get<std::string>() : error->dump()));
}

// A state that is no object is read as an empty one, hence as idle; only a "phase" that is neither
// null nor a string fails.
Outcome<Json> ServiceVpnPlatform::wrap(const Json& service_state) {
  const Json state = service_state.is_object() ? service_state : Json::object();
  std::string phase = s(wire::phase::kIdle);
  if (auto p = state.find(s(m::kPhase)); p != state.end() && !p->is_null()) {
    if (!p->is_string()) return Error::type("\"phase\" is a " + std::string(p->type_name()) + ", not a string");
    phase = p->get<std::string>();
  }
  // The default for phases not listed below, so "verifying" or a word this client does not know
  // reads as still in progress.
  std::string system = "connecting";
  if (phase == wire::phase::kConnected || phase == wire::phase::kRecovering) {
    system = "connected";
  } else if (phase == wire::phase::kIdle || phase == wire::phase::kFailed || phase.empty()) {
    system = "disconnected";
  }
  auto holding = state.find(s(m::kKsHolding));
  Json event = Json::object();
  event["system"] = system;
  event["hasProfile"] = true;
  // The state goes in whole, as text, so members that wrap() does not look at reach the reader of
  // the event too.
  event["holder"] = state.dump(-1, ' ', false, Json::error_handler_t::replace);
  event["blocking"] = holding != state.end() && *holding == true;
  return event;
}

namespace {
// Fails when wrap() does or when the record cannot be read, as with a "port" sent as a string. The
// callers that take value() unchecked pass an empty object, which has neither problem.
Outcome<Vpn2State> stateOf(const Json& service_state) {
  auto event = ServiceVpnPlatform::wrap(service_state);
  if (!event.ok()) return event.error();
  return Vpn2State::fromEvent(event.value());
}
}  // namespace

Task<Outcome<Vpn2State>> ServiceVpnPlatform::vpn2State() {
  auto result = co_await rpc(s(cmd::kState), std::nullopt);
  if (!result.ok()) co_return result.error();
  co_return stateOf(result.value());
}

// Done means that the connect was handed over, not that the tunnel is up. The probe has a short
// time-out of its own because the caller waits for it, while the connect may take 300 s.
Task<Outcome<Done>> ServiceVpnPlatform::vpn2Connect(std::string country, bool kill_switch, ConnectWatch watch) {
  auto probe = co_await rpc(s(cmd::kState), std::nullopt, 5s);
  if (!probe.ok()) {
    // A service that took the probe and never answered is there, only stopped.
    if (probe.error().unanswered()) co_return Error{Error::Kind::kNotReady, "serviceNotAnswering"};
    if (unreachable(probe.error())) co_return Error{Error::Kind::kNotReady, "serviceUnavailable"};
    co_return probe.error();
  }
  // A stop sent while the probe was out must not be followed by this connect.
  if (watch.wanted) {
    auto probed = stateOf(probe.value());
    // A probe answer that cannot be read is shown to `wanted` as idle, so the caller is still
    // asked before anything is sent.
    if (!watch.wanted(probed.ok() ? probed.value() : stateOf(Json::object()).value()))
      co_return Error{Error::Kind::kCancelled, "cancelled"};
  }
  Json a = args({{m::kCountry, country}, {m::kPremium, true}, {m::kKillSwitch, kill_switch}, {m::kStartedBy, "app"}});
  spawnDetached(QStringLiteral("vpn2Connect"), runConnect(std::move(a), std::move(watch.failed)));
  co_return Done{};
}

Task<> ServiceVpnPlatform::runConnect(Json arguments, std::function<void(const vantle::Vpn2Failure&)> failed) {
  // A copy of the pointer, because alive_ itself goes with the platform and the flag must still be
  // readable after the wait.
  auto alive = alive_;
  auto answer = co_await rpc(s(cmd::kConnect), std::move(arguments), 300s);
  if (!*alive) co_return;
  // The service reports its own refusals (another connect still running, a
  // request it could not read) only here; hand them to the dial that sent
  // this connect, before the state.
  if (failed && answer.ok() && answer.value().is_object()) {
    const Json& r = answer.value();
    auto ok = r.find(s(m::kOk));
    auto failure = r.find(s(m::kFailure));
    // This "ok" sits inside the result: the outer one says that the service answered the command,
    // this one how the connect ended. {"ok":true,"result":{"ok":false,"failure":{...}}} lands
    // here.
    if (ok != r.end() && *ok == false && failure != r.end() && failure->is_object()) {
      if (auto f = vantle::Vpn2Failure::fromJson(*failure); f.ok()) failed(f.value());
    }
  }
  // Reached however the connect ended, time-out included, so listeners get the service's present
  // state and not a guess from the answer.
  co_await publishCurrent();
}

// Before the first listener there is nobody to tell, so nothing is asked. A state that cannot be
// fetched is dropped without a word to the listeners.
Task<> ServiceVpnPlatform::publishCurrent() {
  if (!stream_started_) co_return;
  auto alive = alive_;
  auto state = co_await vpn2State();
  if (*alive && state.ok()) publish(state.value());
}

Task<Outcome<Done>> ServiceVpnPlatform::vpn2Disconnect(bool, std::string reason) {
  // The disarm wish stays with the kill-switch requests.
  Json request_args = args({{m::kReason, reason}});
  auto result = co_await rpc(s(cmd::kDisconnect), std::move(request_args));
  if (!result.ok()) co_return result.error();
  co_return Done{};
}

// An unreachable service gives a catalog with the error text and the unreachable mark, not a
// failure; refusals and unreadable answers stay failures.
Task<Outcome<Vpn2Catalog>> ServiceVpnPlatform::vpn2Catalog(int flags) {
  Json request_args = args({{m::kRefresh, flags}});
  auto result = co_await rpc(s(cmd::kCatalog), std::move(request_args));
  if (!result.ok()) {
    if (!unreachable(result.error())) co_return result.error();
    Json error = args({{m::kError, "service unreachable: " + result.error().detail}});
    // Going through the normal parser leaves the other fields as it sets them for an answer
    // holding nothing but "error".
    auto catalog = Vpn2Catalog::fromJsonString(error.dump());
    if (catalog.ok()) catalog.value().unreachable = true;
    co_return catalog;
  }
  co_return Vpn2Catalog::fromJsonString(result.value().dump(-1, ' ', false, Json::error_handler_t::replace));
}

Task<Outcome<std::optional<vantle::Vpn2Traffic>>> ServiceVpnPlatform::vpn2Traffic() {
  auto result = co_await rpc(s(cmd::kTraffic), std::nullopt, 3s);
  if (!result.ok()) co_return result.error();
  co_return vantle::Vpn2Traffic::tryParse(result.value());
}

// Failures and results that are not numbers all become -1, so the Outcome is always ok. A fraction
// is cut off: 7.9 gives 7.
Task<Outcome<int64_t>> ServiceVpnPlatform::vpn2Flush() {
  auto result = co_await rpc(s(cmd::kFlush), std::nullopt, 40s);
  if (!result.ok() || !result.value().is_number()) co_return int64_t{-1};
  if (result.value().is_number_float()) co_return static_cast<int64_t>(result.value().get<double>());
  co_return result.value().get<int64_t>();
}

// A file is written even when the tail could not be had; it then says why. A null result gives an
// empty file, and only a failed write makes the operation fail.
Task<Outcome<std::string>> ServiceVpnPlatform::vpn2LogPath() {
  Json request_args = args({{m::kMax, wire::kLogTailDefault}});
  auto result = co_await rpc(s(cmd::kLogTail), std::move(request_args));
  std::string text;
  if (!result.ok() && unreachable(result.error())) {
    text = "(the tunnel service did not answer: " + result.error().detail + ")\n";
  } else if (!result.ok()) {
    text = "(service log not read: " + result.error().text() + ")\n";
  } else if (result.value().is_string()) {
    text = result.value().get<std::string>();
  } else if (!result.value().is_null()) {
    const Error e = Error::type("the log tail is a " + std::string(result.value().type_name()) + ", not a string");
    text = "(service log not read: " + e.text() + ")\n";
  }
  co_return writePrivateFile(log_folder_, kLogFile, text);
}

Task<Outcome<std::string>> ServiceVpnPlatform::vpn2ExtensionStatus() {
  auto result = co_await rpc(s(cmd::kState), std::nullopt, 5s);
  if (result.ok()) co_return std::string("notNeeded");
  // Told apart so that a tunnel that ended without a request can be put down
  // to the service: stopped, stopping, or there and not answering.
  if (result.error().unanswered()) co_return std::string("serviceNotAnswering");
  if (unreachable(result.error())) co_return std::string("serviceUnavailable");
  // Compares with the exact text rpc() builds for a refusal, so its "service: " prefix and this
  // one must change together.
  if (result.error().detail == "service: " + s(wire::kServiceStopping)) co_return std::string("serviceStopping");
  co_return result.error();
}

// The answer is waited for but ignored: a refusal or an absent service still gives Done.
Task<Outcome<Done>> ServiceVpnPlatform::vpn2Release() {
  (void)co_await rpc(s(cmd::kRelease), std::nullopt, 15s);
  co_return Done{};
}

// The status itself is not read; that the service answers the command is enough for true.
Task<Outcome<bool>> ServiceVpnPlatform::killSwitchAvailable() {
  auto result = co_await rpc(s(cmd::kKillSwitchStatus), std::nullopt);
  if (result.ok()) co_return true;
  if (unreachable(result.error())) co_return false;
  co_return result.error();
}

// The Outcome is always ok: an empty optional means armed, a text says why not.
Task<Outcome<std::optional<std::string>>> ServiceVpnPlatform::killSwitchArmCurrent() {
  Json request_args = args({{m::kOn, true}});
  auto result = co_await rpc(s(cmd::kKillSwitch), std::move(request_args));
  if (result.ok()) co_return std::optional<std::string>();
  if (unreachable(result.error())) co_return std::optional<std::string>("the Orvane VPN tunnel service is not running");
  co_return std::optional<std::string>(result.error().text());
}

Task<Outcome<std::optional<std::string>>> ServiceVpnPlatform::killSwitchDisarm() {
  Json request_args = args({{m::kOn, false}});
  auto result = co_await rpc(s(cmd::kKillSwitch), std::move(request_args));
  // An unreachable service counts as disarmed here, while killSwitchArmCurrent() reports it as a
  // problem.
  if (result.ok() || unreachable(result.error())) co_return std::optional<std::string>();
  co_return std::optional<std::string>(result.error().text());
}

Task<Outcome<KillSwitchStatus>> ServiceVpnPlatform::killSwitchStatus() {
  auto result = co_await rpc(s(cmd::kKillSwitchStatus), std::nullopt);
  if (!result.ok()) co_return result.error();
  const Json& r = result.value();
  if (!r.is_object()) co_return Error::type(std::string("the kill-switch status is a ") + r.type_name());
  // A member that is missing or anything but JSON true, such as "true" in quotes, reads as false.
  const auto flag = [&r](std::string_view name) {
    auto it = r.find(s(name));
    return it != r.end() && *it == true;
  };
  co_return KillSwitchStatus{flag(m::kBlocking), flag(m::kHolding), flag(m::kTunnel)};
}

std::unique_ptr<VantlePlatform::Listening> ServiceVpnPlatform::vpn2States(StateListener listener) {
  const uint64_t id = next_listener_++;
  (*state_listeners_)[id] = std::move(listener);
  if (!stream_started_) {
    stream_started_ = true;
    subscribe();
  }
  // The handle may outlive the platform; lock() then gives null and there is nothing to erase.
  std::weak_ptr<std::map<uint64_t, StateListener>> weak = state_listeners_;
  return std::make_unique<ListeningImpl>([weak, id] {
    if (auto l = weak.lock()) l->erase(id);
  });
}

void ServiceVpnPlatform::publish(const Vpn2State& state) {
  // A listener may add or drop listeners while it runs.
  auto listeners = *state_listeners_;
  for (const auto& [id, listener] : listeners) {
    // Skips a listener dropped earlier in this same round. Ids are counted up and not reused, so a
    // newcomer cannot be taken for it; one added during the round first hears the next state.
    if (state_listeners_->count(id)) listener(state);
  }
}

void ServiceVpnPlatform::subscribe() {
  vantle::ServiceTransport::Sink sink;
  sink.line = [this](std::string line) {
    // Any line, even one that does not parse, shows that the service was reached.
    unreachable_ = false;
    auto parsed = vantle::parseJson(line);
    if (!parsed.ok() || !parsed.value().is_object()) return;
    const Json& o = parsed.value();
    auto event = o.find(s(m::kEvent));
    if (event == o.end() || *event != s(wire::kStateEvent)) return;
    auto data = o.find(s(m::kData));
    auto state = stateOf(data == o.end() ? Json() : *data);
    if (state.ok()) publish(state.value());
  };
  // Only remembered here; listeners learn of it from the idle state that sink.end publishes.
  sink.error = [this](const Error& e) { unreachable_ = unreachable(e); };
  sink.end = [this] {
    Vpn2State idle = stateOf(Json::object()).value();
    // Read and cleared in one step, so the mark does not carry over to the next subscription.
    idle.unreachable = std::exchange(unreachable_, false);
    idle.stream_end = true;
    publish(idle);
    retry_timer_ = clock_.after(2s, [this] { subscribe(); });
  };
  subscription_ = transport_.subscribe(std::move(sink));
}

// The base is initialised before owned_, so it binds to *transport while the pointer is still set;
// moving the pointer leaves the object where it is.
LinuxVpnPlatform::LinuxVpnPlatform(std::unique_ptr<vantle::ServiceTransport> transport, Clock& clock,
                                   std::string log_folder)
    : ServiceVpnPlatform(*transport, clock, std::move(log_folder)), owned_(std::move(transport)) {}

// The log folder is worked out once, here, so a later change of XDG_RUNTIME_DIR does not move it.
void LinuxVpnPlatform::registerWith(VantleRegistry& registry, Clock& clock) {
  auto transport = std::make_unique<vantle::UnixSocketTransport>(clock, vantle::UnixSocketTransport::serviceOptions());
  registry.setInstance(std::make_unique<LinuxVpnPlatform>(std::move(transport), clock, privateFolder()));
}

}  // namespace orv::ui
