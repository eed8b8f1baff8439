// kit_gallery: every element of the interface kit in its states, one page per element.
//   kit_gallery             shows the pages in one scrolling window
//   kit_gallery --shot DIR  writes DIR/<element>.png for each page and exits
#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>
#include <vector>

#include "ui/core/theme/motion.h"
#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/controls.h"
#include "ui/shared/widgets/dial.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/nav_bars.h"
#include "ui/shared/widgets/page_stack.h"
#include "ui/shared/widgets/painting.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace kit = orv::ui::kit;

namespace {

// A page of the gallery: a dark surface with a caption per state.
class Page : public QWidget {
 public:
  // A plain QWidget lets whatever lies beneath show through unless it is told to fill its
  // background. The fixed size lets pages place children by plain coordinates.
  explicit Page(QSize size) {
    setFixedSize(size);
    setAutoFillBackground(true);
  }
};

// A small caption over each state, in the kit's own text painter.
class Caption : public QWidget {
 public:
  explicit Caption(QString text) : text_(std::move(text)) { setFixedHeight(18); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    kit::drawText(p, QRectF(rect()), text_, kit::type::kSmallLabel.withColor(0xFF636366), {.max_lines = 1});
  }

 private:
  QString text_;
};

// Takes over w: adding it to the layout makes the box its parent. The box itself has no parent
// until the caller adds it to a layout.
QWidget* labelled(const QString& caption, QWidget* w) {
  auto* box = new QWidget;
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(6);
  l->addWidget(new Caption(caption));
  l->addWidget(w);
  return box;
}

// One row of the table built by entries(). make returns a new page without a parent, so the caller
// has to delete it or give it one. settle may be empty and has to be tested before the call; shoot
// runs it, the scrolling window does not.
struct Entry {
  // The file name in shoot and the caption in the window. Both read it as Latin-1, and it has to
  // be unique, or one picture overwrites another.
  const char* name;
  std::function<QWidget*()> make;
  // Runs once the page is shown: brings transitions to the frame worth showing.
  std::function<void(QWidget*)> settle = {};
};

QWidget* typePage() {
  auto* page = new Page({560, 520});
  struct Sample {
    const char* name;
    kit::TextStyle style;
  };
  const Sample samples[] = {{"Popup title 22/600", kit::type::kPopupTitle},
                            {"Button, empty-state title 17/600", kit::type::kButton},
                            {"Row title, text field 16/400", kit::type::kRowTitle},
                            {"Popup message 15/400", kit::type::kPopupMessage},
                            {"Secondary text 14/400", kit::type::kSecondary},
                            {"Caption, subtitle 13/400", kit::type::kCaption},
                            {"Small label 12/400", kit::type::kSmallLabel},
                            {"GROUP HEADER 11/600", kit::type::kGroupHeader},
                            {"Tab label 11/600", kit::type::kTabLabel},
                            {"Кириллица · Ελληνικά · العربية · 日本語", kit::type::kRowTitle}};
  class Samples : public QWidget {
   public:
    explicit Samples(std::vector<Sample> s) : s_(std::move(s)) {}

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      double y = 24;
      for (const Sample& s : s_) {
        // The text is measured at the width it is then drawn with, 512 px of the page's 560, so
        // the step to the next sample is right even if the text wraps.
        const double h = kit::TextBlock(s.name, s.style).heightForWidth(width() - 48);
        kit::drawText(p, QRectF(24, y, width() - 48, h), s.name, s.style);
        y += h + 10;
      }
      const QRgb swatches[] = {kit::colors::kPrimaryText, kit::colors::kSecondaryText, kit::colors::kTertiaryText,
                               kit::colors::kFlatText,    kit::colors::kChevron,       kit::colors::kError,
                               kit::colors::kSwitchOn,    kit::colors::kStatusBusy,    kit::colors::kStatusFailed};
      double x = 24;
      for (QRgb c : swatches) {
        p.fillRect(QRectF(x, y + 8, 40, 40), QColor::fromRgba(c));
        x += 48;
      }
      // Three boxes of 160 px with gaps of 16: 24 to 184, 200 to 360 and 376 to 536, which leaves
      // 24 px at the right edge of the 560 px page too.
      const QRectF silver(24, y + 60, 160, 40), glass(200, y + 60, 160, 40), card(376, y + 60, 160, 40);
      p.fillRect(silver, kit::silverGradient(silver));
      p.fillRect(glass, kit::glassGradient(glass));
      p.fillRect(card, kit::cardGradient(card));
    }

   private:
    std::vector<Sample> s_;
  };
  // The widget keeps its own copy because it paints after this function has returned and samples
  // is gone. The names are string literals, so copying the pointers is enough.
  auto* s = new Samples(std::vector<Sample>(std::begin(samples), std::end(samples)));
  s->setParent(page);
  s->setGeometry(page->rect());
  return page;
}

