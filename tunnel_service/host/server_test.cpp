#include "host/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "base/task_group.h"
#include "host/test_client.h"
#include "support/testing.h"

namespace orv::host {
namespace {

using namespace std::chrono_literals;
using namespace orv::host::testing;
using Ordered = base::json::Ordered;

// A server whose commands are a small script: "echo" answers its args, "fail"
// fails, "none" answers nothing, "bad" answers a string that is not UTF-8,
// "tail" a 1 MiB string, "state" and "killSwitch" small objects, and "wait"
// blocks until the gate opens.
class ServerTest : public ::testing::Test {
 protected:
  void start(Server::Options options = {}) {
    server_ = std::make_unique<Server>(
        [this](const std::string& cmd, const base::json::Value& args) -> Answer {
          calls_++;
          if (cmd == "echo") return std::optional<Ordered>(Ordered::parse(args.dump()));
          if (cmd == "fail") return base::Error("it failed");
          if (cmd == "none") return std::optional<Ordered>();
          if (cmd == "bad") return std::optional<Ordered>(Ordered(std::string("a\xff")));
          if (cmd == "tail") return std::optional<Ordered>(Ordered(std::string(1 << 20, 'x')));
          if (cmd == "state") return std::optional<Ordered>(Ordered::parse(R"({"phase":"idle"})"));
          if (cmd == "killSwitch") return std::optional<Ordered>(Ordered::parse(R"({"blocking":true})"));
          if (cmd == "wait") {
            std::unique_lock lock(gate_mu_);
            max_running_ = std::max(max_running_, ++running_);
            gate_cv_.notify_all();
            gate_cv_.wait(lock, [&] { return open_; });
            --running_;
            return std::optional<Ordered>();
          }
          return base::Error("unknown call: " + cmd);
        },
        [this] {
          Ordered s;
          s["phase"] = phase_.load() ? "connected" : "idle";
          return s;
        },
        [](int) { return true; }, logx::Logger(), options);
    ASSERT_TRUE(server_->listen(listenAt(path())).ok());
  }
  // Held commands end before the server waits for them.
  void TearDown() override {
    openGate();
    server_.reset();
  }
  std::filesystem::path path() const { return dir_.path() / "s.sock"; }
  // Users other than root can reach the socket; the access rule is not the server's part.
  void openToAll() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(path(), std::filesystem::perms(0777));
  }
  int running() {
    std::lock_guard lock(gate_mu_);
    return running_;
  }
  // Waits (in real time) until the server has `n` subscribers.
  void awaitSubscribers(size_t n) {
    for (int i = 0; i < 2000 && server_->subscribers() != n; i++) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server_->subscribers(), n);
  }
  Ordered stateEvent(const char* phase) {
    Ordered data;
    data["phase"] = phase;
    return data;
  }

