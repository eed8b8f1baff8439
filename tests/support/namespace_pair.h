// Two namespaces of a test's own, a client and a node, joined by one veth pair
// (end a in the client, end b in the node), for suites that put a device on
// each side. Needs root: without it every test is skipped.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "netns/netns.h"

namespace orv::testkit {

// `Base` is ::testing::Test or a parameterised test's base. The namespaces go
// after a suite's own members, so its processes stop before them.
template <class Base = ::testing::Test>
class NamespacePairTest : public Base {
 protected:
  explicit NamespacePairTest(int subnet) : subnet_(subnet) {}

  void SetUp() override {
    if (!testbed::netns::isRoot()) GTEST_SKIP() << "needs root";
    auto c = testbed::netns::Namespace::create();
    ASSERT_TRUE(c) << c.error().text();
    client_ = std::move(*c);
    auto n = testbed::netns::Namespace::create();
    ASSERT_TRUE(n) << n.error().text();
    node_ = std::move(*n);
    auto v = testbed::netns::connect(*client_, *node_, subnet_);
    ASSERT_TRUE(v) << v.error().text();
    veth_ = *v;
  }

  const int subnet_;
  std::unique_ptr<testbed::netns::Namespace> client_, node_;
  testbed::netns::Veth veth_;
};

// Stops `p` with SIGTERM: it must exit 0 with nothing for the sanitizers.
inline void expectCleanStop(testbed::netns::Process& p) {
  int st = p.stop();
  std::string out = p.output();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st << "\n" << out;
  for (const char* bad : {"Sanitizer", "runtime error:"}) EXPECT_EQ(out.find(bad), std::string::npos) << out;
}

}  // namespace orv::testkit
