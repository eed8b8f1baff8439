// orvdemo: the tunnel service as a person meets it. Stands up the testbed in
// network namespaces, starts orvanesvc there as systemd would, and talks to it
// through its socket only: a connect with its state events, traffic through
// the tunnel, the kill switch blocking while the node dies and the session
// moves on, the block holding when the tunnel goes without a person asking,
// the person's disconnect, and a teardown that leaves nothing behind.
//
//   orvdemo [--keep]   run the demo (--keep: stay up until Ctrl-C afterwards)
//   orvdemo --sweep    remove what a killed run left behind
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "netns/netns.h"
#include "svcbed/svcbed.h"

namespace {

using namespace std::chrono_literals;
using orv::testbed::NodeSpec;
using orv::testbed::ServiceBed;
using orv::testbed::Subscription;
using Clock = std::chrono::steady_clock;

constexpr char kRouterIP[] = "10.201.1.2";  // the client link's far end: outside the tunnel
constexpr uint16_t kDownloadPort = 8080;
constexpr size_t kDownloadBytes = 64u << 20;

// Thrown inside the demo when Ctrl-C or SIGTERM arrives; unwinding tears the testbed down.
struct Interrupted {};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One state event as a person reads it.
std::string describe(const orv::base::json::Value& d) {
  auto text = [&](const char* key) { return d.contains(key) && d[key].is_string() ? d[key].get<std::string>() : ""; };
  std::string out = text("phase");
  if (d.contains("country") || d.contains("failure") || d.value("ks_holding", false)) out = fmt::format("{:<11}", out);
  for (const char* key : {"country", "node_id"}) {
    if (!text(key).empty()) out += fmt::format(" {}", text(key));
  }
  if (!text("path").empty()) out += fmt::format(" {}:{}", text("path"), d.value("port", 0));
  if (d.contains("failure")) {
    out += fmt::format(" {} {}", d["failure"].value("outcome", ""), d["failure"].value("text", ""));
  }
  if (d.value("ks_holding", false)) out += "  [kill switch holding]";
  return out;
}

class Demo {
 public:
  Demo(const std::atomic<bool>& stop, bool keep) : stop_(stop), keep_(keep) {}

  int run() {
    const auto begun = Clock::now();
    try {
      setUp();
      connectAndUse();
      nodeLoss();
      hold();
      if (keep_) {
        keepUp();
      } else {
        disconnect();
      }
    } catch (const Interrupted&) {
      say("\ninterrupted: tearing the testbed down");
      interrupted_ = true;
    } catch (const std::exception& e) {
      say(fmt::format("\nfailed: {}", e.what()));
      failed_ = true;
    }
    tearDown();
    summary(secondsSince(begun));
    return failed_ ? 1 : interrupted_ ? 130 : 0;
  }

