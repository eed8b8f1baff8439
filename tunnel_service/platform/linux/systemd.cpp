/*
 * Connects the service to systemd, both while it runs and when it is installed. At run time it
 * reports readiness and stopping, asks over D-Bus whether the machine is shutting down, and runs a
 * callback after resume from a watcher thread. For set-up, install() checks the program path,
 * writes the unit and its recovery drop-in, then reloads, enables and starts the unit; uninstall()
 * takes that back. Both drive systemd through the ServiceManager interface, which Systemctl
 * implements by running the systemctl program.
 */
#include "platform/linux/systemd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/files.h"

extern char** environ;

namespace orv::platform {

namespace {

// RestartSteps= and RestartMaxDelaySec= came with this systemd.
constexpr int kRestartStepsSince = 254;

}  // namespace

// systemd sets this variable for units of Type=notify, which is the type unitText() writes. An
// empty value counts as unset.
bool underServiceManager() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

// The 0 keeps NOTIFY_SOCKET in the environment, so notifyStopping() and underServiceManager()
// still work afterwards.
void notifyReady() { (void)sd_notify(0, "READY=1"); }

// The extension is in microseconds: 15000000 is 15 s, the same as TimeoutStopSec in the unit.
void notifyStopping() { (void)sd_notify(0, "STOPPING=1\nEXTEND_TIMEOUT_USEC=15000000"); }

// Any failure, from opening the bus to reading the property, gives false, so an unreachable
// systemd looks like an ordinary stop.
bool shutdownInProgress() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  // A wedged bus must not eat the stop's budget.
  (void)sd_bus_set_method_call_timeout(bus, 2'000'000);
  char* state = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  const int r = sd_bus_get_property_string(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                           "org.freedesktop.systemd1.Manager", "SystemState", &err, &state);
  const bool stopping = r >= 0 && state != nullptr && std::string_view(state) == "stopping";
  std::free(state);
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
  return stopping;
}

// Holds what the watcher thread uses. The callback lives here because its address is handed to
// sd-bus and must stay valid as long as the slot; the slot is released before its bus.
struct SleepWatcher::Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  std::function<void()> on_resume;
  ~Bus() {
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }
};

namespace {

// logind sends true before the machine sleeps and false after it wakes, so only false runs the
// callback. It runs on the watcher thread, inside sd_bus_process().
int onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int going = 0;
  if (sd_bus_message_read(m, "b", &going) >= 0 && !going) static_cast<std::function<void()>*>(userdata)->operator()();
  return 0;
}

}  // namespace

SleepWatcher::SleepWatcher(std::function<void()> on_resume) : bus_(std::make_unique<Bus>()) {
  bus_->on_resume = std::move(on_resume);
  // Without a bus or a match the constructor returns with no thread started, and resumes go
  // unreported.
  if (sd_bus_open_system(&bus_->bus) < 0) return;
  (void)sd_bus_set_method_call_timeout(bus_->bus, 2'000'000);
  if (sd_bus_match_signal(bus_->bus, &bus_->slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep,
                          &bus_->on_resume) < 0) {
    return;
  }
  active_ = true;
  thread_ = std::thread([this] {
    for (;;) {
      // Handles everything already queued before polling: messages that sd-bus has read into
      // memory no longer make the descriptor readable.
      while (sd_bus_process(bus_->bus, nullptr) > 0) {
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus_->bus), static_cast<short>(sd_bus_get_events(bus_->bus)), 0},
                       {ctx_.fd(), POLLIN, 0}};
      // After EINTR both revents are still 0, so the loop simply goes round again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // A lost bus connection ends the watch for good; there is no reconnect.
      if (ctx_.done() || (fds[0].revents & (POLLHUP | POLLERR))) return;
    }
  });
}

// The thread uses bus_ and ctx_, so it must have ended before the members are destroyed. Since
// on_resume runs on that same thread, the callback must not destroy the watcher.
SleepWatcher::~SleepWatcher() {
  ctx_.cancel();
  if (thread_.joinable()) thread_.join();
}

