// settings_shots DIR [LANG]: writes the settings pages, narrow and wide, as
// PNG files into DIR for review.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>

#include "ui/core/theme/theme.h"
#include "ui/features/settings/protocol_view.h"
#include "ui/features/settings/rate_sheet.h"
#include "ui/features/settings/settings_fakes.h"
#include "ui/features/settings/settings_page.h"
#include "ui/features/settings/split_tunneling_view.h"
#include "ui/features/settings/trusted_networks_view.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/shot/shot.h"

using namespace orv::ui;

namespace {

// Shows the page off screen and grabs it as a picture. The second processEvents() handles what the
// first round posted, such as layout work. The path is printed even when writing fails; the caller
// learns of that from the result.
bool save(QWidget* page, const QString& file, QSize size) {
  shot::showOffScreen(*page, size);
  QApplication::processEvents();
  QApplication::processEvents();
  const bool ok = page->grab().save(file);
  std::printf("%s\n", qPrintable(file));
  return ok;
}

// The rating holder needs a listing. This one has no page to offer, and openReview() completes
// without opening anything.
class NoListing final : public settings::StoreListingPort {
 public:
  bool hasReviewPage() const override { return false; }
  Task<> openReview() override { co_return; }
};

// A fixed text, so the pictures stay the same from build to build.
class Version final : public settings::AppInfoPort {
 public:
  Task<QString> version() override { co_return QStringLiteral("1.4.0 (88)"); }
};

// Lets the sheet's entrance motion finish.
void waitMs(int ms) {
  // A nested event loop keeps timers, animations and painting going during the wait, which a plain
  // sleep would block.
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

// Returns 2 when the arguments give no run, 1 when at least one picture could not be written,
// otherwise 0. A failed picture is counted and the run goes on.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const auto run = shot::startShots(argc, argv, "settings_shots DIR [LANG]");
  if (!run) return 2;
  const auto& [dir, lang, texts] = *run;
  // Persian reads right to left as well.
  if (lang == QLatin1String("fa")) QApplication::setLayoutDirection(Qt::RightToLeft);

  // This store serves the protocol pages only. The settings tab and the split-tunnelling pages
  // make their own, because their cases start from other stored values; the analytics fake is
  // shared throughout.
  settings::FakeSettingsStore store;
  settings::FakeAnalytics analytics;
  store.stored.protocol = VpnProtocol::kWireGuard;
  const struct {
    const char* name;
    QSize size;
  } widths[] = {{"narrow", {400, 760}}, {"wide", {1100, 760}}};
  int failures = 0;
  for (const auto& w : widths) {
    // The holder is declared before the page, so the page, which refers to it, is destroyed first.
    // The loops below keep the same order.
    settings::ProtocolHolder holder(store, analytics);
    spawnDetached("init", holder.onInit());
    settings::ProtocolPage page(holder, texts, [] {});
    // With DIR "shots" and LANG "fa" the first file is shots/protocol_narrow_fa.png. The values go
    // into one arg() call, so a percent sign in the directory name is not taken for a placeholder.
    const QString file = QStringLiteral("%1/protocol_%2_%3.png").arg(dir, QLatin1String(w.name), lang);
    if (!save(&page, file, w.size)) ++failures;
  }
  // Trusted networks as this platform's repository answers (auto-protect off,
  // no names, no Wi-Fi name), and with data, to review the list.
  const struct {
    const char* name;
    AutoProtectSettings stored;
    std::optional<QString> wifi;
  } trusted[] = {
      {"dormant", {}, std::nullopt},
      {"live", {true, {"Office <b>5G</b>", "Café Wi-Fi"}}, QString("Home network")},
  };
  // Two sets of data at two widths give four files. The network name with tags in it lets the
  // picture show whether names are painted as plain text.
  for (const auto& t : trusted) {
    for (const auto& w : widths) {
      settings::FakeAutoProtect protect;
      protect.stored = t.stored;
      protect.wifi = t.wifi;
      settings::TrustedNetworksHolder holder(protect, analytics, [](const QString&) {});
      spawnDetached("init", holder.onInit());
      settings::TrustedNetworksPage page(holder, texts, [] {});
      const QString file =
          QStringLiteral("%1/trusted_%2_%3_%4.png").arg(dir, QLatin1String(t.name), QLatin1String(w.name), lang);
      if (!save(&page, file, w.size)) ++failures;
    }
  }
  // The rating sheet over a plain page: choosing, and thanked.
  NoListing listing;
  for (const bool submitted : {false, true}) {
    for (const auto& w : widths) {
      FakeClock clock;
      settings::RateHolder holder(analytics, listing, [](const QString&) {});
      // Four stars are chosen in both passes; only the second goes on to submit() and so shows the
      // thanks.
      holder.starsChanged(4);
      if (submitted) spawnDetached("submit", holder.submit());
      QWidget window;
      // The window counts as shown, so layouts and animations run, but it doesn't appear on the
      // screen. save() is not used here because the sheet has to open over a window already shown
      // and finish its motion before the grab.
      window.setAttribute(Qt::WA_DontShowOnScreen);
      window.setAutoFillBackground(true);
      window.resize(w.size);
      window.show();
      auto* sheet = new settings::RateAppSheet(holder, texts, clock, [] {});
      kit::AppBottomSheet::show(&window, new kit::AppBottomSheet(sheet));
      waitMs(700);
      const QString file = QStringLiteral("%1/rate_%2_%3_%4.png")
                               .arg(dir, QLatin1String(submitted ? "thanks" : "choosing"), QLatin1String(w.name), lang);
      std::printf("%s\n", qPrintable(file));
      if (!window.grab().save(file)) ++failures;
    }
  }
  // The settings tab signed out and signed in, and with its toast and a popup.
  const struct {
    const char* name;
    bool signed_in;
    bool toast;
    bool log_out_popup;
    bool kill_switch_refused = false;  // turned off while nothing can apply it
    bool kill_switch_pending = false;  // turned on, the service not answered yet
  } pages[] = {
      {"signedout", false, false, false},
      {"signedin", true, false, false},
      {"toast", true, true, false},
      {"logout", true, false, true},
      {"killswitchfailed", true, false, false, true},
      {"killswitchpending", true, false, false, false, true},
  };
  Version version;
  // Six cases at two widths give twelve files. The store, the account and the other fakes are made
  // anew for each, so a tap or a refusal in one case can't show in the next.
  for (const auto& v : pages) {
    for (const auto& w : widths) {
      FakeClock clock;
      settings::FakeSettingsStore page_store;
      // The switch starts off only in the pending case, which turns it on. The refused case turns
      // it off, so it has to start on; both calls then ask for a real change.
      page_store.stored.kill_switch = !v.kill_switch_pending;
      page_store.stored.protocol = VpnProtocol::kWireGuard;
      settings::FakeKillSwitch vpn;
      settings::FakePermission permission;
      settings::FakeAccount account;
      settings::FakeAccountActions actions;
      if (v.signed_in) account.set({Account{"uid", "ann.lee@example.org", 5, 2}, std::nullopt, false});
      settings::SettingsHolder holder(page_store, vpn, permission, analytics, [](const QString&) {},
                                      {.diagnostics = nullptr, .support = nullptr, .app_info = &version});
      QWidget window;
      window.setAttribute(Qt::WA_DontShowOnScreen);
      window.resize(w.size);
      // The window is the page's parent and deletes it. It is declared after the holder and the
      // fakes, so the page goes before what it refers to.
      auto* page = new settings::SettingsPage({.holder = holder,
                                               .account = account,
                                               .account_actions = actions,
                                               .texts = texts,
                                               .clock = clock,
                                               .push = {},
                                               .new_protocol_holder = {},
                                               .new_rate_holder = {}},
                                              &window);
      page->resize(w.size);
      window.show();
      waitMs(900);
      if (v.toast) page->showToast(texts.settingsLoggedOutToast());
      if (v.log_out_popup) {
        // Opens the popup the way a user does. The button is found by its accessible name, so the
        // order of the buttons on the page doesn't matter.
        for (auto* b : page->findChildren<kit::SecondaryButton*>()) {
          if (b->accessibleName() == texts.settingsLogOut()) b->tap();
        }
      }
      if (v.kill_switch_refused) {
        spawnDetached(QStringLiteral("shot kill switch"), holder.setKillSwitch(false));
        waitMs(100);
        // The wait above gives the request time to reach the fake. The test for an empty list is
        // needed because back() on an empty container is undefined behaviour.
        if (!vpn.answers.empty()) {
          vpn.answers.back()->resolve(
              Err{Failure::platform(QStringLiteral("kill switch disarm: the Orvane VPN tunnel service is not running"),
                                    QStringLiteral("serviceUnavailable"))});
        }
      }
      // Left unanswered until the picture is taken, so the page is caught while it waits for the
      // service.
      if (v.kill_switch_pending) spawnDetached(QStringLiteral("shot kill switch"), holder.setKillSwitch(true));
      // The cases that changed something after the first wait get time for their motion; the plain
      // ones are grabbed at once.
      if (v.toast || v.log_out_popup || v.kill_switch_refused || v.kill_switch_pending) waitMs(700);
      const QString file =
          QStringLiteral("%1/settings_%2_%3_%4.png").arg(dir, QLatin1String(v.name), QLatin1String(w.name), lang);
      std::printf("%s\n", qPrintable(file));
      if (!window.grab().save(file)) ++failures;
      // Answers what is still awaited, so that no setKillSwitch() call stays suspended when the
      // holder and the fakes are destroyed. This comes after the grab, or the pending picture
      // would show the answered state.
      for (auto& answer : vpn.answers) {
        if (answer->isAwaited()) answer->resolve(kOk);
      }
    }
  }
  // Split tunnelling as this desktop answers (no applications), and with a list.
  const QList<settings::InstalledApp> listed = {{"org.mozilla.firefox", "Firefox", std::nullopt},
                                                {"org.gnome.Evolution", "Evolution <b>Mail</b>", std::nullopt},
                                                {"com.valvesoftware.Steam", "Steam", std::nullopt}};
  // The stored exclusion is the same in both passes. The desktop port lists nothing, so that pass
  // shows the empty view; with the fake list the third application is the excluded one and moves
  // to the top.
  for (const bool live : {false, true}) {
    for (const auto& w : widths) {
      settings::FakeSettingsStore split_store;
      split_store.stored.excluded_apps = {"com.valvesoftware.Steam"};
      settings::DesktopInstalledApps desktop;
      settings::FakeInstalledApps fake;
      fake.listed = listed;
      // The cast gives both branches the common base type. Without it the conditional would have
      // two unrelated classes and not compile.
      settings::InstalledAppsPort& apps = live ? static_cast<settings::InstalledAppsPort&>(fake) : desktop;
      settings::SplitTunnelingHolder holder(apps, split_store, analytics, [](const QString&) {});
      spawnDetached("init", holder.onInit());
      // The list is resolved before the page is built, so the page draws the ready state from the
      // start. The desktop port needs no such step, as it answers without suspending.
      if (live) fake.resolveApps();
      settings::SplitTunnelingPage page(holder, texts, [] {});
      const QString file = QStringLiteral("%1/split_%2_%3_%4.png")
                               .arg(dir, QLatin1String(live ? "live" : "dormant"), QLatin1String(w.name), lang);
      if (!save(&page, file, w.size)) ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
