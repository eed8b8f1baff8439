#include "ui/shared/vpn/vpn2_vpn_repository.h"

#include <coroutine>
#include <exception>
#include <utility>

#include "ui/core/app_log.h"
#include "ui/shared/domain/vpn/vpn2_failures.h"
#include "wire/wire_names.h"

namespace orv::ui {

namespace {

using namespace std::chrono_literals;

VpnConnectionPtr connectionOf(VpnStatus status, std::optional<VpnServer> server, FailurePtr failure = nullptr,
                              bool blocking = false) {
  auto c = std::make_shared<VpnConnection>();
  c->status = status;
  c->server = std::move(server);
  c->failure = std::move(failure);
  c->blocking = blocking;
  return c;
}

bool isCancelled(const std::optional<vantle::Vpn2Failure>& f) { return f && f->outcome == wire::outcome::kCancelled; }

// The attempt id of a failed state's failure; empty for any other state.
std::string failedAttempt(const vantle::Vpn2State& state) {
  return state.phase == wire::phase::kFailed && state.failure ? state.failure->attempt_id : std::string();
}

}  // namespace

// One dial's verdict and the timers and listeners that may give it. The first
// verdict given wins; a null failure is success.
struct Vpn2VpnRepository::Dial {
  uint64_t n = 0;
  std::string asked;
  int64_t start_s = 0;
  bool decided = false;
  FailurePtr verdict;
  std::coroutine_handle<> waiter;
  bool saw_active = false;
  bool saw_fresh = false;
  bool wrong_country_logged = false;
  std::unique_ptr<Clock::Timer> poll;
  std::unique_ptr<Clock::Timer> no_state;
  std::unique_ptr<Clock::Timer> wrong_country;
  std::unique_ptr<Clock::Timer> limit;
  std::unique_ptr<VantlePlatform::Listening> states;
  // The attempt of a failure seen before this dial's connect went: never its verdict.
  std::string stale_attempt;

  void give(FailurePtr failure) {
    if (decided) return;
    decided = true;
    verdict = std::move(failure);
    if (auto h = std::exchange(waiter, {})) h.resume();
  }
  void end() {
    poll.reset();
    no_state.reset();
    wrong_country.reset();
    limit.reset();
    states.reset();
  }