// Quotes a path for an Exec line of a unit, where % starts a specifier and has to be doubled:
// /opt/50% off/app becomes "/opt/50%% off/app".
base::Result<std::string> quoteExecPath(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // A newline would end the line in the unit file. The unsigned value matters, as bytes of UTF-8
    // text from 0x80 up would be negative in a signed char and be refused.
    if (u < 0x20 || u == 0x7f) return base::Error("the program path holds a control character");
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// Walks from the program up to the root and applies the checks to each step, because whoever can
// write to a parent folder can swap what lies below it. A root-owned /tmp with mode 1777 passes,
// while a folder with mode 0775 is refused.
base::Status checkProgramPath(const std::filesystem::path& program) {
  std::filesystem::path p = program;
  for (bool first = true;; first = false) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return base::osError("stat", p, errno);
    if (S_ISLNK(st.st_mode)) return base::errorf("{} is a link: install from the program's real place", p.string());
    if (st.st_uid != 0) {
      return base::errorf("{} is not owned by root: another user could replace the program", p.string());
    }
    // A sticky folder (such as /tmp) lets no one else rename or remove the
    // root-owned entry below it.
    const bool sticky_folder = !first && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder) {
      return base::errorf("{} is writable by other users: they could replace the program", p.string());
    }
    // The root itself has been checked by now. The other two conditions end the walk for a
    // relative path, which never reaches a root.
    if (p == p.root_path() || !p.has_parent_path() || p.parent_path() == p) return {};
    p = p.parent_path();
  }
}

