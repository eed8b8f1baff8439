// home_shot DIR [LANG]: writes the home page in each situation at the narrow
// and the wide width, for looking at beside the design.
#include <QApplication>
#include <QThread>

#include "ui/core/theme/theme.h"
#include "ui/features/home/failure_popup.h"
#include "ui/features/home/home_widgets.h"
#include "ui/features/home/pause_sheet.h"
#include "ui/shared/domain/vpn/vpn2_failures.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/shot/shot.h"

using namespace orv::ui;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const auto run = shot::startShots(argc, argv, "home_shot DIR [LANG]");
  if (!run) return 2;
  const auto& [dir, lang, texts] = *run;

  FakeClock clock;
  const VpnServer de{.id = "de", .country_code = "de", .name = "Germany", .city = "Berlin, Frankfurt", .ping = 23};
  struct Situation {
    const char* name;
    VpnStatus status;
    std::optional<VpnServer> tunnel;
    std::optional<VpnServer> selected;
    std::optional<double> down;
    std::optional<double> up;
    bool service_away = false;
    bool blocking = false;
    bool popup = false;  // the popup a refused node raises, over the page
    ServiceReach reach = ServiceReach::kAnswers;
    const char* code = nullptr;  // the service's own failure: not answering, or stopped under the tunnel
  };
  const Situation situations[] = {
      {"off", VpnStatus::kDisconnected, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"connecting", VpnStatus::kConnecting, de, std::nullopt, std::nullopt, std::nullopt},
      {"connected", VpnStatus::kConnected, de, std::nullopt, 48.3, 0.5},
      {"measuring", VpnStatus::kConnected, de, de, std::nullopt, std::nullopt},
      {"failed", VpnStatus::kFailed, std::nullopt, de, std::nullopt, std::nullopt, false, false, true},
      {"away", VpnStatus::kDisconnected, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      // A tap that found the service away, once its popup is closed.
      {"awayfailed", VpnStatus::kFailed, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      // A stop the service did not answer: the last known state stays.
      {"unanswered", VpnStatus::kConnected, de, std::nullopt, std::nullopt, std::nullopt, true},
      // The service back after a kill, holding the block.
      {"held", VpnStatus::kFailed, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, true},
      // Stopped, not dead: it takes requests and answers none.
      {"silent", VpnStatus::kConnected, de, std::nullopt, 48.3, 0.5, false, false, false, ServiceReach::kSilent},
      {"silentheld", VpnStatus::kFailed, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, true, false,
       ServiceReach::kSilent},
      // A connect it never answered, with its popup.
      {"silentdial", VpnStatus::kFailed, std::nullopt, de, std::nullopt, std::nullopt, false, false, true,
       ServiceReach::kAnswers, "C_SERVICE_NOT_ANSWERING"},
      // The tunnel went with the service, the switch on: its popup, then the page under it.
      {"dropped", VpnStatus::kFailed, de, std::nullopt, std::nullopt, std::nullopt, false, true, true,
       ServiceReach::kAway, "C_SERVICE_STOPPED"},
      {"droppedheld", VpnStatus::kFailed, de, std::nullopt, std::nullopt, std::nullopt, false, true, false,
       ServiceReach::kAway, "C_SERVICE_STOPPED"},
      {"droppedoff", VpnStatus::kFailed, de, std::nullopt, std::nullopt, std::nullopt, false, false, false,
       ServiceReach::kAway, "C_SERVICE_STOPPED"},
      // Back after the drop without a hold.
      {"droppedback", VpnStatus::kFailed, de, std::nullopt, std::nullopt, std::nullopt, false, false, false,
       ServiceReach::kAnswers, "C_SERVICE_STOPPED"},
  };
  const QSize sizes[] = {{400, 760}, {760, 720}, {1100, 720}};
  int written = 0;
  for (const auto& s : situations) {
    for (const QSize& size : sizes) {
      VpnConnection c;
      c.status = s.status;
      c.server = s.tunnel;
      c.connected_at = clock.now() - 754s;
      c.traffic.download = s.down;
      c.traffic.upload = s.up;
      c.blocking = s.blocking;
      if (s.service_away) {
        c.failure = Failure::tunnel(TunnelFailureKind::kServiceUnavailable, "C_EXTENSION_NOT_READY", "away");
      }
      c.service = s.reach;
      if (s.code) {
        const bool stopped = QString::fromLatin1(s.code) == QLatin1String(Vpn2Failures::kServiceStoppedCode);
        c.failure = Failure::tunnel(stopped ? TunnelFailureKind::kLost : TunnelFailureKind::kServiceUnavailable,
                                    QString::fromLatin1(s.code), "fault");
      }
      home::HomePage page(clock, texts, {});
      page.setAttribute(Qt::WA_DontShowOnScreen);
      page.resize(size);
      page.show(home::deriveHome(c, s.selected, texts), false);
      page.QWidget::show();
      shot::holdBackdrop(page);
      page.dial()->spin().pause();
      QApplication::processEvents();
      if (s.popup) {
        const FailurePtr f =
            s.code ? c.failure : Failure::tunnel(TunnelFailureKind::kHandshake, "X", "refused", "7f3a9c21e4b0");
        home::showTunnelFailurePopup(&page, texts, *f, {});
        for (int i = 0; i < 40; ++i) {
          QApplication::processEvents();
          clock.advance(10ms);
        }
        QThread::msleep(400);
        QApplication::processEvents();
      }
      if (!shot::saveShot(page, QStringLiteral("%1/home_%2_%3_%4.png").arg(dir, s.name, lang).arg(size.width()))) {
        return 1;
      }
      ++written;
    }
  }
  // The dormant overlays over a connected page: the pause sheet (a sheet when
  // narrow, a card when wide) and the lockdown popup.
  for (const char* overlay : {"pause", "lockdown"}) {
    for (const QSize& size : sizes) {
      VpnConnection c;
      c.status = VpnStatus::kConnected;
      c.server = de;
      c.connected_at = clock.now() - 754s;
      home::HomePage page(clock, texts, {});
      page.setAttribute(Qt::WA_DontShowOnScreen);
      page.resize(size);
      page.show(home::deriveHome(c, std::nullopt, texts), false);
      page.QWidget::show();
      shot::holdBackdrop(page);
      QApplication::processEvents();
      kit::PopupRoute* route = nullptr;
      if (QString::fromLatin1(overlay) == "pause") {
        route = home::showPauseSheet(&page, texts, true, {});
      } else {
        home::showLockdownPopup(&page, texts, {});
        route = page.findChild<kit::PopupRoute*>();
      }
      if (route) route->animation().setCurrentTime(route->animation().duration());
      QApplication::processEvents();
      if (!shot::saveShot(page, QStringLiteral("%1/home_%2_%3_%4.png").arg(dir, overlay, lang).arg(size.width()))) {
        return 1;
      }
      ++written;
    }
  }
  return written > 0 ? 0 : 1;
}
