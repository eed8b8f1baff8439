/*
 * Runs a Recorder on a real Buffer in a temporary folder, with a fake clock and counting id
 * sources so that whole lines can be compared as text. The first tests fix the exact JSON of each
 * kind of line and what is written back into an attempt. The flush tests put a scripted function
 * in place of the upload and check which lines were sent, which stay in the file and what is
 * reported. The last ones use threads: writers that append during flushes, and a flush that must
 * not wait past its context for one that hangs.
 */
#include "telemetry/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "support/testing.h"

namespace orv::telemetry {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::LogCapture;
using testkit::readAll;
using testkit::TempDir;

// buf_ is declared before rec_, which takes it in its initializer. The lambdas read the clock and
// counters of the fixture, so a test may move the clock or reset a counter midway.
class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() {
    rec_.app_version = "1.2.3";
    rec_.os = "linux 6.1";
    rec_.now = [this] { return clock_.now(); };
    rec_.line_ids = [this] { return "l-" + std::to_string(++lines_); };
    rec_.batch_ids = [this] { return "b-" + std::to_string(++batches_); };
  }
  // The file's lines, one per record.
  std::vector<std::string> written() { return buf_->take(100000); }
  // Reads through take(), which cuts a file of more than 2000 lines; the tests here stay below
  // that.
  std::string last() {
    auto all = written();
    return all.empty() ? std::string() : all.back();
  }

  TempDir tmp_;
  LogCapture log_;
  // The 123 ms make the fraction visible: lines carry 1700000000.123.
  base::FakeClock clock_{base::WallTime(1'700'000'000'123ms)};
  std::shared_ptr<Buffer> buf_ = std::make_shared<Buffer>(tmp_.path(), log_.logger());
  Recorder rec_{buf_, log_.logger()};
  int lines_ = 0;
  int batches_ = 0;
};

TEST_F(RecorderTest, LifecycleLines) {
  rec_.lifecycleOf(true, "tunnel-up", "app", "user \"asked\"", 42, "s-0a1b2c3d");
  EXPECT_EQ(last(),
            R"({"kind":"lifecycle","line_id":"l-1","ts":1700000000.123,"event":"tunnel-up","started_by":"app",)"
            R"("reason":"user \"asked\"","session_uptime_sec":42,"session_id":"s-0a1b2c3d","app_version":"1.2.3",)"
            R"("include_all_networks":true})");
  // The reason is quoted for the log, so its own quotation marks appear escaped there.
  EXPECT_THAT(log_.infos(), ElementsAre("telemetry: lifecycle tunnel-up started_by=app reason=\"user \\\"asked\\\"\" "
                                        "session=s-0a1b2c3d include_all_networks=true"));

  // Empty texts are null, a negative uptime is null, an empty session id is
  // left out; a whole second has no fraction.
  clock_.jumpWall(-123ms);
  rec_.lifecycle("tunnel-stop", "", "", "", -1);
  EXPECT_EQ(last(), R"({"kind":"lifecycle","line_id":"l-2","ts":1700000000,"event":"tunnel-stop","started_by":null,)"
                    R"("reason":null,"session_uptime_sec":null,"app_version":"1.2.3","include_all_networks":false})");

  // lifecycle() asks this function on each call, so setting it now changes the next line. The
  // uptime of 0 below is written as 0, since only negative values become null.
  rec_.include_all_networks = [] { return true; };
  rec_.lifecycle("probe", "", "", "s-1", 0);
  EXPECT_EQ(
      last(),
      R"({"kind":"lifecycle","line_id":"l-3","ts":1700000000,"event":"probe","started_by":null,)"
      R"("reason":null,"session_uptime_sec":0,"session_id":"s-1","app_version":"1.2.3","include_all_networks":true})");
}

TEST_F(RecorderTest, LogAndMemLines) {
  clock_.advance(7ms);  // 1700000000.130
  rec_.logf("wg_probe", {{"b", "2"}, {"a", "<1>"}});
  rec_.logf("wg_connect_start");
  // The largest 64-bit value must come out digit for digit; passing it through a double or a
  // signed integer would change it.
  rec_.mem(std::numeric_limits<uint64_t>::max(), 2048, 61, 10, 20, "s-0a1b2c3d");
  EXPECT_THAT(
      written(),
      ElementsAre(
          R"({"kind":"log","line_id":"l-1","ts":1700000000.13,"name":"wg_probe","params":{"a":"\u003c1\u003e","b":"2"}})",
          R"({"kind":"log","line_id":"l-2","ts":1700000000.13,"name":"wg_connect_start","params":{}})",
          R"({"kind":"mem","line_id":"l-3","ts":1700000000.13,"footprint_bytes":18446744073709551615,)"
          R"("available_bytes":2048,"session_uptime_sec":61,"rx_bytes":10,"tx_bytes":20,)"
          R"("session_id":"s-0a1b2c3d","app_version":"1.2.3"})"));
  // Log and memory records go to the file alone, without an info message.
  EXPECT_THAT(log_.infos(), IsEmpty());
}