 private:
  void say(const std::string& text) {
    std::lock_guard lock(out_mu_);
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  void step(const std::string& title) {
    check();
    step_at_ = Clock::now();
    say(fmt::format("\n== {}", title));
  }
  // A line with the time since the step began.
  void at(const std::string& text) { say(fmt::format("  {:>7.3f}s  {}", secondsSince(step_at_), text)); }
  void check() const {
    if (stop_) throw Interrupted{};
  }
  [[noreturn]] static void fail(const std::string& why) { throw std::runtime_error(why); }
  void pause(std::chrono::milliseconds d) {
    for (auto until = Clock::now() + d; Clock::now() < until; std::this_thread::sleep_for(50ms)) check();
  }

  std::string ask(const std::string& json) {
    auto answer = bed_->request(json);
    if (!answer) fail("no answer from the service to " + json);
    return *answer;
  }

  void setUp() {
    step("setting up the testbed");
    auto bed = ServiceBed::create({{"de1", "DE", 21}, {"nl1", "NL", 22, true}, {"nl2", "NL", 23, true}}, ORV_SVC);
    if (!bed) fail(bed.error().text());
    bed_ = std::move(*bed);
    auto& w = bed_->world();
    // The Dutch nodes are reachable only through their bridges.
    for (const char* id : {"nl1", "nl2"}) {
      if (auto s = w.dropAt(w.node(id), true, false); !s) fail(s.error().text());
    }
    if (auto s = orv::testbed::addUpstream(w); !s) fail(s.error().text());
    at(fmt::format("namespaces: client {}, router {} (hub {}, server {})", w.client().name(), w.router().name(),
                   w.hub().baseUrl(), orv::testbed::kUpstreamIP));
    for (auto& n : w.nodes()) {
      at(fmt::format("node {} ({}) at {}: wireguard-go{}", n->spec.id, n->spec.country, n->ip(),
                     n->bridge ? " behind its TLS bridge, UDP dropped" : ", UDP"));
    }
    check();
    if (auto s = bed_->start(); !s) fail(s.error().text());
    at(fmt::format("orvanesvc running in the client namespace (pid {}), READY=1 on its notify socket", bed_->pid()));
    at("socket " + bed_->socket().string());
    auto sub = Subscription::open(bed_->socket());
    if (!sub) fail("subscribe failed");
    sub_ = std::move(*sub);
    (void)sub_->next(5s);  // the current state
    events_ = std::jthread([this](std::stop_token st) { watchEvents(st); });
  }

  void watchEvents(const std::stop_token& st) {
    while (!st.stop_requested()) {
      auto line = sub_->next(200ms);
      if (!line) continue;
      auto v = orv::base::json::parse(*line);
      if (!v || !v->contains("data")) continue;
      const auto& d = (*v)["data"];
      at(describe(d));
      std::lock_guard lock(ev_mu_);
      phases_.push_back({d.value("phase", ""), d.value("node_id", ""), Clock::now()});
    }
  }
  // Waits for the phase after event number `from`; its node.
  std::string awaitPhase(const std::string& phase, size_t from, std::chrono::seconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until; pause(50ms)) {
      std::lock_guard lock(ev_mu_);
      for (size_t i = from; i < phases_.size(); ++i) {
        if (phases_[i].phase == phase) return phases_[i].node;
        if (phases_[i].phase == "failed" && phase != "failed") fail("the session failed");
      }
    }
    fail("no \"" + phase + "\" in time");
  }
  size_t eventCount() {
    std::lock_guard lock(ev_mu_);
    return phases_.size();
  }

  // ping from the client: "5 packets transmitted, 5 received, 0% packet loss, rtt avg 1.867 ms".
  std::pair<bool, std::string> ping(const std::string& address, int count) {
    auto r = orv::testbed::netns::runPing(bed_->world().client(), address, count);
    std::string text;
    if (size_t at = r.out.find(" packets transmitted"); at != std::string::npos) {
      const size_t begin = r.out.rfind('\n', at) + 1;
      text = r.out.substr(begin, r.out.find(", time", at) - begin);
    }
    // "rtt min/avg/max/mdev = 1.720/1.867/2.139/0.143 ms"
    if (size_t eq = r.out.find("rtt min/avg/max/mdev = "); eq != std::string::npos) {
      const size_t avg = r.out.find('/', eq + 23) + 1;
      text += ", rtt avg " + r.out.substr(avg, r.out.find('/', avg) - avg) + " ms";
    }
    return {r.ok(), text};
  }
  bool outsidePasses() {
    auto r = bed_->world().client().run({"ping", "-4", "-c", "1", "-W", "1", kRouterIP});
    return r.ok();
  }

  void connectAndUse() {
    step("connect to NL (through the socket: {\"cmd\":\"connect\",\"args\":{\"country\":\"NL\"}})");
    const size_t from = eventCount();
    const std::string answer = ask(R"({"cmd":"connect","args":{"country":"NL"}})");
    node_ = awaitPhase("connected", from, 60s);
    connect_seconds_ = secondsSince(step_at_);
    at("answer " + answer);

    step("traffic through the tunnel");
    auto [ok, text] = ping(orv::testbed::kUpstreamIP, 5);
    at(fmt::format("ping {}: {}", orv::testbed::kUpstreamIP, text));
    if (!ok) fail("ping through the tunnel failed");
    ping_text_ = text;
    auto got = orv::testbed::download(bed_->world().router(), bed_->world().client(), kDownloadPort, kDownloadBytes);
    if (!got) fail(got.error().text());
    rate_ = static_cast<double>(kDownloadBytes) / (1 << 20) / got->seconds;
    at(fmt::format(
        "download of {} MiB from {}:{}: {:.2f} s, {:.1f} MiB/s ({:.0f} Mbit/s); the server saw it come from {}",
        kDownloadBytes >> 20, orv::testbed::kUpstreamIP, kDownloadPort, got->seconds, rate_, rate_ * 8 * 1.048576,
        got->seen_from));
    at(std::string("ping ") + kRouterIP +
       " on the link, outside the tunnel (kill switch off): " + (outsidePasses() ? "passes" : "blocked"));
    at("traffic counters " + ask(R"({"cmd":"traffic"})"));
  }

