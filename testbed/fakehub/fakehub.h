// A stand-in for the backend API, for tests and the demo: HTTPS on a test PKI
// it makes itself, strict checks of every signature, counter and time window,
// and switches that make it misbehave the way a real backend or network can.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace orv::testbed {

// A throwaway certificate authority and one server certificate it signed.
struct TestPki {
  std::string ca_pem;
  std::string cert_pem;  // the server's leaf
  std::string key_pem;   // the leaf's private key
};
// `names` become the leaf's subject alternative names: DNS names, or IP
// addresses when they parse as one.
base::Result<TestPki> makeTestPki(const std::vector<std::string>& names);

class FakeHub {
 public:
  // What one request looked like and how it was answered.
  struct Seen {
    std::string method;
    std::string path;                            // the request target as sent
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    int status = 0;        // 0 when the connection was dropped or hung
    std::string device;    // X-Auth-Device
    uint64_t counter = 0;  // X-Auth-Counter
    bool signature_ok = false;
  };

  struct Options {
    std::string listen_address = "127.0.0.1";
    uint16_t listen_port = 0;  // 0 = any free port
    std::vector<std::string> server_names = {"api.orvane.test", "localhost", "127.0.0.1"};
    std::string network_id = "orvane";
    // The tenant's Ed25519 public key (32 raw bytes) that registrations must be signed with.
    std::string tenant_public_key;
    // Accepted distance between a signature's time and the hub's own clock.
    std::chrono::seconds time_window{300};
    // A given PKI instead of a fresh one (to serve several hubs under one CA).
    std::optional<TestPki> pki;
    // Called after each request is answered (on the hub's thread, no lock held).
    std::function<void(const Seen&)> on_request;
  };

  // A scripted answer to the next `times` requests on `path`. The checks still
  // run and are recorded (signature_ok), but nothing is committed: like a
  // backend that failed before its commit, a faulted request accepts no
  // counter or nonce, registers no device and keeps no telemetry. Faults on
  // one path queue up in the order pushed; a request whose connection is
  // dropped or hung does not use one up.
  struct Fault {
    int status = 500;
    std::string code{};                // "error" member; none when empty
    std::string detail{};              // "detail" member
    std::optional<int> retry_after{};  // a Retry-After header in seconds
    std::string raw_body{};            // sent as it is when set, instead of the JSON error
    int times = 1;
  };

  enum class ConnectionFault { kNone, kHang, kDrop };

  // Makes the keys (and the PKI unless given) and starts serving on its own
  // thread; fails on a tenant key that is not 32 bytes or a busy address.
  static base::Result<std::unique_ptr<FakeHub>> start(Options options);
  // Stops serving and joins the hub's thread.
  ~FakeHub();

  uint16_t port() const;
  // "https://<name>:<port>" for the first server name.
  std::string baseUrl() const;
  const TestPki& pki() const;

  // The catalogue served at /v1/bootstrap, sealed in an envelope by the hub's
  // own trust root and working key. The ETag changes with every new catalogue.
  void setCatalog(const std::string& catalog_json);
  // Standard base64 of the trust root's public key, as a client setting holds it.
  std::string trustRootBase64() const;
  std::string currentETag() const;

  // The hub's clock runs this far ahead of the machine's (its Date header and
  // time window follow it).
  void setSkew(std::chrono::seconds skew);
  // Answers go without a Date header (on) or with one (off, the default).
  void leaveOutDate(bool on);
  void pushFault(const std::string& path, Fault fault);
  // Applies to every connection until changed: hang = read the request and
  // never answer; drop = close the connection right after reading the request.
  // Either way the request is recorded with status 0 and nothing is committed.
  // Leaving kHang closes the connections it holds (still unanswered); the
  // hub's destructor closes them too and never waits for them.
  void setConnectionFault(ConnectionFault fault);
  // The next `times` requests on `path` are carried out and committed like
  // any other (counter, nonce, device, telemetry are kept), but the connection
  // closes right after, without the answer: an answer lost on its way back.
  // Recorded with status 0. A scripted fault or a connection fault takes
  // precedence and does not use one up.
  void loseAnswers(const std::string& path, int times = 1);
  // The device's next accepted access answers 404 A_DEVICE_UNKNOWN and the hub
  // forgets it (later signed requests get 404 too, until it registers again).
  void forgetDevice(const std::string& device_id);
  // The next accepted access of any device answers 409 A_DEVICE_CONFLICT.
  void conflictNextAccess();
  // The access answer's fields: a JSON object merged over the default grant as
  // a merge patch (RFC 7396: null removes a member, "tls" merges member by
  // member); a blank tunnel_ip makes the answer unusable. Any text that is not
  // a JSON object is served as the whole answer as it is; "" restores the default.
  void setGrant(const std::string& grant_json);

  std::vector<Seen> requests() const;
  void clearRequests();
  // The last counter accepted per device id.
  std::map<std::string, uint64_t> lastCounters() const;
  // Moves a known device's last accepted counter (e.g. ahead of the client's,
  // to provoke a counter regression); false for an unknown device.
  bool setLastCounter(const std::string& device_id, uint64_t counter);
  // Every telemetry line received, as raw JSON texts, in arrival order.
  std::vector<std::string> telemetryLines() const;

 private:
  FakeHub();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::testbed
