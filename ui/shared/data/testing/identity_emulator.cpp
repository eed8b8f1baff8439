/*
 * Runs the emulator command as a child process on loopback and talks to it over HTTP. start()
 * picks the ports, writes the config into the temporary folder, launches the process and polls its
 * root address until an HTTP response arrives. It must succeed before call() is of use, because
 * the port behind root() and identity() is set there. The destructor ends the child.
 */
#include "ui/shared/data/testing/identity_emulator.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QThread>
#include <QUrl>
#include <chrono>
#include <variant>

#include "ui/core/async.h"
#include "ui/shared/data/https_client.h"

namespace orv::ui::testing {

namespace {

using namespace std::chrono_literals;

// Binding to port 0 makes the system pick an unused port. The listener closes on return, which
// leaves the number for the emulator to bind.
quint16 freePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

}  // namespace

std::optional<QString> IdentityEmulator::start(const QString& cli) {
  if (!QFile::exists(cli)) return QStringLiteral("firebase-tools not installed at %1 (scripts/bootstrap)").arg(cli);
  port_ = freePort();
  nlohmann::ordered_json conf;
  conf["emulators"]["auth"] = {{"host", "127.0.0.1"}, {"port", port_}};
  conf["emulators"]["hub"] = {{"host", "127.0.0.1"}, {"port", freePort()}};
  conf["emulators"]["logging"] = {{"host", "127.0.0.1"}, {"port", freePort()}};
  conf["emulators"]["ui"] = {{"enabled", false}};
  QFile file(dir_.path() + "/firebase.json");
  if (!file.open(QIODevice::WriteOnly)) return QStringLiteral("firebase.json not written: ") + file.errorString();
  file.write(QByteArray::fromStdString(conf.dump()));
  file.close();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // With its home and config folders in the temporary folder, the command does not pick up the
  // user's own settings there.
  env.insert("HOME", dir_.path());
  env.insert("XDG_CONFIG_HOME", dir_.path());
  env.insert("NO_UPDATE_NOTIFIER", "1");
  process_.setProcessEnvironment(env);
  process_.setWorkingDirectory(dir_.path());
  // Merged, so the tail read after a failed start holds error output as well as normal output.
  process_.setProcessChannelMode(QProcess::MergedChannels);
  process_.start(
      cli, {"emulators:start", "--only", "auth", "--project", kProject, "--config", dir_.path() + "/firebase.json"});
  // Short limits end a probe of a port not yet open soon, so the loop gets back to checking the
  // process.
  HttpsClient probe(HttpsClient::Options{HttpLimits{1s, 1s, 1s}, {}});
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 60000 && process_.state() != QProcess::NotRunning) {
    if (std::holds_alternative<HttpResponse>(waitBounded(probe.send({"GET", QUrl(root() + "/"), {}, {}})))) {
      return std::nullopt;
    }
    QThread::msleep(200);
  }
  // The loop ends on exit or on timeout; the process state tells which message applies.
  if (process_.state() == QProcess::NotRunning) {
    // The last lines say why (a Node too old, a port taken, a broken install).
    const QString tail = QString::fromUtf8(process_.readAll()).trimmed().right(400);
    return QStringLiteral("the identity emulator (%1) failed to start: %2; %3")
        .arg(cli,
             process_.error() == QProcess::FailedToStart ? QStringLiteral("could not be run")
                                                         : QStringLiteral("exit status %1").arg(process_.exitCode()),
             tail.isEmpty() ? QStringLiteral("no output") : tail);
  }
  return QStringLiteral("the identity emulator (%1) did not answer within 60 s").arg(cli);
}

IdentityEmulator::~IdentityEmulator() {
  if (process_.state() == QProcess::NotRunning) return;
  // Asks first and waits up to 15 s, then kills and waits again so the child is reaped.
  process_.terminate();
  if (!process_.waitForFinished(15000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

nlohmann::json IdentityEmulator::call(const QString& path, const nlohmann::json& body, bool admin) {
  HttpsClient http;
  QList<std::pair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
  if (admin) headers.append(std::pair<QByteArray, QByteArray>("Authorization", "Bearer owner"));
  // The emulator is a Node program: on a loaded machine an answer can take
  // longer than the default bound of a test's wait.
  const HttpResult r =
      waitBounded(http.send({"POST", QUrl(identity() + path), headers, QByteArray::fromStdString(body.dump())}), 30s);
  if (const auto* ok = std::get_if<HttpResponse>(&r)) {
    // Parsing without exceptions marks bad JSON as discarded; such text comes back as {"body":
    // text}.
    auto answer = nlohmann::json::parse(ok->body.toStdString(), nullptr, false);
    return answer.is_discarded() ? nlohmann::json{{"body", ok->body.toStdString()}} : answer;
  }
  return {{"error", std::get<HttpError>(r).body.toStdString()}};
}

}  // namespace orv::ui::testing
