/*
 * Holds the state of the protection page and runs the check the user asks for. onInit() subscribes
 * to connection and statistics updates, then loads the settings and marks the state as loaded.
 * runCheck() reads the byte counter, waits, reads it again and publishes a verdict with the time
 * of the check. Each update copies the current state, changes some fields and emits the copy.
 */
#include "ui/features/protection/protection_cubit.h"

#include <utility>

#include "ui/core/app_log.h"

namespace orv::ui::protection {

namespace {

// The connection record keeps 0 until the first counter read of a session,
// so 0 is "no counter yet".
std::optional<int64_t> byteTotal(const VpnConnectionPtr& connection) {
  // A missing counter must not pass as a number: 0 before and 500 after would otherwise read as
  // flowing traffic.
  if (!connection || connection->traffic.bytes <= 0) return std::nullopt;
  return connection->traffic.bytes;
}

ProtectionState initialState(VpnConnectionPtr connection, ProtectionStats stats) {
  ProtectionState s;
  s.connection = std::move(connection);
  s.stats = stats;
  return s;
}

}  // namespace

QString enumName(ProtectionCheckPhase v) {
  switch (v) {
    case ProtectionCheckPhase::kIdle:
      return QStringLiteral("idle");
    case ProtectionCheckPhase::kRunning:
      return QStringLiteral("running");
    case ProtectionCheckPhase::kDone:
      return QStringLiteral("done");
  }
  // Reached only by a value outside the enum. Without a default case, the compiler can warn when
  // an enumerator has no branch above.
  return QStringLiteral("idle");
}

QString enumName(TrafficCheck v) {
  switch (v) {
    case TrafficCheck::kUnknown:
      return QStringLiteral("unknown");
    case TrafficCheck::kFlowing:
      return QStringLiteral("flowing");
    case TrafficCheck::kQuiet:
      return QStringLiteral("quiet");
  }
  return QStringLiteral("unknown");
}

void ProtectionState::describe(SummaryFields& fields) const {
  fields.addOpaque("status", enumName(connection->status).toStdString());
  fields.add("killSwitch", kill_switch);
  fields.addOpaque("phase", enumName(phase).toStdString());
  fields.addOpaque("traffic", enumName(traffic).toStdString());
  fields.add("isLoaded", is_loaded);
}

// A rise from 1000 to 1500 is flowing; an unchanged 1000 is quiet, and so is a counter that fell
// to 200. A missing reading gives unknown, not quiet.
TrafficCheck trafficVerdict(bool connected, std::optional<int64_t> before, std::optional<int64_t> after) {
  if (!connected || !before || !after) return TrafficCheck::kUnknown;
  return *before < *after ? TrafficCheck::kFlowing : TrafficCheck::kQuiet;
}

// The base is built before the members, so the first state reads from the parameters and not from
// vpn_ and stats_. The ports and the clock are kept by reference and must outlive the cubit.
ProtectionCubit::ProtectionCubit(ProtectionAnalyticsPort& analytics, ProtectionSettingsPort& settings,
                                 ProtectionStatsPort& stats, ProtectionVpnPort& vpn, Clock& clock, Log log)
    : StateHolder("ProtectionCubit", initialState(vpn.current(), stats.currentStats()), EmitPolicy::kEveryEmission),
      analytics_(analytics),
      settings_(settings),
      stats_(stats),
      vpn_(vpn),
      clock_(clock),
      log_(std::move(log)) {}

ProtectionCubit::~ProtectionCubit() { close(); }

void ProtectionCubit::log(const QString& line) const {
  if (log_) {
    log_(line);
  } else {
    appLog(line);
  }
}

void ProtectionCubit::close() {
  // Both subscriptions go before the base closes; the callbacks test isClosed() as well, since
  // they emit.
  connection_sub_.reset();
  stats_sub_.reset();
  StateHolderBase::close();
}

Task<> ProtectionCubit::onInit() {
  // This copy lives in the coroutine, so it can still be tested after the cubit is gone.
  const std::weak_ptr<int> life = life_;
  analytics_.track(QStringLiteral("protection_open"));
  connection_sub_ = vpn_.watch([this](const VpnConnectionPtr& connection) {
    if (isClosed()) return;
    ProtectionState next = state();
    next.connection = connection;
    emitState(std::move(next));
  });
  stats_sub_ = stats_.watch([this](const ProtectionStats& stats) {
    if (isClosed()) return;
    ProtectionState next = state();
    next.stats = stats;
    emitState(std::move(next));
  });
  const VpnSettings settings = co_await settings_.load();
  // The order matters: isClosed() is a member call and may run only once the cubit is known to be
  // alive.
  if (life.expired() || isClosed()) co_return;
  ProtectionState next = state();
  // Both are read afresh, as they may have changed while the settings loaded.
  next.connection = vpn_.current();
  next.stats = stats_.currentStats();
  next.kill_switch = settings.kill_switch;
  next.system_kill_switch = vpn_.systemKillSwitch();
  next.auto_protect.reset();
  next.is_loaded = true;
  emitState(std::move(next));
}

Task<> ProtectionCubit::runCheck() {
  // The running phase is emitted before the first wait, so a second call made during a check ends
  // here.
  if (isClosed() || state().phase == ProtectionCheckPhase::kRunning) co_return;
  const std::weak_ptr<int> life = life_;
  ProtectionState running = state();
  running.phase = ProtectionCheckPhase::kRunning;
  emitState(std::move(running));

  // Taken before the settings load, so the measured span covers that load as well as kCheckWait.
  const std::optional<int64_t> before = byteTotal(vpn_.current());
  const VpnSettings settings = co_await settings_.load();
  if (life.expired()) co_return;
  const std::optional<SystemKillSwitch> system = vpn_.systemKillSwitch();
  co_await sleepFor(clock_, kCheckWait);
  // A page popped during the wait hears nothing more of its check.
  if (life.expired() || isClosed()) co_return;

  const VpnConnectionPtr now = vpn_.current();
  const bool connected = now->status == VpnStatus::kConnected;
  const TrafficCheck verdict = trafficVerdict(connected, before, byteTotal(now));
  // Only the connection decides the result: a connected session with quiet traffic still gives
  // "protected".
  const QString result = connected ? QStringLiteral("protected") : QStringLiteral("not_protected");
  log(QStringLiteral("ZDL-1555: protection check → ") + result + QStringLiteral(" traffic=") + enumName(verdict) +
      QStringLiteral(" kill_switch=") + (settings.kill_switch ? QStringLiteral("true") : QStringLiteral("false")));
  analytics_.track(QStringLiteral("protection_check"), {{QStringLiteral("result"), result}});

  // Taken anew and not from the copy made at the start, so statistics that arrived during the wait
  // are kept.
  ProtectionState done = state();
  done.connection = now;
  done.kill_switch = settings.kill_switch;
  done.system_kill_switch = system;
  done.phase = ProtectionCheckPhase::kDone;
  done.traffic = verdict;
  done.checked_at = clock_.now();
  emitState(std::move(done));
}

}  // namespace orv::ui::protection
