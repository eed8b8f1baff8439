/*
 * Sends the HTTPS requests to the backend functions, the document database and the web site's
 * account endpoint, and turns the answers into typed results. A call that needs the session first
 * asks id_token_ for a token, then awaits the HTTP client and maps the outcome to a value, a
 * fallback or a Failure. The functions calls share post(), which sets the headers. Exceptions
 * derived from std::exception are caught in the coroutines that send or parse, so callers see only
 * the mapped result.
 */
#include "ui/shared/data/backend/backend_clients.h"

#include <cxxabi.h>

#include <QUrl>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>

#include "ui/core/app_log.h"
#include "ui/core/app_settings.h"

namespace orv::ui {

namespace {

using Json = nlohmann::ordered_json;

// A non-empty text member, else absent.
std::optional<QString> nonEmptyString(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

// The decoded answer; no body reads as an empty object. Throws on anything
// that is not JSON.
Json decodeAnswer(const QByteArray& body) {
  // A blank body is tested first because parse() throws on empty input. An empty 200 answer to
  // mintAutoLoginToken() thus ends as one without a token, not as a crash.
  if (body.trimmed().isEmpty()) return Json::object();
  return Json::parse(body.constData(), body.constData() + body.size());
}

// A failure of the HTTP layer without a status: the kind's name.
FailurePtr networkFailure(const HttpError& error) {
  return Failure::network(QString::fromLatin1(httpErrorKindName(error.kind)));
}

// The short name of an exception's type, as "parse_error".
QString typeName(const std::exception& e) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so it is released with std::free and not with
  // delete. When demangling fails the raw typeid name is used.
  std::unique_ptr<char, decltype(&std::free)> full(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                   &std::free);
  const QString name = QString::fromLatin1(status == 0 && full ? full.get() : typeid(e).name());
  // For a name such as nlohmann::detail::parse_error the text after the last "::" is kept; +2
  // steps over the two colons.
  return name.mid(name.lastIndexOf(QLatin1String("::")) + 2);
}

}  // namespace

QString describeHttpError(const HttpError& error) {
  if (error.status) return QString::number(*error.status);
  return QString::fromLatin1(httpErrorKindName(error.kind));
}

// ---- Functions ----

CloudFunctionsClient::Config CloudFunctionsClient::Config::fromBuild() {
  return Config{QString::fromUtf8(settings::kFunctionsBaseUrl)};
}

// Members are initialised in declaration order and config_ is declared before both HTTP clients,
// so they can read it here; the config parameter has been moved from by then. Two clients exist
// because the mints run under their own limits.
CloudFunctionsClient::CloudFunctionsClient(IdTokenSource id_token, Config config, AttestationSource attestation,
                                           LogSink log)
    : id_token_(std::move(id_token)),
      config_(std::move(config)),
      attestation_(std::move(attestation)),
      http_(HttpsClient::Options{config_.limits, config_.extra_authorities}),
      mint_http_(HttpsClient::Options{config_.mint_limits, config_.extra_authorities}),
      log_(std::move(log)) {}

// Builds and sends one POST to root/name. An absent bearer leaves out the Authorization header,
// and an absent body sends no JSON. Arguments are taken by value because the coroutine can suspend
// for the attestation token before it uses them. HTTP errors come back in the HttpResult, while an
// exception, for example from dump() on invalid UTF-8, passes to the caller's try block.
Task<HttpResult> CloudFunctionsClient::post(QString name, std::optional<QString> bearer, std::optional<Json> body,
                                            bool mint) {
  HttpRequest request{"POST", QUrl(config_.root + u'/' + name), {{"Content-Type", "application/json"}}, {}};
  if (bearer) request.headers.append({"Authorization", "Bearer " + bearer->toUtf8()});
  // Both the hook and its token are optional; without either the request goes out with no such
  // header. Sending waits for the hook, and that wait comes on top of the HTTP limits.
  if (attestation_) {
    if (auto token = co_await attestation_()) request.headers.append({"X-Firebase-AppCheck", token->toUtf8()});
  }
  if (body) request.body = QByteArray::fromStdString(body->dump());
  co_return co_await (mint ? mint_http_ : http_).send(std::move(request));
}

// Only an explicit refusal closes the gate. A missing token, an HTTP error, a body that is not a
// JSON object and an exception each return the default answer, which leaves it open, so an outage
// does not shut the user out.
Task<DeviceGateAnswer> CloudFunctionsClient::deviceGate(DeviceGateRequest query) {
  const DeviceGateAnswer open{};
  try {
    auto token = co_await id_token_(false);
    if (!token) co_return open;
    // ordered_json writes members in the order they are assigned, so moving these lines changes
    // the bytes sent.
    Json body;
    body["deviceId"] = query.device_id.toStdString();
    body["platform"] = query.platform.toStdString();
    body["osVersion"] = query.os_version.toStdString();
    body["appVersion"] = query.app_version.toStdString();
    body["isLogin"] = query.is_login;
    HttpResult result = co_await post(QStringLiteral("deviceGate"), token, std::move(body), false);
    if (auto* error = std::get_if<HttpError>(&result)) {
      log_(QStringLiteral("Q4Q-1702 deviceGate: failed (%1), fail open").arg(describeHttpError(*error)), {});
      co_return open;
    }
    const Json answer = decodeAnswer(std::get<HttpResponse>(result).body);
    // Thrown to reach the handler below: valid JSON of another type, such as [1], then fails open
    // like unparsable text.
    if (!answer.is_object()) throw std::runtime_error("answer is not a JSON object");
    DeviceGateAnswer gate;
    auto active = answer.find("active");
    // Only a boolean false makes active false; a missing member, null or the text "false" counts
    // as true.
    gate.active = active == answer.end() || !active->is_boolean() || active->get<bool>();
    auto count = answer.find("deviceCount");
    // 2.5 and "2" are not integers and leave the count absent. The range is tested before
    // get<int>(), which does not check it.
    if (count != answer.end() && count->is_number_integer() && count->get<long long>() >= INT_MIN &&
        count->get<long long>() <= INT_MAX) {
      gate.device_count = count->get<int>();
    }
    // The reason is read only from a refusal: {"active":true,"banned":"abuse"} leaves banned
    // absent.
    if (!gate.active) gate.banned = nonEmptyString(answer, "banned");
    QString line = QStringLiteral("Q4Q-1702 deviceGate: isLogin=%1 -> active=%2, devices=%3")
                       .arg(boolText(query.is_login), boolText(gate.active),
                            gate.device_count ? QString::number(*gate.device_count) : QStringLiteral("null"));
    if (gate.banned) line += QStringLiteral(", Q4Q-2025 banned=") + *gate.banned;
    log_(line, {});
    co_return gate;
  } catch (const std::exception& e) {
    log_(QStringLiteral("Q4Q-1702 deviceGate: failed (%1), fail open").arg(typeName(e)), {});
    co_return open;
  }
}

// Needs no session, so id_token_ is not asked. Failures are split by cause: no HTTP status gives a
// network failure, 404 a not-found failure, another status a server failure that carries the
// number, and an exception an unknown failure.
Task<Result<MintedLogin>> CloudFunctionsClient::mintAutoLoginToken(QString user_id) {
  try {
    Json body;
    body["userId"] = user_id.toStdString();
    HttpResult result = co_await post(QStringLiteral("mintAutoLoginToken"), std::nullopt, std::move(body), true);
    if (auto* error = std::get_if<HttpError>(&result)) {
      log_(QStringLiteral("Q4Q-1704 mintAutoLoginToken: failed (%1)").arg(describeHttpError(*error)), {});
      if (!error->status) co_return Err{networkFailure(*error)};
      if (*error->status == 404)
        co_return Err{Failure::notFound(QStringLiteral("mintAutoLoginToken: no such account"))};
      co_return Err{Failure::server(QStringLiteral("mintAutoLoginToken http %1").arg(*error->status), error->status)};
    }
    const Json answer = decodeAnswer(std::get<HttpResponse>(result).body);
    // An answer such as [] is replaced by an empty object, so it takes the branch for a missing
    // token below.
    const Json object = answer.is_object() ? answer : Json::object();
    auto token = nonEmptyString(object, "token");
    if (!token) {
      log_(QStringLiteral("Q4Q-1704 mintAutoLoginToken: answer without a token"), {});
      co_return Err{Failure::server(QStringLiteral("mintAutoLoginToken: no token"), std::nullopt)};
    }
    // The address is optional: a missing or non-text email becomes an empty string and the mint
    // still succeeds. The log line tells only whether there is one, not the address or the token.
    auto email = object.find("email");
    QString address = email != object.end() && email->is_string() ? fromStd(email->get<std::string>()) : QString();
    log_(QStringLiteral("Q4Q-1704 mintAutoLoginToken: token minted, email known=%1").arg(boolText(!address.isEmpty())),
         {});
    co_return Ok<MintedLogin>{{address, *token}};
  } catch (const std::exception& e) {
    log_(QStringLiteral("Q4Q-1704 mintAutoLoginToken: crashed (%1)").arg(QString::fromUtf8(e.what())), {});
    co_return Err{Failure::unknown(QString::fromUtf8(e.what()))};
  }
}

// The ID token alone identifies the account, so the request has no body. No session, an HTTP
// error, an unusable answer and an exception all return nullopt; only the log line tells them
// apart.
Task<std::optional<QString>> CloudFunctionsClient::mintAccountLoginToken() {
  try {
    auto id_token = co_await id_token_(false);
    if (!id_token) {
      log_(QStringLiteral("Q4Q-1704 mintAccountLoginToken: no ID token"), {});
      co_return std::nullopt;
    }
    HttpResult result = co_await post(QStringLiteral("mintAccountLoginToken"), id_token, std::nullopt, true);
    if (auto* error = std::get_if<HttpError>(&result)) {
      log_(QStringLiteral("Q4Q-1704 mintAccountLoginToken: failed (%1)").arg(describeHttpError(*error)), {});
      co_return std::nullopt;
    }
    const Json answer = decodeAnswer(std::get<HttpResponse>(result).body);
    auto token = answer.is_object() ? nonEmptyString(answer, "token") : std::nullopt;
    log_(QStringLiteral("Q4Q-1704 mintAccountLoginToken: ") +
             (token ? QStringLiteral("minted") : QStringLiteral("empty answer")),
         {});
    co_return token;
  } catch (const std::exception& e) {
    log_(QStringLiteral("Q4Q-1704 mintAccountLoginToken: failed (%1)").arg(typeName(e)), {});
    co_return std::nullopt;
  }
}

// The caller goes on at once and learns nothing of the outcome. The email is moved into the
// coroutine and so survives the caller, but the client is used through this and must outlive the
// send.
void CloudFunctionsClient::reportLoginAttempt(QString email, bool success) {
  spawnDetached(QStringLiteral("reportLoginAttempt"), sendLoginReport(std::move(email), success));
}

Task<> CloudFunctionsClient::sendLoginReport(QString email, bool success) {
  try {
    auto token = co_await id_token_(false);
    // Without a session the report is dropped, and no line is logged.
    if (!token) co_return;
    Json body;
    body["email"] = email.toStdString();
    body["success"] = success;
    HttpResult result = co_await post(QStringLiteral("reportLoginAttempt"), token, std::move(body), false);
    if (auto* error = std::get_if<HttpError>(&result)) {
      log_(QStringLiteral("Q4Q-1702 reportLoginAttempt: failed (%1), ignored").arg(describeHttpError(*error)), {});
      co_return;
    }
    log_(QStringLiteral("Q4Q-1702 reportLoginAttempt: success=%1 sent").arg(boolText(success)), {});
  } catch (const std::exception& e) {
    log_(QStringLiteral("Q4Q-1702 reportLoginAttempt: failed (%1), ignored").arg(typeName(e)), {});
  }
}

// Works without a session. Ok means that the request ended without an HTTP error; the answer's
// body is not read.
Task<Result<>> CloudFunctionsClient::requestPasswordReset(QString email) {
  try {
    Json body;
    body["email"] = email.toStdString();
    HttpResult result = co_await post(QStringLiteral("requestPasswordReset"), std::nullopt, std::move(body), false);
    if (auto* error = std::get_if<HttpError>(&result)) {
      // With a status the failure keeps the number, 429 for example; without one it counts as a
      // network failure.
      FailurePtr failure =
          error->status
              ? Failure::server(QStringLiteral("requestPasswordReset http %1").arg(*error->status), error->status)
              : networkFailure(*error);
      log_(QStringLiteral("Q4Q-1702 requestPasswordReset: failed -> ") + failure->toString(), {});
      co_return Err{failure};
    }
    log_(QStringLiteral("Q4Q-1702 requestPasswordReset: sent"), {});
    co_return kOk;
  } catch (const std::exception& e) {
    log_(QStringLiteral("Q4Q-1702 requestPasswordReset: crashed (%1)").arg(QString::fromUtf8(e.what())), {});
    co_return Err{Failure::unknown(QString::fromUtf8(e.what()))};
  }
}

Task<bool> CloudFunctionsClient::registerInstall(InstallRegistration registration) {
  try {
    auto token = co_await id_token_(false);
    if (!token) {
      log_(QStringLiteral("Q4Q-2025 registerInstall: no ID token, skipped"), {});
      co_return false;
    }
    Json body;
    body["deviceId"] = registration.device_id.toStdString();
    body["platform"] = registration.platform.toStdString();
    body["appVersion"] = registration.app_version.toStdString();
    body["osVersion"] = registration.os_version.toStdString();
    // An absent or empty optional id is left out of the JSON, so the backend does not receive ""
    // as a value.
    if (registration.push_token && !registration.push_token->isEmpty()) {
      body["pushToken"] = registration.push_token->toStdString();
    }
    if (registration.app_instance_id && !registration.app_instance_id->isEmpty()) {
      body["appInstanceId"] = registration.app_instance_id->toStdString();
    }
    HttpResult result = co_await post(QStringLiteral("registerInstall"), token, std::move(body), false);
    if (auto* error = std::get_if<HttpError>(&result)) {
      log_(QStringLiteral("Q4Q-2025 registerInstall: failed (%1), ignored").arg(describeHttpError(*error)), {});
      co_return false;
    }
    co_return true;
  } catch (const std::exception& e) {
    log_(QStringLiteral("Q4Q-2025 registerInstall: failed (%1), ignored").arg(typeName(e)), {});
    co_return false;
  }
}

// ---- User document ----

namespace {

// A typed value's integer: integerValue (a decimal text on the wire) or
// doubleValue, rounded half away from zero.
std::optional<long long> typedInteger(const nlohmann::json& typed) {
  if (!typed.is_object()) return std::nullopt;
  auto it = typed.find("integerValue");
  // integerValue wins unless it is missing or null: {"integerValue":null,"doubleValue":1.0} falls
  // through to the double and gives 1.
  if (it == typed.end() || it->is_null()) it = typed.find("doubleValue");
  if (it == typed.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    const double rounded = std::round(it->get<double>());
    // The bound lies just under 2^63, about 9.223e18, because casting a double that long long
    // cannot hold is undefined behaviour.
    if (!std::isfinite(rounded) || std::fabs(rounded) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(rounded);
  }
  if (it->is_string()) {
    // ok separates a real 0 from a failed conversion, so "x" or a number too large for 64 bits
    // becomes absent.
    bool ok = false;
    const long long value = fromStd(it->get<std::string>()).toLongLong(&ok);
    if (ok) return value;
  }
  return std::nullopt;
}

}  // namespace

// Steps down from fields to deviceCount and returns an empty document as soon as a level is
// missing or has the wrong type. That differs from no document at all, which read() reports as
// nullopt.
FirebaseUserDoc FirebaseUserDoc::fromFirestore(const nlohmann::json& document) {
  if (!document.is_object()) return {};
  auto fields = document.find("fields");
  if (fields == document.end() || !fields->is_object()) return {};
  auto count = fields->find("deviceCount");
  if (count == fields->end()) return {};
  return {typedInteger(*count)};
}

FirestoreUserReader::FirestoreUserReader(IdTokenSource id_token, Config config, LogSink log)
    : id_token_(std::move(id_token)),
      config_(std::move(config)),
      http_(HttpsClient::Options{config_.limits, config_.extra_authorities}),
      log_(std::move(log)) {}

// get() maps 401 and 403 to kUnauthorized, and only that kind leads to a second attempt, with a
// forced refresh because the token just used was refused. The second result is final, so a lasting
// refusal costs two requests and cannot loop.
Task<Result<std::optional<FirebaseUserDoc>>> FirestoreUserReader::read(QString user_id) {
  auto first = co_await get(user_id, false);
  if (first.err() && first.err()->failure->kind() == FailureKind::kUnauthorized) {
    log_(QStringLiteral("Q4Q-1702 firestore: users/{uid} refused, retrying with a fresh token"), {});
    co_return co_await get(user_id, true);
  }
  co_return first;
}

Task<Result<std::optional<FirebaseUserDoc>>> FirestoreUserReader::get(QString user_id, bool force_refresh) {
  using Answer = std::optional<FirebaseUserDoc>;
  try {
    auto token = co_await id_token_(force_refresh);
    // The network kind, not the unauthorized one, keeps read() from trying again when there is no
    // token.
    if (!token) co_return Err{Failure::network(QStringLiteral("no id token"))};
    // One path segment: everything but letters, digits and -_.!~*'() is
    // escaped, "/" included; fromEncoded keeps the escapes as they are.
    const QByteArray segment = QUrl::toPercentEncoding(user_id, "!*'()");
    const QUrl url = QUrl::fromEncoded(config_.document_root.toUtf8() + "/users/" + segment, QUrl::StrictMode);
    HttpRequest request{"GET", url, {{"Authorization", "Bearer " + token->toUtf8()}}, {}};
    HttpResult result = co_await http_.send(std::move(request));
    if (auto* error = std::get_if<HttpError>(&result)) {
      FailurePtr failure;
      if (!error->status) {
        failure = networkFailure(*error);
      } else if (*error->status == 401 || *error->status == 403) {
        failure = Failure::unauthorized(QStringLiteral("firestore http %1").arg(*error->status));
      } else if (*error->status == 404) {
        // A user without a document is a normal answer, so 404 leaves through Ok before the
        // failure line is logged.
        log_(QStringLiteral("Q4Q-1702 firestore: users/{uid} absent"), {});
        co_return Ok<Answer>{std::nullopt};
      } else {
        failure = Failure::server(QStringLiteral("firestore http %1").arg(*error->status), error->status);
      }
      log_(QStringLiteral("Q4Q-1702 firestore: users/{uid} read failed -> ") + failure->toString(), {});
      co_return Err{failure};
    }
    // The reference points into result, which stays in the coroutine frame until the parse is
    // done.
    const QByteArray& body = std::get<HttpResponse>(result).body;
    if (body.trimmed().isEmpty()) co_return Ok<Answer>{std::nullopt};
    const auto document = nlohmann::json::parse(body.constData(), body.constData() + body.size());
    co_return Ok<Answer>{FirebaseUserDoc::fromFirestore(document)};
  } catch (const std::exception& e) {
    log_(QStringLiteral("Q4Q-1702 firestore: users/{uid} unreadable"), {.error = QString::fromUtf8(e.what())});
    co_return Err{Failure::unknown(QString::fromUtf8(e.what()))};
  }
}

// A failure from read() passes through unchanged. No document, no count and a count out of range
// share one answer, Ok with none; the range is tested before the narrowing cast, which would
// otherwise alter the value.
Task<Result<std::optional<int>>> FirestoreUserReader::deviceCount(QString uid) {
  auto result = co_await read(std::move(uid));
  if (result.err()) co_return Err{result.err()->failure};
  const auto& doc = result.ok()->value;
  std::optional<int> count;
  if (doc && doc->device_count && *doc->device_count >= INT_MIN && *doc->device_count <= INT_MAX) {
    count = static_cast<int>(*doc->device_count);
  }
  co_return Ok<std::optional<int>>{count};
}

// ---- Web account ----

WebAccountClient::Config WebAccountClient::Config::fromBuild() {
  return Config{QString::fromUtf8(settings::kWebsiteUrl)};
}

WebAccountClient::WebAccountClient(IdTokenSource id_token, Config config, LogSink log)
    : id_token_(std::move(id_token)),
      config_(std::move(config)),
      http_(HttpsClient::Options{config_.limits, config_.extra_authorities}),
      log_(std::move(log)) {}

// Sends one DELETE under the session's ID token. Unlike FirestoreUserReader::read() it does not
// retry with a fresh token; a refused one is returned to the caller as an unauthorized failure.
Task<Result<>> WebAccountClient::deleteAccount() {
  try {
    auto token = co_await id_token_(false);
    if (!token) co_return Err{Failure::unauthorized(QStringLiteral("no session to delete"))};
    HttpRequest request{"DELETE",
                        QUrl(config_.site_root + QStringLiteral("/api/account")),
                        {{"Authorization", "Bearer " + token->toUtf8()}},
                        {}};
    HttpResult result = co_await http_.send(std::move(request));
    if (auto* error = std::get_if<HttpError>(&result)) {
      // Only 401 counts as unauthorized here; 403 becomes a server failure with its status, unlike
      // in the document reader.
      FailurePtr failure =
          !error->status ? networkFailure(*error)
          : *error->status == 401
              ? Failure::unauthorized(QStringLiteral("deleteAccount 401"))
              : Failure::server(QStringLiteral("deleteAccount http %1").arg(*error->status), error->status);
      log_(QStringLiteral("Q4Q-1702 deleteAccount: failed -> ") + failure->toString(), {});
      co_return Err{failure};
    }
    log_(QStringLiteral("Q4Q-1702 deleteAccount: done"), {});
    co_return kOk;
  } catch (const std::exception& e) {
    log_(QStringLiteral("Q4Q-1702 deleteAccount: crashed (%1)").arg(QString::fromUtf8(e.what())), {});
    co_return Err{Failure::unknown(QString::fromUtf8(e.what()))};
  }
}

}  // namespace orv::ui
