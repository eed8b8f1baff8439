/*
 * Runs programs inside named network namespaces and cleans up after them. Both paths, runIn for
 * commands that finish and Namespace::spawn for long-running ones, prepare an ExecPlan and go
 * through forkExec, which moves the child into the namespace before exec. A Namespace keeps a
 * reference to each Process it spawned and stops them before it deletes itself. Names carry the
 * creating pid, which lets sweepStale recognise what a dead run left behind; create calls it once
 * before making the first namespace.
 */
#include "netns/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace orv::testbed::netns {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kNetnsDir = "/var/run/netns";
constexpr const char* kWgSocketDir = "/var/run/wireguard";

// Shared by interface and namespace names, so either series may skip numbers but does not reuse
// one within the process.
std::atomic<int> g_counter{0};

std::string errnoText(int e) { return std::strerror(e); }

// Signal 0 delivers nothing and only tests for existence. EPERM means the process exists but may
// not be signalled, which still counts as alive.
bool pidAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Everything the child needs, built before fork: after fork in a threaded
// process only async-signal-safe calls are allowed.
struct ExecPlan {
  // args and envs own the text that argv and envp point into, so they must stay unchanged after
  // construction, and a copied plan would still point into the original.
  std::vector<std::string> args;
  std::vector<std::string> envs;
  std::vector<char*> argv;
  std::vector<char*> envp;

