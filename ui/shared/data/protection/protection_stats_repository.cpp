/*
 * Turns the feed's connection events into a list of tunnel sessions and derives the statistics
 * from it. start() loads the stored list, then applies the current connection and subscribes; from
 * there onConnection() updates the list and decides when to call save(), which prunes, recomputes
 * and writes. Figures go to listeners through the event loop, while currentStats() changes at
 * once. Between saves the list in memory runs ahead of both the figures and the preference.
 */
#include "ui/shared/data/protection/protection_stats_repository.h"

#include <QMetaObject>
#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "ui/shared/data/preferences.h"

namespace orv::ui {

namespace {

constexpr QLatin1String kSessionsKey("protection_sessions");

// Times beyond what the clock's type holds (about the years 1678 to 2262)
// would overflow on conversion; such an item is skipped like any other
// unreadable one.
bool representable(const nlohmann::json& item) {
  // In nanoseconds this is 9.0e18, just below the 9.22e18 that a signed 64-bit count can hold.
  constexpr int64_t kLimitMs = 9'000'000'000'000;
  if (!item.is_object()) return true;
  for (const char* key : {"start", "lastSeen"}) {
    auto it = item.find(key);
    if (it == item.end()) continue;
    // Tested as unsigned first: a value above the int64_t maximum would turn negative if read as
    // signed.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(kLimitMs)) return false;
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      const int64_t ms = it->get<int64_t>();
      if (ms > kLimitMs || ms < -kLimitMs) return false;
    }
  }
  return true;
}

}  // namespace

ProtectionStatsRepositoryImpl::ProtectionStatsRepositoryImpl(PreferencesService& prefs, ConnectionFeed& vpn,
                                                             Clock& clock, LogSink log)
    : prefs_(prefs), vpn_(vpn), clock_(clock), log_(std::move(log)) {}

ProtectionStatsRepositoryImpl::~ProtectionStatsRepositoryImpl() = default;

Task<> ProtectionStatsRepositoryImpl::start() {
  if (started_) co_return;
  // Set before the read, so a start() that failed is not retried by a second call.
  started_ = true;
  const std::optional<QString> stored = prefs_.getString(kSessionsKey);
  std::vector<ProtectionSession> sessions;
  if (stored && !stored->isEmpty()) {
    const std::string text = stored->toStdString();
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
      log_(QStringLiteral("ZDL-1555: protection stats unreadable → starting afresh"), {});
    } else if (value.is_array()) {
      for (const nlohmann::json& item : value) {
        if (!representable(item)) continue;
        if (auto session = ProtectionSession::fromJson(item)) sessions.push_back(*session);
      }
    }
  }
  sessions_ = std::move(sessions);
  recompute();
  log_(QStringLiteral("ZDL-1555: protection stats — %1 sessions kept").arg(sessions_.size()), {});
  // The stored list must be in place by now, because this call may save and would otherwise
  // replace it with a single session.
  onConnection(*vpn_.current());
  vpn_sub_ = vpn_.watch([this](const VpnConnectionPtr& connection) { onConnection(*connection); });
  co_return;
}

Subscription ProtectionStatsRepositoryImpl::watch(std::function<void(const ProtectionStats&)> listener) {
  const uint64_t id = listeners_->next_id++;
  listeners_->entries.emplace(id, std::move(listener));
  // A weak reference lets a Subscription outlive the repository; ending it then does nothing.
  std::weak_ptr<Listeners> weak = listeners_;
  return Subscription([weak, id] {
    if (auto l = weak.lock()) l->entries.erase(id);
  });
}

void ProtectionStatsRepositoryImpl::onConnection(const VpnConnection& connection) {
  if (connection.status != VpnStatus::kConnected || !connection.connected_at) {
    // Without a save in this run there is nothing to close, so the stored text stays as it is.
    // last_save_ is not reset, so each later event without a connection saves again.
    if (last_save_) save();
    return;
  }
  const WallTime now = clock_.now();
  const WallTime start = *connection.connected_at;
  const int64_t bytes = connection.traffic.bytes;
  std::vector<ProtectionSession> next = sessions_;
  auto it = std::find_if(next.begin(), next.end(), [&](const ProtectionSession& s) { return s.start == start; });
  const bool existed = it != next.end();
  // The larger count wins: if 299000 bytes are followed by 10, the session keeps 299000.
  if (existed) {
    *it = it->copyWith(std::max(it->bytes, bytes), now);
  } else {
    next.push_back({start, now, bytes});
  }
  sessions_ = std::move(next);
  // A new session, or the first event of a run, is saved at once; otherwise an event 59 s after
  // the last save writes nothing and one at 60 s does.
  if (existed && last_save_ && now - *last_save_ < kSaveEvery) return;
  save();
}

void ProtectionStatsRepositoryImpl::save() {
  const WallTime now = clock_.now();
  last_save_ = now;
  const WallTime cutoff = now - kKeepFor;
  std::vector<ProtectionSession> kept;
  for (const ProtectionSession& s : sessions_) {
    // A session is judged by its end: one begun 61 days ago and last seen 59 days ago stays.
    if (s.last_seen > cutoff) kept.push_back(s);
  }
  sessions_ = std::move(kept);
  recompute();
  nlohmann::json list = nlohmann::json::array();
  for (const ProtectionSession& s : sessions_) list.push_back(s.toJson());
  try {
    prefs_.setString(kSessionsKey, QString::fromStdString(list.dump()));
  } catch (...) {
    // Nobody waits for a save: its failure is reported like any detached
    // task's, and the next save writes the whole list again.
    reportUncaught(QStringLiteral("protection stats save"), std::current_exception());
  }
}

void ProtectionStatsRepositoryImpl::recompute() {
  current_ = ProtectionStats::compute(sessions_, clock_.now());
  std::weak_ptr<Listeners> weak = listeners_;
  const ProtectionStats stats = current_;
  QMetaObject::invokeMethod(
      anchor_.get(),
      [weak, stats] {
        auto listeners = weak.lock();
        if (!listeners) return;
        // A snapshot: a listener may unsubscribe while called.
        const auto entries = listeners->entries;
        for (const auto& [id, listener] : entries) {
          // Skips a listener that an earlier one in this round has unsubscribed.
          if (listeners->entries.count(id)) listener(stats);
        }
      },
      Qt::QueuedConnection);
}

}  // namespace orv::ui
