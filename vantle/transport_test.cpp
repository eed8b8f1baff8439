/*
 * Runs the Unix-socket transport against real listeners on a socket file in a temporary folder. A
 * scripted server thread, a hand-bound socket or a forked child plays the service, while the test
 * thread waits for a call's outcome or runs an event loop for a subscription. Outcomes are reduced
 * to strings, so a test compares one text whether the call succeeded or failed. Thread and
 * descriptor tests read counts from /proc before and after, so their baselines must be taken once
 * the server and transport exist.
 */
#include "vantle/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace orv::vantle {
namespace {

using namespace std::chrono_literals;

// Gives a bound descriptor, or -1 on failure. A negative backlog skips the listen step. The zeroed
// address and the copy limit of one byte less keep the path terminated.
int bindAt(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (backlog >= 0 && ::listen(fd, backlog) != 0) return -1;
  return fd;
}

// Loops because a stream send may take only part of the data. MSG_NOSIGNAL matters: some clients
// here leave before the script is done, and SIGPIPE would otherwise end the test process. A failed
// send just stops.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Bytes up to and including the first line feed, or what came before the end.
std::string readRequest(int fd) {
  std::string got;
  char c;
  // Reading single bytes leaves whatever follows the line feed in the socket. A peer that closes
  // without sending yields an empty string.
  while (::recv(fd, &c, 1, 0) == 1) {
    got.push_back(c);
    if (c == '\n') break;
  }
  return got;
}

// True when the peer closes within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so bytes that keep arriving cannot stretch the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[256];
    // Data is read and dropped; only end of stream or an error counts as closed.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// Listing /proc/self/fd opens a descriptor that is itself counted, but equally in each reading, so
// comparisons still hold.
size_t countEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A listener in the test that serves each accepted connection with `handler`,
// one after the other, and keeps every request it read.
class ScriptServer {
 public:
  using Handler = std::function<void(int fd, const std::string& request)>;
  ScriptServer(std::string path, Handler handler, bool read_request = true)
      : path_(std::move(path)), handler_(std::move(handler)), read_request_(read_request) {
    // Binding and listening happen before the thread starts, so a client can connect as soon as
    // the constructor returns.
    fd_ = bindAt(path_, 64);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { run(); });
  }
  // The byte in the pipe wakes the poll in `run`. The join must come before the closes, since the
  // thread uses these descriptors, and it waits for a handler still at work.
  ~ScriptServer() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The requests once `n` connections were served, or what came within 10 s.
  std::vector<std::string> requestsOf(size_t n) {
    std::unique_lock lock(mu_);
    served_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // The stop pipe is checked before accepting, so a stop wins over connections still queued.
      if (::poll(p, 2, -1) <= 0 || p[1].revents) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req = read_request_ ? readRequest(c) : std::string();
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs: `requestsOf` returning means the requests were taken
        // in, not that they were answered. With `read_request_` off, an empty string stands for
        // the connection.
        requests_.push_back(req);
      }
      served_.notify_all();
      // Called without the lock, so a slow handler does not block a test that asks for the
      // requests.
      handler_(c, req);
      ::close(c);
    }
  }
  std::string path_;
  Handler handler_;
  bool read_request_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable served_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class TransportTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.filePath("svc.sock").toStdString(); }
  // Short waits keep the failure tests quick. `peer_uid` keeps its default of 0, so a listener
  // inside the test process is accepted only when the tests run as root.
  UnixSocketTransport::Options options() const {
    UnixSocketTransport::Options o;
    o.path = path();
    o.busy_wait = 50ms;
    o.worker_grace = 200ms;
    return o;
  }
  Outcome<std::string> call(UnixSocketTransport& t, std::string line, std::chrono::milliseconds timeout = 5s) {
    return ui::waitBounded(t.call(std::move(line), timeout), 20s);
  }

  QTemporaryDir dir_;
  // Transports keep a reference to this clock; as a fixture member it outlives those created
  // inside a test body.
  ui::QtClock clock_;
};

