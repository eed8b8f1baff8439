#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/result.h"

namespace orv::base {

// Threads that outlive the call that started them (knocks still stopping,
// devices still closing). Nothing is detached: the owner waits for the group
// at shutdown.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();  // waits
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own; false when no thread could be had.
  bool go(std::function<void()> fn);
  // The same for a task named `what`; the error of a refused start.
  Status start(std::string_view what, std::function<void()> fn);
  // Blocks until every task, including ones started meanwhile, has ended.
  // Never from one of the group's own tasks.
  void wait();
  // Tasks not yet ended.
  size_t running() const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void reap(std::unique_lock<std::mutex>& lk);  // joins ended tasks; unlocks while joining

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
};

}  // namespace orv::base
