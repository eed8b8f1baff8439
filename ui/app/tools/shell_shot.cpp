// Writes the main shell at the given widths as PNGs for review:
// shell_shot OUT_DIR WIDTH... (Home tab, 720 px high).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>

#include "ui/app/app.h"
#include "ui/app/fake_services.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc < 3) return 2;
  using orv::ui::App;
  App app(App::Options{.preferred_languages = QLocale::system().uiLanguages()},
          std::make_unique<orv::ui::FakeStartupServices>());
  app.router().go(QStringLiteral("/home"));
  app.window().show();
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  for (int i = 2; i < argc; ++i) {
    const int width = QString::fromLocal8Bit(argv[i]).toInt();
    app.window().resize(width, 720);
    // Let the tab highlight and the layout settle before the picture is taken.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 600) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!app.window().grab().save(QStringLiteral("%1/shell-%2.png").arg(out).arg(width))) return 1;
  }
  return 0;
}
