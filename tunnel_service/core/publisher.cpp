#include "core/publisher.h"

#include <cassert>
#include <chrono>
#include <utility>

namespace orv::core {

Publisher::Publisher(StateFiles& files, const base::Clock& clock)
    : files_(files), clock_(clock), listeners_(std::make_shared<const std::vector<Listener>>()) {
  state_.phase = phase::kIdle;
}

void Publisher::set(const Mutator& mutator) {
  setIf([&mutator](State& st) {
    mutator(st);
    return true;
  });
}

void Publisher::setIf(const std::function<bool(State&)>& mutator) {
  {
    std::lock_guard lock(mu_);
    if (!mutator(state_)) return;
    state_.updated_at = std::chrono::floor<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
    queue_.push_back(Snapshot{++stamped_, state_, listeners_});
    // Whoever is delivering (possibly this very task, from inside a
    // listener) takes this one in its turn.
    if (draining_) return;
    draining_ = true;
  }
  drain();
}

void Publisher::drain() {
  // Hands the role back should a listener throw, so later publications
  // are not left queued forever.
  struct Release {
    Publisher* p;
    bool done = false;
    ~Release() {
      if (done) return;
      std::lock_guard lock(p->mu_);
      p->draining_ = false;
    }
  } release{this};

  for (;;) {
    Snapshot snap;
    bool newer_queued;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        draining_ = false;
        release.done = true;
        return;
      }
      snap = std::move(queue_.front());
      queue_.pop_front();
      newer_queued = !queue_.empty();
      // Stamped and queued under one lock: nothing older can follow.
      assert(snap.seq > delivered_);
    }
    // Only the newest state of a burst needs to reach the file. A failed
    // write leaves the previous file; the files log it.
    if (!newer_queued) (void)files_.writeState(snap.state);
    for (const Listener& listener : *snap.listeners) listener(snap.state);
    std::lock_guard lock(mu_);
    delivered_ = snap.seq;
  }
}

State Publisher::current() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Publisher::onState(Listener listener) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<std::vector<Listener>>(*listeners_);
  next->push_back(std::move(listener));
  listeners_ = std::move(next);
}

uint64_t Publisher::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

}  // namespace orv::core
