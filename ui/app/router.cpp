/*
 * Turns location strings into stacks of widgets and reports the resulting path by signal. A
 * request first runs through the redirects, then is matched against the configured branches and
 * routes, and the outcome rearranges root_, which mirrors the pages held by view_. Branches live
 * inside one shared shell page and keep their own page stacks, while ordinary routes sit in root_
 * directly. go() replaces what is there and push() adds to it. An unknown location clears
 * everything and shows the error page.
 */
#include "ui/app/router.h"

#include <QTimer>

#include "ui/app/link_redirect.h"
#include "ui/core/app_log.h"

namespace orv::ui {

BranchNavigator::BranchNavigator(QString location, QWidget* parent)
    : QStackedWidget(parent), location_(std::move(location)) {}

void BranchNavigator::push(QWidget* page) {
  addWidget(page);
  setCurrentWidget(page);
}

// The first page stays put, so false means nothing was removed. With three pages, index 2 is
// removed, count() drops to 2 and index 1 becomes current.
bool BranchNavigator::pop() {
  if (count() <= 1) return false;
  QWidget* top = widget(count() - 1);
  removeWidget(top);
  // removeWidget() does not delete the page. Deferring the deletion lets a handler still running
  // inside that page return first.
  top->deleteLater();
  setCurrentIndex(count() - 1);
  return true;
}

void BranchNavigator::popToFirst() {
  while (pop()) {
  }
}

Router::Router(RouterConfig config, QObject* parent)
    : QObject(parent), config_(std::move(config)), view_(new QStackedWidget) {
  branches_.resize(config_.branches.size());
}

Router::~Router() {
  // The view may already be owned (and destroyed) by a window.
  if (view_ && !view_->parent()) delete view_.data();
}

BranchNavigator* Router::branch(int index) const {
  if (index < 0 || index >= int(branches_.size())) return nullptr;
  return branches_[std::size_t(index)];
}

QWidget* Router::top() const { return root_.empty() ? nullptr : root_.back().widget.data(); }

QString Router::currentPath() const {
  if (root_.empty()) return {};
  // The shell is pushed with an empty path, so its location has to come from the current branch.
  if (root_.back().widget == (shell_ ? shell_->widget() : nullptr)) {
    if (auto* b = branch(branch_index_)) return b->location();
  }
  return root_.back().path;
}

// Follows redirects until none applies. With a limit of 5, five hops are followed and a sixth
// request yields nullopt, which ends redirect loops.
std::optional<QUrl> Router::resolve(QUrl uri) {
  if (!config_.redirect) return uri;
  for (int hops = 0;; ++hops) {
    const auto next = config_.redirect->redirect(uri, uri.path());
    if (!next) return uri;
    if (hops == config_.redirect_limit) {
      appLog(QStringLiteral("ZDL-1555: redirect limit reached at %1").arg(uri.toString()), LogLevel::kWarning);
      return std::nullopt;
    }
    uri = QUrl(*next);
  }
}

// Branches are compared first and win over a route with the same path. Children match one level
// deep: for "/a/b", route "/a" leaves the rest "b", giving the chain {"/a", "b"}. A branch index
// of -1 marks an ordinary route.
std::optional<Router::Match> Router::match(const QString& path) const {
  for (std::size_t i = 0; i < config_.branches.size(); ++i) {
    if (config_.branches[i].path == path) return Match{{&config_.branches[i]}, int(i)};
  }
  for (const RouteDef& route : config_.routes) {
    if (route.path == path) return Match{{&route}, -1};
    if (!path.startsWith(route.path + u'/')) continue;
    const QString rest = path.mid(route.path.size() + 1);
    for (const RouteDef& child : route.children) {
      if (child.path == rest) return Match{{&route, &child}, -1};
    }
  }
  return std::nullopt;
}

// A null result is turned into an exception so that it shares the logging and the substitute page
// with factories that throw.
QWidget* Router::build(const ScreenFactory& make, const RouteState& state) {
  try {
    if (QWidget* w = make(state)) return w;
    throw std::runtime_error("no screen was built");
  } catch (const std::exception& e) {
    appLog(QStringLiteral("Widgets: building %1 failed").arg(state.matched),
           LogExtras{.error = QString::fromUtf8(e.what()), .level = LogLevel::kError});
  } catch (...) {
    appLog(QStringLiteral("Widgets: building %1 failed").arg(state.matched),
           LogExtras{.error = QStringLiteral("unknown exception"), .level = LogLevel::kError});
  }
  return config_.make_broken();
}

void Router::clearRoot() {
  for (Page& page : root_) {
    if (!page.widget) continue;
    view_->removeWidget(page.widget);
    page.widget->deleteLater();
  }
  root_.clear();
  // The shell is itself a page in root_, so its pointer and the branch slots must be dropped along
  // with the pages.
  shell_ = nullptr;
  for (auto& b : branches_) b.clear();
}

void Router::pushPage(QWidget* widget, QString path) {
  view_->addWidget(widget);
  view_->setCurrentWidget(widget);
  root_.push_back({widget, std::move(path)});
}

void Router::showError(const QUrl& uri) {
  appLog(QStringLiteral("ZDL-1555: unknown location %1:%2").arg(uri.scheme(), uri.path()));
  clearRoot();
  pushPage(config_.make_error(), uri.path());
}

// Without a shell, the existing pages are discarded and the shell becomes the bottom page. The
// index must already be in range, as it is used unchecked.
void Router::enterShell(int index) {
  const bool shown = shell_ && !root_.empty() && root_.back().widget == shell_->widget();
  if (!shell_) {
    clearRoot();
    shell_ = config_.make_shell();
    pushPage(shell_->widget(), {});
  } else if (!shown) {
    // Leave the pages above the shell; the shell and its branches stay.
    while (root_.size() > 1 && root_.back().widget != shell_->widget()) {
      Page page = root_.back();
      root_.pop_back();
      view_->removeWidget(page.widget);
      if (page.widget) page.widget->deleteLater();
    }
    view_->setCurrentWidget(shell_->widget());
  }
  auto& slot = branches_[std::size_t(index)];
  // A branch is built on its first visit and reused later, which preserves its page stack until
  // clearRoot().
  if (!slot) {
    const RouteDef& def = config_.branches[std::size_t(index)];
    slot = new BranchNavigator(def.path);
    RouteState state{QUrl(def.path), def.path, {}};
    slot->push(build(def.make, state));
    shell_->setBranch(index, slot);
  }
  branch_index_ = index;
  shell_->showBranch(index);
}

void Router::go(const QString& location, std::any extra) {
  const QUrl asked(location);
  const auto uri = resolve(asked);
  if (!uri) {
    showError(asked);
    return announce();
  }
  const auto found = match(uri->path());
  if (!found) {
    showError(*uri);
    return announce();
  }
  if (found->branch >= 0) {
    enterShell(found->branch);
    // go() returns a branch to its first page, whereas push() to a branch leaves its stack as it
    // was.
    branch(found->branch)->popToFirst();
    return announce();
  }
  clearRoot();
  QString path;
  // Each route in the chain gets its own page, so popping "/a/b" reveals "/a". Only the last page
  // receives the full URL and the extra value.
  for (const RouteDef* def : found->chain) {
    path += (path.isEmpty() ? QString() : QStringLiteral("/")) + def->path;
    const bool last = def == found->chain.back();
    RouteState state{last ? *uri : QUrl(path), path, last ? extra : std::any{}};
    pushPage(build(def->make, state), path);
  }
  announce();
}

void Router::push(const QString& location, std::any extra) {
  const QUrl asked(location);
  const auto uri = resolve(asked);
  const auto found = uri ? match(uri->path()) : std::nullopt;
  if (!found) {
    showError(uri.value_or(asked));
    return announce();
  }
  if (found->branch >= 0) {
    enterShell(found->branch);
    return announce();
  }
  RouteState state{*uri, uri->path(), std::move(extra)};
  // Only the final route is built, on top of the current pages; a matched parent is not inserted
  // beneath it.
  pushPage(build(found->chain.back()->make, state), uri->path());
  announce();
}

bool Router::pop() {
  if (!canPop()) return false;
  Page page = root_.back();
  root_.pop_back();
  view_->removeWidget(page.widget);
  if (page.widget) page.widget->deleteLater();
  // Reads the new back of root_, so a page must remain after the removal.
  view_->setCurrentWidget(root_.back().widget);
  announce();
  return true;
}

void Router::switchBranch(int index) {
  if (index < 0 || index >= int(branches_.size())) return;
  // Choosing the branch that is already current resets it to its first page.
  if (index == branch_index_ && branch(index)) branch(index)->popToFirst();
  enterShell(index);
  announce();
}

void Router::refresh() {
  if (refresh_queued_) return;
  refresh_queued_ = true;
  // Repeated calls before the timer fires collapse into one redirect check. Passing this as
  // context cancels the callback if the router is destroyed.
  QTimer::singleShot(0, this, [this] {
    refresh_queued_ = false;
    if (!config_.redirect || root_.empty()) return;
    const QString path = currentPath();
    if (const auto next = config_.redirect->redirect(QUrl(path), path)) go(*next);
  });
}

void Router::announce() { emit locationChanged(currentPath()); }

}  // namespace orv::ui
