// Connect time of the engine on the namespace testbed (run as root, by hand):
// from Connect to "connected", and to the first answer through the tunnel (a
// DNS question to the node's resolver, sent the moment Connect returns), over
// N connects per path, with the time split by published phase.
//
//   connect_time [runs] [net]   (default 20)
//
// With "net" the engine runs on the service's own network side (rtnetlink,
// pinned sockets) instead of the test hooks (`ip` commands, bypass routes).
//
// Series: "udp" (the node's UDP entry answers the first knock), "tls"
// (only_tls: straight to the bridge), "tls, udp dropped" (the node's UDP
// dropped: the first connect knocks in vain first, later ones go by the path
// memory).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine.h"
#include "hooks/test_hooks.h"
#include "hooks/world.h"
#include "identity/identity.h"
#include "netns/netns.h"
#include "platform/linux/network_side.h"

namespace orv::testbed {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// The order matters: report() times each phase from the one before it in this list. The names must
// equal the engine's published phase strings; a phase not listed here is recorded but not printed.
const std::vector<std::string> kPhases = {"catalog", "access", "knocking", "starting", "verifying", "connected"};

// A DNS question for the probe name, id `id`.
std::string dnsQuery(uint16_t id) {
  // The 12-byte DNS header: the id with its high byte first, flags asking for recursion, one
  // question and no other records. Id 258 starts the packet with 01 02.
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view label : {std::string_view("probe"), std::string_view("test")}) {
    // Each label goes out behind its length byte, so the name becomes 5 "probe" 4 "test".
    q += static_cast<char>(label.size());
    q += label;
  }
  // The closing zero of the name, then type A and class IN. The length is given explicitly because
  // the literal contains zero bytes and would otherwise end at the first one. The whole question
  // is 28 bytes.
  q += std::string("\0\0\x01\0\x01", 5);
  return q;
}

// Sends the question (again every 100 ms) until an answer with its id comes back.
bool askThroughTunnel(int fd, uint16_t id, std::chrono::milliseconds limit) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, kNodeInner, &to.sin_addr);
  const std::string q = dnsQuery(id);
  const auto end = Clock::now() + limit;
  // The limit is checked only before each send, so a failed wait can run up to about one resend
  // interval past it.
  while (Clock::now() < end) {
    (void)::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    const auto resend = Clock::now() + std::chrono::milliseconds(100);
    while (Clock::now() < resend) {
      // The remaining wait is worked out anew each time, so a stray packet does not put off the
      // next resend. The floor of 1 ms in the poll matters: 0 would spin and a negative value
      // would wait without end.
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(resend - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) != 1) continue;
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Earlier connects used the same socket, and their late answers may still arrive; a packet
      // with another id is dropped and the wait goes on. The casts keep bytes above 127 from
      // comparing as negative numbers.
      if (n >= 2 && static_cast<uint8_t>(buf[0]) == (id >> 8) && static_cast<uint8_t>(buf[1]) == (id & 0xff)) {
        return true;
      }
    }
  }
  return false;
}

// One successful connect, in milliseconds. connected and first_byte count from the call to
// Connect, while disconnect and open_tun are durations of their own.
struct Run {
  double connected = 0, first_byte = 0, disconnect = 0;
  double open_tun = 0;               // OpenTUN: the interface with address, routes (and DNS)
  std::map<std::string, double> at;  // phase -> ms since Connect
  std::string path;
};

