#pragma once

#include <QString>

#include "ui/features/auth/auth_form.h"
#include "ui/l10n/app_localizations.h"

namespace orv::ui::auth {

// The line under a field that has an error.
QString emailErrorText(const l10n::AppLocalizations& texts, AuthFieldError error);
QString passwordErrorText(const l10n::AppLocalizations& texts, AuthFieldError error);
QString confirmErrorText(const l10n::AppLocalizations& texts, AuthFieldError error);

// Title and message of a form's error banner; the blocked-access message
// names the support address.
struct BannerTexts {
  QString title;
  QString message;
};
BannerTexts bannerTexts(const l10n::AppLocalizations& texts, AuthFormError error, const QString& support_email);

}  // namespace orv::ui::auth
