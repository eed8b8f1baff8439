/*
 * Runs a service program as a child process inside the test client's network namespace, with an
 * overlay over /etc so that its changes there stay out of the machine's own. create lays out keys,
 * settings and the notify socket; start forks the program and waits for READY=1 on that socket.
 * Whichever of start, running or stop reaps the child clears pid_ and calls afterStop, which runs
 * the program's two clean-up steps. Requests and subscriptions go over the service's unix socket
 * as lines of JSON. The functions at the end work on the surrounding world: an upstream address, a
 * timed download, and nodes that go down and return.
 */
#include "svcbed/svcbed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "host/test_client.h"
#include "identity/identity.h"
#include "platform/linux/folders.h"
#include "platform/linux/sealed_store.h"

namespace orv::testbed {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::testing::readLine;
using host::testing::sendAll;

namespace {

base::Status writeFile(const fs::path& path, std::string_view text, mode_t mode) {
  return base::writeFileAtomic(path, text, mode);
}

// In a child after fork: a private mount namespace whose /etc is `overlay`.
// Another process's mount of the same folders may take a moment to go
// after its process.
bool mountEtc(const std::string& overlay) {
  // Making the whole tree private first keeps the overlay from spreading back to the namespace the
  // child came from.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (int tries = 0; ::mount("overlay", "/etc", "overlay", 0, overlay.c_str()) != 0; ++tries) {
    // With 20 ms between tries this gives up after about five seconds. All mount errors are
    // retried alike, so a lasting one takes that long to show.
    if (tries >= 250) return false;
    ::usleep(20'000);
  }
  return true;
}

// As systemd judges an end for SERVICE_RESULT.
bool cleanEnd(int status) {
  // Exit code 0 and four signals count as clean. A service ended by SIGTERM is a success, one
  // ended by SIGKILL is not.
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0;
  if (!WIFSIGNALED(status)) return false;
  const int sig = WTERMSIG(status);
  return sig == SIGHUP || sig == SIGINT || sig == SIGTERM || sig == SIGPIPE;
}

}  // namespace

base::Result<std::unique_ptr<ServiceBed>> ServiceBed::create(const std::vector<NodeSpec>& nodes, std::string program) {
  std::unique_ptr<ServiceBed> bed(new ServiceBed());
  bed->program_ = std::move(program);
  // Made before the world, which needs the tunnel's public key. The same identity is saved in the
  // service's secret store further down, so the two must not be generated apart.
  identity::Identity id = identity::generate();
  bed->tunnel_public_ = id.tunnelPublicKeyBase64();
  auto w = World::create(nodes, bed->tunnel_public_);
  if (!w) return w.error();
  bed->world_ = std::move(*w);
  World& world = *bed->world_;
  world.hub().setCatalog(world.catalogJson(7));

  bed->dir_ = fs::path(world.client().dir()) / "svc";
  const fs::path& d = bed->dir_;
  if (auto s = base::ensureDir(d, 0755); !s) return s.error();

  // The tenant key as two pieces whose XOR is the seed (the private key's first half).
  const std::string seed(world.tenant().private_key.view().substr(0, 32));
  std::string a = base::crypto::randomBytes(32), b(32, '\0');
  // XOR undoes itself: with a = 5c and a seed byte 0f, b is 53, and 5c ^ 53 gives 0f again. The
  // file holds the two pieces in base64, one to a line.
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<char>(a[i] ^ seed[i]);
  if (auto s = writeFile(d / "tenant.key", base::json::b64encode(a) + "\n" + base::json::b64encode(b) + "\n", 0600);
      !s) {
    return s.error();
  }
  const std::string settings =
      fmt::format(R"({{"network_id":"orvane","api_base":"{}","trust_roots":["{}"],"tenant_key_file":"{}"}})"
                  "\n",
                  world.hub().baseUrl(), world.hub().trustRootBase64(), (d / "tenant.key").string());
  if (auto s = writeFile(d / "settings.json", settings, 0644); !s) return s.error();
  if (auto s = writeFile(d / "ca.pem", world.hub().pki().ca_pem, 0644); !s) return s.error();

  auto dirs = platform::platformDirs(bed->root());
  if (!dirs) return dirs.error();
  if (auto s = platform::secretStore(dirs->state, bed->root() / "seal.key")->save(identity::encode(id)); !s) {
    return s.error();
  }

  // Non-blocking, so notifications() can read until nothing is left. It is bound here, before any
  // start, so the child finds the address in place.
  bed->notify_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (d / "notify").c_str(), sizeof addr.sun_path - 1);
  if (::bind(bed->notify_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::errorf("bind the notify socket: {}", std::strerror(errno));
  }
  return bed;
}

ServiceBed::~ServiceBed() {
  // Done in the destructor's body, while world_ and dir_, which the clean-up steps use, still
  // exist.
  if (pid_ > 0) (void)stop(SIGKILL, 10s);
}

std::vector<std::string> ServiceBed::environment() const {
  // This is the child's entire environment; nothing is inherited from the test process. The
  // clean-up steps get the same list plus SERVICE_RESULT.
  std::vector<std::string> env = {
      "NOTIFY_SOCKET=" + (dir_ / "notify").string(),
      "ORVANE_ROOT=" + root().string(),
      "ORVANE_SOCKET=" + socket().string(),
      "ORVANE_SETTINGS=" + (dir_ / "settings.json").string(),
      // The hub's certificates come from the testbed's own authority.
      "SSL_CERT_FILE=" + (dir_ / "ca.pem").string(),
      // No system bus: the resolver goes through the private /etc, never the machine's resolved.
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent",
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "ASAN_OPTIONS=detect_leaks=0",
  };
  env.insert(env.end(), extra_env_.begin(), extra_env_.end());
  return env;
}

base::Status ServiceBed::start(std::chrono::milliseconds limit) {
  // A child that ended on its own still counts as running until running() or stop() reaps it. The
  // drain that follows throws away messages of an earlier run, whose READY=1 would otherwise end
  // the wait below too soon.
  if (pid_ > 0) return base::Error("the service already runs");
  (void)notifications();
  // Everything the child needs is made before fork: it only makes system calls.
  const std::string netns_path = world_->client().path();
  // Each start gets upper and work folders of its own, carrying over what the
  // last run wrote: the last run's overlay may linger a moment after its
  // process, and overlayfs refuses folders another mount still uses.
  const fs::path previous = etcUpper();
  // The folder names follow this count: previous was taken before it went up, upper and work
  // after. On the second start the work folder is etc-work2.
  ++starts_;
  const fs::path upper = etcUpper(), work = dir_ / fmt::format("etc-work{}", starts_);
  for (const fs::path& p : {upper, work}) {
    if (auto s = base::ensureDir(p, 0755); !s) return s.error();
  }
  std::error_code ec;
  // The first start has nothing to carry over. Symlinks are copied as links, since following them
  // could put the contents of a file outside the overlay in their place.
  if (starts_ > 1) fs::copy(previous, upper, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return base::errorf("carry {} over: {}", previous.string(), ec.message());
  const std::string overlay = fmt::format("lowerdir=/etc,upperdir={},workdir={}", upper.string(), work.string());
  const std::string out_path = (dir_ / "orvanesvc.out").string();
  std::vector<std::string> env_s = environment();
  std::vector<char*> envp;
  // The pointers lead into env_s, which must not change or go away before execve.
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program_;
  char* argv[] = {prog.data(), nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) return base::errorf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    const int ns = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(120);
    if (!mountEtc(overlay)) ::_exit(121);
    // Appending lets one file gather the output of all runs and clean-up steps. The descriptor
    // itself closes on exec, but the copies made by dup2 stay open.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || null < 0) ::_exit(123);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Its own process group: a Ctrl-C at the terminal is the testbed's to handle.
    ::setpgid(0, 0);
    // A blocked signal stays blocked across execve. The mask is emptied so that a SIGTERM from
    // stop() reaches the service whatever the test's thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  pid_ = pid;

  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const std::string& n : notifications()) {
      if (n.find("READY=1") != std::string::npos) return {};
    }
    int status = 0;
    // Checked on each round, as a dead child sends no message. It is reaped here, so pid_ is
    // cleared and another start is possible.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      afterStop(status);
      // 120 to 123: the namespace, the mounts or the output file
      // could not be set up.
      return base::errorf("the service ended before it was ready ({} {}; see {})",
                          WIFEXITED(status) ? "exit" : "signal",
                          WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), out_path);
    }
    // The wait is cut into pieces of at most 100 ms, so that an early end is noticed soon. If the
    // limit passes, the child is left running with pid_ set, and the caller can still stop it.
    pollfd p{notify_.get(), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  return base::Error("the service was not ready in time");
}

