#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "ui/core/app_language.h"
#include "ui/core/state_holder.h"
#include "ui/core/theme/text.h"
#include "ui/features/protection/protection_cubit.h"
#include "ui/features/protection/protection_model.h"
#include "ui/l10n/app_localizations.h"

class QScrollArea;

namespace orv::ui::kit {
class ListGroup;
class PrimaryButton;
}  // namespace orv::ui::kit

namespace orv::ui::protection {

// A painted block of plain text that wraps to its width.
class TextView : public QWidget {
  Q_OBJECT
 public:
  TextView(QString text, const kit::TextStyle& style, kit::TextOptions options = {}, QWidget* parent = nullptr);
  void setText(QString text);
  const QString& text() const { return text_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  kit::TextStyle style_;
  kit::TextOptions options_;
};

// Children stacked top to bottom, each the full inner width unless placed at its own
// size, with a gap before each; hidden children and their gaps take no room.
class Column : public QWidget {
  Q_OBJECT
 public:
  enum class Place { kStretch, kStart, kCentre };
  explicit Column(QMargins margins = {}, QWidget* parent = nullptr);
  void add(QWidget* child, int gap_before = 0, Place place = Place::kStretch);
  // The children's width at most, centred in the room the margins leave.
  void setMaxInnerWidth(int width) { max_inner_ = width; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {400, heightForWidth(400)}; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* event) override;

 private:
  void place();
  QRect inner() const;
  struct Item {
    QPointer<QWidget> child;
    int gap;
    Place place;
  };
  QMargins margins_;
  int max_inner_ = 1 << 20;
  std::vector<Item> items_;
};

// Two columns of equal width side by side, aligned at the top, a gap apart.
class TwoColumns : public QWidget {
  Q_OBJECT
 public:
  TwoColumns(QWidget* start, QWidget* end, int gap, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {800, heightForWidth(800)}; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* event) override;

 private:
  void place();
  QWidget* start_;
  QWidget* end_;
  int gap_;
};

// A fact's dot and value text, at most 130 px wide.
class FactValueView : public QWidget {
  Q_OBJECT
 public:
  explicit FactValueView(FactValue value, QWidget* parent = nullptr);
  void setValue(FactValue value);
  const FactValue& value() const { return value_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  FactValue value_;
};

// The "right now" group of facts about the live connection.
class ProtectionFactsView : public QWidget {
  Q_OBJECT
 public:
  ProtectionFactsView(const l10n::AppLocalizations& texts, const AppLanguage& language, QWidget* parent = nullptr);
  void setFacts(const std::vector<ProtectionFact>& facts);
  const std::vector<FactValueView*>& values() const { return values_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {400, heightForWidth(400)}; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* event) override;

 private:
  const l10n::AppLocalizations& texts_;
  const AppLanguage& language_;
  std::vector<ProtectionFact> facts_;
  QPointer<kit::ListGroup> group_;
  std::vector<FactValueView*> values_;
};

// One statistic: its value, scaled down to fit, over its label.
class StatTile : public QWidget {
  Q_OBJECT
 public:
  StatTile(QString value, QString label, QWidget* parent = nullptr);
  void setValue(QString value);
  const QString& value() const { return value_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {120, heightForWidth(120)}; }
  // The value's font size that fits the inner width, at most 22 px.
  double valueSize(double inner_width) const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString value_;
  QString label_;
};

// The last seven days: heading, three tiles of one height, and the note.
class ProtectionStatsView : public QWidget {
  Q_OBJECT
 public:
  ProtectionStatsView(const l10n::AppLocalizations& texts, const AppLanguage& language, QWidget* parent = nullptr);
  void setStats(const ProtectionStats& stats);
  StatTile* tile(int i) const { return tiles_[i]; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {400, heightForWidth(400)}; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* event) override;

 private:
  void place();
  int tilesHeight(int width) const;
  const l10n::AppLocalizations& texts_;
  TextView* heading_;
  StatTile* tiles_[3];
  TextView* note_;
};

// The protection page: header, the check, the facts and the statistics; two
// columns on wide windows. Follows the holder's state.
class ProtectionPage : public QWidget {
  Q_OBJECT
 public:
  ProtectionPage(ProtectionCubit& holder, const l10n::AppLocalizations& texts, const AppLanguage& language,
                 std::function<void()> on_back, QWidget* parent = nullptr);

  bool wide() const { return wide_; }
  kit::PrimaryButton* checkButton() const { return check_; }
  TextView* hint() const { return hint_; }
  TextView* checkedAt() const { return checked_at_; }
  ProtectionFactsView* facts() const { return facts_; }
  ProtectionStatsView* stats() const { return stats_; }
  QScrollArea* scrollArea() const { return scroll_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build(bool wide);
  void apply(const ProtectionState& state);
  // Gives the content the viewport's width and the height it needs (at least the viewport's).
  void fit();

  ProtectionCubit& holder_;
  const l10n::AppLocalizations& texts_;
  const AppLanguage& language_;
  std::function<void()> on_back_;
  bool wide_ = false;
  QScrollArea* scroll_;
  kit::PrimaryButton* check_ = nullptr;
  TextView* hint_ = nullptr;
  TextView* checked_at_ = nullptr;
  ProtectionFactsView* facts_ = nullptr;
  ProtectionStatsView* stats_ = nullptr;
  Subscription subscription_;
};

// The page of the route: owns a new state holder per visit, starts it at once and
// closes it when the page goes away.
class ProtectionScreen : public QWidget {
  Q_OBJECT
 public:
  ProtectionScreen(std::unique_ptr<ProtectionCubit> holder, const l10n::AppLocalizations& texts,
                   const AppLanguage& language, std::function<void()> on_back, QWidget* parent = nullptr);
  ~ProtectionScreen() override;
  ProtectionPage* page() const { return page_; }
  ProtectionCubit& holder() const { return *holder_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  std::unique_ptr<ProtectionCubit> holder_;
  ProtectionPage* page_;
};

}  // namespace orv::ui::protection
