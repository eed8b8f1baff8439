#pragma once

// The welcome page and the three onboarding pages, narrow (a swipeable pager)
// below 720 px and split with the illustration from there.
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/core/state_holder.h"
#include "ui/features/onboarding/onboarding_cubit.h"
#include "ui/l10n/app_localizations.h"
#include "ui/shared/widgets/pressable.h"

namespace orv::ui::onboarding {

class Pager;
class PageTurn;

// One dot of PageDots: a pill that widens while current.
class PageDot final : public kit::Pressable {
  Q_OBJECT
 public:
  explicit PageDot(QWidget* parent = nullptr);
  void setCurrent(bool current, bool animated);
  // 0 (a plain dot) to 1 (the current pill).
  double emphasis() const { return emphasis_; }
  QVariantAnimation& animation() { return anim_; }
  double pillWidth() const { return 8 + 16 * emphasis_; }
  QSize sizeHint() const override;

 protected:
  void paintContent(QPainter& painter) override;

 private:
  double emphasis_ = 0;
  QVariantAnimation anim_;
};

// A centred row of dots, the current one a wide white pill; a tap on a dot calls
// on_tap with its index.
class PageDots final : public QWidget {
  Q_OBJECT
 public:
  PageDots(int count, int current, std::function<void(int)> on_tap, QWidget* parent = nullptr);
  void setCurrent(int current);
  int current() const { return current_; }
  PageDot* dot(int index) const { return dots_.value(index); }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void place();
  QList<PageDot*> dots_;
  int current_;
};

// "Already have an account? Log In" as one tappable line.
class LogInLink final : public kit::Pressable {
  Q_OBJECT
 public:
  LogInLink(QString prompt, QString action, kit::Action on_tap, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintContent(QPainter& painter) override;

 private:
  QString prompt_;
  QString action_;
};

// The first page after the agreement: the logo, the product's name and line,
// Continue to the onboarding and, when accounts are on, the Log In link.
class WelcomePage final : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> open_onboarding;  // push "/onboarding"
    std::function<void()> open_login;       // push "/login"
  };
  WelcomePage(const l10n::AppLocalizations& texts, bool accounts_enabled, Actions actions, QWidget* parent = nullptr);
  kit::Pressable* continueButton() const;
  LogInLink* logInLink() const { return link_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void build(bool wide);
  const l10n::AppLocalizations& texts_;
  bool accounts_enabled_;
  Actions actions_;
  QWidget* background_;
  QPointer<QWidget> content_;
  QPointer<kit::Pressable> button_;
  QPointer<LogInLink> link_;
  std::optional<bool> built_wide_;
};

// The three onboarding pages over one state holder; the last ends with the slide.
class OnboardingPage final : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> navigate_home;  // replace the location with "/home" once the exit is set
  };
  OnboardingPage(OnboardingCubit& cubit, const l10n::AppLocalizations& texts, Actions actions,
                 QWidget* parent = nullptr);
  ~OnboardingPage() override;

  bool wide() const { return built_wide_.value_or(false); }
  PageDots* dots() const { return dots_; }
  // The widget under the pages: Continue, or the slide on the last page.
  QWidget* action() const;
  // Narrow layout only: the pager's position in pages and its turning animation.
  std::optional<double> pagerPosition() const;
  QVariantAnimation* pagerAnimation() const;
  QWidget* pagerWidget() const;
  // Wide layout only: the turns of the illustration and of the texts.
  QList<QVariantAnimation*> wideTurns() const;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent*) override;

 private:
  void build(bool wide);
  void onState(const OnboardingState& previous, const OnboardingState& current);
  void showAction(int step);
  QWidget* makeIllustration(int step);
  QWidget* makeTexts(int step);

  OnboardingCubit& cubit_;
  const l10n::AppLocalizations& texts_;
  Actions actions_;
  QWidget* background_;
  QPointer<QWidget> content_;
  QPointer<Pager> pager_;
  QPointer<PageTurn> art_;
  QPointer<PageTurn> words_;
  QPointer<PageDots> dots_;
  QPointer<QWidget> action_holder_;
  QList<QPointer<QWidget>> illustrations_;
  std::optional<bool> built_wide_;
  Subscription subscription_;
};

}  // namespace orv::ui::onboarding