// The states come from what each button is given: an empty handler is enough to enable one, and
// the disabled one is left without. The stretch at the end takes up the spare height.
QWidget* buttonsPage() {
  auto* page = new Page({420, 820});
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(24, 24, 24, 24);
  l->setSpacing(12);
  auto primary = [](const char* label) { return new kit::PrimaryButton(label); };
  auto* enabled = primary("Connect");
  enabled->setOnPressed([] {});
  // The settle step in entries() looks the button up by this name to stop its sheen part-way;
  // under another name it would find nothing and leave the sheen running.
  enabled->setObjectName("sheen");
  l->addWidget(labelled("Primary, enabled (sheen mid-sweep)", enabled));
  l->addWidget(labelled("Primary, disabled", primary("Connect")));
  auto* subdued = primary("Continue");
  subdued->setOnPressed([] {});
  subdued->setSubdued(true);
  l->addWidget(labelled("Primary, subdued (acts)", subdued));
  auto* loading = primary("Sign in");
  loading->setLoading(true, QString("Signing in…"));
  l->addWidget(labelled("Primary, loading with its label", loading));
  auto* compact = primary("Compact");
  compact->setOnPressed([] {});
  compact->setCompact(true);
  l->addWidget(labelled("Primary, compact 52", compact));
  auto* secondary = new kit::SecondaryButton("Cancel");
  secondary->setOnPressed([] {});
  l->addWidget(labelled("Secondary", secondary));
  auto* destructive = new kit::SecondaryButton("Delete account");
  destructive->setOnPressed([] {});
  destructive->setDestructive(true);
  l->addWidget(labelled("Secondary, destructive", destructive));
  auto* row = new QWidget;
  auto* rl = new QHBoxLayout(row);
  rl->setContentsMargins(0, 0, 0, 0);
  rl->addWidget(new kit::RoundIconButton(kit::Icon::kBack, "Back"));
  rl->addWidget(new kit::RoundIconButton(kit::Icon::kShare, "Share"));
  rl->addWidget(new kit::AppSpinner(0xFFFFFFFF, 18));
  rl->addWidget(new kit::AppSpinner(0xFF8E8E93, 16));
  rl->addStretch();
  l->addWidget(labelled("Round icon buttons, spinners 18 and 16", row));
  l->addStretch();
  return page;
}