  void nodeLoss() {
    step("kill switch on");
    at(ask(R"({"cmd":"killSwitch","args":{"on":true}})"));
    const bool passes = outsidePasses();
    at(std::string("ping ") + kRouterIP + " outside the tunnel: " + (passes ? "PASSES" : "blocked"));
    if (passes) ++leaks_;

    step(fmt::format("node {} dies (its WireGuard and its bridge stop)", node_));
    const size_t from = eventCount();
    orv::testbed::killNode(bed_->world().node(node_));
    const auto killed = Clock::now();
    // Unmarked traffic outside the tunnel, probed until the session is back.
    std::atomic<bool> back = false;
    std::jthread prober([&] {
      while (!back && !stop_) {
        ++probes_;
        if (outsidePasses()) ++leaks_;
        auto status = bed_->request(R"({"cmd":"killSwitchStatus"})", 5s);
        if (status && status->find(R"("blocking":true)") == std::string::npos) ++open_;
        if (status && status->find(R"("holding":true)") != std::string::npos) ++held_;
        std::this_thread::sleep_for(200ms);
      }
    });
    awaitPhase("recovering", from, 120s);
    const std::string next = awaitPhase("connected", from, 180s);
    back = true;
    prober.join();
    recovery_seconds_ = secondsSince(killed);
    at(fmt::format("the session moved from {} to {} in {:.1f} s", node_, next, recovery_seconds_));
    at(fmt::format("meanwhile {} pings outside the tunnel, {} passed", probes_.load(), leaks_.load()));
    const int looks = probes_.load();
    if (held_ > 0) {
      at(fmt::format("the kill switch blocked at {} of {} looks, holding without a tunnel at {}", looks - open_.load(),
                     looks, held_.load()));
    } else {
      at(
          fmt::format("the kill switch blocked at {} of {} looks; the tunnel interface stayed up through the "
                      "recovery, so the block never had to hold without it",
                      looks - open_.load(), looks));
    }
    node_ = next;
    auto [ok, text] = ping(orv::testbed::kUpstreamIP, 3);
    at(fmt::format("ping {} through the tunnel on {}: {}", orv::testbed::kUpstreamIP, node_, text));
    if (!ok) fail("no traffic after the recovery");
    at("killSwitchStatus " + ask(R"({"cmd":"killSwitchStatus"})"));
  }

  // The tunnel goes without a person asking: the block holds with no tunnel
  // until the person decides.
  void hold() {
    step("the tunnel interface vanishes under the service (ip link del orvane0)");
    const size_t from = eventCount();
    if (!bed_->world().client().run({"ip", "link", "del", "orvane0"}).ok()) fail("could not remove orvane0");
    awaitPhase("failed", from, 30s);
    std::string status;
    for (auto until = Clock::now() + 10s; Clock::now() < until; pause(100ms)) {
      status = ask(R"({"cmd":"killSwitchStatus"})");
      if (status.find(R"("holding":true)") != std::string::npos) break;
    }
    at("killSwitchStatus " + status);
    ++probes_;
    const bool passes = outsidePasses();
    if (passes) ++leaks_;
    at(std::string("ping ") + kRouterIP +
       " outside the tunnel while the block holds: " + (passes ? "PASSES" : "blocked"));
    auto [ok, text] = ping(orv::testbed::kUpstreamIP, 1);
    at(std::string("ping ") + orv::testbed::kUpstreamIP + " (no tunnel): " + (ok ? "passes" : "blocked"));
  }

  void disconnect() {
    step("disconnect (the person's: it ends the hold)");
    at("answer " + ask(R"({"cmd":"disconnect","args":{"reason":"user"}})"));
    std::string status;
    for (auto until = Clock::now() + 10s; Clock::now() < until; pause(100ms)) {
      status = ask(R"({"cmd":"killSwitchStatus"})");
      if (status.find(R"("blocking":false)") != std::string::npos) break;
    }
    at("killSwitchStatus " + status);
    at(std::string("ping ") + kRouterIP + " outside the tunnel: " + (outsidePasses() ? "passes" : "blocked"));
  }

