// Calls that come while an equal call runs wait for its result instead of
// making their own.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <mutex>

namespace orv::host {

template <class T>
class SingleFlight {
 public:
  // Runs `fn`, or waits for the run already under way and gives its result
  // (or its exception) to this caller too.
  template <class Fn>
  T run(Fn&& fn) {
    std::unique_lock lock(mu_);
    if (current_.valid()) {
      std::shared_future<T> running = current_;
      ++sharing_;
      lock.unlock();
      struct Done {
        SingleFlight& f;
        ~Done() {
          std::lock_guard lock(f.mu_);
          --f.sharing_;
        }
      } done{*this};
      return running.get();
    }
    std::promise<T> done;
    current_ = done.get_future().share();
    lock.unlock();
    try {
      T result = fn();
      end();
      done.set_value(result);
      return result;
    } catch (...) {
      end();
      done.set_exception(std::current_exception());
      throw;
    }
  }

  // Callers waiting for another's run.
  size_t sharing() const {
    std::lock_guard lock(mu_);
    return sharing_;
  }

 private:
  // A call that comes after the result was given makes a run of its own.
  void end() {
    std::lock_guard lock(mu_);
    current_ = {};
  }

  mutable std::mutex mu_;
  std::shared_future<T> current_;
  size_t sharing_ = 0;
};

}  // namespace orv::host
