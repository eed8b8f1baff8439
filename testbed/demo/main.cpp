// orvdemo: the tunnel service as a person meets it. Stands up the testbed in
// network namespaces, starts orvanesvc there as systemd would, and talks to it
// through its socket only: a connect with its state events, traffic through
// the tunnel, the kill switch blocking while the node dies and the session
// moves on, the block holding when the tunnel goes without a person asking,
// the person's disconnect; then the desktop program on that service, driven
// as a person would with a picture of each step; and a teardown that leaves
// nothing behind.
//
//   orvdemo [--keep] [--window] [--pictures DIR]
//              run the demo (--keep: stay up until Ctrl-C afterwards;
//              --window: the desktop program on the person's own display,
//              driven by the person; pictures go to DIR, build/demo)
//   orvdemo --sweep    remove what a killed run left behind
#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "demo/desktop.h"
#include "netns/netns.h"
#include "svcbed/svcbed.h"

namespace {

using namespace std::chrono_literals;
using orv::testbed::NodeSpec;
using orv::testbed::ServiceBed;
using orv::testbed::Subscription;
using orv::testbed::demo::Desktop;
using Clock = std::chrono::steady_clock;

constexpr char kRouterIP[] = "10.201.1.2";  // the client link's far end: outside the tunnel
constexpr uint16_t kDownloadPort = 8080;
// 64 shifted left by 20 is 67,108,864 bytes, 64 MiB. Dividing by 1 << 20 or shifting right by 20
// gives the MiB figures printed later, so the size should stay a whole number of MiB.
constexpr size_t kDownloadBytes = 64u << 20;

// Thrown inside the demo when Ctrl-C or SIGTERM arrives; unwinding tears the testbed down.
struct Interrupted {};

// The steady clock keeps a change of the machine's wall clock from bending the measured times.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One state event as a person reads it.
std::string describe(const orv::base::json::Value& d) {
  // A key that is absent or not a string, such as a null country, gives an empty text, and the
  // lines below then leave that part out instead of throwing.
  auto text = [&](const char* key) { return d.contains(key) && d[key].is_string() ? d[key].get<std::string>() : ""; };
  std::string out = text("phase");
  // The phase is padded to 11 columns only when something follows it, so details line up below
  // each other: "connected" gets two spaces, "recovering" one. A bare phase carries no trailing
  // blanks.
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

// The pictures the window part writes, without ".png"; a run replaces these and no other file of the folder.
constexpr const char* kPictures[] = {
    "01-agreement",    "02-welcome", "03-onboarding", "04-home",       "05-home-connected",
    "06-servers",      "07-switch",  "08-switched",   "09-protection", "10-kill-switch",
    "11-disconnected", "12-failure", "failed"};

struct Options {
  bool keep = false;
  bool window = false;  // the person's own display
  std::filesystem::path pictures = "build/demo";
};

// Runs the parts in a fixed order, each starting from the state the one before left in the
// service. A failure travels as an exception from fail(), and Ctrl-C as Interrupted from check().
// Two helper threads exist: one reads state events for the whole run, the other probes during the
// node loss. out_mu_ keeps their printed lines whole, and ev_mu_ guards the list of phases.
class Demo {
 public:
  // The flag is held by reference, so it must outlive the demo; main keeps both on its stack, the
  // flag declared first.
  Demo(const std::atomic<bool>& stop, Options options) : stop_(stop), options_(std::move(options)) {}

  // Teardown and summary come after the try block, so they run on success, failure and
  // interruption alike. Interrupted is not a std::exception and needs its own catch. The exit code
  // is 1 for a failure, 130 for an interruption (the shell's 128 plus SIGINT's 2) and 0 otherwise;
  // a failure wins. The window part can set failed_ without throwing, so --keep still holds the
  // testbed after that.
  int run() {
    const auto begun = Clock::now();
    try {
      setUp();
      connectAndUse();
      nodeLoss();
      hold();
      disconnect();
      desktop();
      if (options_.keep) keepUp();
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
  // Called from the event thread as well as the main one. The lock keeps two lines from mixing,
  // and the flush shows each at once even when the output is a pipe.
  void say(const std::string& text) {
    std::lock_guard lock(out_mu_);
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  // The stop flag is looked at first, so an interrupted run prints no heading for a step it will
  // not take.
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
  // Sleeps in slices of 50 ms and checks the flag before each, so a long wait ends soon after
  // Ctrl-C. It leaves by throwing, which is why the helper threads do not use it: an exception
  // that escapes a thread's function ends the process.
  void pause(std::chrono::milliseconds d) {
    for (auto until = Clock::now() + d; Clock::now() < until; std::this_thread::sleep_for(50ms)) check();
  }

  // Fails only when no answer comes at all. An answer that reports an error is returned as it
  // stands, and it is for the caller to read it.
  std::string ask(const std::string& json) {
    auto answer = bed_->request(json);
    if (!answer) fail("no answer from the service to " + json);
    return *answer;
  }

  // The drop rules and the upstream server are in place before the service starts, so the service
  // meets a finished network. The event subscription opens before the first connect, so no change
  // of that session is missed.
  void setUp() {
    step("setting up the testbed");
    auto bed = ServiceBed::create({{"de1", "DE", 21}, {"nl1", "NL", 22, true}, {"nl2", "NL", 23, true}}, ORV_SVC);
    if (!bed) fail(bed.error().text());
    bed_ = std::move(*bed);
    auto& w = bed_->world();
    // The Dutch nodes are reachable only through their bridges.
    for (const char* id : {"nl1", "nl2"}) {
      // The two flags choose what is dropped at the node: UDP first, then TLS. Here only UDP goes,
      // which leaves the bridge's TLS port as the way in; failurePopup sets both.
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
    // The first event repeats the state at the time of subscribing. It is read off here so that
    // phases_ begins with the first real change. The thread starts only once sub_ is filled,
    // because it reads from it without a check.
    auto sub = Subscription::open(bed_->socket());
    if (!sub) fail("subscribe failed");
    sub_ = std::move(*sub);
    (void)sub_->next(5s);  // the current state
    events_ = std::jthread([this](std::stop_token st) { watchEvents(st); });
  }

  void watchEvents(const std::stop_token& st) {
    // The read gives up after 200 ms so that a stop request is noticed even when no event comes. A
    // line that does not parse or has no "data" is passed over.
    while (!st.stop_requested()) {
      auto line = sub_->next(200ms);
      if (!line) continue;
      auto v = orv::base::json::parse(*line);
      if (!v || !v->contains("data")) continue;
      const auto& d = (*v)["data"];
      at(describe(d));
      // The lock is taken after the line is printed, so ev_mu_ and out_mu_ are not held together
      // here.
      std::lock_guard lock(ev_mu_);
      phases_.push_back({d.value("phase", ""), d.value("node_id", ""), Clock::now()});
    }
  }
  // Waits for the phase after event number `from`; its node.
  std::string awaitPhase(const std::string& phase, size_t from, std::chrono::seconds limit) {
    // Looks again from `from` on each pass, so an event that arrived before this call still
    // counts. Callers must therefore take eventCount() before the action whose result they await.
    // A "failed" found ahead of the wanted phase ends the wait at once, except when "failed" is
    // what is awaited. The lock is released before each pause, which lets the event thread append.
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
    // The flag is the command's own result, while the text is cut from its output and stays empty
    // when the summary line is not found.
    auto r = orv::testbed::netns::runPing(bed_->world().client(), address, count);
    std::string text;
    if (size_t at = r.out.find(" packets transmitted"); at != std::string::npos) {
      // The line starts after the last newline before the match; with no newline, npos + 1 wraps
      // to 0 and the text starts at the beginning. It ends before ", time", which drops the total
      // duration.
      const size_t begin = r.out.rfind('\n', at) + 1;
      text = r.out.substr(begin, r.out.find(", time", at) - begin);
    }
    // "rtt min/avg/max/mdev = 1.720/1.867/2.139/0.143 ms"
    if (size_t eq = r.out.find("rtt min/avg/max/mdev = "); eq != std::string::npos) {
      // The label is 23 characters long, so the search starts at the minimum. The first slash ends
      // that value, and the text up to the next slash is the average: 1.867 in the line above.
      const size_t avg = r.out.find('/', eq + 23) + 1;
      text += ", rtt avg " + r.out.substr(avg, r.out.find('/', avg) - avg) + " ms";
    }
    return {r.ok(), text};
  }
  // Sends a single packet and waits a second for its reply. A blocked probe therefore costs about
  // a second, which sets the pace of the loops that use it.
  bool outsidePasses() {
    auto r = bed_->world().client().run({"ping", "-4", "-c", "1", "-W", "1", kRouterIP});
    return r.ok();
  }

  void connectAndUse() {
    step("connect to NL (through the socket: {\"cmd\":\"connect\",\"args\":{\"country\":\"NL\"}})");
    // Counted before the request is sent, since the service may report "connected" before its
    // answer has been handled here.
    const size_t from = eventCount();
    const std::string answer = ask(R"({"cmd":"connect","args":{"country":"NL"}})");
    // The node's name is kept because nodeLoss kills exactly the node the session is on.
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
    // Bytes to MiB, then per second: 64 MiB in 2 s is 32 MiB/s. The line below turns that into
    // megabits with 8 bits a byte and 1.048576 million bytes a MiB, so 32 becomes 268 Mbit/s.
    rate_ = static_cast<double>(kDownloadBytes) / (1 << 20) / got->seconds;
    at(fmt::format(
        "download of {} MiB from {}:{}: {:.2f} s, {:.1f} MiB/s ({:.0f} Mbit/s); the server saw it come from {}",
        kDownloadBytes >> 20, orv::testbed::kUpstreamIP, kDownloadPort, got->seconds, rate_, rate_ * 8 * 1.048576,
        got->seen_from));
    // The baseline for the later probes: the kill switch is off, so passing is expected here and
    // is not counted as a leak.
    at(std::string("ping ") + kRouterIP +
       " on the link, outside the tunnel (kill switch off): " + (outsidePasses() ? "passes" : "blocked"));
    at("traffic counters " + ask(R"({"cmd":"traffic"})"));
  }

  void nodeLoss() {
    step("kill switch on");
    at(ask(R"({"cmd":"killSwitch","args":{"on":true}})"));
    // One probe while the tunnel is still up, before the node dies. It can raise leaks_ but is not
    // added to probes_; the summary adds one for it.
    const bool passes = outsidePasses();
    at(std::string("ping ") + kRouterIP + " outside the tunnel: " + (passes ? "PASSES" : "blocked"));
    if (passes) ++leaks_;

    step(fmt::format("node {} dies (its WireGuard and its bridge stop)", node_));
    // Both waits below search from this point. It is taken before the node dies, so the
    // "connected" they find cannot be the one from the first connect.
    const size_t from = eventCount();
    orv::testbed::killNode(bed_->world().node(node_));
    const auto killed = Clock::now();
    // Unmarked traffic outside the tunnel, probed until the session is back.
    std::atomic<bool> back = false;
    // Probing needs a thread of its own because this one is busy in awaitPhase. The counters are
    // atomic, as both threads touch them.
    std::jthread prober([&] {
      while (!back && !stop_) {
        ++probes_;
        if (outsidePasses()) ++leaks_;
        auto status = bed_->request(R"({"cmd":"killSwitchStatus"})", 5s);
        // The answers are searched as plain text, so the match depends on the service writing
        // compact JSON, with no space after the colon.
        if (status && status->find(R"("blocking":true)") == std::string::npos) ++open_;
        if (status && status->find(R"("holding":true)") != std::string::npos) ++held_;
        std::this_thread::sleep_for(200ms);
      }
    });
    awaitPhase("recovering", from, 120s);
    const std::string next = awaitPhase("connected", from, 180s);
    // The flag must be set before the join, since it is what ends the prober's loop.
    back = true;
    prober.join();
    recovery_seconds_ = secondsSince(killed);
    at(fmt::format("the session moved from {} to {} in {:.1f} s", node_, next, recovery_seconds_));
    at(fmt::format("meanwhile {} pings outside the tunnel, {} passed", probes_.load(), leaks_.load()));
    // Read after the join, when the counters no longer move, so the numbers in the line below
    // belong together.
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
    // The session lives on the new node from here, and the ping that follows proves that traffic
    // really flows there, not just that the service says so.
    node_ = next;
    auto [ok, text] = ping(orv::testbed::kUpstreamIP, 3);
    at(fmt::format("ping {} through the tunnel on {}: {}", orv::testbed::kUpstreamIP, node_, text));
    if (!ok) fail("no traffic after the recovery");
    at("killSwitchStatus " + ask(R"({"cmd":"killSwitchStatus"})"));
  }

  // The tunnel goes without a person asking: the block holds with no tunnel
  // until the person decides.
  void hold() {
    // Deleting the interface behind the service's back stands for any loss of the tunnel that
    // nobody asked for. The step leaves the session failed with the block in place, and
    // disconnect() starts from that state.
    step("the tunnel interface vanishes under the service (ip link del orvane0)");
    const size_t from = eventCount();
    if (!bed_->world().client().run({"ip", "link", "del", "orvane0"}).ok()) fail("could not remove orvane0");
    awaitPhase("failed", from, 30s);
    std::string status;
    // The hold is polled because it may show in the status only after the "failed" event. If ten
    // seconds pass, the last status is printed and the step goes on.
    for (auto until = Clock::now() + 10s; Clock::now() < until; pause(100ms)) {
      status = ask(R"({"cmd":"killSwitchStatus"})");
      if (status.find(R"("holding":true)") != std::string::npos) break;
    }
    at("killSwitchStatus " + status);
    // This probe counts towards the leak figures like those made during the node loss. The one to
    // the upstream address below is only reported.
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
    // The block is polled for up to ten seconds, so the ping that follows looks at the network
    // after the release and not during it.
    for (auto until = Clock::now() + 10s; Clock::now() < until; pause(100ms)) {
      status = ask(R"({"cmd":"killSwitchStatus"})");
      if (status.find(R"("blocking":false)") != std::string::npos) break;
    }
    at("killSwitchStatus " + status);
    at(std::string("ping ") + kRouterIP + " outside the tunnel: " + (outsidePasses() ? "passes" : "blocked"));
  }

  // The desktop program against this service: on a display of the demo's own,
  // driven step by step with a picture of each; with --window on the person's.
  void desktop() {
    step("the desktop program: orvane_vpn against this service");
    at("accounts off: the program's account services are fixed when it is built, so it runs signed out");
    if (options_.window) {
      personsWindow();
      return;
    }
    // A missing tool skips the window part and does not fail the run, so the demo is still useful
    // on a machine without a graphical toolset.
    if (const std::string missing = Desktop::missingTools(); !missing.empty()) {
      at("skipped: this machine lacks " + missing);
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(options_.pictures, ec);
    pictures_ = std::filesystem::absolute(options_.pictures, ec);
    // Old pictures go first, so that a run that stops early cannot leave an earlier run's picture
    // looking like its own. Removing a file that is not there is no error.
    for (const char* name : kPictures) std::filesystem::remove(pictures_ / (std::string(name) + ".png"), ec);
    // Each step starts where the one before left the window, so the first failure ends the part.
    const std::vector<std::pair<std::string, void (Demo::*)()>> steps = {
        {"start on a display of its own (Xvfb, openbox)", &Demo::startWindow},
        {"first launch: the agreement", &Demo::agreement},
        {"welcome and onboarding", &Demo::onboarding},
        {"home", &Demo::home},
        {"the dial connects, with real traffic", &Demo::dialConnects},
        {"the servers list", &Demo::serversList},
        {"a switch of country", &Demo::switchCountry},
        {"the protection screen", &Demo::protection},
        {"the kill switch in settings", &Demo::killSwitchInSettings},
        {"a disconnect", &Demo::windowDisconnect},
        {"no node answers on either path", &Demo::failurePopup},
    };
    for (const auto& [name, member] : steps) {
      const auto body = member;
      // A failed step does not throw out of this loop: it marks the run as failed and ends the
      // window part, so the testbed can still be kept up for a look.
      if (!windowStep(name, [this, body] { (this->*body)(); })) {
        failed_ = true;
        break;
      }
    }
  }

  // An empty person_display asks for a display of the demo's own. The result moves into desktop_,
  // which the later window steps use without a check, so this one has to come first.
  void startWindow() {
    auto d = Desktop::start(
        bed_->world().client(),
        {.program = ORV_DESKTOP, .socket = bed_->socket().string(), .person_display = {}, .person_uid = std::nullopt});
    if (!d) fail(d.error().text());
    desktop_ = std::move(*d);
    at("orvane_vpn running in the client namespace with ORVANE_SOCKET=" + bed_->socket().string());
  }

  void agreement() {
    // The long limit covers the program's whole start, from launch to its first drawn page.
    still("Accept and continue", 60s);
    settle();
    picture("01-agreement", "the first launch: the agreement, before anything else");
    clickThen(
        "Accept and continue", [this] { return shows("Continue"); }, "the welcome page");
  }

  void onboarding() {
    still("Continue", 20s);
    settle();
    picture("02-welcome", "the welcome page");
    // Continue turns the pages until the last one offers the slide; each turn changes what the window shows.
    const std::string slide_name = "Slide to get started";
    // At most four clicks on Continue are made; without the slide after the fourth, the step fails
    // and prints what the window shows.
    for (int turn = 0; !shows(slide_name); ++turn) {
      if (turn == 4) fail("the onboarding never came to its slide: " + view());
      // The pages share the button's name, so its presence cannot tell whether the page turned.
      // The view from before the click is compared with the one after it.
      const std::string before = view();
      clickThen(
          "Continue", [&] { return shows(slide_name) || view() != before; }, "the next onboarding page");
      settle();
    }
    picture("03-onboarding", "the last onboarding page with its slide to start");
    for (int attempt = 0;; ++attempt) {
      const auto slide = still(slide_name, 10s);
      const int mid = slide.y + slide.height / 2;
      // The drag starts half a height in from the left edge, where a handle as wide as the slide
      // is high has its middle, and ends 8 pixels short of the right edge. A slide at x 100, 300
      // wide and 60 high is dragged from 130 to 392.
      if (auto s = desktop_->drag(slide.x + slide.height / 2, mid, slide.x + slide.width - 8, mid); !s) {
        fail(s.error().text());
      }
      if (until([this] { return shows("Tap dial"); }, 20s)) break;
      // A second drag is made only while the slide still shows. If it has gone, the first was
      // taken, and another would land on whatever stands there now.
      if (attempt == 1 || !shows(slide_name)) fail("home never followed the slide to start");
      at("the slide was not taken: once more");
    }
  }

  void home() {
    need("You're not protected", 10s);
    settle();
    picture("04-home", "home, not protected, with the servers pane beside it");
  }

  void dialConnects() {
    clickThen(
        "Tap dial", [this] { return phase() != "idle"; }, "a connect");
    need("You're protected", 40s);
    // Downloads one after another until home reads a speed: a fast machine ends one before the next reading.
    const auto download = [this] {
      // The transfer runs on another thread so that the window can be read meanwhile. A new one
      // starts only after the last has been collected, since they all use the same port. A future
      // from std::async waits in its destructor, so a step that fails here still ends after its
      // transfer does.
      return std::async(std::launch::async, [this] {
        return orv::testbed::download(bed_->world().router(), bed_->world().client(), kDownloadPort, kDownloadBytes);
      });
    };
    auto got = download();
    int downloads = 1;
    double seconds = 0;
    bool seen = false;
    for (auto until = Clock::now() + 40s; !seen && Clock::now() < until; pause(100ms)) {
      // A reading like "Download: 41.2 Mbps".
      for (const auto& s : desktop_->shown()) {
        // A digit from 1 to 9 is required, so "Download: 0.0 Mbps" does not count as a speed while
        // "Download: 41.2 Mbps" does.
        if (!seen && s.name.starts_with("Download: ") && s.name.find_first_of("123456789") != std::string::npos) {
          seen = true;
          at("home reads " + s.name);
        }
      }
      if (!seen && got.wait_for(0s) == std::future_status::ready) {
        auto result = got.get();
        if (!result) fail(result.error().text());
        seconds += result->seconds;
        got = download();
        ++downloads;
      }
    }
    // Taken before the running transfer is waited for, so the picture shows the speeds while data
    // may still be flowing.
    if (seen) picture("05-home-connected", "home connected, its speeds reading the download through the tunnel");
    auto result = got.get();
    if (!result) fail(result.error().text());
    if (!seen) fail("home never showed a download speed");
    seconds += result->seconds;
    // Each finished transfer adds its own seconds, and the gaps between them are left out. Three
    // transfers give 192 MiB.
    at(fmt::format("{} MiB came through the tunnel in {:.2f} s", downloads * (kDownloadBytes >> 20), seconds));
  }

  void serversList() {
    // The tab itself, though a wide window shows the list beside home too.
    clickThen(
        "Servers", [this] { return tabSelected("Servers"); }, "the Servers tab");
    // Only bridged nodes are pinged (at their TLS ports), so one country may show none.
    for (auto until = Clock::now() + 30s;; pause(300ms)) {
      int listed = 0, pinged = 0;
      std::string seen;
      for (const auto& s : desktop_->shown()) {
        if (s.name != "Germany" && s.name != "Netherlands") continue;
        ++listed;
        if (s.description.ends_with(" ms")) ++pinged;
        seen += fmt::format("{}{} ({})", seen.empty() ? "" : ", ", s.name, s.description);
      }
      // Both rows must be there, but one ping is enough. The text is built anew on each pass, so a
      // failure reports the last reading.
      if (listed >= 2 && pinged >= 1) {
        at("the list shows " + seen);
        break;
      }
      if (Clock::now() >= until) fail("the servers list never showed both countries and a ping: " + seen);
    }
    picture("06-servers", "the servers list: the testbed's countries, with the bridged ones' ping");
  }

  void switchCountry() {
    // The country is asked of the service because the dial chose it, not the demo. The target is
    // the other one, so the step is a real switch whichever came first.
    const std::string from = bed_->serviceState().value("country", "");
    const std::string to = from == "DE" ? "NL" : "DE";
    clickThen(
        to == "DE" ? "Germany" : "Netherlands", [this] { return shows("Switch Server?"); }, "the question");
    settle();
    picture("07-switch", "a pick while connected asks before switching");
    clickThen(
        "Switch", [this] { return !shows("Switch Server?"); }, "the question's end");
    // Phase and country are checked together. The old session may still read "connected" just
    // after the question closes, so the phase alone could end the wait too early.
    for (auto until = Clock::now() + 60s;; pause(200ms)) {
      const auto state = bed_->serviceState();
      if (state.value("phase", "") == "connected" && state.value("country", "") == to) break;
      if (Clock::now() >= until) fail("the service never connected in " + to + ": " + state.dump());
    }
    if (!tabSelected("Home"))
      clickThen(
          "Home", [this] { return tabSelected("Home"); }, "home");
    need("You're protected", 10s);
    settle();
    picture("08-switched", fmt::format("switched from {} to {}", from, to));
  }

  void protection() {
    // The pill is found by a function because more than one element can be named "Connected", and
    // a search by name would take the first.
    clickThen([this] { return protectedPill(); }, [this] { return shows("Kill Switch"); }, "the protection screen");
    settle();
    picture("09-protection", "the protection screen, reached from home's status pill");
    clickThen(
        "Back", [this] { return shows("Tap dial"); }, "home");
  }

  void killSwitchInSettings() {
    // The tab is checked along with the row, because the protection screen shows a "Kill Switch"
    // too.
    clickThen(
        "Settings", [this] { return tabSelected("Settings") && shows("Kill Switch"); }, "settings");
    const auto row = still("Kill Switch", 10s);
    // The switch sits at the row's far end.
    if (auto s = desktop_->clickAt(row.x + row.width - 30, row.centreY()); !s) fail(s.error().text());
    // The service is asked, not the window, so the step proves that the setting reached it.
    if (!waitStatus(R"("blocking":true)", 15s)) fail("the service's kill switch never blocked");
    at(std::string("ping ") + kRouterIP + " outside the tunnel: " + (outsidePasses() ? "PASSES" : "blocked"));
    settle();
    picture("10-kill-switch", "settings with the kill switch on; the service blocks everything outside the tunnel");
    // The same place is clicked again to turn the switch off, so the steps that follow run without
    // the block.
    if (auto s = desktop_->clickAt(row.x + row.width - 30, row.centreY()); !s) fail(s.error().text());
    if (!waitStatus(R"("blocking":false)", 15s)) fail("the kill switch never let go");
  }

  void windowDisconnect() {
    clickThen(
        "Home", [this] { return tabSelected("Home") && shows("Tap dial"); }, "home");
    clickThen(
        "Tap dial", [this] { return phase() != "connected"; }, "a disconnect");
    need("You're not protected", 20s);
    // The window and the service are both waited for. The next step takes any phase other than
    // idle as proof of its click, so the service must really be idle first.
    if (!waitPhase("idle", 20s)) fail("the service never went idle");
    settle();
    picture("11-disconnected", "home after the person's disconnect");
  }

  void failurePopup() {
    auto& w = bed_->world();
    // Only this step's drops go afterwards: a node's tables from before (the bridged
    // nodes' UDP drop, the NAT to the upstream server) stay, so a kept testbed works.
    struct Undo {
      orv::testbed::World& w;
      std::vector<size_t> kept;
      // A destructor, so the rules also go when the step fails or is interrupted. Only nodes whose
      // count was recorded are cut back, which covers a stop halfway through the loop below.
      ~Undo() {
        for (size_t i = 0; i < kept.size() && i < w.nodes().size(); ++i) w.nodes()[i]->drops.resize(kept[i]);
        w.setGrant();
      }
    } undo{w, {}};
    for (auto& node : w.nodes()) {
      // The count is recorded before the new drops are added; the other way round, they would be
      // kept as if they had been there before.
      undo.kept.push_back(node->drops.size());
      if (auto s = w.dropAt(*node, true, true); !s) fail(s.error().text());
    }
    // The deadline is an absolute time in Unix seconds, five ahead of now, so it is set right
    // before the click that uses it.
    w.setGrant(fmt::format(R"("ready_deadline":{})", std::time(nullptr) + 5));
    clickThen(
        "Tap dial", [this] { return phase() != "idle" || shows("Couldn't connect"); }, "a connect");
    need("Couldn't connect", 60s);
    for (const auto& s : desktop_->shown()) {
      for (const std::string* text : {&s.name, &s.description}) {
        if (text->find("Support code: ") != std::string::npos) at("the popup says \"" + *text + "\"");
      }
    }
    settle();
    picture("12-failure", "the failure popup with its support code, every node's UDP and TLS dropped");
    clickThen(
        "Close", [this] { return !shows("Couldn't connect"); }, "the popup's end");
  }

  // The program on the person's display; the person drives it.
  void personsWindow() {
    std::vector<std::string> display;
    for (const char* key : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "LANGUAGE", "LANG"}) {
      const char* v = std::getenv(key);
      // A variable set to nothing is treated like one that is not set.
      if (!v || !*v) continue;
      std::string value = v;
      // The program's runtime folder is its own: a relative Wayland name becomes the person's socket path.
      if (std::string_view(key) == "WAYLAND_DISPLAY" && value.front() != '/' && std::getenv("XDG_RUNTIME_DIR")) {
        // With a runtime folder of /run/user/1000, "wayland-0" becomes "/run/user/1000/wayland-0".
        // An absolute name stays as it is.
        value = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + value;
      }
      display.push_back(std::string(key) + "=" + value);
    }
    // sudo may have dropped XAUTHORITY. The cookie file in the caller's home is then used, but
    // only if it exists.
    if (!std::getenv("XAUTHORITY") && std::getenv("SUDO_USER")) {
      if (const passwd* pw = ::getpwnam(std::getenv("SUDO_USER"))) {
        const std::string cookie = std::string(pw->pw_dir) + "/.Xauthority";
        if (std::filesystem::exists(cookie)) display.push_back("XAUTHORITY=" + cookie);
      }
    }
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
      fail(
          "--window needs the person's display: sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,"
          "XDG_RUNTIME_DIR scripts/demo --window");
    }
    // The program runs as the person who called sudo, never as root on their display: a link it opens
    // starts their browser as them.
    std::optional<uid_t> person;
    // Text that is no number and the value 0 are both refused by the test for more than zero, so
    // root is not taken for the person.
    if (const char* uid = std::getenv("SUDO_UID"); uid && std::atoi(uid) > 0) {
      person = static_cast<uid_t>(std::atoi(uid));
      const std::string runtime = fmt::format("/run/user/{}", *person);
      if (!std::getenv("XDG_RUNTIME_DIR") && std::filesystem::is_directory(runtime)) {
        display.push_back("XDG_RUNTIME_DIR=" + runtime);
      }
      // The service's socket lies in root's folders: the person may pass through them (not list them).
      for (auto dir = bed_->socket().parent_path(); dir.has_parent_path() && dir != dir.root_path();
           dir = dir.parent_path()) {
        // The walk goes up from the socket's folder and stops at the temporary folder or the root,
        // neither of which is changed. For a socket in /tmp/a/b, the folders b and a are opened.
        if (dir == std::filesystem::temp_directory_path()) break;
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::others_exec, std::filesystem::perm_options::add, ec);
      }
    }
    auto d = Desktop::start(
        bed_->world().client(),
        {.program = ORV_DESKTOP, .socket = bed_->socket().string(), .person_display = display, .person_uid = person});
    if (!d) fail(d.error().text());
    desktop_ = std::move(*d);
    // With --keep this returns at once and keepUp does the waiting; otherwise the loop below waits
    // for the window to close.
    if (options_.keep) {
      at("the window is on your display; it stays with the testbed until Ctrl-C");
      return;
    }
    at("the window is on your display: drive it; closing it (or Ctrl-C) ends the demo");
    while (desktop_->running()) pause(200ms);
    at("the window was closed");
  }

  // One step of the window part, with its time; a failing step names itself
  // and leaves a picture of the screen as it was.
  bool windowStep(const std::string& name, const std::function<void()>& body) {
    check();
    step_at_ = Clock::now();
    say("\n== window: " + name);
    bool ok = true;
    try {
      body();
    } catch (const Interrupted&) {
      // An interruption is no failure of the step: it passes on to run() without a picture or an
      // entry in the summary.
      throw;
    } catch (const std::exception& e) {
      say(fmt::format("  step \"{}\" failed: {}", name, e.what()));
      if (desktop_) {
        const auto png = pictures_ / "failed.png";
        if (auto shot = desktop_->screenshot(png); shot) {
          say("  the window as it was: " + png.string());
        } else {
          say("  no picture: " + shot.error().text());
        }
        // The output is printed only when the program has ended, and just its last 3000
        // characters: 5000 are printed from position 2000.
        if (!desktop_->running()) {
          const std::string out = desktop_->output();
          say("  orvane_vpn ended; its last lines:\n" + out.substr(out.size() > 3000 ? out.size() - 3000 : 0));
        }
      }
      ok = false;
    }
    window_steps_.push_back({name, secondsSince(step_at_), ok});
    return ok;
  }
  // Waits for the element to be there, not to stand still. That is enough for reading it; a click
  // needs still().
  orv::testbed::demo::Shown need(const std::string& name, std::chrono::milliseconds limit, bool prefix = false) {
    auto s = desktop_->find(name, limit, prefix);
    if (!s) fail("\"" + name + "\" never showed");
    return *s;
  }
  // The condition is tried before the clock, so it is looked at once even with no time left. The
  // wait also ends early when the program has gone, as nothing can change then.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (const auto end = Clock::now() + limit;; pause(150ms)) {
      if (done()) return true;
      if (Clock::now() >= end || !desktop_->running()) return false;
    }
  }
  bool shows(const std::string& name) {
    const auto all = desktop_->shown();
    return std::any_of(all.begin(), all.end(), [&](const auto& s) { return s.name == name; });
  }
  bool tabSelected(const std::string& name) {
    const auto all = desktop_->shown();
    return std::any_of(all.begin(), all.end(),
                       [&](const auto& s) { return s.name == name && s.role == "page tab" && s.selected; });
  }
  // What the window shows, names and places, to tell one page from the next.
  std::string view() {
    std::string out;
    for (const auto& s : desktop_->shown()) {
      out += fmt::format("{} ({} {},{} {}x{}); ", s.name, s.role, s.x, s.y, s.width, s.height);
    }
    return out;
  }
  // Asks the service afresh, independent of the window and of the recorded events, so it tells
  // what a click really did.
  std::string phase() { return bed_->serviceState().value("phase", ""); }
  // The element named `name` once it stands still: one on a page that still slides would take the click
  // where it no longer is.
  orv::testbed::demo::Shown still(const std::string& name, std::chrono::milliseconds limit) {
    std::optional<orv::testbed::demo::Shown> last;
    for (const auto end = Clock::now() + limit;; pause(150ms)) {
      std::optional<orv::testbed::demo::Shown> now;
      for (const auto& s : desktop_->shown()) {
        if (s.name == name) {
          now = s;
          break;
        }
      }
      // Two readings in a row must agree in place and size. A reading without the element empties
      // `last`, so one that vanishes and comes back has to be seen twice again.
      if (now && last && now->x == last->x && now->y == last->y && now->width == last->width &&
          now->height == last->height) {
        return *now;
      }
      last = now;
      if (!desktop_->running()) fail("orvane_vpn ended");
      if (Clock::now() >= end) fail(now ? "\"" + name + "\" never stood still" : "\"" + name + "\" never showed");
    }
  }
  // A click on what `where` finds, then `followed` within `limit`: a click the window did not take is given
  // once more; one it took but answers late is not repeated.
  void clickThen(
      const std::function<orv::testbed::demo::Shown()>& where, const std::function<bool()>& followed,
      const std::string& what, std::chrono::milliseconds limit = 15s,
      const std::function<bool()>& untaken = [] { return true; }) {
    for (int attempt = 0;; ++attempt) {
      // The place is looked up again for each attempt, so the second click goes where the element
      // is now. The limit counts per attempt, and there are at most two.
      const auto s = where();
      if (auto st = desktop_->clickAt(s.centreX(), s.centreY()); !st) fail(st.error().text());
      if (until(followed, limit)) return;
      // Gone from the window: the click was taken, and what follows is late.
      if (attempt == 1 || !untaken()) fail(fmt::format("{} never followed the click on \"{}\"", what, s.name));
      at(fmt::format("the click on \"{}\" was not taken: once more", s.name));
    }
  }
  void clickThen(const std::string& name, const std::function<bool()>& followed, const std::string& what,
                 std::chrono::milliseconds limit = 15s) {
    // The element still showing under its name is taken as the sign that the click was lost. For a
    // button that toggles, such as the dial, the caller's condition has to be one that the first
    // click fulfils soon.
    clickThen([&] { return still(name, 15s); }, followed, what, limit, [&] { return shows(name); });
  }
  // Lets an animation under way settle before a picture: the window shows the same twice running.
  void settle() {
    // The first half second gives an animation time to begin; without it, two equal readings could
    // come from before it started.
    pause(500ms);
    std::string last;
    (void)until(
        [&] {
          std::string now = view();
          // std::exchange stores the new reading and hands back the one before for the comparison.
          // If the window never settles within five seconds, the picture is taken all the same.
          return std::exchange(last, now) == now;
        },
        5s);
  }
  void picture(const std::string& file, const std::string& what) {
    const auto png = pictures_ / (file + ".png");
    if (auto s = desktop_->screenshot(png); !s) fail(s.error().text());
    pictures_taken_.push_back({png.string(), what});
    at(fmt::format("picture {}: {}", png.string(), what));
  }
  // Home's status pill while protected: the top-most "Connected" (the sidebar's footer says it too).
  orv::testbed::demo::Shown protectedPill() {
    std::optional<orv::testbed::demo::Shown> pill;
    for (const auto& s : desktop_->shown()) {
      // The smallest y is the top-most, as screen coordinates grow downwards.
      if (s.name == "Connected" && (!pill || s.y < pill->y)) pill = s;
    }
    if (!pill) fail("home shows no status pill");
    return *pill;
  }
  bool waitStatus(const std::string& needle, std::chrono::seconds limit) {
    // Each look is a request of its own, so a service that stops answering fails the step through
    // ask() and does not just run out the time.
    for (auto until = Clock::now() + limit; Clock::now() < until; pause(200ms)) {
      if (ask(R"({"cmd":"killSwitchStatus"})").find(needle) != std::string::npos) return true;
    }
    return false;
  }
  bool waitPhase(const std::string& phase, std::chrono::seconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until; pause(200ms)) {
      if (bed_->serviceState().value("phase", "") == phase) return true;
    }
    return false;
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
      // Each pause checks the flag, and its exception is the only way out of this loop. It is
      // caught here so that run() does not count it as an interruption.
      for (;;) pause(1s);
    } catch (const Interrupted&) {
    }
  }

