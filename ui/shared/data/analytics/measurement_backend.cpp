/*
 * Queues events and posts them in batches to a measurement-protocol endpoint. send() starts a
 * flush at 20 events or arms a timer for fewer. flush() takes its batch off the queue before it
 * suspends, so several posts can be under way without sharing an event. The client id and user
 * properties are added as a batch is built, and a failed batch is logged and dropped.
 */
#include "ui/shared/data/analytics/measurement_backend.h"

#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>
#include <utility>
#include <variant>

#include "ui/core/app_settings.h"
#include "ui/shared/data/preferences.h"

namespace orv::ui {

namespace {

const QString kClientIdKey = QStringLiteral("analytics_client_id");
constexpr size_t kBatch = 20;
constexpr auto kFlushDelay = std::chrono::seconds(5);

long long epochSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

MeasurementProtocolBackend::Endpoint MeasurementProtocolBackend::Endpoint::fromBuild() {
  return {QString::fromUtf8(settings::kAnalyticsEndpoint), QString::fromUtf8(settings::kAnalyticsMeasurementId),
          QString::fromUtf8(settings::kAnalyticsApiSecret)};
}

// http_ reads the member endpoint_, not the moved-from parameter, which works because endpoint_ is
// declared first. The session id is the start time in whole seconds and stays the same for the
// life of the object.
MeasurementProtocolBackend::MeasurementProtocolBackend(Endpoint endpoint, PreferencesService& preferences, Clock& clock,
                                                       LogSink log)
    : endpoint_(std::move(endpoint)),
      preferences_(preferences),
      clock_(clock),
      log_(std::move(log)),
      http_(HttpsClient::Options{endpoint_.limits, endpoint_.extra_authorities}),
      session_id_(epochSeconds(clock.now())) {}

MeasurementProtocolBackend::~MeasurementProtocolBackend() = default;

void MeasurementProtocolBackend::send(const QString& name, const Json& params) {
  Json copy = params.is_object() ? params : Json::object();
  // Written after the caller's parameters have been copied, so a parameter of the same name is
  // overwritten.
  copy["session_id"] = session_id_;
  copy["engagement_time_msec"] = 100;
  queue_.push_back(Json{{"name", name.toStdString()}, {"params", std::move(copy)}});
  if (queue_.size() >= kBatch) {
    startFlush();
  } else if (!flush_timer_) {
    // Armed only when no timer is pending, so the five seconds run from the first waiting event
    // and later ones do not put them off.
    flush_timer_ = clock_.after(kFlushDelay, [this] { startFlush(); });
  }
}

// Posts nothing by itself: the value goes out with each later batch, and setting a name again
// replaces its value.
void MeasurementProtocolBackend::setUserProperty(const QString& name, const QString& value) {
  user_properties_[name.toStdString()] = Json{{"value", value.toStdString()}};
}

void MeasurementProtocolBackend::startFlush() { spawnDetached(QStringLiteral("analytics flush"), flush()); }

std::optional<QString> MeasurementProtocolBackend::clientIdOrCreate() {
  if (client_id_) return client_id_;
  // Read and written without a suspension in between, so flushes that
  // overlap on a fresh installation still agree on one id.
  if (auto stored = preferences_.getString(kClientIdKey)) {
    client_id_ = *stored;
    return client_id_;
  }
  // The bound is exclusive, so the first half is 0 to 2147483647; an id looks like
  // "123456789.1690000000".
  const quint32 random = QRandomGenerator::system()->bounded(2147483648U);
  const QString id = QStringLiteral("%1.%2").arg(random).arg(epochSeconds(clock_.now()));
  preferences_.setString(kClientIdKey, id);
  client_id_ = id;
  return client_id_;
}

Task<> MeasurementProtocolBackend::flush() {
  // Cancelled first, so the next send() can arm a fresh timer for events this batch does not take.
  flush_timer_.reset();
  if (queue_.empty()) co_return;
  const size_t n = std::min(kBatch, queue_.size());
  Json events = Json::array();
  for (size_t i = 0; i < n; ++i) events.push_back(std::move(queue_[i]));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));

  ++in_flight_;
  std::optional<QString> failure;
  try {
    Json body;
    body["client_id"] = clientIdOrCreate().value_or(QString()).toStdString();
    if (!user_properties_.empty()) body["user_properties"] = user_properties_;
    body["events"] = std::move(events);
    QUrl url(endpoint_.base + QStringLiteral("/mp/collect"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("measurement_id"), endpoint_.measurement_id);
    query.addQueryItem(QStringLiteral("api_secret"), endpoint_.api_secret);
    url.setQuery(query);
    HttpRequest request{"POST", url, {{"Content-Type", "application/json"}}, QByteArray::fromStdString(body.dump())};
    HttpResult result = co_await http_.send(std::move(request));
    if (auto* error = std::get_if<HttpError>(&result)) {
      // The status or the kind of failure only: the address holds the secret.
      failure = error->status ? QString::number(*error->status) : QString::fromLatin1(httpErrorKindName(error->kind));
    }
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  // Reached after a caught exception too; otherwise an owner waiting for inFlight() to become 0
  // would wait for ever.
  --in_flight_;
  if (failure) {
    log_(QStringLiteral("Analytics: measurement protocol send failed (%1 events)").arg(n),
         {.error = failure, .level = LogLevel::kWarning});
  }
  // What is left does not wait for the timer: after a batch of 20 out of 25, the other five follow
  // as soon as this post ends.
  if (!queue_.empty()) startFlush();
}

}  // namespace orv::ui
