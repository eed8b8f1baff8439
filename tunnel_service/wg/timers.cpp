/*
 * Runs deferred actions from clock callbacks and groups the ones a peer needs. A Timer keeps the
 * time its action is due apart from the time its clock timer goes off: mod() sets a new clock
 * timer only for an earlier time, and fire() either runs the action or sets itself again for a due
 * time that has moved on. An arm id tells the current callback from a replaced one. PeerTimers
 * turns packet and handshake events into mod() and del() calls. Events that come before start()
 * are lost, not queued.
 */
#include "wg/timers.h"

#include "wg/messages.h"

namespace orv::wg {

Timer::Timer(base::Clock& clock, std::function<void()> action) : clock_(clock), action_(std::move(action)) {}

Timer::~Timer() { stop(); }

// Needs mu_ held. Raising arm_id_ makes callbacks set up earlier stale, and a handle still held
// goes to drop for the caller to destroy after unlocking.
void Timer::arm(base::MonoTime at, std::vector<std::unique_ptr<base::Clock::Timer>>& drop) {
  if (handle_) drop.push_back(std::move(handle_));
  uint64_t id = ++arm_id_;
  base::MonoTime now = clock_.mono();
  handle_ = clock_.after(at > now ? at - now : std::chrono::nanoseconds::zero(), [this, id] { fire(id); });
  armed_at_ = at;
}

void Timer::mod(std::chrono::nanoseconds delay) {
  // Declared before the lock, so it is destroyed after mu_ is released.
  std::vector<std::unique_ptr<base::Clock::Timer>> drop;
  std::lock_guard lk(mu_);
  if (!enabled_) return;
  base::MonoTime at = clock_.mono() + delay;
  due_ = at;
  // The clock timer already set goes off no later than the new due time, and fire() covers the
  // rest. Set for 5 s and moved at 3 s to 8 s, it goes off at 5 s and is armed again for 8 s.
  if (armed_at_ && *armed_at_ <= at) return;
  // Sooner than the clock timer set: a new one; the old one is kept until a
  // later firing or stop() drops it.
  if (handle_) stale_.push_back(std::move(handle_));
  arm(at, drop);
}

void Timer::del() {
  std::lock_guard lk(mu_);
  // The clock timer stays set: fire() will find no due time and do nothing, or a mod() before then
  // can still use it.
  due_.reset();
}

bool Timer::pending() const {
  std::lock_guard lk(mu_);
  return due_.has_value();
}

void Timer::start() {
  std::lock_guard lk(mu_);
  enabled_ = true;
}

void Timer::stop() {
  std::vector<std::unique_ptr<base::Clock::Timer>> drop;
  {
    std::lock_guard lk(mu_);
    enabled_ = false;
    due_.reset();
    armed_at_.reset();
    // A callback already waiting for mu_ then sees another id and runs nothing, even if start()
    // and mod() get in first.
    ++arm_id_;
    drop = std::move(stale_);
    stale_.clear();
    if (handle_) drop.push_back(std::move(handle_));
  }
  drop.clear();
}

void Timer::fire(uint64_t arm_id) {
  std::vector<std::unique_ptr<base::Clock::Timer>> drop;
  bool run = false;
  {
    std::lock_guard lk(mu_);
    // Every clock timer is single-threaded with this one, so the replaced
    // ones are either pending (cancelled at once) or this very call.
    drop = std::move(stale_);
    stale_.clear();
    if (arm_id != arm_id_) {
      // A replaced or cancelled timer. Its handle, when still held, goes
      // with the others.
    } else {
      if (handle_) drop.push_back(std::move(handle_));
      armed_at_.reset();
      if (enabled_ && due_) {
        if (clock_.mono() < *due_) {
          arm(*due_, drop);
        } else {
          // Cleared before the action runs, so that a mod() made by the action sets a new due time
          // that nothing here wipes.
          due_.reset();
          run = true;
        }
      }
    }
  }
  drop.clear();
  // Runs without mu_, which the action's own mod() or del() on this timer would lock.
  if (run) action_();
}

// ---- PeerTimers ----

PeerTimers::PeerTimers(base::Clock& clock, PeerTimerActions actions)
    : actions_(std::move(actions)),
      retransmit_handshake_(clock, [this] { expiredRetransmitHandshake(); }),
      send_keepalive_(clock, [this] { expiredSendKeepalive(); }),
      new_handshake_(clock, [this] { actions_.new_handshake(); }),
      zero_key_material_(clock, [this] { actions_.zero_key_material(); }),
      persistent_keepalive_(clock, [this] { expiredPersistentKeepalive(); }) {}

void PeerTimers::start() {
  retransmit_handshake_.start();
  send_keepalive_.start();
  new_handshake_.start();
  zero_key_material_.start();
  persistent_keepalive_.start();
}

void PeerTimers::stop() {
  retransmit_handshake_.stop();
  send_keepalive_.stop();
  new_handshake_.stop();
  zero_key_material_.stop();
  persistent_keepalive_.stop();
}

// A nonzero interval arms nothing here; the next traversal event does.
void PeerTimers::setPersistentKeepaliveInterval(uint16_t seconds) {
  persistent_keepalive_interval_.store(seconds);
  if (seconds == 0) persistent_keepalive_.del();
}

void PeerTimers::dataSent() {
  // The first unanswered send sets the deadline and later ones leave it, so steady sending cannot
  // postpone the new handshake.
  if (!new_handshake_.pending()) new_handshake_.mod(kKeepaliveTimeout + kRekeyTimeout + jitter());
}

void PeerTimers::dataReceived() {
  if (!send_keepalive_.pending()) {
    send_keepalive_.mod(kKeepaliveTimeout);
  } else {
    another_keepalive_.store(true);
  }
}

void PeerTimers::anyAuthenticatedPacketSent() { send_keepalive_.del(); }

void PeerTimers::anyAuthenticatedPacketReceived() { new_handshake_.del(); }

void PeerTimers::anyAuthenticatedPacketTraversal() {
  if (uint16_t k = persistent_keepalive_interval_.load(); k > 0) persistent_keepalive_.mod(std::chrono::seconds(k));
}

void PeerTimers::handshakeInitiated() { retransmit_handshake_.mod(kRekeyTimeout + jitter()); }

void PeerTimers::handshakeComplete() { retransmit_handshake_.del(); }

void PeerTimers::sessionDerived() { zero_key_material_.mod(kRejectAfterTime * 3); }

void PeerTimers::expiredRetransmitHandshake() {
  if (actions_.retransmit_handshake()) return;
  // Given up: no keepalive is owed, and the keys go unless they already will.
  send_keepalive_.del();
  if (!zero_key_material_.pending()) zero_key_material_.mod(kRejectAfterTime * 3);
}

void PeerTimers::expiredSendKeepalive() {
  actions_.send_keepalive();
  // Set after the action, because a send reported through anyAuthenticatedPacketSent() would
  // cancel a timer set before it.
  if (another_keepalive_.exchange(false)) send_keepalive_.mod(kKeepaliveTimeout);
}

void PeerTimers::expiredPersistentKeepalive() {
  // Checked again, as a traversal that read the old interval may arm the timer just after a change
  // to 0 cancelled it.
  if (persistent_keepalive_interval_.load() > 0) actions_.send_keepalive();
}

std::chrono::nanoseconds PeerTimers::jitter() {
  using std::chrono::nanoseconds;
  // splitmix64: one atomic step, then a mix of it.
  constexpr uint64_t kGolden = 0x9e3779b97f4a7c15;
  // fetch_add returns the old state, so the step is added once more to get the new one, and
  // concurrent callers mix different values.
  uint64_t z = jitter_state_.fetch_add(kGolden, std::memory_order_relaxed) + kGolden;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  z ^= z >> 31;
  // The remainder by 334 ms in nanoseconds lies between 0 and 333,999,999.
  return nanoseconds(static_cast<int64_t>(z % static_cast<uint64_t>(nanoseconds(kRekeyTimeoutJitterMax).count())));
}

}  // namespace orv::wg
