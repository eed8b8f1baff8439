// The recorder uploading through the API client to the backend simulator over
// real TLS on loopback: batches, signatures, the exact bytes of the lines, and
// what stays buffered when an upload does not go through.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "fakehub/fakehub.h"
#include "hub/hub.h"
#include "identity/identity.h"
#include "support/testing.h"
#include "telemetry/recorder.h"

namespace orv {
namespace {

using testbed::FakeHub;

// Builds a recorder whose upload callback goes through a real client to an in-process hub, then
// compares what the hub received with what the recorder had buffered. A test usually registers the
// device, fills the buffer with 1000 lines and calls flush, which sends them in batches of 500.
// The hub's request list gives statuses, counters and batch ids, while its telemetry lines show
// the accepted content. The captured log and the buffer's remaining lines show the client's side
// of the same exchange.
constexpr const char* kPath = "/v1/telemetry";

// Names the first line that differs instead of printing a thousand.
void expectSameLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // Not redundant with the comparison below: when one list is a prefix of the other, mismatch
  // reaches an end and no differing line is reported, so only the size check fails.
  EXPECT_EQ(got.size(), want.size());
  auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (diff.first != got.end() && diff.second != want.end()) {
    ADD_FAILURE() << "line " << (diff.first - got.begin()) << " differs:\n  got  " << *diff.first << "\n  want "
                  << *diff.second;
  }
}

class TelemetryUpload : public ::testing::Test {
 protected:
  // Also called from inside a test that loops over cases, so it must replace all state that a case
  // inspects. The log is cleared because a message left from an earlier case would satisfy a later
  // check.
  void SetUp() override {
    dir_ = std::make_unique<testkit::TempDir>();
    log_.clear();
    tenant_ = base::crypto::ed25519Generate();
    FakeHub::Options o;
    o.tenant_public_key = tenant_.public_key;
    // Looks up on_request_ at call time, so a test can install its hook after the hub has started.
    o.on_request = [this](const FakeHub::Seen& s) {
      if (on_request_) on_request_(s);
    };
    auto hub = FakeHub::start(o);
    ASSERT_TRUE(hub.ok()) << hub.error().text();
    hub_ = std::move(*hub);
    store_ = std::make_shared<identity::MemoryStore>();
    id_ = std::make_shared<identity::Manager>(store_, logx::Logger());

    hub::Config c;
    c.api_base = "https://127.0.0.1:" + std::to_string(hub_->port());
    c.platform = "linux";
    c.app_version = "1.4.0";
    c.os_version = "Debian 12";
    c.tenant_key = tenant_.private_key;
    c.identity = id_;
    c.extra_ca_pem = hub_->pki().ca_pem;
    client_ = std::make_unique<hub::Client>(std::move(c));

    rec_ = std::make_unique<telemetry::Recorder>(std::make_shared<telemetry::Buffer>(dir_->path(), log_.logger()),
                                                 log_.logger());
    rec_->app_version = "1.4.0";
    rec_->os = "linux";
    // Passes the client's error on unchanged, which lets the tests recover hub::APIError or
    // errNotRegistered from the flush result.
    rec_->upload = [this](const base::Context& ctx, const std::string& batch,
                          const std::vector<std::string>& lines) -> base::Result<int> {
      auto accepted = client_->telemetry(ctx, batch, lines);
      if (!accepted) return accepted.error();
      return static_cast<int>(*accepted);
    };
  }

  // Uses EXPECT because a fatal ASSERT returns without a value and would not compile in a function
  // returning a string. Clearing the requests leaves only what the test itself causes.
  std::string registerDevice() {
    base::Status s = client_->registerDevice(ctx_);
    EXPECT_TRUE(s.ok()) << s.error().text();
    hub_->clearRequests();
    return id_->get()->device_id;
  }

