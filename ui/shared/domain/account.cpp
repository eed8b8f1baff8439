/*
 * Writes an account as JSON text, reads it back, and gives each session end reason its name.
 * Reading checks the text step by step and throws at the first thing wrong; one catch turns the
 * exception into an empty result plus its message. So a new check in the reader has to throw a
 * std::exception to be reported the same way.
 */
#include "ui/shared/domain/account.h"

#include <nlohmann/json.hpp>

namespace orv::ui {

namespace {

using Json = nlohmann::ordered_json;

// A missing key and null both give 0, not the default of 5 that device_limit has in the struct. A
// text such as "2" or a fraction such as 2.0 throws, which fails the whole read.
int countOrZero(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw std::invalid_argument(std::string(key) + " is not an integer");
  return it->get<int>();
}

}  // namespace

QString accountToJson(const Account& account) {
  // The ordered JSON type keeps insertion order, so these assignments fix the key order of the
  // text.
  Json j;
  j["id"] = account.id.toStdString();
  j["email"] = account.email.toStdString();
  j["device_limit"] = account.device_limit;
  j["devices_used"] = account.devices_used;
  return QString::fromStdString(j.dump());
}

std::optional<Account> accountFromJson(const QString& text, QString* error) {
  try {
    const Json j = Json::parse(text.toStdString());
    if (!j.is_object()) throw std::invalid_argument("not an object");
    // The contains test has to come first: reading a missing key of a const object is undefined.
    if (!j.contains("id") || !j["id"].is_string()) throw std::invalid_argument("id is not a string");
    if (!j.contains("email") || !j["email"].is_string()) throw std::invalid_argument("email is not a string");
    return Account{QString::fromStdString(j["id"].get<std::string>()),
                   QString::fromStdString(j["email"].get<std::string>()), countOrZero(j, "device_limit"),
                   countOrZero(j, "devices_used")};
  } catch (const std::exception& e) {
    if (error) *error = QString::fromUtf8(e.what());
    return std::nullopt;
  }
}

std::string_view enumName(SessionEndReason reason) {
  switch (reason) {
    case SessionEndReason::kExpired:
      return "expired";
    case SessionEndReason::kDeviceLimit:
      return "deviceLimit";
    case SessionEndReason::kBlocked:
      return "blocked";
  }
  // Reached just by a value outside the enumerators.
  return "expired";
}

QString sessionEndReasonText(SessionEndReason reason) {
  return QStringLiteral("SessionEndReason.") + QString::fromUtf8(enumName(reason).data(), enumName(reason).size());
}

}  // namespace orv::ui
