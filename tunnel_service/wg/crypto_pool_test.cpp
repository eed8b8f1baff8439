#include "wg/crypto_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orv::wg {
namespace {

// Counts the calls of each index of one batch.
struct Calls {
  explicit Calls(size_t n) : count(n) {}
  std::vector<std::atomic<int>> count;
  bool eachOnce() const {
    for (const auto& c : count) {
      if (c.load() != 1) return false;
    }
    return true;
  }
};

// Every index is called exactly once, with or without pool threads, for
// batches below, at and above the size that goes parallel.
TEST(CryptoPool, CallsEachIndexOnce) {
  for (size_t threads : {0u, 1u, 3u}) {
    CryptoPool pool(threads);
    for (size_t n :
         {size_t{0}, size_t{1}, CryptoPool::kMinParallel - 1, CryptoPool::kMinParallel, size_t{100}, size_t{1001}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << n << " calls");
      Calls calls(n);
      pool.forEach(n, [&](size_t i) { calls.count[i].fetch_add(1); });
      EXPECT_TRUE(calls.eachOnce());
    }
  }
}

// Callers that hand over batches at the same time each get all of theirs done
// before their call returns, and never one of another's.
TEST(CryptoPool, SeveralCallersAtOnce) {
  CryptoPool pool(3);
  constexpr int kCallers = 4, kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::jthread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        Calls calls(64);
        pool.forEach(calls.count.size(), [&](size_t i) { calls.count[i].fetch_add(1); });
        if (!calls.eachOnce()) failures.fetch_add(1);
      }
    });
  }
  callers.clear();  // joins
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace orv::wg