  struct Awaiter {
    std::shared_ptr<Dial> dial;
    // NOLINTBEGIN(readability-identifier-naming): the language names these
    bool await_ready() const noexcept { return dial->decided; }
    void await_suspend(std::coroutine_handle<> h) noexcept { dial->waiter = h; }
    void await_resume() noexcept {}
    // NOLINTEND(readability-identifier-naming)
  };
};

Vpn2VpnRepository::Vpn2VpnRepository(Vpn2TunnelService& service, ServerLookup servers, ExcludedApps excluded_apps,
                                     Clock& clock, Log log)
    : service_(service),
      servers_(std::move(servers)),
      excluded_apps_(std::move(excluded_apps)),
      clock_(clock),
      log_(std::move(log)) {
  if (!log_) log_ = [](const QString& line) { appLog(line); };
}

Vpn2VpnRepository::~Vpn2VpnRepository() {
  *alive_ = false;
  for (auto h : std::exchange(back_waiters_, {})) h.resume();
}

Subscription Vpn2VpnRepository::watch(Listener listener) {
  listen();
  const uint64_t id = listeners_->next_id++;
  listeners_->entries.emplace(id, std::move(listener));
  std::weak_ptr<Listeners> weak = listeners_;
  return Subscription([weak, id] {
    if (auto l = weak.lock()) l->entries.erase(id);
  });
}

void Vpn2VpnRepository::emitToListeners(const VpnConnectionPtr& connection) {
  // A connection published by a listener while it is called waits until every
  // listener has heard the one before, so that all hear them in order.
  unheard_.push_back(connection);
  if (emitting_) return;
  emitting_ = true;
  struct Done {
    bool& emitting;
    ~Done() { emitting = false; }
  } done{emitting_};
  while (!unheard_.empty()) {
    const VpnConnectionPtr next = std::move(unheard_.front());
    unheard_.pop_front();
    // A snapshot: a listener may subscribe or unsubscribe while called.
    const auto entries = listeners_->entries;
    for (const auto& [id, listener] : entries) {
      if (listeners_->entries.count(id)) listener(next);
    }
  }
}

void Vpn2VpnRepository::publish(VpnConnectionPtr connection) {
  if (connection->status != current_->status) {
    log(QStringLiteral("VPN2: %1 -> %2").arg(enumName(current_->status), enumName(connection->status)));
  }
  current_ = std::move(connection);
  emitToListeners(current_);
  if (!back_waiters_.empty() && !current_->serviceSilent()) {
    for (auto h : std::exchange(back_waiters_, {})) h.resume();
  }
  // A listener may have published again meanwhile: follow what stands now.
  followTraffic(current_->status == VpnStatus::kConnected);
  watchService();
}

void Vpn2VpnRepository::flushLater() { spawnDetached(QStringLiteral("vpn2 flush"), service_.flush()); }

// ---- The dial ----

Task<Result<>> Vpn2VpnRepository::connect(bool kill_switch, VpnProtocol protocol, std::optional<VpnServer> server) {
  listen();
  const uint64_t n = ++dial_counter_;
  dialing_ = true;
  stopping_for_switch_ = false;
  kill_switch_wish_ = kill_switch;
  const std::string asked = server ? server->country_code.toUpper().toStdString() : std::string();
  log(QStringLiteral("VPN2: dial #%1 to %2, protocol setting=%3 (ignored, WireGuard)")
          .arg(n)
          .arg(asked.empty() ? QStringLiteral("fastest") : fromStd(asked), enumName(protocol)));

  auto alive = alive_;
  Task<FailurePtr> dial = runDial(n, asked, server, kill_switch);
  FailurePtr verdict = co_await std::move(dial);
  if (!*alive) co_return Err{Failure::cancelled()};

  if (superseded(n)) {
    log(QStringLiteral("VPN2: dial #%1 superseded → its outcome is not reported").arg(n));
    if (dial_counter_ == n) dialing_ = false;
    co_return Err{Failure::cancelled()};
  }
  if (!verdict) {
    dialing_ = false;
    flushLater();
    co_return kOk;
  }
  log(QStringLiteral("VPN2: dial #%1 failed → %2").arg(n).arg(verdict->toString()));
  active_ = false;
  publish(connectionOf(VpnStatus::kFailed, server, verdict));
  dialing_ = false;
  flushLater();
  co_return Err{verdict};
}

Task<FailurePtr> Vpn2VpnRepository::runDial(uint64_t n, std::string asked, std::optional<VpnServer> server,
                                            bool kill_switch) {
  active_ = true;
  auto dial = std::make_shared<Dial>();
  dial->n = n;
  dial->asked = asked;
  dial->start_s = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count() / 1000;
  std::weak_ptr<Dial> weak = dial;
  auto alive = alive_;

  dial->stale_attempt = last_failed_attempt_;
  dial->states = service_.states([this, weak, alive](const vantle::Vpn2State& state) {
    if (!*alive) return;
    if (auto d = weak.lock()) consider(d, state);
  });
  schedulePoll(dial);
  publish(connectionOf(VpnStatus::kConnecting, server));

  std::vector<std::string> apps;
  std::optional<QString> apps_error;
  try {
    Task<std::vector<std::string>> read = excluded_apps_();
    apps = co_await std::move(read);
  } catch (const std::exception& e) {
    apps_error = QString::fromUtf8(e.what());
  } catch (...) {
    apps_error = QStringLiteral("unknown error");
  }
  if (!*alive) co_return Failure::cancelled();
  if (apps_error) {
    // Letting the error pass would leave "connecting" published with no verdict.
    dial->end();
    log(QStringLiteral("VPN2: the excluded apps could not be read: ") + *apps_error);
    co_return Vpn2Failures::startFailed(*apps_error);
  }
  if (superseded(n)) {
    dial->end();
    co_return Failure::cancelled();
  }

  VantlePlatform::ConnectWatch watch;
  // A stop or a newer dial that comes while the probe is out keeps the connect from going.
  watch.wanted = [this, n, alive, weak](const vantle::Vpn2State& probed) {
    if (!*alive || superseded(n)) return false;
    auto d = weak.lock();
    if (d && !failedAttempt(probed).empty()) d->stale_attempt = failedAttempt(probed);
    // The service still runs an earlier connect: its refusal of this one is no verdict.
    if (d && probed.systemActive()) d->saw_active = true;
    return true;
  };
  // A connect the service refuses outright never shows in a state: take its
  // answer as the verdict, or the dial would wait for its limits. Only this
  // dial's own connect answers here. A refusal because another connect still
  // runs is a verdict only while none was seen: else the states of that
  // connect decide, and a stop can still reach the service meanwhile.
  watch.failed = [this, weak, alive](const vantle::Vpn2Failure& failure) {
    if (!*alive || failure.outcome == wire::outcome::kCancelled) return;
    auto d = weak.lock();
    if (!d || d->decided) return;
    if (failure.text == wire::kSessionRunning && d->saw_active) {
      log(QStringLiteral("VPN2: dial #%1: the service still runs an earlier connect → following its states").arg(d->n));
      return;
    }
    log(QStringLiteral("VPN2: dial #%1: the service refused the connect: %2")
            .arg(d->n)
            .arg(fromStd(failure.toString())));
    d->give(Vpn2Failures::fromEngine(failure));
  };
  Task<Outcome<Done>> start = service_.connect(asked, kill_switch, std::move(apps), std::move(watch));
  std::optional<Outcome<Done>> started = co_await withTimeout(clock_, kStartLimit, std::move(start));
  if (!*alive) co_return Failure::cancelled();
  if (superseded(n)) {
    dial->end();
    co_return Failure::cancelled();
  }
  if (!started) {
    log(QStringLiteral("VPN2: the native start did not answer in 120 s"));
    dial->give(Vpn2Failures::startFailed(QStringLiteral("start timed out")));
  } else if (!started->ok()) {
    const vantle::Error& e = started->error();
    if (e.kind == vantle::Error::Kind::kNotReady) {
      log(QStringLiteral("VPN2: the tunnel holder is not ready (%1)").arg(fromStd(e.detail)));
      dial->give(Vpn2Failures::fromNotReady(fromStd(e.detail)));
    } else {
      log(QStringLiteral("VPN2: the start was refused by the platform: ") + fromStd(e.text()));
      dial->give(Vpn2Failures::startFailed(fromStd(e.text())));
    }
  }

  if (!dial->decided) {
    dial->no_state = clock_.after(kNoStateLimit, [this, weak, alive] {
      auto d = weak.lock();
      if (!*alive || !d || d->decided || d->saw_fresh) return;
      log(QStringLiteral("VPN2: nothing from the tunnel holder 15 s after the start"));
      d->give(Vpn2Failures::startFailed(QStringLiteral("no state from the tunnel holder")));
    });
    dial->limit = clock_.after(kVerdictLimit, [weak] {
      if (auto d = weak.lock()) {
        d->give(Failure::tunnel(TunnelFailureKind::kHandshake, QString::fromUtf8(wire::outcome::kUnknown),
                                QStringLiteral("no result from the tunnel holder")));
      }
    });
    Dial::Awaiter verdict{dial};
    co_await verdict;
    if (!*alive) co_return Failure::cancelled();
  }
  dial->end();
  co_return dial->verdict;
}

void Vpn2VpnRepository::schedulePoll(const std::shared_ptr<Dial>& dial) {
  std::weak_ptr<Dial> weak = dial;
  auto alive = alive_;
  dial->poll = clock_.after(kPollEvery, [this, weak, alive] {
    auto d = weak.lock();
    if (!*alive || !d || d->decided) return;
    // Ticks do not wait for one another.
    schedulePoll(d);
    spawnDetached(QStringLiteral("vpn2 dial poll"), pollOnce(weak));
  });
}

Task<> Vpn2VpnRepository::pollOnce(std::weak_ptr<Dial> dial) {
  auto alive = alive_;
  Task<std::optional<vantle::Vpn2State>> ask = service_.state();
  std::optional<vantle::Vpn2State> state = co_await std::move(ask);
  if (!*alive || !state) co_return;
  if (auto d = dial.lock()) consider(d, *state);
}

void Vpn2VpnRepository::consider(const std::shared_ptr<Dial>& dial, const vantle::Vpn2State& state) {
  if (dial->decided) return;
  if (superseded(dial->n)) {
    dial->give(Failure::cancelled());
    return;
  }
  // The failure of an earlier attempt, however recent, says nothing of this one.
  if (!dial->stale_attempt.empty() && failedAttempt(state) == dial->stale_attempt) return;
  if (state.systemActive()) dial->saw_active = true;
  const bool recent = state.updated_at >= dial->start_s - kFreshMargin.count();
  if (state.systemActive() || recent) dial->saw_fresh = true;

  if (state.isUp()) {
    if (!dial->asked.empty() && !state.country.empty() && state.country != dial->asked) {
      if (!dial->wrong_country_logged) {
        dial->wrong_country_logged = true;
        log(QStringLiteral("Q4Q-1757: dial #%1 asked for %2, the tunnel is up in %3")
                .arg(dial->n)
                .arg(fromStd(dial->asked), fromStd(state.country)));
      }
      if (!dial->wrong_country) {
        std::weak_ptr<Dial> weak = dial;
        dial->wrong_country = clock_.after(kWrongCountryGrace, [weak] {
          if (auto d = weak.lock()) d->give(nullptr);
        });
      }
      return;
    }
    dial->give(nullptr);
    return;
  }
  if (state.phase == wire::phase::kFailed && state.failure && !isCancelled(state.failure) && recent) {
    dial->give(Vpn2Failures::fromEngine(*state.failure));
    return;
  }
  if (dial->saw_active && !state.systemActive()) {
    dial->give(
        Vpn2Failures::startFailed(QStringLiteral("the tunnel holder stopped without a result (system=%1 phase=%2)")
                                      .arg(fromStd(state.system), fromStd(state.phase))));
  }
}

// ---- State following ----

void Vpn2VpnRepository::rememberFailure(const vantle::Vpn2State& state) {
  if (std::string attempt = failedAttempt(state); !attempt.empty()) last_failed_attempt_ = std::move(attempt);
}

void Vpn2VpnRepository::listen() {
  if (state_sub_) return;
  auto alive = alive_;
  state_sub_ = service_.states([this, alive](const vantle::Vpn2State& state) {
    if (*alive) onState(state);
  });
}

VpnConnectionPtr Vpn2VpnRepository::mapped(const vantle::Vpn2State& state) const {
  auto c = std::make_shared<VpnConnection>();
  c->status = state.isUp() ? VpnStatus::kConnected : VpnStatus::kConnecting;
  c->server = servers_ ? servers_(fromStd(state.country), fromStd(state.city)) : std::nullopt;
  if (!c->server) c->server = current_->server;
  if (state.connected_at > 0) c->connected_at = WallTime(std::chrono::seconds(state.connected_at));
  if (state.isUp()) c->traffic = meter_.current();
  c->kill_switch = kill_switch_wish_;
  return c;
}

VpnConnectionPtr Vpn2VpnRepository::blockingOf(const vantle::Vpn2State& state) {
  if (!current_->blocking) {
    log(QStringLiteral("Q4Q-1758: the Kill Switch blocks traffic without a tunnel (system=%1 phase=%2)")
            .arg(fromStd(state.system), fromStd(state.phase)));
  }
  active_ = true;
  // A failure kept from while the service was away is none of this hold's: the service answers again.
  FailurePtr kept = current_->serviceAway() ? nullptr : current_->failure;
  FailurePtr failure = state.failure ? Vpn2Failures::fromEngine(*state.failure) : std::move(kept);
  return connectionOf(state.isBusy() ? VpnStatus::kConnecting : VpnStatus::kFailed, current_->server,
                      std::move(failure), true);
}

void Vpn2VpnRepository::onState(const vantle::Vpn2State& state) {
  rememberFailure(state);
  // The link's own idle at the end of a subscription says nothing of the service.
  if (!state.stream_end) heard();
  if (state.isUp()) {
    active_ = true;
    publish(mapped(state));
    return;
  }
  if (state.blocking && !dialing_ && !stop_requested_ && !stopping_for_switch_) {
    publish(blockingOf(state));
    return;
  }
  // The subscription ended under a followed tunnel or hold with no state
  // saying the tunnel stopped: the service went away with it (killed, or
  // stopped before its last state reached us). What was known last stays
  // said: a hold, or a tunnel with the switch on, may leave the block behind.
  if (state.stream_end && active_ && !dialing_ && !stop_requested_) {
    const bool live = current_->status == VpnStatus::kConnected || current_->status == VpnStatus::kConnecting;
    const bool held = current_->blocking || (live && kill_switch_wish_.value_or(false));
    log(QStringLiteral("VPN2: the service went away under the tunnel → ended with it, block may hold=") +
        boolText(held));
    active_ = false;
    publish(droppedConnection(held));
    return;
  }
  if (!active_) {
    if (!dialing_) tellReach(state);
    return;
  }
  if (state.isBusy()) {
    publish(connectionOf(VpnStatus::kConnecting, current_->server));
    return;
  }
  if (dialing_) return;
  // A cancelled connect is the end of a stop or a newer dial, not a death.
  const bool died = state.phase == wire::phase::kFailed && state.failure && !isCancelled(state.failure);
  log(QStringLiteral("VPN2: tunnel is down (died=%1) phase=%2 requested=%3")
          .arg(boolText(died), fromStd(state.phase), boolText(stop_requested_)));
  active_ = false;
  if (died) {
    publish(connectionOf(VpnStatus::kFailed, current_->server, Vpn2Failures::fromEngine(*state.failure)));
  } else if (stop_requested_) {
    publish(initialConnection());
  } else {
    spawnDetached(QStringLiteral("vpn2 unrequested stop"), unrequestedStop());
  }
}

VpnConnectionPtr Vpn2VpnRepository::awayConnection() {
  return connectionOf(VpnStatus::kDisconnected, std::nullopt,
                      Vpn2Failures::fromNotReady(QStringLiteral("serviceUnavailable")));
}

VpnConnectionPtr Vpn2VpnRepository::droppedConnection(bool held) const {
  auto c = std::make_shared<VpnConnection>();
  c->status = VpnStatus::kFailed;
  c->server = current_->server;
  c->failure = Vpn2Failures::serviceStopped();
  c->blocking = held;
  c->service = ServiceReach::kAway;
  return c;
}

namespace {
bool droppedByService(const VpnConnection& c) {
  return c.failure && c.failure->code() == QString::fromLatin1(Vpn2Failures::kServiceStoppedCode);
}
}  // namespace

void Vpn2VpnRepository::tellReach(const vantle::Vpn2State& state) {
  const bool unreachable = state.unreachable;
  const bool told = current_->serviceAway();
  if (!unreachable && !state.stream_end && current_->service == ServiceReach::kSilent) {
    // It answers again, with nothing of a tunnel to say.
    log(QStringLiteral("VPN2: the service answers again"));
    publish(initialConnection());
    return;
  }
  // Said before any tap, so the dial is not the first to find out.
  if (unreachable && !told && current_->status == VpnStatus::kDisconnected) {
    publish(awayConnection());
  } else if (!unreachable && told && droppedByService(*current_)) {
    // Back with no hold: the block went with the stop, and the tunnel stays
    // said to have ended because the service stopped.
    if (state.stream_end) return;
    auto back = std::make_shared<VpnConnection>(*current_);
    back->blocking = false;
    back->service = ServiceReach::kAnswers;
    publish(std::move(back));
  } else if (!unreachable && told && !current_->blocking &&
             (current_->status == VpnStatus::kDisconnected || current_->status == VpnStatus::kFailed)) {
    // Also a dial's failure to reach it: that holds only while the service is away.
    publish(initialConnection());
  }
}

Task<> Vpn2VpnRepository::unrequestedStop() {
  auto alive = alive_;
  Task<std::string> ask = service_.extensionStatus();
  const std::string status = co_await std::move(ask);
  if (!*alive) co_return;
  log(QStringLiteral("Q4Q-1701: tunnel stopped without a request → extension status=") + fromStd(status));
  if (active_) co_return;
  if (status == "serviceUnavailable" || status == "serviceStopping") {
    // The service stopped the tunnel as it stopped itself: a stop lifts the block.
    publish(droppedConnection(false));
  } else if (status == "serviceNotAnswering") {
    auto silent = std::make_shared<VpnConnection>();
    silent->service = ServiceReach::kSilent;
    publish(std::move(silent));
  } else {
    publish(initialConnection());
  }
}

Task<> Vpn2VpnRepository::restore() {
  listen();
  auto alive = alive_;
  Task<std::optional<vantle::Vpn2State>> ask = service_.state();
  std::optional<vantle::Vpn2State> state = co_await std::move(ask);
  if (!*alive) co_return;
  if (state) rememberFailure(*state);
  log(QStringLiteral("VPN2: restore → ") +
      (state ? QStringLiteral("system=%1 phase=%2").arg(fromStd(state->system), fromStd(state->phase))
             : QStringLiteral("no answer")));
  if (state && (state->isUp() || state->isBusy()) && !state->blocking) {
    active_ = true;
    publish(mapped(*state));
  } else if (state && state->blocking) {
    publish(blockingOf(*state));
  }
  flushLater();
}

Task<> Vpn2VpnRepository::prepare() {
  Task<> ask = service_.activateExtension();
  co_await std::move(ask);
}

Task<Result<>> Vpn2VpnRepository::disconnect(bool disarm, bool for_switch) {
  log(QStringLiteral("VPN2: disconnect active=%1 connecting=%2 switch=%3 disarm=%4")
          .arg(boolText(active_), boolText(dialing_), boolText(for_switch), boolText(disarm)));
  stop_mark_ = dial_counter_;
  stop_requested_ = true;
  const uint64_t stop_n = ++stop_counter_;
  auto alive = alive_;
  stop_probe_ = clock_.after(kStopProbeAfter, [this, alive, stop_n] {
    if (*alive && stop_requested_ && stop_n == stop_counter_) {
      spawnDetached(QStringLiteral("vpn2 stop probe"), probeDuringStop(stop_n));
    }
  });
  if (!for_switch) kill_switch_wish_.reset();
  stopping_for_switch_ = for_switch;

  Task<Outcome<bool>> stop =
      service_.disconnect(disarm && !for_switch, for_switch ? std::string("switch") : std::string("user"));
  Outcome<bool> answered = co_await std::move(stop);
  if (!*alive) co_return Err{Failure::cancelled()};
  stop_requested_ = false;
  if (!answered.ok()) {
    stopping_for_switch_ = false;
    co_return Err{Failure::platform(fromStd(answered.error().text()))};
  }

  if (!answered.value()) {
    Task<Vpn2TunnelService::Probe> ask = service_.probe();
    Vpn2TunnelService::Probe probed = co_await std::move(ask);
    if (!*alive) co_return Err{Failure::cancelled()};
    const std::optional<vantle::Vpn2State>& state = probed.state;
    if (!state) {
      // Neither the stop nor the state was answered: what the service did is not
      // known, so the last known state stays, told as a service that does not
      // answer or cannot be reached.
      log(QStringLiteral("Q4Q-1758: the stop and the state went unanswered → the last known state stays"));
      stopping_for_switch_ = false;
      if (probed.reach == Vpn2TunnelService::Reach::kSilent) {
        tellSilent();
      } else if (!current_->serviceAway()) {
        auto kept = std::make_shared<VpnConnection>(*current_);
        kept->failure = Vpn2Failures::fromNotReady(QStringLiteral("serviceUnavailable"));
        publish(std::move(kept));
      }
      co_return Err{Failure::platform(QStringLiteral("the tunnel service did not answer"))};
    }
    if (state->isUp() || state->systemActive()) {
      log(QStringLiteral("Q4Q-1758: the stop did not answer and the tunnel is still ") + fromStd(state->system));
      // No switch follows a stop that did not stop: a hold must show again.
      stopping_for_switch_ = false;
      active_ = true;
      publish(state->blocking ? blockingOf(*state) : mapped(*state));
      co_return Err{Failure::platform(QStringLiteral("the tunnel did not stop"))};
    }
  }
  active_ = false;
  if (current_->status != VpnStatus::kDisconnected) publish(initialConnection());
  co_return kOk;
}

Task<> Vpn2VpnRepository::probeDuringStop(uint64_t stop) {
  // A service that does not answer a stop may take its whole limit to say so:
  // a state query, answered at once by a running service, tells sooner.
  auto alive = alive_;
  Task<Vpn2TunnelService::Probe> ask = service_.probe();
  Vpn2TunnelService::Probe probed = co_await std::move(ask);
  if (!*alive || probed.state || !stop_requested_ || stop != stop_counter_) co_return;
  if (probed.reach == Vpn2TunnelService::Reach::kSilent) {
    tellSilent();
    co_return;
  }
  if (current_->serviceAway() || current_->serviceSilent()) co_return;
  log(QStringLiteral("Q4Q-1758: the service does not answer while the stop is out → the last known state stays"));
  auto kept = std::make_shared<VpnConnection>(*current_);
  kept->failure = Vpn2Failures::fromNotReady(QStringLiteral("serviceUnavailable"));
  publish(std::move(kept));
}

void Vpn2VpnRepository::tellSilent() {
  if (current_->service == ServiceReach::kSilent) return;
  log(QStringLiteral("VPN2: the service takes requests and answers none → the last known state stays, said so"));
  auto kept = std::make_shared<VpnConnection>(*current_);
  kept->service = ServiceReach::kSilent;
  publish(std::move(kept));
}

void Vpn2VpnRepository::heard() { heard_at_ = clock_.mono(); }

void Vpn2VpnRepository::watchService() {
  if (!active_ && current_->service != ServiceReach::kSilent) {
    quiet_timer_.reset();
    return;
  }
  if (quiet_timer_) return;
  auto alive = alive_;
  quiet_timer_ = clock_.after(kQuietProbe, [this, alive] {
    if (!*alive) return;
    quiet_timer_.reset();
    // A dial and a stop ask for themselves; a probe still out is enough.
    if (!dialing_ && !stop_requested_ && !probing_quiet_ && clock_.mono() - heard_at_ >= kQuietProbe) {
      spawnDetached(QStringLiteral("vpn2 quiet probe"), probeQuiet());
    }
    watchService();
  });
}

Task<> Vpn2VpnRepository::probeQuiet() {
  probing_quiet_ = true;
  auto alive = alive_;
  const MonoTime asked = clock_.mono();
  Task<Vpn2TunnelService::Probe> ask = service_.probe();
  Vpn2TunnelService::Probe probed = co_await std::move(ask);
  if (!*alive) co_return;
  probing_quiet_ = false;
  if (probed.state) {
    heard();
    // A silence told before ends with what it says now.
    if (current_->service == ServiceReach::kSilent) onState(*probed.state);
    co_return;
  }
  // A service that is away ends the subscription, which tells it.
  if (probed.reach == Vpn2TunnelService::Reach::kSilent && !dialing_ && !stop_requested_ && heard_at_ < asked)
    tellSilent();
}

Task<Result<>> Vpn2VpnRepository::applyKillSwitch(bool on) {
  if (current_->serviceSilent()) {
    // Nothing applies it while the service answers nothing: said at once, not after the request's limit.
    co_return Err{Failure::platform(QStringLiteral("kill switch %1: the Orvane VPN tunnel service is not answering")
                                        .arg(on ? QStringLiteral("arm") : QStringLiteral("disarm")))};
  }
  auto alive = alive_;
  Task<KillSwitchResult> apply = service_.applyKillSwitch(on);
  const KillSwitchResult r = co_await std::move(apply);
  if (!*alive) co_return Err{Failure::cancelled()};
  log(QStringLiteral("Q4Q-1758: Kill Switch %1 → holder applied now=%2 error=%3 tunnel=%4")
          .arg(on ? QStringLiteral("on") : QStringLiteral("off"), boolText(r.now),
               r.error ? fromStd(*r.error) : QStringLiteral("none"), enumName(current_->status)));
  if (r.error) {
    co_return Err{
        Failure::platform(QStringLiteral("kill switch %1: %2")
                              .arg(on ? QStringLiteral("arm") : QStringLiteral("disarm"), fromStd(*r.error)))};
  }
  if (!r.now) {
    // Here nothing applies a wish later without a service: say so rather than keep it.
    co_return Err{Failure::platform(QStringLiteral("kill switch %1: the Orvane VPN tunnel service is not running")
                                        .arg(on ? QStringLiteral("arm") : QStringLiteral("disarm")),
                                    QStringLiteral("serviceUnavailable"))};
  }
  kill_switch_wish_ = on;
  if (current_->status == VpnStatus::kConnected) {
    auto copy = std::make_shared<VpnConnection>(*current_);
    copy->kill_switch = on;
    publish(std::move(copy));
  }
  co_return kOk;
}

Task<std::optional<bool>> Vpn2VpnRepository::killSwitchInEffect() {
  struct Back {
    Vpn2VpnRepository& repo;
    bool await_ready() const noexcept { return !repo.current_->serviceSilent(); }
    void await_suspend(std::coroutine_handle<> h) { repo.back_waiters_.push_back(h); }
    void await_resume() const noexcept {}
  };
  auto alive = alive_;
  for (;;) {
    // A request it took while silent may still be carried out: ask only once it answers again.
    co_await Back{*this};
    if (!*alive) co_return std::nullopt;
    const MonoTime asked = clock_.mono();
    Task<Outcome<KillSwitchStatus>> ask = service_.killSwitchStatus();
    const Outcome<KillSwitchStatus> got = co_await std::move(ask);
    if (!*alive) co_return std::nullopt;
    if (!got.ok()) {
      if (!got.error().unanswered() || dialing_ || stop_requested_ || heard_at_ >= asked) co_return std::nullopt;
      tellSilent();
      continue;
    }
    heard();
    const KillSwitchStatus& status = got.value();
    log(QStringLiteral("Q4Q-1758: Kill Switch status blocking=%1 holding=%2 tunnel=%3")
            .arg(boolText(status.blocking), boolText(status.holding), boolText(status.tunnel)));
    if (status.holding) co_return true;
    if (!status.tunnel) co_return std::nullopt;
    if (current_->status == VpnStatus::kConnected && current_->kill_switch != status.blocking) {
      kill_switch_wish_ = status.blocking;
      auto copy = std::make_shared<VpnConnection>(*current_);
      copy->kill_switch = status.blocking;
      publish(std::move(copy));
    }
    co_return status.blocking;
  }
}

Task<> Vpn2VpnRepository::releaseAccess() {
  Task<> ask = service_.release();
  co_await std::move(ask);
}

Task<std::optional<std::string>> Vpn2VpnRepository::holderLogPath() {
  Task<std::optional<std::string>> ask = service_.logPath();
  co_return co_await std::move(ask);
}

Task<> Vpn2VpnRepository::openExtensionSettings() {
  Task<> ask = service_.openExtensionSettings();
  co_await std::move(ask);
}

Task<Result<>> Vpn2VpnRepository::pause(std::chrono::minutes) {
  co_return Err{Failure::platform(QStringLiteral("pause is Android / iOS only"))};
}

// ---- Traffic metering ----

void Vpn2VpnRepository::followTraffic(bool on) {
  if (!on) {
    if (!following_traffic_) return;
    following_traffic_ = false;
    traffic_timer_.reset();
    meter_.reset();
    counters_seen_ = false;
    return;
  }
  if (following_traffic_) return;
  following_traffic_ = true;
  scheduleTrafficTick();
}

void Vpn2VpnRepository::scheduleTrafficTick() {
  auto alive = alive_;
  traffic_timer_ = clock_.after(kTrafficEvery, [this, alive] {
    if (!*alive) return;
    scheduleTrafficTick();
    spawnDetached(QStringLiteral("vpn2 traffic"), readTraffic());
  });
}

Task<> Vpn2VpnRepository::readTraffic() {
  // One reading at a time; a tick that finds one running is lost.
  if (reading_traffic_) co_return;
  reading_traffic_ = true;
  auto alive = alive_;
  const MonoTime asked = clock_.mono();
  std::optional<Outcome<std::optional<vantle::Vpn2Traffic>>> got;
  try {
    Task<Outcome<std::optional<vantle::Vpn2Traffic>>> ask = service_.trafficReading();
    got.emplace(co_await std::move(ask));
  } catch (...) {
    if (*alive) reading_traffic_ = false;
    throw;
  }
  if (!*alive) co_return;
  // Cleared on every way out, an empty reading included, or metering would stop for good.
  reading_traffic_ = false;
  if (!got->ok()) {
    // A read the service took and never answered: nothing passes the tunnel it holds.
    // Unless the service was heard from since it was asked: a late end of a read from before.
    if (got->error().unanswered() && current_->status == VpnStatus::kConnected && !dialing_ && heard_at_ < asked)
      tellSilent();
    co_return;
  }
  heard();
  const std::optional<vantle::Vpn2Traffic>& reading = got->value();
  if (current_->service == ServiceReach::kSilent && current_->status == VpnStatus::kConnected) {
    // It answers again; the figures follow with the next reading.
    auto back = std::make_shared<VpnConnection>(*current_);
    back->service = ServiceReach::kAnswers;
    publish(std::move(back));
  }
  if (!reading || current_->status != VpnStatus::kConnected) co_return;
  if (!counters_seen_) {
    counters_seen_ = true;
    log(QStringLiteral("Q4Q-1735: traffic counters are coming from the holder"));
  }
  auto copy = std::make_shared<VpnConnection>(*current_);
  copy->traffic = meter_.add(*reading);
  copy->failure = nullptr;
  copy->paused_until.reset();
  copy->blocking = false;
  copy->service = ServiceReach::kAnswers;
  current_ = copy;
  emitToListeners(current_);
}

}  // namespace orv::ui