  ExecPlan(const Argv& a, const std::vector<std::string>& extra_env) : args(a) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      // The key keeps its '=' so that only whole names match: an extra "PATH=/x" replaces the
      // inherited "PATH=/bin" but leaves "PATHEXT=1" alone.
      auto key = kv.substr(0, kv.find('=') + 1);
      bool overridden = false;
      for (const auto& x : extra_env) overridden |= std::string_view(x).substr(0, key.size()) == key;
      if (!overridden) envs.emplace_back(kv);
    }
    for (const auto& x : extra_env) envs.push_back(x);
    // Pointers are taken only once both vectors are complete, because growth would move the
    // strings and leave earlier pointers dangling.
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// Forks and execs; the child enters ns_fd (if >= 0), leads its own process
// group and has stdin/stdout/stderr on the given fds. Exec failures come back
// through a close-on-exec pipe.
base::Result<pid_t> forkExec(int ns_fd, const ExecPlan& plan, int in_fd, int out_fd, int err_fd) {
  if (plan.args.empty()) return base::errorf("empty command");
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) return base::errorf("pipe: {}", errnoText(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(ep[0]);
    ::close(ep[1]);
    return base::errorf("fork: {}", errnoText(e));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // Blocked and ignored signals survive exec, so both are reset; otherwise the program could
    // start deaf to SIGTERM or SIGPIPE.
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Only the network namespace changes; the child keeps the caller's view of the file system.
    if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) {
      int e = errno;
      (void)!::write(ep[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execvpe(plan.argv[0], plan.argv.data(), plan.envp.data());
    int e = errno;
    (void)!::write(ep[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so a signal sent at once reaches the group
  ::close(ep[1]);
  // A successful exec closes the child's end of the pipe and the read returns 0; a failure
  // delivers the errno. The parent's own write end must be closed first, or the read would never
  // end. A returned pid is therefore already running the new program.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(ep[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(ep[0]);
  if (n > 0) {
    // The failed child is reaped here, since the caller gets no pid to wait for.
    int st;
    ::waitpid(pid, &st, 0);
    return base::errorf("{}: {}", plan.args[0], errnoText(child_errno));
  }
  return pid;
}

base::Result<base::UniqueFd> openNs(const std::string& name) {
  std::string path = fmt::format("{}/{}", kNetnsDir, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::errorf("open {}: {}", path, errnoText(errno));
  return base::UniqueFd(fd);
}

std::string showArgv(const Argv& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// A null ns_name runs the command in the caller's own namespace. Failures before the program
// starts leave exit_code at -1 with the reason in err, so ok() is false for them as well.
RunResult runIn(const std::string* ns_name, const Argv& argv, const RunOptions& opts) {
  RunResult r;
  base::UniqueFd ns_fd;
  if (ns_name != nullptr) {
    auto fd = openNs(*ns_name);
    if (!fd) {
      r.err = fd.error().text();
      return r;
    }
    ns_fd = std::move(*fd);
  }
  int fds[6];
  for (int i = 0; i < 6; i += 2) {
    if (::pipe2(fds + i, O_CLOEXEC) != 0) {
      r.err = fmt::format("pipe: {}", errnoText(errno));
      for (int j = 0; j < i; ++j) ::close(fds[j]);
      return r;
    }
  }
  base::UniqueFd in_r(fds[0]), in_w(fds[1]), out_r(fds[2]), out_w(fds[3]), err_r(fds[4]), err_w(fds[5]);
  ExecPlan plan(argv, opts.env);
  auto pid = forkExec(ns_fd.get(), plan, in_r.get(), out_w.get(), err_w.get());
  // The parent drops its copies of the child's ends; while it held the write ends, the output
  // pipes could never report end of file.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (!pid) {
    r.err = pid.error().text();
    return r;
  }
  ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  size_t written = 0;
  // With nothing to send, closing at once gives the program end of input, so one that reads stdin
  // does not hang.
  if (opts.input.empty()) in_w.reset();

  auto deadline = Clock::now() + opts.timeout;
  char buf[8192];
  // All three pipes are served together. Reading one to its end first could deadlock, with the
  // program blocked on another full pipe. Input is written without blocking for the same reason.
  while (out_r.valid() || err_r.valid() || in_w.valid()) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd p[3];
    int np = 0;
    int io = -1, ie = -1, iw = -1;
    if (out_r.valid()) io = np, p[np++] = {out_r.get(), POLLIN, 0};
    if (err_r.valid()) ie = np, p[np++] = {err_r.get(), POLLIN, 0};
    if (in_w.valid()) iw = np, p[np++] = {in_w.get(), POLLOUT, 0};
    int k = ::poll(p, np, static_cast<int>(left));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) break;
    // A hang-up also sets revents, so the read then collects what is left and finally returns 0,
    // which closes the descriptor and takes it out of the loop. One read per poll result keeps
    // this from blocking.
    auto drain = [&](int idx, base::UniqueFd& fd, std::string& to) {
      if (idx < 0 || p[idx].revents == 0) return;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        to.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    };
    drain(io, out_r, r.out);
    drain(ie, err_r, r.err);
    if (iw >= 0 && p[iw].revents != 0) {
      ssize_t n = ::write(in_w.get(), opts.input.data() + written, opts.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A full pipe or an interrupted call is tried again in the next round. Any other error, or
      // the last byte written, closes the input.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == opts.input.size()) in_w.reset();
    }
  }
  // Output closed; the program may still be finishing.
  int st = 0;
  // The same deadline covers this wait, so a program that closes its output but lingers is still
  // killed. The kill goes to the whole group, which forkExec made the child lead.
  for (;;) {
    pid_t w = ::waitpid(*pid, &st, WNOHANG);
    if (w == *pid) break;
    if (w < 0 && errno != EINTR) break;
    if (r.timed_out || Clock::now() >= deadline) {
      r.timed_out = true;
      ::kill(-*pid, SIGKILL);
      ::waitpid(*pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(Millis(2));
  }
  // A time-out takes precedence over whatever status waitpid collected.
  if (r.timed_out) {
    r.exit_code = -1;
  } else if (WIFEXITED(st)) {
    r.exit_code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.signal = WTERMSIG(st);
  }
  return r;
}

void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Kills every process whose network namespace is `name`.
void killInside(const std::string& name) {
  auto r = runIn(nullptr, {"ip", "netns", "pids", name}, {});
  std::istringstream in(r.out);
  for (pid_t pid; in >> pid;) {
    // Pids 0 and below would address whole groups, and 1 is init, so neither is signalled. The
    // test process spares itself too.
    if (pid > 1 && pid != ::getpid()) ::kill(pid, SIGKILL);
  }
}

void deleteNamespace(const std::string& name) {
  killInside(name);
  auto r = runIn(nullptr, {"ip", "netns", "del", name}, {});
  if (!r.ok()) {
    // A process that was just killed may still hold the namespace busy.
    waitFor([&] { return runIn(nullptr, {"ip", "netns", "del", name}, {}).ok(); }, Millis(2000), Millis(50));
  }
}

}  // namespace

bool isRoot() { return ::geteuid() == 0; }

// Interface names hold at most 15 characters: with a seven-digit pid, "ow1234567-" takes 10 and
// leaves five digits for the counter.
std::string uniqueIfname() { return fmt::format("ow{}-{}", ::getpid(), g_counter.fetch_add(1)); }

// The condition is tested at least once, even with a zero limit, and again after the last sleep,
// so a wait may overrun the limit by about one step.
bool waitFor(const std::function<bool()>& done, Millis limit, Millis step) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

std::string RunResult::describe() const {
  std::string how = timed_out     ? "timed out"
                    : signal != 0 ? fmt::format("signal {}", signal)
                                  : fmt::format("exit {}", exit_code);
  return fmt::format("{}: {}{}", how, err, out.empty() ? "" : " | stdout: " + out);
}

// Both patterns must match the whole name: "orv-1234-0" yields pid 1234. If that number now
// belongs to an unrelated live process, the leftovers stay until a later sweep. Only the first
// pass counts towards the result.
int sweepStale() {
  static const std::regex kNsRe(R"(orv-(\d+)-\d+)");
  static const std::regex kSockRe(R"(ow(\d+)-\d+\.sock)");
  int removed = 0;
  // With an error code the iterator does not throw: a missing directory just gives an empty loop.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    std::string name = e.path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, kNsRe)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(m[1]));
    if (pid == ::getpid() || pidAlive(pid)) continue;
    deleteNamespace(name);
    removeTree("/tmp/" + name);
    ++removed;
  }
  // Catches scratch folders whose namespace is already gone, which the first pass cannot find.
  for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
    std::string name = e.path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, kNsRe)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(m[1]));
    if (pid != ::getpid() && !pidAlive(pid)) removeTree(e.path().string());
  }
  for (const auto& e : std::filesystem::directory_iterator(kWgSocketDir, ec)) {
    std::string name = e.path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, kSockRe)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(m[1]));
    if (pid != ::getpid() && !pidAlive(pid)) std::filesystem::remove(e.path(), ec);
  }
  return removed;
}

