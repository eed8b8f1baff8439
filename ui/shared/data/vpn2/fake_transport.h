// For tests: the service's socket scripted by the test on a fake clock. It
// records each request line; answers come by command name, one-off answers
// queued for a command first.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "vantle/records.h"
#include "vantle/transport.h"

namespace orv::ui::testing {

class FakeTransport final : public vantle::ServiceTransport {
 public:
  explicit FakeTransport(FakeClock& clock) : clock_(clock) {}

  struct Sent {
    std::string line;
    std::chrono::milliseconds timeout;
  };
  struct Once {
    vantle::Outcome<std::string> answer;
    std::chrono::milliseconds delay{0};
  };
  // The answer to every command with this name; absent means unreachable ("pipe error 2").
  std::map<std::string, vantle::Outcome<std::string>> answers;
  // Commands that answer only after this much fake time.
  std::map<std::string, std::chrono::milliseconds> delays;
  // Answers for the next calls of a command, in order, each after its own delay.
  std::map<std::string, std::deque<Once>> once;
  std::vector<Sent> sent;
  // A stopped service: the socket takes every request and answers none, so
  // each call ends at its own deadline, as the real transport's do.
  bool hung = false;
  int subscriptions = 0;
  std::optional<Sink> sink;

  Task<vantle::Outcome<std::string>> call(std::string line, std::chrono::milliseconds timeout) override {
    sent.push_back({line, timeout});
    const std::string cmd = vantle::Json::parse(line)["cmd"].get<std::string>();
    if (hung) {
      co_await sleepFor(clock_, timeout);
      co_return vantle::Error::unreachable(vantle::kNoAnswer);
    }
    if (auto q = once.find(cmd); q != once.end() && !q->second.empty()) {
      Once next = q->second.front();
      q->second.pop_front();
      if (next.delay.count() > 0) co_await sleepFor(clock_, next.delay);
      co_return next.answer;
    }
    if (auto d = delays.find(cmd); d != delays.end()) co_await sleepFor(clock_, d->second);
    auto a = answers.find(cmd);
    if (a == answers.end()) co_return vantle::Error::unreachable("pipe error 2");
    // A copy: QCoro's co_return moves from any lvalue it is given.
    vantle::Outcome<std::string> answer = a->second;
    co_return answer;
  }
  std::unique_ptr<Subscription> subscribe(Sink s) override {
    ++subscriptions;
    sink = std::move(s);
    return std::make_unique<Subscription>();
  }
  std::string endpoint() const override { return "fake"; }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.line);
    return out;
  }
  // How many requests of this command were written.
  int count(const std::string& cmd) const {
    int n = 0;
    for (const auto& s : sent) n += vantle::Json::parse(s.line)["cmd"] == cmd ? 1 : 0;
    return n;
  }

 private:
  FakeClock& clock_;
};

}  // namespace orv::ui::testing