// With margins of 24 the groups get 372 of the page's 420 px, which leaves the long address and
// the long protocol name little room. The handlers do nothing, so tapping a choice leaves both
// marks as built.
QWidget* rowsPage() {
  auto* page = new Page({420, 660});
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(24, 24, 24, 24);
  l->setSpacing(24);
  auto* group = new kit::ListGroup(QString("CONNECTION"));
  auto* protocol = new kit::ListRow("Protocol");
  protocol->setLeading(kit::IconTile::small(kit::Icon::kTune));
  protocol->setValue(QString("Automatic"));
  protocol->setShowChevron(true);
  protocol->setOnRowTap([] {});
  group->addRow(protocol);
  group->addRow(new kit::SwitchRow("Kill switch", true, [](bool) {}));
  auto* sub = new kit::SwitchRow("Auto-connect", false, [](bool) {});
  sub->setSubtitle(QString("Connect on untrusted Wi-Fi"));
  group->addRow(sub);
  auto* long_value = new kit::ListRow("Account");
  long_value->setValue(QString("someone.with.a.long.address@example.com"));
  long_value->setOnRowTap([] {});
  long_value->setShowChevron(true);
  group->addRow(long_value);
  l->addWidget(group);
  auto* choices = new kit::ListGroup(QString("PROTOCOL"));
  auto* a = new kit::ListRow("WireGuard");
  a->setTrailing(new kit::SelectionMark(true));
  a->setOnRowTap([] {});
  choices->addRow(a);
  auto* b = new kit::ListRow("Stealth over TLS, for networks that block VPN traffic");
  b->setTrailing(new kit::SelectionMark(false));
  b->setOnRowTap([] {});
  choices->addRow(b);
  l->addWidget(choices);
  l->addStretch();
  return page;
}

// Each control starts in a state set by its constructor or one setter call. Designated
// initialisers have to follow the struct's field order, so .text stands before .obscure.
QWidget* controlsPage() {
  auto* page = new Page({420, 720});
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(24, 24, 24, 24);
  l->setSpacing(14);
  l->addWidget(labelled("Segmented, 2 labels", new kit::SegmentedControl({"All", "Favourites"}, 1, [](int) {})));
  l->addWidget(labelled("Segmented, 3 labels", new kit::SegmentedControl({"Day", "Week", "Month"}, 0, [](int) {})));
  l->addWidget(labelled("Search, empty", new kit::SearchField("Search locations", "Clear", [](const QString&) {})));
  auto* filled = new kit::SearchField("Search locations", "Clear", [](const QString&) {});
  filled->setText("Swi");
  l->addWidget(labelled("Search, with text", filled));
  l->addWidget(new kit::AppTextField("Email", {.hint = "you@example.com"}));
  auto* error = new kit::AppTextField("Email", {.text = "someone@"});
  error->setErrorText(QString("Enter a valid e-mail address"));
  l->addWidget(error);
  l->addWidget(new kit::AppTextField("Password", {.text = "hunter22", .obscure = true}));
  l->addStretch();
  return page;
}

// Builds a page with the backdrop and, unless content is null, one element centred near the top.
// The backdrop is made first, so it lies below the content. The page takes over content through
// setParent.
QWidget* windowWith(QSize size, QWidget* content) {
  auto* window = new Page(size);
  auto* bg = new kit::AuthBackground(window);
  bg->setGeometry(window->rect());
  bg->drift().setCurrentTime(0);
  if (content) {
    // setParent moves a widget to (0, 0), so the position is set after it. No layout manages the
    // content, hence the size from its hint: a dial of 150 is 264 px wide and lands at x = 268 in
    // a page of 800.
    content->setParent(window);
    content->move((size.width() - content->sizeHint().width()) / 2, 40);
    content->resize(content->sizeHint());
  }
  return window;
}

// Jumps each popup route under the page to 300 ms instead of waiting for it; an animation shorter
// than that stops at its end. A page without a route is left as it is.
void finishRoutes(QWidget* page) {
  for (auto* route : page->findChildren<kit::PopupRoute*>()) route->animation().setCurrentTime(300);
}

QWidget* popupPage(bool stacked) {
  auto* window = windowWith({800, 600}, new kit::VaultDial(150, kit::VaultDialMotion::kStill));
  window->setObjectName(stacked ? "stacked" : "row");
  return window;
}

