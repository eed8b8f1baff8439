#include "wg/crypto_pool.h"

#include <sched.h>

#include <algorithm>

#include "base/thread.h"

namespace orv::wg {

CryptoPool::CryptoPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    auto t = base::startThread("wg crypto", [this] { work(); });
    if (!t.ok()) {
      start_ = t.error();
      return;
    }
    threads_.push_back(std::move(*t));
  }
}

CryptoPool::~CryptoPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  threads_.clear();  // joins
}

size_t CryptoPool::threadsForThisMachine() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<size_t>(std::max(cores, 1) - 1);
}

void CryptoPool::drain(Job& job, std::unique_lock<std::mutex>& lk) {
  while (job.next < job.n) {
    size_t begin = job.next;
    size_t end = std::min(job.n, begin + job.chunk);
    job.next = end;
    if (job.next == job.n) remove(job);
    lk.unlock();
    for (size_t i = begin; i < end; ++i) job.call(job.fn, i);
    lk.lock();
  }
}

void CryptoPool::remove(Job& job) {
  auto end = queue_ + queued_;
  auto it = std::find(queue_, end, &job);
  if (it == end) return;
  std::move(it + 1, end, it);
  --queued_;
}

void CryptoPool::run(Job& job) {
  // Only as many pool threads are woken as the batch has shares for. They
  // take little at a time: one that is preempted holds up its caller for
  // no more than that.
  size_t shares = std::min(threads_.size() + 1, std::max<size_t>(1, job.n / kMinChunk));
  job.chunk = kTake;
  std::unique_lock lk(mu_);
  if (shares > 1 && queued_ < kQueue) {
    queue_[queued_++] = &job;
    for (size_t i = 1; i < shares; ++i) work_cv_.notify_one();
  }
  drain(job, lk);
  // Done taking; wait for the chunks pool threads still run.
  done_cv_.wait(lk, [&] { return job.users == 0; });
}

void CryptoPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_cv_.wait(lk, [&] { return stop_ || queued_ > 0; });
    if (stop_) return;
    Job& job = *queue_[0];
    ++job.users;
    drain(job, lk);
    if (--job.users == 0) done_cv_.notify_all();
  }
}

}  // namespace orv::wg
