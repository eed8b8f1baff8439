/*
 * Exercises the hub from the client side over real TLS connections and checks both the answers a
 * client gets and what the hub recorded or committed. The fixture starts a hub on a free port with
 * fresh keys; a test describes a request as a Signed, post() fills in the gaps and signs it, and
 * send() hands the text to exchange(), which returns an Answer. Signed device requests need
 * registerDevice() first, because its answer supplies device_id_. The hub remembers counters and
 * nonces between requests, so the order of requests and their counter values inside a test matter.
 */
#include "fakehub/fakehub.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "contract/envelope.h"
#include "contract/signing.h"

namespace orv::testbed {
namespace {

namespace crypto = base::crypto;
namespace json = base::json;
using namespace std::chrono_literals;

// exchange() sets either failure or the HTTP fields. Without an answer, status stays 0 and the
// body empty, so a test that must tell a lost connection from an HTTP error looks at answered.
struct Answer {
  bool answered = false;  // false: no HTTP answer at all (dropped, hung, refused)
  std::string failure;    // why, when not answered
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // Gives "" when the body is not a JSON object or has no "error" member, so an HTML or empty body
  // compares unequal to a real code instead of failing in the parser.
  std::string errorCode() const {
    auto v = json::parse(body);
    return v.ok() && v->is_object() && v->contains("error") ? (*v)["error"].get<std::string>() : "";
  }
  std::string detail() const {
    auto v = json::parse(body);
    return v.ok() && v->is_object() && v->contains("detail") ? (*v)["detail"].get<std::string>() : "";
  }
};

std::string lower(std::string s) {
  // The cast through unsigned char is needed because std::tolower is undefined for negative
  // values, which a plain char can hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One HTTP/1.1 exchange over TLS with plain OpenSSL: connects to 127.0.0.1,
// verifies the certificate against the hub's CA for `host`, reads to EOF.
Answer exchange(const FakeHub& hub, const std::string& host, const std::string& request,
                std::chrono::milliseconds timeout = 5s) {
  Answer a;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With SSL_VERIFY_PEER a bad chain or a name mismatch makes SSL_connect fail, so no request is
  // written to a server that did not verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(hub.pki().ca_pem.data(), -1), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    // The store takes its own reference to the certificate, so ca may be freed at the end of this
    // block. No default paths are loaded, which leaves the hub's CA as the one trust anchor.
    if (!ca || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca.get()) != 1) {
      a.failure = "CA not loadable";
      return a;
    }
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(hub.port());
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // Splits milliseconds into seconds and microseconds: 300 ms becomes 0 s and 300000 us, 5 s
  // becomes 5 s and 0 us. The limit holds for a single wait on the socket, not for the exchange as
  // a whole, and it is what ends a read from a hanging hub.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    a.failure = "connect failed";
    return a;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  unsigned char ip[4];
  if (inet_pton(AF_INET, host.c_str(), ip) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }
  std::string raw;
  if (SSL_connect(ssl.get()) != 1) {
    // The "TLS: " prefix is what the certificate test searches for to tell a failed handshake from
    // a failed connect.
    a.failure = std::string("TLS: ") + X509_verify_cert_error_string(SSL_get_verify_result(ssl.get()));
  } else if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    a.failure = "write failed";
  } else {
    // The loop stops on a close, an error or a receive timeout alike and keeps what arrived until
    // then. A dropped or hung request therefore leaves raw empty and is reported below as "no
    // answer".
    char buf[16384];
    int n = 0;
    while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
  }
  // OpenSSL keeps its error queue per thread; emptying it stops errors from a handshake that was
  // meant to fail from showing up in a later exchange.
  ERR_clear_error();
  // SSL_set_fd does not hand over ownership of the descriptor, so the SSL object is freed first
  // and the socket closed by hand.
  ssl.reset();
  close(fd);

