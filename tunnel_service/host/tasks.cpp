/*
 * Runs each function on a thread of its own and keeps that thread listed until it is joined. A
 * task marks itself done under the mutex; the next start or the final wait then unlinks and joins
 * it.
 */
#include "host/tasks.h"

#include <system_error>

namespace orv::host {

bool TaskGroup::go(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  reap(lock);
  auto it = tasks_.emplace(tasks_.end());
  try {
    // The lock is held until `thread` is assigned, so a quick task cannot be reaped before that.
    it->thread = std::thread([this, it, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // the captures go before the task counts as ended
      std::lock_guard g(mu_);
      it->done = true;
      cv_.notify_all();
    });
  } catch (const std::system_error&) {
    tasks_.erase(it);
    return false;
  }
  return true;
}

void TaskGroup::reap(std::unique_lock<std::mutex>& lock) {
  std::list<Task> ended;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) ended.splice(ended.end(), tasks_, it);
    it = next;
  }
  if (ended.empty()) return;
  // Others may start or end tasks during the joins.
  lock.unlock();
  for (Task& t : ended) t.thread.join();
  lock.lock();
}

void TaskGroup::wait() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] {
      for (const Task& t : tasks_) {
        if (!t.done) return false;
      }
      return true;
    });
    if (tasks_.empty()) return;
    reap(lock);
  }
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Task& t : tasks_) n += t.done ? 0 : 1;
  return n;
}

}  // namespace orv::host
