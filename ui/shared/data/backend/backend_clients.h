#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/result.h"
#include "ui/shared/account/backend.h"
#include "ui/shared/data/https_client.h"
#include "ui/shared/data/log_sink.h"

namespace orv::ui {

// The identity client's idToken, handed over as a function value.
using IdTokenSource = std::function<Task<std::optional<QString>>(bool force_refresh)>;
// An attestation token for a functions request, when there is one.
using AttestationSource = std::function<Task<std::optional<QString>>()>;

// "500" for an answer with a status, else the HTTP layer's kind of error.
QString describeHttpError(const HttpError& error);

struct InstallRegistration {
  std::optional<QString> app_instance_id;
  QString app_version;
  QString device_id;
  QString os_version;
  QString platform;
  std::optional<QString> push_token;
};

// The client of the backend's functions. No call throws: each ends in a
// fixed fallback, an absent value, false or a Result. Must outlive its calls.
class CloudFunctionsClient final : public AccountFunctions {
 public:
  struct Config {
    QString root;  // a function's address is root + "/" + name
    HttpLimits limits{std::chrono::seconds(15), std::chrono::milliseconds(0), std::chrono::seconds(15)};
    // The two token mints wait less.
    HttpLimits mint_limits{std::chrono::seconds(15), std::chrono::seconds(10), std::chrono::seconds(10)};
    QList<QSslCertificate> extra_authorities{};
    static Config fromBuild();
  };

  CloudFunctionsClient(IdTokenSource id_token, Config config, AttestationSource attestation = {},
                       LogSink log = defaultLogSink());

  Task<DeviceGateAnswer> deviceGate(DeviceGateRequest request) override;
  Task<Result<MintedLogin>> mintAutoLoginToken(QString user_id) override;
  Task<std::optional<QString>> mintAccountLoginToken() override;
  // Detached: sendLoginReport() without anyone waiting.
  void reportLoginAttempt(QString email, bool success) override;
  Task<> sendLoginReport(QString email, bool success);
  Task<Result<>> requestPasswordReset(QString email) override;
  Task<bool> registerInstall(InstallRegistration registration);

 private:
  using Json = nlohmann::ordered_json;
  Task<HttpResult> post(QString name, std::optional<QString> bearer, std::optional<Json> body, bool mint);

  IdTokenSource id_token_;
  Config config_;
  AttestationSource attestation_;
  HttpsClient http_;
  HttpsClient mint_http_;
  LogSink log_;
};

// The parts of the user's document that the program uses.
struct FirebaseUserDoc {
  std::optional<long long> device_count;
  // Never fails: a missing or odd field reads as absent.
  static FirebaseUserDoc fromFirestore(const nlohmann::json& document);
  bool operator==(const FirebaseUserDoc&) const = default;
};

// Reads the signed-in user's own document from the document database.
class FirestoreUserReader final : public UserDocumentReader {
 public:
  struct Config {
    // ".../v1/projects/<project>/databases/(default)/documents"
    QString document_root;
    HttpLimits limits{std::chrono::seconds(15), std::chrono::milliseconds(0), std::chrono::seconds(15)};
    QList<QSslCertificate> extra_authorities{};
  };

  FirestoreUserReader(IdTokenSource id_token, Config config, LogSink log = defaultLogSink());

  // Absent when the user has no document. A refused token is retried once
  // with a fresh one.
  Task<Result<std::optional<FirebaseUserDoc>>> read(QString user_id);
  // read()'s device count; none also for a count no int holds.
  Task<Result<std::optional<int>>> deviceCount(QString uid) override;

 private:
  Task<Result<std::optional<FirebaseUserDoc>>> get(QString user_id, bool force_refresh);

  IdTokenSource id_token_;
  Config config_;
  HttpsClient http_;
  LogSink log_;
};

// The web site's account endpoint: deletes the signed-in user's account.
class WebAccountClient final : public WebAccount {
 public:
  struct Config {
    QString site_root;
    HttpLimits limits{std::chrono::seconds(15), std::chrono::milliseconds(0), std::chrono::seconds(20)};
    QList<QSslCertificate> extra_authorities{};
    static Config fromBuild();
  };

  WebAccountClient(IdTokenSource id_token, Config config, LogSink log = defaultLogSink());

  Task<Result<>> deleteAccount() override;

 private:
  IdTokenSource id_token_;
  Config config_;
  HttpsClient http_;
  LogSink log_;
};

}  // namespace orv::ui