// stacked is not passed to the popup: it picks the title, the icon and the longer button label,
// and how the buttons are arranged is left to AppPopup.
void openPopup(QWidget* window, bool stacked) {
  QList<QWidget*> actions;
  auto* cancel = new kit::SecondaryButton("Cancel");
  cancel->setOnPressed([] {});
  auto* go = new kit::PrimaryButton(stacked ? "Disconnect and sign out" : "Delete");
  go->setOnPressed([] {});
  // With the sheen running, the picture would depend on the moment it was taken, and two runs
  // could write different files.
  go->sheen().setActive(false);
  actions << cancel << go;
  auto* popup = new kit::AppPopup({.title = stacked ? "Sign out of this device?" : "Delete this network?",
                                   .message = QString("You can add it again at any time from the list."),
                                   .leading = kit::IconTile::popup(stacked ? kit::Icon::kLogout : kit::Icon::kWifiLock),
                                   .actions = actions});
  kit::AppPopup::show(window, popup);
}

QWidget* sheetPage() { return windowWith({420, 720}, new kit::VaultDial(150, kit::VaultDialMotion::kStill)); }

void openSheet(QWidget* window) {
  auto* content = new QWidget;
  auto* l = new QVBoxLayout(content);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(12);
  for (const char* text : {"Pause for 5 minutes", "Pause for 1 hour", "Pause until I resume"}) {
    auto* b = new kit::SecondaryButton(text);
    b->setOnPressed([] {});
    l->addWidget(b);
  }
  // Room for three buttons of 52 px and the two gaps of 12 between them, 180 px in all; a fourth
  // button would need 244.
  content->setMinimumHeight(3 * 52 + 24);
  kit::AppBottomSheet::show(window, new kit::AppBottomSheet(content));
}

// The order matters, as navPage passes positions in this list: 0 is Home, 1 Servers and 2
// Settings.
QList<kit::AppTabItem> tabItems() {
  return {{kit::Icon::kHome, std::nullopt, "Home"},
          {kit::Icon::kGlobe, std::nullopt, "Servers"},
          {kit::Icon::kSettings, std::nullopt, "Settings"}};
}

// The bars are placed by hand, side by side: the wide sidebar ends at 232, the compact one runs
// from 260 to 344, the rail starts at 380 and the tab bar spans 480 to 870, with its bottom edge
// at 600, flush with the page.
QWidget* navPage() {
  auto* page = new Page({900, 600});
  auto* extended = new kit::AppSidebar(
      "Orvane VPN", tabItems(), 0, [](int) {}, true, new kit::StatusPill("Protected", kit::colors::kStatusGood), page);
  extended->setGeometry(0, 0, 232, 600);
  auto* compact = new kit::AppSidebar(
      "Orvane VPN", tabItems(), 1, [](int) {}, false, nullptr, page);
  compact->setGeometry(260, 0, 84, 600);
  auto* rail = new kit::AppSideTabBar(
      tabItems(), 2, [](int) {}, page);
  rail->move(380, 40);
  auto* bar = new kit::AppTabBar(
      tabItems(), 0, [](int) {}, page);
  bar->setGeometry(480, 536, 390, 64);
  return page;
}

// The two dial widgets overlap, but just in the margins that hold glow and shadow. The big one
// ends at x = 398, past the 390 where the next begins, while the dials themselves span 94 to 314
// and 447 to 597. The plain face starts at 620.
QWidget* dialPage() {
  auto* page = new Page({760, 420});
  auto* big = new kit::VaultDial(220, kit::VaultDialMotion::kStill, page);
  big->move(10, 10);
  auto* turned = new kit::VaultDial(150, kit::VaultDialMotion::kTurn, page);
  turned->setObjectName("turned");
  turned->move(390, 40);
  auto* face = new kit::DialFace(page);
  face->setGeometry(620, 60, 120, 120);
  return page;
}

QWidget* backgroundPage() {
  auto* page = new Page({800, 600});
  auto* bg = new kit::AuthBackground(page);
  bg->setGeometry(page->rect());
  bg->setObjectName("bg");
  return page;
}

