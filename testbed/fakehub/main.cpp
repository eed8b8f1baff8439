// fakehub: the backend stand-in as a program, for the demo and manual runs.
// Serves until SIGINT or SIGTERM and prints one line per request.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "fakehub/fakehub.h"

namespace {

using orv::testbed::FakeHub;

constexpr std::string_view kUsage =
    "usage: fakehub [--listen ADDR:PORT] [--name NAME]... [--catalog FILE] [--tenant-public-key BASE64]\n"
    "               [--network-id ID] [--skew SECONDS] [--out DIR]\n";

// Exit code 2 is the same one an unknown argument gives. Because it never returns, callers can use
// a value straight after checking it, with no else branch.
[[noreturn]] void fail(std::string_view text) {
  fmt::print(stderr, "fakehub: {}\n", text);
  std::exit(2);
}

// "127.0.0.1:8443", "[::1]:8443".
void parseListen(const std::string& text, FakeHub::Options& o) {
  // The last colon is the separator, so the colons inside an IPv6 address stay with the host:
  // "[::1]:8443" splits into "[::1]" and "8443".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) fail("--listen wants ADDR:PORT");
  std::string host = text.substr(0, colon);
  // Brackets come off only as a pair, so "[::1]" becomes "::1" and a plain IPv4 host passes
  // unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  char* end = nullptr;
  const unsigned long n = std::strtoul(port.c_str(), &end, 10);
  // An empty port needs its own test: strtoul then reads nothing and leaves end on the terminator,
  // as it does after a good number. "8443x" stops at the x, and a number too large for the type
  // saturates, so the range test catches it. Port 0 is accepted.
  if (port.empty() || *end != '\0' || n > 65535) fail("--listen: bad port " + port);
  o.listen_address = host;
  o.listen_port = static_cast<uint16_t>(n);
}

std::string printRequest(const FakeHub::Seen& s) {
  std::string line = fmt::format("{} {}", s.method, s.path);
  // The device fields are printed only when the request named a device; otherwise the line goes
  // straight from the path to the outcome.
  if (!s.device.empty()) line += fmt::format(" device={} counter={} sig={}", s.device, s.counter, s.signature_ok);
  if (s.status == 0) return line + " -> no answer";
  return line + fmt::format(" -> {}", s.status);
}

}  // namespace

int main(int argc, char** argv) {
  FakeHub::Options options;
  std::vector<std::string> names;
  std::string catalog_file;
  std::string out_dir;
  long skew = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Captures i by reference and steps it, so the loop does not read the value again as an
    // option. The next argument is taken as it stands, even if it begins with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(arg + " wants a value");
      return argv[++i];
    };
    if (arg == "--listen") {
      parseListen(value(), options);
    } else if (arg == "--name") {
      names.push_back(value());
    } else if (arg == "--catalog") {
      catalog_file = value();
    } else if (arg == "--tenant-public-key") {
      auto key = orv::base::json::b64decode(value());
      // The decode result is tested before its size is read. The length is that of the decoded
      // bytes, not of the base64 text.
      if (!key || key->size() != 32) fail("--tenant-public-key wants 32 bytes in standard base64");
      options.tenant_public_key = *key;
    } else if (arg == "--network-id") {
      options.network_id = value();
    } else if (arg == "--skew") {
      const std::string v = value();
      char* end = nullptr;
      skew = std::strtol(v.c_str(), &end, 10);
      // "1.5" stops at the dot and is refused, while a negative number such as "-30" is accepted.
      if (v.empty() || *end != '\0') fail("--skew wants whole seconds");
    } else if (arg == "--out") {
      out_dir = value();
    } else if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    } else {
      fmt::print(stderr, "fakehub: unknown argument {}\n{}", arg, kUsage);
      return 2;
    }
  }
  // Repeated --name options add up; with none given, the names already in Options stay in force.
  if (!names.empty()) options.server_names = names;
  options.on_request = [](const FakeHub::Seen& s) {
    fmt::print("{}\n", printRequest(s));
    std::fflush(stdout);
  };

  // Signals are taken by sigwait below, never by a handler on the hub's thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this must come before the hub
  // starts. A later thread with these signals unblocked could take one by its default action and
  // end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto started = FakeHub::start(options);
  if (!started.ok()) fail(started.error().text());
  FakeHub& hub = **started;
  hub.setSkew(std::chrono::seconds(skew));

  if (!catalog_file.empty()) {
    auto catalog = orv::base::readFile(catalog_file);
    if (!catalog.ok()) fail(catalog.error().text());
    hub.setCatalog(*catalog);
  }
  if (!out_dir.empty()) {
    if (auto s = orv::base::ensureDir(out_dir, 0755); !s.ok()) fail(s.error().text());
    // Both files are built from the running hub's own keys, so they can be written only after
    // start has succeeded.
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"ca.pem", hub.pki().ca_pem},
                                     {"trust_root.txt", hub.trustRootBase64() + "\n"}}) {
      if (auto s = orv::base::writeFileAtomic(out_dir + "/" + name, text, 0644); !s.ok()) fail(s.error().text());
    }
  }
  fmt::print("fakehub: serving {} (port {}, network {}, skew {}s)\n", hub.baseUrl(), hub.port(), options.network_id,
             skew);
  // Flushed so that a script reading through a pipe sees the line at once, not when the buffer
  // fills.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  fmt::print("fakehub: stopping on signal {}\n", sig);
  return 0;
}