  const size_t head_end = raw.find("\r\n\r\n");
  if (!a.failure.empty() || head_end == std::string::npos) {
    if (a.failure.empty()) a.failure = "no answer";
    return a;
  }
  a.answered = true;
  // The status is the three characters after the first space: in "HTTP/1.1 503 ..." that space is
  // at index 8, so characters 9 to 11 give 503.
  a.status = std::stoi(raw.substr(raw.find(' ') + 1, 3));
  size_t pos = raw.find("\r\n") + 2;
  // Starts after the status line. The last header's line end is head_end itself, so pos then
  // becomes head_end + 2 and the loop stops. A repeated header keeps its last value.
  while (pos < head_end) {
    const size_t eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    a.headers[lower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = eol + 2;
  }
  // The rest of the stream is the body as received. This relies on "Connection: close" in
  // requestText(), since reading to EOF is what marks the end; Content-Length is not consulted.
  a.body = raw.substr(head_end + 4);
  return a;
}

std::string requestText(const std::string& method, const std::string& path,
                        const std::map<std::string, std::string>& headers, const std::string& body) {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: api.orvane.test\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // Any method but GET carries a length, even 0 for an empty body, so the server knows where the
  // request ends while the connection stays open for the answer.
  if (method != "GET") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sixteen random bytes in base64, so two calls practically never give the same nonce and a replay
// happens only where a test reuses one on purpose.
std::string newNonce() { return json::b64encode(crypto::randomBytes(16)); }

// How one signed request is made; fields left alone give a valid request.
struct Signed {
  // Tests fill this struct with designated initialisers, which C++ requires in declaration order;
  // moving a field here breaks those that name several.
  std::string path = "/v1/access";
  std::string body{};
  // Empty means the device registered last through registerDevice().
  std::string device{};
  // Not owned, and null means the fixture's device key. A key passed here must outlive the call to
  // post().
  const crypto::Secret* key = nullptr;
  // The default suits a newly registered device, whose last accepted counter is 0; later requests
  // must go higher.
  uint64_t counter = 1;
  int64_t ts = 0;  // 0 = the machine's clock
  // Empty means a fresh nonce for each post(). Set it to send the same nonce more than once.
  std::string nonce{};
  std::string sent_body{};  // when set, sent instead of the signed body
};

class FakeHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tenant_ = crypto::ed25519Generate();
    device_key_ = crypto::ed25519Generate();
    tunnel_key_ = json::b64encode(crypto::randomBytes(32));
    FakeHub::Options options;
    options.tenant_public_key = tenant_.public_key;
    auto hub = FakeHub::start(options);
    // A fatal failure in SetUp makes the test framework skip the test body, so tests can use hub_
    // without checking it.
    ASSERT_TRUE(hub.ok()) << hub.error().text();
    hub_ = std::move(*hub);
  }

  Answer send(const std::string& method, const std::string& path, const std::map<std::string, std::string>& headers,
              const std::string& body, std::chrono::milliseconds timeout = 5s) {
    return exchange(*hub_, "api.orvane.test", requestText(method, path, headers, body), timeout);
  }

  // Takes s by value, so the filled-in time, nonce and key never reach the caller's copy: posting
  // the same Signed twice reuses its nonce only if the caller had set one.
  Answer post(Signed s) {
    if (s.ts == 0) s.ts = unixNow();
    if (s.nonce.empty()) s.nonce = newNonce();
    if (s.key == nullptr) s.key = &device_key_.private_key;
    if (s.device.empty()) s.device = device_id_;
    // The signature covers body, never sent_body, which is how a test alters the content after
    // signing. Defaults must be filled in before this line, since the signature and the headers
    // have to agree.
    const std::string sig = contract::signRequest(*s.key, "POST", s.path, s.ts, s.counter, s.body, s.nonce);
    return send("POST", s.path,
                {{"Content-Type", "application/json"},
                 {"X-Auth-Device", s.device},
                 {"X-Auth-Ts", std::to_string(s.ts)},
                 {"X-Auth-Nonce", s.nonce},
                 {"X-Auth-Counter", std::to_string(s.counter)},
                 {"X-Auth-Sig", sig}},
                s.sent_body.empty() ? s.body : s.sent_body);
  }