// Seven to a row, the 21 codes fill three rows. Even positions are 40 in size and odd ones 32.
// Besides ISO codes the list holds the aliases uk and el, and xx and zz, which name no country.
QWidget* flagsPage() {
  auto* page = new Page({520, 260});
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(24, 24, 24, 24);
  grid->setSpacing(12);
  const char* codes[] = {"gb", "uk", "el", "us", "de", "fr", "ch", "nl", "se", "jp", "br",
                         "ca", "in", "za", "np", "sg", "ae", "es", "it", "xx", "zz"};
  int i = 0;
  for (const char* c : codes) {
    grid->addWidget(new kit::Flag(c, i % 2 ? 32 : 40), i / 7, i % 7, Qt::AlignCenter);
    ++i;
  }
  return page;
}

QWidget* smallPage() {
  auto* page = new Page({560, 860});
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(24, 24, 24, 24);
  l->setSpacing(12);
  auto* pills = new QWidget;
  auto* pl = new QHBoxLayout(pills);
  pl->setContentsMargins(0, 0, 0, 0);
  pl->addWidget(new kit::StatusPill("Protected", kit::colors::kStatusGood));
  pl->addWidget(new kit::StatusPill("Connecting", kit::colors::kStatusBusy));
  pl->addWidget(new kit::StatusPill("Failed", kit::colors::kStatusFailed));
  pl->addWidget(new kit::StatusPill("Off", kit::colors::kStatusOff));
  pl->addStretch();
  l->addWidget(labelled("Status pills", pills));
  auto* misc = new QWidget;
  auto* ml = new QHBoxLayout(misc);
  ml->setContentsMargins(0, 0, 0, 0);
  ml->addWidget(new kit::SilverPill("PREMIUM"));
  ml->addWidget(new kit::FastestIcon(32));
  ml->addWidget(new kit::FastestIcon(40));
  ml->addWidget(new kit::AppLogo(36));
  ml->addWidget(new kit::AppLogo(72));
  ml->addStretch();
  l->addWidget(labelled("Silver pill, fastest 32 and 40, logo 36 and 72", misc));
  auto* retry = new kit::PrimaryButton("Try again");
  retry->setOnPressed([] {});
  retry->sheen().setActive(false);
  l->addWidget(new kit::EmptyState(kit::Icon::kSearchOff, "No locations found",
                                   QString("Check the spelling or try another country."), retry));
  l->addWidget(new kit::ErrorBanner(kit::Icon::kErrorOutline, "Couldn't connect",
                                    "The server did not answer in time. Try another location."));
  l->addWidget(new kit::LegalLinksRow(kit::LegalLinksRow::Link{"Privacy Policy", [] {}},
                                      kit::LegalLinksRow::Link{"Terms of Use", [] {}}));
  l->addStretch();
  return page;
}

QWidget* iconsPage() {
  auto* page = new Page({560, 300});
  class Icons : public QWidget {
   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      const kit::Icon all[] = {kit::Icon::kBack,
                               kit::Icon::kChevronRight,
                               kit::Icon::kSearch,
                               kit::Icon::kCancel,
                               kit::Icon::kEye,
                               kit::Icon::kEyeOff,
                               kit::Icon::kStar,
                               kit::Icon::kStarOutline,
                               kit::Icon::kBolt,
                               kit::Icon::kPower,
                               kit::Icon::kWifiOff,
                               kit::Icon::kErrorOutline,
                               kit::Icon::kSearchOff,
                               kit::Icon::kShield,
                               kit::Icon::kLock,
                               kit::Icon::kLockClock,
                               kit::Icon::kGlobe,
                               kit::Icon::kUpDown,
                               kit::Icon::kDns,
                               kit::Icon::kWifiLock,
                               kit::Icon::kFingerprint,
                               kit::Icon::kTrendingUp,
                               kit::Icon::kBlock,
                               kit::Icon::kPersonSearch,
                               kit::Icon::kDevices,
                               kit::Icon::kAtSign,
                               kit::Icon::kPassword,
                               kit::Icon::kPremium,
                               kit::Icon::kArrowDown,
                               kit::Icon::kArrowUp,
                               kit::Icon::kPause,
                               kit::Icon::kSystemUpdate,
                               kit::Icon::kMail,
                               kit::Icon::kBug,
                               kit::Icon::kLogout,
                               kit::Icon::kPersonRemove,
                               kit::Icon::kBellOff,
                               kit::Icon::kShare,
                               kit::Icon::kDocument,
                               kit::Icon::kInfo,
                               kit::Icon::kVerifiedUser,
                               kit::Icon::kSplit,
                               kit::Icon::kTune,
                               kit::Icon::kHome,
                               kit::Icon::kLinkOff,
                               kit::Icon::kHeartOutline,
                               kit::Icon::kApps,
                               kit::Icon::kRemoveCircle,
                               kit::Icon::kManageAccounts,
                               kit::Icon::kPerson,
                               kit::Icon::kCheckCircle,
                               kit::Icon::kArrowForward,
                               kit::Icon::kCheck,
                               kit::Icon::kSettings};
      int i = 0;
      for (kit::Icon icon : all) {
        // Cells are 42 px apart, twelve to a row, and the boxes 32 px wide. The last of the 54
        // icons, i = 53, falls in column 5 of row 4, at (234, 192), inside the 560 by 300 page.
        kit::paintIcon(p, icon, QRectF(QPoint(24 + (i % 12) * 42, 24 + (i / 12) * 42), QSize(32, 32)), 24, 0xFFFFFFFF);
        ++i;
      }
    }
  };
  auto* icons = new Icons;
  icons->setParent(page);
  icons->setGeometry(page->rect());
  return page;
}