  // 1000 lines, a quarter of each kind, with texts the encoder escapes.
  std::vector<std::string> fill() {
    // Four records a round for 250 rounds make the 1000 lines, enough for two batches.
    for (int i = 0; i < 250; ++i) {
      const std::string n = std::to_string(i);
      // The remainders vary the arguments independently: i = 0 gives true, an empty text and -1,
      // while i = 1 gives false, "user" and 1.
      rec_->lifecycleOf(i % 2 == 0, "tunnel-up", "app", i % 3 == 0 ? "" : "user", i % 5 == 0 ? -1 : i, "s-0a1b2c3d");
      rec_->logf("wg_probe", {{"n", n}, {"text", "«ключ» <b>&amp; \"q\"\t\u2028 \xF0\x9F\x94\x91"}});
      // The operand is widened before the shift, since shifting a 32-bit int by 40 is undefined.
      rec_->mem(uint64_t{1} << 40, 123456789 + i, i, 1000 * i, 2000 * i, "s-0a1b2c3d");
      telemetry::Attempt a;
      a.attempt_id = "a" + n;
      a.path = "wg";
      a.outcome = i % 2 ? "ok" : "C_TIMEOUT";
      a.endpoint = telemetry::Endpoint{"node-" + n, 51820, "udp", "wg"};
      a.ladder_trace = {{"node-" + n, 51820, "wg", "", "timeout"}, {"node-" + n, 443, "tls", "ws", "ok"}};
      // The fraction is one eighth, which a double holds exactly, so no rounding enters the
      // encoded number.
      a.established_at = 1700000000.125;
      if (i % 2 == 0) a.error_text = "handshake: \"no answer\"";
      rec_->attempt(a);
    }
    // Reading with take leaves the lines in the buffer; the flush that follows still has all of
    // them to send.
    std::vector<std::string> lines = rec_->buffer().take(telemetry::kMaxLines);
    EXPECT_EQ(lines.size(), 1000u);
    return lines;
  }

  // Refused uploads are included, in the order the hub lists them, so callers can index by
  // attempt.
  std::vector<FakeHub::Seen> uploadedLines() {
    std::vector<FakeHub::Seen> out;
    for (auto& s : hub_->requests()) {
      if (s.path == kPath) out.push_back(std::move(s));
    }
    return out;
  }

  bool logged(logx::Level level, const std::string& text) {
    auto v = log_.texts(level);
    return std::find(v.begin(), v.end(), text) != v.end();
  }