  // account_code_json is pasted in as raw JSON, so a string needs its own quotes: null for no
  // code, "\"AC-kept\"" for a given one.
  std::string registerBody(const std::string& account_code_json = "null") const {
    return R"({"account_code":)" + account_code_json + R"(,"device":{"device_check":null,"api_public_key":")" +
           json::b64encode(device_key_.public_key) +
           R"(","platform":"linux","app_version":"1.0.0","os_version":"Debian 12"}})";
  }

  // Registration is signed with the tenant's key under the device name "tenant" and counter 0.
  // Success overwrites device_id_, so later requests speak for the newest registration; a refusal
  // leaves the old id in place.
  Answer registerDevice(const std::string& account_code_json = "null") {
    Signed s;
    s.path = "/v1/register";
    s.body = registerBody(account_code_json);
    s.device = "tenant";
    s.key = &tenant_.private_key;
    s.counter = 0;
    Answer a = post(s);
    if (a.status == 200) device_id_ = (*json::parse(a.body))["device_id"].get<std::string>();
    return a;
  }

  std::string accessBody() const { return R"({"tunnel_public_key":")" + tunnel_key_ + "\"}"; }

  crypto::Ed25519Keys tenant_;
  crypto::Ed25519Keys device_key_;
  std::string tunnel_key_;
  std::string device_id_;
  std::unique_ptr<FakeHub> hub_;
};

TEST_F(FakeHubTest, CertificateVerifiesForEveryServerNameOnly) {
  // No catalogue is set in this test, so the hub answers 503. That still counts as answered, which
  // is all that is needed to show the handshake passed.
  const std::string get = requestText("GET", "/v1/bootstrap", {}, "");
  for (const std::string host : {"api.orvane.test", "localhost", "127.0.0.1"}) {
    EXPECT_TRUE(exchange(*hub_, host, get).answered) << host;
  }
  for (const std::string host : {"other.orvane.test", "127.0.0.2"}) {
    Answer a = exchange(*hub_, host, get);
    EXPECT_FALSE(a.answered) << host;
    EXPECT_NE(a.failure.find("TLS"), std::string::npos) << a.failure;
  }
}

TEST_F(FakeHubTest, BootstrapServesSealedCatalogWithETag) {
  EXPECT_EQ(send("GET", "/v1/bootstrap", {}, "").status, 503);

  const std::string catalog =
      R"({"fmt":"catalog/1","network_id":"orvane","version":7,"expires_at":)" + std::to_string(unixNow() + 3600) + "}";
  hub_->setCatalog(catalog);
  Answer a = send("GET", "/v1/bootstrap", {}, "");
  ASSERT_EQ(a.status, 200);
  const std::string etag = a.headers["etag"];
  EXPECT_EQ(etag, hub_->currentETag());
  // Looking up a missing header yields an empty string, and front() or back() on that is
  // undefined, so this assertion has to come before them.
  ASSERT_GE(etag.size(), 2u);
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.back(), '"');

  auto root = json::b64decode(hub_->trustRootBase64());
  ASSERT_TRUE(root);
  contract::OpenResult opened = contract::openCatalog(a.body, {*root}, "orvane", unixNow(), 7);
  ASSERT_TRUE(opened.ok()) << opened.err->text();
  // Compares the text itself, so the catalogue must come out of the envelope byte for byte as it
  // was set.
  EXPECT_EQ(opened.opened->payload, catalog);
  // Sealed for one network only.
  EXPECT_EQ(contract::reasonOf(*contract::openCatalog(a.body, {*root}, "other", unixNow(), 0).err), "signature");

  Answer same = send("GET", "/v1/bootstrap", {{"If-None-Match", etag}}, "");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");

  // The old ETag must stop matching once the catalogue changes; otherwise clients would keep
  // getting 304 and never see version 8.
  hub_->setCatalog(R"({"fmt":"catalog/1","network_id":"orvane","version":8,"expires_at":4000000000})");
  EXPECT_NE(hub_->currentETag(), etag);
  EXPECT_EQ(send("GET", "/v1/bootstrap", {{"If-None-Match", etag}}, "").status, 200);
}