// The "answer: " prefix keeps an answer from passing for a failure reason. A failure of another
// kind than unreachable fails the test here.
std::string reasonOf(const Outcome<std::string>& o) {
  if (o.ok()) return "answer: " + o.value();
  EXPECT_EQ(o.error().kind, Error::Kind::kUnreachable);
  return o.error().detail;
}

TEST_F(TransportTest, CallAnswersByScript) {
  const std::string big(size_t{200} * 1024, 'x');
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    std::string want;  // "answer: ..." or the unreachable reason
  };
  // Only the line feed ends an answer, so a carriage return before it stays in. In the malformed
  // case FF becomes one U+FFFD, C3 another because "(" cannot continue it, and "(" itself
  // survives.
  const Case cases[] = {
      {"one line", [](int fd) { sendAll(fd, "{\"ok\":true}\n"); }, "answer: {\"ok\":true}"},
      {"split over many writes",
       [](int fd) {
         for (char c : std::string("{\"ok\":\r\ntrue}")) {
           sendAll(fd, std::string(1, c));
           std::this_thread::sleep_for(1ms);
         }
       },
       "answer: {\"ok\":\r"},
      {"a line past 64 KiB", [&](int fd) { sendAll(fd, big + "\n"); }, "answer: " + big},
      {"two lines in one write", [](int fd) { sendAll(fd, "first\nsecond\n"); }, "answer: first"},
      {"partial line then close", [](int fd) { sendAll(fd, "{\"ok\":tr"); }, "the service closed the pipe"},
      {"closed at once", [](int) {}, "the service closed the pipe"},
      {"malformed UTF-8", [](int fd) { sendAll(fd, "a\xFF\xC3(\n"); }, "answer: a\xEF\xBF\xBD\xEF\xBF\xBD("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round binds the same path again, which works because the previous server's destructor
    // removed the socket file.
    ScriptServer server(path(), [&](int fd, const std::string&) { c.serve(fd); });
    UnixSocketTransport t(clock_, options());
    EXPECT_EQ(reasonOf(call(t, R"({"cmd":"state"})")), c.want);
    EXPECT_EQ(server.requestsOf(1), std::vector<std::string>{"{\"cmd\":\"state\"}\n"});
  }
}

