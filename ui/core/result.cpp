/*
 * Creates failures and turns their kinds into names and text. Callers go through the factories, as
 * the constructor is private: each one fills in a new object and then hands it out as a shared
 * pointer to const, after which nothing changes it. The factories without arguments return one
 * shared instance each, which matters because failures are compared by pointer. Names come from
 * two tables indexed by the enum value.
 */
#include "ui/core/result.h"

#include <array>

namespace orv::ui {
namespace {

// Must follow the order of FailureKind, as the value is the index. A missing entry still compiles
// and leaves an empty name at the end.
constexpr std::array<std::string_view, kFailureKindCount> kFailureNames = {
    "TunnelFailure",          "UnknownFailure",       "ServerFailure",      "PlatformFailure",     "NotFoundFailure",
    "CancelledFailure",       "AccessBlockedFailure", "DeviceLimitFailure", "WeakPasswordFailure", "EmailTakenFailure",
    "AccountNotFoundFailure", "UnauthorizedFailure",  "NetworkFailure",
};

// Must follow the order of TunnelFailureKind. It is read both ways, from kind to name and from
// name back to kind.
constexpr std::array<std::string_view, kTunnelFailureKindCount> kTunnelKindNames = {
    "catalog",
    "node",
    "access",
    "start",
    "profileStuck",
    "serviceUnavailable",
    "extensionApproval",
    "extensionDisabled",
    "moveToApplications",
    "permission",
    "handshake",
    "dns",
    "clock",
    "offline",
    "lost",
    "unknown",
};

// The size is passed because a string_view need not end in a zero. Latin-1 is enough for the ASCII
// names above.
QString fromView(std::string_view s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

// at() throws std::out_of_range for a value cast from outside the enum, instead of reading past
// the table.
std::string_view failureKindName(FailureKind kind) { return kFailureNames.at(static_cast<size_t>(kind)); }

std::string_view tunnelFailureKindName(TunnelFailureKind kind) {
  return kTunnelKindNames.at(static_cast<size_t>(kind));
}

QString tunnelFailureKindText(TunnelFailureKind kind) {
  return QStringLiteral("TunnelFailureKind.") + fromView(tunnelFailureKindName(kind));
}

std::optional<TunnelFailureKind> tunnelFailureKindFromIndex(int index) {
  // Valid indexes are 0 to 15; the check comes before the cast, so no kind without a name gets
  // out.
  if (index < 0 || index >= kTunnelFailureKindCount) return std::nullopt;
  return static_cast<TunnelFailureKind>(index);
}

// The match is exact, including case: "dns" gives kDns, "Catalog" gives nothing.
std::optional<TunnelFailureKind> tunnelFailureKindFromName(std::string_view name) {
  for (size_t i = 0; i < kTunnelKindNames.size(); ++i) {
    if (kTunnelKindNames[i] == name) return static_cast<TunnelFailureKind>(i);
  }
  return std::nullopt;
}

FailurePtr Failure::make(FailureKind kind, QString message) {
  // std::make_shared could not call the private constructor, so the object is made with new.
  return FailurePtr(new Failure(kind, std::move(message)));
}

FailurePtr Failure::tunnel(TunnelFailureKind kind, QString code, QString message, QString attempt_id) {
  // Held through a non-const pointer until the extra fields are set, since FailurePtr allows no
  // later change.
  auto* f = new Failure(FailureKind::kTunnel, std::move(message));
  f->tunnel_kind_ = kind;
  // Assigning puts a value into the optional even when the text is empty, so a tunnel failure
  // always has a code.
  f->code_ = std::move(code);
  f->attempt_id_ = std::move(attempt_id);
  return FailurePtr(f);
}

FailurePtr Failure::server(QString message, std::optional<int> status) {
  auto* f = new Failure(FailureKind::kServer, std::move(message));
  f->status_ = status;
  return FailurePtr(f);
}

FailurePtr Failure::platform(QString message, std::optional<QString> code) {
  auto* f = new Failure(FailureKind::kPlatform, std::move(message));
  f->code_ = std::move(code);
  return FailurePtr(f);
}

FailurePtr Failure::unknown(QString message) { return make(FailureKind::kUnknown, std::move(message)); }
FailurePtr Failure::notFound(QString message) { return make(FailureKind::kNotFound, std::move(message)); }
FailurePtr Failure::cancelled(QString message) { return make(FailureKind::kCancelled, std::move(message)); }
FailurePtr Failure::accessBlocked(QString message) { return make(FailureKind::kAccessBlocked, std::move(message)); }
FailurePtr Failure::deviceLimit(QString message) { return make(FailureKind::kDeviceLimit, std::move(message)); }
FailurePtr Failure::weakPassword(QString message) { return make(FailureKind::kWeakPassword, std::move(message)); }
FailurePtr Failure::emailTaken(QString message) { return make(FailureKind::kEmailTaken, std::move(message)); }
FailurePtr Failure::accountNotFound(QString message) { return make(FailureKind::kAccountNotFound, std::move(message)); }
FailurePtr Failure::unauthorized(QString message) { return make(FailureKind::kUnauthorized, std::move(message)); }
FailurePtr Failure::network(QString message) { return make(FailureKind::kNetwork, std::move(message)); }

const FailurePtr& Failure::cancelled() {
  // Created on the first call and returned by every later one, so cancelled() == cancelled()
  // holds. The overload with a message makes a new object each time, which is never equal to this
  // one, even with the same text.
  static const FailurePtr kShared = cancelled(QStringLiteral("cancelled"));
  return kShared;
}
const FailurePtr& Failure::notFound() {
  static const FailurePtr kShared = notFound(QStringLiteral("not found"));
  return kShared;
}
const FailurePtr& Failure::accessBlocked() {
  static const FailurePtr kShared = accessBlocked(QStringLiteral("access blocked"));
  return kShared;
}
const FailurePtr& Failure::deviceLimit() {
  static const FailurePtr kShared = deviceLimit(QStringLiteral("device limit"));
  return kShared;
}
const FailurePtr& Failure::accountNotFound() {
  static const FailurePtr kShared = accountNotFound(QStringLiteral("account not found"));
  return kShared;
}
const FailurePtr& Failure::unauthorized() {
  static const FailurePtr kShared = unauthorized(QStringLiteral("unauthorized"));
  return kShared;
}
const FailurePtr& Failure::network() {
  static const FailurePtr kShared = network(QStringLiteral("network"));
  return kShared;
}

// "0123456789ab" gives "01234567"; a shorter id comes back whole and an empty one stays empty.
QString Failure::supportCode() const { return attempt_id_.left(8); }

QString Failure::toString() const {
  const QString name = fromView(failureKindName(kind_));
  if (kind_ == FailureKind::kTunnel) {
    // An empty message keeps its place, as in "TunnelFailure(profileStuck, C_EXTENSION_NOT_READY,
    // )". The attempt id is not part of the text, nor is a server failure's status or a platform
    // failure's code.
    return name + u'(' + fromView(tunnelFailureKindName(tunnel_kind_)) + QStringLiteral(", ") +
           code_.value_or(QString()) + QStringLiteral(", ") + message_ + u')';
  }
  return name + u'(' + message_ + u')';
}

}  // namespace orv::ui