// --- Process ----------------------------------------------------------------

Process::~Process() { (void)stop(); }

// The caller must hold mu_. Once reaped_ is set the pid is never waited for or signalled again,
// because the kernel may hand the number to another process. Without `block`, a process that is
// still running gives false.
bool Process::reapLocked(bool block) {
  if (reaped_) return true;
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (w == pid_) {
      reaped_ = true;
      status_ = st;
      return true;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {  // not our child any more: nothing to wait for
      reaped_ = true;
      return true;
    }
    return false;
  }
}

bool Process::running() {
  std::lock_guard lock(mu_);
  return !reapLocked(false);
}

// mu_ is taken afresh for each poll and not held across the sleeps, so another thread can still
// call signal or stop meanwhile.
std::optional<int> Process::wait(Millis limit) {
  bool done = waitFor([&] { return !running(); }, limit, Millis(5));
  if (!done) return std::nullopt;
  std::lock_guard lock(mu_);
  return status_;
}

// Reaches the program alone, not its group, and returns false once it has ended.
bool Process::signal(int sig) {
  std::lock_guard lock(mu_);
  if (reapLocked(false)) return false;
  return ::kill(pid_, sig) == 0;
}

// Signals go to the process group only while the leader is unreaped, so the
// id cannot have been reused; stragglers are left to the namespace's sweep.
int Process::stop(Millis grace) {
  {
    // The lock covers only the check and the signal. It must be released before wait, which locks
    // mu_ again through running; the mutex is not recursive.
    std::lock_guard lock(mu_);
    if (reapLocked(false)) return status_;
    ::kill(-pid_, SIGTERM);
  }
  if (!wait(grace)) {
    std::lock_guard lock(mu_);
    // The process may have ended between the time-out and this lock, so it is checked again before
    // the kill.
    if (!reapLocked(false)) {
      ::kill(-pid_, SIGKILL);
      reapLocked(true);
    }
  }
  std::lock_guard lock(mu_);
  return status_;
}