TEST_F(TransportTest, AnswerLinesHaveALimit) {
  // 300,000 bytes with no line feed against a limit of 100,000: the length must be reported, not
  // the close that follows.
  ScriptServer server(path(), [](int fd, const std::string&) { sendAll(fd, std::string(300'000, 'y')); });
  auto o = options();
  o.max_line = 100'000;
  UnixSocketTransport t(clock_, o);
  EXPECT_EQ(reasonOf(call(t, "{}")), "answer line too long");
}

TEST_F(TransportTest, OpenFailuresMapToErrorNumbers) {
  UnixSocketTransport t(clock_, options());
  // Nothing at the path: fails at once, with no busy wait.
  const auto begun = std::chrono::steady_clock::now();
  // 2 is ENOENT on Linux; the 111 expected below is ECONNREFUSED, which a socket file left behind
  // by a closed listener gives.
  EXPECT_EQ(reasonOf(call(t, "{}")), "pipe error 2");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);

  // A socket file that nobody listens on any more: refused.
  const int stale = bindAt(path(), 4);
  ::close(stale);
  EXPECT_EQ(reasonOf(call(t, "{}")), "pipe error 111");
  ::unlink(path().c_str());

  // A full listen queue on every try.
  const int full = bindAt(path(), 0);
  // On Linux a backlog of 0 still lets one connection wait. The filler takes that place and is
  // never accepted, so all five tries of 50 ms find the queue full.
  const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(reasonOf(call(t, "{}")), "pipe busy");
  ::close(filler);
  ::close(full);
}

TEST_F(TransportTest, ASocketThatFreesUpDuringTheTriesIsOpened) {
  const int full = bindAt(path(), 0);
  const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::thread server([&] {
    std::this_thread::sleep_for(100ms);
    const int first = ::accept(full, nullptr, nullptr);  // the filler: room in the queue again
    // Connections are accepted in order of arrival, so the second is the transport's, and this
    // blocks until one of its tries gets in.
    const int second = ::accept(full, nullptr, nullptr);
    readRequest(second);
    sendAll(second, "{\"ok\":true}\n");
    ::close(second);
    ::close(first);
  });
  auto o = options();
  o.busy_wait = 100ms;
  o.open_tries = 50;  // plenty on a loaded machine; the point is that a later try gets in
  UnixSocketTransport t(clock_, o);
  EXPECT_EQ(reasonOf(call(t, "{}")), "answer: {\"ok\":true}");
  server.join();
  ::close(filler);
  ::close(full);
}

TEST_F(TransportTest, AListenerThatIsNotTheServiceUserGetsNothing) {
  ScriptServer server(path(), [](int fd, const std::string&) { sendAll(fd, "{\"ok\":true}\n"); });
  auto o = options();
  o.peer_uid = 4242;  // this test runs as someone else
  UnixSocketTransport t(clock_, o);
  const std::string reason = reasonOf(call(t, R"({"cmd":"state"})"));
  EXPECT_EQ(reason, "the socket belongs to uid " + std::to_string(::getuid()) + ", not the service");
  // The server did accept the connection, but the client closed it without writing, so the one
  // recorded request is empty.
  EXPECT_EQ(server.requestsOf(1), std::vector<std::string>{""}) << "the request must not be sent";
}

TEST_F(TransportTest, ARealNonRootListenerIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
  ::chmod(dir_.path().toUtf8().constData(), 0777);
  // The child writes a byte once its socket listens, so the parent cannot connect too early. The
  // parent closes its own write end before reading; a child that exits early then gives end of
  // file instead of a hang.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A local user who took the name first.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    const int fd = bindAt(path(), 4);
    if (fd < 0) ::_exit(2);
    ::write(ready[1], "r", 1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      // Answers without reading the request, so a client that skipped the user check would return
      // this line and fail the comparison. The loop runs until the parent kills the child.
      if (c >= 0) sendAll(c, "{\"ok\":true,\"result\":{\"phase\":\"connected\"}}\n");
    }
  }
  ::close(ready[1]);
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  UnixSocketTransport t(clock_, options());
  EXPECT_EQ(reasonOf(call(t, R"({"cmd":"state"})")), "the socket belongs to uid 65534, not the service");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(TransportTest, ASilentServiceTimesOutAndTheWorkerEndsByItself) {
  std::vector<int> held;
  std::mutex mu;
  // Accepts and keeps the connection open without a word.
  ScriptServer server(
      path(),
      [&](int fd, const std::string&) {
        std::lock_guard lock(mu);
        // The server closes its descriptor after the handler; the duplicate keeps the connection
        // open, so only the worker's own deadline can end it.
        held.push_back(::dup(fd));
      },
      false);
  UnixSocketTransport t(clock_, options());
  const size_t fds_before = countEntries("/proc/self/fd");
  const size_t threads_before = countEntries("/proc/self/task");
  size_t threads_max = threads_before;
  // A worker lives about 100 ms plus 200 ms of grace while calls follow every 100 ms, so roughly
  // three overlap; the limit of 6 leaves room.
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(reasonOf(call(t, "{}", 100ms)), "no answer in time");
    threads_max = std::max(threads_max, countEntries("/proc/self/task"));
  }
  // Each worker gives up 200 ms after its caller: a few at a time, never one per call.
  EXPECT_LE(threads_max - threads_before, 6u);
  for (int i = 0; i < 100 && countEntries("/proc/self/task") > threads_before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(countEntries("/proc/self/task"), threads_before);
  std::lock_guard lock(mu);
  for (int fd : held) {
    // The unread request comes out first and is skipped; the end of stream behind it shows the
    // worker's close. These duplicates belong to this process, so they must be closed before the
    // final descriptor count.
    EXPECT_TRUE(closedWithin(fd, 2s)) << "the worker closed its end";
    ::close(fd);
  }
  EXPECT_EQ(countEntries("/proc/self/fd"), fds_before);
}

TEST_F(TransportTest, AThousandCallsLeaveNoDescriptorBehind) {
  // The request still carries its line feed, so echoing it makes a complete answer line.
  ScriptServer server(path(), [](int fd, const std::string& req) { sendAll(fd, req); });
  UnixSocketTransport t(clock_, options());
  // One call goes first so that descriptors opened on first use are already in the baseline.
  ASSERT_EQ(reasonOf(call(t, "warm")), "answer: warm");
  const size_t fds_before = countEntries("/proc/self/fd");
  for (int i = 0; i < 1000; ++i) {
    const std::string line = "call " + std::to_string(i);
    ASSERT_EQ(reasonOf(call(t, line)), "answer: " + line);
  }
  // Workers and server may close their ends shortly after the answer arrives, so the count gets up
  // to 2 s to settle.
  for (int i = 0; i < 100 && countEntries("/proc/self/fd") != fds_before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(countEntries("/proc/self/fd"), fds_before);
}

struct Collected {
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  bool ended = false;
};

// Runs the loop until the subscription ends or `limit` passes.
Collected collect(ServiceTransport& t, std::chrono::milliseconds limit = 10s,
                  std::unique_ptr<ServiceTransport::Subscription>* keep = nullptr) {
  Collected got;
  QEventLoop loop;
  // The callbacks refer to `got` and `loop`. Without `keep`, the subscription, declared last, is
  // destroyed before both, and dropping it stops the callbacks.
  auto sub = t.subscribe({[&](std::string l) { got.lines.push_back(std::move(l)); },
                          [&](Error e) { got.errors.push_back(e.text()); },
                          [&] {
                            got.ended = true;
                            loop.quit();
                          }});
  // When the limit passes first, `ended` stays false, which is how a test notices it.
  QTimer::singleShot(limit, &loop, &QEventLoop::quit);
  loop.exec();
  if (keep) *keep = std::move(sub);
  return got;
}

TEST_F(TransportTest, SubscriptionDeliversWholeLinesThenEnds) {
  ScriptServer server(path(), [](int fd, const std::string&) {
    // "third" and " line" arrive in separate writes and must be joined. "partial" never gets its
    // line feed, so it is dropped, and the close brings the end without an error.
    sendAll(fd, "{\"event\":\"state\"}\nsecond\nthird");
    std::this_thread::sleep_for(10ms);
    sendAll(fd, " line\npartial");
  });
  UnixSocketTransport t(clock_, options());
  Collected got = collect(t);
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(got.errors.empty());
  EXPECT_EQ(got.lines, (std::vector<std::string>{"{\"event\":\"state\"}", "second", "third line"}));
  EXPECT_EQ(server.requestsOf(1), std::vector<std::string>{"{\"cmd\":\"subscribe\"}\n"});
}

TEST_F(TransportTest, SubscriptionToAStoppedServiceGivesOneErrorThenItsEnd) {
  UnixSocketTransport t(clock_, options());
  Collected got = collect(t);
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(got.lines.empty());
  EXPECT_EQ(got.errors, std::vector<std::string>{"ServiceUnreachable(pipe error 2)"});
}

TEST_F(TransportTest, DroppingASubscriptionClosesItsConnection) {
  // Written by the server thread and polled here, hence atomic. Declared before the server, whose
  // destructor joins that thread first.
  std::atomic<bool> client_closed{false};
  ScriptServer server(path(), [&](int fd, const std::string&) {
    sendAll(fd, "hello\n");
    client_closed = closedWithin(fd, 10s);
  });
  UnixSocketTransport t(clock_, options());
  std::vector<std::string> lines;
  bool ended = false;
  QEventLoop loop;
  auto sub = t.subscribe({[&](std::string l) {
                            lines.push_back(l);
                            loop.quit();
                          },
                          [](Error) {}, [&] { ended = true; }});
  QTimer::singleShot(10s, &loop, &QEventLoop::quit);
  loop.exec();
  ASSERT_EQ(lines, std::vector<std::string>{"hello"});
  sub.reset();
  // Sleeps without running the event loop, so the connection has to close without its help.
  for (int i = 0; i < 250 && !client_closed; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(client_closed);
  // Gives an end callback already queued on the loop its chance to run; without this the check
  // below could pass too early.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ended) << "no callback after the subscription was dropped";
}

}  // namespace
}  // namespace orv::vantle
