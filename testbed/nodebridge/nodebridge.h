// The node's end of the TLS path, for tests and the demo: TLS 1.3 with a
// test certificate, a bearer-token check, the WebSocket upgrade on "GET /wg",
// and each binary message relayed as one UDP datagram to a target (the node's
// WireGuard port) and back. It records what clients sent and can be told to
// misbehave the ways a node or a middlebox can.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "fakehub/fakehub.h"

namespace orv::testbed {

class NodeBridge {
 public:
  // How the node answers an upgrade request that carries the right token
  // (a wrong or missing token always gets 401).
  enum class Answer {
    kUpgrade,      // 101 with the right accept key
    kRefuse401,    // 401 whatever the token
    kWrongAccept,  // 101 with an accept key for another request key
    kMalformed,    // an answer that is not HTTP
    kSilent,       // reads the request and never answers
    kRaw,          // the bytes given to setRawAnswer, whatever they are
  };

  struct Options {
    std::string listen_address = "127.0.0.1";
    uint16_t listen_port = 0;    // 0 = any free port
    std::string target;          // "ip:port" the datagrams go to
    std::string token;           // the bearer token clients must present
    std::optional<TestPki> pki;  // the certificate; a fresh one when none
    bool tls12_only = false;     // offer TLS 1.2 at most
    int socket_buffer = 0;       // SO_SNDBUF and SO_RCVBUF of accepted sockets; 0 = the system's
  };

  // What one client's hello offered.
  struct Hello {
    bool sni = false;                // a server_name extension was present
    std::vector<std::string> alpn;   // offered protocols, in order
    std::vector<uint16_t> versions;  // supported_versions, in order
    int negotiated = 0;              // the version agreed (0x0304 = TLS 1.3), 0 when none
    std::string alpn_selected;
  };
  struct Seen {
    Hello hello;
    std::string request;  // the raw upgrade request, up to its blank line
    bool authorized = false;
    int status = 0;  // what the node answered; 0 when it did not
  };
  // A frame a client sent after the upgrade, unmasked.
  struct Frame {
    bool fin = false;
    uint8_t opcode = 0;
    bool masked = false;
    std::string payload;
  };

  static base::Result<std::unique_ptr<NodeBridge>> start(Options options);
  ~NodeBridge();  // closes every connection and joins all threads

  uint16_t port() const;
  std::string address() const;  // "<listen address>:<port>"
  // PinSHA256 of the certificate presented to the next client.
  std::string pin() const;

  void setAnswer(Answer answer);
  // Answers the next upgrade requests with exactly these bytes.
  void setRawAnswer(std::string bytes);
  // Connections upgraded from now on read nothing more, write `bytes` of
  // pings (125-byte payloads) and then hold still until the client goes.
  void setPingFlood(size_t bytes);
  struct Flood {
    bool blocked = false;  // waiting for the client to read
    bool finished = false;
  };
  Flood floodState() const;
  void setCertificate(const TestPki& pki);  // for the next connections
  // Raw bytes written to every upgraded connection now (frames the test built).
  void inject(const std::string& bytes);
  // Ends every connection without a close message.
  void dropAll();

  std::vector<Seen> connections() const;
  std::vector<Frame> frames() const;
  size_t live() const;  // upgraded connections still open
  // Polls `done` until true or `limit` passes (a guard against hangs, not a timing).
  static bool waitFor(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

 private:
  NodeBridge();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex SHA-256 of the DER form of the first certificate in `pem`.
std::string certificatePin(const std::string& pem);

}  // namespace orv::testbed
