/*
 * Decides whether the installed version must, may or need not be updated. Version texts become
 * lists of digit texts, evaluate() compares the installed one with the minimum and the latest, and
 * check() keeps the outcome for the repository's lifetime. takeOffer() builds on check() and
 * remembers the offered version in the preferences.
 */
#include "ui/shared/data/update/app_update.h"

#include <utility>

#include "ui/shared/data/preferences.h"

namespace orv::ui {

namespace {

const QString kOfferedKey = QStringLiteral("update_offered_version");

const char* kindName(AppUpdateKind kind) {
  switch (kind) {
    case AppUpdateKind::kOptional:
      return "optional";
    case AppUpdateKind::kRequired:
      return "required";
    case AppUpdateKind::kNone:
      break;
  }
  return "none";
}

}  // namespace

// Cuts the text at the first '+', '-', '(' or space, then requires each dotted piece to be digits.
// "-1" is cut to nothing and "v1.2" fails on its letter, so both give none.
std::optional<AppVersion> AppVersion::tryParse(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QString trimmed = text->trimmed();
  qsizetype end = 0;
  while (end < trimmed.size()) {
    const QChar c = trimmed[end];
    if (c == u'+' || c == u'-' || c == u'(' || c.isSpace()) break;
    ++end;
  }
  const QString piece = trimmed.left(end);
  if (piece.isEmpty()) return std::nullopt;
  QStringList components;
  for (const QString& part : piece.split(u'.')) {
    if (part.isEmpty()) return std::nullopt;
    for (const QChar c : part) {
      if (c < u'0' || c > u'9') return std::nullopt;
    }
    // The last digit stays, so "000" becomes "0". compareTo() relies on this form, since it takes
    // a longer text for a larger number.
    QString digits = part;
    while (digits.size() > 1 && digits.front() == u'0') digits.remove(0, 1);
    components.append(digits);
  }
  return AppVersion(std::move(components));
}

int AppVersion::compareTo(const AppVersion& other) const {
  const qsizetype n = std::max(components_.size(), other.components_.size());
  const QString zero = QStringLiteral("0");
  for (qsizetype i = 0; i < n; ++i) {
    const QString& a = i < components_.size() ? components_[i] : zero;
    const QString& b = i < other.components_.size() ? other.components_[i] : zero;
    // Digit texts without leading zeros: the longer is larger, else by text.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    if (const int c = a.compare(b); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

// The minimum is tested before the latest, so a required update wins over an optional one. An
// unreadable installed version gives no update, whatever the other two say.
AppUpdate AppUpdate::evaluate(const std::optional<QString>& installed, const std::optional<QString>& latest,
                              const std::optional<QString>& minimum) {
  const auto have = AppVersion::tryParse(installed);
  if (!have) return {};
  const auto low = AppVersion::tryParse(minimum);
  const auto top = AppVersion::tryParse(latest);
  if (low && *have < *low) {
    // The target is the higher of the two: with 1.4.0 installed and minimum 1.5, latest 2.0 gives
    // 2.0, while latest 1.5.0 or none gives 1.5.
    return {AppUpdateKind::kRequired, (top && *low < *top ? *top : *low).toString()};
  }
  if (!top || !(*have < *top)) return {};
  return {AppUpdateKind::kOptional, top->toString()};
}

QString AppUpdate::toString() const {
  QString text = QStringLiteral("AppUpdate(") + QLatin1String(kindName(kind));
  if (version) text += u' ' + *version;
  return text + u')';
}

AppUpdateRepository::AppUpdateRepository(Sources sources, PreferencesService& preferences, LogSink log)
    : sources_(std::move(sources)), preferences_(preferences), log_(std::move(log)) {}

Task<AppUpdate> AppUpdateRepository::check() {
  // A copy spelled out: QCoro's co_return moves from a non-const lvalue.
  if (last_result_) co_return AppUpdate(*last_result_);
  // Not a co_await inside ?: — g++ 12 destroys its value twice.
  QString installed;
  // This may suspend, and another check can finish meanwhile; hence the second look at
  // last_result_.
  if (sources_.installed) installed = co_await sources_.installed();
  if (last_result_) co_return AppUpdate(*last_result_);  // an overlapping check finished first
  const std::optional<QString> minimum = sources_.minimum ? sources_.minimum() : std::nullopt;
  const std::optional<QString> latest = sources_.latest ? sources_.latest() : std::nullopt;
  const AppUpdate result = AppUpdate::evaluate(installed, latest, minimum);
  log_(QStringLiteral("Q4Q-1704 update: installed \"%1\", min=%2, latest=%3 → %4")
           .arg(installed, minimum.value_or(QStringLiteral("-")), latest.value_or(QStringLiteral("-")),
                result.toString()),
       {});
  last_result_ = result;
  co_return result;
}

Task<std::optional<AppUpdate>> AppUpdateRepository::takeOffer() {
  const AppUpdate update = co_await check();
  // A required update is not returned here and leaves the preferences untouched; callers find it
  // through check() or lastResult().
  if (update.kind != AppUpdateKind::kOptional) co_return std::nullopt;
  try {
    if (preferences_.getString(kOfferedKey) == update.version) {
      log_(QStringLiteral("Q4Q-1704 update: %1 offered before, not again").arg(update.version.value_or(QString())), {});
      co_return std::nullopt;
    }
    // Only the last offered version is kept, and it is stored before the caller gets the offer. If
    // storing throws, control falls through to the co_return below.
    preferences_.setString(kOfferedKey, update.version);
  } catch (const PreferencesError& e) {
    // Offered anyway: an offer too many beats one the user never sees.
    log_(QStringLiteral("Q4Q-1704 update: offer not remembered"), {.error = QString::fromUtf8(e.what())});
  }
  co_return update;
}

}  // namespace orv::ui
