// servers_shot DIR [LANG]: writes the servers page, narrow and wide, for
// looking at beside the design.
#include <QApplication>

#include "ui/core/theme/theme.h"
#include "ui/features/servers/servers_widgets.h"
#include "ui/shared/widgets/shot/shot.h"

using namespace orv::ui;

namespace {

// Answers at once with fixed servers that already carry their pings; measurePings hands the list
// back as it is. Sorted by ping the page shows de, nl, us, jp, sg and then xx, which has none.
class ListSource final : public servers::ServersSource {
 public:
  Task<QSet<QString>> favoriteIds() override { co_return QSet<QString>{"jp"}; }
  Task<Result<QList<VpnServer>>> fetchServers(bool) override {
    co_return Ok<QList<VpnServer>>{{
        {"de", "de", "Germany", "Berlin, Frankfurt", 23},
        {"jp", "jp", "Japan", "Tokyo, Osaka", 142},
        {"nl", "nl", "Netherlands", "Amsterdam", 31},
        {"sg", "sg", "Singapore", "Singapore", 210},
        {"us", "us", "United States", "New York, Los Angeles, Chicago, Dallas, Miami", 96},
        {"xx", "ch", "<b>Switzerland</b>", "Zürich", std::nullopt},  // markup must show as typed
    }};
  }
  Task<QList<VpnServer>> measurePings(QList<VpnServer> list) override { co_return list; }
  Task<> setFavorite(QString, bool) override { co_return; }
};

// A tunnel service that cannot be reached.
class AwaySource final : public servers::ServersSource {
 public:
  Task<QSet<QString>> favoriteIds() override { co_return QSet<QString>{}; }
  Task<Result<QList<VpnServer>>> fetchServers(bool) override {
    co_return Err{Failure::tunnel(TunnelFailureKind::kServiceUnavailable, "C_EXTENSION_NOT_READY", "away")};
  }
  Task<QList<VpnServer>> measurePings(QList<VpnServer> list) override { co_return list; }
  Task<> setFavorite(QString, bool) override { co_return; }
};

class NoAnalytics final : public servers::ServersAnalytics {
 public:
  void serversLoadFailed(const FailurePtr&) override {}
  void serverFavorite(const QString&, bool) override {}
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const auto run = shot::startShots(argc, argv, "servers_shot DIR [LANG]");
  // Exit code 2 means startShots gave nothing to run; 1, further down, means a picture could not
  // be saved.
  if (!run) return 2;
  const auto& [dir, lang, texts] = *run;

  ListSource source;
  AwaySource away_source;
  NoAnalytics analytics;
  servers::ServersCubit cubit(source, analytics, [](const QString&) {});
  servers::ServersCubit away(away_source, analytics, [](const QString&) {});
  // The sources answer without waiting, so both cubits are loaded before a page is built and no
  // picture shows the spinner.
  waitBounded(cubit.onInit());
  waitBounded(away.onInit());
  struct Shot {
    const char* name;
    QSize size;
    bool embedded;
    QString query;
    servers::ServersCubit* holder = nullptr;  // none: the list
  };
  const Shot shots[] = {{"narrow", {400, 760}, false, ""},
                        {"wide", {1100, 720}, false, ""},
                        {"pane", {360, 720}, true, ""},
                        {"search_empty", {400, 760}, false, "zzz"},
                        {"away_narrow", {400, 760}, false, "", &away},
                        {"away_wide", {760, 720}, false, "", &away},
                        {"away_pane", {360, 720}, true, "", &away}};
  for (const auto& s : shots) {
    // The cubit is shared between shots and keeps its query, so each shot sets its own, even an
    // empty one. Nothing matches "zzz", which brings up the empty search.
    cubit.queryChanged(s.query);
    QWidget window;
    // The window is laid out and painted as if shown, yet nothing appears on the desktop.
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.setAutoFillBackground(true);
    window.resize(s.size);
    // Declared after window, its parent, and so destroyed first; window then has no child left to
    // delete, which matters for a page on the stack.
    servers::ServersPage page(s.holder ? *s.holder : cubit, texts, s.embedded, {}, &window);
    page.setSelectedId(QStringLiteral("de"));
    page.setGeometry(window.rect());
    window.show();
    // setSelectedId only schedules a rebuild through a zero timer, so events must run before the
    // picture can show the selected row. Several rounds, since handling one event can post others.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    if (!shot::saveShot(window, QStringLiteral("%1/servers_%2_%3.png").arg(dir, s.name, lang))) return 1;
  }
  return 0;
}
