/*
 * Keeps one record of the display's fold and cut-outs for a widget tree, and holds a launch action
 * back until the route lies in the tabs. A refresh asks the host, sorts the reported rectangles
 * into the record and emits a signal when the record differs; widgets find it by walking up their
 * parents. An action waits in a single slot that onRoute() tries to empty, by navigating and, for
 * a pause, by starting a detached coroutine that asks for a duration.
 */
#include "ui/app/shell_regions.h"

#include "ui/core/app_log.h"

namespace orv::ui {

DisplayRegionsScope::DisplayRegionsScope(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
  child->setParent(this);
}

DisplayRegionsScope::~DisplayRegionsScope() = default;

kit::DisplayRegions DisplayRegionsScope::of(const QWidget* widget) {
  // Starts with the widget itself, so a scope passed in answers with its own regions.
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (const auto* scope = qobject_cast<const DisplayRegionsScope*>(w)) return scope->regions_;
  }
  return {};
}

void DisplayRegionsScope::refresh(HostMessenger& messenger) {
  const Result<std::vector<ReservedRegionData>> answer = DisplayRegionsHostApi(messenger).regions();
  if (const Err* err = answer.err()) {
    appLog(QStringLiteral("Q4Q-1946: reserved regions unavailable: ") + err->failure->toString());
    return;
  }
  apply(answer.ok()->value);
}

void DisplayRegionsScope::apply(const std::vector<ReservedRegionData>& reported) {
  std::optional<QRectF> fold;
  bool folded = false;
  QList<QRectF> cameras;
  for (const ReservedRegionData& r : reported) {
    const QRectF rect(r.left, r.top, r.width, r.height);
    if (r.is_division) {
      fold = rect;
      folded = r.is_active;
    } else if (r.is_active) {
      cameras.append(rect);
    }
  }
  const kit::DisplayRegions next{.fold = fold, .folded = folded, .cameras = cameras};
  if (next == regions_) return;
  appLog(QStringLiteral("Q4Q-1946: display regions → ") + next.toString());
  regions_ = next;
  emit regionsChanged();
}

void DisplayRegionsScope::resizeEvent(QResizeEvent*) { child_->setGeometry(rect()); }

LaunchActionCoordinator::LaunchActionCoordinator(Deps deps) : deps_(std::move(deps)) {}

LaunchActionCoordinator::~LaunchActionCoordinator() { *alive_ = false; }

void LaunchActionCoordinator::start() {
  if (const std::optional<QString> pending = deps_.take_pending ? deps_.take_pending() : std::nullopt) {
    onAction(*pending);
  }
}

void LaunchActionCoordinator::onAction(const QString& action) {
  appLog(QStringLiteral("ZDL-1555: launch action ") + action);
  // A newer action replaces one still waiting: "servers" followed by "pause" before the tabs are
  // reached carries out only the pause.
  pending_ = action;
  onRoute();
}

bool LaunchActionCoordinator::inTabs() const {
  const QString path = deps_.current_path();
  return path.startsWith(u"/home") || path.startsWith(u"/servers") || path.startsWith(u"/settings");
}

void LaunchActionCoordinator::onRoute() {
  if (!pending_ || !inTabs()) return;
  // The slot is emptied before go() runs, so an onRoute() set off by that navigation finds nothing
  // and the action runs once.
  const QString action = *std::exchange(pending_, std::nullopt);
  if (action == u"servers") {
    deps_.go(QStringLiteral("/servers"));
  } else if (action == u"pause") {
    deps_.go(QStringLiteral("/home"));
    spawnDetached(QStringLiteral("pause offer"), offerPause());
  } else {
    appLog(QStringLiteral("ZDL-1555: unknown launch action %1, ignored").arg(action));
  }
}

Task<> LaunchActionCoordinator::offerPause() {
  const VpnStatus status = deps_.status();
  if (status != VpnStatus::kConnected || !deps_.can_pause || !deps_.can_pause() || !deps_.offer_pause) {
    appLog(QStringLiteral("ZDL-1555: pause sheet skipped, tunnel ") + enumName(status));
    co_return;
  }
  // The coordinator may be destroyed while the sheet is open; this copy outlives it and is checked
  // before deps_ is touched again.
  const std::shared_ptr<bool> alive = alive_;
  const std::optional<std::chrono::minutes> chosen = co_await deps_.offer_pause();
  if (*alive && chosen && deps_.pause) co_await deps_.pause(*chosen);
}

}  // namespace orv::ui
