/*
 * Sends one HTTP request as a coroutine and turns the outcome into a value: an HttpResponse for a
 * 2xx status, an HttpError otherwise. send() turns away unfit addresses, prepares the request,
 * then waits while slots on the reply's signals and a single timer move it through its stages and
 * gather the body. The slots work on the coroutine's own locals and a shared Watch, so they are
 * cut off before the frame ends. The outcome is then judged in order: an expired limit, the
 * status, Qt's own error.
 */
#include "ui/shared/data/https_client.h"

#include <QCoro/QCoroSignal>
#include <QHostAddress>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <array>
#include <memory>

namespace orv::ui {

namespace {

// Indexed by the numeric value of HttpErrorKind, so the order must follow the enum: kBadResponse
// is 3 and gives "badResponse". A value past the end makes at() throw.
constexpr std::array<std::string_view, 7> kKindNames = {
    "connectionTimeout", "sendTimeout", "receiveTimeout", "badResponse", "cancel", "connectionError", "unknown",
};

bool isLoopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

HttpErrorKind kindOf(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::OperationCanceledError:
      return HttpErrorKind::kCancel;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::UnknownNetworkError:
      return HttpErrorKind::kConnectionError;
    default:
      return HttpErrorKind::kUnknown;
  }
}

QString errorName(QNetworkReply::NetworkError error) {
  const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
  return key ? QString::fromLatin1(key) : QString::number(static_cast<int>(error));
}

// Deletes through the event loop: the reply may finish, and so resume the
// waiting coroutine, from inside one of its own or the timer's signals.
struct DeleteLater {
  void operator()(QObject* object) const { object->deleteLater(); }
};

// Which limit ran out, if one did, and the body read so far.
struct Watch {
  std::optional<HttpErrorKind> expired;
  QByteArray body;
  bool capped = false;
};

}  // namespace

std::string_view httpErrorKindName(HttpErrorKind kind) { return kKindNames.at(static_cast<size_t>(kind)); }

HttpsClient::HttpsClient(Options options) : options_(std::move(options)) {
  // A 3xx therefore arrives as it is, and send() reports it as kBadResponse.
  manager_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QString HttpsClient::redact(const QUrl& url) {
  return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

Task<HttpResult> HttpsClient::send(HttpRequest request) {
  const QString scheme = request.url.scheme().toLower();
  if (scheme != QStringLiteral("https") && !(scheme == QStringLiteral("http") && isLoopbackHost(request.url.host()))) {
    co_return HttpError{HttpErrorKind::kUnknown,
                        std::nullopt,
                        {},
                        QStringLiteral("refused: plain HTTP to a host that is not loopback")};
  }

  QNetworkRequest req(request.url);
  for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  if (!options_.extra_authorities.isEmpty()) tls.addCaCertificates(options_.extra_authorities);
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  req.setSslConfiguration(tls);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  req.setTransferTimeout(0);  // our own limits below

  std::unique_ptr<QNetworkReply, DeleteLater> reply(manager_.sendCustomRequest(req, request.method, request.body));
  QPointer<QNetworkReply> guard = reply.get();
  // Read as it arrives, so Qt never buffers more than this much either.
  reply->setReadBufferSize(64 * 1024);

  // One timer for the stage the request is in: connecting (up to the end of
  // the TLS handshake, or the request's sending on plain HTTP), sending, then
  // receiving, restarted by every chunk that arrives.
  auto watch = std::make_shared<Watch>();
  std::unique_ptr<QTimer, DeleteLater> timer(new QTimer);
  timer->setSingleShot(true);
  HttpErrorKind stage = HttpErrorKind::kConnectionTimeout;
  // Enters the given stage and starts its limit afresh, replacing any time left. A zero limit has
  // to stop the timer, or the previous stage's limit would go on running.
  auto arm = [&timer, &stage, limits = options_.limits](HttpErrorKind next) {
    stage = next;
    const auto limit = next == HttpErrorKind::kConnectionTimeout ? limits.connect
                       : next == HttpErrorKind::kSendTimeout     ? limits.send
                                                                 : limits.receive;
    if (limit.count() > 0) {
      timer->start(limit);
    } else {
      timer->stop();
    }
  };
  // The stage is noted before abort(), because aborting finishes the reply and can resume the
  // coroutine at once, which then reads expired to tell a timeout from other aborts.
  QObject::connect(timer.get(), &QTimer::timeout, reply.get(), [watch, &stage, guard] {
    watch->expired = stage;
    if (guard) guard->abort();
  });
  QObject::connect(reply.get(), &QNetworkReply::encrypted, reply.get(), [&arm] { arm(HttpErrorKind::kSendTimeout); });
  QObject::connect(reply.get(), &QNetworkReply::requestSent, reply.get(),
                   [&arm] { arm(HttpErrorKind::kReceiveTimeout); });
  const qint64 max_body = options_.max_body;
  QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&arm, &stage, watch, guard, max_body] {
    if (stage == HttpErrorKind::kReceiveTimeout) arm(HttpErrorKind::kReceiveTimeout);
    if (!guard || watch->capped) return;
    watch->body.append(guard->read(max_body - watch->body.size()));
    // At the limit an unfinished reply adds 1, so it is cut even with nothing buffered: 0 + 1 > 0.
    // A finished reply with nothing left gives 0 and is kept as whole.
    if (watch->body.size() >= max_body && guard->bytesAvailable() + (guard->isFinished() ? 0 : 1) > 0) {
      // The rest is dropped, as a body that ended here.
      watch->capped = true;
      guard->abort();
    }
  });
  arm(HttpErrorKind::kConnectionTimeout);

  // Waiting for finished on a reply that has already emitted it would never end.
  if (!reply->isFinished()) co_await qCoro(reply.get(), &QNetworkReply::finished);
  timer->stop();
  // The slots above refer to this frame, which ends here.
  timer->disconnect();
  reply->disconnect();

  if (watch->expired) {
    co_return HttpError{*watch->expired, std::nullopt, {}, QString::fromLatin1(httpErrorKindName(*watch->expired))};
  }
  const QVariant status_attr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Takes what arrived after the last readyRead, still within the limit.
  if (!watch->capped) watch->body.append(reply->read(options_.max_body - watch->body.size()));
  const QByteArray body = std::move(watch->body);
  // The status goes before error(), since Qt also reports answers such as 404 as errors: that one
  // becomes kBadResponse with its body. A capped reply was aborted too, yet its status still makes
  // it an answer.
  if (status_attr.isValid()) {
    const int status = status_attr.toInt();
    if (status >= 200 && status < 300) co_return HttpResponse{status, body};
    co_return HttpError{HttpErrorKind::kBadResponse, status, body, QStringLiteral("status %1").arg(status)};
  }
  const QNetworkReply::NetworkError error = reply->error();
  co_return HttpError{kindOf(error), std::nullopt, {}, errorName(error)};
}

}  // namespace orv::ui
