// Threads owned by one group and joined before it goes away: no task of the
// host is ever detached.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace orv::host {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a thread of its own; false when no thread could be had.
  bool go(std::function<void()> fn);
  // Blocks until every task, including ones started meanwhile, has ended.
  // Never from one of the group's own tasks.
  void wait();
  size_t running() const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void reap(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
};

}  // namespace orv::host