base::Result<std::string> unitText(const std::filesystem::path& program) {
  auto exec = quoteExecPath(program.string());
  if (!exec.ok()) return exec.error();
  // The leading "-" makes systemd ignore a failure of that command. Restart=on-failure does not
  // apply to exit code 1, which RestartPreventExitStatus excludes.
  return fmt::format(
      "[Unit]\n"
      "Description=Orvane VPN Tunnel\n"
      "Wants=network-pre.target\n"
      "After=network-pre.target dbus.service\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      // First, so that a crash under the kill switch opens nothing: the hold
      // the state folder calls for, else no table of the service at all.
      "ExecStopPost=-{} after-stop\n"
      // However the service ended, the resolver file it rewrote goes back.
      "ExecStopPost=-{} restore-dns\n"
      "RuntimeDirectory=orvane\n"
      "RuntimeDirectoryMode=0755\n"
      "StateDirectory=orvane\n"
      "StateDirectoryMode=0755\n"
      "TimeoutStopSec=15s\n"
      "LimitNOFILE=65536\n"
      "Restart=on-failure\n"
      "RestartPreventExitStatus=1\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      *exec, *exec, *exec);
}

// Turns off the start limit, so restarts go on however often the service fails. An older systemd,
// or version 0 for unknown, gets a constant delay of 2 s.
std::string recoveryDropIn(int systemd_version) {
  std::string text =
      "[Unit]\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "RestartSec=2s\n";
  // 2 s, about 11 s, then 60 s for every later restart.
  if (systemd_version >= kRestartStepsSince) text += "RestartSteps=2\nRestartMaxDelaySec=60s\n";
  return text;
}

// Reads the number after the first word: "systemd 254 (254.5-1)" gives 254. Other text, or a
// number too large for int, gives 0.
int systemdVersion(std::string_view version_text) {
  constexpr std::string_view kWord = "systemd ";
  if (version_text.substr(0, kWord.size()) != kWord) return 0;
  version_text.remove_prefix(kWord.size());
  int v = 0;
  auto [end, ec] = std::from_chars(version_text.data(), version_text.data() + version_text.size(), v);
  if (ec != std::errc() || end == version_text.data()) return 0;
  return v;
}

// Takes the raw status from waitpid(), not an exit code: exit code 3 arrives as 768.
std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit code {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

namespace {

class Systemctl final : public ServiceManager {
 public:
  base::Status systemctl(const std::vector<std::string>& args) override {
    auto r = run(args, nullptr);
    if (!r.ok()) return r.error();
    return {};
  }
  int version() override {
    std::string out;
    // A failed call reports 0, which recoveryDropIn() treats as an old systemd.
    if (!run({"--version"}, &out).ok()) return 0;
    return systemdVersion(out);
  }
  base::Result<std::string> activeState(std::string_view unit) override {
    std::string out;
    auto r = run({"show", "--property=ActiveState", "--value", std::string(unit)}, &out);
    if (!r.ok()) return r.error();
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

 private:
  static base::Result<int> run(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv_s = {"/usr/bin/systemctl"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_s is complete, since growing the vector could move the
    // strings they point into.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipefd[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out) {
      if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::osError("pipe", "systemctl", errno);
      // Both pipe ends close on exec, but the copy made on descriptor 1 does not, so the child
      // keeps only its standard output.
      posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    }
    pid_t pid = 0;
    // posix_spawn() returns the error number itself and does not report it in errno.
    const int e = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held this end open, the read loop below would never see the end of the
    // output.
    if (out) ::close(pipefd[1]);
    if (e != 0) {
      if (out) ::close(pipefd[0]);
      return base::osError("run", argv_s[0], e);
    }
    // The output is read to its end before waitpid(), because a child blocked on a full pipe would
    // never exit.
    if (out) {
      char buf[512];
      ssize_t n;
      while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
      ::close(pipefd[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return base::errorf("systemctl {} failed ({})", args.empty() ? "" : args[0], waitStatusText(status));
    }
    return 0;
  }
};

base::Status writeUnitFile(const std::filesystem::path& path, const std::string& text) {
  return base::writeFileAtomic(path, text, 0644);
}

// Up to 100 polls, 200 ms apart, until the unit is no longer running.
void waitStopped(ServiceManager& sm) {
  // The pauses add up to 20 s, more than the unit's stop timeout of 15 s. Running out of polls, or
  // a failed query, returns without an error and the caller carries on.
  for (int i = 0; i < 100; i++) {
    auto state = sm.activeState(kUnitName);
    if (!state.ok() || *state == "inactive" || *state == "failed") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

base::Error refused(int code) {
  return base::wrap(base::Error(std::strerror(code)), "the service manager refused (run elevated)");
}

}  // namespace

std::unique_ptr<ServiceManager> systemManager() { return std::make_unique<Systemctl>(); }

base::Status install(ServiceManager& sm, const InstallPaths& paths) {
  if (::geteuid() != 0) return refused(EACCES);
  // The path check and the unit text come before the stop, so a refused path leaves an installed
  // service running.
  if (base::Status s = checkProgramPath(paths.program); !s.ok()) return s;
  auto unit = unitText(paths.program);
  if (!unit.ok()) return unit.error();
  const std::filesystem::path unit_path = paths.unit_dir / kUnitName;
  const std::filesystem::path drop_dir = paths.unit_dir / (std::string(kUnitName) + ".d");
  const bool existed = std::filesystem::exists(unit_path);
  if (existed) {
    (void)sm.systemctl({"stop", std::string(kUnitName)});
    waitStopped(sm);
  }
  if (base::Status s = writeUnitFile(unit_path, *unit); !s.ok()) {
    if (const auto* os = s.error().as<base::OsError>(); os && (os->code == EACCES || os->code == EPERM)) {
      return refused(os->code);
    }
    if (existed) return base::wrap(s.error(), "the service registration could not be updated");
    return s;
  }
  // The recovery settings are written once; a reinstall leaves them as they are.
  if (!std::filesystem::exists(drop_dir / "10-recovery.conf")) {
    // The drop-in is optional: a failure to create its folder or file does not fail the install.
    std::error_code ec;
    std::filesystem::create_directories(drop_dir, ec);
    (void)writeUnitFile(drop_dir / "10-recovery.conf", recoveryDropIn(sm.version()));
  }
  // systemd must reread its files first, or enable and start would work with the old unit.
  if (base::Status s = sm.systemctl({"daemon-reload"}); !s.ok()) return s;
  // Every time: a reinstall also undoes an admin's disable.
  if (base::Status s = sm.systemctl({"enable", std::string(kUnitName)}); !s.ok()) return s;
  return sm.systemctl({"start", std::string(kUnitName)});
}

base::Status uninstall(ServiceManager& sm, const InstallPaths& paths) {
  if (::geteuid() != 0) return refused(EACCES);
  const std::filesystem::path unit_path = paths.unit_dir / kUnitName;
  // A missing unit file counts as already uninstalled and is a success.
  if (!std::filesystem::exists(unit_path)) return {};
  (void)sm.systemctl({"stop", std::string(kUnitName)});
  waitStopped(sm);
  (void)sm.systemctl({"disable", std::string(kUnitName)});
  std::error_code ec;
  // The drop-in folder goes before the unit file. As the check above looks for the unit file, an
  // interrupted uninstall can be run again and finishes the rest.
  std::filesystem::remove_all(paths.unit_dir / (std::string(kUnitName) + ".d"), ec);
  // remove() also returns false, with no error set, when the file is already gone; only a real
  // error is reported.
  if (!std::filesystem::remove(unit_path, ec) && ec) return base::osError("remove", unit_path, ec.value());
  return sm.systemctl({"daemon-reload"});
}

}  // namespace orv::platform