  void keepUp() {
    step("the testbed stays up (--keep); Ctrl-C ends it");
    const std::string sock = bed_->socket().string();
    say(fmt::format(
        "  talk to the service (one JSON line per connection):\n"
        "    echo '{{\"cmd\":\"state\"}}' | socat - UNIX-CONNECT:{0}\n"
        "    echo '{{\"cmd\":\"disconnect\",\"args\":{{\"reason\":\"user\"}}}}' | socat - UNIX-CONNECT:{0}\n"
        "    echo '{{\"cmd\":\"connect\",\"args\":{{\"country\":\"DE\"}}}}' | socat - UNIX-CONNECT:{0}\n"
        "    {{ echo '{{\"cmd\":\"subscribe\"}}'; sleep infinity; }} | socat - UNIX-CONNECT:{0}   # state events\n"
        "  run commands in the client namespace:\n"
        "    ip netns exec {1} ping {2}\n"
        "  the service's log: {3}",
        sock, bed_->world().client().name(), orv::testbed::kUpstreamIP, bed_->log().string()));
    // Ctrl-C is how a kept testbed ends: not an interruption.
    try {
      for (;;) pause(1s);
    } catch (const Interrupted&) {
    }
  }

  void tearDown() {
    step_at_ = Clock::now();
    say("\n== teardown");
    if (events_.joinable()) {
      events_.request_stop();
      events_.join();
    }
    sub_.reset();
    if (bed_) {
      if (bed_->running()) {
        auto status = bed_->stop(SIGTERM);
        at(status ? "orvanesvc stopped on SIGTERM" : "orvanesvc killed");
      }
      const std::string prefix = fmt::format("orv-{}-", ::getpid());
      bed_.reset();
      auto list = orv::testbed::netns::runHere({"ip", "netns", "list"});
      left_ = 0;
      for (size_t at = list.out.find(prefix); at != std::string::npos; at = list.out.find(prefix, at + 1)) ++left_;
      at(left_ == 0 ? "namespaces, interfaces, tables and processes removed"
                    : fmt::format("{} namespaces left behind", left_));
    }
  }

  void summary(double total) {
    say("\n== summary");
    if (connect_seconds_ > 0) say(fmt::format("  connect to NL           {:.2f} s", connect_seconds_));
    if (!ping_text_.empty()) say(fmt::format("  ping through tunnel     {}", ping_text_));
    if (rate_ > 0) say(fmt::format("  download                {:.1f} MiB/s", rate_));
    if (recovery_seconds_ > 0) say(fmt::format("  node loss to connected  {:.1f} s", recovery_seconds_));
    say(fmt::format("  leaks outside tunnel    {} of {} probes", leaks_.load(), probes_.load() + 1));
    say(fmt::format("  left behind             {}", left_ == 0 ? "nothing" : std::to_string(left_) + " namespaces"));
    say(fmt::format("  total                   {:.1f} s, {}", total,
                    failed_        ? "FAILED"
                    : interrupted_ ? "interrupted"
                                   : "ok"));
  }

  struct Seen {
    std::string phase, node;
    Clock::time_point at;
  };

  const std::atomic<bool>& stop_;
  bool keep_;
  bool failed_ = false;
  bool interrupted_ = false;
  std::mutex out_mu_, ev_mu_;
  Clock::time_point step_at_ = Clock::now();
  std::unique_ptr<ServiceBed> bed_;
  std::optional<Subscription> sub_;
  std::jthread events_;
  std::vector<Seen> phases_;
  std::string node_;
  double connect_seconds_ = 0, rate_ = 0, recovery_seconds_ = 0;
  std::string ping_text_;
  std::atomic<int> probes_ = 0, leaks_ = 0, open_ = 0, held_ = 0;
  int left_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "";
  if (arg == "--sweep") {
    const int n = orv::testbed::netns::sweepStale();
    if (n > 0) std::printf("orvdemo: removed %d namespaces a killed run left\n", n);
    return 0;
  }
  if (!arg.empty() && arg != "--keep") {
    std::fprintf(stderr, "usage: orvdemo [--keep | --sweep]\n");
    return 2;
  }
  if (!orv::testbed::netns::isRoot()) {
    std::fprintf(stderr, "orvdemo: run as root (it makes network namespaces)\n");
    return 2;
  }
  // Taken by the signal thread only; the demo unwinds and tears down.
  sigset_t sigs;
  sigemptyset(&sigs);
  // A background job of a script starts with SIGINT ignored, which would discard it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::atomic<bool> stop = false;
  std::thread signals([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    stop = true;
  });
  signals.detach();
  Demo demo(stop, arg == "--keep");
  return demo.run();
}
