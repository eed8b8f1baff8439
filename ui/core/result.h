#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace orv::ui {

// The thirteen kinds of failure. Callers switch on the kind.
enum class FailureKind {
  kTunnel,
  kUnknown,
  kServer,
  kPlatform,
  kNotFound,
  kCancelled,
  kAccessBlocked,
  kDeviceLimit,
  kWeakPassword,
  kEmailTaken,
  kAccountNotFound,
  kUnauthorized,
  kNetwork,
};
inline constexpr int kFailureKindCount = 13;

// Index order is fixed: it selects the popup message of a failed connection.
enum class TunnelFailureKind {
  kCatalog,
  kNode,
  kAccess,
  kStart,
  kProfileStuck,
  kServiceUnavailable,
  kExtensionApproval,
  kExtensionDisabled,
  kMoveToApplications,
  kPermission,
  kHandshake,
  kDns,
  kClock,
  kOffline,
  kLost,
  kUnknown,
};
inline constexpr int kTunnelFailureKindCount = 16;

// "TunnelFailure", "NetworkFailure", ...: the kind's type name as logs show it.
std::string_view failureKindName(FailureKind kind);
// "catalog", "profileStuck", ...
std::string_view tunnelFailureKindName(TunnelFailureKind kind);
// "TunnelFailureKind.catalog"
QString tunnelFailureKindText(TunnelFailureKind kind);
std::optional<TunnelFailureKind> tunnelFailureKindFromIndex(int index);
std::optional<TunnelFailureKind> tunnelFailureKindFromName(std::string_view name);

class Failure;
// Failures compare by identity: two failures are equal only when they are the
// same instance, so compare the pointers.
using FailurePtr = std::shared_ptr<const Failure>;

// An immutable failure of one of the thirteen kinds. Fields beyond the message
// are set only for the kinds that carry them.
class Failure {
 public:
  static FailurePtr tunnel(TunnelFailureKind kind, QString code, QString message, QString attempt_id = {});
  static FailurePtr unknown(QString message);
  static FailurePtr server(QString message, std::optional<int> status);
  static FailurePtr platform(QString message, std::optional<QString> code = std::nullopt);
  static FailurePtr notFound(QString message);
  static FailurePtr cancelled(QString message);
  static FailurePtr accessBlocked(QString message);
  static FailurePtr deviceLimit(QString message);
  static FailurePtr weakPassword(QString message);
  static FailurePtr emailTaken(QString message);
  static FailurePtr accountNotFound(QString message);
  static FailurePtr unauthorized(QString message);
  static FailurePtr network(QString message);

  // Shared constants of the fixed messages.
  static const FailurePtr& cancelled();        // "cancelled"
  static const FailurePtr& notFound();         // "not found"
  static const FailurePtr& accessBlocked();    // "access blocked"
  static const FailurePtr& deviceLimit();      // "device limit"
  static const FailurePtr& accountNotFound();  // "account not found"
  static const FailurePtr& unauthorized();     // "unauthorized"
  static const FailurePtr& network();          // "network"

  FailureKind kind() const { return kind_; }
  const QString& message() const { return message_; }
  // ServerFailure: the HTTP status, if any.
  std::optional<int> status() const { return status_; }
  // PlatformFailure: optional code; TunnelFailure: the outcome code (always set).
  const std::optional<QString>& code() const { return code_; }
  // TunnelFailure only.
  TunnelFailureKind tunnelKind() const { return tunnel_kind_; }
  const QString& attemptId() const { return attempt_id_; }
  // The attempt id cut to its first 8 characters, quoted by users to support.
  QString supportCode() const;

  // "NetworkFailure(network)", "TunnelFailure(handshake, X_UNKNOWN, ...)".
  QString toString() const;

  Failure(const Failure&) = delete;
  Failure& operator=(const Failure&) = delete;

 private:
  Failure(FailureKind kind, QString message) : kind_(kind), message_(std::move(message)) {}
  static FailurePtr make(FailureKind kind, QString message);

  FailureKind kind_;
  QString message_;
  std::optional<int> status_;
  std::optional<QString> code_;
  TunnelFailureKind tunnel_kind_ = TunnelFailureKind::kUnknown;
  QString attempt_id_;
};

// The two cases of a result. Ok<void> (kOk) is the answer of an operation
// without a value.
template <class T = void>
struct Ok {
  T value;
};
template <>
struct Ok<void> {};
inline constexpr Ok<void> kOk{};

struct Err {
  FailurePtr failure;
};

// Ok with a value or Err with a failure; nothing else. Test the case with ok()
// or err() and read its field.
template <class T = void>
class Result {
 public:
  Result(Ok<T> ok) : v_(std::move(ok)) {}  // NOLINT(google-explicit-constructor)
  Result(Err err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  const Ok<T>* ok() const { return std::get_if<Ok<T>>(&v_); }
  Ok<T>* ok() { return std::get_if<Ok<T>>(&v_); }
  const Err* err() const { return std::get_if<Err>(&v_); }

 private:
  std::variant<Ok<T>, Err> v_;
};

}  // namespace orv::ui