TEST_F(FakeHubTest, RegisterThenSignedOperations) {
  Answer reg = registerDevice();
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto answer = *json::parse(reg.body);
  EXPECT_EQ(device_id_.size(), 20u);
  EXPECT_EQ(device_id_.substr(0, 4), "dev-");
  EXPECT_EQ(answer["account_code"].get<std::string>().substr(0, 3), "AC-");
  EXPECT_EQ(hub_->lastCounters().at(device_id_), 0u);
  // This second registration also replaces device_id_ and adds an entry to the request log, so the
  // access below is seen[2], after two registrations.
  EXPECT_EQ((*json::parse(registerDevice(R"("AC-kept")").body))["account_code"], "AC-kept");

  Answer access = post({.body = accessBody(), .counter = 1});
  ASSERT_EQ(access.status, 200) << access.body;
  auto grant = *json::parse(access.body);
  EXPECT_EQ(grant["tunnel_public_key"], tunnel_key_);
  EXPECT_EQ(grant["tunnel_ip"], "10.66.0.2/32");
  EXPECT_EQ(grant["dns"], json::Value::array({"10.66.0.1"}));
  EXPECT_GT(grant["expires_at"].get<int64_t>(), unixNow());
  EXPECT_FALSE(grant["tls"]["token"].get<std::string>().empty());

  // Telemetry lines are kept byte for byte, blanks and number forms included.
  const std::string line1 = R"({"kind":"log","ts":1700000000.120,"params":{}})";
  // The string value holds a bracket, an escaped quote and a brace, so splitting the array by
  // counting brackets without tracking strings would cut this line short. In line1, the trailing
  // zero of 1700000000.120 would be lost if numbers were parsed and written again.
  const std::string line2 = R"({"kind":"x", "list":[1,{"b":"]\"}"}]})";
  Answer tel = post({.path = "/v1/telemetry",
                     .body = R"({"batch_id":"b-1","lines":[)" + line1 + " ,\n" + line2 + "]}",
                     .counter = 2});
  ASSERT_EQ(tel.status, 200) << tel.body;
  EXPECT_EQ((*json::parse(tel.body))["accepted"], 2);
  EXPECT_EQ(hub_->telemetryLines(), (std::vector<std::string>{line1, line2}));

  Answer release = post({.path = "/v1/access/release", .body = accessBody(), .counter = 3});
  EXPECT_EQ(release.status, 200);
  EXPECT_EQ(release.body, "{}");
  EXPECT_EQ(hub_->lastCounters().at(device_id_), 3u);

  const auto seen = hub_->requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].path, "/v1/access");
  EXPECT_EQ(seen[2].device, device_id_);
  EXPECT_EQ(seen[2].counter, 1u);
  EXPECT_TRUE(seen[2].signature_ok);
  EXPECT_EQ(seen[2].headers.at("x-auth-counter"), "1");
}

TEST_F(FakeHubTest, RegisterRefusesWhatTheTenantDidNotSign) {
  const crypto::Ed25519Keys stranger = crypto::ed25519Generate();
  Answer a = post(
      {.path = "/v1/register", .body = registerBody(), .device = "tenant", .key = &stranger.private_key, .counter = 0});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.errorCode(), "A_AUTH_SIGNATURE");
  EXPECT_FALSE(hub_->requests().back().signature_ok);
  // No entry at all means the refused registration did not create a device.
  EXPECT_TRUE(hub_->lastCounters().empty());
}

