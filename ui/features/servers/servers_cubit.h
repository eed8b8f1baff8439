#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "ui/core/async.h"
#include "ui/core/result.h"
#include "ui/core/state_holder.h"
#include "ui/shared/domain/vpn/vpn_records.h"

namespace orv::ui::servers {

// What the holder needs of the servers repository.
class ServersSource {
 public:
  virtual ~ServersSource() = default;
  virtual Task<QSet<QString>> favoriteIds() = 0;
  virtual Task<Result<QList<VpnServer>>> fetchServers(bool force_refresh) = 0;
  virtual Task<QList<VpnServer>> measurePings(QList<VpnServer> servers) = 0;
  virtual Task<> setFavorite(QString id, bool on) = 0;
};

// The two events the holder reports ("servers_load_failed", "server_favorite").
class ServersAnalytics {
 public:
  virtual ~ServersAnalytics() = default;
  virtual void serversLoadFailed(const FailurePtr& failure) = 0;
  virtual void serverFavorite(const QString& id, bool on) = 0;
};

enum class ServersStatus { kLoading, kReady, kError };
enum class ServersTab { kAll, kFavorites };
std::string_view enumName(ServersStatus status);
std::string_view enumName(ServersTab tab);

// A missing ping sorts after every measured one.
inline constexpr int kUnmeasuredPing = 1 << 30;

struct ServersState {
  static constexpr const char* kTypeName = "ServersState";

  ServersStatus status = ServersStatus::kLoading;
  QList<VpnServer> servers;
  QSet<QString> favorite_ids;
  ServersTab tab = ServersTab::kAll;
  QString query;  // as typed
  bool is_no_internet = false;
  std::optional<TunnelFailureKind> setup_issue;

  // The list the screen shows: filtered by tab and query, sorted by ping.
  QList<VpnServer> visible() const;
  bool isSearchEmpty() const;
  bool isFavoritesEmpty() const;
  bool showsFastestRow() const;

  void describe(SummaryFields& fields) const;
};

class ServersCubit final : public StateHolder<ServersState> {
 public:
  // `log` defaults to appLog.
  ServersCubit(ServersSource& source, ServersAnalytics& analytics, std::function<void(const QString&)> log = {});
  ~ServersCubit() override;

  Task<> onInit();
  Task<> load(bool force_refresh = false);
  void queryChanged(const QString& text);
  void tabChanged(ServersTab tab);
  Task<> toggleFavorite(const QString& id);

 private:
  ServersSource& source_;
  ServersAnalytics& analytics_;
  std::function<void(const QString&)> log_;
  // Loads overlap; each takes a number, and a result older than the list on
  // screen is dropped so a slow load never replaces a newer one.
  uint64_t loads_started_ = 0;
  uint64_t list_from_load_ = 0;
  // Favourite writes go out one after another, in the order of the toggles.
  std::deque<std::pair<QString, bool>> writes_;
  bool writing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orv::ui::servers
