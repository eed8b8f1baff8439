#pragma once

#include <QString>
#include <functional>

#include "ui/core/result.h"
#include "ui/l10n/app_localizations.h"

class QWidget;

namespace orv::ui::kit {
class AppPopup;
}

namespace orv::ui::home {

// What the tunnel-failure popup says and offers.
struct FailurePopupContent {
  QString title;
  QString message;
  bool open_settings = false;  // only for a tunnel component that needs the user's approval
  bool operator==(const FailurePopupContent&) const = default;
};

QString failureMessageOf(const l10n::AppLocalizations& texts, TunnelFailureKind kind);
FailurePopupContent failurePopupContent(const l10n::AppLocalizations& texts, const Failure& failure);

// Opens the popup over context's window; it closes itself.
void showTunnelFailurePopup(QWidget* context, const l10n::AppLocalizations& texts, const Failure& failure,
                            std::function<void()> on_open_settings);

// The system's always-on VPN keeps the internet closed while the tunnel is off:
// says so and offers the system's VPN settings. Only the lockdown effect opens it.
kit::AppPopup* showLockdownPopup(QWidget* context, const l10n::AppLocalizations& texts,
                                 std::function<void()> on_open_settings);

}  // namespace orv::ui::home
