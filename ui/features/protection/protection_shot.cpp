// protection_shot DIR [LANG]: writes the protection page in each situation at the
// narrow and the wide width, for looking at beside the design.
#include <QApplication>

#include "ui/core/theme/theme.h"
#include "ui/features/protection/protection_fakes.h"
#include "ui/features/protection/protection_page.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/shot/shot.h"
#include "ui/shared/widgets/small.h"

using namespace orv::ui;
using namespace orv::ui::protection;
using namespace std::chrono_literals;

namespace {

// Lets every entrance arrive and stops the sheen where it rests.
void settle(QWidget& page) {
  // The delay is stopped first so it cannot start the entrance again later. The start precedes the
  // jump because starting a stopped Qt animation puts its time back to zero.
  for (auto* e : page.findChildren<kit::StaggeredEntrance*>()) {
    e->delay().stop();
    e->animation().start();
    e->animation().setCurrentTime(600);
  }
  // Pausing before setting the time keeps the sheen at that frame while the events below run.
  for (auto* b : page.findChildren<kit::PrimaryButton*>()) {
    b->sheen().animation().pause();
    b->sheen().animation().setCurrentTime(4000);
  }
  QApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const auto run = shot::startShots(argc, argv, "protection_shot DIR [LANG]");
  // Exit status 2 means the run never began; a picture that cannot be saved gives 1.
  if (!run) return 2;
  const auto& [dir, lang, texts] = *run;
  AppLanguage language;
  language.set(lang);

  const VpnServer de{.id = "de", .country_code = "de", .name = "Germany", .city = "Berlin, Frankfurt", .ping = 23};
  struct Situation {
    const char* name;
    VpnStatus status;
    bool check;                   // run a check with the counter growing
    std::optional<bool> dialled;  // the kill switch the tunnel was dialled with
  };
  const Situation situations[] = {
      {"off", VpnStatus::kDisconnected, false, std::nullopt},
      {"checked", VpnStatus::kConnected, true, true},
      {"next", VpnStatus::kConnected, false, false},
  };
  // The page stacks its parts at 400 and uses two columns at 1100. The stacked page is the taller
  // one, hence the height of 1300.
  const QSize sizes[] = {{400, 1300}, {1100, 760}};
  int written = 0;
  for (const auto& s : situations) {
    for (const QSize& size : sizes) {
      // The fakes are declared before the cubit and the page, so they are destroyed after both.
      FakeAnalytics analytics;
      FakeSettings settings;
      settings.stored.kill_switch = true;
      FakeStats stats;
      stats.current = ProtectionStats{.week_time = 14h + 25min, .week_bytes = 3'456'789'012, .streak_days = 4};
      FakeVpn vpn;
      FakeClock clock;
      VpnConnection c;
      c.status = s.status;
      if (s.status == VpnStatus::kConnected) c.server = de;
      c.traffic.bytes = 1000;
      c.kill_switch = s.dialled;
      vpn.publish(c);
      ProtectionCubit cubit(analytics, settings, stats, vpn, clock, [](const QString&) {});
      ProtectionPage page(cubit, texts, language, {});
      // With this attribute show() still lays the page out, but no window appears.
      page.setAttribute(Qt::WA_DontShowOnScreen);
      page.resize(size);
      waitBounded(cubit.onInit());
      if (s.check) {
        // Started without waiting, because the check ends only once the fake clock moves below.
        // The counter goes from 1000 to 5000 while it is running, so the publish must stay between
        // the start and the advance.
        spawnDetached("check", cubit.runCheck());
        c.traffic.bytes = 5000;
        vpn.publish(c);
        clock.advance(3s);
      }
      page.show();
      settle(page);
      if (!shot::saveShot(page,
                          QStringLiteral("%1/protection_%2_%3_%4.png").arg(dir, s.name, lang).arg(size.width()))) {
        return 1;
      }
      ++written;
    }
  }
  // A full run writes 3 situations at 2 sizes, 6 pictures.
  return written > 0 ? 0 : 1;
}
