#pragma once

#include <QLocale>
#include <QRgb>
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "ui/features/protection/protection_cubit.h"
#include "ui/l10n/app_localizations.h"
#include "ui/shared/widgets/icons.h"

namespace orv::ui::protection {

// The colour of a fact's dot.
enum class FactTone { kGood, kWarning, kUnknown };
QRgb toneColor(FactTone tone);

struct FactValue {
  QString text;
  FactTone tone = FactTone::kUnknown;
  bool operator==(const FactValue&) const = default;
};

// One row of the facts group.
struct ProtectionFact {
  kit::Icon icon;
  QString title;
  std::optional<QString> subtitle;
  FactValue value;
  bool operator==(const ProtectionFact&) const = default;
};

FactValue onOffValue(const l10n::AppLocalizations& texts, bool on);

// The facts about the live connection, in their order.
std::vector<ProtectionFact> protectionFacts(const ProtectionState& state, const l10n::AppLocalizations& texts);

// Protected time: minutes below an hour, else hours and minutes; seconds dropped.
QString durationText(const l10n::AppLocalizations& texts, std::chrono::milliseconds duration);
// A byte count in KB, MB or GB.
QString dataText(const l10n::AppLocalizations& texts, int64_t bytes);
// "Checked at" and the time of day in the locale's short form.
QString checkedAtText(const l10n::AppLocalizations& texts, WallTime at, const QLocale& locale);

// The amber hint: the settings are read and the tunnel is not up.
bool showsNotProtectedHint(const ProtectionState& state);

}  // namespace orv::ui::protection
