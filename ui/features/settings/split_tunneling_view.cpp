/*
 * Draws the split-tunnelling page from the holder's states. The heading, search field and note are
 * built once, while the body between them is replaced for each state the listener receives. Input
 * goes the other way: typing, switches and the retry button call the holder, whose next state
 * brings the new body. The page keeps references to the holder and the texts, so both must outlive
 * it.
 */
#include "ui/features/settings/split_tunneling_view.h"

#include <QCryptographicHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/core/app_language.h"
#include "ui/features/settings/sub_page.h"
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
    // The clip has to be set before the image is drawn. The image is scaled to the full 32 by 32
    // box whatever its own size, and the clip then cuts its corners.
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
  // fromData() gives a null image for bytes it cannot decode, so an unreadable icon takes the same
  // placeholder path as a missing one.
  if (app.icon) image = QImage::fromData(*app.icon);
  if (image.isNull()) {
    box->setChild(QStringLiteral("placeholder"),
                  new kit::IconTile(kit::Icon::kApps, kit::colors::kPrimaryText, kIconBox, 18, int(kIconRadius)));
  } else {
    // A non-null image can only have come from app.icon, so the optional holds a value here. The
    // key depends on the encoded bytes alone: a row built again with the same icon gets the same
    // key. MD5 only serves to tell images apart.
    const QString key = QString::fromLatin1(QCryptographicHash::hash(*app.icon, QCryptographicHash::Md5).toHex());
    box->setChild(key, new AppIcon(image));
  }
  setLeading(box);
}

SplitTunnelingPage::SplitTunnelingPage(SplitTunnelingHolder& holder, const l10n::AppLocalizations& texts,
                                       std::function<void()> on_back, QWidget* parent)
    : QWidget(parent), holder_(holder), texts_(texts) {
  auto* column = new QWidget;
  QVBoxLayout* l = beginSubPage(column, texts.commonBack(), std::move(on_back));
  l->addWidget(subPageHeading(texts.splitTitle(), texts.splitSubtitle()));
  l->addSpacing(20);
  SplitTunnelingHolder* h = &holder_;
  search_ = new kit::SearchField(texts.splitSearchHint(), texts.serversSearchClear(),
                                 [h](const QString& text) { h->queryChanged(text); });
  // The holder may already have a query when the page is built, so the field starts from it.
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

  fillWithScroll(this, column, 560);

  // Draws the present state before listening, so the page has a body even if the holder emits
  // nothing more.
  rebuild(holder.state());
  subscription_ = holder.listen([this](const SplitTunnelingState&, const SplitTunnelingState& now) {
    // The holder owns the query. While the user types, this gives the field back the text it
    // already has, because queryChanged() stores it unchanged.
    search_->setText(now.query);
    rebuild(now);
  });
}

// freshBody() puts an empty, parentless widget into body_, the switch fills it through `l`, and
// the last line adds it to the page. The cases must therefore leave by break: a return would leave
// the new body outside the layout, with no owner.
void SplitTunnelingPage::rebuild(const SplitTunnelingState& state) {
  QVBoxLayout* l = freshBody(body_layout_, body_);
  SplitTunnelingHolder* h = &holder_;
  switch (state.status) {
    case SplitTunnelingStatus::kLoading:
      addLoadingSpinner(l);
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
      // Covers both an empty list and a query that matches nothing.
      if (visible.isEmpty()) {
        l->addWidget(new kit::EmptyState(kit::Icon::kSearchOff, texts_.splitEmptyTitle()));
        break;
      }
      std::optional<QString> header;
      // Counts the stored exclusions, not the rows shown. With one stored id that no application
      // has, the header says 1 although the switches are all off.
      if (!state.excluded.isEmpty()) {
        // Case rules differ between languages, so the upper case is made for the locale of the
        // texts.
        AppLanguage language;
        language.set(texts_.localeName());
        header = language.upper(texts_.splitExcludedCount(int(state.excluded.size())));
      }
      auto* group = new kit::ListGroup(header);
      for (const InstalledApp& app : visible) {
        // Application names come from outside: the row paints them as plain text.
        const QString id = app.id;
        // The callback copies the id, since `app` belongs to a list that ends with this call.
        // setExcluded() emits before its first co_await, so the tap may rebuild the list while
        // this row's callback is still running; freshBody() therefore delays the deletion.
        group->addRow(new AppToggleRow(app, state.excluded.contains(id), [h, id](bool on) {
          spawnDetached(QStringLiteral("SplitTunnelingCubit.setExcluded"), h->setExcluded(id, on));
        }));
      }
      l->addWidget(group);
      break;
    }
  }
  body_layout_->addWidget(body_);
}

void SplitTunnelingPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // fillWithScroll() turns off the viewport's own fill, so the page paints its ground itself.
  p.fillRect(rect(), QColor::fromRgba(kit::colors::kPageBackground));
}

}  // namespace orv::ui::settings
