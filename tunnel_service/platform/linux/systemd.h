// The service under systemd: the notify protocol, the shutdown and sleep
// signals from the system bus, and the unit that `install` writes.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace orv::platform {

inline constexpr std::string_view kUnitName = "orvanetunnel.service";
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";

// True when systemd started the process as a notify service.
bool underServiceManager();
// "READY=1" and, at a stop, "STOPPING=1" with 15 s more time; errors are ignored.
void notifyReady();
void notifyStopping();

// True while the machine shuts down (the manager's SystemState is "stopping");
// false when that cannot be asked.
bool shutdownInProgress();

// Calls `on_resume` each time logind reports the end of a sleep. Runs on a
// thread of its own until destroyed; does nothing where no system bus or
// logind answers.
class SleepWatcher {
 public:
  explicit SleepWatcher(std::function<void()> on_resume);
  ~SleepWatcher();
  SleepWatcher(const SleepWatcher&) = delete;
  SleepWatcher& operator=(const SleepWatcher&) = delete;
  bool active() const { return active_; }

 private:
  struct Bus;
  std::unique_ptr<Bus> bus_;
  base::Context ctx_ = base::Context::withCancel(base::Context::background());
  std::thread thread_;
  bool active_ = false;
};

// The program path as a unit's ExecStart= value: always quoted, with quotes,
// backslashes and specifiers ("%") escaped; control characters are refused.
// The path itself is not subject to "$" expansion, so "$" stays as it is.
base::Result<std::string> quoteExecPath(std::string_view path);

// Refuses a program that someone other than root could replace: the file and
// every folder above it must be owned by root and writable by no one else.
base::Status checkProgramPath(const std::filesystem::path& program);

// The unit file and its recovery drop-in: restarts after 2 s, and where
// systemd has restart steps (254 and later) growing to 60 s over two steps.
base::Result<std::string> unitText(const std::filesystem::path& program);
std::string recoveryDropIn(int systemd_version);

// The version in the first line of `systemctl --version` ("systemd 252
// (252.39-1~deb12u2)"); 0 when it cannot be read.
int systemdVersion(std::string_view version_text);
// A wait status as a person reads it: "exit code N" or "signal N".
std::string waitStatusText(int status);

// What install and uninstall ask of systemd.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // `systemctl <args>`.
  virtual base::Status systemctl(const std::vector<std::string>& args) = 0;
  // "active", "inactive", "failed", ...; an error when it cannot be asked.
  virtual base::Result<std::string> activeState(std::string_view unit) = 0;
  // The installed systemd's version; 0 when it cannot be asked.
  virtual int version() = 0;
};
// systemctl run by its absolute path, without a shell.
std::unique_ptr<ServiceManager> systemManager();

struct InstallPaths {
  std::filesystem::path program;   // the running program
  std::filesystem::path unit_dir;  // kUnitDir
};
base::Status install(ServiceManager& sm, const InstallPaths& paths);
base::Status uninstall(ServiceManager& sm, const InstallPaths& paths);

}  // namespace orv::platform
