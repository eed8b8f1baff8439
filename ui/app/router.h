#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStackedWidget>
#include <QUrl>
#include <QUrlQuery>
#include <any>
#include <functional>
#include <optional>
#include <vector>

namespace orv::ui {

// Runs before every navigation: the location to go to instead, or none.
class RouteRedirect {
 public:
  virtual ~RouteRedirect() = default;
  // `matched` is the path of `uri`.
  virtual std::optional<QString> redirect(const QUrl& uri, const QString& matched) = 0;
};

// What a screen is built from: the location asked for, its path and any
// value handed along with a push.
struct RouteState {
  QUrl uri;
  QString matched;
  std::any extra;
  QString query(const QString& key) const { return QUrlQuery(uri).queryItemValue(key); }
};

using ScreenFactory = std::function<QWidget*(const RouteState&)>;

struct RouteDef {
  QString path;  // "/login"; a child's path is its last segment ("reset")
  ScreenFactory make;
  std::vector<RouteDef> children;
};

// One tab's navigator: its pages, the first one the tab's own location. Kept
// while another tab is shown.
class BranchNavigator : public QStackedWidget {
  Q_OBJECT
 public:
  explicit BranchNavigator(QString location, QWidget* parent = nullptr);
  const QString& location() const { return location_; }
  void push(QWidget* page);
  bool pop();
  void popToFirst();
  int depth() const { return count(); }

 private:
  QString location_;
};

// The frame of the tabs, built by the router around the branch navigators.
class TabShell {
 public:
  virtual ~TabShell() = default;
  virtual QWidget* widget() = 0;
  virtual void setBranch(int index, BranchNavigator* navigator) = 0;
  virtual void showBranch(int index) = 0;
};

struct RouterConfig {
  std::vector<RouteDef> routes;
  // The tab locations by branch index and the first screen of each.
  std::vector<RouteDef> branches;
  std::function<TabShell*()> make_shell;
  // The page shown for a location nothing matches.
  std::function<QWidget*()> make_error;
  // A screen whose build failed is shown as this (it says so in English).
  std::function<QWidget*()> make_broken;
  RouteRedirect* redirect = nullptr;
  int redirect_limit = 5;
};

// The app's one navigator: maps locations to screens, keeps the tab shell's
// branches, and runs the link redirect before each navigation and on every
// change the link holder announces.
class Router : public QObject {
  Q_OBJECT
 public:
  explicit Router(RouterConfig config, QObject* parent = nullptr);
  ~Router() override;

  // The widget that shows the current screen: the top of the root stack.
  QWidget* view() const { return view_; }

  // Replaces what is shown by the location's screens.
  void go(const QString& location, std::any extra = {});
  // Shows the location's screen on top of the current one.
  void push(const QString& location, std::any extra = {});
  bool pop();
  bool canPop() const { return root_.size() > 1; }
  // Shows tab `index`; the current one again returns to its first location.
  void switchBranch(int index);
  // Runs the redirect again for the current location; queued, so a holder that
  // announces its change from inside the redirect does not re-enter it.
  void refresh();

  QString currentPath() const;
  int currentBranch() const { return branch_index_; }
  BranchNavigator* branch(int index) const;
  TabShell* shell() const { return shell_; }
  // The screen on top (the shell when a tab is shown).
  QWidget* top() const;

 signals:
  // After every navigation, with the path now shown.
  void locationChanged(const QString& path);

 private:
  struct Page {
    QPointer<QWidget> widget;
    QString path;
  };
  struct Match {
    std::vector<const RouteDef*> chain;  // parent pages first
    int branch = -1;
  };

  std::optional<QUrl> resolve(QUrl uri);
  std::optional<Match> match(const QString& path) const;
  QWidget* build(const ScreenFactory& make, const RouteState& state);
  void showError(const QUrl& uri);
  void enterShell(int index);
  void clearRoot();
  void pushPage(QWidget* widget, QString path);
  void announce();

  RouterConfig config_;
  QPointer<QStackedWidget> view_;
  std::vector<Page> root_;
  TabShell* shell_ = nullptr;
  std::vector<QPointer<BranchNavigator>> branches_;
  int branch_index_ = 0;
  bool refresh_queued_ = false;
};

}  // namespace orv::ui
