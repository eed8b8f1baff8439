#pragma once

// Clients of the host interfaces that a native host may offer the UI (auto-
// protect, display regions, status menu, notification permission, launch
// actions) and the handlers through which a host calls the UI. No host of
// this program registers any channel, so every call fails with
// "channel-error"; the wire shapes are kept so a host can implement them.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ui/core/result.h"

namespace orv::ui {

struct HostRecord;

// One value of the message codec.
struct HostValue {
  using List = std::vector<HostValue>;
  std::variant<std::monostate, bool, int64_t, double, QString, List, std::shared_ptr<const HostRecord>> v;

  bool isNull() const { return std::holds_alternative<std::monostate>(v); }
  // Deep equality; two not-a-number values are equal.
  bool operator==(const HostValue& other) const;
};

// A record: written as type code 129 and the list of its fields.
struct HostRecord {
  HostValue::List fields;
};

// The standard binary message codec, every integer as 64 bits and records as
// type code 129. decode() answers none for a malformed message.
QByteArray encodeHostMessage(const HostValue& value);
std::optional<HostValue> decodeHostMessage(const QByteArray& bytes);

struct AutoProtectStateData {
  bool enabled = false;
  std::vector<QString> trusted;
  bool operator==(const AutoProtectStateData&) const = default;
  QString toString() const;
  HostValue toValue() const;
  static std::optional<AutoProtectStateData> fromValue(const HostValue& value);
};

struct ReservedRegionData {
  double left = 0, top = 0, width = 0, height = 0;
  bool is_division = false;
  bool is_active = false;
  // Not-a-number values count as equal.
  bool operator==(const ReservedRegionData& other) const;
  QString toString() const;
  HostValue toValue() const;
  static std::optional<ReservedRegionData> fromValue(const HostValue& value);
};

struct MenuBarRow {
  std::optional<QString> id;
  QString title;
  bool enabled = true;
  bool checked = false;
  bool separator = false;
  QString key_equivalent;
  std::vector<MenuBarRow> children;
  bool operator==(const MenuBarRow&) const = default;
  QString toString() const;
  HostValue toValue() const;
  static std::optional<MenuBarRow> fromValue(const HostValue& value);
};

// Carries one message to the host and its reply; none when no handler is on
// the channel.
class HostMessenger {
 public:
  virtual ~HostMessenger() = default;
  virtual std::optional<QByteArray> send(const QString& channel, const std::optional<QByteArray>& message) = 0;
};

// This platform's messenger: no host handles any channel.
class NoHostMessenger final : public HostMessenger {
 public:
  std::optional<QByteArray> send(const QString&, const std::optional<QByteArray>&) override { return std::nullopt; }
};

// "orv.host.orvane_vpn.<interface>.<operation>".
QString hostChannelName(const QString& interface_name, const QString& operation);

// One host operation: Ok with the reply's first element (null for an empty
// reply), or a PlatformFailure with "channel-error", "null-error" or the
// host's own code.
Result<HostValue> callHost(HostMessenger& messenger, const QString& interface_name, const QString& operation,
                           const std::optional<HostValue::List>& args, bool nullable_result);

class AutoProtectHostApi {
 public:
  explicit AutoProtectHostApi(HostMessenger& m) : m_(m) {}
  Result<QString> reapply();

 private:
  HostMessenger& m_;
};

class DisplayRegionsHostApi {
 public:
  explicit DisplayRegionsHostApi(HostMessenger& m) : m_(m) {}
  Result<std::vector<ReservedRegionData>> regions();

 private:
  HostMessenger& m_;
};

class MenuBarHostApi {
 public:
  explicit MenuBarHostApi(HostMessenger& m) : m_(m) {}
  Result<> setMenu(const std::optional<QString>& status, const QString& title, const std::vector<MenuBarRow>& rows);
  Result<> showWindow();
  Result<> quit();

 private:
  HostMessenger& m_;
};

class NotificationsHostApi {
 public:
  explicit NotificationsHostApi(HostMessenger& m) : m_(m) {}
  Result<bool> isAllowed();
  Result<bool> request();
  Result<> openSettings();

 private:
  HostMessenger& m_;
};

class LaunchActionsHostApi {
 public:
  explicit LaunchActionsHostApi(HostMessenger& m) : m_(m) {}
  Result<std::optional<QString>> takePending();

 private:
  HostMessenger& m_;
};

// A host-to-UI call with one required text argument (MenuBarCallbackApi
// onSelect, LaunchActionsCallbackApi onAction) or none (onWillOpen): answers
// an empty list, or the error triple; nothing the owner throws escapes.
QByteArray handleHostCall(const std::optional<QByteArray>& message, bool takes_text,
                          const std::function<void(const QString&)>& owner);

}  // namespace orv::ui