TEST_F(RecorderTest, AttemptLineIsCompletedAndWrittenBack) {
  Attempt a;
  a.attempt_id = "0123456789abcdef0123456789abcdef";
  a.path = "wg";
  a.path_choice_reason = "probe_pick";
  a.outcome = "A_API_UNREACHABLE";
  a.network_type = "wifi";
  rec_.attempt(a);
  EXPECT_EQ(last(),
            R"({"kind":"attempt","line_id":"l-1","attempt_id":"0123456789abcdef0123456789abcdef","ts":1700000000.123,)"
            R"("path":"wg","path_choice_reason":"probe_pick","endpoint":null,"outcome":"A_API_UNREACHABLE",)"
            R"("ladder_trace":[],"catalog_version":0,"refreshed_catalog_and_retried":false,"handshake_retries":0,)"
            R"("established_at":null,"alive_60s":null,"network_type":"wifi","app_version":"1.2.3","os":"linux 6.1",)"
            R"("stage":null,"error_code":null,"error_text":null,"kill_switch":false,"stealth":false})");
  // The caller's struct must match the line just written, so that it can be stored or recorded
  // again under the same id.
  EXPECT_EQ(a.kind, "attempt");
  EXPECT_EQ(a.line_id, "l-1");
  EXPECT_EQ(a.ts, 1700000000.123);
  EXPECT_EQ(a.app_version, "1.2.3");
  EXPECT_EQ(a.os, "linux 6.1");
  // The log shortens the 32-digit attempt id to ten characters and an ellipsis, while the line in
  // the file keeps it whole.
  EXPECT_THAT(log_.infos(), ElementsAre("telemetry: attempt 0123456789\u2026 outcome=A_API_UNREACHABLE path=wg "
                                        "reason=probe_pick stage= error=\"\" trace=0"));
}

TEST_F(RecorderTest, AttemptKeepsGivenIdAndTime) {
  Attempt a;
  // This and the app_version "old" below must be replaced, whereas the given line id and time must
  // survive.
  a.kind = "whatever";
  a.line_id = "l-given";
  a.attempt_id = "short";
  a.ts = 1699999999.5;
  a.path = "tls";
  a.path_choice_reason = "udp_blocked";
  a.endpoint = Endpoint{"de-1", 443, "tcp", "tls"};
  a.outcome = "N_HANDSHAKE_TIMEOUT";
  // The first step has an empty transport, so its JSON lacks that member; the second has "tcp",
  // written between path and result.
  a.ladder_trace = {{"de-1", 51820, "wg", "", "timeout"}, {"de-1", 443, "tls", "tcp", "ok"}};
  a.catalog_version = -7;
  a.refreshed_catalog_and_retried = true;
  a.handshake_retries = 2;
  // A whole number of seconds is written without a fraction, as 1700000000.
  a.established_at = 1700000000.0;
  a.alive_60s = false;
  a.network_type = "ethernet";
  a.app_version = "old";
  a.stage = "handshake";
  // Set but empty, which must be written as "" and stay distinct from the null of an unset code.
  a.error_code = "";
  a.error_text = "no \"handshake\"";
  a.kill_switch = true;
  a.stealth = true;
  rec_.attempt(a);
  EXPECT_EQ(
      last(),
      R"({"kind":"attempt","line_id":"l-given","attempt_id":"short","ts":1699999999.5,"path":"tls",)"
      R"("path_choice_reason":"udp_blocked","endpoint":{"node_id":"de-1","port":443,"transport":"tcp","path":"tls"},)"
      R"("outcome":"N_HANDSHAKE_TIMEOUT","ladder_trace":[{"node_id":"de-1","port":51820,"path":"wg","result":"timeout"},)"
      R"({"node_id":"de-1","port":443,"path":"tls","transport":"tcp","result":"ok"}],"catalog_version":-7,)"
      R"("refreshed_catalog_and_retried":true,"handshake_retries":2,"established_at":1700000000,"alive_60s":false,)"
      R"("network_type":"ethernet","app_version":"1.2.3","os":"linux 6.1","stage":"handshake","error_code":"",)"
      R"("error_text":"no \"handshake\"","kill_switch":true,"stealth":true})");
  // The id source was not asked at all, so a given line id uses up no number.
  EXPECT_EQ(lines_, 0);
  EXPECT_THAT(log_.infos(), ElementsAre("telemetry: attempt short outcome=N_HANDSHAKE_TIMEOUT path=tls "
                                        "reason=udp_blocked stage=handshake error=\"no \\\"handshake\\\"\" trace=2"));

  // The engine keeps attempts in its own files and reads them back.
  auto parsed = base::json::parse(last());
  ASSERT_TRUE(parsed.ok());
  Attempt back;
  ASSERT_TRUE(read(*parsed, back).ok());
  // Comparing the encoded text covers every member at once, including the difference between unset
  // and empty.
  EXPECT_EQ(base::json::dump(to_json(back)), last());
}