std::string Process::output() const {
  std::ifstream in(log_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Process::waitOutput(std::string_view needle, Millis limit) {
  // The whole log is read again on each poll, so text that arrives in several writes is still
  // found.
  return waitFor([&] { return output().find(needle) != std::string::npos; }, limit);
}

// --- Namespace --------------------------------------------------------------

Namespace::Namespace(std::string name) : name_(std::move(name)), dir_("/tmp/" + name_) {}

base::Result<std::unique_ptr<Namespace>> Namespace::create() {
  static std::once_flag swept;
  std::call_once(swept, [] { sweepStale(); });
  std::string name = fmt::format("orv-{}-{}", ::getpid(), g_counter.fetch_add(1));
  // The object exists before the namespace does, so each later error return runs the destructor
  // and its cleanup.
  std::unique_ptr<Namespace> ns(new Namespace(name));
  // An earlier process with the same pid may have left this folder, and mkdir fails on an existing
  // one.
  removeTree(ns->dir_);
  if (::mkdir(ns->dir_.c_str(), 0700) != 0) return base::errorf("mkdir {}: {}", ns->dir_, errnoText(errno));
  auto r = runHere({"ip", "netns", "add", name});
  if (!r.ok()) {
    removeTree(ns->dir_);
    return base::errorf("ip netns add {}: {}", name, r.describe());
  }
  // Loopback starts out down in a new namespace, and local traffic needs it.
  if (auto st = check(*ns, {"ip", "link", "set", "lo", "up"}); !st) return st.error();
  return ns;
}

Namespace::~Namespace() { destroy(); }

void Namespace::destroy() {
  std::vector<std::shared_ptr<Process>> procs;
  {
    // The list is moved out under the lock and stopped without it, since each stop may take the
    // full grace time. The folder goes last because the logs are in it.
    std::lock_guard lock(mu_);
    procs.swap(procs_);
  }
  for (auto& p : procs) (void)p->stop();
  deleteNamespace(name_);
  removeTree(dir_);
}

std::string Namespace::path() const { return fmt::format("{}/{}", kNetnsDir, name_); }

RunResult Namespace::run(const Argv& argv, const RunOptions& opts) const { return runIn(&name_, argv, opts); }

base::Result<std::shared_ptr<Process>> Namespace::spawn(const Argv& argv, const SpawnOptions& opts) {
  if (argv.empty()) return base::errorf("empty command");
  auto ns_fd = openNs(name_);
  if (!ns_fd) return ns_fd.error();
  // "/usr/sbin/dnsmasq" started first logs to dnsmasq-0.log. The number counts all spawns in this
  // namespace, so two runs of one program do not share a log.
  std::string base_name = opts.log_name.empty() ? std::filesystem::path(argv[0]).filename().string() : opts.log_name;
  int k;
  {
    std::lock_guard lock(mu_);
    k = spawned_++;
  }
  std::string log = fmt::format("{}/{}-{}.log", dir_, base_name, k);
  base::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  if (!log_fd.valid()) return base::errorf("open {}: {}", log, errnoText(errno));
  base::UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ExecPlan plan(argv, opts.env);
  auto pid = forkExec(ns_fd->get(), plan, null_fd.get(), log_fd.get(), log_fd.get());
  if (!pid) return pid.error();
  std::shared_ptr<Process> p(new Process(*pid, log));
  std::lock_guard lock(mu_);
  procs_.push_back(p);
  return p;
}

base::Status Namespace::within(const std::function<void()>& fn) const {
  auto fd = openNs(name_);
  if (!fd) return fd.error();
  int err = 0;
  // setns affects only the calling thread, so a short-lived thread enters the namespace and the
  // caller stays where it was. The join makes it valid for fn to capture locals by reference. An
  // exception that escapes fn ends the process, so fn must report errors through captured
  // variables.
  std::jthread t([&] {
    if (::setns(fd->get(), CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    fn();
  });
  t.join();
  if (err != 0) return base::errorf("setns {}: {}", name_, errnoText(err));
  return {};
}

base::Result<base::UniqueFd> Namespace::socket(int domain, int type, int protocol) const {
  int fd = -1, err = 0;
  auto st = within([&] {
    fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    // errno belongs to the thread, so it is copied before the helper thread ends.
    err = errno;
  });
  if (!st) return st.error();
  if (fd < 0) return base::errorf("socket: {}", errnoText(err));
  return base::UniqueFd(fd);
}

base::Result<std::string> Namespace::writeFile(std::string_view name, std::string_view content) const {
  std::string path = fmt::format("{}/{}", dir_, name);
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::errorf("open {}: {}", path, errnoText(errno));
  size_t off = 0;
  // A write may accept only part of the data, so the loop continues from the offset reached.
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::errorf("write {}: {}", path, errnoText(errno));
    off += static_cast<size_t>(n);
  }
  return path;
}

RunResult runHere(const Argv& argv, const RunOptions& opts) { return runIn(nullptr, argv, opts); }

base::Status check(const Namespace& ns, const Argv& argv, const RunOptions& opts) {
  auto r = ns.run(argv, opts);
  if (!r.ok()) return base::errorf("{} (in {}): {}", showArgv(argv), ns.name(), r.describe());
  return {};
}

base::Result<Veth> connect(Namespace& a, Namespace& b, int subnet) {
  if (subnet < 1 || subnet > 99) return base::errorf("subnet {} out of range", subnet);
  // Both ends can share one name because they live in different namespaces. A namespace cannot
  // hold two links with the same subnet, as the names would clash.
  std::string ifname = fmt::format("v{}", subnet);
  Veth v{{ifname, fmt::format("10.201.{}.1", subnet), fmt::format("fd00:201:0:{}::1", subnet)},
         {ifname, fmt::format("10.201.{}.2", subnet), fmt::format("fd00:201:0:{}::2", subnet)}};
  auto r = runHere(
      {"ip", "link", "add", ifname, "netns", a.name(), "type", "veth", "peer", "name", ifname, "netns", b.name()});
  if (!r.ok()) return base::errorf("ip link add {}: {}", ifname, r.describe());
  for (auto [ns, end] : {std::pair{&a, &v.a}, std::pair{&b, &v.b}}) {
    // nodad: the IPv6 address is usable at once instead of after detection.
    for (const Argv& cmd : {Argv{"ip", "addr", "add", end->ip4 + "/24", "dev", ifname},
                            Argv{"ip", "-6", "addr", "add", end->ip6 + "/64", "dev", ifname, "nodad"},
                            Argv{"ip", "link", "set", ifname, "up"}}) {
      if (auto st = check(*ns, cmd); !st) return st.error();
    }
  }
  return v;
}

RunResult runPing(const Namespace& ns, std::string_view address, int count) {
  bool v6 = address.find(':') != std::string_view::npos;
  Argv argv{"ping", v6 ? "-6" : "-4", "-c", std::to_string(count), "-i", "0.2", "-W", "2", std::string(address)};
  RunOptions opts;
  // The limit grows with the count, 12500 ms for 3 probes, so that ping normally finishes and
  // reports by itself before runIn would kill it.
  opts.timeout = Millis(5000 + 2500 * count);
  return ns.run(argv, opts);
}

}  // namespace orv::testbed::netns