TEST_F(FakeHubTest, SignedRequestRefusals) {
  ASSERT_EQ(registerDevice().status, 200);
  ASSERT_TRUE(hub_->setLastCounter(device_id_, 41));
  const crypto::Ed25519Keys stranger = crypto::ed25519Generate();
  const std::string used_nonce = newNonce();
  // Uses up counter 42 and used_nonce, which the cases below rely on for the replay, the repeated
  // counter and the "последнего 42" text.
  ASSERT_EQ(post({.body = accessBody(), .counter = 42, .nonce = used_nonce}).status, 200);

  struct Case {
    const char* name;
    Signed request;
    int status;
    const char* code;
    const char* detail_part;
  };
  // Cases not about the counter use 50, above the last accepted 42, so the counter cannot be the
  // cause of their refusal. The time cases are 400 s off against a 300 s window, leaving 100 s of
  // slack for a slow run.
  const Case cases[] = {
      {"unknown device", {.device = "dev-0000000000000000", .counter = 50}, 404, "A_DEVICE_UNKNOWN", ""},
      {"foreign key", {.key = &stranger.private_key, .counter = 50}, 401, "A_AUTH_SIGNATURE", ""},
      {"body changed after signing",
       {.counter = 50, .sent_body = R"({"tunnel_public_key":"x"})"},
       401,
       "A_AUTH_SIGNATURE",
       ""},
      {"path signed differently", {.path = "/v1/access/release", .counter = 50}, 0, "", ""},
      {"time too early", {.counter = 50, .ts = unixNow() - 400}, 401, "A_AUTH_TIMESTAMP", "метка времени"},
      {"time too late", {.counter = 50, .ts = unixNow() + 400}, 401, "A_AUTH_TIMESTAMP", "метка времени"},
      {"nonce replayed", {.counter = 50, .nonce = used_nonce}, 401, "A_AUTH_REPLAY", ""},
      {"counter went back", {.counter = 17}, 401, "A_AUTH_COUNTER_REGRESSION", "счётчик 17 не больше последнего 42"},
      {"counter repeated", {.counter = 42}, 401, "A_AUTH_COUNTER_REGRESSION", "последнего 42"},
  };
  for (const Case& c : cases) {
    Signed s = c.request;
    if (s.body.empty()) s.body = accessBody();
    // Status 0 marks the one case post() cannot express, since it signs the same path it sends to.
    // That case is built by hand and checked by error code alone.
    if (c.status == 0) {
      // Signed for one path, sent to another.
      const int64_t ts = unixNow();
      const std::string nonce = newNonce();
      const std::string sig =
          contract::signRequest(device_key_.private_key, "POST", "/v1/access/release", ts, 50, s.body, nonce);
      Answer a = send("POST", "/v1/access",
                      {{"Content-Type", "application/json"},
                       {"X-Auth-Device", device_id_},
                       {"X-Auth-Ts", std::to_string(ts)},
                       {"X-Auth-Nonce", nonce},
                       {"X-Auth-Counter", "50"},
                       {"X-Auth-Sig", sig}},
                      s.body);
      EXPECT_EQ(a.errorCode(), "A_AUTH_SIGNATURE") << c.name;
      continue;
    }
    Answer a = post(s);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.errorCode(), c.code) << c.name;
    // An empty detail_part is found in any string, so cases without an expected text pass this
    // check.
    EXPECT_NE(a.detail().find(c.detail_part), std::string::npos) << c.name << ": " << a.detail();
  }
  // No refusal moved the counter.
  EXPECT_EQ(hub_->lastCounters().at(device_id_), 42u);
}

TEST_F(FakeHubTest, CounterRegressionDetailNamesTheLastAcceptedCounter) {
  ASSERT_EQ(registerDevice().status, 200);
  // Runs for counters 1 and 41. The jump shows that a counter need only grow, not follow on by
  // one, and 17 below is then refused although it is above the first accepted value.
  for (uint64_t counter = 1; counter <= 41; counter += 40) {
    ASSERT_EQ(post({.body = accessBody(), .counter = counter}).status, 200);
  }
  Answer a = post({.body = accessBody(), .counter = 17});
  EXPECT_EQ(a.status, 401);
  EXPECT_NE(a.detail().find("последнего 41"), std::string::npos) << a.detail();
}

