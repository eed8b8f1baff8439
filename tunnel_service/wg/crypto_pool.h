// Threads that seal and open a batch of packets together with the thread that
// has the batch. The caller waits for its batch, so what it does next (send
// or write the packets, in order) keeps each peer's order.
//
// Several callers (the packet device's reader, the receive threads) may hand
// over batches at once; each runs its own to the end, helped by whichever
// pool threads are free. No allocation per batch.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.h"

namespace orv::wg {

class CryptoPool {
 public:
  // `threads` pool threads besides the callers; 0 runs every batch on its
  // caller. Starts stop at the first thread that cannot be had: see started().
  explicit CryptoPool(size_t threads);
  ~CryptoPool();
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  // One pool thread fewer than the cores this process may run on.
  static size_t threadsForThisMachine();

  // Calls fn(i) once for every i in [0, n), on the caller and the pool's
  // threads, and returns when all calls are done. Small batches stay on the
  // caller: waking a thread costs more than they do.
  template <class F>
  void forEach(size_t n, F&& fn) {
    if (threads_.empty() || n < kMinParallel) {
      for (size_t i = 0; i < n; ++i) fn(i);
      return;
    }
    Job job{[](void* f, size_t i) { (*static_cast<F*>(f))(i); }, &fn, n};
    run(job);
  }

  size_t threads() const { return threads_.size(); }
  // The error of a thread that could not be started, if any.
  base::Status started() const { return start_; }

  static constexpr size_t kMinParallel = 16;

 private:
  struct Job {
    void (*call)(void*, size_t);
    void* fn;
    size_t n;
    size_t chunk = 1;  // indices taken at a time
    size_t next = 0;   // the first index nobody took yet (under the pool's lock)
    size_t users = 0;  // pool threads working on it (likewise)
  };
  // Indices one thread takes at a time at least: fewer are not worth
  // waking a thread for.
  static constexpr size_t kMinChunk = 8;
  static constexpr size_t kTake = 2;    // indices taken at a time
  static constexpr size_t kQueue = 16;  // batches waiting at most; more run on their callers

  void run(Job& job);
  void work();
  // Runs chunks of `job` until none is left; the lock is held on entry and exit.
  void drain(Job& job, std::unique_lock<std::mutex>& lk);
  void remove(Job& job);  // under mu_

  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  Job* queue_[kQueue] = {};
  size_t queued_ = 0;
  bool stop_ = false;
  base::Status start_;
  std::vector<std::jthread> threads_;  // last: they stop before the rest goes
};

}  // namespace orv::wg