  // Members are destroyed in reverse order: the recorder goes before the client its callback uses,
  // and before the log its logger writes to.
  std::unique_ptr<testkit::TempDir> dir_;
  testkit::LogCapture log_;
  base::crypto::Ed25519Keys tenant_;
  std::function<void(const FakeHub::Seen&)> on_request_;  // outlives the hub that calls it
  std::unique_ptr<FakeHub> hub_;
  std::shared_ptr<identity::MemoryStore> store_;
  std::shared_ptr<identity::Manager> id_;
  std::unique_ptr<hub::Client> client_;
  std::unique_ptr<telemetry::Recorder> rec_;
  base::Context ctx_ = base::Context::background();
};

TEST_F(TelemetryUpload, FlushSendsTwoSignedBatchesOfTheBufferedBytes) {
  const std::string device = registerDevice();
  const std::vector<std::string> lines = fill();

  telemetry::FlushResult r = rec_->flush(ctx_);
  EXPECT_EQ(r.uploaded, 1000);
  // The streamed text is evaluated only when the assertion fails, so the empty error is not
  // dereferenced on success.
  ASSERT_FALSE(r.error) << r.error->text();

  auto sent = uploadedLines();
  ASSERT_EQ(sent.size(), 2u);
  // The fixed 4 and the [89ab] position are the version and variant digits of a random UUID, here
  // behind a "b-" prefix.
  const std::regex batch_id("b-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> ids;
  for (const auto& s : sent) {
    EXPECT_EQ(s.status, 200) << s.body;
    EXPECT_TRUE(s.signature_ok);
    EXPECT_EQ(s.device, device);
    auto body = base::json::parse(s.body);
    ASSERT_TRUE(body.ok());
    ids.push_back((*body)["batch_id"].get<std::string>());
    EXPECT_TRUE(std::regex_match(ids.back(), batch_id)) << ids.back();
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_LT(sent[0].counter, sent[1].counter);
  expectSameLines(hub_->telemetryLines(), lines);
  EXPECT_EQ(rec_->buffer().len(), 0u);
  auto infos = log_.texts(logx::Level::kInfo);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "telemetry: telemetry: sent 500 lines, server accepted 500"), 2);
}

// A refused batch and everything after it stay in the buffer; the next flush
// sends exactly those, with a counter past the refused one (the hub committed
// none, so reusing it would go unnoticed there).
TEST_F(TelemetryUpload, RefusedBatchStaysForTheNextFlush) {
  struct Case {
    const char* name;
    int refused_batch;  // 1 or 2
    int uploaded_first;
  };
  const Case cases[] = {{"first batch", 1, 0}, {"second batch", 2, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once; running it again gives each case its own hub,
    // identity and buffer.
    SetUp();
    registerDevice();
    const std::vector<std::string> lines = fill();
    const FakeHub::Fault fault{503, "A_UNAVAILABLE", "обслуживание"};
    auto uploads = std::make_shared<std::atomic<int>>(0);
    // The fault is queued while the preceding upload is being handled. For refused = 2 the first
    // upload makes the count 1, which equals 2 - 1, so the second gets the 503. For refused = 1
    // the target would be 0, which the incremented count cannot match, hence the direct push
    // below.
    on_request_ = [this, uploads, fault, refused = c.refused_batch](const FakeHub::Seen& s) {
      if (s.path == kPath && ++*uploads == refused - 1) hub_->pushFault(kPath, fault);
    };
    if (c.refused_batch == 1) hub_->pushFault(kPath, fault);

    telemetry::FlushResult r = rec_->flush(ctx_);
    EXPECT_EQ(r.uploaded, c.uploaded_first);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "hub: HTTP 503 A_UNAVAILABLE: обслуживание");
    ASSERT_NE(r.error->as<hub::APIError>(), nullptr);
    EXPECT_EQ(r.error->as<hub::APIError>()->status, 503);
    // The 500 is the size of the refused batch, not of the buffer: in the first case 1000 lines
    // remain.
    EXPECT_TRUE(logged(logx::Level::kWarn,
                       "telemetry: telemetry upload failed, 500 lines stay buffered: "
                       "hub: HTTP 503 A_UNAVAILABLE: обслуживание"));
    const std::vector<std::string> kept(lines.begin() + c.uploaded_first, lines.end());
    expectSameLines(rec_->buffer().take(telemetry::kMaxLines), kept);

    r = rec_->flush(ctx_);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.uploaded, static_cast<int>(kept.size()));
    // Across both flushes the hub holds each line once and in the original order, so nothing
    // accepted earlier was sent again.
    expectSameLines(hub_->telemetryLines(), lines);
    EXPECT_EQ(rec_->buffer().len(), 0u);
    auto sent = uploadedLines();
    ASSERT_EQ(sent.size(), 3u);
    // The statuses run 503, 200, 200 in the first case and 200, 503, 200 in the second.
    EXPECT_EQ(sent[c.refused_batch - 1].status, 503);
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_LT(sent[i - 1].counter, sent[i].counter);
  }
}

// flush() is not meant for a device without a registration; if it happens, the
// signed exchange refuses before any request or counter is spent.
TEST_F(TelemetryUpload, UnregisteredDeviceSendsNothingAndKeepsItsLines) {
  fill();
  telemetry::FlushResult r = rec_->flush(ctx_);
  EXPECT_EQ(r.uploaded, 0);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->is(hub::errNotRegistered()));
  EXPECT_TRUE(logged(logx::Level::kWarn,
                     "telemetry: telemetry upload failed, 500 lines stay buffered: hub: device is not registered"));
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_EQ(rec_->buffer().len(), 1000u);
  // Reads the client's own stored counter, which the hub's empty request list could not vouch for.
  EXPECT_EQ(id_->get()->counter, 0u);
}

}  // namespace
}  // namespace orv
