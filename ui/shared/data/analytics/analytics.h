#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "ui/core/result.h"
#include "ui/shared/data/log_sink.h"

namespace orv::ui {

// One analytics event: a lower snake case name and its parameters (texts,
// whole numbers, booleans) in insertion order. Made only by the catalogue.
struct AnalyticsEvent {
  using Params = nlohmann::ordered_json;
  QString name;
  Params params = Params::object();

  static AnalyticsEvent vpnConnectStart(const QString& server, const QString& protocol);
  static AnalyticsEvent vpnConnectFailed(const QString& reason, const QString& protocol);
  static AnalyticsEvent vpnConnected(const QString& server, const QString& protocol, long long seconds);
  static AnalyticsEvent vpnDisconnect(long long duration_sec);
  static AnalyticsEvent vpnPause(long long minutes);
  static AnalyticsEvent serverSelected(const QString& server, bool is_switch);
  static AnalyticsEvent serverFavorite(const QString& server, bool is_on);
  static AnalyticsEvent serversLoadFailed(const QString& reason);
  static AnalyticsEvent protocolChanged(const QString& protocol);
  static AnalyticsEvent settingChanged(const QString& setting, bool is_on);
  static AnalyticsEvent onboardingStep(long long step);
  static AnalyticsEvent onboardingFinish();
  static AnalyticsEvent login(const QString& method);
  static AnalyticsEvent loginFailed(const QString& method, const QString& reason);
  static AnalyticsEvent registered();  // "register"
  static AnalyticsEvent registerFailed(const QString& reason);
  static AnalyticsEvent magicLinkFailed(const QString& reason);
  static AnalyticsEvent passwordResetFailed(const QString& reason);
  static AnalyticsEvent sessionEnded(const QString& reason);
  static AnalyticsEvent accountDeleteFailed(const QString& reason);
  static AnalyticsEvent manageAccountOpen(bool signed_in);
  static AnalyticsEvent supportContact(bool mail_opened);
  static AnalyticsEvent legalOpen(const QString& document);
  static AnalyticsEvent rateUsOpen(const QString& flow);
  static AnalyticsEvent rateUsSubmit(long long stars);
  static AnalyticsEvent shareLogs(const QString& result);
  static AnalyticsEvent updatePrompt(const QString& kind);
  static AnalyticsEvent updateTap(const QString& kind);
  static AnalyticsEvent appError(const QString& source, const QString& type);
  static AnalyticsEvent protectionCheck(bool is_protected);
  // The events without parameters: "app_open", "logout", ...
  static AnalyticsEvent constant(const char* name);

  // At most the first 100 characters.
  static QString cut(const QString& text);
};

// "network", "server_503", "tunnel_X_DNS", ...: the reason failure events carry.
QString failureReason(const Failure& failure);

class AnalyticsBackend {
 public:
  virtual ~AnalyticsBackend() = default;
  virtual void send(const QString& name, const AnalyticsEvent::Params& params) = 0;
  virtual void screen(const QString& route) = 0;
  virtual void setUserProperty(const QString& name, const QString& value) = 0;
};

// The front every caller reports to. Calls made before a back end is
// attached are held (up to 200) and replayed by attach(). A back end that
// throws never reaches the caller. GUI thread only.
class AnalyticsService {
 public:
  explicit AnalyticsService(LogSink log = defaultLogSink()) : log_(std::move(log)) {}

  void track(const AnalyticsEvent& event);
  void screen(const QString& route);
  void setUserProperty(const QString& name, const QString& value);
  // Once per process; the back end must outlive the service.
  void attach(AnalyticsBackend& backend);

 private:
  using Call = std::function<void(AnalyticsBackend&)>;
  void dispatch(Call call);
  void guard(const Call& call, AnalyticsBackend& backend);

  LogSink log_;
  AnalyticsBackend* backend_ = nullptr;
  std::vector<Call> buffer_;
};

}  // namespace orv::ui