TEST_F(RecorderTest, AttemptReadTreatsAbsentAndNullAsNone) {
  auto parsed =
      base::json::parse(R"({"attempt_id":"x","endpoint":null,"ladder_trace":null,"stage":"tls","unknown":1})");
  ASSERT_TRUE(parsed.ok());
  Attempt a;
  ASSERT_TRUE(read(*parsed, a).ok());
  EXPECT_EQ(a.attempt_id, "x");
  EXPECT_FALSE(a.endpoint);
  EXPECT_FALSE(a.established_at);
  EXPECT_EQ(a.stage, "tls");
  EXPECT_TRUE(a.ladder_trace.empty());
  // A value of the wrong type is an error and is not read as none.
  auto wrong = base::json::parse(R"({"established_at":"soon"})");
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(read(*wrong, a).ok());
}

// Upload that records each batch and answers from a script.
struct FakeUpload {
  std::vector<std::string> ids;
  std::vector<std::vector<std::string>> batches;
  // Accepts the whole batch unless a test replaces it. `call` counts from 1, because the batch is
  // stored before the answer is asked for.
  std::function<base::Result<int>(size_t call, size_t n)> answer = [](size_t, size_t n) { return static_cast<int>(n); };

  // The returned function points at this object, which must outlive any flush that uses it.
  Recorder::UploadFn fn() {
    return
        [this](const base::Context&, const std::string& id, const std::vector<std::string>& raw) -> base::Result<int> {
          ids.push_back(id);
          batches.push_back(raw);
          return answer(batches.size(), raw.size());
        };
  }
};

