// The HTTPS side of the hub: accepts connections on one thread, reads one
// request from each, asks the handler what to do, and closes. Only this
// file's .cpp sees Beast and Asio.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "fakehub/fakehub.h"

namespace orv::testbed::detail {

struct Incoming {
  std::string method;                          // as sent
  std::string target;                          // the request target as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct Reply {
  enum class Action { kAnswer, kHang, kDrop };
  Action action = Action::kAnswer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class TlsServer {
 public:
  // Called on the server's thread, one request at a time.
  using Handler = std::function<Reply(const Incoming&)>;

  static base::Result<std::unique_ptr<TlsServer>> start(const std::string& address, uint16_t port, const TestPki& pki,
                                                        Handler handler);
  // Stops accepting, closes every connection and joins the thread.
  ~TlsServer();

  uint16_t port() const;
  // Closes the connections held open by a hang, without an answer.
  void releaseHung();

 private:
  TlsServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::testbed::detail