  void tearDown() {
    // Sets the step by hand, since step() would throw once Ctrl-C has been pressed and the
    // teardown must still run.
    step_at_ = Clock::now();
    say("\n== teardown");
    if (events_.joinable()) {
      events_.request_stop();
      // The thread must have ended before sub_ goes, as it reads from it.
      events_.join();
    }
    sub_.reset();
    if (desktop_) {
      // The desktop program runs inside the client namespace, so it is stopped before the testbed
      // that owns the namespace.
      desktop_.reset();
      at("the desktop program, its display and its private bus stopped");
    }
    if (bed_) {
      if (bed_->running()) {
        auto status = bed_->stop(SIGTERM);
        at(status ? "orvanesvc stopped on SIGTERM" : "orvanesvc killed");
      }
      // The names are matched with this process's id, so another run's namespaces are not counted.
      // The listing is made after the reset, to show what really remains.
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
    // A figure still at zero or empty belongs to a step that was not reached, and its line is left
    // out.
    if (connect_seconds_ > 0) say(fmt::format("  connect to NL           {:.2f} s", connect_seconds_));
    if (!ping_text_.empty()) say(fmt::format("  ping through tunnel     {}", ping_text_));
    if (rate_ > 0) say(fmt::format("  download                {:.1f} MiB/s", rate_));
    if (recovery_seconds_ > 0) say(fmt::format("  node loss to connected  {:.1f} s", recovery_seconds_));
    // The one added is the probe made right after the kill switch goes on, which probes_ does not
    // include.
    say(fmt::format("  leaks outside tunnel    {} of {} probes", leaks_.load(), probes_.load() + 1));
    for (const auto& w : window_steps_) {
      say(fmt::format("  window: {:<40} {:>5.1f} s  {}", w.name, w.seconds, w.ok ? "ok" : "FAILED"));
    }
    if (!pictures_taken_.empty()) {
      say("  pictures:");
      for (const auto& [path, what] : pictures_taken_) say(fmt::format("    {}  {}", path, what));
    }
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

  struct WindowStep {
    std::string name;
    double seconds;
    bool ok;
  };

  const std::atomic<bool>& stop_;
  Options options_;
  std::unique_ptr<Desktop> desktop_;
  std::filesystem::path pictures_;
  std::vector<WindowStep> window_steps_;
  std::vector<std::pair<std::string, std::string>> pictures_taken_;
  bool failed_ = false;
  bool interrupted_ = false;
  std::mutex out_mu_, ev_mu_;
  Clock::time_point step_at_ = Clock::now();
  std::unique_ptr<ServiceBed> bed_;
  std::optional<Subscription> sub_;
  // phases_ is declared after this thread and so is destroyed before it; tearDown joins the thread
  // long before that matters.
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
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Taken only as the sole argument. It is handled before the check for root and starts no
    // testbed.
    if (arg == "--sweep" && argc == 2) {
      const int n = orv::testbed::netns::sweepStale();
      if (n > 0) std::printf("orvdemo: removed %d namespaces a killed run left\n", n);
      return 0;
    }
    if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--window") {
      options.window = true;
    } else if (arg == "--pictures" && i + 1 < argc) {
      options.pictures = argv[++i];
    } else {
      std::fprintf(stderr, "usage: orvdemo [--keep] [--window] [--pictures DIR] | --sweep\n");
      return 2;
    }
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
  // The signals are blocked before any thread is made, because a new thread inherits the mask. One
  // started earlier could receive the signal and end the process with no teardown.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::atomic<bool> stop = false;
  std::thread signals([&] {
    int sig = 0;
    // Only the first signal is taken. Later ones stay blocked, so a second Ctrl-C does not cut the
    // teardown short.
    sigwait(&sigs, &sig);
    stop = true;
  });
  // Detached because sigwait returns only on a signal; a join would hang each run that ends by
  // itself.
  signals.detach();
  Demo demo(stop, options);
  return demo.run();
}