// Sets up the stack with its first page and no more; pushSecondPage finds the stack by its name,
// adds the second page and freezes the change between them.
QWidget* transitionPage() {
  auto* page = new Page({400, 600});
  auto* stack = new kit::PageStack(page);
  stack->setGeometry(page->rect());
  stack->setObjectName("stack");
  auto* first = new QWidget;
  auto* fl = new QVBoxLayout(first);
  fl->setContentsMargins(24, 80, 24, 24);
  auto* group = new kit::ListGroup(QString("FIRST PAGE"));
  for (const char* t : {"Protocol", "Split tunnelling", "Trusted networks"}) {
    auto* r = new kit::ListRow(t);
    r->setOnRowTap([] {});
    r->setShowChevron(true);
    group->addRow(r);
  }
  fl->addWidget(group);
  fl->addStretch();
  stack->push(first);
  return page;
}

void pushSecondPage(QWidget* page) {
  auto* stack = page->findChild<kit::PageStack*>("stack");
  auto* second = new QWidget;
  // Where the second page lies over the first, the first would show through without this fill.
  second->setAutoFillBackground(true);
  auto* sl = new QVBoxLayout(second);
  sl->setContentsMargins(24, 80, 24, 24);
  auto* b = new kit::PrimaryButton("Second page");
  b->setOnPressed([] {});
  b->sheen().setActive(false);
  sl->addWidget(new kit::EmptyState(kit::Icon::kSplit, "Second page", QString("Pushed over the first one.")));
  sl->addWidget(b);
  sl->addStretch();
  stack->push(second);
  // Paused before the time is set, since shoot still processes events before it takes the picture
  // and a running animation would move on from 150 ms.
  stack->transition().pause();
  stack->transition().setCurrentTime(150);
}

