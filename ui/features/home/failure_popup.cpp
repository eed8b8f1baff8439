/*
 * Turns a tunnel failure into a popup in two steps. failurePopupContent() decides the wording and
 * whether settings are offered without touching any widget, so it can be checked alone;
 * showTunnelFailurePopup() then builds the buttons and the popup from that result.
 * showLockdownPopup() builds a similar popup from fixed texts. In both popups the handlers are set
 * after the popup exists, since they close it through a guarded pointer.
 */
#include "ui/features/home/failure_popup.h"

#include <QPointer>

#include "ui/shared/domain/vpn/vpn2_failures.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/rows.h"

namespace orv::ui::home {

// There is no default case, so a compiler can warn when a new kind is left out; the return after
// the switch serves values outside the enumerators.
QString failureMessageOf(const l10n::AppLocalizations& t, TunnelFailureKind kind) {
  switch (kind) {
    case TunnelFailureKind::kCatalog:
      return t.vpnErrorCatalog();
    case TunnelFailureKind::kNode:
      return t.vpnErrorNode();
    case TunnelFailureKind::kAccess:
      return t.vpnErrorAccess();
    case TunnelFailureKind::kStart:
      return t.vpnErrorStart();
    case TunnelFailureKind::kProfileStuck:
      return t.vpnErrorProfileStuck();
    case TunnelFailureKind::kServiceUnavailable:
      return t.vpnErrorServiceUnavailable();
    case TunnelFailureKind::kExtensionApproval:
      return t.vpnErrorExtensionApproval();
    case TunnelFailureKind::kExtensionDisabled:
      return t.vpnErrorExtensionDisabled();
    case TunnelFailureKind::kMoveToApplications:
      return t.vpnErrorMoveToApplications();
    case TunnelFailureKind::kPermission:
      return t.vpnErrorPermission();
    case TunnelFailureKind::kHandshake:
      return t.vpnErrorHandshake();
    case TunnelFailureKind::kDns:
      return t.vpnErrorDns();
    case TunnelFailureKind::kClock:
      return t.vpnErrorClock();
    case TunnelFailureKind::kOffline:
      return t.vpnErrorOffline();
    case TunnelFailureKind::kLost:
      return t.vpnErrorLost();
    case TunnelFailureKind::kUnknown:
      return t.vpnErrorUnknown();
  }
  return t.vpnErrorUnknown();
}

FailurePopupContent failurePopupContent(const l10n::AppLocalizations& t, const Failure& failure) {
  const TunnelFailureKind kind = failure.tunnelKind();
  FailurePopupContent c;
  c.title = kind == TunnelFailureKind::kLost ? t.vpnErrorLostTitle() : t.vpnErrorTitle();
  c.message = failureMessageOf(t, kind);
  const std::optional<QString>& own_code = failure.code();
  // An empty optional equals no string, so a failure without a code keeps the message of its kind.
  // This code replaces that message, while the next one adds to it.
  if (own_code == QString::fromLatin1(Vpn2Failures::kNotAnsweringCode)) {
    c.message = t.vpnErrorServiceNotAnswering();
  } else if (own_code == QString::fromLatin1(Vpn2Failures::kServiceStoppedCode)) {
    // The tunnel went with the service: the drop, with what it means for the block, and why.
    c.message += QStringLiteral("\n\n") + t.vpnErrorServiceUnavailable();
  }
  // Added after the message is settled, or the replacement above would drop it. An attempt
  // a1b2c3d4e5f6 gives the line with a1b2c3d4; an empty code gives no line.
  const QString code = failure.supportCode();
  if (!code.isEmpty()) c.message += QStringLiteral("\n\n") + t.vpnErrorSupportCode(code);
  c.open_settings = kind == TunnelFailureKind::kExtensionApproval || kind == TunnelFailureKind::kExtensionDisabled;
  return c;
}

void showTunnelFailurePopup(QWidget* context, const l10n::AppLocalizations& t, const Failure& failure,
                            std::function<void()> on_open_settings) {
  const FailurePopupContent c = failurePopupContent(t, failure);
  QList<QWidget*> actions;
  // Stays null when settings are not offered; the check below relies on it to skip the handler.
  kit::PrimaryButton* settings = nullptr;
  if (c.open_settings) {
    settings = new kit::PrimaryButton(t.vpnErrorOpenSettings());
    settings->setCompact(true);
    actions << settings;
  }
  auto* close = new kit::SecondaryButton(t.commonClose());
  actions << close;
  auto* popup = new kit::AppPopup({.title = c.title,
                                   .message = c.message,
                                   .leading = new kit::IconTile(kit::Icon::kErrorOutline, 0xFFFFFFFF, 56, 26, 18),
                                   .body = nullptr,
                                   .actions = actions,
                                   .width = 316});
  // QPointer turns null when the popup is destroyed, so a press arriving after that does not reach
  // a dead object.
  QPointer<kit::AppPopup> guard(popup);
  if (settings) {
    // on_open_settings is copied into the handler because the press comes after this function has
    // returned. The popup is told to close before the settings open, and with an empty callback
    // the press just closes it.
    settings->setOnPressed([guard, on_open_settings] {
      if (guard) guard->close(std::nullopt);
      if (on_open_settings) on_open_settings();
    });
  }
  close->setOnPressed([guard] {
    if (guard) guard->close(std::nullopt);
  });
  kit::AppPopup::show(context, popup);
}

// Unlike in the failure popup, settings are always offered here, and the popup is returned so the
// caller can still reach it after it is shown.
kit::AppPopup* showLockdownPopup(QWidget* context, const l10n::AppLocalizations& t,
                                 std::function<void()> on_open_settings) {
  auto* settings = new kit::PrimaryButton(t.homeLockdownAction());
  settings->setCompact(true);
  auto* close = new kit::SecondaryButton(t.commonClose());
  auto* popup = new kit::AppPopup({.title = t.homeLockdownTitle(),
                                   .message = t.homeLockdownMessage(),
                                   .leading = kit::IconTile::popup(kit::Icon::kLockClock),
                                   .body = nullptr,
                                   .actions = {settings, close},
                                   .width = 316});
  QPointer<kit::AppPopup> guard(popup);
  settings->setOnPressed([guard, on_open_settings] {
    if (guard) guard->close(std::nullopt);
    if (on_open_settings) on_open_settings();
  });
  close->setOnPressed([guard] {
    if (guard) guard->close(std::nullopt);
  });
  kit::AppPopup::show(context, popup);
  return popup;
}

}  // namespace orv::ui::home
