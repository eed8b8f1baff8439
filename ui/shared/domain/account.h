#pragma once

#include <QString>
#include <optional>
#include <string_view>

namespace orv::ui {

// The signed-in account the whole UI shares. Only a registered identity
// session has one.
struct Account {
  QString id;
  // The empty text when unknown.
  QString email;
  int device_limit = 5;
  int devices_used = 0;

  Account copyWith(int new_devices_used) const {
    Account copy = *this;
    copy.devices_used = new_devices_used;
    return copy;
  }
  bool operator==(const Account&) const = default;
};

// {"id", "email", "device_limit", "devices_used"} in this order.
QString accountToJson(const Account& account);
// None when "id" or "email" is not a text or the text is no JSON object; the
// counts read as 0 when missing or null. `error` says why it failed.
std::optional<Account> accountFromJson(const QString& text, QString* error = nullptr);

// Why a session ended without the user asking.
enum class SessionEndReason { kExpired, kDeviceLimit, kBlocked };

// "expired", "deviceLimit", "blocked": what logs and analytics carry.
std::string_view enumName(SessionEndReason reason);
// "SessionEndReason.expired".
QString sessionEndReasonText(SessionEndReason reason);

}  // namespace orv::ui