TEST_F(RecorderTest, FlushSendsFullBatchesUntilOneIsShort) {
  struct Case {
    int lines;
    std::vector<size_t> batches;
  };
  // The sizes lie around the batch limit. Exactly 500 gives one upload, because the second take is
  // empty and nothing is sent for it; 1001 needs a third batch of one line.
  const Case cases[] = {{0, {}}, {499, {499}}, {500, {500}}, {1000, {500, 500}}, {1001, {500, 500, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // Each case starts without a file, and with batch ids counting from b-1 again.
    std::filesystem::remove(buf_->path());
    log_.clear();
    batches_ = 0;
    for (int i = 0; i < c.lines; ++i) rec_.logf("n" + std::to_string(i));
    // Taken before the flush as the expected result; at most 1001 lines, so this take drops none.
    const auto before = written();
    FakeUpload up;
    rec_.upload = up.fn();
    FlushResult r = rec_.flush(base::Context::background());
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.uploaded, c.lines);
    EXPECT_EQ(buf_->len(), 0u);
    std::vector<size_t> sizes;
    std::vector<std::string> sent;
    for (const auto& b : up.batches) {
      sizes.push_back(b.size());
      sent.insert(sent.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.batches);
    // The batches joined together must equal the file's lines, so none is missing, repeated or
    // re-encoded between them.
    EXPECT_EQ(sent, before);  // raw bytes, oldest first
    for (size_t i = 0; i < up.ids.size(); ++i) EXPECT_EQ(up.ids[i], "b-" + std::to_string(i + 1));
    EXPECT_EQ(log_.infos().size(), c.batches.size());
  }
  // The log was cleared at the start of each case, so this is the 1001-line case alone. The
  // doubled prefix is right: one is the logger's name, the other belongs to the message.
  EXPECT_THAT(log_.infos(), ElementsAre("telemetry: telemetry: sent 500 lines, server accepted 500",
                                        "telemetry: telemetry: sent 500 lines, server accepted 500",
                                        "telemetry: telemetry: sent 1 lines, server accepted 1"));
}

TEST_F(RecorderTest, FlushWithoutUploadSendsNothing) {
  rec_.logf("x");
  FlushResult r = rec_.flush(base::Context::background());
  EXPECT_EQ(r.uploaded, 0);
  EXPECT_FALSE(r.error);
  // Without an upload function the line must stay for a later flush.
  EXPECT_EQ(buf_->len(), 1u);
}

TEST_F(RecorderTest, FlushRemovesSentLinesWhateverWasAccepted) {
  for (int i = 0; i < 3; ++i) rec_.logf("x");
  FakeUpload up;
  // The server takes one of three lines. The other two are removed as well, and `uploaded` counts
  // lines sent, not lines accepted.
  up.answer = [](size_t, size_t) { return 1; };
  rec_.upload = up.fn();
  EXPECT_EQ(rec_.flush(base::Context::background()).uploaded, 3);
  EXPECT_EQ(buf_->len(), 0u);
  EXPECT_THAT(log_.infos(), ElementsAre("telemetry: telemetry: sent 3 lines, server accepted 1"));
}

TEST_F(RecorderTest, UploadErrorKeepsTheRest) {
  for (int i = 0; i < 1000; ++i) rec_.logf("n" + std::to_string(i));
  const auto all = written();
  FakeUpload up;
  const base::Error boom("hub: telemetry: status 503");
  up.answer = [&](size_t call, size_t n) -> base::Result<int> {
    // The first batch succeeds and is removed before the second fails, so exactly the later 500
    // lines must remain, in order and unchanged.
    if (call == 2) return boom;
    return static_cast<int>(n);
  };
  rec_.upload = up.fn();
  FlushResult r = rec_.flush(base::Context::background());
  EXPECT_EQ(r.uploaded, 500);
  ASSERT_TRUE(r.error);
  // The upload's own error is passed on, so callers can still recognise it.
  EXPECT_TRUE(r.error->is(boom));
  EXPECT_EQ(written(), std::vector<std::string>(all.begin() + 500, all.end()));
  EXPECT_THAT(log_.warnings(),
              ElementsAre("telemetry: telemetry upload failed, 500 lines stay buffered: hub: telemetry: status 503"));
}

TEST_F(RecorderTest, FlushStopsWhenSentLinesCannotBeRemoved) {
  for (int i = 0; i < 1000; ++i) rec_.logf("n" + std::to_string(i));
  const std::filesystem::path tmp_file = buf_->path().string() + ".tmp" + std::to_string(::getpid());
  // A directory that is not empty under the rewrite's temporary name makes remove() fail. The 1000
  // lines are below the cap, so take() needs no rewrite and still works.
  std::filesystem::create_directory(tmp_file);
  testkit::writeAll(tmp_file / "keep", "x");
  FakeUpload up;
  rec_.upload = up.fn();
  FlushResult r = rec_.flush(base::Context::background());
  // A second upload would carry the same 500 lines again, since they are still in the file. The
  // count stays 500 although an error is returned, and the file keeps its 1000 lines.
  EXPECT_EQ(up.batches.size(), 1u);
  EXPECT_EQ(r.uploaded, 500);
  ASSERT_TRUE(r.error);
  const std::string cause = "remove " + tmp_file.string() + ": is a directory";
  EXPECT_EQ(r.error->text(), "telemetry: sent lines could not be removed: " + cause);
  EXPECT_THAT(log_.warnings(), ElementsAre("telemetry: sent lines could not be removed: " + cause));
  EXPECT_EQ(buf_->len(), 1000u);
}

TEST_F(RecorderTest, AppendsDuringFlushAreNeitherLostNorSentTwice) {
  // remove() deletes lines by their bytes, so two equal lines would vanish together. The fixture's
  // counter is also a plain int, which eight threads must not increment at once.
  rec_.line_ids = nullptr;  // real ids, so every line is distinct
  std::mutex mu;
  std::vector<std::string> uploaded;
  rec_.upload = [&](const base::Context&, const std::string&,
                    const std::vector<std::string>& raw) -> base::Result<int> {
    std::lock_guard lock(mu);
    uploaded.insert(uploaded.end(), raw.begin(), raw.end());
    return static_cast<int>(raw.size());
  };
  // 1200 lines in total, below the cap of 2000, so no trim can drop lines and upset the count.
  constexpr int kThreads = 8, kEach = 150;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) rec_.logf(fmt::format("t{}-{}", t, i));
      // Counted down after a writer's last append, so the loop below keeps flushing while the
      // others still write.
      --running;
    });
  }
  int flushed = 0;
  while (running > 0) flushed += rec_.flush(base::Context::background()).uploaded;
  for (auto& w : writers) w.join();
  // Read after the joins, when the file no longer changes: what was sent plus what is left must
  // make 1200. The next flush then sends the remainder.
  const size_t left = buf_->len();
  EXPECT_EQ(static_cast<size_t>(flushed) + left, static_cast<size_t>(kThreads * kEach));
  flushed += rec_.flush(base::Context::background()).uploaded;
  EXPECT_EQ(flushed, kThreads * kEach);
  EXPECT_EQ(buf_->len(), 0u);

  std::set<std::string> names;
  for (const std::string& raw : uploaded) {
    auto v = base::json::parse(raw);
    ASSERT_TRUE(v.ok()) << raw;
    names.insert((*v)["name"].get<std::string>());
  }
  // The two counts work together: 1200 uploaded lines with 1200 different names mean each record
  // was sent exactly once. A repeat would raise the first, a loss would lower the second.
  EXPECT_EQ(uploaded.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace orv::telemetry

namespace orv::telemetry {
namespace {

// An upload that never returns holds no one else past their own context: a
// flush that finds it under way gives up when its context ends, with nothing
// sent twice, and the next flush after it runs.
TEST_F(RecorderTest, AFlushWaitsForOneUnderWayOnlyWithinItsContext) {
  rec_.logf("x");
  std::mutex mu;
  std::condition_variable cv;
  bool hanging = false, let_go = false;
  int uploads = 0;
  rec_.upload = [&](const base::Context&, const std::string&,
                    const std::vector<std::string>& raw) -> base::Result<int> {
    std::unique_lock lock(mu);
    // The first upload alone hangs. Waiting on cv releases mu, so the test can read the flags
    // meanwhile.
    if (++uploads == 1) {
      hanging = true;
      cv.notify_all();
      cv.wait(lock, [&] { return let_go; });
    }
    return static_cast<int>(raw.size());
  };
  auto first = std::async(std::launch::async, [&] { return rec_.flush(base::Context::background()); });
  {
    std::unique_lock lock(mu);
    // Goes on once the first flush is inside its upload and so holds the turn; otherwise the
    // second flush might get there first.
    cv.wait(lock, [&] { return hanging; });
  }
  struct Case {
    const char* name;
    bool cancel;  // else the deadline passes
    std::string error;
  };
  for (const Case& c :
       {Case{"cancelled", true, "telemetry: another upload is under way: context canceled"},
        Case{"past its deadline", false, "telemetry: another upload is under way: context deadline exceeded"}}) {
    SCOPED_TRACE(c.name);
    auto cancelled = base::Context::withCancel(base::Context::background());
    // A child of the cancellable context with a deadline on the fake clock, so one flush call
    // serves both cases.
    auto limited = base::Context::withTimeout(cancelled, clock_, 5s);
    // It does not matter whether this flush is already waiting when its context ends or starts
    // afterwards: it checks the context before it sleeps, and the outcome is the same.
    auto second = std::async(std::launch::async, [&] { return rec_.flush(limited); });
    if (c.cancel) {
      cancelled.cancel();
    } else {
      clock_.awaitPending(1);
      // Moves the fake clock, so the deadline passes without five real seconds going by.
      clock_.advance(5s);
    }
    // A hang here is the fault: the test's own limit only reports it.
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    FlushResult r = second.get();
    EXPECT_EQ(r.uploaded, 0);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), c.error);
  }
  {
    std::lock_guard lock(mu);
    // Still the one hanging upload: neither flush that gave up has sent anything.
    EXPECT_EQ(uploads, 1);
    let_go = true;
    cv.notify_all();
  }
  // The first flush was not disturbed by the two that gave up, and finishes with its line.
  EXPECT_EQ(first.get().uploaded, 1);
  rec_.logf("y");
  // Shows that the turn was given back. The count of 1 also shows that "x" was removed and is not
  // sent with "y".
  EXPECT_EQ(rec_.flush(base::Context::background()).uploaded, 1);
}

}  // namespace
}  // namespace orv::telemetry
