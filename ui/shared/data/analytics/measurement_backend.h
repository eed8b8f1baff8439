#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "ui/shared/data/analytics/analytics.h"
#include "ui/shared/data/https_client.h"
#include "ui/shared/data/log_sink.h"

namespace orv::ui {

class PreferencesService;

// Posts analytics events in batches of up to 20 to a measurement-protocol
// collection endpoint. One per process; must outlive its posts (inFlight()).
class MeasurementProtocolBackend final : public AnalyticsBackend {
 public:
  struct Endpoint {
    QString base;  // the path "/mp/collect" is added
    QString measurement_id;
    QString api_secret;
    // A post that never answers must not keep its batch for ever.
    HttpLimits limits{std::chrono::seconds(10), std::chrono::seconds(15), std::chrono::seconds(15)};
    QList<QSslCertificate> extra_authorities{};
    static Endpoint fromBuild();
  };
  using Json = nlohmann::ordered_json;

  MeasurementProtocolBackend(Endpoint endpoint, PreferencesService& preferences, Clock& clock,
                             LogSink log = defaultLogSink());
  ~MeasurementProtocolBackend() override;

  // `params`: a JSON object of texts, whole numbers and booleans.
  void send(const QString& name, const Json& params) override;
  void screen(const QString& route) override {
    send(QStringLiteral("screen_view"), Json{{"screen_name", route.toStdString()}});
  }
  void setUserProperty(const QString& name, const QString& value) override;
  Task<> flush();

  // Batches being posted now.
  int inFlight() const { return in_flight_; }

 private:
  std::optional<QString> clientIdOrCreate();
  void startFlush();

  Endpoint endpoint_;
  PreferencesService& preferences_;
  Clock& clock_;
  LogSink log_;
  HttpsClient http_;
  Json queue_ = Json::array();
  Json user_properties_ = Json::object();
  long long session_id_;
  std::optional<QString> client_id_;
  std::unique_ptr<Clock::Timer> flush_timer_;
  int in_flight_ = 0;
};

}  // namespace orv::ui
