#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "ui/core/async.h"

namespace orv::ui {

// How long each stage of a request may take; zero means no limit.
struct HttpLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds send{15000};
  std::chrono::milliseconds receive{15000};
};

enum class HttpErrorKind {
  kConnectionTimeout,
  kSendTimeout,
  kReceiveTimeout,
  kBadResponse,
  kCancel,
  kConnectionError,
  kUnknown,
};
// "connectionTimeout", "sendTimeout", "receiveTimeout", "badResponse",
// "cancel", "connectionError", "unknown".
std::string_view httpErrorKindName(HttpErrorKind kind);

struct HttpResponse {
  int status = 0;
  QByteArray body;
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::kUnknown;
  // A bad response's status and body.
  std::optional<int> status;
  QByteArray body;
  // What went wrong, without the address: URLs carry keys in their queries.
  QString detail;
};

using HttpResult = std::variant<HttpResponse, HttpError>;

struct HttpRequest {
  QByteArray method = "POST";
  QUrl url;
  QList<std::pair<QByteArray, QByteArray>> headers;
  QByteArray body;
};

// The UI's HTTPS client: one per backend client, each with its own limits.
// Certificates are always verified against the system's authorities (plus
// any given for tests); plain HTTP goes only to a loopback host. Redirects
// are not followed. Lives on the GUI thread and must outlive its requests.
class HttpsClient {
 public:
  struct Options {
    HttpLimits limits{};
    // Extra trusted authorities, for a test server's own CA.
    QList<QSslCertificate> extra_authorities{};
    // An answer's body is kept up to this size and the rest dropped, so a
    // hostile server cannot fill the memory.
    qint64 max_body = kMaxBody;
  };
  static constexpr qint64 kMaxBody = 8 << 20;

  explicit HttpsClient(Options options);
  HttpsClient() : HttpsClient(Options{}) {}

  // A status outside 2xx is a kBadResponse error carrying the answer.
  Task<HttpResult> send(HttpRequest request);

  // "https://host:port/path": an address as logs may show it.
  static QString redact(const QUrl& url);

 private:
  Options options_;
  QNetworkAccessManager manager_;
};

}  // namespace orv::ui