// Takes a copy because it sorts. An even count gives the mean of the middle two, so 10, 20, 30, 40
// yields 25; an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
double max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void report(const std::string& name, const std::vector<Run>& runs, const char* open_by) {
  std::vector<double> conn, byte, disc;
  for (const Run& r : runs) {
    conn.push_back(r.connected);
    byte.push_back(r.first_byte);
    disc.push_back(r.disconnect);
  }
  std::printf("\n%s (%zu connects, path %s)\n", name.c_str(), runs.size(), runs.empty() ? "-" : runs[0].path.c_str());
  std::printf("  Connect -> connected     median %8.1f ms   max %8.1f ms\n", median(conn), max(conn));
  std::printf("  Connect -> first byte    median %8.1f ms   max %8.1f ms\n", median(byte), max(byte));
  std::printf("  Disconnect               median %8.1f ms   max %8.1f ms\n", median(disc), max(disc));
  std::printf("  where the time goes (median of each step):\n");
  std::string prev = "Connect";
  // Turns times since Connect into steps: access at 12 ms and knocking at 15 ms make a step of 3
  // ms. Each step has its own median, so the printed steps need not add up to the median of the
  // total.
  for (const std::string& p : kPhases) {
    std::vector<double> d;
    for (const Run& r : runs) {
      auto a = r.at.find(p);
      // A run that never published this phase is left out of this step and, by the check on prev
      // below, out of the next one. If no run has the phase, both rows print 0.0.
      if (a == r.at.end()) continue;
      double before = 0;
      if (prev != "Connect") {
        auto b = r.at.find(prev);
        if (b == r.at.end()) continue;
        before = b->second;
      }
      d.push_back(a->second - before);
    }
    std::printf("    %-10s -> %-10s %8.1f ms   max %8.1f ms\n", prev.c_str(), p.c_str(), median(d), max(d));
    prev = p;
  }
  std::vector<double> tail, open;
  for (const Run& r : runs) {
    tail.push_back(r.first_byte - r.connected);
    open.push_back(r.open_tun);
  }
  std::printf("      (of starting -> verifying: OpenTUN by %s %.1f ms, max %.1f ms)\n", open_by, median(open),
              max(open));
  std::printf("    %-10s -> %-10s %8.1f ms   max %8.1f ms\n", "connected", "first byte", median(tail), max(tail));
}

