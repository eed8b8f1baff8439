// Writes the main shell at the given widths as PNGs for review:
// shell_shot OUT_DIR [--at LOCATION] [--ended deviceLimit|blocked] WIDTH[xHEIGHT]... (Home tab
// unless told, 720 px high); --ended shows the popup of a session the app ended.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>

#include "ui/app/app.h"
#include "ui/app/program_services.h"
#include "ui/shared/account/session_repository.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc < 3) return 2;
  using orv::ui::App;
  // The program's own services, on the service's socket (none here: the service is away).
  auto services = std::make_unique<orv::ui::ProgramStartupServices>(
      orv::ui::AppServicesOptions{.language = nullptr, .configure = orv::ui::useServiceSocket});
  orv::ui::ProgramStartupServices* program = services.get();
  App app(App::Options{.preferred_languages = QLocale::system().uiLanguages()}, std::move(services));
  program->setupServiceLocator();
  int first = 2;
  QString location = QStringLiteral("/home");
  if (argc > first + 2 && QString::fromLocal8Bit(argv[first]) == u"--at") {
    location = QString::fromLocal8Bit(argv[first + 1]);
    first += 2;
  }
  QString ended;
  if (argc > first + 2 && QString::fromLocal8Bit(argv[first]) == u"--ended") {
    ended = QString::fromLocal8Bit(argv[first + 1]);
    first += 2;
  }
  app.router().go(location);
  app.window().show();
  if (!ended.isEmpty()) {
    auto& sessions = program->locator()->get<orv::ui::SessionRepository>();
    emit sessions.sessionEnded(ended == u"blocked" ? orv::ui::SessionEndReason::kBlocked
                                                   : orv::ui::SessionEndReason::kDeviceLimit);
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  QString name = location.mid(1).replace(u'/', u'-');
  if (name.isEmpty() || name == u"home") name = QStringLiteral("shell");
  if (!ended.isEmpty()) name += u'-' + ended;
  for (int i = first; i < argc; ++i) {
    // A width, or WIDTHxHEIGHT (720 high unless given).
    const QStringList size = QString::fromLocal8Bit(argv[i]).split(u'x');
    const int width = size.value(0).toInt();
    const int height = size.size() > 1 ? size.value(1).toInt() : 720;
    app.window().resize(width, height);
    // Let the tab highlight and the layout settle before the picture is taken.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 600) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const QString tag = size.size() > 1 ? QStringLiteral("%1x%2").arg(width).arg(height) : QString::number(width);
    if (!app.window().grab().save(QStringLiteral("%1/%2-%3.png").arg(out, name, tag))) return 1;
  }
  return 0;
}