TEST_F(FakeHubTest, SkewedClockShiftsDateAndTimeWindow) {
  ASSERT_EQ(registerDevice().status, 200);
  hub_->setSkew(600s);
  // The times taken before and after the request bracket it, so the Date check holds even if a
  // second ticks over in between.
  const int64_t before = unixNow();
  Answer a = post({.body = accessBody(), .counter = 1});
  const int64_t after = unixNow();
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.errorCode(), "A_AUTH_TIMESTAMP");

  std::tm tm{};
  ASSERT_NE(strptime(a.headers["date"].c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << a.headers["date"];
  // The header is in GMT, so timegm is used; mktime would read the fields as local time and shift
  // the result by the machine's zone.
  const int64_t date = timegm(&tm);
  EXPECT_GE(date, before + 600);
  EXPECT_LE(date, after + 600);

  // The hub runs 600 s ahead, so the machine's own time fell outside the 300 s window above, while
  // a time shifted by the same 600 s is accepted.
  EXPECT_EQ(post({.body = accessBody(), .counter = 2, .ts = unixNow() + 600}).status, 200);
}

TEST_F(FakeHubTest, AccessAnswersFollowTheSwitches) {
  ASSERT_EQ(registerDevice().status, 200);
  // Merged over the default grant: tunnel_ip is replaced, tariff_class added and tls removed by
  // null, while tunnel_public_key, not named here, keeps its default.
  hub_->setGrant(R"({"tunnel_ip":"10.66.0.9/32","tls":null,"tariff_class":3})");
  auto grant = *json::parse(post({.body = accessBody(), .counter = 1}).body);
  EXPECT_EQ(grant["tunnel_ip"], "10.66.0.9/32");
  EXPECT_EQ(grant["tariff_class"], 3);
  EXPECT_FALSE(grant.contains("tls"));
  EXPECT_EQ(grant["tunnel_public_key"], tunnel_key_);

  hub_->conflictNextAccess();
  EXPECT_EQ(post({.body = accessBody(), .counter = 2}).status, 409);
  // The conflict applies to one access only, so the next one succeeds again.
  EXPECT_EQ(post({.body = accessBody(), .counter = 3}).status, 200);

  hub_->forgetDevice(device_id_);
  Answer forgotten = post({.body = accessBody(), .counter = 4});
  EXPECT_EQ(forgotten.status, 404);
  EXPECT_EQ(forgotten.errorCode(), "A_DEVICE_UNKNOWN");
  // The first 404 uses up the switch; this one comes from the device no longer being known.
  EXPECT_EQ(post({.body = accessBody(), .counter = 5}).status, 404);
  EXPECT_EQ(hub_->lastCounters().count(device_id_), 0u);
}

TEST_F(FakeHubTest, ScriptedFaultsReplaceAnswersWithoutCommitting) {
  ASSERT_EQ(registerDevice().status, 200);
  hub_->pushFault("/v1/access", {.status = 503, .code = "A_BUSY", .detail = "later", .retry_after = 7, .times = 2});
  hub_->pushFault("/v1/access", {.status = 502, .raw_body = "<html>bad gateway</html>"});
  // Two rounds use up the first fault (times = 2), and the third request gets the 502 queued
  // behind it. Repeating counter 1 works because a faulted request commits no counter; post()
  // picks a new nonce each time.
  for (int i = 0; i < 2; ++i) {
    Answer a = post({.body = accessBody(), .counter = 1});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.errorCode(), "A_BUSY");
    EXPECT_EQ(a.headers["retry-after"], "7");
  }
  Answer html = post({.body = accessBody(), .counter = 1});
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(html.body, "<html>bad gateway</html>");
  // The faults ran the checks but accepted nothing: counter 1 is still new.
  EXPECT_TRUE(hub_->requests().back().signature_ok);
  EXPECT_EQ(hub_->lastCounters().at(device_id_), 0u);
  EXPECT_EQ(post({.body = accessBody(), .counter = 1}).status, 200);

  // A scripted 304 goes out without a body, also to a request that named no ETag.
  hub_->pushFault("/v1/bootstrap", {.status = 304});
  // No catalogue is set here, so without the fault this request would get 503; the 304 can come
  // only from the script.
  Answer unchanged = send("GET", "/v1/bootstrap", {}, "");
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(unchanged.headers.count("content-type"), 0u);
}