  // "wait" commands block until the gate opens.
  void awaitRunning(int n) {
    std::unique_lock lock(gate_mu_);
    gate_cv_.wait(lock, [&] { return running_ >= n; });
  }
  void openGate() {
    std::lock_guard lock(gate_mu_);
    open_ = true;
    gate_cv_.notify_all();
  }
  int maxRunning() {
    std::lock_guard lock(gate_mu_);
    return max_running_;
  }
  void awaitWaiting(size_t n) {
    for (int i = 0; i < 2000 && server_->commandsWaiting() != n; i++) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server_->commandsWaiting(), n);
  }

  testkit::TempDir dir_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool open_ = false;
  int running_ = 0;
  int max_running_ = 0;
  std::atomic<int> calls_{0};
  std::atomic<bool> phase_{false};
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, RequestLinesAndTheirAnswers) {
  start();
  struct Case {
    std::string request;
    std::optional<std::string> answer;  // nothing: closed without an answer
  };
  const Case cases[] = {
      {"{\"cmd\":\"echo\",\"args\":{\"b\":1,\"a\":2}}\n", R"({"ok":true,"result":{"a":2,"b":1}})"},
      {"{\"cmd\":\"echo\"}\r\n", R"({"ok":true,"result":null})"},
      {"{\"cmd\":\"echo\",\"args\":null}\n", R"({"ok":true,"result":null})"},
      {"{\"CMD\":\"none\"}\n", R"({"ok":true})"},
      {"{\"cmd\":\"none\",\"extra\":[1,2]}\n", R"({"ok":true})"},
      {"{\"cmd\":\"fail\"}\n", R"({"ok":false,"error":"it failed"})"},
      {"{\"cmd\":\"bad\"}\n", R"({"ok":true,"result":"a\ufffd"})"},
      {"{\"cmd\":\"Subscribe\"}\n", R"({"ok":false,"error":"unknown call: Subscribe"})"},
      {"{}\n", R"({"ok":false,"error":"unknown call: "})"},
      {"hello\n", R"({"ok":false,"error":"the call is not JSON"})"},
      {"{\"cmd\":\"none\"} x\n", R"({"ok":false,"error":"the call is not JSON"})"},
      {"{\"cmd\":5}\n", R"({"ok":false,"error":"the call is not JSON"})"},
      {"[\"cmd\"]\n", R"({"ok":false,"error":"the call is not JSON"})"},
      {"\n", R"({"ok":false,"error":"the call is not JSON"})"},
      {"{\"cmd\":\"none\"}\n{\"cmd\":\"fail\"}\n", R"({"ok":true})"},
      {"{\"cmd\":\"none\"}" + std::string(1, '\0') + "\n", R"({"ok":false,"error":"the call is not JSON"})"},
      {"{\"cmd\":\"no" + std::string(1, '\0') + "ne\"}\n", R"({"ok":false,"error":"the call is not JSON"})"},
      {std::string(1, '\0') + "{\"cmd\":\"none\"}\n", R"({"ok":false,"error":"the call is not JSON"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    base::UniqueFd fd = dial(path());
    ASSERT_TRUE(sendAll(fd.get(), c.request));
    std::string pending;
    EXPECT_EQ(readLine(fd.get(), pending), c.answer);
    // One answer, then the server closes: a second line is never read.
    EXPECT_TRUE(closedWithin(fd.get(), 5s));
    EXPECT_EQ(pending, "");
  }
}

TEST_F(ServerTest, ClosedWithoutAnswer) {
  Server::Options options;
  options.read_deadline = 300ms;
  options.max_line = 4096;
  start(options);
  struct Case {
    const char* name;
    std::function<void(int fd)> client;
  };
  const Case cases[] = {
      {"no line feed", [](int fd) { sendAll(fd, R"({"cmd":"none"})"); }},
      {"nothing at all", [](int) {}},
      {"one byte now and then",
       [](int fd) {
         for (int i = 0; i < 5; i++) {
           if (!sendAll(fd, "{")) return;
           std::this_thread::sleep_for(100ms);
         }
       }},
      {"half closed early", [](int fd) { sendAll(fd, R"({"cmd":"none"})"), ::shutdown(fd, SHUT_WR); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd = dial(path());
    const auto begun = std::chrono::steady_clock::now();
    c.client(fd.get());
    std::string pending;
    EXPECT_EQ(readLine(fd.get(), pending, 10s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 8s);
  }
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(request(path(), "{\"cmd\":\"none\"}\n"), R"({"ok":true})");
}

TEST_F(ServerTest, SubscriptionStreamsStateUntilTheClientWritesALine) {
  start();
  base::UniqueFd a = dial(path());
  ASSERT_TRUE(sendAll(a.get(), "{\"cmd\":\"subscribe\",\"args\":[1]}\n"));
  std::string pa;
  EXPECT_EQ(readLine(a.get(), pa), R"({"event":"state","data":{"phase":"idle"}})");
  awaitSubscribers(1);

  server_->broadcast("state", stateEvent("catalog"));
  server_->broadcast("state", stateEvent("connected"));
  EXPECT_EQ(readLine(a.get(), pa), R"({"event":"state","data":{"phase":"catalog"}})");
  EXPECT_EQ(readLine(a.get(), pa), R"({"event":"state","data":{"phase":"connected"}})");

  // Bytes without a line feed keep the subscription; a line ends it.
  ASSERT_TRUE(sendAll(a.get(), "keep"));
  server_->broadcast("state", stateEvent("idle"));
  EXPECT_EQ(readLine(a.get(), pa), R"({"event":"state","data":{"phase":"idle"}})");
  EXPECT_EQ(server_->subscribers(), 1u);
  ASSERT_TRUE(sendAll(a.get(), " going\n"));
  EXPECT_TRUE(closedWithin(a.get(), 5s));
  awaitSubscribers(0);
  EXPECT_EQ(calls_.load(), 0);
}

// What a subscriber sends in the same write as its request is read first:
// a line there ends the subscription after the first event; bytes without
// a line feed keep it.
TEST_F(ServerTest, BytesSentWithTheSubscriptionCount) {
  start();
  struct Case {
    std::string after;
    bool stays;
  };
  for (const Case& c :
       {Case{"{\"cmd\":\"state\"}\n", false}, Case{"\n", false}, Case{"x\ny", false}, Case{"no line feed", true}}) {
    SCOPED_TRACE(c.after);
    base::UniqueFd fd = dial(path());
    ASSERT_TRUE(sendAll(fd.get(), "{\"cmd\":\"subscribe\"}\n" + c.after));
    std::string pending;
    EXPECT_EQ(readLine(fd.get(), pending), R"({"event":"state","data":{"phase":"idle"}})");
    if (c.stays) {
      awaitSubscribers(1);
      server_->broadcast("state", stateEvent("connected"));
      EXPECT_EQ(readLine(fd.get(), pending), R"({"event":"state","data":{"phase":"connected"}})");
      ASSERT_TRUE(sendAll(fd.get(), "\n"));
    }
    EXPECT_TRUE(closedWithin(fd.get(), 5s));
    awaitSubscribers(0);
  }
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(ServerTest, CloseEndsSubscribersAndRefusesNewClients) {
  start();
  std::vector<base::UniqueFd> subs;
  for (int i = 0; i < 3; i++) {
    subs.push_back(dial(path()));
    ASSERT_TRUE(sendAll(subs.back().get(), "{\"cmd\":\"subscribe\"}\n"));
  }
  awaitSubscribers(3);
  server_->close();
  for (auto& s : subs) {
    std::string pending;
    readLine(s.get(), pending);  // the first state line, if it came before the close
    EXPECT_TRUE(closedWithin(s.get(), 5s));
  }
  EXPECT_FALSE(dial(path()).valid());
  EXPECT_EQ(server_->subscribers(), 0u);
}

TEST_F(ServerTest, ASubscriberThatStopsReadingIsDroppedAndDelaysNoOne) {
  Server::Options options;
  options.subscriber_queue = 8;
  start(options);
  // The stuck one has a tiny receive buffer and never reads.
  base::UniqueFd stuck(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 1024;
  ::setsockopt(stuck.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(stuck.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(sendAll(stuck.get(), "{\"cmd\":\"subscribe\"}\n"));
  std::vector<base::UniqueFd> good;
  std::vector<std::string> pending(2);
  for (int i = 0; i < 2; i++) {
    good.push_back(dial(path()));
    ASSERT_TRUE(sendAll(good.back().get(), "{\"cmd\":\"subscribe\"}\n"));
    ASSERT_TRUE(readLine(good.back().get(), pending[i]).has_value());
  }
  awaitSubscribers(3);

  // Big events fill the stuck client's buffers at once; the others read along.
  Ordered big;
  big["phase"] = std::string(60000, 'x');
  constexpr int kEvents = 200;
  std::vector<std::thread> readers;
  std::atomic<int> received{0};
  for (int i = 0; i < 2; i++) {
    readers.emplace_back([&, i] {
      for (int e = 0; e < kEvents; e++) {
        if (!readLine(good[i].get(), pending[i])) return;
        received++;
      }
    });
  }
  for (int e = 0; e < kEvents; e++) {
    server_->broadcast("state", big);
    // Paced so that the readers stay within their queues however slow the
    // machine is; the stuck client's queue fills all the same.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (received.load() < 2 * e && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(received.load(), 2 * kEvents);
  awaitSubscribers(2);
  EXPECT_TRUE(closedWithin(stuck.get(), 5s));
}

// Commands run on a fixed set of workers behind a bounded queue; beyond it,
// and when no thread can be had at all, the command is answered an error.
TEST_F(ServerTest, CommandsWaitForAFixedSetOfWorkersAndTheRestAreTurnedAway) {
  Server::Options options;
  options.workers = 2;
  options.queued_commands = 2;
  start(options);
  constexpr std::string_view kBusy = R"({"ok":false,"error":"the service is busy"})";
  std::vector<std::future<std::optional<std::string>>> held;
  for (int i = 0; i < 2; i++) {
    held.push_back(std::async(std::launch::async, [&] { return request(path(), "{\"cmd\":\"wait\"}\n"); }));
  }
  awaitRunning(2);
  for (size_t i = 0; i < 2; i++) {
    held.push_back(std::async(std::launch::async, [&] { return request(path(), "{\"cmd\":\"wait\"}\n"); }));
    awaitWaiting(i + 1);
  }
  EXPECT_EQ(request(path(), "{\"cmd\":\"none\"}\n"), kBusy);
  openGate();
  for (auto& h : held) EXPECT_EQ(h.get(), R"({"ok":true})");
  EXPECT_EQ(maxRunning(), 2);
  EXPECT_EQ(request(path(), "{\"cmd\":\"none\"}\n"), R"({"ok":true})");
}

TEST_F(ServerTest, AWorkerThatCannotBeMadeIsAnErrorNotACrash) {
  struct Case {
    int threads_to_be_had;
    std::string answer;
  };
  for (const Case& c : {Case{0, R"({"ok":false,"error":"the service is busy"})"}, Case{1, R"({"ok":true})"}}) {
    SCOPED_TRACE(c.threads_to_be_had);
    server_.reset();
    base::TaskGroup threads;
    std::atomic<int> left{c.threads_to_be_had};
    Server::Options options;
    options.start_thread = [&](std::function<void()> fn) { return left-- > 0 && threads.go(std::move(fn)); };
    openGate();
    std::filesystem::remove(path());
    start(options);
    // With one thread to be had, it serves every command in turn.
    std::vector<std::future<std::optional<std::string>>> answers;
    for (int i = 0; i < 3; i++) {
      answers.push_back(std::async(std::launch::async, [&] { return request(path(), "{\"cmd\":\"wait\"}\n"); }));
    }
    for (auto& a : answers) EXPECT_EQ(a.get(), c.answer);
    server_.reset();
  }
  EXPECT_LE(maxRunning(), 1);
}

// A user other than root gets a bounded number of connections and
// subscriptions; root is never turned away.
TEST_F(ServerTest, ConnectionsAndSubscriptionsAreCappedPerUserButRoot) {
  Server::Options options;
  options.connections_per_user = 6;
  options.subscribers_per_user = 3;
  start(options);
  openToAll();
  constexpr uid_t kUser = 65534;
  std::vector<base::UniqueFd> fds = dialAs(path(), kUser, 7);
  ASSERT_EQ(fds.size(), 7u);
  // The connection over the cap is closed unread.
  EXPECT_TRUE(closedWithin(fds[6].get(), 5s));
  // Of the six it keeps, three may subscribe; the fourth is refused.
  std::vector<std::string> pending(6);
  for (size_t i = 0; i < 4; i++) ASSERT_TRUE(sendAll(fds[i].get(), "{\"cmd\":\"subscribe\"}\n"));
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(readLine(fds[i].get(), pending[i]), R"({"event":"state","data":{"phase":"idle"}})");
  }
  EXPECT_EQ(readLine(fds[3].get(), pending[3]), R"({"ok":false,"error":"too many subscriptions"})");
  EXPECT_TRUE(closedWithin(fds[3].get(), 5s));
  awaitSubscribers(3);
  // Root is answered, and may subscribe beyond the user's cap.
  EXPECT_EQ(request(path(), "{\"cmd\":\"none\"}\n"), R"({"ok":true})");
  std::vector<base::UniqueFd> root_subs;
  for (int i = 0; i < 4; i++) {
    root_subs.push_back(dial(path()));
    ASSERT_TRUE(sendAll(root_subs.back().get(), "{\"cmd\":\"subscribe\"}\n"));
  }
  awaitSubscribers(7);
  // A place freed is a place to be had again.
  fds[0].reset();
  awaitSubscribers(6);
  std::vector<base::UniqueFd> again = dialAs(path(), kUser, 1);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(sendAll(again[0].get(), "{\"cmd\":\"subscribe\"}\n"));
  std::string p;
  EXPECT_EQ(readLine(again[0].get(), p), R"({"event":"state","data":{"phase":"idle"}})");
}

// Near the descriptor limit the server accepts nobody, so that the rest of
// the service keeps descriptors to work with; the waiting client is served
// once there are some again.
TEST_F(ServerTest, NoConnectionIsTakenInTheDescriptorReserve) {
  Server::Options options;
  options.descriptor_reserve = 16;
  start(options);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = ::dup(0);
  ::close(lowest);
  rlimit lim = saved;
  lim.rlim_cur = static_cast<rlim_t>(lowest) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  // The server was already waiting for a connection: that one is closed.
  base::UniqueFd first = dial(path());
  ASSERT_TRUE(first.valid());
  EXPECT_TRUE(closedWithin(first.get(), 5s));
  // The next waits in the backlog.
  base::UniqueFd fd = dial(path());
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(sendAll(fd.get(), "{\"cmd\":\"none\"}\n"));
  std::string pending;
  EXPECT_EQ(readLine(fd.get(), pending, 300ms), std::nullopt);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(readLine(fd.get(), pending), R"({"ok":true})");
  EXPECT_EQ(calls_.load(), 1);
}

// True once every one of `fds` has bytes to read.
bool allReadable(const std::vector<base::UniqueFd>& fds, size_t from = 0, size_t to = SIZE_MAX) {
  for (size_t i = from; i < std::min(to, fds.size()); i++) {
    pollfd p{fds[i].get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
  }
  return true;
}

constexpr auto kNoLimit = std::chrono::hours(1);  // the test's own time-out ends a hang
const std::string kTailLine = R"({"ok":true,"result":")" + std::string(1 << 20, 'x') + "\"}";
constexpr std::string_view kBusyLine = R"({"ok":false,"error":"the service is busy"})";

// Partial lines are bounded by the line limit, and the answers that one user
// does not read by that user's budget.
TEST_F(ServerTest, LongLinesAndUnreadAnswersStayWithinBounds) {
  Server::Options options;
  options.answer_budget = 2 * (kTailLine.size() + 1) + 100;
  options.answer_size = [](std::string_view cmd, const base::json::Value&) {
    return cmd == "tail" ? kTailLine.size() + 1 : kSmallAnswer;
  };
  // Nothing is cut while the test looks, however slow the machine.
  options.read_deadline = kNoLimit;
  options.write_deadline = kNoLimit;
  start(options);
  openToAll();
  // Lines up to 64 KiB are taken, even 200 of them at once; a longer one is
  // answered that it is too long.
  std::vector<base::UniqueFd> partial;
  const std::string head = "{\"cmd\":\"none\"" + std::string(60 << 10, ' ');
  for (int i = 0; i < 200; i++) {
    partial.push_back(dial(path()));
    ASSERT_TRUE(sendAll(partial.back().get(), head)) << i;
  }
  {
    base::UniqueFd fd = dial(path());
    sendAll(fd.get(), std::string(64 << 10, ' ') + "{}\n");  // may be cut off by the close
    std::string pending;
    EXPECT_EQ(readLine(fd.get(), pending, kNoLimit), R"({"ok":false,"error":"the call is too long"})");
    EXPECT_TRUE(closedWithin(fd.get(), kNoLimit));
  }
  for (auto& fd : partial) {
    ASSERT_TRUE(sendAll(fd.get(), "}\n"));
    std::string pending;
    EXPECT_EQ(readLine(fd.get(), pending, kNoLimit), R"({"ok":true})");
  }
  partial.clear();

  // Ten tails of 1 MiB that their user does not read: two fit into the
  // budget, the rest are told to come back without being run.
  constexpr uid_t kUser = 65534;
  std::vector<base::UniqueFd> tails = dialAs(path(), kUser, 10);
  ASSERT_EQ(tails.size(), 10u);
  const int calls_before = calls_;
  for (auto& fd : tails) ASSERT_TRUE(sendAll(fd.get(), "{\"cmd\":\"tail\"}\n"));
  // Every client has the start of its answer before any of them reads, and
  // the refusals' writes are done once their completions have run.
  while (!allReadable(tails)) std::this_thread::sleep_for(5ms);
  const size_t expected = 2 * (kTailLine.size() + 1);
  while (server_->answerBytes() != expected) std::this_thread::sleep_for(5ms);
  int full = 0, refused = 0;
  for (auto& fd : tails) {
    std::string pending;
    auto line = readLine(fd.get(), pending, kNoLimit);
    ASSERT_TRUE(line.has_value());
    if (*line == kTailLine) full++;
    if (*line == kBusyLine) refused++;
  }
  EXPECT_EQ(full, 2);
  EXPECT_EQ(refused, 8);
  EXPECT_EQ(calls_ - calls_before, 2);
  tails.clear();
  while (server_->answerBytes() != 0) std::this_thread::sleep_for(5ms);
}

// Each user's unread answers, root's too, have a budget: a command whose
// answer would not fit is answered that the service is busy before it runs,
// never after; and once the answers are dropped, their memory is handed back.
TEST_F(ServerTest, EachUserAndRootHaveABudgetDecidedBeforeACommandRuns) {
  struct Case {
    const char* who;
    uid_t uid;  // 0: root
    size_t fit;
  };
  for (const Case& c : {Case{"a user", 65534, 2}, Case{"root", 0, 3}}) {
    SCOPED_TRACE(c.who);
    server_.reset();
    std::filesystem::remove(path());
    Server::Options options;
    options.answer_budget = 2 * (kTailLine.size() + 1);
    options.root_answer_budget = 3 * (kTailLine.size() + 1);
    options.answer_size = [](std::string_view cmd, const base::json::Value&) {
      return cmd == "tail" ? kTailLine.size() + 1 : kSmallAnswer;
    };
    std::atomic<int> released{0};
    options.release_memory = [&] { ++released; };
    options.release_after = kTailLine.size();
    options.read_deadline = kNoLimit;
    options.write_deadline = kNoLimit;
    start(options);
    openToAll();
    auto connections = [&](size_t n) {
      if (c.uid != 0) return dialAs(path(), c.uid, n);
      std::vector<base::UniqueFd> out;
      for (size_t i = 0; i < n; i++) out.push_back(dial(path()));
      return out;
    };
    std::vector<base::UniqueFd> tails = connections(c.fit + 1);
    ASSERT_EQ(tails.size(), c.fit + 1);
    const int calls_before = calls_;
    for (auto& fd : tails) ASSERT_TRUE(sendAll(fd.get(), "{\"cmd\":\"tail\"}\n"));
    while (!allReadable(tails) || server_->answerBytes() != c.fit * (kTailLine.size() + 1)) {
      std::this_thread::sleep_for(5ms);
    }
    // With the budget full, a small command is refused as well.
    std::vector<base::UniqueFd> more = connections(1);
    ASSERT_EQ(more.size(), 1u);
    ASSERT_TRUE(sendAll(more[0].get(), "{\"cmd\":\"killSwitch\"}\n"));
    std::string p;
    EXPECT_EQ(readLine(more[0].get(), p, kNoLimit), kBusyLine);
    size_t full = 0, refused = 0;
    for (auto& fd : tails) {
      std::string pending;
      auto line = readLine(fd.get(), pending, kNoLimit);
      ASSERT_TRUE(line.has_value());
      full += *line == kTailLine;
      refused += *line == kBusyLine;
    }
    EXPECT_EQ(full, c.fit);
    EXPECT_EQ(refused, 1u);
    // Only what fitted ran.
    EXPECT_EQ(static_cast<size_t>(calls_ - calls_before), c.fit);
    tails.clear();
    EXPECT_TRUE(testkit::waitFor([&] { return server_->answerBytes() == 0 && released > 0; }));
    server_.reset();
  }
}

// One user with many slow commands in flight and a full budget of unread
// answers delays nobody else: another user's "state" and root's
// "killSwitch" are answered while that user's commands are still held.
TEST_F(ServerTest, OneUsersLoadMakesNoOtherUserWait) {
  Server::Options options;
  options.connections_per_user = 128;
  // Room for sixteen tails and A's sixty-four small commands.
  options.answer_budget = 16 * (kTailLine.size() + 1) + 64 * kSmallAnswer;
  options.answer_size = [](std::string_view cmd, const base::json::Value&) {
    return cmd == "tail" ? kTailLine.size() + 1 : kSmallAnswer;
  };
  options.quick = [](std::string_view cmd) { return cmd != "wait" && cmd != "tail"; };
  options.read_deadline = kNoLimit;
  options.write_deadline = kNoLimit;
  start(options);
  openToAll();
  constexpr uid_t kA = 65534, kB = 65533;
  std::vector<base::UniqueFd> a = dialAs(path(), kA, 80);
  ASSERT_EQ(a.size(), 80u);
  // Sixteen large answers that A does not read fill A's budget.
  for (size_t i = 0; i < 16; i++) ASSERT_TRUE(sendAll(a[i].get(), "{\"cmd\":\"tail\"}\n"));
  while (!allReadable(a, 0, 16) || server_->answerBytes() != 16 * (kTailLine.size() + 1)) {
    std::this_thread::sleep_for(5ms);
  }
  // Sixty-four slow commands of A, held: a few run, the rest wait.
  for (size_t i = 16; i < 80; i++) ASSERT_TRUE(sendAll(a[i].get(), "{\"cmd\":\"wait\"}\n"));
  while (static_cast<size_t>(running()) + server_->commandsWaiting() != 64) std::this_thread::sleep_for(5ms);

  std::vector<base::UniqueFd> b = dialAs(path(), kB, 1);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_TRUE(sendAll(b[0].get(), "{\"cmd\":\"state\"}\n"));
  std::string pending;
  EXPECT_EQ(readLine(b[0].get(), pending), R"({"ok":true,"result":{"phase":"idle"}})");
  EXPECT_EQ(request(path(), "{\"cmd\":\"killSwitch\",\"args\":{\"on\":true}}\n"),
            R"({"ok":true,"result":{"blocking":true}})");
  // Root's large answers come out of a budget of its own.
  EXPECT_EQ(request(path(), "{\"cmd\":\"tail\"}\n"), kTailLine);
  // A's commands were still held all along.
  EXPECT_EQ(server_->commandsWaiting() + static_cast<size_t>(running()), 64u);
  EXPECT_EQ(maxRunning(), 4);
  // Once A has read its answers, its held commands are answered too.
  for (size_t i = 0; i < 16; i++) {
    std::string p;
    EXPECT_EQ(readLine(a[i].get(), p, kNoLimit), kTailLine) << i;
  }
  while (server_->answerBytes() != 0) std::this_thread::sleep_for(5ms);
  openGate();
  for (size_t i = 16; i < 80; i++) {
    std::string p;
    EXPECT_EQ(readLine(a[i].get(), p, kNoLimit), R"({"ok":true})") << i;
  }
}

// A command that waits for a worker is not run once its client has gone; a
// client that only shut its sending side still gets its answer.
TEST_F(ServerTest, AWaitingCommandWhoseClientWentIsNotRun) {
  Server::Options options;
  options.workers = 1;
  start(options);
  auto first = std::async(std::launch::async, [&] { return request(path(), "{\"cmd\":\"wait\"}\n"); });
  awaitRunning(1);
  base::UniqueFd gone = dial(path());
  ASSERT_TRUE(sendAll(gone.get(), "{\"cmd\":\"wait\"}\n"));
  base::UniqueFd half = dial(path());
  ASSERT_TRUE(sendAll(half.get(), "{\"cmd\":\"none\"}\n"));
  while (server_->commandsWaiting() != 2) std::this_thread::sleep_for(5ms);
  gone.reset();
  ::shutdown(half.get(), SHUT_WR);
  while (server_->commandsWaiting() != 1) std::this_thread::sleep_for(5ms);
  openGate();
  EXPECT_EQ(first.get(), R"({"ok":true})");
  std::string pending;
  EXPECT_EQ(readLine(half.get(), pending, kNoLimit), R"({"ok":true})");
  EXPECT_EQ(request(path(), "{\"cmd\":\"none\"}\n"), R"({"ok":true})");
  EXPECT_EQ(calls_.load(), 3);
  EXPECT_EQ(maxRunning(), 1);
}

// The stop lets unread answers go out for a while, once: a later join
// returns at once.
TEST_F(ServerTest, ALaterJoinDoesNotWaitForTheAnswersAgain) {
  Server::Options options;
  options.drain_limit = 2s;
  options.write_deadline = kNoLimit;
  start(options);
  base::UniqueFd unread = dial(path());
  ASSERT_TRUE(sendAll(unread.get(), "{\"cmd\":\"tail\"}\n"));
  while (server_->answerBytes() == 0) std::this_thread::sleep_for(5ms);
  server_->close();
  server_->join();
  const auto begun = std::chrono::steady_clock::now();
  server_->join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, options.drain_limit);
}

}  // namespace
}  // namespace orv::host