int main(int argc, char** argv) {
  if (!netns::isRoot()) {
    std::fprintf(stderr, "connect_time needs root (network namespaces)\n");
    return 2;
  }
  // Text that is not a number becomes 0 and is raised to 1, so to use "net" the run count must be
  // given before it.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

  identity::Identity id = identity::generate();
  auto secrets = std::make_shared<identity::MemoryStore>();
  // The engine later loads its identity from this store, and the testbed is made with the public
  // key of the same identity, so the two must come from one generate().
  if (!secrets->save(identity::encode(id))) return 1;
  auto made = World::create({{"de1", "DE", 21}, {"nl1", "NL", 22, true}}, id.tunnelPublicKeyBase64());
  if (!made) {
    std::fprintf(stderr, "testbed: %s\n", made.error().text().c_str());
    return 1;
  }
  World& w = **made;
  w.hub().setCatalog(w.catalogJson(1));

  const bool net = argc > 2 && std::string_view(argv[2]) == "net";
  const char* open_by = net ? "the service's network side" : "the test hooks";
  std::unique_ptr<TestHooks> hooks;
  std::shared_ptr<platform::NetworkSide> side;
  // Either branch below fills these hooks, and the rest of the setup is the same for both. hooks
  // and side are declared before the engine, so they outlive it.
  core::Hooks base_hooks;
  if (net) {
    platform::NetworkSide::Options o;
    o.state_dir = w.client().dir();
    o.resolv_conf = w.client().dir() + "/resolv.conf";
    (void)w.client().within([&] {
      if (auto made_side = platform::NetworkSide::create(std::move(o))) side = *made_side;
    });
    if (!side) {
      std::fprintf(stderr, "network side could not be made\n");
      return 1;
    }
    (void)w.client().within([&] { side->watch(); });
    side->fillHooks(base_hooks);
  } else {
    TestHooks::Options ho;
    ho.bypass = w.bypass();
    hooks = std::make_unique<TestHooks>(w.client(), ho);
    base_hooks = hooks->hooks();
  }

  // Guards the four variables below, which the engine's callbacks write while this thread resets
  // and reads them.
  std::mutex mu;
  Clock::time_point t0;
  std::map<std::string, double> at;
  double open_ms = 0;
  std::vector<std::string> errors;

  core::Config c;
  c.state_dir = w.client().dir() + "/state";
  c.network_id = "orvane";
  c.api_base = w.hub().baseUrl();
  c.trust_roots = {w.hub().trustRootBase64()};
  c.platform = std::string(core::kPlatform);
  c.app_version = "bench";
  c.os_version = core::osVersionText();
  c.build = "bench";
  c.tenant_key = w.tenant().private_key;
  c.secrets = secrets;
  c.hooks = base_hooks;
  // The capture copies the original hook before the assignment replaces it; calling
  // c.hooks.open_tun from inside would call this wrapper again. The lock is taken only after the
  // open returns, so state and log callbacks can run meanwhile.
  c.hooks.open_tun = [&, open = c.hooks.open_tun](const core::TunSettings& s) {
    const auto start = Clock::now();
    auto dev = open(s);
    std::lock_guard lock(mu);
    open_ms = Ms(Clock::now() - start).count();
    return dev;
  };
  // Warnings and errors are kept and printed at the end, so that writing to the terminal does not
  // fall inside a measurement.
  c.log = logx::Logger([&](logx::Level level, std::string_view text) {
    if (level < logx::Level::kWarn) return;
    std::lock_guard lock(mu);
    errors.push_back(fmt::format("{}: {}", logx::string(level), text));
  });
  core::Runtime rt;
  rt.extra_ca_pem = w.hub().pki().ca_pem;

  std::unique_ptr<core::Engine> engine;
  std::string failed;
  // The engine and every connect run on threads of the client namespace.
  (void)w.client().within([&] {
    auto e = core::Engine::create(std::move(c), std::move(rt));
    if (e) {
      engine = std::move(*e);
    } else {
      // The error is copied out as text because the result itself lives only inside this lambda.
      failed = e.error().text();
    }
  });
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", failed.c_str());
    return 1;
  }
  engine->onState([&](const core::State& s) {
    std::lock_guard lock(mu);
    // Only the first time a phase is seen counts, so a phase that is published again, for example
    // after a retry, keeps its earlier time.
    if (!at.count(s.phase)) at[s.phase] = Ms(Clock::now() - t0).count();
  });
  // A socket stays in the network namespace it was made in, so questions can be sent from this
  // thread without entering the client's. All series share it.
  auto sock = w.client().socket(AF_INET, SOCK_DGRAM);
  if (!sock) {
    std::fprintf(stderr, "socket: %s\n", sock.error().text().c_str());
    return 1;
  }

  uint16_t qid = 1;
  auto series = [&](const std::string& name, core::Request req) {
    std::vector<Run> out;
    for (int i = 0; i < runs; ++i) {
      {
        // Clears what the previous run and its disconnect left behind. t0 is set last, so the
        // run's clock starts just before the connect.
        std::lock_guard lock(mu);
        at.clear();
        open_ms = 0;
        t0 = Clock::now();
      }
      base::Status st;
      (void)w.client().within([&] { st = engine->connect(base::Context::background(), req); });
      if (!st) {
        std::fprintf(stderr, "%s connect %d: %s\n", name.c_str(), i + 1, st.error().text().c_str());
        // A failed connect leaves no entry, so the count in the report can be lower than the
        // number of runs asked for.
        continue;
      }
      Run r;
      r.path = engine->state().path;
      // The id goes up with every connect, across the series too, which is how late answers are
      // told apart.
      const bool answered = askThroughTunnel(sock->get(), qid++, std::chrono::seconds(5));
      // Taken whether or not an answer came; without one the run carries roughly the five-second
      // limit here, and the message below marks it.
      r.first_byte = Ms(Clock::now() - t0).count();
      {
        std::lock_guard lock(mu);
        // Copied before the disconnect, so phases published while disconnecting do not get into
        // this run.
        r.at = at;
        r.open_tun = open_ms;
      }
      r.connected = r.at["connected"];
      if (!answered) std::fprintf(stderr, "%s connect %d: no answer through the tunnel\n", name.c_str(), i + 1);
      const auto d0 = Clock::now();
      (void)w.client().within([&] { engine->disconnect(); });
      r.disconnect = Ms(Clock::now() - d0).count();
      out.push_back(std::move(r));
    }
    report(name, out, open_by);
  };

  core::Request udp;
  udp.country = "DE";
  series("udp", udp);

  core::Request tls;
  tls.country = "NL";
  tls.only_tls = true;
  series("tls (only_tls)", tls);

  // Comes last because the drop stays in place for the rest of the program and would also affect
  // an earlier series to this node. If it cannot be set up, only this series is skipped.
  if (auto st = w.dropAt(w.node("nl1"), true, false); !st) {
    std::fprintf(stderr, "drop: %s\n", st.error().text().c_str());
  } else {
    core::Request nl;
    nl.country = "NL";
    series("tls, udp dropped", nl);
  }

  (void)w.client().within([&] { engine.reset(); });
  if (side) side->close();
  std::lock_guard lock(mu);
  if (!errors.empty()) {
    std::printf("\nwarnings and errors logged (%zu):\n", errors.size());
    // Prints at most 20 lines; the heading above still gives the full count.
    for (size_t i = 0; i < errors.size() && i < 20; ++i) std::printf("  %s\n", errors[i].c_str());
  }
  return 0;
}

}  // namespace
}  // namespace orv::testbed

int main(int argc, char** argv) { return orv::testbed::main(argc, argv); }
