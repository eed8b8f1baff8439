#include "ui/features/settings/split_tunneling_view.h"

#include <QCryptographicHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/core/app_language.h"
#include "ui/features/settings/text_view.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/controls.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::settings {

namespace {

constexpr int kIconBox = 32;
constexpr double kIconRadius = 9;

// A decoded application icon with rounded corners.
class AppIcon final : public QWidget {
 public:
  explicit AppIcon(QImage image) : image_(std::move(image)) { setFixedSize(kIconBox, kIconBox); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), kIconRadius, kIconRadius);
    p.setClipPath(clip);
    p.drawImage(QRectF(rect()), image_);
  }

 private:
  QImage image_;
};

}  // namespace

AppToggleRow::AppToggleRow(const InstalledApp& app, bool is_excluded, kit::Toggle on_changed, QWidget* parent)
    : kit::SwitchRow(app.name, is_excluded, std::move(on_changed), parent), id_(app.id) {
  auto* box = new kit::KeySafeSwitcher(300);
  box->setFixedSize(kIconBox, kIconBox);
  QImage image;
  if (app.icon) image = QImage::fromData(*app.icon);
  if (image.isNull()) {
    box->setChild(QStringLiteral("placeholder"),
                  new kit::IconTile(kit::Icon::kApps, kit::colors::kPrimaryText, kIconBox, 18, int(kIconRadius)));
  } else {
    const QString key = QString::fromLatin1(QCryptographicHash::hash(*app.icon, QCryptographicHash::Md5).toHex());
    box->setChild(key, new AppIcon(image));
  }
  setLeading(box);
}

SplitTunnelingPage::SplitTunnelingPage(SplitTunnelingHolder& holder, const l10n::AppLocalizations& texts,
                                       std::function<void()> on_back, QWidget* parent)
    : QWidget(parent), holder_(holder), texts_(texts) {
  auto* column = new QWidget;
  auto* l = new QVBoxLayout(column);
  l->setContentsMargins(16, 8, 16, 32);
  l->setSpacing(0);
  auto* back = new kit::RoundIconButton(kit::Icon::kBack, texts.commonBack());
  back->setOnPressed(std::move(on_back));
  l->addWidget(back, 0, Qt::AlignLeading);
  l->addSpacing(20);
  auto* heading = new QWidget;
  auto* hl = new QVBoxLayout(heading);
  hl->setContentsMargins(8, 0, 8, 0);
  hl->setSpacing(8);
  hl->addWidget(new TextView(texts.splitTitle(), {34, 700, 1.2, kit::colors::kPrimaryText}));
  hl->addWidget(new TextView(texts.splitSubtitle(), {15, 400, 1.35, kit::colors::kTertiaryText}));
  l->addWidget(heading);
  l->addSpacing(20);
  SplitTunnelingHolder* h = &holder_;
  search_ = new kit::SearchField(texts.splitSearchHint(), texts.serversSearchClear(),
                                 [h](const QString& text) { h->queryChanged(text); });
  search_->setText(holder.state().query);
  l->addWidget(search_);
  l->addSpacing(16);
  body_layout_ = new QVBoxLayout;
  body_layout_->setContentsMargins(0, 0, 0, 0);
  l->addLayout(body_layout_);
  l->addSpacing(12);
  auto* note = new QWidget;
  auto* nl = new QVBoxLayout(note);
  nl->setContentsMargins(8, 0, 8, 0);
  nl->addWidget(new TextView(texts.splitNextConnection(), {13, 400, 1.35, kit::colors::kTertiaryText}));
  l->addWidget(note);
  l->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setWidget(new kit::ReadableWidth(column, 560));
  scroll->viewport()->setAutoFillBackground(false);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);

  rebuild(holder.state());
  subscription_ = holder.listen([this](const SplitTunnelingState&, const SplitTunnelingState& now) {
    search_->setText(now.query);
    rebuild(now);
  });
}

void SplitTunnelingPage::rebuild(const SplitTunnelingState& state) {
  if (body_) {
    // Later: a tap inside the old body may be what led here.
    body_->hide();
    body_layout_->removeWidget(body_);
    body_->deleteLater();
  }
  auto* body = new QWidget;
  body_ = body;
  auto* l = new QVBoxLayout(body);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  SplitTunnelingHolder* h = &holder_;
  switch (state.status) {
    case SplitTunnelingStatus::kLoading:
      l->addSpacing(32);
      l->addWidget(new kit::AppSpinner(kit::colors::kPrimaryText, 18), 0, Qt::AlignHCenter);
      l->addSpacing(32);
      break;
    case SplitTunnelingStatus::kFailed: {
      auto* retry = new kit::PrimaryButton(texts_.commonRetry());
      retry->setCompact(true);
      retry->setOnPressed([h] { spawnDetached(QStringLiteral("SplitTunnelingCubit.retry"), h->retry()); });
      l->addWidget(new kit::EmptyState(kit::Icon::kApps, texts_.splitErrorTitle(), std::nullopt, retry));
      break;
    }
    case SplitTunnelingStatus::kReady: {
      const QList<InstalledApp> visible = state.visible();
      if (visible.isEmpty()) {
        l->addWidget(new kit::EmptyState(kit::Icon::kSearchOff, texts_.splitEmptyTitle()));
        break;
      }
      std::optional<QString> header;
      if (!state.excluded.isEmpty()) {
        AppLanguage language;
        language.set(texts_.localeName());
        header = language.upper(texts_.splitExcludedCount(int(state.excluded.size())));
      }
      auto* group = new kit::ListGroup(header);
      for (const InstalledApp& app : visible) {
        // Application names come from outside: the row paints them as plain text.
        const QString id = app.id;
        group->addRow(new AppToggleRow(app, state.excluded.contains(id), [h, id](bool on) {
          spawnDetached(QStringLiteral("SplitTunnelingCubit.setExcluded"), h->setExcluded(id, on));
        }));
      }
      l->addWidget(group);
      break;
    }
  }
  body_layout_->addWidget(body);
}

void SplitTunnelingPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(kit::colors::kPageBackground));
}

}  // namespace orv::ui::settings
