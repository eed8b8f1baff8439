/*
 * Turns a dial, a stop or a server pick into repository calls, and folds the repository's
 * connection updates back into one observable state. Updates arrive in onConnection, which records
 * the connected event and passes them through keepSession, so that a server switch looks like one
 * session. The coroutines share the dial's start time, the session's start time, the switching
 * flag and the connect number. A coroutine that uses members after a co_await copies alive_
 * beforehand and tests the copy, because the cubit may be destroyed while it is suspended.
 */
#include "ui/shared/vpn/vpn_connection_cubit.h"

#include <utility>

#include "ui/core/app_log.h"

namespace orv::ui {

namespace {

QString idOr(const std::optional<VpnServer>& server, const QString& none) { return server ? server->id : none; }

// The cast truncates towards zero, so 3.9 s counts as 3.
int64_t wholeSeconds(WallTime from, WallTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

void VpnConnectionState::describe(SummaryFields& fields) const {
  fields.addOpaque("status", enumName(connection->status).toStdString());
  fields.add("blocking", connection->blocking);
  fields.add("failure", connection->failure);
}

VpnConnectionCubit::VpnConnectionCubit(VpnConnectionEvents& events, Vpn2ServersRepository& servers,
                                       LoadSettings settings, Vpn2VpnRepository& vpn, Clock& clock, Log log)
    : StateHolder("VpnConnectionCubit", VpnConnectionState{vpn.current(), std::nullopt, std::nullopt},
                  EmitPolicy::kEveryEmission),
      events_(events),
      servers_(servers),
      settings_(std::move(settings)),
      vpn_(vpn),
      clock_(clock),
      log_(std::move(log)) {
  // Calling an empty std::function throws, so an omitted log is replaced before the first line is
  // written.
  if (!log_) log_ = [](const QString& line) { appLog(line); };
}

// Suspended coroutines hold their own copy of this pointer, so the flag outlives the cubit and
// tells them to return before touching a member.
VpnConnectionCubit::~VpnConnectionCubit() { *alive_ = false; }

void VpnConnectionCubit::close() {
  connection_sub_.reset();
  StateHolderBase::close();
}

QString VpnConnectionCubit::selectedId() const { return idOr(state().selected_server, QStringLiteral("fastest")); }

Task<> VpnConnectionCubit::onInit() {
  // A second call restores the selection again but must not subscribe twice, or status changes
  // would be handled twice.
  if (!subscribed_) {
    subscribed_ = true;
    connection_sub_ = vpn_.watch([this](const VpnConnectionPtr& c) { onConnection(c); });
  }
  auto alive = alive_;
  Task<std::optional<QString>> read = servers_.selectedServerId();
  const std::optional<QString> saved = co_await std::move(read);
  // With nothing saved the selection stays empty, which means the fastest server, and no catalogue
  // is fetched.
  if (!*alive || !saved) co_return;
  Task<Result<std::vector<VpnServer>>> fetch = servers_.fetchServers();
  const Result<std::vector<VpnServer>> list = co_await std::move(fetch);
  if (!*alive || !list.ok() || isClosed()) co_return;
  // A saved id missing from the list leaves the selection empty; the stored choice is not
  // rewritten.
  for (const VpnServer& s : list.ok()->value) {
    if (s.id == *saved) {
      emitState(VpnConnectionState{state().connection, s, state().effect});
      co_return;
    }
  }
}

void VpnConnectionCubit::onConnection(const VpnConnectionPtr& connection) {
  if (isClosed()) return;
  // The state still holds the previous status here, because the new one is emitted last. An update
  // with an unchanged status is passed on without a log line or an event.
  if (connection->status != state().status()) {
    QString line = QStringLiteral("VPN: %1 -> %2, server=%3")
                       .arg(enumName(state().status()), enumName(connection->status),
                            idOr(connection->server, QStringLiteral("-")));
    if (connection->failure) line += QStringLiteral(", failure=") + connection->failure->toString();
    log(line);
    // The start time is set by connect() and cleared after the event, so a tunnel that came up
    // without a dial from here records nothing.
    if (connection->status == VpnStatus::kConnected && connect_started_at_) {
      events_.connected(protocol_name_, wholeSeconds(*connect_started_at_, clock_.now()),
                        idOr(connection->server, QStringLiteral("fastest")));
      connect_started_at_.reset();
    }
  }
  emitState(VpnConnectionState{keepSession(connection), state().selected_server, state().effect});
}

// Connected at 100, switched, connected again at 165: the state goes on showing 100, because the
// first connection time was kept in period_start_.
VpnConnectionPtr VpnConnectionCubit::keepSession(const VpnConnectionPtr& connection) {
  switch (connection->status) {
    case VpnStatus::kConnected:
      if (!period_start_) period_start_ = connection->connected_at;
      break;
    case VpnStatus::kDisconnected:
    case VpnStatus::kFailed:
      // During a switch the old tunnel's end also arrives here; clearing then would restart the
      // timer.
      if (!switching_) period_start_.reset();
      break;
    case VpnStatus::kConnecting:
    case VpnStatus::kDisconnecting:
      break;
  }
  if (connection->status == VpnStatus::kConnected && period_start_ && period_start_ != connection->connected_at) {
    // The record is shared through the pointer, so the changed time goes into a copy.
    auto copy = std::make_shared<VpnConnection>(*connection);
    copy->connected_at = period_start_;
    return copy;
  }
  return connection;
}

Task<> VpnConnectionCubit::connect() {
  // Asks the repository rather than the cubit's state. A connected tunnel passes this check, as
  // selectServer() stops it before dialling.
  const VpnStatus now = vpn_.current()->status;
  if (now == VpnStatus::kConnecting || now == VpnStatus::kDisconnecting) {
    log(QStringLiteral("ZDL-1449: connect ignored, tunnel ") + enumName(now));
    co_return;
  }
  if (!switching_) period_start_.reset();
  // Numbered before the first suspension, so the numbers follow the order of the calls.
  const uint64_t generation = ++connect_generation_;
  auto alive = alive_;
  Task<VpnSettings> load = settings_();
  const VpnSettings settings = co_await std::move(load);
  if (!*alive) co_return;
  // Taken after the settings are loaded, so that load is not counted, and before the dial, so an
  // update that arrives during it finds the time set.
  connect_started_at_ = clock_.now();
  protocol_name_ = enumName(settings.protocol);
  log(QStringLiteral("VPN: connect to %1, protocol=%2, killSwitch=%3")
          .arg(selectedId(), protocol_name_, boolText(settings.kill_switch)));
  events_.connectStart(protocol_name_, selectedId());

  Task<Result<>> dial = vpn_.connect(settings.kill_switch, settings.protocol, state().selected_server);
  const Result<> result = co_await std::move(dial);
  if (!*alive) co_return;
  // If dial 1 ends after dial 2 began, 1 differs from 2 and the times of dial 2 are left alone.
  const bool latest = generation == connect_generation_;
  if (result.ok()) {
    // The setting may have changed while the dial ran with the old value. Off at the start and on
    // now means the tunnel still has to be given on.
    Task<VpnSettings> reload = settings_();
    const VpnSettings after = co_await std::move(reload);
    if (!*alive) co_return;
    if (after.kill_switch != settings.kill_switch) {
      log(QStringLiteral("Q4Q-1758: Kill Switch changed during the connect → applying ") + boolText(after.kill_switch));
      Task<Result<>> apply = vpn_.applyKillSwitch(after.kill_switch);
      co_await std::move(apply);
    }
    co_return;
  }
  const FailurePtr& failure = result.err()->failure;
  // A cancelled dial is logged but records no failure event.
  if (failure->kind() == FailureKind::kCancelled) {
    if (latest) {
      connect_started_at_.reset();
      period_start_.reset();
    }
    log(QStringLiteral("ZDL-1453: connect cancelled by the user"));
    co_return;
  }
  log(QStringLiteral("ZDL-1453: connect failed: ") + failure->toString());
  if (latest) {
    connect_started_at_.reset();
    period_start_.reset();
  }
  events_.connectFailed(protocol_name_, failure);
}

// Stores and shows the pick, then acts on the status read at entry: a live tunnel is switched, a
// stopped or failed one is dialled, and during a disconnect the pick just waits for the next
// connect.
Task<> VpnConnectionCubit::selectServer(std::optional<VpnServer> server) {
  const VpnStatus status = state().status();
  const bool live = status == VpnStatus::kConnected || status == VpnStatus::kConnecting;
  const QString id = idOr(server, QStringLiteral("fastest"));
  log(QStringLiteral("VPN: server selected %1, switch=%2").arg(id, boolText(live)));
  events_.serverSelected(live, id);
  const QString from = selectedId();
  auto alive = alive_;
  Task<> save = servers_.setSelectedServerId(server ? std::optional<QString>(server->id) : std::nullopt);
  co_await std::move(save);
  if (!*alive) co_return;
  // Must come before connect(), which takes the server from the state.
  emitState(VpnConnectionState{state().connection, server, state().effect});
  if (status == VpnStatus::kDisconnecting) co_return;
  if (!live) {
    Task<> dial = connect();
    co_await std::move(dial);
    co_return;
  }

  if (!period_start_) period_start_ = state().connection->connected_at;
  // Set before the stop, so that neither the old tunnel's end nor connect() clears the session's
  // start.
  switching_ = true;
  Task<bool> read = killSwitchOn();
  const bool kill_switch = co_await std::move(read);
  if (!*alive) co_return;
  log(QStringLiteral("Q4Q-1758: switch to %1 from %2 killSwitch=%3 → stop (reason switch), then connect")
          .arg(id, idOr(state().connection->server, QStringLiteral("fastest")), boolText(kill_switch)));
  try {
    // False leaves the Kill Switch profile armed between the two tunnels; true marks the stop as
    // part of a switch.
    Task<Result<>> stop = vpn_.disconnect(false, true);
    const Result<> stopped = co_await std::move(stop);
    if (!*alive) co_return;
    if (stopped.err()) {
      log(QStringLiteral("Q4Q-1757: switch stopped short, the old tunnel stays: ") +
          stopped.err()->failure->toString());
      switching_ = false;
      co_return;
    }
    Task<> dial = connect();
    co_await std::move(dial);
  } catch (...) {
    // A flag left set would make keepSession hold the old start time after a later failure or
    // stop.
    if (*alive) switching_ = false;
    throw;
  }
  if (!*alive) co_return;
  log(QStringLiteral("Q4Q-1758: switch done → %1 server=%2")
          .arg(enumName(state().status()), idOr(state().connection->server, QStringLiteral("fastest"))));
  switching_ = false;
}

Task<> VpnConnectionCubit::toggle() {
  const VpnConnectionPtr& c = state().connection;
  // A failed tunnel can still be blocking traffic, so blocking is tested first and the tap stops
  // it instead of dialling. While disconnecting without a block, a tap does nothing.
  if (c->blocking || c->status == VpnStatus::kConnecting || c->status == VpnStatus::kConnected) {
    Task<> stop = disconnect();
    co_await std::move(stop);
  } else if (c->status == VpnStatus::kDisconnected || c->status == VpnStatus::kFailed) {
    Task<> dial = connect();
    co_await std::move(dial);
  }
}

Task<> VpnConnectionCubit::disconnect() {
  // Read before the resets below, which would otherwise lose the session's length.
  const std::optional<WallTime> since = period_start_ ? period_start_ : state().connection->connected_at;
  log(QStringLiteral("VPN: disconnect requested in ") + enumName(state().status()));
  // A connected update that still arrives must not be recorded as this dial's success.
  connect_started_at_.reset();
  period_start_.reset();
  auto alive = alive_;
  Task<VpnSettings> load = settings_();
  const VpnSettings settings = co_await std::move(load);
  if (!*alive) co_return;
  log(QStringLiteral("Q4Q-1758: disconnect with Kill Switch setting=%1 → %2")
          .arg(boolText(settings.kill_switch),
               settings.kill_switch ? QStringLiteral("profile stays armed") : QStringLiteral("profile disarmed")));
  // The first argument disarms the profile, hence the negation: switch on gives false.
  Task<Result<>> stop = vpn_.disconnect(!settings.kill_switch, false);
  const Result<> stopped = co_await std::move(stop);
  if (!*alive) co_return;
  // Only a stop the service carried out ends the session the event counts.
  if (const Err* err = stopped.err()) {
    log(QStringLiteral("VPN: the disconnect did not happen: ") + err->failure->toString());
    co_return;
  }
  // Stopping a dial that had not connected has no start time and reports 0.
  events_.disconnected(since ? wholeSeconds(*since, clock_.now()) : 0);
}

Task<> VpnConnectionCubit::autoConnect() {
  auto alive = alive_;
  Task<VpnSettings> load = settings_();
  const VpnSettings settings = co_await std::move(load);
  if (!*alive) co_return;
  const VpnStatus status = vpn_.current()->status;
  QString reason;
  if (!settings.auto_connect) {
    reason = QStringLiteral("off");
  } else if (status != VpnStatus::kDisconnected && status != VpnStatus::kFailed) {
    reason = QStringLiteral("tunnel ") + enumName(status);
  } else if (!vpn_.canConnectUnattended()) {
    reason = QStringLiteral("system VPN permission not given yet");
  }
  log(QStringLiteral("ZDL-1451: auto-connect → ") +
      (reason.isEmpty() ? QStringLiteral("connecting") : QStringLiteral("skipped (%1)").arg(reason)));
  // Detached, so the caller does not wait for the dial to finish.
  if (reason.isEmpty()) spawnDetached(QStringLiteral("auto-connect"), connect());
}

Task<bool> VpnConnectionCubit::killSwitchOn() {
  Task<VpnSettings> load = settings_();
  const VpnSettings settings = co_await std::move(load);
  co_return settings.kill_switch;
}

Task<> VpnConnectionCubit::pause(std::chrono::minutes) {
  log(QStringLiteral("ZDL-1555: pause ignored in ") + enumName(state().status()));
  co_return;
}

void VpnConnectionCubit::effectHandled() {
  emitState(VpnConnectionState{state().connection, state().selected_server, std::nullopt});
}

Task<> VpnConnectionCubit::openExtensionSettings() {
  Task<> open = vpn_.openExtensionSettings();
  co_await std::move(open);
}

}  // namespace orv::ui
