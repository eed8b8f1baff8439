// nodebridge --listen ip:port --target ip:port --token-file path [--cert pem --key pem]
// Serves the node's end of the TLS path until SIGINT or SIGTERM. Prints
// "pin <hex>" and "listening <ip:port>" once it accepts connections.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "nodebridge/nodebridge.h"

namespace {

// Fails only when the file cannot be opened; an empty file counts as read. Binary mode and stream
// buffer iterators keep every byte, whitespace included.
bool readAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: nodebridge --listen ip:port --target ip:port --token-file path [--cert pem --key pem]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  orv::testbed::NodeBridge::Options opts;
  std::string token_file, cert_file, key_file;
  // Takes arguments as flag and value pairs. A last flag without a value never enters the loop and
  // is caught by the argc check after it.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--listen") {
      // Splits at the last colon, so the colons of an IPv6 address stay in the address:
      // "[::1]:443" gives "[::1]" and 443.
      size_t colon = value.rfind(':');
      if (colon == std::string::npos) return usage();
      opts.listen_address = value.substr(0, colon);
      opts.listen_port = static_cast<uint16_t>(std::stoi(value.substr(colon + 1)));
    } else if (flag == "--target") {
      opts.target = value;
    } else if (flag == "--token-file") {
      token_file = value;
    } else if (flag == "--cert") {
      cert_file = value;
    } else if (flag == "--key") {
      key_file = value;
    } else {
      return usage();
    }
  }
  // argc counts the program name, so complete pairs make it odd; "--target x --cert" makes it 4
  // and is refused.
  if (argc % 2 == 0 || opts.target.empty() || token_file.empty()) return usage();
  if (!readAll(token_file, opts.token)) return usage();
  while (!opts.token.empty() && (opts.token.back() == '\n' || opts.token.back() == '\r')) opts.token.pop_back();
  // Either flag leads in here, and with just one given the other path is empty and cannot be
  // opened, so the pair is needed.
  if (!cert_file.empty() || !key_file.empty()) {
    orv::testbed::TestPki pki;
    if (!readAll(cert_file, pki.cert_pem) || !readAll(key_file, pki.key_pem)) return usage();
    opts.pki = pki;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit this mask, which leaves both signals pending for the sigwait below instead of
  // ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  auto node = orv::testbed::NodeBridge::start(opts);
  if (!node) {
    std::fprintf(stderr, "nodebridge: %s\n", node.error().text().c_str());
    return 1;
  }
  std::printf("pin %s\nlistening %s\n", (*node)->pin().c_str(), (*node)->address().c_str());
  // Stdout is fully buffered when it is a pipe, so without the flush a reader would not see these
  // lines while the program waits.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
