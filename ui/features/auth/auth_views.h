#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/core/theme/text.h"
#include "ui/features/auth/auth_form.h"
#include "ui/l10n/app_localizations.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/pressable.h"

class QScrollArea;

namespace orv::ui::kit {
class AuthBackground;
class ErrorBanner;
class AppTextField;
class KeySafeSwitcher;
class RoundIconButton;
}  // namespace orv::ui::kit

namespace orv::ui::auth {

// Where the sign-in pages go; the shell binds these to its router.
struct AuthNavigation {
  std::function<void(const QString& location)> go;                          // replaces the stack
  std::function<void(const QString& location, const QString& extra)> push;  // on top, with a value
  std::function<void(const QString& location)> replace;                     // in place of the top page
  std::function<void()> pop;
  std::function<bool()> can_pop;

  // Pops when there is a page below, else goes to `location`.
  void popOr(const QString& location) const;
};

// What every sign-in page is built with besides its holder.
struct AuthPageEnv {
  const l10n::AppLocalizations* texts = nullptr;
  QString support_email;  // named by the blocked-access banner
  AuthNavigation nav;
};

// A block of plain text (never markup, so an address draws as typed) whose
// height follows its width.
class TextView final : public QWidget, public kit::LineBoxes {
  Q_OBJECT
 public:
  TextView(QString text, kit::TextStyle style, Qt::Alignment align = Qt::AlignHCenter, QWidget* parent = nullptr);
  const QString& text() const { return text_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QList<QRect> lineBoxes() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  kit::TextBlock block_;
};

// A tappable text (forgot password, skip, resend, the footer's action).
class LinkText final : public kit::Pressable {
  Q_OBJECT
 public:
  LinkText(QString text, kit::TextStyle style, int inset, kit::Action on_tap, QWidget* parent = nullptr);
  const QString& text() const { return text_; }
  QSize sizeHint() const override;

 protected:
  void paintContent(QPainter& painter) override;

 private:
  QString text_;
  kit::TextStyle style_;
  int inset_;
};

// The banner of a form error: its picture, title and message.
kit::ErrorBanner* makeErrorBanner(const l10n::AppLocalizations& texts, AuthFormError error,
                                  const QString& support_email);

// The round back arrow at the start of a sign-in page.
kit::RoundIconButton* makeBackButton(const l10n::AppLocalizations& texts, kit::Action on_tap);

// "Don't have an account? Create one": one centred line, the action on a
// line of its own when the width is too small for both.
class FooterLink final : public QWidget {
  Q_OBJECT
 public:
  FooterLink(QString prompt, QString action, kit::Action on_tap, QWidget* parent = nullptr);
  LinkText* link() const { return link_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  bool fitsOneLine(int width) const;
  QString prompt_;
  LinkText* link_;
};

// A field of a sign-in form; a password one gets the show/hide control.
kit::AppTextField* makeField(const l10n::AppLocalizations& texts, const QString& label, const QString& hint,
                             const QString& text, bool obscure);
// Points a field at the state: its error line (none hides it) and whether it takes input.
void syncField(kit::AppTextField* field, const std::optional<QString>& error, bool enabled);

// The privacy and terms links under a form.
QWidget* makeLegalRow(const l10n::AppLocalizations& texts, bool privacy, bool terms, kit::Action on_privacy,
                      kit::Action on_terms);

// The spinning dial over "signing you in"; sized to its content.
QWidget* makeSigningInView(const l10n::AppLocalizations& texts);

// The slot under a form's last field: the banner of the current error,
// cross-faded in anew for each different error, then 20 px.
class FormErrorSlot final : public QWidget {
  Q_OBJECT
 public:
  FormErrorSlot(const AuthPageEnv& env, QWidget* parent = nullptr);
  void setError(std::optional<AuthFormError> error);
  std::optional<AuthFormError> error() const { return error_; }
  kit::ErrorBanner* banner() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {360, heightForWidth(360)}; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  const AuthPageEnv& env_;
  std::optional<AuthFormError> error_;
  kit::KeySafeSwitcher* switcher_;
};

// The page of a sign-in form on its living backdrop. Wide (from 720 px): the
// logo on the leading side, and on the trailing side the back button over
// the fields and actions centred in a scroll view. Narrow: a 460 px column
// with the back button, the scrolling fields and the actions at the bottom.
class AuthFormFrame final : public QWidget {
  Q_OBJECT
 public:
  // With `fill_narrow` the fields take all the height of the narrow scroll view.
  AuthFormFrame(QWidget* back, QWidget* fields, QWidget* actions, QWidget* parent = nullptr, bool fill_narrow = false);
  bool isWideLayout() const { return built_wide_.value_or(false); }
  kit::ScrollColumn* column() const { return column_; }
  // Scrolls the form so that the widgets show, the first over the later ones when
  // not all fit; once the layout has taken in what changed.
  void reveal(QList<QPointer<QWidget>> widgets);

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void build(bool wide);

  kit::AuthBackground* background_;
  QWidget* back_;
  QWidget* fields_;
  QWidget* actions_;
  bool fill_narrow_;
  QPointer<QWidget> body_;
  QPointer<kit::ScrollColumn> column_;
  QList<QPointer<QWidget>> pending_reveal_;
  std::optional<bool> built_wide_;
};

}  // namespace orv::ui::auth