bool ServiceBed::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // The call that finds the child gone also runs the clean-up steps and returns after they are
  // done. Later calls just see pid_ at -1.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    afterStop(status);
    return false;
  }
  return true;
}

void ServiceBed::afterStop(int status) {
  std::vector<std::string> env_s = environment();
  // Exit code 0 or SIGTERM gives "success", exit code 3 gives "exit-code", and SIGKILL gives
  // "signal".
  env_s.push_back(std::string("SERVICE_RESULT=") + (cleanEnd(status)    ? "success"
                                                    : WIFEXITED(status) ? "exit-code"
                                                                        : "signal"));
  // A braced list is evaluated from left to right, so after-stop has finished before restore-dns
  // begins. Only the second sees the last run's /etc; the first runs without the overlay.
  steps_ = {runStep("after-stop", env_s, false), runStep("restore-dns", env_s, true)};
}

// Runs the program once more with the step as its one argument, and waits for it without a time
// limit. Returns its exit code, or -1 if the fork failed or a signal ended it; 120 and 121 mean
// the child could not enter the namespace or mount /etc.
int ServiceBed::runStep(const std::string& step, std::vector<std::string> env_s, bool with_etc) {
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program_;
  std::string arg = step;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  const std::string netns_path = world_->client().path();
  const std::string out_path = (dir_ / "orvanesvc.out").string();
  // The last run's /etc, where its resolver file is.
  const std::string overlay = fmt::format("lowerdir=/etc,upperdir={},workdir={}", etcUpper().string(),
                                          (dir_ / fmt::format("etc-work{}", starts_)).string());
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int ns = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(120);
    if (with_etc && !mountEtc(overlay)) ::_exit(121);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the raw wait status, to be read with WIFEXITED and its kin. Nothing is returned both
// when no child runs and when the limit passes; in the second case pid_ is kept, so a second call
// with SIGKILL can follow.
std::optional<int> ServiceBed::stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, sig);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      afterStop(status);
      return status;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<std::string> ServiceBed::notifications() {
  std::vector<std::string> out;
  char buf[512];
  for (;;) {
    // Each datagram becomes one string, cut at 512 bytes. A message is handed out once: those that
    // start() reads while it waits for READY=1 do not come back here.
    const ssize_t n = ::recv(notify_.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> ServiceBed::request(std::string_view json, std::chrono::milliseconds limit) const {
  base::UniqueFd fd = host::testing::dial(socket());
  std::string line(json);
  // Requests end at a newline, so one is added if the caller left it out. Each request has its own
  // connection, which closes on return.
  if (line.empty() || line.back() != '\n') line += '\n';
  if (!fd.valid() || !sendAll(fd.get(), line)) return std::nullopt;
  std::string pending;
  return readLine(fd.get(), pending, limit);
}

base::json::Value ServiceBed::serviceState() const {
  auto line = request(R"({"cmd":"state"})");
  if (!line) return base::json::Value::object();
  auto v = base::json::parse(*line);
  // No connection, no answer in time, broken JSON and a reply without a "result" object all give
  // the same empty object.
  return v && (*v)["result"].is_object() ? (*v)["result"] : base::json::Value::object();
}

std::optional<Subscription> Subscription::open(const fs::path& socket) {
  Subscription s;
  s.fd_ = host::testing::dial(socket);
  // The answer to the subscription is not awaited here, so it is left for next() to read. Unlike
  // request(), next() keeps one pending buffer across its calls.
  if (!s.fd_.valid() || !sendAll(s.fd_.get(), "{\"cmd\":\"subscribe\"}\n")) return std::nullopt;
  return s;
}

std::optional<std::string> Subscription::next(std::chrono::milliseconds limit) {
  return readLine(fd_.get(), pending_, limit);
}

base::Status addUpstream(World& world) {
  if (auto s = netns::check(world.router(), {"ip", "addr", "add", std::string(kUpstreamIP) + "/32", "dev", "lo"}); !s) {
    return s;
  }
  // Each node forwards packets and rewrites their source to its own address on the veth. A server
  // at the upstream address thus sees the node, which download reports as the sender. The first
  // failure returns and leaves the earlier nodes set up.
  for (auto& n : world.nodes()) {
    if (auto s = netns::check(*n->ns, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}); !s) return s;
    auto t =
        netns::nft(*n->ns, "ip", "orvnat",
                   fmt::format("chain post {{ type nat hook postrouting priority 100; oifname \"{}\" masquerade; }}",
                               n->veth.b.ifname));
    if (!t) return t.error();
    n->drops.push_back(std::move(*t));  // kept for the node's life, like its drops
  }
  return {};
}

base::Result<Download> download(const netns::Namespace& server, const netns::Namespace& client, uint16_t port,
                                size_t bytes, std::chrono::milliseconds limit) {
  // A socket stays in the namespace it was made in, so this one function can hold both ends of the
  // connection.
  auto listener = server.socket(AF_INET, SOCK_STREAM);
  if (!listener) return listener.error();
  int one = 1;
  ::setsockopt(listener->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, kUpstreamIP, &addr.sin_addr);
  if (::bind(listener->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener->get(), 1) != 0) {
    return base::errorf("listen on {}:{}: {}", kUpstreamIP, port, std::strerror(errno));
  }
  std::string seen_from;
  // Declared after the listener and seen_from, so it is joined before they go away on each return
  // below. The poll bounds its wait if no client arrives.
  std::jthread sender([&, fd = listener->get()] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    base::UniqueFd conn(::accept4(fd, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    seen_from = text;
    timeval tv{static_cast<time_t>(limit.count() / 1000), 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string chunk(1 << 16, 'x');
    for (size_t sent = 0; sent < bytes;) {
      const size_t n = std::min(chunk.size(), bytes - sent);
      if (!sendAll(conn.get(), std::string_view(chunk).substr(0, n))) return;
      sent += n;
    }
  });
  auto sock = client.socket(AF_INET, SOCK_STREAM);
  if (!sock) return sock.error();
  timeval tv{static_cast<time_t>(limit.count() / 1000), 0};
  ::setsockopt(sock->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Started before the connect, so the time includes the TCP handshake.
  const auto begun = std::chrono::steady_clock::now();
  // On failure the listener is shut down, which wakes the sender's poll; otherwise the join on
  // return would last until the limit.
  if (::connect(sock->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::shutdown(listener->get(), SHUT_RDWR);
    return base::errorf("connect to {}:{}: {}", kUpstreamIP, port, std::strerror(errno));
  }
  std::vector<char> buf(1 << 16);
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::recv(sock->get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  if (got < bytes) return base::errorf("download ended after {} of {} bytes", got, bytes);
  // The sender writes seen_from without a lock, so it must have ended before the value is read.
  sender.join();
  return Download{seconds, seen_from};
}

void killNode(WorldNode& node) {
  // Ends the TLS bridge with all its connections, then the WireGuard side if there is one. The
  // node's dns is left running, and reviveNode stops it before the servers are started again.
  node.bridge.reset();
  if (node.wg) node.wg->stop();
}

base::Status reviveNode(World& world, WorldNode& node, const std::string& tunnel_public_b64, int64_t catalog_version) {
  if (node.dns) node.dns->stop();
  if (auto st = startNodeServers(node, tunnel_public_b64); !st) return st;
  // Published only once the servers have started; if they fail, the hub keeps the catalog it had.
  world.hub().setCatalog(world.catalogJson(catalog_version));
  return {};
}

}  // namespace orv::testbed