// Pages appear in the window, and files are written, in this order. A settle step is given where a
// page has to be brought to a particular moment.
std::vector<Entry> entries() {
  return {
      {"theme_type", typePage},
      {"buttons", buttonsPage,
       [](QWidget* page) {
         if (auto* b = page->findChild<kit::PrimaryButton*>("sheen")) {
           // The pause comes first, so that the sheen stays at 550 ms while shoot goes on
           // processing events.
           b->sheen().animation().pause();
           b->sheen().animation().setCurrentTime(550);
         }
       }},
      {"rows", rowsPage},
      {"controls", controlsPage},
      {"popup_row", [] { return popupPage(false); },
       [](QWidget* w) {
         openPopup(w, false);
         finishRoutes(w);
       }},
      {"popup_stacked", [] { return popupPage(true); },
       [](QWidget* w) {
         openPopup(w, true);
         finishRoutes(w);
       }},
      {"sheet_narrow", sheetPage,
       [](QWidget* w) {
         openSheet(w);
         finishRoutes(w);
       }},
      {"nav_bars", navPage},
      {"dial", dialPage,
       [](QWidget* page) {
         if (auto* d = page->findChild<kit::VaultDial*>("turned")) {
           d->driver().pause();
           // 1750 ms is a quarter of the 7000 ms loop, half-way through the swing out. The easing
           // gives 0.5 there, so the dial stands at 0.125 of a turn, 45 degrees.
           d->driver().setCurrentTime(1750);
         }
       }},
      {"background", backgroundPage,
       [](QWidget* page) {
         if (auto* bg = page->findChild<kit::AuthBackground*>("bg")) {
           bg->drift().pause();
           // The drift lasts 22 s, so this shows the backdrop 0.3 of the way through.
           bg->drift().setCurrentTime(6600);
           bg->update();
         }
       }},
      {"flags", flagsPage},
      {"small", smallPage},
      {"icons", iconsPage},
      {"page_transition", transitionPage, pushSecondPage},
  };
}

// Writes one picture per entry and prints its path. The first file that cannot be written ends the
// run with 1, and earlier pictures stay. A folder that mkpath could not make shows itself in that
// same way, as a failed save.
int shoot(const QString& dir) {
  QDir().mkpath(dir);
  int written = 0;
  for (const Entry& e : entries()) {
    QWidget* page = e.make();
    // Has to be set before show: the page then goes through its show events and layout without a
    // window appearing on the screen.
    page->setAttribute(Qt::WA_DontShowOnScreen);
    page->show();
    // Delivers the pending show and layout events, so that settle works on a page that is laid
    // out. The second call does the same for whatever settle has opened or changed.
    QApplication::processEvents();
    if (e.settle) e.settle(page);
    QApplication::processEvents();
    const QString file = dir + QLatin1Char('/') + QString::fromLatin1(e.name) + QStringLiteral(".png");
    if (!page->grab().save(file)) {
      std::fprintf(stderr, "kit_gallery: cannot write %s\n", qPrintable(file));
      return 1;
    }
    std::printf("%s\n", qPrintable(file));
    ++written;
    delete page;
  }
  return written > 0 ? 0 : 1;
}

}  // namespace

// With --shot the exit code comes from shoot; otherwise the window runs until it is closed. The
// theme is applied before the first page is made in both cases.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  kit::applyDarkTheme();
  const QStringList args = QApplication::arguments();
  const int shot = int(args.indexOf(QStringLiteral("--shot")));
  if (shot >= 0) {
    // The option is the last argument and no folder follows it. Leaving here also keeps args[shot
    // + 1] below within the list.
    if (shot + 1 >= args.size()) {
      std::fprintf(stderr, "usage: kit_gallery [--shot DIR]\n");
      return 2;
    }
    return shoot(args[shot + 1]);
  }
  QWidget window;
  window.setWindowTitle(QStringLiteral("Interface kit"));
  new kit::MotionSettings(&window, kit::MotionSettings::fromEnvironment());
  auto* scroll = new QScrollArea(&window);
  kit::useKitScrollBar(scroll);
  auto* column = new QWidget;
  auto* l = new QVBoxLayout(column);
  l->setSpacing(24);
  // settle is not called here, so the popup and sheet entries show just the page behind them, and
  // the transition entry its first page.
  for (const Entry& e : entries()) {
    l->addWidget(new Caption(QString::fromLatin1(e.name)));
    QWidget* page = e.make();
    l->addWidget(page);
  }
  // Comes after the column is filled: the scroll area is not told to resize its widget, so the
  // column takes the size its layout asks for. The scroll area also becomes its owner.
  scroll->setWidget(column);
  auto* outer = new QVBoxLayout(&window);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);
  window.resize(960, 800);
  window.show();
  return QApplication::exec();
}
