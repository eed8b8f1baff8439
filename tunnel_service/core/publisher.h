// The published connection state: changed under the state lock, then written
// to "state.json" and handed to the listeners outside any lock.
//
// Publication is serialised: every change is stamped with a sequence number
// and queued under the state lock, and one task at a time (whichever
// publisher finds nobody delivering) drains the queue in stamp order. So the
// file ends holding the last state published and every listener sees the
// states in the order they were made. A publisher that finds another task
// delivering leaves its state to that task and returns at once; it never
// waits for a listener, so a listener may call anything here, set() included.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "core/records.h"
#include "core/state_files.h"

namespace orv::core {

class Publisher {
 public:
  using Listener = std::function<void(const State&)>;

  // Starts at phase "idle", unwritten: the file keeps what an earlier run
  // published until the first change.
  Publisher(StateFiles& files, const base::Clock& clock);

  // Applies `mutator` under the state lock (it must not call back into the
  // publisher), stamps UpdatedAt by the local clock, then publishes.
  void set(const Mutator& mutator);
  // Like set(), but `mutator` may decline by returning false: then nothing
  // is stamped or published.
  void setIf(const std::function<bool(State&)>& mutator);

  // A copy of the current state.
  State current() const;

  // Adds a listener for every later publication; a listener added while a
  // publication is being delivered gets the next one.
  void onState(Listener listener);

  // Number of publications delivered to the file and listeners so far.
  uint64_t delivered() const;

 private:
  struct Snapshot {
    uint64_t seq = 0;
    State state;
    std::shared_ptr<const std::vector<Listener>> listeners;
  };

  void drain();

  StateFiles& files_;
  const base::Clock& clock_;

  mutable std::mutex mu_;  // the state lock; never held while calling out
  State state_;
  uint64_t stamped_ = 0;
  uint64_t delivered_ = 0;
  // Copied into each snapshot; replaced, never changed, when one is added.
  std::shared_ptr<const std::vector<Listener>> listeners_;
  std::deque<Snapshot> queue_;
  bool draining_ = false;
};

}  // namespace orv::core
