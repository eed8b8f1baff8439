#include "base/task_group.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "base/thread.h"

namespace orv::base {

TaskGroup::~TaskGroup() { wait(); }

bool TaskGroup::go(std::function<void()> fn) { return start("task", std::move(fn)).ok(); }

Status TaskGroup::start(std::string_view what, std::function<void()> fn) {
  std::unique_lock lk(mu_);
  reap(lk);
  auto it = tasks_.emplace(tasks_.end());
  auto started = startThread<std::thread>(what, [this, it, fn = std::move(fn)]() mutable {
    // An exception must not end the process (and its firewall table with
    // it): it ends this task, and the service manager's journal keeps why.
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a task ended by an exception: %s\n", e.what());
    } catch (...) {
      std::fputs("a task ended by an unknown exception\n", stderr);
    }
    fn = nullptr;  // the task's captures go before it counts as ended
    std::lock_guard g(mu_);
    it->done = true;
    cv_.notify_all();
  });
  if (!started.ok()) {
    tasks_.erase(it);  // no thread to be had: the task does not run
    return started.error();
  }
  it->thread = std::move(*started);
  return {};
}

void TaskGroup::reap(std::unique_lock<std::mutex>& lk) {
  std::list<Task> ended;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) ended.splice(ended.end(), tasks_, it);
    it = next;
  }
  if (ended.empty()) return;
  lk.unlock();
  for (Task& t : ended) t.thread.join();
  lk.lock();
}

void TaskGroup::wait() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] {
      for (const Task& t : tasks_) {
        if (!t.done) return false;
      }
      return true;
    });
    if (tasks_.empty()) return;
    reap(lk);
  }
}

size_t TaskGroup::running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const Task& t : tasks_) n += t.done ? 0 : 1;
  return n;
}

}  // namespace orv::base
