// A TCP listener on 127.0.0.1 for tests that dial.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace orv::testkit {

// With `full`, its accept queue is filled and never drained, so that further
// connects hang (their SYNs are dropped).
class Listener {
 public:
  explicit Listener(bool full = false) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_.get(), full ? 0 : 64);
    if (full) {
      for (int i = 0; i < 2; ++i) {
        base::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers_.push_back(std::move(c));
      }
    }
  }
  uint16_t port() const { return port_; }

 private:
  base::UniqueFd fd_;
  uint16_t port_ = 0;
  std::vector<base::UniqueFd> fillers_;
};

}  // namespace orv::testkit
