#include "ui/main/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLocale>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "ui/app/app.h"
#include "ui/app/application.h"
#include "ui/app/fake_services.h"
#include "ui/app/program_services.h"
#include "ui/core/app_log.h"

namespace {

// The write end of the self-pipe: a signal handler may only write a byte.
std::atomic<int> g_quit_pipe{-1};

void onQuitSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (const int fd = g_quit_pipe.load(); fd >= 0) (void)!write(fd, &byte, 1);
  errno = saved;
}

// TERM (logout, shutdown), INT and HUP end the program as closing the window
// does: the event loop quits, so the log writes its last lines and
// "Lifecycle: detached".
void quitOnSignals(QApplication& application) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_quit_pipe.store(fds[1]);
  auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, &application);
  QObject::connect(notifier, &QSocketNotifier::activated, &application, [fd = fds[0]] {
    char drained[16];
    while (read(fd, drained, sizeof(drained)) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

constexpr std::chrono::milliseconds kInstanceClientLimit{2000};

// Accepts only the one word of the instance protocol.
void serveInstance(QLocalServer& server, orv::ui::MainWindow& window) {
  QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, &window] {
    while (QLocalSocket* client = server.nextPendingConnection()) {
      QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      // A client that says nothing is dropped after 2 s instead of being kept for good.
      QTimer::singleShot(kInstanceClientLimit, client, [client] {
        client->abort();
        client->deleteLater();
      });
      QObject::connect(client, &QLocalSocket::readyRead, client, [client, &window] {
        if (!client->canReadLine()) {
          if (client->bytesAvailable() > 16) client->abort();
          return;
        }
        if (client->readLine(17) == "raise\n") {
          window.bringToFront();
          client->write("ok\n");
          client->flush();
        }
        client->disconnectFromServer();
      });
    }
  });
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): a C symbol, looked up by this name
extern "C" int orvane_app_run(int argc, char** argv, int instance_fd) {
  // Nothing opens a window without a display; say so instead of aborting.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    std::fputs("orvane_vpn: no display to open the window on\n", stderr);
    return 1;
  }
  QApplication::setOrganizationName(QStringLiteral("Orvane"));
  QApplication::setApplicationName(QStringLiteral("Orvane VPN"));
  QApplication::setDesktopFileName(QStringLiteral("orvane-vpn"));
  orv::ui::GuardedApplication application(argc, argv);
  quitOnSignals(application);
  using orv::ui::App;
  using orv::ui::FakeStartupServices;
  App app(App::Options{.preferred_languages = QLocale::system().uiLanguages()},
          std::make_unique<orv::ui::ProgramStartupServices>(
              orv::ui::AppServicesOptions{.language = nullptr, .configure = orv::ui::useServiceSocket},
              FakeStartupServices::failingFromEnvironment()));
  QLocalServer server;
  if (instance_fd >= 0 && server.listen(instance_fd)) serveInstance(server, app.window());
  app.window().show();
  app.start();
  const int code = application.exec();
  // The writer stops before the statics it uses (the masker's patterns) go.
  orv::ui::DiagnosticLog::instance().shutdown();
  return code;
}
