// For tests: the identity emulator of firebase-tools as an independent server,
// offline on loopback, with a home folder of its own.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <optional>

namespace orv::ui::testing {

class IdentityEmulator {
 public:
  static constexpr const char* kProject = "demo-orvane";

  // Starts `cli` (the firebase command) and waits up to a minute for it to
  // answer. None when it answers, else why not: not installed, exited (with
  // its status and last output) or never answered.
  std::optional<QString> start(const QString& cli);
  ~IdentityEmulator();

  QString root() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
  QString identity() const { return root() + QStringLiteral("/identitytoolkit.googleapis.com/v1"); }
  QByteArray output() { return process_.readAll(); }

  // A call to the emulator's REST face at `path` under identity(); `admin`
  // adds the bearer it takes from an administrator. A refusal comes back as
  // {"error": <its body>}.
  nlohmann::json call(const QString& path, const nlohmann::json& body, bool admin);

 private:
  QTemporaryDir dir_;
  QProcess process_;
  quint16 port_ = 0;
};

}  // namespace orv::ui::testing
