#pragma once

#include <QHash>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/core/state_holder.h"
#include "ui/core/theme/text.h"
#include "ui/features/servers/servers_cubit.h"
#include "ui/l10n/app_localizations.h"
#include "ui/shared/widgets/pressable.h"

class QScrollArea;
class QVBoxLayout;

namespace orv::ui::kit {
class SearchField;
class SegmentedControl;
class SelectionMark;
}  // namespace orv::ui::kit

namespace orv::ui::servers {

// One location: flag, name over cities, ping, star and selection mark.
class ServerRow final : public kit::Pressable {
  Q_OBJECT
 public:
  ServerRow(const VpnServer& server, bool favorite, bool selected, const l10n::AppLocalizations& texts,
            std::function<void()> on_favorite, QWidget* parent = nullptr);
  // The same location again after a state change: shows it as a new row would.
  void setServer(const VpnServer& server, bool favorite, bool selected);
  const VpnServer& server() const { return server_; }
  bool favorite() const { return favorite_; }
  bool selected() const { return selected_; }
  kit::Pressable* star() const { return star_; }
  QSize sizeHint() const override { return {360, 60}; }

 protected:
  void paintContent(QPainter& painter) override;
  void resizeEvent(QResizeEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  void setTexts();
  void placeParts();

  const l10n::AppLocalizations& texts_;
  VpnServer server_;
  bool favorite_;
  bool selected_;
  bool hovered_ = false;
  QString ping_text_;
  bool texts_rtl_ = false;
  std::optional<QFont> ping_font_;  // the font ping_w_ was measured in
  double ping_w_ = 0;
  // Held across repaints so that an unchanged row is not laid out again.
  kit::TextBlock name_;
  kit::TextBlock city_;
  kit::TextBlock ping_;
  QWidget* flag_;
  kit::Pressable* star_;
  kit::SelectionMark* mark_;
};

// The message under the error title of a list that did not load (not for no
// internet, which has its own pair).
QString errorMessage(const ServersState& state, const l10n::AppLocalizations& texts);

// The servers page: narrow below 720 px, wide from there; or the side pane of the wide home.
class ServersPage final : public QWidget {
  Q_OBJECT
 public:
  // `selected_id` of none is the fastest location; `on_pick` gets none for it.
  ServersPage(ServersCubit& cubit, const l10n::AppLocalizations& texts, bool embedded,
              std::function<void(const std::optional<VpnServer>&)> on_pick, QWidget* parent = nullptr);
  void setSelectedId(std::optional<QString> id);
  // The rows on show, in their order.
  QList<ServerRow*> rows() const { return shown_; }
  kit::SearchField* search() const { return search_; }
  kit::SegmentedControl* tabs() const { return tabs_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  bool wide() const { return !embedded_ && width() >= 720; }
  int columns() const;
  void place();
  void scheduleRebuild();
  void rebuildBody();
  bool rebuild_pending_ = false;

  ServersCubit& cubit_;
  const l10n::AppLocalizations& texts_;
  bool embedded_;
  std::function<void(const std::optional<VpnServer>&)> on_pick_;
  std::optional<QString> selected_id_;
  kit::SearchField* search_;
  kit::SegmentedControl* tabs_;
  QScrollArea* scroll_;
  QWidget* body_;
  // Rows live as long as their server is in the list; a filter only shows, hides
  // and moves them. The other pieces of the body are made anew each time.
  QHash<QString, ServerRow*> rows_by_id_;
  QList<ServerRow*> shown_;
  QList<QWidget*> pieces_;
  int columns_ = 0;
  QRect title_rect_;
  Subscription subscription_;
};

}  // namespace orv::ui::servers