// A lost answer leaves the request done on the hub's side, so sending the
// same request again is a replay.
TEST_F(FakeHubTest, LostAnswersAreCommittedAndTheirReplayRefused) {
  hub_->loseAnswers("/v1/register");
  // The nonce is fixed here so that both posts below carry the same one and the second is seen as
  // a replay.
  Signed reg{.path = "/v1/register",
             .body = registerBody(),
             .device = "tenant",
             .key = &tenant_.private_key,
             .counter = 0,
             .nonce = newNonce()};
  EXPECT_FALSE(post(reg).answered);
  EXPECT_EQ(hub_->lastCounters().size(), 1u);  // the device exists all the same
  Answer replayed = post(reg);
  EXPECT_EQ(replayed.status, 401);
  EXPECT_EQ(replayed.errorCode(), "A_AUTH_REPLAY");
  ASSERT_EQ(registerDevice().status, 200);  // a new nonce registers again

  // A scripted fault comes first and leaves the lost answer for later.
  hub_->loseAnswers("/v1/access");
  hub_->pushFault("/v1/access", {.status = 503});
  Signed access{.body = accessBody(), .counter = 5, .nonce = newNonce()};
  // The 503 commits neither counter nor nonce, so the identical request passes the checks next
  // time, and it is that one whose answer is lost.
  EXPECT_EQ(post(access).status, 503);
  EXPECT_FALSE(post(access).answered);
  EXPECT_EQ(hub_->lastCounters().at(device_id_), 5u);
  // Nonce and counter are both stale here, and the replay code shows that the nonce is checked
  // first. With a new nonce the same counter 5 is then refused as a regression.
  EXPECT_EQ(post(access).errorCode(), "A_AUTH_REPLAY");
  access.nonce.clear();  // a new one
  EXPECT_EQ(post(access).errorCode(), "A_AUTH_COUNTER_REGRESSION");
  access.counter = 6;
  EXPECT_EQ(post(access).status, 200);

  std::vector<int> statuses;
  for (const auto& seen : hub_->requests()) statuses.push_back(seen.status);
  // In order: lost registration, its replay, the new registration, the scripted 503, lost access,
  // its replay, the counter regression and the final success.
  EXPECT_EQ(statuses, (std::vector<int>{0, 401, 200, 503, 0, 401, 401, 200}));
}

TEST_F(FakeHubTest, ConnectionFaultsGiveNoAnswer) {
  hub_->setCatalog(R"({"fmt":"catalog/1","network_id":"orvane","version":1,"expires_at":4000000000})");

  // Scripted answers wait for a connection that gets one.
  hub_->pushFault("/v1/bootstrap", {.status = 500});
  hub_->setConnectionFault(FakeHub::ConnectionFault::kDrop);
  Answer dropped = send("GET", "/v1/bootstrap", {}, "");
  EXPECT_FALSE(dropped.answered);

  hub_->setConnectionFault(FakeHub::ConnectionFault::kHang);
  // The short timeout bounds the wait, as a hanging hub never answers and the default would cost 5
  // s.
  Answer hung = send("GET", "/v1/bootstrap", {}, "", 300ms);
  EXPECT_FALSE(hung.answered);

  hub_->setConnectionFault(FakeHub::ConnectionFault::kNone);
  // The 500 queued before the drop and the hang is still there, since neither used it up; the
  // request after it reaches the catalogue.
  EXPECT_EQ(send("GET", "/v1/bootstrap", {}, "").status, 500);
  EXPECT_EQ(send("GET", "/v1/bootstrap", {}, "").status, 200);

  const auto seen = hub_->requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].status, 0);
  EXPECT_EQ(seen[1].status, 0);
  EXPECT_EQ(seen[3].status, 200);

  // A connection still hanging when the hub goes away does not hold it up.
  hub_->setConnectionFault(FakeHub::ConnectionFault::kHang);
  EXPECT_FALSE(send("GET", "/v1/bootstrap", {}, "", 300ms).answered);
  // The check is that this call returns: a destructor waiting for the held connection would stall
  // the run here.
  hub_.reset();
}

}  // namespace
}  // namespace orv::testbed
